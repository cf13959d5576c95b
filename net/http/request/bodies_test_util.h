// Test support of the HTTP client: bodies shaped like those it posts, and
// bytes that do not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZVT::Http::testing {

// Text shaped like the bodies the client posts (telemetry batches, JSON):
// repetitive keys, varying numbers.
inline std::string jsonLikeText(size_t size, uint64_t seed = 1) {
  std::string text;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += "{\"event\":\"ClientStats\",\"session\":" + std::to_string(state >> 40) +
            ",\"fps\":" + std::to_string((state >> 20) % 240) + ",\"ok\":true},";
  }
  text.resize(size);
  return text;
}

// Bytes from a xorshift generator: no compressor makes them smaller.
inline std::string randomBytes(size_t size, uint64_t seed = 3) {
  std::string bytes(size, '\0');
  uint64_t state = seed != 0 ? seed : 3;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

}  // namespace ZVT::Http::testing
