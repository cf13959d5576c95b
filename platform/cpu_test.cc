#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <fstream>
#include <string>

namespace ZVT::platform {
namespace {

TEST(Cpu, CurrentCpuIsOneWeMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int i = 0; i < 100; ++i) {
    const int cpu = currentCpu();
    ASSERT_GE(cpu, 0);
    ASSERT_LT(cpu, CPU_SETSIZE);
    EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << cpu;
  }
}

TEST(Cpu, OnlineCountCoversTheProcessorsWeMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_GE(onlineProcessorCount(), CPU_COUNT(&allowed));
  EXPECT_GE(onlineProcessorCount(), 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string cpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

TEST(Cpu, IdentificationMatchesTheKernelsReading) {
  const std::string vendor = cpuinfoValue("vendor_id");
  if (vendor.empty()) GTEST_SKIP() << "not an x86 processor";
  CpuidRegisters leaf0;
  ASSERT_TRUE(cpuid(0, 0, leaf0));
  char name[13] = {};
  std::memcpy(name, &leaf0.ebx, 4);
  std::memcpy(name + 4, &leaf0.edx, 4);
  std::memcpy(name + 8, &leaf0.ecx, 4);
  EXPECT_EQ(vendor, name);

  CpuidRegisters leaf1;
  ASSERT_TRUE(cpuid(1, 0, leaf1));
  const uint32_t family = (leaf1.eax >> 8) & 0xF;
  const uint32_t shownFamily = family == 0xF ? family + ((leaf1.eax >> 20) & 0xFF) : family;
  EXPECT_EQ(cpuinfoValue("cpu family"), std::to_string(shownFamily));

  // A leaf far beyond the highest basic leaf is not reported.
  CpuidRegisters beyond{1, 2, 3, 4};
  EXPECT_FALSE(cpuid(leaf0.eax + 1, 0, beyond));
  EXPECT_EQ(beyond.eax | beyond.ebx | beyond.ecx | beyond.edx, 0u);

  // When XSAVE is on, the operating system saves at least the x87 and SSE
  // state.
  if (osSavedRegisterState() != 0) {
    EXPECT_EQ(osSavedRegisterState() & 0x3, 0x3u);
  }
}

// The kernel marks an invariant counter in its flags as constant and
// nonstop, from the same bit.
TEST(Cpu, InvariantCounterMatchesTheKernelsFlags) {
  const std::string flags = " " + cpuinfoValue("flags") + " ";
  if (hasInvariantTsc()) {
    EXPECT_NE(flags.find(" constant_tsc "), std::string::npos);
    EXPECT_NE(flags.find(" nonstop_tsc "), std::string::npos);
  } else {
    EXPECT_EQ(flags.find(" nonstop_tsc "), std::string::npos);
  }
}

}  // namespace
}  // namespace ZVT::platform
