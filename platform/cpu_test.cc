#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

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

}  // namespace
}  // namespace ZVT::platform
