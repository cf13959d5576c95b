#include "base/runtime/system_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ZVT::SystemUtil {
namespace {

// The feature words of the first processor in /proc/cpuinfo (the kernel's
// own reading, which already leaves out what the kernel does not enable).
std::set<std::string> kernelCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(CpuCapabilities, MatchTheKernelsReading) {
  const std::set<std::string> flags = kernelCpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no x86 feature list in /proc/cpuinfo";
  const uint32_t mask = getCpuCapabilities();
  const struct {
    uint32_t bit;
    const char* flag;
  } features[] = {{kCpuSse, "sse"},
                  {kCpuAvx, "avx"},
                  {kCpuAvx2, "avx2"},
                  {kCpuAvx512, "avx512f"},
                  {kCpuSse41, "sse4_1"}};
  for (const auto& f : features) EXPECT_EQ((mask & f.bit) != 0, flags.count(f.flag) == 1) << f.flag;
  EXPECT_EQ(mask & (kCpuNeon | kCpuVfpv4 | kCpuArmv82 | kCpuArmv82DotProd), 0u);
  EXPECT_EQ(getCpuCapabilities(), mask) << "read once, then kept";
}

TEST(CpuCapabilities, VectorKindsNeedTheOperatingSystemToSaveTheirRegisters) {
  constexpr uint32_t kSse = 1u << 25, kSse41 = 1u << 19, kAvx = 1u << 28;  // leaf 1
  constexpr uint32_t kAvx2 = 1u << 5, kAvx512F = 1u << 16;                 // leaf 7
  const struct {
    uint32_t ecx, edx, ebx7;
    uint64_t saved;
    uint32_t mask;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {kSse41, kSse, 0, 0x3, kCpuSse | kCpuSse41},
      {kAvx, kSse, kAvx2, 0x7, kCpuSse | kCpuAvx | kCpuAvx2},
      {kAvx, kSse, kAvx2, 0x3, kCpuSse},  // YMM state not saved
      {0, kSse, kAvx2, 0x7, kCpuSse},     // AVX2 bit without AVX
      {kAvx, kSse, kAvx2 | kAvx512F, 0xE7, kCpuSse | kCpuAvx | kCpuAvx2 | kCpuAvx512},
      {kAvx, kSse, kAvx2 | kAvx512F, 0x7, kCpuSse | kCpuAvx | kCpuAvx2},  // ZMM not saved
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::cpuCapabilitiesFrom(c.ecx, c.edx, c.ebx7, c.saved), c.mask)
        << std::hex << c.ecx << ' ' << c.ebx7 << ' ' << c.saved;
}

}  // namespace
}  // namespace ZVT::SystemUtil
