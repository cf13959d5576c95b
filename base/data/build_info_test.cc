/*
 * Checks the capability list, the version parser and the process switch. The first two run through
 * tables of inputs and expected results; the switch is process-wide state, so its test depends on
 * the order of its steps.
 */
#include "base/data/build_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/runtime/system_util.h"

namespace ZVT {
namespace {

TEST(CapabilityList, NamesFollowTheReportingOrder) {
  using namespace SystemUtil;
  const struct {
    uint32_t mask;
    const char* list;
  } cases[] = {
      {0, ""},
      {kCpuSse | kCpuSse41 | kCpuAvx, "SSE,AVX,SSE41"},
      {kCpuSse41, "SSE41"},
      {kCpuAvx512 | kCpuAvx2, "AVX2,AVX512"},
      {kCpuNeon | kCpuVfpv4 | kCpuArmv82 | kCpuArmv82DotProd, "NEON,VFPv4,ARMv8.2,ARMv8.2-DotProd"},
      {0xFFFFFFFFu, "SSE,AVX,AVX2,AVX512,NEON,VFPv4,ARMv8.2,ARMv8.2-DotProd,SSE41"},
      {0x20 | 0x80 | 0x1000, ""},
  };
  // The mask is printed in hex, so a failing row can be matched to its bits.
  for (const auto& c : cases) EXPECT_EQ(capabilityListOf(c.mask), c.list) << std::hex << c.mask;
  EXPECT_EQ(getCapabilityList(), capabilityListOf(getCpuCapabilities()));
}

TEST(BuildInfo, VersionComponentsAndTheMajorVersion) {
  const struct {
    const char* text;
    int index;
    int32_t value;
  } cases[] = {
      {"0.748.0.7481526", 0, 0},
      {"0.748.0.7481526", 1, 748},
      {"0.748.0.7481526", 3, 7481526},
      {"0.748.0.7481526", 4, 0},
      {"12", 0, 12},
      {"1..3", 1, 0},
      {"1.2x.3", 1, 2},
      {"", 0, 0},
  };
  // Index 4 of a four-part version runs out of text and gives 0, "1..3" has an empty second
  // component, and "1.2x.3" stops at the x and gives 2.
  for (const auto& c : cases)
    EXPECT_EQ(versionComponent(c.text, c.index), c.value) << c.text << " #" << c.index;
  EXPECT_EQ(kProgramVersionMajor, versionComponent(kProgramVersion, 1));
  EXPECT_GT(kProgramVersionMajor, 0);
}

TEST(BuildInfo, ConstantsAndTheProcessSwitch) {
  EXPECT_STREQ(getBuildEdition(), "Vantry");
  EXPECT_STREQ(getBuildConfiguration(), "Release");
  // This holds only while nothing earlier in the process has set the switch; the last step puts it
  // back to false.
  EXPECT_FALSE(getProcessSwitch());
  setProcessSwitch(true);
  EXPECT_TRUE(getProcessSwitch());
  setProcessSwitch(false);
  EXPECT_FALSE(getProcessSwitch());
}

}  // namespace
}  // namespace ZVT
