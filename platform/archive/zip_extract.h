// Unpacking a zip archive (libzip) into a folder, safely against archives
// made to write elsewhere: every name is checked before anything is
// written, every file, folder and link is made under an open folder
// descriptor without following links, and a failed unpack takes away what
// it made.
//
// What is refused (the whole unpack fails, status kRefused):
//   - a name that is absolute, holds a ".." component or a NUL byte;
//   - a name that leads through a symbolic link (one the archive made or
//     one that was there before);
//   - a symbolic link whose target is absolute, or climbs out of the folder.
//     ".." is allowed only at the start of a target and no further up than
//     the link's own depth, so that no chain of links resolves outside.
//
// What is kept as Debian's unzip keeps it for an archive made on Unix: the
// permission bits of files and folders (less setuid, setgid, sticky and
// group/other write, which are dropped, not refused), links as links and
// modification times (the extended time stamp when the entry has one, its
// DOS time otherwise). Entries of other systems get 0644 and 0755.
// An existing file or link at an entry's name is replaced, as "unzip -o"
// does; it is put back when the unpack fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZVT::platform {

enum class ZipExtractStatus {
  kOk,
  kRefused,  // an entry would write outside the folder, or through a link
  kFailed,   // the archive cannot be read, a CRC is wrong, a write failed
};

struct ZipExtractResult {
  ZipExtractStatus status = ZipExtractStatus::kOk;
  // libzip's error code (ZIP_ER_…) for kFailed: ZIP_ER_CRC for a bad CRC,
  // ZIP_ER_OPEN / ZIP_ER_WRITE (with systemError) for the file system,
  // ZIP_ER_WRITE with ENOSPC when the entries do not fit in the free space.
  int zipError = 0;
  int systemError = 0;  // the errno behind zipError, when there is one
  std::string entry;    // the entry's name as the archive gives it
  std::string message;  // what happened, naming the entry

  bool ok() const { return status == ZipExtractStatus::kOk; }
  // The status a caller reports: 0, 1 for a refused entry, else zipError.
  int statusCode() const;
};

// Unpacks the archive at `zipPath` into the existing folder `folder`.
// Names, sizes and the free space (the sum of the entries' sizes against
// statvfs) are checked before anything is written; an entry that turns out
// larger than it said fails the unpack.
ZipExtractResult extractZip(const std::string& zipPath, const std::string& folder);

// Whether a link named by `entryParts` (its name's components, the link's
// own name last) may point at `target`: see the rules above.
bool zipLinkStaysInside(const std::vector<std::string>& entryParts, std::string_view target);

}  // namespace ZVT::platform
