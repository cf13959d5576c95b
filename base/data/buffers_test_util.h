// Test helpers of the buffers: a private cache home for the process, file
// contents and modes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/test_temp_folder.h"

namespace ZVT::testing {

// Points $XDG_CACHE_HOME at a fresh folder, once per process and before the
// temporary root is first computed; the folder goes at exit.
inline const std::string& testCacheHome() {
  static const ZVT::test::TempFolder home("zvt-cache-home");
  [[maybe_unused]] static const bool pointed =
      ::setenv("XDG_CACHE_HOME", home.path().c_str(), 1) == 0;
  return home.path();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Permission bits of a path (links not followed).
inline unsigned modeOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return ~0u;
  return status.st_mode & 07777;
}

// A byte pattern that differs at every offset modulo 2^32 of 8-byte words.
inline uint8_t patternByte(uint64_t offset) {
  uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset & 7)));
}

}  // namespace ZVT::testing
