/*
 * Keeps each stored value in a file of its own under one root: permanent and session-scoped
 * categories in a folder per category, the others in 256 folders chosen by the first two hex
 * digits of the key. A write fills a uniquely named temporary file in the root, then renameFile
 * moves it into place, while reads go straight to the file. Writes and removals adjust running
 * totals of bytes and files, which are reported only after reloadStats has walked the folders.
 * cleanup relies on that order: reload, trim, reload. The shared state is atomic rather than
 * locked, so the totals are estimates between reloads.
 */
#include "storage/file_cache.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/memory.h"
#include "base/runtime/random.h"
#include "base/runtime/read_whole_file.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "platform/files/file_open.h"
#include "platform/process/process_info.h"
#include "storage/event_codes.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"

// At 0 or below the constructor makes no folders itself; renameFile then makes the missing ones as
// writes need them, provided the root exists.
ZVT_FINT(FileCacheDirAttemptCount, 3)
ZVT_DFFLAG(FileCacheDisableFileBuffer, false)
ZVT_DFFLAG(FileCacheFlushAfterWrite, false)
ZVT_DFFLAG(FileCacheCheckSize, false)
ZVT_DFFLAG(FileCacheGuardLowDiskSpace, false)
ZVT_DFINT(FileCacheGuardCheckIntervalSec, 30)
ZVT_DFINT(FileCacheMinDiskSpaceForWriteMB, 50)
ZVT_DFFLAG(FileCacheClearYield, false)
ZVT_DFINT(FileCacheReserveSize, 10000)
ZVT_DFINT(FileCachePermReserveSize, 100)
ZVT_DFFLAG(FileCacheRemoveInvalidFiles, false)
ZVT_FFLAG(FileCacheDirSizeEntryByReference, false)
ZVT_DFINT(FileCacheStatsReloadIntervalSeconds, 60)
ZVT_DFFLAG(FileCacheDirSizeYield, false)

namespace ZVT::ZvtStorage {

namespace {

using FileSystem::ErrorCode;
namespace bfs = boost::filesystem;

// Length of a stored file's name. Entries of another length in a key folder are treated as invalid
// by the listing code.
constexpr size_t kHexNameLength = 32;
// removeFilesRecursively leaves entries alone whose path is this long or longer.
constexpr size_t kMaxEntryPathLength = 1024;

// The numbers of this process's temporary names, shared by every instance
// and both write forms: from a random start, so that processes with the
// same id and start (in other pid namespaces sharing the root) are apart.
std::atomic<uint64_t>& tempFileNumber() {
  // Built on first use, which the language makes safe for racing threads. Wrapping past 64 bits
  // does no harm, as the number only has to differ from those in use.
  static std::atomic<uint64_t> number{randomSeed64()};
  return number;
}

// This process's id and start time as its temporary names give them.
// Looked up again when the id changes: a copy made by fork is a writer of
// its own.
std::atomic<int64_t> gTempNamePid{-1};
// Means something only to a reader that has first found its own process id in gTempNamePid.
std::atomic<int64_t> gTempNameStart{-1};

// Threads that find an old id at the same moment may each do the lookup, but they store the same
// pair, so no lock is needed.
std::pair<int64_t, int64_t> tempNameOwner() {
  const int64_t pid = SystemUtil::getProcessId();
  if (gTempNamePid.load(std::memory_order_acquire) != pid) {
    gTempNameStart.store(platform::processStartTime(pid), std::memory_order_relaxed);
    // The id goes last, with release order: a thread that sees the new id also sees the new start
    // time. The other way round it could name a file with the parent's start, and another process
    // would take that file for stale.
    gTempNamePid.store(pid, std::memory_order_release);
  }
  return {pid, gTempNameStart.load(std::memory_order_relaxed)};
}

// The value of a text of decimal digits alone; false for any other text
// and for more digits than fit.
bool readDecimal(std::string_view text, uint64_t& value) {
  // 19 digits fit in 64 bits whatever they are, while 20 may not (the maximum is
  // 18,446,744,073,709,551,615), so the loop needs no overflow check. On a bad character the
  // output holds the digits read so far, so callers must look at the result first.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The low-disk guard's cache: the time of the last check (0: none yet) and
// its answer, for all instances.
std::atomic<double> gLowDiskLastCheck{0};
// Valid once gLowDiskLastCheck is not 0, as the answer is stored before the time.
std::atomic<bool> gLowDiskResult{false};

// Wraps an errno value so that the platform's folder calls and the FileSystem calls hand back the
// same error type.
ErrorCode errnoCode(int error) { return ErrorCode(error, boost::system::system_category()); }

ErrorCode makeFolders(const std::string& path) {
  const int error = platform::makePrivateFolders(path);
  return error == 0 ? ErrorCode() : errnoCode(error);
}

ErrorCode makeFolder(const std::string& path) {
  const int error = platform::makePrivateFolder(path.c_str());
  return error == 0 ? ErrorCode() : errnoCode(error);
}

bool isDirectory(const std::string& path) {
  ErrorCode ec;
  return FileSystem::isDirectory(path, ec);
}

bool pathExists(const std::string& path) {
  ErrorCode ec;
  return FileSystem::exists(path, ec);
}

// The size of an existing file, or -1 without logging: most callers ask
// about files that may well be missing.
int64_t sizeIfPresent(const std::string& path) {
  ErrorCode ec;
  const uint64_t size = FileSystem::fileSize(path, ec);
  // A size above the signed maximum is treated as missing too: the cast would make it negative,
  // and callers read negative as no file.
  if (ec || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -1;
  return static_cast<int64_t>(size);
}

void yieldIf(const FFlag::Value& flag) {
  if (flagOn(flag)) TVQ::this_thread::yield(1);
}

void reportError(const std::string& name, std::string message, uint32_t code, int64_t value,
                 uint64_t count) {
  // Spares filling in a report nobody would receive. The reporter may still go away before the
  // last line, and the report is then dropped there.
  if (peekStatsReporter() == nullptr) return;
  StorageErrorReport report;
  report.name = name;
  report.message = std::move(message);
  report.code = static_cast<int32_t>(code);
  report.value = value;
  report.count = count;
  reportStorageError(std::move(report));
}

// Whether a root entry is a temporary file of ours that no write can still
// be using: the process its name gives (id and start time) no longer runs,
// or it was last written over an hour ago. Names of the form "tmp-N.tmp",
// which earlier releases wrote, go by their age alone. Other ".tmp" names
// are not this store's and are left alone.
bool isStaleTempFile(const bfs::path& entry) {
  const std::string name = entry.filename().string();
  constexpr std::string_view kPrefix = "tmp-";
  constexpr std::string_view kSuffix = ".tmp";
  // The name must be longer than prefix and suffix together (8 characters), so the middle has at
  // least one character and the length computed for it cannot wrap.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, 4, kPrefix) != 0 ||
      name.compare(name.size() - 4, 4, kSuffix) != 0)
    return false;
  const std::string_view middle =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Example: "tmp-812-5000-00000000000000ff.tmp" leaves "812-5000-00000000000000ff", that is id
  // 812, start 5000 and a 16-digit number. "tmp-17.tmp" leaves "17", which has no dash and is the
  // older form.
  const size_t pidEnd = middle.find('-');
  uint64_t pid = 0, start = 0;
  if (pidEnd == std::string_view::npos) {
    if (!readDecimal(middle, pid)) return false;
  } else {
    const size_t startEnd = middle.find('-', pidEnd + 1);
    if (startEnd == std::string_view::npos || !readDecimal(middle.substr(0, pidEnd), pid) ||
        !readDecimal(middle.substr(pidEnd + 1, startEnd - pidEnd - 1), start))
      return false;
    const std::string_view number = middle.substr(startEnd + 1);
    // This must match the padding and lower-case digits that tempFileName writes; a name of
    // another shape is taken for a foreign file and stays.
    if (number.size() != 16 || number.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    // The start time tells a reused process id from the original writer: if 812 now started at
    // 9000 and the name says 5000, the writer is gone. An id too large for an int counts as not
    // running.
    if (pid > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
        platform::processStartTime(static_cast<int64_t>(pid)) != static_cast<int64_t>(start))
      return true;
  }
  // Reached for the older form and for a writer that still runs, where age alone decides. An
  // unreadable time keeps the file, and so does one in the future, as the difference is then
  // negative.
  ErrorCode ec;
  const std::time_t written = FileSystem::lastWriteTime(entry, ec);
  if (ec) return false;
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(written) >
         FileCache::kStaleTempFileSeconds;
}

// A negative setting would turn into a huge size_t in the callers' reserve, so it is taken as 0.
int32_t reserveSize(int32_t value) { return value > 0 ? value : 0; }

}  // namespace

// isStaleTempFile parses this layout; change both together, or leftovers will no longer be
// recognised.
std::string FileCache::tempFileName(int64_t pid, int64_t startTime, uint64_t number) {
  return fmt::format("tmp-{}-{}-{:016x}.tmp", pid, startTime, number);
}

// The number is shared, so the next write of whichever instance comes first in this process takes
// it.
void FileCache::setNextTempFileNumberForTest(uint64_t number) {
  tempFileNumber().store(number, std::memory_order_relaxed);
}

FileCache::FileCache(std::string rootPath, const std::string& kind, bool createTemporaryDirs,
                     bool createPermanentDirs)
    : rootPath_(std::move(rootPath)), name_("FileCache(" + kind + ")") {
  ZVT_STORAGE_LOG(
      Info, "[DFLog::ZvtStorage] FileCache::FileCache [NAME] {} [PATH] {} [TEMP] {} [PERM] {}",
      name_, rootPath_, createTemporaryDirs, createPermanentDirs);
  const int32_t attempts = FInt::FileCacheDirAttemptCount.get();
  // Errors are cleared per try, so a success leaves nothing behind from a failed one.
  // createFileDirectories also gives true when some subfolders could not be made, so those do not
  // cause another try.
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    clearLastError();
    if (createFileDirectories(createTemporaryDirs, createPermanentDirs)) break;
    ZVT_STORAGE_LOG(Critical,
                    "[DFLog::ZvtStorage] FileCache::FileCache [ERROR] failed to create directories "
                    "on attempt {}: {}",
                    attempt, getLastError());
  }
  // Usable whatever the attempts gave: a write makes the folders it misses
  // (renameFile's fallback), and the failures are in lastError and the logs.
  setGood(true);
  // Runs after the folders are made, as it needs the root to exist.
  removeTempFiles();
}

FileCache::~FileCache() {
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] FileCache::~FileCache, name: {}, path: {}", name_,
                  rootPath_);
}

void FileCache::removeTempFiles() {
  ErrorCode ec;
  if (!FileSystem::isDirectory(rootPath_, ec)) {
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] removeTempFiles [ERROR] {} is not a directory: {}",
                    rootPath_, ec.message());
    return;
  }
  bfs::directory_iterator it(rootPath_, ec);
  // The error-code form of increment ends the walk on a failure instead of throwing, and the error
  // is logged after the loop.
  for (; !ec && it != bfs::directory_iterator(); it.increment(ec)) {
    const bfs::path& entry = it->path();
    // Files of running writers pass this test while they are less than an hour old, so a second
    // instance on the same root does not sweep away the writes of the first.
    if (entry.extension() != ".tmp" || !isStaleTempFile(entry)) continue;
    ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] removeTempFiles [REMOVE] {}", entry.string());
    ErrorCode ignored;
    FileSystem::remove(entry, ignored);
  }
  if (ec) ZVT_STORAGE_LOG(Warning, "[DFLog::ZvtStorage] removeTempFiles [ERROR] {}", ec.message());
}

// False means that the root, or a folder reported as made, is not there. Folders that failed with
// an error are collected, counted and sent as one report, and the result is still true, since a
// later write can make them.
bool FileCache::createFileDirectories(bool createTemporaryDirs, bool createPermanentDirs) {
  if (!isDirectory(rootPath_)) {
    const ErrorCode ec = makeFolders(rootPath_);
    if (ec) {
      incrementEventCounter(kEventSubdirectoryFailed);
      ZVT_STORAGE_LOG(
          Critical,
          "[DFLog::ZvtStorage] FileCache::createFileDirectories [ERROR] failed to create "
          "parent directory: {} error: {}",
          rootPath_, ec.message());
    }
    // The folder's presence decides, not the error: another process may have made the root in the
    // meantime, and a call that gave no error may still have left nothing.
    if (!isDirectory(rootPath_)) {
      const std::string message = ec ? ec.message() : std::string("-");
      ZVT_STORAGE_LOG(
          Critical,
          "[DFLog::ZvtStorage] FileCache::createFileDirectories [ERROR] failed to check "
          "parent directory {} error: {}",
          rootPath_, message);
      setLastError("createFileDirectories failed to check parent directory: " + rootPath_ +
                   ", create error: " + message);
      return false;
    }
  }

  std::vector<std::pair<uint32_t, std::string>> failed;
  failed.reserve(256);
  // Makes one folder: false only when it is missing although making it gave
  // no error.
  auto makeOne = [&](const std::string& directory, uint32_t number, const char* what) {
    // Opening an existing store costs one lookup per folder and creates nothing.
    if (isDirectory(directory)) return true;
    const ErrorCode ec = makeFolder(directory);
    if (ec) {
      incrementEventCounter(kEventSubdirectoryFailed);
      ZVT_STORAGE_LOG(
          Critical,
          "[DFLog::ZvtStorage] FileCache::createFileDirectories [ERROR] failed to create "
          "{}: {} error: {}",
          what, directory, ec.message());
      failed.emplace_back(number, ec.message());
      return true;
    }
    if (!isDirectory(directory)) {
      incrementEventCounter(kEventSubdirectoryFailed);
      ZVT_STORAGE_LOG(
          Critical,
          "[DFLog::ZvtStorage] FileCache::createFileDirectories [ERROR] failed to check "
          "{}: {} error: {}",
          what, directory, ec.message());
      setLastError(std::string("createFileDirectories failed to check ") + what + ": " + directory +
                   " error: " + ec.message());
      return false;
    }
    return true;
  };

  if (createTemporaryDirs) {
    for (uint32_t index = 0; index < 256; ++index) {
      if (!makeOne(getSubDirPath(index), index, "subdirectory")) return false;
    }
  }
  if (createPermanentDirs) {
    for (const StorageCategory category : getPermanentCategories()) {
      const uint32_t value = static_cast<uint32_t>(category);
      // The number labels the folder in the error text: category 5 shows as 5000, apart from the
      // indices 0 to 255 of the subdirectories.
      if (!makeOne(getPermanentDirPath(category), value * 1000, "permanent subdirectory"))
        return false;
    }
  }
  if (failed.empty()) return true;

  incrementEventCounter(kEventFileCacheDirectoriesFailed);
  // The free space is sent as the report's value, as a full disk is a common cause. An unknown
  // amount, all ones, arrives there as -1.
  const uint64_t available = getAvailableDiskSpace(rootPath_, "failedDirs");
  std::string text = "createFileDirectories failed to create " + std::to_string(failed.size()) +
                     " subdirectories: ";
  for (const auto& [number, message] : failed)
    text += "(" + std::to_string(number) + ":" + message + ")";
  reportError(name_, std::move(text), kEventFileCacheDirectoriesFailed,
              static_cast<int64_t>(available), failed.size());
  return true;
}

// Index 63 is 0x3f, so the digits are 3 and f and the path ends in "/3f". The masks keep the low
// eight bits only. getFilePath cuts the same two digits from the key's hex text, and the listing
// finds a file only if both agree.
std::string FileCache::getSubDirPath(uint32_t index) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string path = rootPath_;
  path += '/';
  path += kDigits[(index >> 4) & 0xF];
  path += kDigits[index & 0xF];
  return path;
}

// Category 12 lives in "/p12". As p is no hex digit, such a folder cannot clash with the 256
// others, and removeFilesRecursively knows it by that letter.
std::string FileCache::getPermanentDirPath(StorageCategory category) const {
  return rootPath_ + "/p" + std::to_string(static_cast<uint32_t>(category));
}

// A key whose hex begins with 3fa0 lies in "/3f" under its full hex name, or in its category's
// folder if that is permanent or session-scoped. In the 256 folders the category is not part of
// the path, so keys with equal hex share one file there.
std::string FileCache::getFilePath(const StorageKey& key) {
  const std::string hex = key.toHex();
  const StorageCategory category = key.getCategory();
  if (isPermanentOrSessionScoped(category)) return getPermanentDirPath(category) + "/" + hex;
  return rootPath_ + "/" + hex.substr(0, 2) + "/" + hex;
}

bool FileCache::isLowDiskSpace() const {
  if (!flagOn(DFFlag::FileCacheGuardLowDiskSpace)) return false;
  const double now = Time::now();
  const double last = gLowDiskLastCheck.load(std::memory_order_acquire);
  // With an interval of 30, an answer from second 100 serves until just before second 130. An
  // interval of 0 or less asks the disk on each call.
  if (last != 0 && now - last < static_cast<double>(DFInt::FileCacheGuardCheckIntervalSec.get()))
    return gLowDiskResult.load(std::memory_order_acquire);
  const uint64_t available = getAvailableDiskSpace(rootPath_, "default");
  // A minimum of 50 is 52,428,800 bytes. A negative setting becomes 0, and no amount is below
  // that, so nothing is blocked.
  const int64_t minimumMb = std::max<int64_t>(DFInt::FileCacheMinDiskSpaceForWriteMB.get(), 0);
  // All ones is an unknown amount, which never blocks a write.
  const bool low = available != std::numeric_limits<uint64_t>::max() &&
                   available < static_cast<uint64_t>(minimumMb) * 1048576u;
  // The answer goes before the time: a thread that sees the new time and skips its own check must
  // find the answer belonging to it. Threads arriving together may both ask the disk, which costs
  // time only.
  gLowDiskResult.store(low, std::memory_order_release);
  gLowDiskLastCheck.store(now, std::memory_order_release);
  return low;
}

bool FileCache::set(const StorageKey& key, const Buffer& buffer) {
  if (!buffer) return false;
  // The form below takes a 32-bit size; without this check a larger buffer would be cut by the
  // cast and stored short.
  if (buffer->size() > std::numeric_limits<uint32_t>::max()) return false;
  return set(key, buffer->data(), static_cast<uint32_t>(buffer->size()));
}

bool FileCache::set(const StorageKey& key, const void* data, uint32_t size) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::set [KEY] {} [SIZE] {}", key.toHex(),
                  size);
  // Null data with size 0 is accepted and stores an empty file, since writeFile skips pieces
  // without bytes.
  if (size > 0 && data == nullptr) return false;
  return writeFile(key, {{data, size}}, size);
}

bool FileCache::set(const StorageKey& key, const std::vector<Buffer>& parts) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::set [KEY] {} [VECTOR SIZE] {}",
                  key.toHex(), parts.size());
  // One part is stored as it is, an empty one included, as every store does.
  if (parts.size() == 1) return set(key, parts.front());
  if (parts.empty()) return false;
  std::vector<std::pair<const void*, uint64_t>> pieces;
  pieces.reserve(parts.size());
  // Counted in 64 bits, so several parts together may pass the 4 GiB that a single buffer cannot.
  uint64_t total = 0;
  for (const Buffer& part : parts) {
    // One null or empty part refuses the whole value before a file has been touched.
    if (!part || part->size() == 0) return false;
    pieces.emplace_back(part->data(), part->size());
    total += part->size();
  }
  return writeFile(key, pieces, total);
}

// Joins the pieces in one temporary file, adjusts the totals and has renameFile put it in place. A
// failure up to the close leaves the previous value untouched and removes the temporary file.
bool FileCache::writeFile(const StorageKey& key,
                          const std::vector<std::pair<const void*, uint64_t>>& parts,
                          uint64_t totalSize) {
  const StoragePriority priority = getStoragePriority(key.getCategory());
  // Permanent content is written however full the disk is. The priority is tested first, so such
  // writes do not query the disk either.
  if (priority != StoragePriority::Permanent && isLowDiskSpace()) {
    incrementEventCounter(kEventWriteSkippedLowDisk);
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] FileCache::set [BLOCKED] low disk space, skipping write "
                    "for key {}",
                    key.toHex());
    return false;
  }
  // Only session-scoped writes make a missing root anew. For the other categories, creating the
  // temporary file fails below and the write is refused.
  if (priority == StoragePriority::SessionScoped && !isDirectory(rootPath_)) {
    const ErrorCode ec = makeFolders(rootPath_);
    if (ec) {
      ZVT_STORAGE_LOG(
          Error,
          "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to create directories {}, ec: {}",
          rootPath_, ec.message());
      return false;
    }
  }

  // Owner-only and never through a link planted at the name. A name that
  // is taken is passed over, never removed: what is there may be another
  // writer's file in flight.
  const auto [pid, start] = tempNameOwner();
  std::string tempPath;
  std::FILE* file = nullptr;
  // Each try draws a fresh number, so only a name already taken is worth another. Other errors,
  // such as a missing root or a refused permission, would come back the same and end the loop.
  for (int attempt = 0; attempt < kTempNameAttempts && file == nullptr; ++attempt) {
    tempPath = rootPath_ + "/" +
               tempFileName(pid, start, tempFileNumber().fetch_add(1, std::memory_order_relaxed));
    file = createFileExclusive(tempPath);
    if (file == nullptr && errno != EEXIST) break;
  }
  if (file == nullptr) {
    incrementEventCounter(kEventTempFileCreateFailed);
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to create file {}",
                    tempPath);
    setLastError("Failed to create tmp file");
    return false;
  }
  // Callers close the stream first, because some platforms refuse to delete an open file.
  auto discard = [&tempPath] {
    ErrorCode ignored;
    FileSystem::remove(tempPath, ignored);
  };

  // One piece goes out in one write either way: a stream buffer would only
  // add a copy and the system call that sizes it.
  const bool unbuffered = flagOn(DFFlag::FileCacheDisableFileBuffer) || parts.size() == 1;
  // setvbuf has to come before the first operation on the stream. If it fails the write goes on
  // buffered, which is slower but gives the same file.
  if (unbuffered && std::setvbuf(file, nullptr, _IONBF, 0) != 0) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to set unbuffered file");
  }

  for (const auto& [data, size] : parts) {
    // An empty value may come with a null pointer, which must not reach fwrite; the file simply
    // stays empty.
    if (size == 0) continue;
    const size_t written = std::fwrite(data, 1, size, file);
    if (written != size) {
      incrementEventCounter(kEventWriteFailed);
      ZVT_STORAGE_LOG(
          Error, "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to write to file {}", tempPath);
      std::fclose(file);
      discard();
      setLastError("Failed to write to file. " + std::to_string(written) + "/" +
                   std::to_string(size) + " bytes written");
      return false;
    }
  }

  // fflush hands the bytes to the operating system and does not force them onto the disk, so this
  // finds write errors earlier but adds no protection against a power loss.
  if (flagOn(DFFlag::FileCacheFlushAfterWrite) && std::fflush(file) != 0) {
    // Saved at once, as the counting, logging and closing that follow may overwrite errno.
    const int error = errno;
    incrementEventCounter(kEventWriteFailed);
    const std::string text = systemErrorMessage(error);
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to flush file {}. {} {}",
                    tempPath, error, text);
    std::fclose(file);
    discard();
    setLastError("Failed to flush file. " + std::to_string(error) + " " + text);
    return false;
  }

  // Buffered bytes may reach the system only here, so a full disk can show itself first at the
  // close. Ignoring the result could put a truncated file in place of a good one.
  if (std::fclose(file) != 0) {
    const int error = errno;
    incrementEventCounter(kEventCloseFailed);
    const std::string text = systemErrorMessage(error);
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::set [ERROR] failed to close file {}. {} {}",
                    tempPath, error, text);
    discard();
    setLastError("Failed to close file. " + std::to_string(error) + " " + text);
    return false;
  }

  if (flagOn(DFFlag::FileCacheCheckSize)) {
    const int64_t actual = getFileSize(tempPath);
    // A mismatch is logged, counted and reported, but the file is still moved into place.
    if (actual < 0 || static_cast<uint64_t>(actual) != totalSize) {
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] FileCache::set [ERROR] file size mismatch for {}. "
                      "expected: {}, actual: {}",
                      tempPath, totalSize, actual);
      const uint32_t count = incrementEventCounter(kEventWrittenSizeMismatch);
      reportError(name_,
                  "path: " + tempPath + ", expected: " + std::to_string(totalSize) +
                      ", actual: " + std::to_string(actual),
                  kEventWrittenSizeMismatch, -2, count);
    }
  }

  const std::string destination = getFilePath(key);
  // Has to be read before the rename, which replaces the old file. Overwriting 100 bytes with 150
  // takes off 100 and one file, then adds 150 and one file: 50 bytes more, same count.
  const int64_t previous = sizeIfPresent(destination);
  if (previous >= 0) {
    totalBytes_.fetch_sub(previous, std::memory_order_relaxed);
    fileCount_.fetch_sub(1, std::memory_order_relaxed);
  }
  totalBytes_.fetch_add(static_cast<int64_t>(totalSize), std::memory_order_relaxed);
  fileCount_.fetch_add(1, std::memory_order_relaxed);
  return renameFile(tempPath, destination);
}

// Tries the cheapest way first: a plain rename, then a rename after making the missing parent
// folder, then a copy. If the source existed after the first failure, it is gone when this
// returns, whether or not the content arrived.
bool FileCache::renameFile(const std::string& fromPath, const std::string& toPath) {
  // rename replaces the destination in one step, so the old content stays
  // readable until the new one is complete; no removal beforehand.
  ErrorCode renameError;
  FileSystem::rename(fromPath, toPath, renameError);
  if (!renameError) return true;

  incrementEventCounter(kEventRenameFailedFirstAttempt);
  const bool fromExists = pathExists(fromPath);
  ZVT_STORAGE_LOG(Info,
                  "[DFLog::ZvtStorage] FileCache::renameFile failed to rename file on first "
                  "attempt. oldPath: {} (exists: {}), newPath: {} (exists: {}), error: {}",
                  fromPath, fromExists, toPath, pathExists(toPath), renameError.message());
  // Without a source there is nothing left to try. Leaving here also spares the old destination,
  // which the copy step below would remove.
  if (!fromExists) return false;

  const std::string parent = FileSystem::Path(toPath).parent_path().string();
  // Happens when the constructor could not make this folder. The result of making it is not looked
  // at, because the second rename shows whether it helped.
  if (!isDirectory(parent)) {
    makeFolders(parent);
    ErrorCode again;
    FileSystem::rename(fromPath, toPath, again);
    if (!again) return true;
  }

  {
    // From here the old content is gone even if the copy fails, and a reader may find the file
    // missing or partly written. That is why this comes after both renames.
    ErrorCode ignored;
    FileSystem::remove(toPath, ignored);
  }
  ErrorCode copyError;
  // A copy can succeed where a rename cannot, for instance from another file system, which a path
  // given to setFromFile may be on.
  FileSystem::copyFile(fromPath, toPath, copyError);
  const bool copied = !copyError;
  if (!copied) {
    const uint32_t count = incrementEventCounter(kEventRenameAndCopyFailed);
    reportError(name_,
                "copy error: " + copyError.message() + ", rename error: " + renameError.message() +
                    ", old: " + fromPath + ", new: " + toPath,
                kEventRenameAndCopyFailed, -2, count);
  }
  ErrorCode ignored;
  // Removed after a failed copy as well: a temporary file would otherwise pile up in the root, and
  // a file given to setFromFile belongs to this store by now.
  FileSystem::remove(fromPath, ignored);
  return copied;
}

// Takes over the file at the path and moves it into place, without the low-disk check that
// writeFile makes. If the source is missing, the totals and the old value stay as they are.
bool FileCache::setFromFile(const StorageKey& key, const std::string& path) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::setFromFile [KEY] {} [PATH] {}",
                  key.toHex(), path);
  if (!pathExists(path)) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] FileCache::setFromFile [ERROR] file does not exist {}", path);
    return false;
  }
  const std::string destination = getFilePath(key);
  const int64_t previous = sizeIfPresent(destination);
  // A new key raises the count. For an existing one the count stays and the old bytes come off:
  // with 100 old and 150 new bytes the total moves by -100 and then +150, or by +100 back again if
  // the source's size cannot be read.
  if (previous < 0)
    fileCount_.fetch_add(1, std::memory_order_relaxed);
  else
    totalBytes_.fetch_sub(previous, std::memory_order_relaxed);

  const int64_t size = getFileSize(path);
  if (size < 0) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::setFromFile [ERROR] failed to get file size of "
                    "source file {}",
                    path);
    // The file is handed over to us: it goes even though it is not kept,
    // and the totals forget the adjustment made for it.
    if (previous < 0)
      fileCount_.fetch_sub(1, std::memory_order_relaxed);
    else
      totalBytes_.fetch_add(previous, std::memory_order_relaxed);
    ErrorCode ignored;
    FileSystem::remove(path, ignored);
    return false;
  }
  totalBytes_.fetch_add(size, std::memory_order_relaxed);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::setFromFile [RENAME] {} -> {}", path,
                  destination);
  return renameFile(path, destination);
}

FileCache::Buffer FileCache::getInternal(const StorageKey& key) {
  const std::string path = getFilePath(key);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::get [PATH] {} [MMAP] {}", path,
                  flagOn(FFlag::EnableMmapForFileReading));
  return readWholeFile(path, 0);
}

namespace {

void closeAfterRead(std::FILE* file, const std::string& path) {
  // The bytes have been read by now, so a failed close is logged and does not change the result.
  if (std::fclose(file) != 0)
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::get [ERROR] failed to close file {}",
                    path);
}

// Seeks to `offset`; on failure logs, closes and gives false.
bool seekForRead(std::FILE* file, uint32_t offset, const std::string& path) {
  // A seek past the end of a file succeeds; the read that follows then comes back short and tells
  // the caller.
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0) return true;
  ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::get [ERROR] failed to seek file {}", path);
  closeAfterRead(file, path);
  return false;
}

}  // namespace

// Gives the whole range or nothing. On a 10-byte file, offset 4 with length 6 gives six bytes,
// while length 7 gives null, as does length 0.
FileCache::Buffer FileCache::getInternal(const StorageKey& key, uint32_t offset, uint32_t length) {
  if (length == 0) return nullptr;
  const std::string path = getFilePath(key);
  std::FILE* file = openFileForRead(path);
  if (file == nullptr) return nullptr;
  if (!seekForRead(file, offset, path)) return nullptr;
  // The length comes from the caller and may be large, so running out of memory gives null here
  // instead of an exception.
  void* block = Memory::allocateNothrow(length);
  if (block == nullptr) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::get [ERROR] failed to allocate string buffer");
    closeAfterRead(file, path);
    return nullptr;
  }
  const size_t got = std::fread(block, 1, length, file);
  closeAfterRead(file, path);
  if (got != length) {
    // No buffer owns the block yet, so it has to be freed by hand.
    Memory::deallocate(block);
    return nullptr;
  }
  // The buffer takes the block along with the function that will release it, so there is no
  // freeing here after this point.
  return ReadOnlySharedBuffer::fromMemory(block, length, &ReadOnlySharedBuffer::releaseAllocated);
}

// Copies from the start of the file, as much as fits, and returns the bytes copied. A 100-byte
// file read into 64 bytes gives 64 with no sign of the rest, so a caller who needs it whole must
// know the size. 0 stands for a missing or an empty file alike.
uint32_t FileCache::getBufferInternal(const StorageKey& key, void* destination,
                                      uint32_t destinationSize) {
  const std::string path = getFilePath(key);
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::get [PATH] {} [BUFFER] {}", path,
                  destinationSize);
  if (destinationSize == 0 || destination == nullptr) return 0;
  std::FILE* file = openFileForRead(path);
  if (file == nullptr) return 0;
  const size_t got = std::fread(destination, 1, destinationSize, file);
  closeAfterRead(file, path);
  return static_cast<uint32_t>(got);
}

uint32_t FileCache::getBufferInternal(const StorageKey& key, void* destination,
                                      uint32_t destinationSize, uint32_t offset, uint32_t length) {
  // Unlike the buffer-returning range read, a short read still counts: from a 10-byte file, offset
  // 4, length 20 and room for 16 ask for 16 bytes and return 6.
  const uint32_t n = std::min(destinationSize, length);
  if (n == 0 || destination == nullptr) return 0;
  const std::string path = getFilePath(key);
  std::FILE* file = openFileForRead(path);
  if (file == nullptr) return 0;
  if (!seekForRead(file, offset, path)) return 0;
  const size_t got = std::fread(destination, 1, n, file);
  closeAfterRead(file, path);
  return static_cast<uint32_t>(got);
}

void FileCache::remove(const StorageKey& key) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::remove, name: {}, key: {}, cat: {}",
                  name_, key.toHex(), static_cast<uint32_t>(key.getCategory()));
  const std::string path = getFilePath(key);
  // Read before the deletion, as the size is gone afterwards. A missing file leaves the totals
  // alone, so removing a key twice takes it off once.
  const int64_t size = sizeIfPresent(path);
  if (size >= 0) {
    totalBytes_.fetch_sub(size, std::memory_order_relaxed);
    fileCount_.fetch_sub(1, std::memory_order_relaxed);
  }
  ErrorCode ec;
  removeFile(path, ec);
  // What counts is whether the file is still there, so removing a key that was not stored sets no
  // error.
  if (pathExists(path)) {
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] FileCache::remove [ERROR] failed to remove file {} error: {}",
        path, ec.message());
    setLastError("Failed to remove file: " + ec.message());
  }
}

bool FileCache::contains(const StorageKey& key, bool /*includeSecondLevel*/) {
  return pathExists(getFilePath(key));
}

uint64_t FileCache::totalSize(bool /*includeSecondLevel*/) {
  // Before the first reload the counters hold only the changes made since the start, which say
  // nothing about files already on disk, so 0 is given. clear returns to this state.
  if (!statsLoaded_.load(std::memory_order_acquire)) return 0;
  // Drift from concurrent writers of one key can briefly go below 0.
  return static_cast<uint64_t>(std::max<int64_t>(totalBytes_.load(std::memory_order_relaxed), 0));
}

uint32_t FileCache::count(bool /*includeSecondLevel*/) {
  if (!statsLoaded_.load(std::memory_order_acquire)) return 0;
  // Clamped for the same reason as the byte total: a negative count would turn into about four
  // billion.
  return static_cast<uint32_t>(std::max<int32_t>(fileCount_.load(std::memory_order_relaxed), 0));
}

uint64_t FileCache::size(const StorageKey& key, bool /*includeSecondLevel*/) {
  const int64_t size = sizeIfPresent(getFilePath(key));
  // A missing file and an empty one both give 0; contains tells them apart.
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

uint64_t FileCache::size(StorageCategory category, bool /*includeSecondLevel*/) {
  // The 256 shared folders mix the other categories and their file names do not say which, so
  // there is no size to give for one of them.
  if (!isPermanentOrSessionScoped(category)) return 0;
  const int64_t bytes = getSubDirSize(getPermanentDirPath(category)).second;
  return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

// Empties the store but keeps the 256 folders and, unless asked otherwise, the category folders. A
// temporary file being written may go as well; renameFile then finds no source and that write
// gives false.
void FileCache::clear(bool alsoPermanent) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::clear [PATH] {}", rootPath_);
  totalBytes_.exchange(0, std::memory_order_relaxed);
  fileCount_.exchange(0, std::memory_order_relaxed);
  // Makes the sizes read as 0 and the next reloadStats due at once, whatever its interval says.
  statsLoaded_.exchange(false, std::memory_order_acq_rel);
  removeFilesRecursively(rootPath_);
  if (!alsoPermanent) return;
  for (const StorageCategory category : getPermanentAndSessionScopedCategories()) {
    const std::string directory = getPermanentDirPath(category);
    // A folder that does not exist is left missing; a later write makes it.
    if (!isDirectory(directory)) continue;
    ErrorCode ec;
    FileSystem::removeAll(directory, ec);
    if (ec)
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] FileCache::clear [ERROR] failed to remove permanent "
                      "subdirectory {} error: {}",
                      directory, ec.message());
    // A write that arrives between the removal and this line makes the folder itself in
    // renameFile.
    const ErrorCode made = makeFolder(directory);
    if (made)
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] FileCache::clear [ERROR] failed to create permanent "
                      "subdirectory {} error: {}",
                      directory, made.message());
    yieldIf(DFFlag::FileCacheClearYield);
  }
}

void FileCache::removeFilesRecursively(const std::string& path) {
  ErrorCode ec;
  bfs::directory_iterator it(path, ec);
  for (; !ec && it != bfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string entryPath = path + "/" + name;
    if (entryPath.size() >= kMaxEntryPathLength) continue;
    // The link itself is what lies here: a link to a folder is unlinked,
    // never walked into.
    ErrorCode statusError;
    const bfs::file_status status = it->symlink_status(statusError);
    if (status.type() == bfs::directory_file) {
      // Spares the category folders, which clear handles separately. A folder named by hex digits
      // cannot start with p.
      if (!name.empty() && name[0] == 'p') continue;
      removeFilesRecursively(entryPath);
      continue;
    }
    ErrorCode ignored;
    FileSystem::remove(entryPath, ignored);
  }
}

StorageKeySet FileCache::keys() {
  StorageKeySet keySet;
  keySet.reserve(static_cast<size_t>(reserveSize(DFInt::FileCacheReserveSize.get())));
  // File names hold only the key's hex, so keys from the shared folders carry the category
  // Invalid. Those from category folders get theirs from the folder.
  for (uint32_t index = 0; index < 256; ++index)
    getSubDirFileNames(keySet, getSubDirPath(index), StorageCategory::Invalid);
  for (const StorageCategory category : getPermanentAndSessionScopedCategories())
    getSubDirFileNames(keySet, getPermanentDirPath(category), category);
  return keySet;
}

StorageKeySet FileCache::keys(StorageCategory category) {
  StorageKeySet keySet;
  // A request for another category gives an empty set and a logged error, since its files cannot
  // be told apart in the shared folders.
  if (!isPermanentOrSessionScoped(category)) {
    ZVT_STORAGE_LOG(
        Error,
        "[DFLog::ZvtStorage] FileCache::keys [ERROR] keys(StorageCategory) not supported "
        "for non-permanent category: {} - {}",
        static_cast<uint32_t>(category), getStorageCategoryName(category));
    return keySet;
  }
  keySet.reserve(static_cast<size_t>(reserveSize(DFInt::FileCachePermReserveSize.get())));
  getSubDirFileNames(keySet, getPermanentDirPath(category), category);
  return keySet;
}

void FileCache::getSubDirFileNames(StorageKeySet& keySet, const std::string& directory,
                                   StorageCategory category) {
  if (!isDirectory(directory)) return;
  ErrorCode ec;
  bfs::directory_iterator it(directory, ec);
  for (; !ec && it != bfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the length is tested before the name is read as hex. Other entries are logged, and
    // deleted too when the flag is on.
    if (name.size() == kHexNameLength) {
      keySet.insert(StorageKey::fromHex(name, category));
      continue;
    }
    const std::string path = it->path().string();
    ZVT_STORAGE_LOG(
        Error, "[DFLog::ZvtStorage] getSubDirFileNames, found file with invalid hash: {}", path);
    if (flagOn(DFFlag::FileCacheRemoveInvalidFiles)) {
      ErrorCode removeError;
      FileSystem::remove(path, removeError);
      if (removeError)
        ZVT_STORAGE_LOG(Error,
                        "[DFLog::ZvtStorage] getSubDirFileNames [ERROR] failed to remove invalid "
                        "file {} error: {}",
                        path, removeError.message());
    }
  }
  // The keys found before the error stay in the set, so the caller may get a partial list.
  if (ec)
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] getSubDirFileNames [ERROR] {} {}", ec.message(),
                    directory);
}

// Gives the number of files and their bytes; a missing folder counts as empty. Names of the wrong
// length are included unless the flag has them removed.
std::pair<int32_t, int64_t> FileCache::getSubDirSize(const std::string& directory) {
  if (!isDirectory(directory)) return {0, 0};
  int32_t count = 0;
  int64_t bytes = 0;
  const bool removeInvalid = flagOn(DFFlag::FileCacheRemoveInvalidFiles);
  auto visit = [&](const bfs::directory_entry& entry) {
    const std::string path = entry.path().string();
    if (removeInvalid && entry.path().filename().string().size() != kHexNameLength) {
      ZVT_STORAGE_LOG(Error,
                      "[DFLog::ZvtStorage] getSubDirSize [ERROR] found file with invalid name: {}",
                      path);
      ErrorCode removeError;
      FileSystem::remove(path, removeError);
      if (removeError)
        ZVT_STORAGE_LOG(
            Error,
            "[DFLog::ZvtStorage] getSubDirSize [ERROR] failed to remove invalid file {} "
            "error: {}",
            path, removeError.message());
      return;
    }
    const int64_t size = getFileSize(path);
    // A file that vanished or cannot be measured is left out of both numbers, so count and bytes
    // still describe the same files.
    if (size < 0) {
      ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] getSubDirSize [fileSize] {} {}", path, size);
      return;
    }
    ++count;
    bytes += size;
  };
  ErrorCode ec;
  bfs::directory_iterator it(directory, ec);
  // Read once, so one walk keeps to one way. Both give the same totals; the reference saves
  // copying each entry.
  const bool byReference = flagOn(FFlag::FileCacheDirSizeEntryByReference);
  for (; !ec && it != bfs::directory_iterator(); it.increment(ec)) {
    if (byReference) {
      visit(*it);
    } else {
      const bfs::directory_entry copy = *it;
      visit(copy);
    }
  }
  if (ec)
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] getSubDirSize [ERROR] {} {}", ec.message(),
                    directory);
  return {count, bytes};
}

// Replaces the totals with a fresh walk over the groups asked for and no others. After cleanup's
// call with only temporary set, totalSize and count therefore leave out the category folders.
void FileCache::reloadStats(bool force, bool temporary, bool permanent, bool sessionScoped) {
  const double now = Time::now();
  const double sinceLast = now - lastStatsReload_.load(std::memory_order_relaxed);
  // Totals never loaded (or dropped by clear) are due whatever the clock
  // says: the monotonic clock starts near 0 with the process, and the first
  // cleanup would otherwise trim against totals of 0.
  if (!force && statsLoaded_.load(std::memory_order_acquire) &&
      sinceLast < static_cast<double>(DFInt::FileCacheStatsReloadIntervalSeconds.get())) {
    ZVT_STORAGE_LOG(
        Verbose, "[DFLog::ZvtStorage] FileCache::reloadStats [SKIP] last reload was {} seconds ago",
        sinceLast);
    return;
  }
  // Set before the walk, so other unforced callers skip while a long walk runs, provided totals
  // had been loaded earlier.
  lastStatsReload_.store(now, std::memory_order_relaxed);
  int64_t bytes = 0;
  int32_t count = 0;
  auto add = [&](const std::string& directory) {
    const auto [files, size] = getSubDirSize(directory);
    count += files;
    bytes += size;
    yieldIf(DFFlag::FileCacheDirSizeYield);
  };
  if (temporary) {
    for (uint32_t index = 0; index < 256; ++index) add(getSubDirPath(index));
  }
  if (permanent || sessionScoped) {
    for (const StorageCategory category : getPermanentAndSessionScopedCategories()) {
      const StoragePriority priority = getStoragePriority(category);
      if ((priority == StoragePriority::Permanent && permanent) ||
          (priority == StoragePriority::SessionScoped && sessionScoped))
        add(getPermanentDirPath(category));
    }
  }
  // Overwrites rather than adds, which removes drift. Changes that writers made to the totals
  // during the walk are overwritten too.
  fileCount_.exchange(count, std::memory_order_relaxed);
  totalBytes_.exchange(bytes, std::memory_order_relaxed);
  // Stored last, so a thread that sees the flag set also sees the new totals.
  statsLoaded_.exchange(true, std::memory_order_acq_rel);
}

// Trims the temporary files down to the capacity and records the figures before and after. With
// 1,000 bytes stored and a capacity of 800 it asks for 200 to be freed; at or below the capacity
// it frees nothing.
void FileCache::cleanup(uint64_t capacityBytes, CleanupStats& cleanupStats) {
  ZVT_STORAGE_LOG(Verbose, "[DFLog::ZvtStorage] FileCache::cleanup [CAPACITY] {} bytes",
                  capacityBytes);
  // Not forced, so the decision may rest on totals as old as the reload interval, kept up by the
  // writes and removals since.
  reloadStats(false, true, false, false);
  const uint64_t before = totalSize();
  cleanupStats.totalBytesBefore = before;
  cleanupStats.fileCountBefore = static_cast<int32_t>(count());
  if (before > capacityBytes) {
    const uint64_t excess = before - capacityBytes;
    // The amount to free is a signed number, so a larger excess is held at the signed maximum
    // instead of turning negative.
    const int64_t toFree = excess > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(excess);
    const int64_t freed = freeTempFileSpace(rootPath_, toFree);
    cleanupStats.bytesRemoved = freed > 0 ? static_cast<uint64_t>(freed) : 0;
  } else {
    cleanupStats.bytesRemoved = 0;
  }
  // Forced, because the interval would otherwise skip it and the figures after would be the old
  // ones.
  reloadStats(true, true, false, false);
  const uint64_t after = totalSize();
  cleanupStats.totalBytesAfter = after;
  cleanupStats.fileCountAfter = static_cast<int32_t>(count());
  // Both are below 2^63 in practice; the difference is taken in 64 bits.
  const int64_t diff = static_cast<int64_t>(capacityBytes) - static_cast<int64_t>(after);
  ZVT_STORAGE_LOG(Info,
                  "[DFLog::ZvtStorage] FileCache::cleanup completed. size before: {} bytes, files "
                  "before: {}, size after: {} bytes, files after: {}, capacity: {} bytes, diff: {}",
                  before, cleanupStats.fileCountBefore, after, cleanupStats.fileCountAfter,
                  capacityBytes, diff);
}

// Writes, finds, reads, compares and removes one small value through the public calls. On success
// the last error is empty, so an error recorded before the test is lost.
bool FileCache::selfTest() {
  if (!isGood()) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] not good");
    return false;
  }
  clearLastError();
  const StorageKey key("test-key-" + std::to_string(std::rand()),
                       StorageCategory::ZvtStorageInternalSelfTest);
  const std::string value = "test-value-" + std::to_string(std::rand());
  if (!set(key, value.data(), static_cast<uint32_t>(value.size()))) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] failed to set test key: {}",
                    getLastError());
    return false;
  }
  if (!contains(key)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] test key not found");
    setLastError("Test key not found");
    return false;
  }
  const Buffer got = get(key);
  if (!got) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] test value not found");
    setLastError("Failed to get test value");
    return false;
  }
  if (ReadOnlySharedBuffer::toStringView(got) != value) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] test value mismatch. expected "
                    "size: {} actual size: {}",
                    value.size(), got->size());
    setLastError("Test value mismatch. expected size: " + std::to_string(value.size()) +
                 " actual size: " + std::to_string(got->size()));
    return false;
  }
  remove(key);
  // remove returns nothing, so the last error is how its failure shows. This works because the
  // error was cleared at the start and a successful set leaves it empty.
  const std::string removeError = getLastError();
  if (!removeError.empty()) {
    ZVT_STORAGE_LOG(Error,
                    "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] failed to remove test key: {}",
                    removeError);
    return false;
  }
  if (contains(key)) {
    ZVT_STORAGE_LOG(Error, "[DFLog::ZvtStorage] FileCache::selfTest [ERROR] test key not removed");
    setLastError("Test key not removed");
    return false;
  }
  clearLastError();
  ZVT_STORAGE_LOG(Info, "[DFLog::ZvtStorage] FileCache::selfTest [SUCCESS]");
  return true;
}

// Fills in the chosen categories from a listing of their folders. Their slots are zeroed first, so
// repeated calls do not add up, while the slots of other categories keep what they held.
void FileCache::collectStats(RollingStats& rollingStats, bool permanent, bool sessionScoped) {
  for (const StorageCategory category : getPermanentAndSessionScopedCategories()) {
    const StoragePriority priority = getStoragePriority(category);
    if (!((priority == StoragePriority::Permanent && permanent) ||
          (priority == StoragePriority::SessionScoped && sessionScoped)))
      continue;
    const uint32_t index =
        static_cast<uint32_t>(toValidStorageCategory(static_cast<uint32_t>(category)));
    rollingStats.entryCountByCategory[index] = 0;
    rollingStats.externalCountByCategory[index] = 0;
    rollingStats.totalBytesByCategory[index] = 0;
    for (const StorageKey& key : keys(category)) {
      ++rollingStats.entryCountByCategory[index];
      // Each entry here is a file of its own, so both counts rise together: files of 10, 20 and 30
      // bytes give 3, 3 and 60.
      ++rollingStats.externalCountByCategory[index];
      // Asks the disk again for each key; a file removed since the listing still counts as an
      // entry, with 0 bytes.
      rollingStats.totalBytesByCategory[index] += static_cast<int64_t>(size(key));
    }
  }
}

void FileCache::collectCategoryStats(RollingStats& rollingStats) {
  collectStats(rollingStats, true, true);
}

void FileCache::collectPermanentCategoryStats(RollingStats& rollingStats) {
  collectStats(rollingStats, true, false);
}

void FileCache::collectSessionScopedCategoryStats(RollingStats& rollingStats) {
  collectStats(rollingStats, false, true);
}

}  // namespace ZVT::ZvtStorage
