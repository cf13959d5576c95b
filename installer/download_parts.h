// What the URL sessions keep of their downloads on disk, and what the next
// run reads of it: a background session's parts ("<description>.part",
// with the answer's validators beside them in "<description>.part.validators"),
// and the private folders of the sessions, each with the lock its session
// holds while it lives.
#pragma once

#include <chrono>
#include <string>

inline constexpr const char* kPartSuffix = ".part";
inline constexpr const char* kValidatorsSuffix = ".part.validators";
// A session's private folder: its name's start, and the file in it whose
// lock its session holds for as long as the folder is in use. A folder
// whose lock nobody holds is a leftover of a process that is gone.
inline constexpr const char* kPrivateFolderPrefix = "RemoteSession-";
inline constexpr const char* kPrivateFolderLockName = "session.lock";
// A private folder without a lock file is taken for a leftover only once
// it is this old: a session makes the file right after the folder.
inline constexpr auto kUnlockedFolderAge = std::chrono::minutes(1);

// A background task's description as a file name: only letters, digits,
// '.', '-' and '_', and never a hidden or empty name, so that no
// description reaches outside the folder of parts.
std::string partBaseName(const std::string& description);

// What a background part's validators file holds.
struct PartValidators {
  std::string url;
  std::string etag;
  std::string lastModified;

  std::string text() const;
  static PartValidators parse(const std::string& text);
  // The If-Range value: a strong entity tag, else the modification date;
  // empty when the answer gave neither (the part cannot be resumed then).
  std::string ifRange() const;
};
