/*
 * Samples frame and scheduler figures into digests once per frame, and turns those digests into
 * named values when a record is built. `sampleFrame` reads the frame clock and the scheduler's
 * counters and feeds the data object's digests; heartbeats can take the place of the clock's frame
 * rate. `buildFrameStatistics` later hands the same digests to the graphics snapshot and, for a
 * record that is to be sent, appends means, extremes and percentiles. The scheduler part relies on
 * fixed word and digest positions that sampling and naming share.
 */
#include "profiler/telemetry/frame_statistics.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "analytics/memory_profiling.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"

ZVT_DFFLAG(PerfDataIncludeTvq, false)
ZVT_DFINT(PerfDataIncludeTvqStats, 15)
ZVT_FFLAG(ReportExpandedPerfTelemetry, false)
ZVT_DECLARE_DFINT(TaskSchedulerBackgroundCycleRateMs)

namespace ZVT::Profiler {

// Entry i names `digests[i]`, so the order must match the one in which `addSchedulerSample` fills
// digests 0 to 21. Moving a name alone would put it on another digest's values.
const char* const kSchedulerDigestNames[22] = {"work",
                                               "wait",
                                               "spin",
                                               "tasks",
                                               "waits",
                                               "wakes",
                                               "backs",
                                               "loops",
                                               "parks",
                                               "spurs",
                                               "object",
                                               "struct",
                                               "buffer",
                                               "tls_count",
                                               "tls_size",
                                               "memory",
                                               "delay",
                                               "sleep",
                                               "alive_stack_64",
                                               "alive_stack_256",
                                               "alive_stack_1024",
                                               "alive_stack_2048"};
// In the order of the seven created words and the seven deleted words of the raw statistics.
const char* const kSchedulerKindNames[7] = {"condition", "latch",  "mutex", "scheduler",
                                            "semaphore", "strand", "thread"};

namespace {

// Digest positions after the 22 plain ones, seven kinds to a group: created 22-28, deleted 29-35,
// alive 36-42.
constexpr int kCreatedDigest = 22;
constexpr int kDeletedDigest = 29;
constexpr int kAliveDigest = 36;
// Word positions in the raw statistics. A histogram takes 64 buckets of 3 words, 192 in all, so
// the delay histogram at 17 ends where the sleep histogram at 209 starts. The four alive-stack
// words at 752 are the last of the 756.
constexpr int kDelayHistogramWord = 17;
constexpr int kSleepHistogramWord = 209;
constexpr int kCreatedWord = 738;
constexpr int kDeletedWord = 745;
constexpr int kAliveStackWord = 752;

// The process's one "telemetry" memory category, shared with analytics.
uint32_t frameStatisticsCategory() { return Memory::telemetryCategory(); }

// Adds what each bucket gained since the previous sample, as the mean of the new entries weighted
// by their number. If a bucket's count goes from 10 to 14 and its sum from 100 to 180, the digest
// gets 80 / 4 = 20 with weight 4. Buckets without new entries are skipped, which also avoids
// dividing by zero. The third word of a bucket is not read.
void addHistogram(Digest& digest, const uint64_t* current, const uint64_t* previous, int base) {
  for (int bucket = 0; bucket < 64; ++bucket) {
    const uint64_t count = current[base + 3 * bucket];
    const uint64_t previousCount = previous[base + 3 * bucket];
    if (count == previousCount) continue;
    const double deltaCount = static_cast<double>(count) - static_cast<double>(previousCount);
    const double deltaSum = static_cast<double>(current[base + 3 * bucket + 1]) -
                            static_cast<double>(previous[base + 3 * bucket + 1]);
    digest.add(deltaSum / deltaCount, deltaCount);
  }
}

}  // namespace

// The first call on a block only stores its time and words as the baseline, since a rate needs two
// samples. Later calls add rates for the counting words and plain readings for the others. With 4
// workers, a work counter that grew by 1000 in 0.5 s gives 1000 / 0.5 / 4 = 500 per second and
// worker.
void addSchedulerSample(SchedulerStatisticsBlock& block, const uint64_t* current,
                        uint64_t nowMicros, int32_t workers) {
  const uint64_t previousMicros = block.previousMicros;
  block.previousMicros = nowMicros;
  if (previousMicros != 0) {
    // A clock that has not moved, or has gone back, counts as one microsecond, so the divisions
    // below never see zero and the unsigned difference cannot wrap.
    const double seconds = nowMicros > previousMicros
                               ? static_cast<double>(nowMicros - previousMicros) / 1000000.0
                               : 0.000001;
    block.workerCount = workers;
    const uint64_t* previous = block.previous;
    const double perWorker = static_cast<double>(workers);
    // Both words are converted before subtracting, so a counter that fell gives a negative number
    // instead of a huge unsigned one.
    const auto delta = [&](int word) {
      return static_cast<double>(current[word]) - static_cast<double>(previous[word]);
    };
    // work, wait, spin: words 0-2; tasks ... spurs: words 4-10.
    for (int i = 0; i < 3; ++i) block.digests[i]->add(delta(i) / seconds / perWorker);
    for (int i = 0; i < 7; ++i) block.digests[3 + i]->add(delta(4 + i) / seconds / perWorker);
    // Words 11-16 are added as they stand, not as differences.
    for (int i = 0; i < 6; ++i) block.digests[10 + i]->add(static_cast<double>(current[11 + i]));
    addHistogram(*block.digests[16], current, previous, kDelayHistogramWord);
    addHistogram(*block.digests[17], current, previous, kSleepHistogramWord);
    for (int i = 0; i < 4; ++i)
      block.digests[18 + i]->add(static_cast<double>(current[kAliveStackWord + i]));
    // Created and deleted are rates for the whole process, not per worker; alive is the current
    // difference of the two totals, so 120 created and 100 deleted gives 20.
    for (int kind = 0; kind < 7; ++kind) {
      block.digests[kCreatedDigest + kind]->add(delta(kCreatedWord + kind) / seconds);
      block.digests[kDeletedDigest + kind]->add(delta(kDeletedWord + kind) / seconds);
      block.digests[kAliveDigest + kind]->add(static_cast<double>(current[kCreatedWord + kind]) -
                                              static_cast<double>(current[kDeletedWord + kind]));
    }
  }
  // Done on the first sample too, as it is the baseline for the next one.
  std::copy(current, current + SchedulerStatisticsBlock::kWords, block.previous);
}

// Scheduler sampling comes before the check of `started_`, so it depends on its flag alone. The
// frame digests need a started object and one more frame, which only marks the start of the
// window.
void ProfileTelemetryDataBase::sampleFrame() {
  if (DFFlag::PerfDataIncludeTvq.get()) {
    // Set on each sampled frame, so a changed flag value takes effect without a restart.
    TVQ::setSchedulerStatisticsMode(static_cast<uint32_t>(DFInt::PerfDataIncludeTvqStats.get()));
    const uint64_t now = TVQ::getMonotonicTimeMicros();
    uint64_t buffer[SchedulerStatisticsBlock::kWords] = {};
    const int32_t workers = TVQ::getSchedulerStatistics(buffer);
    addSchedulerSample(scheduler_, buffer, now, workers);
  }
  if (started_.load(std::memory_order_acquire) == 0) return;
  const int32_t counter = frameCounter_.load(std::memory_order_acquire);
  // A counter of -1 asks for a new window; this frame's time began before it and is left out.
  if (counter == -1) {
    windowStart_.store(currentFrameTime(), std::memory_order_release);
    frameCounter_.store(0, std::memory_order_release);
    return;
  }
  // Without a frame clock the time is 0 and no digest is fed, but the counter still steps.
  const double d = frameTime_ ? frameTime_->getFrameTime() : 0;
  if (d > 0) {
    const int32_t level = qualityLevel_.load(std::memory_order_relaxed);
    // Weighted by the frame's duration, so a level held for one 100 ms frame counts as much as one
    // held for ten 10 ms frames.
    if (level > 0) quality_.add(static_cast<double>(level), d);
    // Unlike the quality level, a distance of 0 is a valid sample; a negative one is left out.
    const float distance = farthest_.load(std::memory_order_relaxed);
    if (DFFlag::RenderingPerfTelemetryImprovements.get() && distance >= 0)
      farthestDigest_.add(static_cast<double>(distance), d);
    if (!DFFlag::TelemetryFpsFromHeartbeat.get() || !isHeartbeatFresh()) fps_.add(1.0 / d);
    const double ms = d * 1000.0;
    frameTimeMs_.add(ms);
    // The ring must hold ten earlier frames first. At counter 10, slot 9 holds the frame just
    // before and slot 0 the one ten frames back. Slot 0 is also the slot written below, so the
    // comparison has to come before the store.
    if (counter >= 10) {
      jitter1_.add(std::fabs(ms - lastTen_[(counter - 1) % 10]));
      jitter10_.add(std::fabs(ms - lastTen_[(counter - 10) % 10]));
    }
    lastTen_[counter % 10] = ms;
  }
  // A reset meanwhile (-1) wins over this frame's step.
  int32_t expected = counter;
  frameCounter_.compare_exchange_strong(expected, counter + 1, std::memory_order_acq_rel);
}

void ProfileTelemetryDataBase::recordHeartbeat(double seconds) {
  // The time is stored before the valid mark is released, so a reader that sees the mark also sees
  // this time or a later one.
  heartbeatTime_.store(Time::now(), std::memory_order_relaxed);
  heartbeatValid_.store(1, std::memory_order_release);
  // Goes into the same digest as the frame clock's rates; 0.5 s between beats adds 2.
  if (seconds > 0) fps_.add(1.0 / seconds, 1.0);
}

bool ProfileTelemetryDataBase::isHeartbeatFresh() const {
  if (heartbeatValid_.load(std::memory_order_acquire) == 0) return false;
  // The limit is the background cycle plus one second, but at least 5 s: a cycle of 1000 ms gives
  // 5 s, one of 10000 ms gives 11 s.
  const double limit = std::max(
      static_cast<double>(DFInt::TaskSchedulerBackgroundCycleRateMs.get()) / 1000.0 + 1.0, 5.0);
  return Time::now() - heartbeatTime_.load(std::memory_order_relaxed) < limit;
}

// The digests go into the snapshot on every call with an owner, even when nothing is sent; the
// values are appended only if `sendNow` is set.
void buildFrameStatistics(ProfileTelemetryRecord& r, GraphicsSnapshot& snapshot,
                          TVQ::Mutex& snapshotLock) {
  static const MicroProfileTimerToken token = ProfileFrameTime::getTrackedToken(
      "telem", "profileTelemetry_v2", DFFlag::EnablePerfDataGatherTelemetry2.get(), -1);
  const ProfileFrameTimeScope scope(token, DFFlag::EnablePerfDataGatherTelemetry2.get());
  const Memory::CategoryScope category(frameStatisticsCategory());
  ProfileTelemetryDataBase* owner = r.owner;
  if (owner == nullptr) return;
  {
    // Held just for the shared snapshot and released before the percentiles are worked out.
    TVQ::UniqueLock<TVQ::Mutex> lock(snapshotLock);
    owner->addAggregates(snapshot);
  }
  if (r.sendNow == 0) return;

  const bool improvements = DFFlag::RenderingPerfTelemetryImprovements.get();
  // With the improvements flag on, a record that is not a session record gets the short set of
  // eight values; with it off, each record gets the full set.
  const bool fullSet = !improvements || r.sessionRecord != 0;
  Digest& fps = owner->fpsDigest();
  Digest& frameTime = owner->frameTimeDigest();
  Digest& quality = owner->qualityDigest();

  r.appendDouble("fps", fps.getMean());
  r.appendDouble("fps_min", fps.getMin());
  r.appendDouble("ms", frameTime.getMean());
  r.appendDouble("ms_max", frameTime.getMax());
  if (fullSet) {
    r.appendDouble("agg/gfx/qualityLevel_p10", quality.getPercentile(10));
    r.appendDouble("agg/gfx/qualityLevel_p25", quality.getPercentile(25));
    r.appendDouble("agg/gfx/qualityLevel_p50", quality.getPercentile(50));
    r.appendDouble("agg/gfx/qualityLevel_p75", quality.getPercentile(75));
    r.appendDouble("agg/gfx/qualityLevel_p90", quality.getPercentile(90));
  }
  if (improvements && r.sessionRecord != 0) {
    r.appendDouble("agg/gfx/farthestInFrustum_avg", owner->farthestDigest().getMean());
    r.appendDouble("agg/gfx/farthestInFrustum_max", owner->farthestDigest().getMax());
  }
  if (fullSet) {
    r.appendDouble("agg/fps_p10", fps.getPercentile(10));
    r.appendDouble("agg/fps_p25", fps.getPercentile(25));
    r.appendDouble("agg/fps_p50", fps.getPercentile(50));
    r.appendDouble("agg/fps_p75", fps.getPercentile(75));
    r.appendDouble("agg/fps_p90", fps.getPercentile(90));
  }
  r.appendDouble("agg/fps_avg", fps.getMean());
  r.appendDouble("agg/fps_min", fps.getMin());
  if (fullSet) r.appendDouble("agg/fps_stddev", fps.getStandardDeviation());
  r.appendDouble("agg/frametime_ms_avg", frameTime.getMean());
  r.appendDouble("agg/frametime_ms_max", frameTime.getMax());
  if (fullSet) {
    r.appendDouble("agg/frametime_ms_stddev", frameTime.getStandardDeviation());
    if (FFlag::ReportExpandedPerfTelemetry.get()) {
      r.appendDouble("agg/frametime_ms_p50", frameTime.getPercentile(50));
      r.appendDouble("agg/frametime_ms_p75", frameTime.getPercentile(75));
      r.appendDouble("agg/frametime_ms_p90", frameTime.getPercentile(90));
      r.appendDouble("agg/frametime_ms_p95", frameTime.getPercentile(95));
      r.appendDouble("agg/frametime_ms_p99", frameTime.getPercentile(99));
    } else {
      r.appendDouble("agg/frametime_ms_p75", frameTime.getPercentile(75));
      r.appendDouble("agg/frametime_ms_p90", frameTime.getPercentile(90));
    }
    r.appendDouble("agg/frametime_jitter_1", owner->jitter1Digest().getMean());
    r.appendDouble("agg/frametime_jitter_10", owner->jitter10Digest().getMean());
    r.appendDouble("agg/frametime_jitter_1_p50", owner->jitter1Digest().getPercentile(50));
  }

  // Two values for each plain digest and five for each kind; the deleted rates go out without a
  // maximum.
  if (DFFlag::PerfDataIncludeTvq.get()) {
    SchedulerStatisticsBlock& block = owner->scheduler();
    for (int i = 0; i < 22; ++i) {
      const std::string base = std::string("tvq/") + kSchedulerDigestNames[i];
      r.appendDouble(base + "_avg", block.digests[i]->getMean());
      r.appendDouble(base + "_max", block.digests[i]->getMax());
    }
    for (int kind = 0; kind < 7; ++kind) {
      const std::string name = kSchedulerKindNames[kind];
      r.appendDouble("tvq/created_" + name + "_avg",
                     block.digests[kCreatedDigest + kind]->getMean());
      r.appendDouble("tvq/created_" + name + "_max",
                     block.digests[kCreatedDigest + kind]->getMax());
      r.appendDouble("tvq/deleted_" + name + "_avg",
                     block.digests[kDeletedDigest + kind]->getMean());
      r.appendDouble("tvq/alive_" + name + "_avg", block.digests[kAliveDigest + kind]->getMean());
      r.appendDouble("tvq/alive_" + name + "_max", block.digests[kAliveDigest + kind]->getMax());
    }
    r.appendSigned("tvq/workers", block.workerCount);
  }
}

}  // namespace ZVT::Profiler
