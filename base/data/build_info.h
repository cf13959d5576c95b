// What telemetry reports about the build and the machine: the processor's
// capability list and the two constant build strings; beside them a
// process-wide switch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ZVT {

// The names of the capabilities of ZVT::SystemUtil::getCpuCapabilities(),
// joined with ",", in the order SSE, AVX, AVX2, AVX512, NEON, VFPv4, ARMv8.2,
// ARMv8.2-DotProd, SSE41.
std::string getCapabilityList();
// The same for any capability mask; empty for a mask without known bits.
std::string capabilityListOf(uint32_t mask);

// The version of both programs: the one text that the crash handler's
// telemetry ("engineversion"), the log header, the points' tags, the
// installer's comparison with the channel's version and its bundle's
// CFBundleVersion (read from here by installer/CMakeLists.txt) all carry.
inline constexpr const char kProgramVersion[] = "0.748.0.7481526";

// The number of the `index`th dot-separated component of a version text
// (0 for a missing or empty one).
constexpr int32_t versionComponent(std::string_view text, int index) {
  size_t at = 0;
  for (; index > 0 && at < text.size(); ++at)
    if (text[at] == '.') --index;
  if (index > 0) return 0;
  int32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10 + (text[at] - '0');
  return value;
}

// The major version: the second component (748 of 0.748.0.7481526).
inline constexpr int32_t kProgramVersionMajor = versionComponent(kProgramVersion, 1);

// "Vantry".
const char* getBuildEdition();
// "Release".
const char* getBuildConfiguration();

// A process-wide boolean, false until set; any thread.
void setProcessSwitch(bool on);
bool getProcessSwitch();

}  // namespace ZVT
