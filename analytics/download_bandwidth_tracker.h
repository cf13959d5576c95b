// ZVT::DownloadBandwidthTracker: an estimate of the download bandwidth of
// the network the machine is on, kept per network across runs.
//
// The HTTP client hands it every completed download (bytes, seconds). The
// samples are gathered into windows; a repeating episode timer evaluates
// the running window once it spans at least the minimum window (gaps
// between downloads left out), follows the peak window bandwidth, and
// publishes that peak as the stabilized bandwidth on the first lower
// window after a rising one once enough data or enough time was seen.
//
// The published value is stored in a binary cache file in the HTTP cache
// folder, one record per network, keyed by the network identity: a later
// process on the same network starts with the last value. Layout, all
// little-endian:
//   header (8 bytes): magic 0x5A565442 ("BTVZ" on disk), version 1;
//   then records of 56 bytes, no count (trailing bytes ignored):
//     double bandwidth (Mbit/s), uint64 computeTime (Unix seconds),
//     uint64 aggregateBytesDownloaded, 32 lowercase hex digits networkId.
// The file is replaced through a temporary file and a rename.
//
// Locks, in nesting order: "TrackerGuard" (ticks, publication, the cache
// load and update, the record list) before "BytesTrackerGuard" (the
// samples) and "CacheDownloadBTGuard" (the file); "DownloadGuard" (the
// status word) is taken last, under any of them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/network_identity.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/unique_function.h"
#include "base/tasks/timers.h"

ZVT_DECLARE_DFINT(DownloadBandwidthEnoughDataMarkerBytes)
ZVT_DECLARE_DFINT(DownloadBandwidthEnoughTimeMarkerSec)
ZVT_DECLARE_DFINT(DownloadBandwidthNetworkIdMarkStaleTimeInSec)
ZVT_DECLARE_DFINT(DownloadEpisodeTimerFreqeuncyInMs)
ZVT_DECLARE_DFLOG(BandwidthTrackerDetail)

namespace ZVT {

class IBandwidthTracker {
 public:
  virtual ~IBandwidthTracker() = default;
  // Records one download of `bytes` that took `seconds`.
  virtual void addBytes(uint64_t bytes, double seconds) = 0;
  // Megabits per second; -1 while there is none.
  virtual double getBandwidth() = 0;
  // Cancels the episode timer; true when it had not fired yet.
  virtual bool stopTimer() = 0;
  // Whether this network's current value is in the cache file.
  virtual bool isRecordStored() = 0;
  // Back to the state of a new tracker; the timer stays stopped.
  virtual void reset() = 0;
};

// The cache file's format: one record per network.
namespace BandwidthCacheFile {

inline constexpr uint32_t kMagic = 0x5A565442;  // 'Z' 'V' 'T' 'B'
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kRecordBytes = 56;
inline constexpr size_t kIdBytes = 32;
// Far beyond the networks one machine joins; a larger file is not read.
inline constexpr size_t kMaxFileBytes = kHeaderBytes + kRecordBytes * 16384;

struct Record {
  double bandwidth = 0;  // Mbit/s
  uint64_t computeTime = 0;
  uint64_t aggregateBytesDownloaded = 0;
  std::array<char, kIdBytes> networkId{};
};

enum class ParseResult { kOk, kTooShort, kBadHeader };

// Reads a whole file's bytes into `records` (emptied first; left empty on
// failure). `magic` and `version` get the header's words when there is one.
ParseResult parse(std::string_view bytes, std::vector<Record>* records, uint32_t* magic = nullptr,
                  uint32_t* version = nullptr);
// The file's bytes for `records`.
std::string serialize(const std::vector<Record>& records);

}  // namespace BandwidthCacheFile

class DownloadBandwidthTracker final
    : public IBandwidthTracker,
      public std::enable_shared_from_this<DownloadBandwidthTracker> {
 public:
  // Told (total bytes, Mbit/s) of every published value.
  using StabilizedCallback = unique_function<void(uint64_t, double)>;
  // Told how many stale records the cache load dropped.
  using CacheLoadedCallback = unique_function<void(int32_t)>;

  // Seams for tests; the defaults are the production behaviour.
  struct Options {
    double (*monotonicNow)() = nullptr;  // seconds; Time::now
    int64_t (*unixNow)() = nullptr;      // Time::nowUnixSeconds
    // false: no episode timer; the test calls tick().
    bool startTimer = true;
    // Runs first on the cache-load thread (a test holds the load there).
    std::function<void()> beforeLoad;
    // An identity instead of the machine's (empty: none known), for tests
    // of several networks in one process.
    std::optional<std::string> networkIdentity;
  };

  // A started tracker: the episode timer runs and the cache loads on a
  // background thread. `error` gets the network identity's failure.
  static std::shared_ptr<DownloadBandwidthTracker> create(
      const std::string& name, const std::string& cacheDirectory, const std::string& cacheKey,
      NetworkIdentity::NetworkAddressError* error, StabilizedCallback onStabilized,
      double minWindowSeconds, CacheLoadedCallback onCacheLoaded);
  static std::shared_ptr<DownloadBandwidthTracker> create(
      const std::string& name, const std::string& cacheDirectory, const std::string& cacheKey,
      NetworkIdentity::NetworkAddressError* error, StabilizedCallback onStabilized,
      double minWindowSeconds, CacheLoadedCallback onCacheLoaded, Options options);

  ~DownloadBandwidthTracker() override;
  DownloadBandwidthTracker(const DownloadBandwidthTracker&) = delete;
  DownloadBandwidthTracker& operator=(const DownloadBandwidthTracker&) = delete;

  void addBytes(uint64_t bytes, double seconds) override;
  // addBytes with the caller's own reading of the tracker's clock at the
  // download's end (Time::now for a tracker on the default clock): a
  // caller that timed the download saves a second reading.
  void addBytesAt(uint64_t bytes, double seconds, double now);
  double getBandwidth() override;
  bool stopTimer() override;
  bool isRecordStored() override { return cache_.recordStored.load(); }
  // Safe beside the timer and the background threads: the timer is
  // cancelled first, then the state is cleared under both locks.
  void reset() override;

  // One episode tick: what the timer runs.
  void tick();

  // Whether the cache file was read (or found missing or damaged).
  bool isCacheLoaded();
  // The status word (bits below), for tests and the detail log.
  uint32_t status();
  // The cache file's path; empty without a network identity.
  std::string cacheFilePath() const;

  static constexpr uint32_t kAvailable = 0x01;
  static constexpr uint32_t kRising = 0x02;
  static constexpr uint32_t kEnoughData = 0x04;
  static constexpr uint32_t kEnoughTime = 0x08;
  static constexpr uint32_t kStabilized = 0x10;
  static constexpr uint32_t kCacheUpdatePending = 0x20;

 private:
  DownloadBandwidthTracker(const std::string& name, double minWindowSeconds,
                           StabilizedCallback onStabilized, CacheLoadedCallback onCacheLoaded,
                           Options options);

  struct BytesTracker {
    TVQ::Mutex mutex{"BytesTrackerGuard"};
    uint64_t windowBytes = 0;
    double windowBandwidth = 0;
    double windowStart = 0;
    double idleTime = 0;
    double lastSampleTime = 0;
    double firstSampleTime = 0;
    double minWindowSeconds = 0;
    uint64_t totalBytes = 0;
    double peakBandwidth = 0;
    // Copies of status bits 2 and 3, so that a sample takes the status
    // lock only when one of them is first set.
    bool enoughData = false;
    bool enoughTime = false;
  };

  struct BandwidthCache {
    TVQ::Mutex fileMutex{"CacheDownloadBTGuard"};
    std::string fileName;
    std::string directory;
    // Under "TrackerGuard".
    std::vector<BandwidthCacheFile::Record> records;
    int32_t currentIndex = -1;
    bool loaded = false;
    std::array<char, BandwidthCacheFile::kIdBytes> myNetworkId{};
    std::atomic<bool> recordStored{false};
  };

  void setUpCache(const std::string& cacheDirectory, const std::string& cacheKey,
                  NetworkIdentity::NetworkAddressError* error);
  void startTimer();
  void startThread(void (DownloadBandwidthTracker::*work)());
  void loadCache();
  void updateCache();
  // Reads the file and adopts this network's record, once, whoever comes
  // first ("TrackerGuard" held).
  void loadLocked();
  bool readFileLocked(int32_t* dropped);
  bool writeFileLocked();
  void updateRecordLocked(uint64_t bytes, double bandwidth);
  void evaluateWindow();

  // The status word under "DownloadGuard"; each change logs the detail line.
  void changeStatus(uint32_t set, uint32_t clear);
  bool hasStatus(uint32_t bits);

  double now() const { return options_.monotonicNow(); }

  TVQ::Mutex timerMutex_{"BandwidthTimerGuard"};
  Timer timer_;
  BytesTracker bytes_;
  BandwidthCache cache_;
  TVQ::Mutex statusMutex_{"DownloadGuard"};
  uint32_t status_ = 0;
  // Under "TrackerGuard".
  double stabilizedBandwidth_ = 0;
  uint64_t stabilizedBytes_ = 0;
  StabilizedCallback onStabilized_;
  CacheLoadedCallback onCacheLoaded_;
  const std::string name_;
  TVQ::Mutex lock_{"TrackerGuard"};
  const Options options_;
};

}  // namespace ZVT
