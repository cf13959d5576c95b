#include "platform/tick_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/cpu.h"
#include "platform/fd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZVT_HAVE_RDTSC 1
#else
#define ZVT_HAVE_RDTSC 0
#endif

namespace ZVT::platform {
namespace {

uint64_t monotonicRawNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t readTsc() {
#if ZVT_HAVE_RDTSC
  return __rdtsc();
#else
  return monotonicRawNanos();
#endif
}

// Whether the kernel keeps its time with the time-stamp counter: it drops
// the counter (and says so here) when it finds it unstable or out of step
// between processors.
bool kernelClocksourceIsTsc() {
  const ScopedFd fd(open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                         O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char text[32] = {};
  const ssize_t got = read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  return std::strncmp(text, "tsc\n", 4) == 0 || (got == 3 && std::strncmp(text, "tsc", 3) == 0);
}

bool tscUsable() {
  static const bool usable = ZVT_HAVE_RDTSC && hasInvariantTsc() && kernelClocksourceIsTsc();
  return usable;
}

// 0 undecided, else 1 + TickSource. Relaxed: the value is the same for
// every thread once decided, and a race only decides it twice alike.
std::atomic<uint8_t> gSource{0};

TickSource decidedSource() {
  uint8_t value = gSource.load(std::memory_order_relaxed);
  if (value == 0) {
    value = 1 + static_cast<uint8_t>(tscUsable() ? TickSource::kTsc : TickSource::kMonotonicRaw);
    gSource.store(value, std::memory_order_relaxed);
  }
  return static_cast<TickSource>(value - 1);
}

// One reading of the counter bracketed by two of the raw clock, as tight
// as a few attempts give: the counter's reading is matched with the
// clock's midpoint.
void pairedReading(uint64_t& tsc, uint64_t& nanos) {
  uint64_t bestGap = ~uint64_t{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t before = monotonicRawNanos();
    const uint64_t counter = readTsc();
    const uint64_t after = monotonicRawNanos();
    if (after - before < bestGap) {
      bestGap = after - before;
      tsc = counter;
      nanos = before + (after - before) / 2;
    }
  }
}

uint64_t measureTscRate() {
  constexpr uint64_t kSpanNanos = 20'000'000;  // twice the least span, for margin
  uint64_t tsc0 = 0;
  uint64_t nanos0 = 0;
  pairedReading(tsc0, nanos0);
  timespec pause{0, static_cast<long>(kSpanNanos)};
  while (nanosleep(&pause, &pause) != 0) {
  }
  uint64_t tsc1 = 0;
  uint64_t nanos1 = 0;
  pairedReading(tsc1, nanos1);
  while (nanos1 - nanos0 < 10'000'000) pairedReading(tsc1, nanos1);
  const unsigned __int128 ticks = tsc1 - tsc0;
  return static_cast<uint64_t>(ticks * 1000000000u / (nanos1 - nanos0));
}

uint64_t tscRate() {
  static std::once_flag once;
  static uint64_t rate = 0;
  std::call_once(once, [] { rate = measureTscRate(); });
  return rate;
}

}  // namespace

TickSource tickSource() { return decidedSource(); }

uint64_t readTick() {
  return decidedSource() == TickSource::kTsc ? readTsc() : monotonicRawNanos();
}

uint64_t ticksPerSecond() { return decidedSource() == TickSource::kTsc ? tscRate() : 1000000000u; }

bool forceTickSourceForTest(TickSource source) {
  if (source == TickSource::kTsc && !tscUsable()) return false;
  gSource.store(1 + static_cast<uint8_t>(source), std::memory_order_relaxed);
  return true;
}

}  // namespace ZVT::platform
