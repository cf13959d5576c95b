/*
 * Produces PCG32 numbers on two levels. One atomic state, seeded by randomSeed64 on first use, is
 * advanced by compare-and-swap in globalStep; Random objects take their seed from it or from the
 * caller and then step their own state_ without locks. The float, double and integer range methods
 * are built on nextUInt32, so a call uses up one or two outputs.
 */
#include "base/runtime/random.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/runtime/time.h"
#include "platform/os_thread.h"
#include "platform/process/process_info.h"

namespace ZVT {
namespace {

// Seed source: S is 0 until the first call; C keeps concurrent callers that
// read the same S apart.
std::atomic<uint64_t> gSeedState{0};
std::atomic<uint32_t> gSeedCalls{0};

// The mask matters for r = 0: it makes the left shift 0 instead of 32, which would be undefined
// for a 32-bit value.
uint32_t rotateRight(uint32_t x, uint32_t r) { return (x >> r) | (x << ((32u - r) & 31u)); }

std::atomic<uint64_t>& globalState() {
  static std::atomic<uint64_t> state{randomSeed64()};
  return state;
}

uint32_t globalStep() {
  std::atomic<uint64_t>& state = globalState();
  uint64_t s = state.load(std::memory_order_relaxed);
  // A failed exchange reloads s, so the next try steps the current state. On success s is the
  // state this caller replaced, and its output belongs to this caller.
  while (!state.compare_exchange_weak(s, Random::step(s), std::memory_order_relaxed)) {
  }
  return Random::output(s);
}

}  // namespace

uint64_t randomSeed64() {
  uint64_t s = gSeedState.load(std::memory_order_relaxed);
  if (s == 0) {
    const auto steady =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto system =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto pid = static_cast<uint64_t>(platform::currentProcessId());
    s = (steady * 7) ^ (system * 97) ^ (pid * 997) ^ (platform::currentThread() * 1997) ^
        (Time::getRawTicks() * 19997) ^ (reinterpret_cast<uintptr_t>(&gSeedState) << 32) ^
        reinterpret_cast<uintptr_t>(&s);
  }
  const uint32_t c = gSeedCalls.fetch_add(1, std::memory_order_relaxed);
  // For c = 3 this is s ^ 6. The cast keeps the change in the low 32 bits, so the shifts by 45 and
  // 59 below read the same from s as from x, and low equals Random::output(x).
  const uint64_t x = s ^ static_cast<uint32_t>(2u * c);
  const uint32_t low =
      rotateRight(static_cast<uint32_t>((s >> 45) ^ (x >> 27)), static_cast<uint32_t>(s >> 59));
  const uint64_t s2 = Random::step(x);
  const uint32_t high = Random::output(s2);
  // A plain store: concurrent callers may overwrite each other's update, and
  // the counter keeps their results apart.
  gSeedState.store(Random::step(s2), std::memory_order_relaxed);
  return (uint64_t{high} << 32) | low;
}

uint32_t Random::getGlobalUInt32() { return globalStep(); }

uint64_t Random::getGlobalUInt64() {
  const uint64_t low = globalStep();
  const uint64_t high = globalStep();
  return (high << 32) | low;
}

Random::Random() : Random(getGlobalUInt64()) {}

Random::Random(uint64_t seed) : state_(seed * kMultiplier + kSeedOffset) {}

uint64_t Random::reseed() {
  *this = Random(getGlobalUInt64());
  return state_;
}

uint32_t Random::nextUInt32() {
  const uint32_t r = output(state_);
  state_ = step(state_);
  return r;
}

uint64_t Random::nextUInt64() {
  const uint64_t low = nextUInt32();
  const uint64_t high = nextUInt32();
  return (high << 32) | low;
}

float Random::nextFloat() { return static_cast<float>(nextUInt32() * 0x1p-32); }

float Random::nextFloatInRange(float a, float b) {
  const float lo = std::min(a, b);
  const float hi = std::max(a, b);
  const float e = static_cast<float>(nextUInt32() * 0x1p-32);
  const float r = e * hi + (1.0f - e) * lo;
  // Rounding can push r just past an end, hence the clamp. A NaN r, as from two infinite ends of
  // opposite sign, fails both comparisons and gives hi.
  return lo > r ? lo : std::min(hi, r);
}

double Random::nextDouble() { return static_cast<double>(nextUInt64()) * 0x1p-64; }

double Random::nextDoubleInRange(double a, double b) {
  const double lo = std::min(a, b);
  const double hi = std::max(a, b);
  const double e = nextDouble();
  const double r = e * hi + (1.0 - e) * lo;
  return std::clamp(r, lo, hi);
}

int64_t Random::nextInRange(int64_t a, int64_t b) {
  const uint64_t lo = static_cast<uint64_t>(std::min(a, b));
  const uint64_t d = a <= b ? static_cast<uint64_t>(b) - static_cast<uint64_t>(a)
                            : static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
  const uint64_t f = d + 1;
  // One output is enough, and r * f fits 64 bits. For 1 to 10, d = 9 and f = 10: r = 0x80000000
  // gives offset 5, so the result is 6.
  if (d <= 0xFFFFFFFDull) {
    const uint64_t r = nextUInt32();
    return static_cast<int64_t>(lo + ((r * f) >> 32));
  }
  const uint64_t h = nextUInt32();
  const uint64_t m = nextUInt32();
  // f has wrapped to 0 here and scaling by it would give lo each time, so the two outputs are
  // joined instead.
  if (d == ~uint64_t{0}) return static_cast<int64_t>((m << 32) | h);
  const uint64_t fh = f >> 32;
  const uint64_t fl = f & 0xFFFFFFFFull;
  // The high half of the 128-bit product of m:h and f, without the h * fl part. Dropped fractions
  // can only lower the offset, so it stays at most d. With f = 2^32, fh is 1, fl is 0 and the
  // offset is m.
  return static_cast<int64_t>(lo + ((h * fh) >> 32) + m * fh + ((m * fl) >> 32));
}

bool Random::fromText(std::string_view text, Random& out) {
  if (text.empty()) return false;
  out = Random();
  return true;
}

}  // namespace ZVT
