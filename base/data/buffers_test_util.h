// Test helpers of the buffers: a private cache home for the process and a
// scratch folder per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace ZVT::testing {

// Points $XDG_CACHE_HOME at a fresh folder, once per process and before the
// temporary root is first computed; the folder goes at exit.
inline const std::string& testCacheHome() {
  static const std::string home = [] {
    std::string model = "/tmp/zvt-cache-home-XXXXXX";
    if (!::mkdtemp(model.data())) std::abort();
    ::setenv("XDG_CACHE_HOME", model.c_str(), 1);
    static std::string removeAtExit;
    removeAtExit = model;
    std::atexit([] {
      boost::system::error_code ec;
      boost::filesystem::remove_all(removeAtExit, ec);
    });
    return model;
  }();
  return home;
}

// A scratch folder removed when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string model = "/tmp/zvt-scratch-XXXXXX";
    if (!::mkdtemp(model.data())) std::abort();
    path_ = model;
  }
  ~ScratchDir() {
    boost::system::error_code ec;
    boost::filesystem::permissions(path_, boost::filesystem::owner_all, ec);
    boost::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
