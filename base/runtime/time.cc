#include "base/runtime/time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <new>

#include "base/flags/fast_flags.h"
#include "base/runtime/date_time.h"
#include "base/runtime/tvq_lock.h"

// Takes the start tick without a once-guard and uses the cached factor.
ZVT_FFLAG(FasterPreciseTime, false)

namespace ZVT::Time {
namespace {

using TickClock = std::chrono::steady_clock;

// The start tick; 0 until taken (the tick counter counts from boot, so a
// real reading is never 0).
std::atomic<uint64_t> gStartTicks{0};
// Seconds per tick; 0 until computed.
std::atomic<double> gTimebaseFactor{0.0};

int64_t systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t nowUnixSeconds() { return systemMicros() / 1000000; }
int64_t nowUnixMilliseconds() { return systemMicros() / 1000; }
int64_t nowUnixMicroseconds() { return systemMicros(); }
int64_t nowUnixNanoseconds() { return systemMicros() * 1000; }

uint64_t getRawTicks() {
  return static_cast<uint64_t>(TickClock::now().time_since_epoch().count());
}

uint64_t getStartTicks() {
  uint64_t start = gStartTicks.load(std::memory_order_acquire);
  if (start != 0) return start;
  // The first caller's tick wins; a loser adopts it.
  uint64_t taken = getRawTicks();
  if (gStartTicks.compare_exchange_strong(start, taken, std::memory_order_acq_rel)) return taken;
  return start;
}

double getTimebaseFactor() {
  double factor = gTimebaseFactor.load(std::memory_order_acquire);
  if (factor != 0.0) return factor;
  // The tick is the steady clock's period (numerator / denominator seconds).
  factor =
      static_cast<double>(TickClock::period::num) / static_cast<double>(TickClock::period::den);
  if (!(factor > 0.0)) factor = 1e-9;
  gTimebaseFactor.store(factor, std::memory_order_release);
  return factor;
}

double nowPrecise() {
  const uint64_t t = getRawTicks();
  if (FFlag::FasterPreciseTime) {
    uint64_t start = gStartTicks.load(std::memory_order_relaxed);
    if (start == 0) {
      // Two first callers may both store; either tick is a valid start.
      start = t;
      gStartTicks.store(start, std::memory_order_relaxed);
    }
    return getTimebaseFactor() * static_cast<double>(static_cast<int64_t>(t - start));
  }
  const uint64_t start = getStartTicks();
  static const double factor = getTimebaseFactor();
  // A tick read before another thread took the start can lie just before it.
  return factor * static_cast<double>(static_cast<int64_t>(t - start));
}

double now() { return nowPrecise(); }

void getTimerInfo(double* ticksPerMicrosecond, int64_t* base, bool* valid) {
  if (ticksPerMicrosecond != nullptr) *ticksPerMicrosecond = 1e-6 / getTimebaseFactor();
  if (base != nullptr) *base = 0;
  if (valid != nullptr) *valid = true;
}

double nowLocalEpochSeconds() {
  // Wall clock minus monotonic clock, taken once so that the value advances
  // with the monotonic clock even when the wall clock is stepped.
  static const double wallMinusMonotonic =
      static_cast<double>(nowUnixMicroseconds()) / 1e6 - nowPrecise();
  const double wall = nowPrecise() + wallMinusMonotonic;
  const int64_t offset = localOffsetNanos(static_cast<int64_t>(std::floor(wall)) * kNanosPerSecond);
  return wall + static_cast<double>(offset / kNanosPerSecond);
}

void sleep(double seconds) {
  // Negative and NaN durations would turn into a wait without end once
  // converted to unsigned microseconds.
  if (!(seconds > 0.0)) return;
  constexpr double kMaxMicros = 9.0e18;
  const double micros = seconds * 1e6;
  const uint64_t timeout =
      micros >= kMaxMicros ? static_cast<uint64_t>(kMaxMicros) : static_cast<uint64_t>(micros);
  if (timeout == 0) return;
  // Never destroyed: threads that still sleep while the process exits must
  // not find the condition gone.
  alignas(TVQ::Condition) static unsigned char storage[sizeof(TVQ::Condition)];
  static TVQ::Condition* const condition = new (storage) TVQ::Condition("ZVT::Time::sleep");
  // Nobody notifies the condition and the predicate never holds, so the
  // wait ends with its time-out.
  condition->waitFor(timeout, [] { return false; });
}

}  // namespace ZVT::Time
