// The runtime's random numbers: PCG32 (XSH-RR output of a 64-bit LCG state,
// multiplier 6364136223846793005, increment 105).
//
// A process-wide generator, seeded once from a mix of clocks, process and
// thread identity and addresses, is stepped lock-free; `ZVT::Random`
// instances are seeded from it (or from a given seed) and have no
// synchronisation: one owner at a time. Not for secrets.
#pragma once

#include <cstdint>
#include <string_view>

namespace ZVT {

// A 64-bit seed: every call gives a new value, also when called
// concurrently.
uint64_t randomSeed64();

class Random {
 public:
  static constexpr uint64_t kMultiplier = 6364136223846793005ull;  // 0x5851F42D4C957F2D
  static constexpr uint64_t kIncrement = 105;
  // The state that standard PCG32 seeding reaches from seed 0 with
  // increment 105: 105 x M + 105.
  static constexpr uint64_t kSeedOffset = 0x399D2694695129DEull;

  // A raw state, taken as it is.
  struct RawState {
    uint64_t value;
  };

  // Seeded with getGlobalUInt64().
  Random();
  // State = seed x M + 0x399D2694695129DE.
  explicit Random(uint64_t seed);
  explicit Random(RawState state) : state_(state.value) {}

  // One LCG step and the XSH-RR output of a state.
  static constexpr uint64_t step(uint64_t state) { return state * kMultiplier + kIncrement; }
  static constexpr uint32_t output(uint64_t state) {
    const uint32_t x = static_cast<uint32_t>((state >> 45) ^ (state >> 27));
    const uint32_t r = static_cast<uint32_t>(state >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));
  }

  // From the process-wide generator (seeded on first use, thread-safe;
  // concurrent callers never receive the same step). The 64-bit form joins
  // two steps, the first as the low half.
  static uint32_t getGlobalUInt32();
  static uint64_t getGlobalUInt64();

  // Seeds again from the process-wide generator; returns the new state.
  uint64_t reseed();

  uint64_t state() const { return state_; }

  // Output of the state, then one step.
  uint32_t nextUInt32();
  // Two steps: low half first.
  uint64_t nextUInt64();
  // One output x 2^-32 rounded to float: [0, 1], 1.0 only for outputs close
  // to 2^32.
  float nextFloat();
  // A value between a and b (either order), both ends possible.
  float nextFloatInRange(float a, float b);
  // A 64-bit value x 2^-64: [0, 1], 1.0 only for the largest values.
  double nextDouble();
  // A value between a and b (either order), clamped to them.
  double nextDoubleInRange(double a, double b);
  // An integer between a and b, both included, a and b in either order.
  int64_t nextInRange(int64_t a, int64_t b);

  // The type name the reflection layer shows for the generator type.
  static const char* getReflectionName() { return "Random"; }
  // The reflection layer's text conversion: an empty text answers false and
  // leaves `out` alone; any other text (its content is not read) stores a
  // generator seeded from the process-wide one and answers true.
  static bool fromText(std::string_view text, Random& out);

 private:
  uint64_t state_;
};

}  // namespace ZVT
