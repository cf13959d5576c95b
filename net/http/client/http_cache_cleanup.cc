/*
 * Keeps the client's cache folder within bounds by deleting its oldest files, from the decision to
 * start down to the report. scheduleCacheCleanupLocked arms a timer, the timer starts a thread,
 * and the thread runs runHttpCacheCleanupPass with hooks tied to the client, then reports the
 * figures and perhaps the folder sizes. The state moves from Scheduled through Running to Finished
 * under the client mutex, and only a Finished or never scheduled cleanup can be scheduled, which
 * keeps one timer or pass at a time. Shutdown is asked about at every stage, so that the final
 * join is short.
 */
#include "net/http/client/http_cache_cleanup.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/memory.h"
#include "base/runtime/random.h"
#include "base/runtime/system_util.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "net/http/client/http_client.h"
#include "net/http/transport/http_client_handler.h"

// With these defaults a first pass comes 120000 ms, or two minutes, after it is scheduled, and the
// byte rule, when on, asks for 1048576 KiB, or 1 GiB. A space trigger of 0 still matches a volume
// with exactly 0 bytes free.
ZVT_DFLOG(HttpCache, 6, 3)
ZVT_DFINT(HttpCacheCleanMinFilesRequired, 3000)
ZVT_DFINT(HttpCacheCleanMaxFilesToKeep, 1500)
ZVT_DFINT(HttpCacheCleanTriggerAvailableSpaceMiB, 0)
ZVT_DFINT(HttpCacheCleanUpToAvailableSpaceMiB, 0)
ZVT_DFINT(HttpCacheRetryCount, 50000)
ZVT_DFINT(HttpCacheCleanCheckAfterKB, 1048576)
ZVT_DFINT(HttpCacheCleanScheduleAfterMs, 120000)
ZVT_DFFLAG(HttpCacheCleanScheduleBasedOnBytes, false)
ZVT_DFFLAG(ReportCacheDirSizes, false)
ZVT_DFINT(ReportCacheDirSizesHundredthsPercent, 0)
ZVT_FFLAG(ReportCacheDirSizesCrossPlatform, false)
ZVT_DFLOG(HttpCacheTrace, 0, 3)

namespace ZVT {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The free space of a volume that could not be asked: larger than any
// target, so that only the count rule decides.
constexpr uint64_t kUnknownSpace = std::numeric_limits<uint64_t>::max();

// Zero and negative settings become 0; cast directly, a negative one would turn into an enormous
// unsigned target. 5 gives 5242880.
uint64_t mebibytes(int64_t value) { return value <= 0 ? 0 : static_cast<uint64_t>(value) * kMiB; }

// Compares before adding, since the sum itself could wrap to a small number and make a roomy
// volume look full.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > kUnknownSpace - b ? kUnknownSpace : a + b;
}

struct CacheFile {
  std::string path;
  int64_t lastWriteTime;
};

}  // namespace

// --- The pass ------------------------------------------------------------------------------

HttpCacheCleanupConfig HttpCacheCleanupConfig::fromFlags() {
  // The flags are copied once per pass, so a flag that changes midway cannot alter the rules of a
  // pass already running.
  HttpCacheCleanupConfig config;
  config.minFilesRequired = DFInt::HttpCacheCleanMinFilesRequired.get();
  config.maxFilesToKeep = DFInt::HttpCacheCleanMaxFilesToKeep.get();
  if (Flag::areFlagsLoaded()) {
    config.triggerAvailableSpaceMiB = DFInt::HttpCacheCleanTriggerAvailableSpaceMiB.get();
    config.upToAvailableSpaceMiB = DFInt::HttpCacheCleanUpToAvailableSpaceMiB.get();
  }
  return config;
}

bool isHttpCacheCleanupDue(HttpCacheCleanupState state, uint32_t requestCounter,
                           uint32_t requestMark, uint64_t bytesSinceCleanup) {
  if (state == HttpCacheCleanupState::NeverScheduled) return true;
  // Scheduled and Running both end here: a request sent meanwhile never starts a second pass.
  if (state != HttpCacheCleanupState::Finished) return false;
  // Unsigned: the request counter may have wrapped since the mark.
  const uint32_t sinceMark = requestCounter - requestMark;
  // A mark of 4294967290 and a counter of 10 give 16 requests. The comparison is strict, so with
  // 50000 the pass becomes due at 50001, and the widening keeps large counts from turning
  // negative.
  if (static_cast<int64_t>(sinceMark) > DFInt::HttpCacheRetryCount.get()) return true;
  if (!(Flag::areFlagsLoaded() && DFFlag::HttpCacheCleanScheduleBasedOnBytes)) return false;
  // A negative setting counts as 0, which makes a pass due as soon as the last one has finished.
  const int64_t kib = std::max<int64_t>(0, DFInt::HttpCacheCleanCheckAfterKB.get());
  return bytesSinceCleanup >= static_cast<uint64_t>(kib) * 1024;
}

// Figures are gathered in a local and moved to *stats only at the end, so a stopped pass leaves
// the caller's object untouched. Empty hooks fall back to the file system, to no lock and to never
// stopping.
bool runHttpCacheCleanupPass(const std::string& folder, const HttpCacheCleanupConfig& config,
                             const HttpCacheCleanupHooks& hooks, double startTime,
                             HttpCacheCleanupStats* stats) {
  const auto stopRequested = [&] { return hooks.stopRequested && hooks.stopRequested(); };
  HttpCacheCleanupStats result;
  // This reason also stands when neither rule applies; the count of deleted files tells whether
  // anything was done.
  result.reason = "FileCount";

  std::vector<CacheFile> files;
  uint64_t available = kUnknownSpace;
  // Without a cache folder (none was ever made) there is nothing to list
  // and no volume to ask.
  if (!folder.empty()) {
    std::vector<FileSystem::DirectoryEntry> entries;
    FileSystem::listDirectoryFiles(folder, &entries);
    files.reserve(entries.size());
    for (FileSystem::DirectoryEntry& entry : entries) {
      FileSystem::ErrorCode ec;
      // Entries that are not regular files, or whose check fails, are left out here and so do not
      // count towards the file limits.
      if (FileSystem::isRegularFile(FileSystem::Path(entry.path), ec) && !ec)
        files.push_back(CacheFile{std::move(entry.path), entry.lastWriteTime});
    }
    FileSystem::ErrorCode ec;
    const uint64_t space = hooks.availableSpace
                               ? hooks.availableSpace(folder, ec)
                               : FileSystem::availableSpaceBytes(FileSystem::Path(folder), ec);
    if (ec) {
      const std::string message = ec.message();
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Cache clean process failed to get available space: %s",
                      message.c_str());
    } else {
      // Capped one below the marker, so that a real answer can never be taken for an unknown one.
      available = std::min(space, kUnknownSpace - 1);
    }
  }
  // Fixed before any deletion, because the running total may later saturate at the same value that
  // marks an unknown volume.
  const bool spaceKnown = available != kUnknownSpace;
  result.availableSpace = spaceKnown ? static_cast<int64_t>(available) : -1;
  const int64_t fileCount = static_cast<int64_t>(files.size());
  result.fileCount = fileCount;

  const uint64_t trigger = mebibytes(config.triggerAvailableSpaceMiB);
  bool clean = false;
  // Equality counts as short of space. With a trigger of 500 MiB and 400 MiB free the pass runs
  // even for a handful of files; the reason then says whether the count rule alone would have run
  // it too.
  if (spaceKnown && trigger >= available) {
    clean = true;
    result.reason = fileCount < config.minFilesRequired ? "Space" : "FileCountAndSpace";
  } else {
    clean = fileCount >= config.minFilesRequired;
  }

  if (clean) {
    FLog::logPrintf(
        DFLog::HttpCache.value, DFLog::HttpCache.name,
        "[DFLog::HttpCache] Triggered cache clean: availableSpace=%lldMiB trigger=%lldMiB, "
        "entries=%lld trigger=%lld",
        spaceKnown ? static_cast<long long>(available >> 20) : -1LL,
        static_cast<long long>(config.triggerAvailableSpaceMiB), static_cast<long long>(fileCount),
        static_cast<long long>(config.minFilesRequired));
    // Oldest first; files of the same second in name order, so that a pass
    // over the same folder always picks the same ones.
    std::sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
      return a.lastWriteTime != b.lastWriteTime ? a.lastWriteTime < b.lastWriteTime
                                                : a.path < b.path;
    });
    // Never below the trigger, so a pass does not end while space is still short by its own rule.
    // The target also applies to a pass started by the file count, which may therefore delete more
    // than the count asks.
    const uint64_t target = std::max(mebibytes(config.upToAvailableSpaceMiB),
                                     mebibytes(config.triggerAvailableSpaceMiB));
    // With 3200 files and 1500 to keep, the 1700 oldest go. Once a pass runs, this holds below
    // minFilesRequired as well: 2000 files in a pass started by low space still lose 500. A
    // negative limit keeps none.
    const int64_t deleteByCount = fileCount > config.maxFilesToKeep
                                      ? fileCount - std::max<int64_t>(0, config.maxFilesToKeep)
                                      : 0;
    for (int64_t i = 0; i < fileCount; ++i) {
      // Asked before each file, so a shutdown waits for at most the file in hand.
      if (stopRequested()) return false;
      const std::string& path = files[static_cast<size_t>(i)].path;
      FileSystem::ErrorCode ec;
      // A folder, a file gone meanwhile or one that cannot be read: skipped.
      const uint64_t size = FileSystem::fileSize(FileSystem::Path(path), ec);
      if (ec) continue;
      result.totalBytes += static_cast<int64_t>(size);
      // Either rule alone is enough to delete. The loop continues rather than breaks because the
      // sizes of the kept files still belong in totalBytes. The count rule goes by position, so a
      // file that could not be removed is not made up for by a newer one.
      if (i >= deleteByCount && available >= target) continue;
      if (channelOn(DFLog::HttpCacheTrace)) {
        const int64_t leftByCount = std::max<int64_t>(0, deleteByCount - i - 1);
        // The difference is unsigned, so it is taken only while space is still short.
        const int64_t leftBySpace =
            available < target ? static_cast<int64_t>((target - available) >> 20) : 0;
        FLog::logPrintf(DFLog::HttpCacheTrace.value, DFLog::HttpCacheTrace.name,
                        "[DFLog::HttpCacheTrace] Unlinking %s size=%zu (left: count=%lld "
                        "size=%lldMiB)",
                        path.c_str(), static_cast<size_t>(size),
                        static_cast<long long>(leftByCount), static_cast<long long>(leftBySpace));
      }
      bool removed = false;
      // Taken per file and not for the whole pass, so readers of the cache get their turn between
      // removals.
      if (hooks.cacheGuard != nullptr) hooks.cacheGuard->lock();
      if (hooks.removeFile) {
        removed = hooks.removeFile(path);
      } else {
        FileSystem::ErrorCode removeError;
        removed = FileSystem::remove(FileSystem::Path(path), removeError) && !removeError;
      }
      if (hooks.cacheGuard != nullptr) hooks.cacheGuard->unlock();
      // Only what really went frees space: a file that stayed must not end
      // the space rule early.
      if (!removed) continue;
      // Free space is estimated by adding the file's size, without asking the volume again. An
      // unknown volume keeps its marker, so the space rule stays out of play.
      available = spaceKnown ? saturatingAdd(available, size) : available;
      ++result.filesDeleted;
      result.bytesDeleted += static_cast<int64_t>(size);
    }
  }

  result.durationMs = (Time::now() - startTime) * 1000.0;
  *stats = std::move(result);
  return true;
}

// --- Folder sizes ----------------------------------------------------------------------

std::string cacheDirectorySizeLabel(const std::string& folder) {
  // The loop below leaves a lone "/" alone. "/download0/" and "/download0" both end up as
  // "dir_download0".
  std::string_view trimmed(folder);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  constexpr std::string_view kProvider = "ContentProvider";
  // substr stops at the end of a shorter name, so no length check is needed first.
  if (last.substr(0, kProvider.size()) == kProvider) {
    const std::string current = "ContentProvider_" + std::to_string(SystemUtil::getProcessId());
    return last == current ? "Cur_ContentProvider" : "Old_ContentProvider";
  }
  // A folder named with or without its closing "/" is one label.
  std::string label = "dir";
  label.reserve(label.size() + trimmed.size());
  // The cast matters: isalnum is undefined for negative values, which bytes above 127 can be where
  // char is signed. Different paths may share a label, as "/a-b" and "/a_b" do.
  for (const char c : trimmed)
    label.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
  return label;
}

// Walks depth first, and a folder's entry includes everything below it. A folder with a 10-byte
// file and a sub-folder of 5 bytes is entered as 15 and the sub-folder as 5, so adding up the map
// would count nested bytes twice.
uint64_t sumCacheDirectorySizes(const std::string& folder, std::map<std::string, uint64_t>& sizes,
                                const TVQ::function<bool()>& stop) {
  namespace bfs = boost::filesystem;
  uint64_t total = 0;
  FileSystem::ErrorCode ec;
  // An error ends the walk of this folder only; what was summed so far is kept and still entered
  // under its label.
  for (bfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Leaves just this level; each folder further up asks again before its next entry.
    if (stop && stop()) break;
    FileSystem::ErrorCode entryError;
    // The link's own status: a link to a folder (a parent, say) is not
    // walked, so no walk can loop.
    const bfs::file_status status = it->symlink_status(entryError);
    const std::string path = it->path().string();
    if (!entryError && status.type() == bfs::directory_file) {
      total += sumCacheDirectorySizes(path, sizes, stop);
      continue;
    }
    FileSystem::ErrorCode sizeError;
    const uint64_t size = FileSystem::fileSize(FileSystem::Path(path), sizeError);
    if (!sizeError) total += size;
  }
  // Added rather than assigned, because several folders can share one label, such as those of
  // earlier content providers.
  sizes[cacheDirectorySizeLabel(folder)] += total;
  return total;
}

// --- The client's side -----------------------------------------------------------------

HttpCacheCleanupState HttpClient::getCacheCleanupState() {
  Lock lock(mutex_);
  return cacheCleanup_.state;
}

// Reads the state and the request counter without locking, so the caller must hold the client
// mutex. The byte count is atomic and needs no lock.
void HttpClient::scheduleCacheCleanupLocked() {
  if (isShuttingDown()) return;
  if (!isHttpCacheCleanupDue(cacheCleanup_.state, requestCounter_, cacheCleanup_.requestMark,
                             cacheCleanup_.bytesSinceCleanup.load(std::memory_order_relaxed)))
    return;
  // Set before the timer exists, so that the next request already finds the cleanup taken.
  cacheCleanup_.state = HttpCacheCleanupState::Scheduled;
  // The token only owns the timer; destroy drops it, which cancels the
  // timer without running it.
  auto token = std::make_shared<HttpCacheCleanupState>(HttpCacheCleanupState::Scheduled);
  cacheCleanup_.token = token;
  // A negative delay is treated as none.
  const int32_t delayMs = std::max<int32_t>(0, DFInt::HttpCacheCleanScheduleAfterMs.get());
  scheduleTimerLocked(token, delayMs, [](HttpClient& client, const std::shared_ptr<void>&) {
    client.startCacheCleanupThread();
  });
}

// Runs when the timer fires. The mutex is taken twice, with the join of the old thread in between,
// so that the wait does not hold up the rest of the client.
void HttpClient::startCacheCleanupThread() {
  std::thread previous;
  {
    Lock lock(mutex_);
    cacheCleanup_.token.reset();
    if (isShuttingDown()) return;
    // Moving it out leaves the member empty, which the later assignment needs: assigning over a
    // joinable std::thread ends the process.
    previous = std::move(cacheCleanup_.thread);
  }
  // The last pass has finished (it was rescheduled from that state): its
  // thread only has its end left.
  if (previous.joinable()) previous.join();
  Lock lock(mutex_);
  // Asked again because a shutdown may have begun while the mutex was free for the join.
  if (isShuttingDown()) return;
  try {
    // The new thread first takes the mutex held here, so it cannot get to Running before the
    // member is set.
    cacheCleanup_.thread = std::thread([this] { runCacheCleanup(); });
  } catch (const std::system_error& error) {
    // No thread to be had now: tried again after the next stretch of
    // requests, as after a pass.
    cacheCleanup_.state = HttpCacheCleanupState::Finished;
    cacheCleanup_.requestMark = requestCounter_;
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] HttpClient cache cleanup Error: %s", error.what());
  }
}

void HttpClient::runCacheCleanup() {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  setCurrentThreadName("HttpClientCacheCleanup");
  {
    Lock lock(mutex_);
    cacheCleanup_.state = HttpCacheCleanupState::Running;
  }
  const double start = Time::now();
  // An exception that left the thread's function would end the process, so a failed pass is only
  // logged.
  try {
    runCacheCleanupPass(start);
  } catch (const std::exception& error) {
    FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                    "[DFLog::HttpTraceError] HttpClient cache cleanup Error: %s", error.what());
  }
  {
    Lock lock(mutex_);
    // Reached after a failed or skipped pass too; otherwise the state would stay Running and no
    // further pass could be scheduled.
    cacheCleanup_.state = HttpCacheCleanupState::Finished;
    cacheCleanup_.requestMark = requestCounter_;
    // Bytes handed over while the pass ran are cleared as well, so the count starts from the end
    // of the pass.
    cacheCleanup_.bytesSinceCleanup.store(0, std::memory_order_relaxed);
  }
  if (DFLog::HttpCache.level() > 5)
    FLog::logPrintf(DFLog::HttpCache.value, DFLog::HttpCache.name,
                    "[DFLog::HttpCache] Http cache cleanup time: %.1fms",
                    (Time::now() - start) * 1000.0);
}

void HttpClient::runCacheCleanupPass(double startTime) {
  if (isShuttingDown()) return;
  // Only tried: if another pass holds the lock, this one gives up instead of waiting to repeat the
  // work.
  TVQ::UniqueLock<TVQ::Mutex> pass(cacheCleanup_.passLock, TVQ::UniqueLock<TVQ::Mutex>::kTry);
  if (!pass.owns()) return;

  HttpCacheCleanupHooks hooks;
  hooks.stopRequested = [this] { return isShuttingDown(); };
  hooks.cacheGuard = &cacheLock();
  HttpCacheCleanupStats stats;
  // A pass stopped by shutdown reports neither its figures nor the folder sizes.
  if (!runHttpCacheCleanupPass(getCacheDirectory(), HttpCacheCleanupConfig::fromFlags(), hooks,
                               startTime, &stats))
    return;
  statistics_.reportCacheCleanup(stats);
  reportCacheDirectorySizes();
}

void HttpClient::reportCacheDirectorySizes() {
  if (!(Flag::areFlagsLoaded() && DFFlag::ReportCacheDirSizes)) return;
  // The draw lies between 0 and 9999, so a setting of 250 reports after about 2.5 percent of
  // passes, 0 after none and 10000 after all.
  if (static_cast<int64_t>(Random::getGlobalUInt32() % 10000) >=
      DFInt::ReportCacheDirSizesHundredthsPercent.get())
    return;
  const TVQ::function<bool()> stop = [this] { return isShuttingDown(); };
  std::map<std::string, uint64_t> sizes;
  if (FFlag::ReportCacheDirSizesCrossPlatform) {
    const std::string root = FileSystem::getCacheDirectory(false);
    if (!root.empty()) sumCacheDirectorySizes(root, sizes, stop);
    const std::string logs = FileSystem::getLogsDirectory();
    // A logs path that contains the cache root's path was already walked with it, and a second
    // walk would count it again.
    if (!logs.empty() && (root.empty() || logs.find(root) == std::string::npos))
      sumCacheDirectorySizes(logs, sizes, stop);
  } else {
    sumCacheDirectorySizes("/download0", sizes, stop);
  }
  // A shutdown may have cut the sums short, so partial sizes are not reported.
  if (isShuttingDown()) return;
  if (const std::shared_ptr<StatsReporter> reporter = getStatsReporter())
    reporter->onCacheDirectorySizes(sizes);
}

// The thread is moved out under the mutex but joined without it: runCacheCleanup needs the same
// mutex to finish, so joining while holding it would deadlock. A second call finds nothing to
// join.
void HttpClient::joinCacheCleanupThread() {
  std::thread thread;
  {
    Lock lock(mutex_);
    thread = std::move(cacheCleanup_.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace ZVT
