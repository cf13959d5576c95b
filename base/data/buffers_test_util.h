// Test helpers of the buffers: a private cache home for the process, file
// contents, modes, links and removal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"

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
  platform::FileInfo info;
  return platform::describePath(path.c_str(), &info) == 0 ? info.permissions : ~0u;
}

// Whether something is at `path`, a symbolic link followed.
inline bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Plants a symbolic link at `link` that points at `target`; false when the
// name is taken or the folder refuses.
inline bool makeSymlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

// Removes the file (or link) at `path`; true when there was one.
inline bool removePath(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

// A byte pattern that differs at every offset modulo 2^32 of 8-byte words.
inline uint8_t patternByte(uint64_t offset) {
  uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset & 7)));
}

}  // namespace ZVT::testing
