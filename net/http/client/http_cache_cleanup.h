// The HTTP client's disk-cache cleanup: besides the content store, the
// client keeps files of its own in its cache folder (HttpClient::
// getCacheDirectory). Some time after traffic starts, and again after much
// traffic, a pass on a thread of its own ("HttpClientCacheCleanup") deletes
// the oldest of them when the folder holds too many files or the volume runs
// short of free space, and may report the sizes of the cache-related
// folders.
//
// This header holds what the pass is made of, apart from the client: the
// rule that says when a pass is due, the pass over one folder and the
// labelled folder-size sums. The client's side (scheduling in send, the
// timer, the thread, destroy's join) is in http_cache_cleanup.cc as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/data/file_system.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "base/tasks/thread.h"
#include "net/http/stats/http_cache_cleanup_stats.h"

ZVT_DECLARE_DFINT(HttpCacheCleanMinFilesRequired)
ZVT_DECLARE_DFINT(HttpCacheCleanMaxFilesToKeep)
ZVT_DECLARE_DFINT(HttpCacheCleanTriggerAvailableSpaceMiB)
ZVT_DECLARE_DFINT(HttpCacheCleanUpToAvailableSpaceMiB)
ZVT_DECLARE_DFINT(HttpCacheRetryCount)
ZVT_DECLARE_DFINT(HttpCacheCleanCheckAfterKB)
ZVT_DECLARE_DFINT(HttpCacheCleanScheduleAfterMs)
ZVT_DECLARE_DFFLAG(HttpCacheCleanScheduleBasedOnBytes)
ZVT_DECLARE_DFFLAG(ReportCacheDirSizes)
ZVT_DECLARE_DFINT(ReportCacheDirSizesHundredthsPercent)
ZVT_DECLARE_FFLAG(ReportCacheDirSizesCrossPlatform)
ZVT_DECLARE_DFLOG(HttpCache)
ZVT_DECLARE_DFLOG(HttpCacheTrace)

namespace ZVT {

// Where the client's cleanup stands.
enum class HttpCacheCleanupState : int32_t {
  NeverScheduled = 0,
  Scheduled = 1,
  Running = 2,
  Finished = 3,
};

// What a pass is asked to do, from the flags at its start.
struct HttpCacheCleanupConfig {
  // The count rule: a folder of at least minFilesRequired files is cut to
  // its maxFilesToKeep newest.
  int64_t minFilesRequired = 3000;
  int64_t maxFilesToKeep = 1500;
  // The space rule: with no more than triggerAvailableSpaceMiB free, the
  // oldest files go until max(trigger, upTo) MiB are free. Both 0 until the
  // flags are loaded.
  int64_t triggerAvailableSpaceMiB = 0;
  int64_t upToAvailableSpaceMiB = 0;

  static HttpCacheCleanupConfig fromFlags();
};

// What a pass asks of the client it runs for.
struct HttpCacheCleanupHooks {
  // True once the client begins to shut down: the pass stops before its
  // next file.
  TVQ::function<bool()> stopRequested;
  // Held exclusively around each removal, so that no reader of the cache
  // (a shared holder) sees a file vanish mid-read. May be null.
  TVQ::SharedMutex* cacheGuard = nullptr;
  // The free bytes of the folder's volume; empty: the file system's.
  TVQ::function<uint64_t(const std::string& folder, FileSystem::ErrorCode& ec)> availableSpace;
  // Removes one file, true when it is gone; empty: the file system's.
  TVQ::function<bool(const std::string& path)> removeFile;
};

// Whether send schedules a pass: never scheduled yet; or the last one
// finished more than DFIntHttpCacheRetryCount requests ago, or (with the
// flags loaded and DFFlagHttpCacheCleanScheduleBasedOnBytes on) at least
// DFIntHttpCacheCleanCheckAfterKB KiB were handed to the cache writer since.
bool isHttpCacheCleanupDue(HttpCacheCleanupState state, uint32_t requestCounter,
                           uint32_t requestMark, uint64_t bytesSinceCleanup);

// One pass over the files of `folder` (steps: list, decide, delete oldest
// first), its figures in *stats, the duration counted from `startTime`
// (Time::now seconds). False when it stopped for a shutdown: then it has no
// figures to report.
bool runHttpCacheCleanupPass(const std::string& folder, const HttpCacheCleanupConfig& config,
                             const HttpCacheCleanupHooks& hooks, double startTime,
                             HttpCacheCleanupStats* stats);

// The label a folder's size is reported under: "dir" and the folder's path
// with every character but letters and digits made "_"; a last component
// "ContentProvider_<this process's id>" is "Cur_ContentProvider", another
// one starting with "ContentProvider" is "Old_ContentProvider".
std::string cacheDirectorySizeLabel(const std::string& folder);

// The bytes of every file below `folder`; the folder's and each
// sub-folder's own sum are added to `sizes` under their labels. Links are
// not followed into folders. Stops early (with a partial sum) once `stop`
// says so.
uint64_t sumCacheDirectorySizes(const std::string& folder, std::map<std::string, uint64_t>& sizes,
                                const TVQ::function<bool()>& stop = {});

// The client's cleanup fields. All but bytesSinceCleanup and passLock are
// read and written under the client mutex.
struct HttpCacheCleanupFields {
  HttpCacheCleanupState state = HttpCacheCleanupState::NeverScheduled;
  // The request counter when the last pass finished.
  uint32_t requestMark = 0;
  // Bytes handed to the asynchronous cache writer since the last pass.
  std::atomic<uint64_t> bytesSinceCleanup{0};
  // Owns the scheduling timer: dropping it cancels the timer.
  std::shared_ptr<void> token;
  // The thread of the last pass, joined before the next starts and by
  // destroy.
  std::thread thread;
  // Held (taken without waiting) for a whole pass.
  TVQ::Mutex passLock{"CacheCleanupGuard"};
};

}  // namespace ZVT
