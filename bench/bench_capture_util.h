// What the capture benchmarks share: a scratch folder of their own, removed
// at exit, and capture-like bytes to write.
#pragma once

#include <cstdint>
#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <string>

#include "bench/bench_random.h"

namespace zvt_bench {

// A folder made once under $TMPDIR when set (a tmpfs there takes the disk's
// writeback out of both sides), else /tmp, named from `prefix`.
inline const std::string& captureBenchFolder(const char* prefix) {
  static const std::string folder = [prefix] {
    const char* base = std::getenv("TMPDIR");
    static std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
    });
    return pattern;
  }();
  return folder;
}

// `size` capture-like bytes: runs of repeated records among noise, so that
// LZ4 finds about what it finds in a real capture.
inline std::string captureLikeBytes(size_t size) {
  std::string out(size, '\0');
  Random random{0x9E3779B97F4A7C15};
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t noise = random.next();
    const uint64_t word = (i / 8) % 4 == 0 ? noise : (i / 64) * 0x10001;
    for (size_t b = 0; b < 8 && i + b < out.size(); ++b)
      out[i + b] = static_cast<char>(word >> (8 * b));
  }
  return out;
}

}  // namespace zvt_bench
