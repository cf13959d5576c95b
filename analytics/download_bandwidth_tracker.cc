/*
 * Estimates download bandwidth from samples and remembers the result per network in a cache file.
 * Samples fill a window under bytes_.mutex; a repeating timer closes the window, tracks the peak
 * and, once enough data or time has passed, takes the first lower window as the sign that the peak
 * is stable. The tick then publishes that peak, calls back and has a background thread write it to
 * the cache, which another background thread loads after creation. lock_ covers ticks, loads,
 * updates and resets, and is taken before bytes_.mutex, cache_.fileMutex and statusMutex_.
 */
#include "analytics/download_bandwidth_tracker.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "base/data/file_system.h"
#include "base/data/hash.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/tasks/scheduler.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

// Reaching either of the first two markers is enough for a peak to count as stable. A stale time
// of 0 switches the dropping of old records off.
ZVT_DFINT(DownloadBandwidthEnoughDataMarkerBytes, 10000000)
ZVT_DFINT(DownloadBandwidthEnoughTimeMarkerSec, 30)
ZVT_DFINT(DownloadBandwidthNetworkIdMarkStaleTimeInSec, 0)
ZVT_DFINT(DownloadEpisodeTimerFreqeuncyInMs, 1000)
ZVT_DFLOG(BandwidthTrackerDetail, 0, 6)

namespace ZVT {

// load and store swap no bytes, so a big-endian host would write files that other hosts misread.
static_assert(std::endian::native == std::endian::little,
              "the cache file's words are copied as the host lays them out");

namespace BandwidthCacheFile {
namespace {

// Copies the bytes instead of casting the pointer, since a word in the buffer need not be aligned
// for T. The caller must have checked that sizeof(T) bytes remain.
template <typename T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <typename T>
void store(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

// Replaces the contents of records, leaving it empty unless the result is kOk. A header with no
// record after it is kTooShort and leaves magic and version untouched; with a bad header both are
// still filled in, so the caller can log them. Either of those two pointers may be null.
ParseResult parse(std::string_view bytes, std::vector<Record>* records, uint32_t* magic,
                  uint32_t* version) {
  records->clear();
  if (bytes.size() < kHeaderBytes + kRecordBytes) return ParseResult::kTooShort;
  const uint32_t fileMagic = load<uint32_t>(bytes.data());
  const uint32_t fileVersion = load<uint32_t>(bytes.data() + 4);
  if (magic != nullptr) *magic = fileMagic;
  if (version != nullptr) *version = fileVersion;
  if (fileMagic != kMagic || fileVersion != kVersion) return ParseResult::kBadHeader;
  // The division rounds down, so a tail shorter than a record is ignored.
  const size_t count = (bytes.size() - kHeaderBytes) / kRecordBytes;
  records->resize(count);
  const char* at = bytes.data() + kHeaderBytes;
  for (Record& record : *records) {
    record.bandwidth = load<double>(at);
    record.computeTime = load<uint64_t>(at + 8);
    record.aggregateBytesDownloaded = load<uint64_t>(at + 16);
    std::memcpy(record.networkId.data(), at + 24, kIdBytes);
    at += kRecordBytes;
  }
  return ParseResult::kOk;
}

// Writes field by field in the order and widths that parse reads, so struct padding does not reach
// the file. A change to one of the two needs the same change in the other, and a new kVersion to
// turn old files away.
std::string serialize(const std::vector<Record>& records) {
  std::string out;
  out.reserve(kHeaderBytes + kRecordBytes * records.size());
  store(out, kMagic);
  store(out, kVersion);
  for (const Record& record : records) {
    store(out, record.bandwidth);
    store(out, record.computeTime);
    store(out, record.aggregateBytesDownloaded);
    out.append(record.networkId.data(), kIdBytes);
  }
  return out;
}

}  // namespace BandwidthCacheFile

namespace {

// Before any window and after a reset: every measured window beats it.
constexpr double kNoPeak = std::numeric_limits<double>::min();

// The shared name of the load and update threads; the system keeps its
// first 15 characters.
constexpr const char* kThreadName = "DownloadBandwidthTra";

}  // namespace

// The channel's word is read atomically: a test or a settings load may set
// it while a background thread logs.
#define BW_LOG_ON(channel, ...) \
  FLog::logPrintf(__atomic_load_n(&(channel).value, __ATOMIC_RELAXED), (channel).name, __VA_ARGS__)
#define BW_LOG(...) BW_LOG_ON(DFLog::BandwidthTracker, __VA_ARGS__)

std::shared_ptr<DownloadBandwidthTracker> DownloadBandwidthTracker::create(
    const std::string& name, const std::string& cacheDirectory, const std::string& cacheKey,
    NetworkIdentity::NetworkAddressError* error, StabilizedCallback onStabilized,
    double minWindowSeconds, CacheLoadedCallback onCacheLoaded) {
  return create(name, cacheDirectory, cacheKey, error, std::move(onStabilized), minWindowSeconds,
                std::move(onCacheLoaded), Options{});
}

// The network id and file name are set before the load thread that reads them starts. The
// constructor could not start the timer or the thread, because weak_from_this gives an empty
// pointer until a shared_ptr owns the object.
std::shared_ptr<DownloadBandwidthTracker> DownloadBandwidthTracker::create(
    const std::string& name, const std::string& cacheDirectory, const std::string& cacheKey,
    NetworkIdentity::NetworkAddressError* error, StabilizedCallback onStabilized,
    double minWindowSeconds, CacheLoadedCallback onCacheLoaded, Options options) {
  if (options.monotonicNow == nullptr) options.monotonicNow = &Time::now;
  if (options.unixNow == nullptr) options.unixNow = &Time::nowUnixSeconds;
  std::shared_ptr<DownloadBandwidthTracker> tracker(
      new DownloadBandwidthTracker(name, minWindowSeconds, std::move(onStabilized),
                                   std::move(onCacheLoaded), std::move(options)));
  tracker->setUpCache(cacheDirectory, cacheKey, error);
  if (tracker->options_.startTimer) tracker->startTimer();
  tracker->startThread(&DownloadBandwidthTracker::loadCache);
  return tracker;
}

DownloadBandwidthTracker::DownloadBandwidthTracker(const std::string& name, double minWindowSeconds,
                                                   StabilizedCallback onStabilized,
                                                   CacheLoadedCallback onCacheLoaded,
                                                   Options options)
    : onStabilized_(std::move(onStabilized)),
      onCacheLoaded_(std::move(onCacheLoaded)),
      name_(name),
      options_(std::move(options)) {
  bytes_.minWindowSeconds = minWindowSeconds;
  bytes_.peakBandwidth = kNoPeak;
}

DownloadBandwidthTracker::~DownloadBandwidthTracker() { stopTimer(); }

// Runs before the timer and the threads exist, so it takes no lock. An identity of the wrong
// length leaves fileName empty, which turns reading and writing of the cache off while measuring
// goes on. Hashing makes a valid file name of any key, even one with slashes.
void DownloadBandwidthTracker::setUpCache(const std::string& cacheDirectory,
                                          const std::string& cacheKey,
                                          NetworkIdentity::NetworkAddressError* error) {
  std::string_view identity;
  if (options_.networkIdentity) {
    identity = *options_.networkIdentity;
  } else {
    NetworkIdentity::NetworkAddressError ignored;
    NetworkIdentity::compute(name_.c_str(), error != nullptr ? error : &ignored);
    if (NetworkIdentity::isKnown()) identity = NetworkIdentity::identity();
  }
  if (identity.size() != BandwidthCacheFile::kIdBytes) return;
  std::memcpy(cache_.myNetworkId.data(), identity.data(), BandwidthCacheFile::kIdBytes);
  cache_.fileName = Crypto::md5Hex(cacheKey.data(), cacheKey.size());
  cache_.directory = cacheDirectory;
}

std::string DownloadBandwidthTracker::cacheFilePath() const {
  if (cache_.fileName.empty()) return {};
  return cache_.directory + "/" + cache_.fileName;
}

void DownloadBandwidthTracker::startTimer() {
  // A timer of no interval would tick at every scheduler step.
  const int32_t ms = DFInt::DownloadEpisodeTimerFreqeuncyInMs.get();
  const double interval = (ms > 0 ? ms : 1000) / 1000.0;
  // The timer holds a weak reference so that it does not keep the tracker alive. Each tick takes a
  // strong one for its duration, so the last release, and with it the destructor, can happen
  // inside the timer's callback.
  std::weak_ptr<DownloadBandwidthTracker> weak = weak_from_this();
  TVQ::UniqueLock<TVQ::Mutex> hold(timerMutex_);
  timer_ = Timer::createRepeating(
      [weak](Timer& timer) {
        if (const std::shared_ptr<DownloadBandwidthTracker> self = weak.lock())
          self->tick();
        else
          timer.cancel();
      },
      interval, 0);
}

bool DownloadBandwidthTracker::stopTimer() {
  Timer timer;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(timerMutex_);
    timer = timer_;
  }
  return timer.isSet() && timer.cancel();
}

void DownloadBandwidthTracker::startThread(void (DownloadBandwidthTracker::*work)()) {
  std::weak_ptr<DownloadBandwidthTracker> weak = weak_from_this();
  // The test's hold comes before the tracker is taken, so that a tracker
  // dropped meanwhile is gone by then.
  std::function<void()> hold;
  if (work == &DownloadBandwidthTracker::loadCache) hold = options_.beforeLoad;
  TaskScheduler::runInBackground(kThreadName, [weak, work, hold = std::move(hold)] {
    if (hold) hold();
    if (const std::shared_ptr<DownloadBandwidthTracker> self = weak.lock()) ((*self).*work)();
  });
}

// --- Status word -------------------------------------------------------------------------

void DownloadBandwidthTracker::changeStatus(uint32_t set, uint32_t clear) {
  uint32_t word;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(statusMutex_);
    status_ = (status_ & ~clear) | set;
    word = status_;
  }
  BW_LOG_ON(DFLog::BandwidthTrackerDetail,
            "[DFLog::BandwidthTrackerDetail] %s: BwStatus state: 0x%02X", name_.c_str(), word);
}

// True if at least one of the bits is set, not necessarily all; evaluateWindow relies on this to
// accept enough data or enough time.
bool DownloadBandwidthTracker::hasStatus(uint32_t bits) {
  TVQ::UniqueLock<TVQ::Mutex> hold(statusMutex_);
  return (status_ & bits) != 0;
}

uint32_t DownloadBandwidthTracker::status() {
  TVQ::UniqueLock<TVQ::Mutex> hold(statusMutex_);
  return status_;
}

// --- Samples and windows -----------------------------------------------------------------

void DownloadBandwidthTracker::addBytes(uint64_t bytes, double seconds) {
  addBytesAt(bytes, seconds, now());
}

// Adds a download that ended at `at` and took `seconds`. An empty window starts at the beginning
// of its first download, and pauses between downloads are summed to be taken out later. Say one
// ends at 10 after 2 s and the next at 15 after 3 s: the window starts at 8, and the pause from 10
// to 12 adds 2 to idleTime.
void DownloadBandwidthTracker::addBytesAt(uint64_t bytes, double seconds, double at) {
  bool dataReached = false;
  bool timeReached = false;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(bytes_.mutex);
    // A NaN duration counts as none, as a negative one does.
    const double d = seconds > 0 ? seconds : 0.0;
    if (bytes_.windowBytes == 0) bytes_.windowStart = at - d;
    if (bytes_.firstSampleTime == 0) bytes_.firstSampleTime = at;
    // The gap between the end of the previous download and the start of
    // this one is no download time.
    if (d != 0 && bytes_.lastSampleTime != 0 && at - d > bytes_.lastSampleTime)
      bytes_.idleTime += (at - d) - bytes_.lastSampleTime;
    bytes_.windowBytes += bytes;
    bytes_.totalBytes += bytes;
    // The max turns a negative flag value into 0; cast directly, it would become a huge unsigned
    // marker.
    if (!bytes_.enoughData &&
        bytes_.totalBytes >=
            static_cast<uint64_t>(std::max(0, DFInt::DownloadBandwidthEnoughDataMarkerBytes.get())))
      bytes_.enoughData = dataReached = true;
    if (!bytes_.enoughTime &&
        at - bytes_.firstSampleTime > DFInt::DownloadBandwidthEnoughTimeMarkerSec.get())
      bytes_.enoughTime = timeReached = true;
    bytes_.lastSampleTime = at;
  }
  if (dataReached) changeStatus(kEnoughData, 0);
  if (timeReached) changeStatus(kEnoughTime, 0);
}

// Closes the window if it is long enough, otherwise leaves it open to collect more. If the window
// in addBytesAt's example holds 7,500,000 bytes and the tick comes at 16, elapsed is 16 - 8 - 2 =
// 6 s and the bandwidth 7,500,000 * 8 / 1,000,000 / 6 = 10 Mbps. The time from the last sample to
// the tick counts as download time.
void DownloadBandwidthTracker::evaluateWindow() {
  TVQ::UniqueLock<TVQ::Mutex> hold(bytes_.mutex);
  if (bytes_.windowBytes == 0) return;
  const double at = now();
  const double elapsed = at - bytes_.windowStart - bytes_.idleTime;
  // A window of no time has no bandwidth (a zero minimum would otherwise
  // divide by zero and publish an infinite peak).
  if (!(elapsed > 0) || elapsed < bytes_.minWindowSeconds) return;
  bytes_.windowBandwidth = static_cast<double>(bytes_.windowBytes) * 8 / 1000000 / elapsed;
  // A new peak restarts the search for a stable value and withdraws a cache update that has not
  // run yet.
  if (bytes_.windowBandwidth > bytes_.peakBandwidth) {
    bytes_.peakBandwidth = bytes_.windowBandwidth;
    changeStatus(kRising, kStabilized | kCacheUpdatePending);
  }
  // A window equal to the peak changes nothing; it takes a lower one. kRising lets a peak
  // stabilize once: after windows of 8, 10 and 9 Mbps with enough data, the third sets kStabilized
  // for the peak of 10, and a fourth of 7 does nothing.
  if (bytes_.windowBandwidth < bytes_.peakBandwidth && hasStatus(kEnoughData | kEnoughTime) &&
      hasStatus(kRising)) {
    changeStatus(kStabilized, kRising);
    BW_LOG(
        "[DFLog::BandwidthTracker] %s: bandwidth stabilized at %.2f Mbps, downloaded total %d "
        "bytes in %.2f sec from beginning",
        name_.c_str(), bytes_.peakBandwidth, static_cast<int>(bytes_.totalBytes),
        at - bytes_.firstSampleTime);
  }
  // totalBytes, firstSampleTime and peakBandwidth stay, since they span windows. With
  // lastSampleTime at 0, the pause before the next window's first download is not added to
  // idleTime; that window starts after it.
  bytes_.windowStart = 0;
  bytes_.idleTime = 0;
  bytes_.windowBytes = 0;
  bytes_.windowBandwidth = 0;
  bytes_.lastSampleTime = 0;
}

void DownloadBandwidthTracker::tick() {
  // The whole tick under "TrackerGuard": a reset waits for a tick under
  // way instead of having its cleared state published over.
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  evaluateWindow();
  if (!hasStatus(kStabilized)) return;
  uint64_t totalBytes;
  double peak;
  {
    TVQ::UniqueLock<TVQ::Mutex> bytes(bytes_.mutex);
    totalBytes = bytes_.totalBytes;
    peak = bytes_.peakBandwidth;
  }
  // A published value gives way only to one backed by at least as many bytes. A cached record of
  // 50,000,000 bytes thus outlasts a peak that stabilizes at 12,000,000.
  if (!hasStatus(kAvailable) || totalBytes >= stabilizedBytes_) {
    // The bit must be set before the thread starts, or updateCache could find it clear and return.
    changeStatus(kCacheUpdatePending, 0);
    stabilizedBandwidth_ = peak;
    stabilizedBytes_ = totalBytes;
    // The callback runs with lock_ held, so a slow one holds up getBandwidth and reset on other
    // threads.
    if (onStabilized_) onStabilized_(totalBytes, peak);
    startThread(&DownloadBandwidthTracker::updateCache);
    changeStatus(kAvailable, 0);
  }
  // Cleared even when nothing was published, so the next chance comes with a new peak.
  changeStatus(0, kStabilized);
}

// In Mbps, or -1 while neither the cache nor a measurement has given a value. The call can wait
// for file access, as loads and updates hold lock_ throughout.
double DownloadBandwidthTracker::getBandwidth() {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return hasStatus(kAvailable) ? stabilizedBandwidth_ : -1.0;
}

void DownloadBandwidthTracker::reset() {
  // The timer first, so that no tick starts while the state is cleared;
  // a tick, load or update under way holds "TrackerGuard" and ends first.
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(timerMutex_);
    if (timer_.isSet()) timer_.cancel();
  }
  TVQ::UniqueLock<TVQ::Mutex> tracker(lock_);
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(bytes_.mutex);
    const double minWindow = bytes_.minWindowSeconds;
    bytes_.windowBytes = 0;
    bytes_.windowBandwidth = 0;
    bytes_.windowStart = 0;
    bytes_.idleTime = 0;
    bytes_.lastSampleTime = 0;
    bytes_.firstSampleTime = 0;
    bytes_.totalBytes = 0;
    bytes_.peakBandwidth = kNoPeak;
    bytes_.minWindowSeconds = minWindow;
    bytes_.enoughData = false;
    bytes_.enoughTime = false;
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(statusMutex_);
    status_ = 0;
  }
  cache_.records.clear();
  cache_.currentIndex = -1;
  cache_.recordStored.store(false);
  stabilizedBandwidth_ = 0;
  stabilizedBytes_ = 0;
}

// --- The cache ----------------------------------------------------------------------------

bool DownloadBandwidthTracker::isCacheLoaded() {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return cache_.loaded;
}

void DownloadBandwidthTracker::loadCache() {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  loadLocked();
}

// Needs lock_. The loaded mark is set before the read, so a failed read is not tried again, and
// onCacheLoaded_ is not called for it.
void DownloadBandwidthTracker::loadLocked() {
  if (cache_.loaded) return;
  cache_.loaded = true;
  int32_t dropped = 0;
  if (!readFileLocked(&dropped)) return;
  const auto& id = cache_.myNetworkId;
  for (size_t i = 0; i < cache_.records.size(); ++i) {
    const BandwidthCacheFile::Record& record = cache_.records[i];
    if (record.networkId != id) continue;
    // Kept even if the bandwidth is refused below, so that a later update rewrites this record
    // instead of adding a second one for the same network.
    cache_.currentIndex = static_cast<int32_t>(i);
    BW_LOG(
        "[DFLog::BandwidthTracker] %s: found bwDataRecord for myNetworkId in cache at index=%d, "
        "bw=%.2f, bytes=%llu",
        name_.c_str(), cache_.currentIndex, record.bandwidth,
        static_cast<unsigned long long>(record.aggregateBytesDownloaded));
    // Only a positive value is one: a record of none (a damaged file)
    // would answer as a bandwidth of 0 or less.
    if (record.bandwidth > 0 &&
        (!hasStatus(kAvailable) || stabilizedBytes_ < record.aggregateBytesDownloaded)) {
      stabilizedBandwidth_ = record.bandwidth;
      stabilizedBytes_ = record.aggregateBytesDownloaded;
      changeStatus(kAvailable, 0);
    }
    break;
  }
  if (onCacheLoaded_) onCacheLoaded_(dropped);
}

void DownloadBandwidthTracker::updateCache() {
  if (!hasStatus(kCacheUpdatePending)) return;
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  // A reset or a newer peak may have cancelled the update meanwhile.
  if (!hasStatus(kCacheUpdatePending)) return;
  // An update ahead of the load reads the file first: else it would write
  // this network's record alone over the others.
  loadLocked();
  updateRecordLocked(stabilizedBytes_, stabilizedBandwidth_);
  changeStatus(0, kCacheUpdatePending);
}

// Needs lock_. With two records of other networks in memory, a new one gets index 2, the size
// before the push. An unchanged bandwidth writes nothing and leaves the record's time and byte
// count as they were.
void DownloadBandwidthTracker::updateRecordLocked(uint64_t bytes, double bandwidth) {
  if (!(bandwidth > 0)) return;
  if (cache_.currentIndex == -1) {
    cache_.currentIndex = static_cast<int32_t>(cache_.records.size());
    BandwidthCacheFile::Record record;
    record.networkId = cache_.myNetworkId;
    cache_.records.push_back(record);
  }
  BandwidthCacheFile::Record& record = cache_.records[static_cast<size_t>(cache_.currentIndex)];
  bool stored = true;
  if (bandwidth != record.bandwidth) {
    record.bandwidth = bandwidth;
    record.computeTime = static_cast<uint64_t>(options_.unixNow());
    record.aggregateBytesDownloaded = bytes;
    stored = writeFileLocked();
  }
  cache_.recordStored.store(stored);
}

bool DownloadBandwidthTracker::readFileLocked(int32_t* dropped) {
  *dropped = 0;
  if (cache_.fileName.empty()) return false;
  TVQ::UniqueLock<TVQ::Mutex> file(cache_.fileMutex);
  const std::string path = cacheFilePath();
  // The folder is this user's own (0700); a file there that another user
  // owns or may write was not written by us.
  platform::FileInfo info;
  if (platform::describePath(path.c_str(), &info) != 0 ||
      platform::checkWritableByOwnerOnly(info) != 0)
    return false;
  const platform::WholeFile whole =
      platform::readWholeFile(path.c_str(), BandwidthCacheFile::kMaxFileBytes);
  if (!whole.ok()) return false;
  uint32_t magic = 0;
  uint32_t version = 0;
  switch (BandwidthCacheFile::parse(whole.content, &cache_.records, &magic, &version)) {
    case BandwidthCacheFile::ParseResult::kTooShort:
      return false;
    case BandwidthCacheFile::ParseResult::kBadHeader:
      BW_LOG(
          "[DFLog::BandwidthTracker] %s: error reading cache file. magic number(%d) or "
          "version(%d) mismatch.",
          name_.c_str(), static_cast<int>(magic), static_cast<int>(version));
      return false;
    case BandwidthCacheFile::ParseResult::kOk:
      break;
  }
  BW_LOG("[DFLog::BandwidthTracker] %s: read %d record from cachefile: %s", name_.c_str(),
         static_cast<int>(cache_.records.size()), cache_.fileName.c_str());
  // Sets the file's modification time to now, so that it tells when the file was last read or
  // written. The load goes on if this fails.
  FileSystem::ErrorCode ignored;
  FileSystem::lastWriteTime(FileSystem::Path(path), static_cast<std::time_t>(options_.unixNow()),
                            ignored);

  const int64_t staleAfter = DFInt::DownloadBandwidthNetworkIdMarkStaleTimeInSec.get();
  const uint64_t at = static_cast<uint64_t>(options_.unixNow());
  auto& records = cache_.records;
  // Takes a stale record out by moving the last one into its place, so i stays put to examine the
  // newcomer, and the order of records can change; loadLocked looks up its index afterwards. With
  // a limit of 100 and a time of 1000, a computeTime of 850 goes, while 900 and one in the future
  // stay. The file itself keeps dropped records until the next write.
  for (size_t i = 0; i < records.size();) {
    const BandwidthCacheFile::Record& record = records[i];
    BW_LOG(
        "[DFLog::BandwidthTracker] %s: bwDataRecord: curRecord=%d, bw (%.2f Mbps), "
        "aggregateBytesDownloaded(%llu), computeTime(%llu), now(%llu)",
        name_.c_str(), static_cast<int>(i), record.bandwidth,
        static_cast<unsigned long long>(record.aggregateBytesDownloaded),
        static_cast<unsigned long long>(record.computeTime), static_cast<unsigned long long>(at));
    // Compared as a difference: a damaged computeTime near the top of the
    // range must not wrap round to a fresh one.
    if (staleAfter > 0 && record.computeTime <= at &&
        at - record.computeTime > static_cast<uint64_t>(staleAfter)) {
      BW_LOG("[DFLog::BandwidthTracker] %s: dropping stale bwDataRecord", name_.c_str());
      std::swap(records[i], records.back());
      records.pop_back();
      ++*dropped;
    } else {
      ++i;
    }
  }
  return true;
}

// Needs lock_, and takes fileMutex itself. The whole file is replaced by the records in memory,
// those of other networks included, so they must have been loaded first.
bool DownloadBandwidthTracker::writeFileLocked() {
  if (cache_.fileName.empty()) return false;
  TVQ::UniqueLock<TVQ::Mutex> file(cache_.fileMutex);
  const std::string bytes = BandwidthCacheFile::serialize(cache_.records);
  // The cache's own clean-up may have taken the folder meanwhile.
  if (platform::makePrivateFolders(cache_.directory) != 0) return false;
  if (platform::replaceOwnerOnly(cacheFilePath(), bytes.data(), bytes.size()) != 0) {
    BW_LOG("[DFLog::BandwidthTracker] %s: error writing bwDataRecord to cache file: %s",
           name_.c_str(), cache_.fileName.c_str());
    return false;
  }
  BW_LOG("[DFLog::BandwidthTracker] %s: wrote cacheFile: %s with %d records", name_.c_str(),
         cache_.fileName.c_str(), static_cast<int>(cache_.records.size()));
  return true;
}

}  // namespace ZVT
