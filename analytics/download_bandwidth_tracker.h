// ZVT::DownloadBandwidthTracker: an estimate of how fast one kind of
// network traffic ("http") downloads, kept across runs.
//
// Each sample is a transfer's byte count and the seconds it took. Samples
// are gathered into episodes of a fixed length (of the tracker's monotonic
// clock, from the episode's first sample); an episode's rate is its bytes
// over its transfer seconds. The estimate is an exponentially weighted
// average of the episode rates (the newest weighing kSmoothing), in bytes
// per second, starting from the estimate saved by an earlier run.
//
// The estimate lives in a JSON file of the cache directory, under the store
// key and the network name, beside the entries of other trackers:
//   {"<store key>": {"<network>": {"estimate": 1.5e6, "episodes": 12}}}
// It is written when an episode ends and when the tracker finishes, through
// an owner-only temporary file renamed over the old one, so a reader sees
// the old or the new file whole. A missing, damaged or foreign file (not
// this user's, or writable by others) gives no estimate.
//
// Thread-safe; the callbacks run on the recording thread, outside the
// tracker's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {

class DownloadBandwidthTracker {
 public:
  // Told each ended episode's count and the estimate after it.
  using EstimateCallback = TVQ::function<void(uint64_t episodes, double estimate)>;
  // Told each sample's bytes (at most INT32_MAX per call).
  using BytesCallback = TVQ::function<void(int32_t bytes)>;
  using MonotonicClock = double (*)();

  static constexpr double kSmoothing = 0.3;

  // A tracker, or the reason there is none.
  struct Created {
    std::shared_ptr<DownloadBandwidthTracker> tracker;
    std::string error;        // empty with a tracker
    int32_t errorCode = 0;    // the errno, when the folder could not be made
    std::string errorDetail;  // the path concerned
  };

  // Fails for an empty network name, store key or cache directory, a file
  // name that is empty, "." or "..", or holds a '/', an episode length that
  // is not a positive finite number of seconds, or a cache directory that
  // cannot be made (0700).
  static Created create(const std::string& networkName, const std::string& cacheDirectory,
                        const std::string& fileName, const std::string& storeKey,
                        EstimateCallback onEstimate, BytesCallback onBytes, double episodeSeconds,
                        MonotonicClock clock = nullptr);

  // Finishes.
  ~DownloadBandwidthTracker();
  DownloadBandwidthTracker(const DownloadBandwidthTracker&) = delete;
  DownloadBandwidthTracker& operator=(const DownloadBandwidthTracker&) = delete;

  // Adds a sample. Bytes of a sample without a positive finite duration
  // are reported but not timed. Ignored once finished.
  void record(uint64_t bytes, double seconds);
  // Bytes per second; -1 while there is none.
  double estimate();
  // Episodes that went into the estimate, the saved ones included.
  uint64_t episodeCount();
  // Ends the running episode (counted when it has timed bytes), saves the
  // estimate and stops taking samples. Later calls do nothing.
  void finish();
  // The client's name for finish at its shutdown.
  void stopTimer() { finish(); }

  const std::string& filePath() const { return path_; }

 private:
  DownloadBandwidthTracker(std::string networkName, std::string directory,
                           const std::string& fileName, std::string storeKey,
                           EstimateCallback onEstimate, BytesCallback onBytes,
                           double episodeSeconds, MonotonicClock clock);

  void load();
  // Ends the episode when it is over (or `force`); true when the estimate
  // changed, with the values to report.
  bool closeEpisodeLocked(double now, bool force, uint64_t* episodes, double* value);
  // Writes the current estimate to the file; false when that failed (the
  // estimate stays in memory).
  bool save();
  // The file's new text: the saved one with this tracker's entry replaced.
  std::string fileText(double value, uint64_t episodes) const;

  const std::string networkName_;
  const std::string directory_;
  const std::string path_;
  const std::string storeKey_;
  const EstimateCallback onEstimate_;
  const BytesCallback onBytes_;
  const double episodeSeconds_;
  const MonotonicClock clock_;

  TVQ::Mutex mutex_{"DownloadBandwidthTrackerGuard"};
  // Serialises the file's read-modify-write between this tracker's calls.
  TVQ::Mutex fileMutex_{"DownloadBandwidthTrackerFile"};
  bool finished_ = false;
  double estimate_ = -1.0;
  uint64_t episodes_ = 0;
  bool episodeOpen_ = false;
  double episodeStart_ = 0;
  double episodeBytes_ = 0;
  double episodeTransferSeconds_ = 0;
};

}  // namespace ZVT
