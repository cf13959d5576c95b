#include "platform/archive/zip_extract.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files/disk_space.h"
#include "platform/fd.h"

namespace ZVT::platform {

namespace {

// Bits an unpacked file or folder never gets: no program of the archive's
// runs as its owner or group, and no other user may change what it holds.
constexpr mode_t kDroppedBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
constexpr size_t kBufferSize = 256 * 1024;
// A link's target is at most a path's length.
constexpr uint64_t kMaxLinkTarget = 4095;
// The extended time stamp extra field of Info-ZIP ("UT").
constexpr zip_uint16_t kExtendedTimestampId = 0x5455;
constexpr int kRefusedStatus = 1;

enum class EntryKind { kFile, kFolder, kLink };

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;
  EntryKind kind = EntryKind::kFile;
  mode_t mode = 0;
  time_t mtime = 0;
  uint64_t size = 0;
};

std::string joinParts(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i) path += '/';
    path += parts[i];
  }
  return path;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n =
        retryOnEintr([&] { return ::pread(fd, out, size, static_cast<off_t>(offset)); });
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// libzip hands names back as C strings, a NUL inside one turned into a
// space, so a name that held a NUL cannot be told from one that held a
// space. The central directory is read here for that alone: the index of
// the first entry whose name holds a NUL, or -1. An archive this reading
// does not understand gives -1 and is left to libzip to judge.
int64_t firstEntryWithNulName(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size < 22) return -1;
  const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  const uint64_t tailSize = std::min<uint64_t>(fileSize, 0xffff + 22 + 20);
  std::vector<unsigned char> tail(tailSize);
  if (!readAt(fd.get(), tail.data(), tail.size(), fileSize - tailSize)) return -1;
  int64_t eocd = -1;
  for (int64_t p = static_cast<int64_t>(tailSize) - 22; p >= 0; --p) {
    const unsigned char* q = tail.data() + p;
    if (q[0] == 'P' && q[1] == 'K' && q[2] == 5 && q[3] == 6) {
      eocd = p;
      break;
    }
  }
  if (eocd < 0) return -1;
  uint64_t cdSize = le32(tail.data() + eocd + 12);
  uint64_t cdEnd = fileSize - tailSize + static_cast<uint64_t>(eocd);
  if (cdSize == 0xffffffffu && eocd >= 20) {
    const unsigned char* locator = tail.data() + eocd - 20;
    if (!(locator[0] == 'P' && locator[1] == 'K' && locator[2] == 6 && locator[3] == 7)) return -1;
    const uint64_t zip64End = le64(locator + 8);
    unsigned char record[56];
    if (zip64End + sizeof record > fileSize || !readAt(fd.get(), record, sizeof record, zip64End))
      return -1;
    if (!(record[0] == 'P' && record[1] == 'K' && record[2] == 6 && record[3] == 6)) return -1;
    cdSize = le64(record + 40);
    cdEnd = zip64End;
  }
  if (cdSize > cdEnd || cdSize > (uint64_t{256} << 20)) return -1;
  std::vector<unsigned char> cd(cdSize);
  if (!readAt(fd.get(), cd.data(), cd.size(), cdEnd - cdSize)) return -1;
  size_t pos = 0;
  for (int64_t index = 0; pos + 46 <= cd.size(); ++index) {
    const unsigned char* h = cd.data() + pos;
    if (!(h[0] == 'P' && h[1] == 'K' && h[2] == 1 && h[3] == 2)) return -1;
    const size_t nameLength = le16(h + 28);
    if (pos + 46 + nameLength > cd.size()) return -1;
    if (std::memchr(h + 46, 0, nameLength) != nullptr) return index;
    pos += 46 + nameLength + le16(h + 30) + le16(h + 32);
  }
  return -1;
}

struct Failure {
  ZipExtractResult* result;

  void refuse(const Entry& entry, const std::string& why) {
    result->status = ZipExtractStatus::kRefused;
    result->entry = entry.name;
    result->message = "refused entry \"" + entry.name + "\": " + why;
  }
  void fail(const std::string& name, int zipError, int systemError, const std::string& what) {
    result->status = ZipExtractStatus::kFailed;
    result->zipError = zipError;
    result->systemError = systemError;
    result->entry = name;
    result->message = "entry \"" + name + "\": " + what;
    if (systemError) result->message += std::string(": ") + std::strerror(systemError);
  }
  void failZip(const std::string& name, zip_error_t* error, const std::string& what) {
    const int systemError =
        zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    fail(name, zip_error_code_zip(error), 0, what);
    result->systemError = systemError;
    result->message += std::string(": ") + zip_error_strerror(error);
  }
};

// One step the unpack took, so that a failed unpack can take it back.
struct Step {
  enum Kind { kMadeFile, kMadeFolder, kMovedAside } kind;
  std::vector<std::string> parent;  // the folder it happened in
  std::string name;
  std::string aside;  // kMovedAside: the name the old item was moved to
};

// A folder's mode and time, set once everything in it is written.
struct FolderAttributes {
  std::vector<std::string> parts;
  mode_t mode;
  time_t mtime;
  bool hasTime;
};

class Unpacker {
 public:
  Unpacker(int root, Failure failure) : root_(root), failure_(failure) {}

  bool unpack(zip_t* archive, const std::vector<Entry>& entries);
  void takeBack();
  // Sets the folders' modes and times and drops what was moved aside;
  // false, with the failure noted, when a folder's mode or time cannot be
  // set (what was moved aside is then still there to put back).
  bool finish();

 private:
  ScopedFd openFolder(const Entry& entry, size_t count, bool create);
  int openOrMakeChild(int parent, const std::vector<std::string>& parts, size_t i, bool create);
  bool makeRoom(int parent, const Entry& entry, const std::vector<std::string>& parentParts);
  bool unpackFile(zip_t* archive, const Entry& entry);
  bool unpackLink(zip_t* archive, const Entry& entry);
  bool unpackFolder(const Entry& entry);
  bool readAll(zip_file_t* file, const Entry& entry, std::string* into, int out);

  int root_;
  Failure failure_;
  std::vector<Step> steps_;
  std::set<std::string> madeFolders_;
  std::vector<FolderAttributes> folderAttributes_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
  // The folder the last entry went into, kept open for the next.
  std::string cachedFolder_;
  ScopedFd cachedFd_;
  unsigned asideCounter_ = 0;
};

// Opens child parts[i] of `parent` as a folder, never through a link; with
// `create` a missing one is made (and noted). The descriptor, or -1 with
// errno set (ELOOP for a link in the way).
int Unpacker::openOrMakeChild(int parent, const std::vector<std::string>& parts, size_t i,
                              bool create) {
  const char* name = parts[i].c_str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = retryOnEintr(
        [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat info {};
      if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        errno = ELOOP;
      else
        errno = ENOTDIR;
      return -1;
    }
    if (errno != ENOENT || !create) return -1;
    // Made private while it is being filled; its mode is set at the end.
    if (::mkdirat(parent, name, 0700) == 0) {
      const std::string path = joinParts(parts, i + 1);
      madeFolders_.insert(path);
      steps_.push_back(Step{Step::kMadeFolder,
                            std::vector<std::string>(parts.begin(), parts.begin() + i), parts[i],
                            std::string()});
      folderAttributes_.push_back(FolderAttributes{
          std::vector<std::string>(parts.begin(), parts.begin() + i + 1), 0755, 0, false});
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

ScopedFd Unpacker::openFolder(const Entry& entry, size_t count, bool create) {
  const std::string key = joinParts(entry.parts, count);
  if (cachedFd_ && key == cachedFolder_) {
    return ScopedFd(::fcntl(cachedFd_.get(), F_DUPFD_CLOEXEC, 0));
  }
  ScopedFd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; current && i < count; ++i) {
    const int next = openOrMakeChild(current.get(), entry.parts, i, create);
    if (next < 0) {
      const int error = errno;
      if (error == ELOOP)
        failure_.refuse(
            entry, "its path leads through the link \"" + joinParts(entry.parts, i + 1) + "\"");
      else
        failure_.fail(entry.name, ZIP_ER_OPEN, error,
                      "cannot open the folder \"" + joinParts(entry.parts, i + 1) + "\"");
      return ScopedFd();
    }
    current.reset(next);
  }
  if (!current) {
    failure_.fail(entry.name, ZIP_ER_OPEN, errno, "cannot open the folder");
    return ScopedFd();
  }
  cachedFolder_ = key;
  cachedFd_.reset(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
  return current;
}

// Clears the entry's name in `parent` for a new file or link: an existing
// file or link is moved aside (put back if the unpack fails); a folder
// there fails the entry.
bool Unpacker::makeRoom(int parent, const Entry& entry,
                        const std::vector<std::string>& parentParts) {
  const std::string& name = entry.parts.back();
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    failure_.fail(entry.name, ZIP_ER_OPEN, errno, "cannot look at the existing item");
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    failure_.fail(entry.name, ZIP_ER_OPEN, EISDIR, "a folder is in the way");
    return false;
  }
  for (;;) {
    const std::string aside =
        ".zvt-unzip-" + std::to_string(::getpid()) + "-" + std::to_string(++asideCounter_);
    if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
      steps_.push_back(Step{Step::kMovedAside, parentParts, name, aside});
      return true;
    }
    if (errno != EEXIST) {
      failure_.fail(entry.name, ZIP_ER_OPEN, errno, "cannot replace the existing item");
      return false;
    }
  }
}

// Reads the entry to its end (libzip checks the CRC there), into `out`
// when it is a descriptor, else into `into`.
bool Unpacker::readAll(zip_file_t* file, const Entry& entry, std::string* into, int out) {
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer_.get(), kBufferSize);
    if (n < 0) {
      failure_.failZip(entry.name, zip_file_get_error(file), "cannot read");
      return false;
    }
    if (n == 0) return true;
    total += static_cast<uint64_t>(n);
    // The free space was checked against the sizes the archive gave.
    if (total > entry.size) {
      failure_.fail(entry.name, ZIP_ER_INCONS, 0, "holds more than its stated size");
      return false;
    }
    if (out < 0) {
      into->append(buffer_.get(), static_cast<size_t>(n));
      continue;
    }
    const char* p = buffer_.get();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const ssize_t w = retryOnEintr([&] { return ::write(out, p, left); });
      if (w < 0) {
        failure_.fail(entry.name, ZIP_ER_WRITE, errno, "cannot write");
        return false;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

bool Unpacker::unpackFile(zip_t* archive, const Entry& entry) {
  const std::vector<std::string> parentParts(entry.parts.begin(), entry.parts.end() - 1);
  ScopedFd parent = openFolder(entry, entry.parts.size() - 1, true);
  if (!parent) return false;
  const char* name = entry.parts.back().c_str();
  if (!makeRoom(parent.get(), entry, parentParts)) return false;
  ScopedFd out(retryOnEintr([&] {
    return ::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!out) {
    failure_.fail(entry.name, ZIP_ER_OPEN, errno, "cannot create the file");
    return false;
  }
  steps_.push_back(Step{Step::kMadeFile, parentParts, entry.parts.back(), std::string()});
  zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
  if (file == nullptr) {
    failure_.failZip(entry.name, zip_get_error(archive), "cannot open");
    return false;
  }
  const bool read = readAll(file, entry, nullptr, out.get());
  zip_fclose(file);
  if (!read) return false;
  if (::fchmod(out.get(), entry.mode) != 0) {
    failure_.fail(entry.name, ZIP_ER_WRITE, errno, "cannot set the mode");
    return false;
  }
  const struct timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
  if (::futimens(out.get(), times) != 0) {
    failure_.fail(entry.name, ZIP_ER_WRITE, errno, "cannot set the time");
    return false;
  }
  if (out.close() != 0) {
    failure_.fail(entry.name, ZIP_ER_WRITE, errno, "cannot write");
    return false;
  }
  return true;
}

bool Unpacker::unpackLink(zip_t* archive, const Entry& entry) {
  if (entry.size > kMaxLinkTarget) {
    failure_.refuse(entry, "its link target is longer than a path");
    return false;
  }
  zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
  if (file == nullptr) {
    failure_.failZip(entry.name, zip_get_error(archive), "cannot open");
    return false;
  }
  std::string target;
  const bool read = readAll(file, entry, &target, -1);
  zip_fclose(file);
  if (!read) return false;
  if (!zipLinkStaysInside(entry.parts, target)) {
    failure_.refuse(entry, "its link target \"" + target + "\" is not inside the folder");
    return false;
  }
  const std::vector<std::string> parentParts(entry.parts.begin(), entry.parts.end() - 1);
  ScopedFd parent = openFolder(entry, entry.parts.size() - 1, true);
  if (!parent) return false;
  if (!makeRoom(parent.get(), entry, parentParts)) return false;
  const char* name = entry.parts.back().c_str();
  if (::symlinkat(target.c_str(), parent.get(), name) != 0) {
    failure_.fail(entry.name, ZIP_ER_OPEN, errno, "cannot create the link");
    return false;
  }
  steps_.push_back(Step{Step::kMadeFile, parentParts, entry.parts.back(), std::string()});
  const struct timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
  ::utimensat(parent.get(), name, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

bool Unpacker::unpackFolder(const Entry& entry) {
  ScopedFd folder = openFolder(entry, entry.parts.size(), true);
  if (!folder) return false;
  // Only folders this unpack made take the archive's mode and time.
  const std::string path = joinParts(entry.parts, entry.parts.size());
  if (madeFolders_.count(path) != 0) {
    folderAttributes_.push_back(FolderAttributes{entry.parts, entry.mode, entry.mtime, true});
  }
  return true;
}

bool Unpacker::unpack(zip_t* archive, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    bool done = false;
    switch (entry.kind) {
      case EntryKind::kFolder:
        done = unpackFolder(entry);
        break;
      case EntryKind::kFile:
        done = unpackFile(archive, entry);
        break;
      case EntryKind::kLink:
        done = unpackLink(archive, entry);
        break;
    }
    if (!done) return false;
  }
  return true;
}

// Opens the folder `parts` below the root without following links.
ScopedFd openBelow(int root, const std::vector<std::string>& parts) {
  ScopedFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : parts) {
    if (!current) break;
    current.reset(
        ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

void Unpacker::takeBack() {
  cachedFd_.reset();
  // A folder the archive made read-only or unsearchable is opened up
  // again first, outermost first, so that what is below it can go.
  for (const Step& step : steps_) {
    if (step.kind != Step::kMadeFolder) continue;
    ScopedFd parent = openBelow(root_, step.parent);
    if (parent) ::fchmodat(parent.get(), step.name.c_str(), 0700, 0);
  }
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    ScopedFd parent = openBelow(root_, step->parent);
    if (!parent) continue;
    switch (step->kind) {
      case Step::kMadeFile:
        ::unlinkat(parent.get(), step->name.c_str(), 0);
        break;
      case Step::kMadeFolder:
        ::unlinkat(parent.get(), step->name.c_str(), AT_REMOVEDIR);
        break;
      case Step::kMovedAside:
        ::renameat(parent.get(), step->aside.c_str(), parent.get(), step->name.c_str());
        break;
    }
  }
  steps_.clear();
}

bool Unpacker::finish() {
  cachedFd_.reset();
  // Deepest first, so that a folder the archive makes read-only or
  // unsearchable is closed only after everything below it is set. A
  // folder named twice takes the later entry's mode.
  std::stable_sort(folderAttributes_.begin(), folderAttributes_.end(),
                   [](const FolderAttributes& a, const FolderAttributes& b) {
                     return a.parts.size() > b.parts.size();
                   });
  std::set<std::string> done;
  // Later entries of one folder win: walk each depth's entries backwards.
  for (size_t i = 0; i < folderAttributes_.size();) {
    size_t j = i;
    while (j < folderAttributes_.size() &&
           folderAttributes_[j].parts.size() == folderAttributes_[i].parts.size())
      ++j;
    for (size_t k = j; k-- > i;) {
      const FolderAttributes& attributes = folderAttributes_[k];
      if (!done.insert(joinParts(attributes.parts, attributes.parts.size())).second) continue;
      const std::string name = joinParts(attributes.parts, attributes.parts.size());
      ScopedFd folder = openBelow(root_, attributes.parts);
      if (!folder) {
        failure_.fail(name, ZIP_ER_OPEN, errno, "cannot open the folder");
        return false;
      }
      if (attributes.hasTime) {
        const struct timespec times[2] = {{attributes.mtime, 0}, {attributes.mtime, 0}};
        if (::futimens(folder.get(), times) != 0) {
          failure_.fail(name, ZIP_ER_WRITE, errno, "cannot set the time");
          return false;
        }
      }
      if (::fchmod(folder.get(), attributes.mode) != 0) {
        failure_.fail(name, ZIP_ER_WRITE, errno, "cannot set the mode");
        return false;
      }
    }
    i = j;
  }
  // Only now is the unpack past taking back: the old items go.
  for (const Step& step : steps_) {
    if (step.kind != Step::kMovedAside) continue;
    ScopedFd parent = openBelow(root_, step.parent);
    if (parent) ::unlinkat(parent.get(), step.aside.c_str(), 0);
  }
  steps_.clear();
  return true;
}

time_t entryTime(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat) {
  for (const zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_uint16_t length = 0;
    const zip_uint8_t* data =
        zip_file_extra_field_get_by_id(archive, index, kExtendedTimestampId, 0, &length, where);
    if (data != nullptr && length >= 5 && (data[0] & 1) != 0)
      return static_cast<time_t>(static_cast<int32_t>(le32(data + 1)));
  }
  return (stat.valid & ZIP_STAT_MTIME) ? stat.mtime : 0;
}

// Reads the central directory into entries, refusing bad names. False
// with the failure set.
bool readEntries(zip_t* archive, Failure* failure, std::vector<Entry>* entries) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, entry.index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) {
      failure->failZip("#" + std::to_string(i), zip_get_error(archive), "cannot be read");
      return false;
    }
    entry.name = stat.name;
    entry.size = stat.size;
    if (entry.name.empty() || entry.name[0] == '/') {
      failure->refuse(entry, "its name is not relative");
      return false;
    }
    size_t start = 0;
    while (start <= entry.name.size()) {
      size_t slash = entry.name.find('/', start);
      if (slash == std::string::npos) slash = entry.name.size();
      std::string part = entry.name.substr(start, slash - start);
      if (part == "..") {
        failure->refuse(entry, "its name climbs out with \"..\"");
        return false;
      }
      if (!part.empty() && part != ".") entry.parts.push_back(std::move(part));
      start = slash + 1;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, entry.index, 0, &system, &attributes);
    const mode_t unixMode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const bool slashed = entry.name.back() == '/';
    if (S_ISLNK(unixMode) && !slashed)
      entry.kind = EntryKind::kLink;
    else if (S_ISDIR(unixMode) || slashed)
      entry.kind = EntryKind::kFolder;
    else
      entry.kind = EntryKind::kFile;
    mode_t mode = unixMode & 07777;
    if (unixMode == 0) {
      // No Unix mode: what unzip gives under the usual umask; the DOS
      // read-only attribute takes the write bits away.
      mode = entry.kind == EntryKind::kFolder ? 0755 : 0644;
      if (entry.kind == EntryKind::kFile && (attributes & 1)) mode = 0444;
    }
    entry.mode = mode & ~kDroppedBits;
    entry.mtime = entryTime(archive, entry.index, stat);
    if (entry.parts.empty()) {
      // "./" and the like name the folder itself.
      if (entry.kind == EntryKind::kFolder) continue;
      failure->refuse(entry, "its name is empty");
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

}  // namespace

int ZipExtractResult::statusCode() const {
  switch (status) {
    case ZipExtractStatus::kOk:
      return 0;
    case ZipExtractStatus::kRefused:
      return kRefusedStatus;
    case ZipExtractStatus::kFailed:
      return zipError;
  }
  return zipError;
}

bool zipLinkStaysInside(const std::vector<std::string>& entryParts, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return false;
  if (entryParts.empty()) return false;
  const size_t depth = entryParts.size() - 1;
  size_t ups = 0;
  bool descending = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." after a name would step back out of whatever that name
      // resolves to, which may be a link to anywhere in the folder.
      if (descending || ++ups > depth) return false;
      continue;
    }
    descending = true;
  }
  return true;
}

ZipExtractResult extractZip(const std::string& zipPath, const std::string& folder) {
  ZipExtractResult result;
  Failure failure{&result};
  int openError = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &openError);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    failure.failZip(zipPath, &error, "cannot open the archive");
    zip_error_fini(&error);
    return result;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, &zip_discard);

  std::vector<Entry> entries;
  if (!readEntries(archive, &failure, &entries)) return result;
  if (const int64_t nul = firstEntryWithNulName(zipPath); nul >= 0) {
    Entry entry;
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(nul), ZIP_FL_ENC_RAW);
    entry.name = name ? name : "#" + std::to_string(nul);
    failure.refuse(entry, "its name holds a NUL byte");
    return result;
  }

  ScopedFd root(
      retryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root) {
    failure.fail(folder, ZIP_ER_OPEN, errno, "cannot open the folder to unpack into");
    return result;
  }
  uint64_t needed = 0;
  for (const Entry& entry : entries) {
    if (entry.kind == EntryKind::kFolder) continue;
    if (entry.size > UINT64_MAX - needed) {
      needed = UINT64_MAX;
      break;
    }
    needed += entry.size;
  }
  uint64_t available = 0;
  if (const int rc = availableDiskSpace(folder.c_str(), &available); rc != 0) {
    failure.fail(folder, ZIP_ER_OPEN, rc, "cannot read the free space");
    return result;
  }
  if (needed > available) {
    failure.fail(zipPath, ZIP_ER_WRITE, ENOSPC,
                 "the entries need " + std::to_string(needed) + " bytes, " +
                     std::to_string(available) + " are free");
    return result;
  }

  Unpacker unpacker(root.get(), failure);
  if (!unpacker.unpack(archive, entries) || !unpacker.finish()) unpacker.takeBack();
  return result;
}

}  // namespace ZVT::platform
