/*
 * Wraps another store and measures the calls it forwards. A public call first opens an InFlight
 * bracket on the read or write counters; the timed ones then read the clock, call the wrapped
 * store and hand the elapsed milliseconds to recordRead, recordWrite or recordFileWrite. Those
 * update the per-category slots and averages, and pass very slow calls to report when there is a
 * reporter. The state is shared between threads through separate atomics rather than a lock, so
 * figures read together may come from slightly different moments. The statistics methods derive
 * totals and ratios from the slots on demand.
 */
#include "storage/telemetry_cache.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "storage/destroyed_flag.h"
#include "storage/event_codes.h"
#include "storage/storage_log.h"
#include "storage/storage_utils.h"

// Each direction has two thresholds in milliseconds: the increment one decides whether a call is
// counted as slow, the other whether it is reported. They are compared independently. With the
// defaults, a read of 700 ms is counted but not reported, and one of 1200 ms is both.
ZVT_DFINT(TelemetryCacheSlowReadIncrementThresholdMs, 500)
ZVT_DFINT(TelemetryCacheSlowReadThresholdMs, 1000)
ZVT_DFINT(TelemetryCacheSlowWriteIncrementThresholdMs, 500)
ZVT_DFINT(TelemetryCacheSlowWriteThresholdMs, 1000)
ZVT_DFINT(DebugZvtStorageSlowReadDelayMS, 0)
ZVT_DFINT(ZvtStorageAvgTimeSmoothingPercent, 10)
ZVT_DFFLAG(ZvtStorageAvgTimeRecordingReporting, false)
ZVT_DFFLAG(ZvtStorageUseNativeMethodsInTelemetryCache, false)

namespace ZVT::ZvtStorage {

// Counts a call in flight for its whole duration, exceptions included.
class TelemetryCache::InFlight {
 public:
  InFlight(std::atomic<int32_t>& current, std::atomic<int32_t>& maximum) : current_(current) {
    // fetch_add returns the value before the addition, so adding 1 gives this call its own place
    // in the count even when others start at the same time.
    const int32_t now = current.fetch_add(1) + 1;
    // Raised by compare-and-swap: a plain store of a thread that read the
    // maximum before another raised it would lower it again.
    int32_t seen = maximum.load();
    // A failed exchange reloads `seen`. If this call is the 5th, saw 3, and another thread has
    // stored 6 meanwhile, the exchange fails, `seen` becomes 6 and the loop ends without lowering
    // it.
    while (now > seen && !maximum.compare_exchange_weak(seen, now)) {
    }
  }
  ~InFlight() { current_.fetch_sub(1); }
  // A copy would subtract a second time for a single addition, so copying is ruled out.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int32_t>& current_;
};

namespace {

// A whole below 1 gives 0 instead of a division by zero. 3 slow calls out of 40 give 7.5.
double percentOf(int64_t part, int64_t whole) {
  return whole < 1 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

TelemetryCache::TelemetryCache(std::shared_ptr<StorageInterface> inner,
                               std::shared_ptr<StatsReporter> reporter, Clock clock)
    : ForwardingStorage(std::move(inner), std::string()),
      reporter_(std::move(reporter)),
      clock_(clock) {
  // The parameter `inner` has been moved from by now and hides the accessor of the same name, so
  // the wrapped store has to be reached through the qualified call.
  setGood(ForwardingStorage::inner().isGood());
  setName(nameAround("TelemetryCache"));
  // A missing reporter is allowed: the counters still work, and the record methods check the
  // pointer before they call report.
  if (!reporter_)
    ZVT_STORAGE_LOG(Warning,
                    "[DFLog::ZvtStorage] TelemetryCache created without statsReporter for {}",
                    ForwardingStorage::inner().name());
}

TelemetryCache::~TelemetryCache() = default;

uint32_t TelemetryCache::slotOf(const StorageKey& key) {
  // getCategory is Invalid (0) for anything outside 1 to 45.
  return static_cast<uint32_t>(key.getCategory());
}

// Exponential moving average. With 10 percent, an average of 20 ms and a sample of 50 ms, the
// result is 0.9 × 20 + 0.1 × 50 = 23 ms. While the flag is off the averages keep their last value.
void TelemetryCache::smooth(std::atomic<double>& average, double sampleMs) {
  if (!flagOn(DFFlag::ZvtStorageAvgTimeRecordingReporting)) return;
  // The clamp keeps the two weights between 0 and 1 whatever the flag holds. At 0 the average
  // stays at its first sample, at 100 or more it is simply the latest one.
  const double weight =
      std::clamp(DFInt::ZvtStorageAvgTimeSmoothingPercent.get() / 100.0, 0.0, 1.0);
  double value = average.load();
  // Zero stands for no sample yet, so the first one becomes the average outright instead of being
  // pulled towards 0.
  if (!(value > 0)) value = sampleMs;
  average.store((1.0 - weight) * value + weight * sampleMs);
}

double TelemetryCache::drawReadDelayMs() {
  const int32_t meanMs = DFInt::DebugZvtStorageSlowReadDelayMS.get();
  // Negative rather than 0, because a draw of 0 is a valid delay and the callers test for `>= 0`.
  if (meanMs <= 0) return -1;
  // An exponential draw whose mean is the flag: u in [0, 1).
  const double u = static_cast<double>(Random::getGlobalUInt32()) / 4294967296.0;
  // As u stays below 1, the logarithm never gets 0 and the delay is finite. With a mean of 100 ms,
  // u = 0.5 gives about 69 ms; the largest possible u gives about 22 times the mean.
  return -std::log(1.0 - u) * meanMs;
}

// Needs a non-null reporter_, which the three record methods check first. They also update their
// counters first, so the percentages include the call being reported.
void TelemetryCache::report(Kind kind, const StorageKey& key, uint64_t bytes, double elapsedMs) {
  SlowOperation operation;
  operation.storeName = std::string(name());
  operation.category = static_cast<int32_t>(slotOf(key));
  operation.bytes = bytes;
  // File writes and buffer writes share reportSlowWrite, and this field tells them apart.
  operation.fromFile = kind == Kind::kFileWrite;
  operation.elapsedMs = elapsedMs;
  operation.slowReadPercent = percentOf(slowReadCount_.load(), readCount());
  operation.slowWritePercent = percentOf(slowWriteCount_.load(), writeCount_.load());
  operation.slowFileWritePercent = percentOf(slowFileWriteCount_.load(), fileWriteCount_.load());
  if (kind == Kind::kRead)
    reporter_->reportSlowRead(operation);
  else
    reporter_->reportSlowWrite(operation);
}

// Hits and misses must be added before report runs: readCount() is their sum and serves as the
// divisor of the slow read percentage.
void TelemetryCache::recordRead(const StorageKey& key, uint64_t bytes, bool hit, double elapsedMs) {
  smooth(averageReadMs_, elapsedMs);
  const uint32_t slot = slotOf(key);
  if (bytes != 0) bytesReadByCategory_[slot].fetch_add(bytes);
  (hit ? hitsByCategory_ : missesByCategory_)[slot].fetch_add(1);
  if (elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowReadIncrementThresholdMs.get())) {
    slowReadCount_.fetch_add(1);
    incrementEventCounter(kEventSlowRead);
  }
  if (reporter_ && elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowReadThresholdMs.get()))
    report(Kind::kRead, key, bytes, elapsedMs);
}

// Counts the call whatever its outcome; the caller chooses how many bytes a failed write adds.
void TelemetryCache::recordWrite(const StorageKey& key, uint64_t bytes, double elapsedMs) {
  writeCount_.fetch_add(1);
  smooth(averageWriteMs_, elapsedMs);
  bytesWrittenByCategory_[slotOf(key)].fetch_add(bytes);
  if (elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowWriteIncrementThresholdMs.get())) {
    slowWriteCount_.fetch_add(1);
    incrementEventCounter(kEventSlowWrite);
  }
  if (reporter_ && elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowWriteThresholdMs.get()))
    report(Kind::kWrite, key, bytes, elapsedMs);
}

// File writes have their own count, average and byte slots, but are held against the same two
// thresholds as buffer writes.
void TelemetryCache::recordFileWrite(const StorageKey& key, uint64_t bytes, double elapsedMs) {
  fileWriteCount_.fetch_add(1);
  smooth(averageFileWriteMs_, elapsedMs);
  bytesWrittenFromFilesByCategory_[slotOf(key)].fetch_add(bytes);
  if (elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowWriteIncrementThresholdMs.get())) {
    slowFileWriteCount_.fetch_add(1);
    incrementEventCounter(kEventSlowFileWrite);
  }
  if (reporter_ && elapsedMs > static_cast<double>(DFInt::TelemetryCacheSlowWriteThresholdMs.get()))
    report(Kind::kFileWrite, key, bytes, elapsedMs);
}

// --- Writes ------------------------------------------------------------------

bool TelemetryCache::set(const StorageKey& key, const Buffer& buffer) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  const double start = clock_();
  // If the wrapped store throws, recordWrite is skipped and the call leaves no trace in the
  // totals, while the bracket still lowers the in-flight count.
  const bool result = inner().set(key, buffer);
  recordWrite(key, buffer ? buffer->size() : 0, elapsedMsSince(start));
  return result;
}

bool TelemetryCache::set(const StorageKey& key, const void* data, uint32_t size) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  // The qualified call skips virtual dispatch and runs the base implementation. Nothing is
  // recorded here on that path; that is left to whichever of this object's methods the base code
  // calls. Such a method opens a bracket of its own, so one write can then count as two in flight.
  if (!flagOn(DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache))
    return StorageInterface::set(key, data, size);
  const double start = clock_();
  const bool result = inner().set(key, data, size);
  // A refused write is still counted and timed, but with 0 bytes.
  recordWrite(key, result ? size : 0, elapsedMsSince(start));
  return result;
}

bool TelemetryCache::set(const StorageKey& key, const void* data, uint64_t size) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  if (!flagOn(DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache))
    return StorageInterface::set(key, data, size);
  const double start = clock_();
  const bool result = inner().set(key, data, size);
  recordWrite(key, result ? size : 0, elapsedMsSince(start));
  return result;
}

bool TelemetryCache::setFromFile(const StorageKey& key, const std::string& path) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  // Measured before the clock starts, so the lookup is not part of the write time, and before the
  // wrapped store is given the path.
  const int64_t fileSize = getFileSize(path);
  // A negative size must not reach the cast: -1 would turn into 18446744073709551615 bytes in the
  // total.
  const uint64_t bytes = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;
  const double start = clock_();
  const bool result = inner().setFromFile(key, path);
  recordFileWrite(key, bytes, elapsedMsSince(start));
  return result;
}

void TelemetryCache::remove(const StorageKey& key) {
  // Removals and clear show up among the writes in flight, but add nothing to the write count,
  // bytes or averages.
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  inner().remove(key);
}

void TelemetryCache::remove(StorageCategory category) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  inner().remove(category);
}

void TelemetryCache::clear(bool includeSecondLevel) {
  InFlight bracket(writesInFlight_, maxWritesInFlight_);
  inner().clear(includeSecondLevel);
}

// --- Untimed reads -------------------------------------------------------------

StorageKeySet TelemetryCache::keys() {
  // The untimed reads touch only the in-flight count and its maximum. They are neither hits nor
  // misses, so they leave the hit ratio alone.
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return inner().keys();
}

StorageKeySet TelemetryCache::keys(StorageCategory category) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return inner().keys(category);
}

bool TelemetryCache::contains(const StorageKey& key, bool includeSecondLevel) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return inner().contains(key, includeSecondLevel);
}

uint64_t TelemetryCache::totalSize(bool includeSecondLevel) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return isDestroyed() ? 0 : inner().totalSize(includeSecondLevel);
}

uint64_t TelemetryCache::size(const StorageKey& key, bool includeSecondLevel) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return isDestroyed() ? 0 : inner().size(key, includeSecondLevel);
}

uint64_t TelemetryCache::size(StorageCategory category, bool includeSecondLevel) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return isDestroyed() ? 0 : inner().size(category, includeSecondLevel);
}

uint32_t TelemetryCache::count(bool includeSecondLevel) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return inner().count(includeSecondLevel);
}

std::string TelemetryCache::getFilePath(const StorageKey& key) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  return inner().getFilePath(key);
}

// --- Timed reads -----------------------------------------------------------------

StorageInterface::Buffer TelemetryCache::getInternal(const StorageKey& key) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  if (const double delayMs = drawReadDelayMs(); delayMs >= 0) {
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] TelemetryCache::getInternal artificially slowing down "
                    "read by {:.3f} ms",
                    delayMs);
    // The sleep takes seconds, so 250 ms becomes 0.25. It ends before the clock is read: the delay
    // lengthens the time in flight but not the recorded latency, and cannot by itself make a read
    // count as slow.
    Time::sleep(delayMs / 1000.0);
  }
  const double start = clock_();
  Buffer result = inner().getInternal(key);
  // A null buffer is a miss; an empty but non-null one is a hit of 0 bytes.
  recordRead(key, result ? result->size() : 0, result != nullptr, elapsedMsSince(start));
  return result;
}

StorageInterface::Buffer TelemetryCache::getInternal(const StorageKey& key, uint32_t offset,
                                                     uint32_t length) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  // Returns before a delay is drawn. Drawing one here as well could slow a single read twice if
  // the base code comes back through another delayed read of this object.
  if (!flagOn(DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache))
    return StorageInterface::getInternal(key, offset, length);
  if (const double delayMs = drawReadDelayMs(); delayMs >= 0) {
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] TelemetryCache::getInternal (offset) artificially slowing "
                    "down read by {:.3f} ms",
                    delayMs);
    Time::sleep(delayMs / 1000.0);
  }
  const double start = clock_();
  Buffer result = inner().getInternal(key, offset, length);
  recordRead(key, result ? result->size() : 0, result != nullptr, elapsedMsSince(start));
  return result;
}

uint32_t TelemetryCache::getBufferInternal(const StorageKey& key, void* destination,
                                           uint32_t destinationSize) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  if (!flagOn(DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache))
    return StorageInterface::getBufferInternal(key, destination, destinationSize);
  if (const double delayMs = drawReadDelayMs(); delayMs >= 0) {
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] TelemetryCache::getBufferInternal artificially slowing "
                    "down read by {:.3f} ms",
                    delayMs);
    Time::sleep(delayMs / 1000.0);
  }
  const double start = clock_();
  const uint32_t copied = inner().getBufferInternal(key, destination, destinationSize);
  // The number of bytes copied is the only outcome available here, so 0 counts as a miss.
  recordRead(key, copied, copied != 0, elapsedMsSince(start));
  return copied;
}

uint32_t TelemetryCache::getBufferInternal(const StorageKey& key, void* destination,
                                           uint32_t destinationSize, uint32_t offset,
                                           uint32_t length) {
  InFlight bracket(readsInFlight_, maxReadsInFlight_);
  if (!flagOn(DFFlag::ZvtStorageUseNativeMethodsInTelemetryCache))
    return StorageInterface::getBufferInternal(key, destination, destinationSize, offset, length);
  if (const double delayMs = drawReadDelayMs(); delayMs >= 0) {
    ZVT_STORAGE_LOG(Info,
                    "[DFLog::ZvtStorage] TelemetryCache::getBufferInternal (offset) artificially "
                    "slowing down read by {:.3f} ms",
                    delayMs);
    Time::sleep(delayMs / 1000.0);
  }
  const double start = clock_();
  const uint32_t copied =
      inner().getBufferInternal(key, destination, destinationSize, offset, length);
  recordRead(key, copied, copied != 0, elapsedMsSince(start));
  return copied;
}

// --- Statistics ----------------------------------------------------------------

uint64_t TelemetryCache::bytesRead(StorageCategory category) const {
  // An enum variable can hold a number outside the array, so the category goes through
  // toValidStorageCategory before it is used as an index.
  return bytesReadByCategory_[static_cast<uint32_t>(
                                  toValidStorageCategory(static_cast<uint32_t>(category)))]
      .load();
}

uint64_t TelemetryCache::bytesWritten(StorageCategory category) const {
  return bytesWrittenByCategory_[static_cast<uint32_t>(
                                     toValidStorageCategory(static_cast<uint32_t>(category)))]
      .load();
}

uint64_t TelemetryCache::bytesWrittenFromFiles(StorageCategory category) const {
  return bytesWrittenFromFilesByCategory_[static_cast<uint32_t>(toValidStorageCategory(
                                              static_cast<uint32_t>(category)))]
      .load();
}

// Adds up the slots before dividing, so busy categories weigh more. 90 hits in 100 reads of one
// category and none in 20 of another give 90 × 100 / 120 = 75, not the mean of 90 and 0.
double TelemetryCache::hitRatio() const {
  uint64_t hits = 0;
  uint64_t misses = 0;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    hits += hitsByCategory_[slot].load();
    misses += missesByCategory_[slot].load();
  }
  return hits == 0 ? 0.0 : static_cast<double>(hits) * 100.0 / static_cast<double>(hits + misses);
}

double TelemetryCache::hitRatio(StorageCategory category) const {
  const uint32_t slot =
      static_cast<uint32_t>(toValidStorageCategory(static_cast<uint32_t>(category)));
  const uint64_t hits = hitsByCategory_[slot].load();
  const uint64_t misses = missesByCategory_[slot].load();
  // Testing for zero hits also covers a category that was never read, where the division would be
  // 0 by 0.
  return hits == 0 ? 0.0 : static_cast<double>(hits) * 100.0 / static_cast<double>(hits + misses);
}

// The calls in flight are left out because open brackets will still subtract from them, which
// would push a zeroed counter below 0. The stores are separate steps, so a call that finishes
// meanwhile may survive in some counters and not in others.
void TelemetryCache::resetStats() {
  // A maximum rises only when a call starts. With 3 reads still running it stays 0 until the next
  // one begins, which then sets it to 4.
  maxReadsInFlight_.store(0);
  maxWritesInFlight_.store(0);
  writeCount_.store(0);
  fileWriteCount_.store(0);
  slowReadCount_.store(0);
  slowWriteCount_.store(0);
  slowFileWriteCount_.store(0);
  // Back at 0, each average starts afresh from its next sample.
  averageReadMs_.store(0);
  averageWriteMs_.store(0);
  averageFileWriteMs_.store(0);
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    bytesWrittenByCategory_[slot].store(0);
    bytesReadByCategory_[slot].store(0);
    bytesWrittenFromFilesByCategory_[slot].store(0);
    hitsByCategory_[slot].store(0);
    missesByCategory_[slot].store(0);
  }
}

}  // namespace ZVT::ZvtStorage
