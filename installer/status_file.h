// The installer's status file: how far the installation got, one line per
// milestone, for other programs to read.
//
// One file per product, "$XDG_DATA_HOME/Zorvat/<product folder>/
// InstallerInfo.log" (the folder 0700, the file 0600). Each line is
// "<seconds since 1970> <STATUS> <process id> <message>\n". Every operation
// but instance and formatLine holds the named mutex "InstallerInfo.log" for
// its whole length, through a NamedMutexLock of its own; since that lock
// belongs to each open of the lock file, operations from two threads of one
// process are kept apart as well as those of two processes. Failures come
// back as results and error texts, except that the named mutex raises when
// its lock file cannot be made or locked.
#pragma once

#include <cstdint>
#include <string>

enum class InstallerStatus : int32_t {
  Success = 0,
  InProgress = 1,
  Failed = 2,
};

// "SUCCESS", "IN_PROGRESS" or "FAILED"; any other code reads "FAILED".
const char* installerStatusName(InstallerStatus status);

class StatusFileManager {
 public:
  // The name of the named mutex that serialises every access.
  static constexpr const char* kLockName = "InstallerInfo.log";
  static constexpr const char* kFileName = "InstallerInfo.log";
  static constexpr const char* kPlayerFolder = "ZorvatPlayerInstaller";
  static constexpr const char* kVantryFolder = "ZorvatVantryInstaller";

  // A line read back from the file.
  struct Record {
    double time = 0;
    InstallerStatus status = InstallerStatus::Failed;
    int32_t pid = 0;
    std::string message;
  };

  // The player's instance for true, Vantry's for false; each made on first
  // use (its paths fixed then) and kept until the process exits.
  static StatusFileManager& instance(bool isPlayer);

  // A manager of the file in "$XDG_DATA_HOME/Zorvat/<productFolder>/".
  explicit StatusFileManager(const std::string& productFolder);

  // Makes the folder and a new file holding the one line IN_PROGRESS
  // "Installer started" (a file that was there is replaced). False with
  // the reason in *error (when given) on failure.
  bool start(std::string* error);
  // Appends one line. A missing file is started first, so that it holds
  // "Installer started" before the new line.
  bool record(InstallerStatus status, const std::string& message, std::string* error);
  // The record of the last non-empty line. An unreadable file gives FAILED
  // with this process's id, time 0, an empty message and the reason in
  // *error; an unknown status word reads FAILED; missing fields read 0 or
  // empty.
  Record readLast(std::string* error);
  bool exists();
  // Deletes the file; false when it could not be deleted (or was missing).
  bool remove();

  // The line for a record now by this process: the message's carriage
  // returns and line feeds become spaces, so that a message can never end
  // its line early and forge one of its own.
  static std::string formatLine(InstallerStatus status, const std::string& message);

  const std::string& folderPath() const { return folderPath_; }
  const std::string& filePath() const { return filePath_; }

 private:
  // Start's steps below the lock, for record to use under the lock it holds.
  bool startLocked(std::string* error);

  std::string folderPath_;
  std::string filePath_;
};
