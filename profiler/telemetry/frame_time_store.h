// ZVT::Profiler::FrameTimeStore: the class-wide half of
// ZVT::Profiler::ProfileFrameTime (base/tasks/profiler.h), behind the "prof/"
// values of profile telemetry. Frame-time scopes add their profiler ticks,
// without a lock, into the write slot of three per-timer sum arrays; every
// report rotates the slots, so that the read slot is the one written until
// then, and a late addition stays in its slot until that slot is read again.
// A report turns each registered timer's sum into milliseconds, keeps a
// running average and maximum per timer, derives the twelve composite
// values and appends what the statistics record asks for.
//
// One per process, made zero-filled on first use and never destroyed. Its
// operations are the ones ProfileFrameTime's static functions reach through
// the table this library installs at static initialisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"

namespace ZVT::Profiler {

// One registered timer or profiler counter.
struct FrameTimeEntry {
  int32_t index = 0;  // timer index (token & 0x3fff) or counter index
  std::string key;    // "prof/" group "/" name, or "prof/cnt/" name
  std::string maxKey;
  double sum = 0;  // per-report values since the last reset (ms for timers)
  double count = 0;
  double max = 0;
};

struct CompositeTerm {
  const char* name;             // a timer entry's key
  int32_t cachedPosition = -1;  // the timer entry's position once found
  int32_t negate = 0;           // 1: subtracted
};

struct CompositeTimer {
  const char* key;
  const char* maxKey;
  std::vector<CompositeTerm> terms;
  // Subtracted too while DFFlagPerfDataExcludeDoubleCountedTimers is on.
  std::vector<CompositeTerm> excludedTerms;
};

class FrameTimeStore {
 public:
  static constexpr int kSlots = 3;
  // The profiler's timer capacity: every timer index fits.
  static constexpr uint32_t kTimerCapacity = 2688;
  static constexpr uint32_t kIndexMask = 0x3fff;

  static FrameTimeStore& instance();

  FrameTimeStore(const FrameTimeStore&) = delete;
  FrameTimeStore& operator=(const FrameTimeStore&) = delete;

  // ProfileFrameTime's store operations (base/tasks/profiler.h says what
  // each does).
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed) != 0; }
  void enable() { enabled_.store(1, std::memory_order_relaxed); }
  void enterScope(ProfileFrameTimeScope* scope, MicroProfileTimerToken token);
  void exitScope(ProfileFrameTimeScope* scope);
  void addTimer(MicroProfileTimerToken token);
  void addCounter(const char* name, uint32_t counterIndex);
  void registerCompositeTimers();
  void report(ProfileTelemetryRecord& record);

  // Readers for tests and the statistics code: copies taken under the
  // entries' locks.
  std::vector<FrameTimeEntry> timerEntries();
  std::vector<FrameTimeEntry> counterEntries();
  std::vector<CompositeTimer> compositeTimers();
  // Scopes of a timer index that ended after entering (a diagnostic).
  uint64_t scopeCount(uint32_t timerIndex) const;
  // The ticks a timer index holds in all three slots, not yet reported.
  uint64_t pendingTicks(uint32_t timerIndex) const;
  // Adds ticks to a timer's write slot, as an ending scope does.
  void addTicks(uint32_t timerIndex, uint64_t ticks);
  int32_t writeSlot() const { return writeSlot_.load(std::memory_order_acquire); }
  int32_t readSlot() {
    TVQ::UniqueLock<TVQ::Mutex> lock(timerDataGuard_);
    return readSlot_;
  }
  int32_t reportCount() {
    TVQ::UniqueLock<TVQ::Mutex> lock(timerDataGuard_);
    return reportCount_;
  }

  // Milliseconds of a tick count at the profiler's ticks per second.
  static double ticksToMs(uint64_t ticks);

 private:
  FrameTimeStore() = default;

  double takeTimerMs(int32_t timerIndex);
  int32_t findEntry(const char* key) const;
  // The composite's average (or maximum, with `useMax`) over the timer
  // entries; timerDataGuard_ is held.
  double composite(CompositeTimer& timer, bool useMax);

  std::atomic<uint64_t> tickSums_[kSlots][kTimerCapacity] = {};
  std::atomic<uint64_t> scopeCounts_[kTimerCapacity] = {};
  TVQ::Mutex timerDataGuard_{"TimerDataGuard"};
  TVQ::Mutex counterDataGuard_{"CounterDataGuard"};
  std::vector<FrameTimeEntry> timerEntries_;     // under timerDataGuard_
  std::vector<CompositeTimer> compositeTimers_;  // under timerDataGuard_
  std::vector<FrameTimeEntry> counterEntries_;   // under counterDataGuard_
  std::atomic<int32_t> writeSlot_{0};
  int32_t readSlot_ = 2;     // under timerDataGuard_
  int32_t reportCount_ = 0;  // under timerDataGuard_
  std::atomic<uint8_t> enabled_{0};
};

}  // namespace ZVT::Profiler
