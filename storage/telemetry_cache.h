// A store that wraps another and forwards every call to it while measuring
// it: lock-free counters of traffic, latency, hits and misses per category,
// the calls in flight and their maxima, slow calls counted and the very slow
// ones handed to the stats reporter. Reads can be slowed down on purpose for
// testing (DFIntDebugZvtStorageSlowReadDelayMS).
//
// Thresholds are strict: a call that takes exactly the threshold is not
// slow. The maxima and the averages are separate load and store steps and
// may lose a concurrent update; totals and counts are exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/time.h"
#include "storage/forwarding_storage.h"
#include "storage/stats_reporter.h"

ZVT_DECLARE_DFINT(TelemetryCacheSlowReadIncrementThresholdMs)
ZVT_DECLARE_DFINT(TelemetryCacheSlowReadThresholdMs)
ZVT_DECLARE_DFINT(TelemetryCacheSlowWriteIncrementThresholdMs)
ZVT_DECLARE_DFINT(TelemetryCacheSlowWriteThresholdMs)
ZVT_DECLARE_DFINT(DebugZvtStorageSlowReadDelayMS)
ZVT_DECLARE_DFINT(ZvtStorageAvgTimeSmoothingPercent)
ZVT_DECLARE_DFFLAG(ZvtStorageAvgTimeRecordingReporting)
ZVT_DECLARE_DFFLAG(ZvtStorageUseNativeMethodsInTelemetryCache)

namespace ZVT::ZvtStorage {

class TelemetryCache final : public ForwardingStorage {
 public:
  // Monotonic seconds; tests pass a clock of their own to time calls
  // exactly.
  using Clock = double (*)();

  // Both may be null: without `inner` a store that keeps nothing stands in.
  TelemetryCache(std::shared_ptr<StorageInterface> inner, std::shared_ptr<StatsReporter> reporter,
                 Clock clock = &Time::now);
  ~TelemetryCache() override;

  // Parts and write-only buffers keep the base behaviour, which reaches
  // this object's timed set or setFromFile.
  using ForwardingStorage::set;

  bool set(const StorageKey& key, const Buffer& buffer) override;
  bool set(const StorageKey& key, const void* data, uint32_t size) override;
  bool set(const StorageKey& key, const void* data, uint64_t size) override;
  bool setFromFile(const StorageKey& key, const std::string& path) override;
  void remove(const StorageKey& key) override;
  void remove(StorageCategory category) override;
  StorageKeySet keys() override;
  StorageKeySet keys(StorageCategory category) override;
  bool contains(const StorageKey& key, bool includeSecondLevel = true) override;
  // The three size queries answer 0 once the storage subsystem is torn
  // down, without calling the wrapped store.
  uint64_t totalSize(bool includeSecondLevel = true) override;
  uint64_t size(const StorageKey& key, bool includeSecondLevel = true) override;
  uint64_t size(StorageCategory category, bool includeSecondLevel = true) override;
  uint32_t count(bool includeSecondLevel = true) override;
  void clear(bool includeSecondLevel = true) override;
  std::string getFilePath(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key) override;
  Buffer getInternal(const StorageKey& key, uint32_t offset, uint32_t length) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination,
                             uint32_t destinationSize) override;
  uint32_t getBufferInternal(const StorageKey& key, void* destination, uint32_t destinationSize,
                             uint32_t offset, uint32_t length) override;

  // --- Statistics, since construction or the last resetStats ------------

  int32_t readsInFlight() const { return readsInFlight_.load(); }
  int32_t writesInFlight() const { return writesInFlight_.load(); }
  int32_t maxReadsInFlight() const { return maxReadsInFlight_.load(); }
  int32_t maxWritesInFlight() const { return maxWritesInFlight_.load(); }
  // The totals are the sums of their category slots, so that a call pays
  // one addition for both.
  uint64_t bytesRead() const { return sum(bytesReadByCategory_); }
  uint64_t bytesWritten() const { return sum(bytesWrittenByCategory_); }
  uint64_t bytesWrittenFromFiles() const { return sum(bytesWrittenFromFilesByCategory_); }
  uint64_t bytesRead(StorageCategory category) const;
  uint64_t bytesWritten(StorageCategory category) const;
  uint64_t bytesWrittenFromFiles(StorageCategory category) const;
  // Every timed read is a hit or a miss.
  int64_t readCount() const {
    return static_cast<int64_t>(sum(hitsByCategory_) + sum(missesByCategory_));
  }
  int64_t writeCount() const { return writeCount_.load(); }
  int64_t fileWriteCount() const { return fileWriteCount_.load(); }
  int64_t slowReadCount() const { return slowReadCount_.load(); }
  int64_t slowWriteCount() const { return slowWriteCount_.load(); }
  int64_t slowFileWriteCount() const { return slowFileWriteCount_.load(); }
  double averageReadMs() const { return averageReadMs_.load(); }
  double averageWriteMs() const { return averageWriteMs_.load(); }
  double averageFileWriteMs() const { return averageFileWriteMs_.load(); }
  // Hits × 100 / (hits + misses) over every category; 0 without hits.
  double hitRatio() const;
  double hitRatio(StorageCategory category) const;
  // Zeroes everything above but the calls in flight.
  void resetStats();

 private:
  static constexpr uint32_t kSlots = kStorageCategoryCount;
  using Counters = std::atomic<uint64_t>[kSlots];

  enum class Kind { kRead, kWrite, kFileWrite };
  class InFlight;

  // The slot of a key's category: 1 to 45, else 0.
  static uint32_t slotOf(const StorageKey& key);
  static uint64_t sum(const Counters& counters) {
    uint64_t total = 0;
    for (const std::atomic<uint64_t>& counter : counters) total += counter.load();
    return total;
  }
  double elapsedMsSince(double start) const { return (clock_() - start) * 1000.0; }
  static void smooth(std::atomic<double>& average, double sampleMs);
  // The debug delay of a read in milliseconds; negative for none.
  static double drawReadDelayMs();
  void recordRead(const StorageKey& key, uint64_t bytes, bool hit, double elapsedMs);
  void recordWrite(const StorageKey& key, uint64_t bytes, double elapsedMs);
  void recordFileWrite(const StorageKey& key, uint64_t bytes, double elapsedMs);
  void report(Kind kind, const StorageKey& key, uint64_t bytes, double elapsedMs);

  std::atomic<int32_t> readsInFlight_{0};
  std::atomic<int32_t> writesInFlight_{0};
  std::atomic<int32_t> maxReadsInFlight_{0};
  std::atomic<int32_t> maxWritesInFlight_{0};
  std::atomic<int64_t> writeCount_{0};
  std::atomic<int64_t> fileWriteCount_{0};
  std::atomic<int64_t> slowReadCount_{0};
  std::atomic<int64_t> slowWriteCount_{0};
  std::atomic<int64_t> slowFileWriteCount_{0};
  std::atomic<double> averageReadMs_{0};
  std::atomic<double> averageWriteMs_{0};
  std::atomic<double> averageFileWriteMs_{0};
  Counters bytesWrittenByCategory_{};
  Counters bytesReadByCategory_{};
  Counters bytesWrittenFromFilesByCategory_{};
  Counters hitsByCategory_{};
  Counters missesByCategory_{};
  std::shared_ptr<StatsReporter> reporter_;
  Clock clock_;
};

}  // namespace ZVT::ZvtStorage
