// What telemetry reports about the build and the machine: the processor's
// capability list and the two constant build strings; beside them a
// process-wide switch.
#pragma once

#include <cstdint>
#include <string>

namespace ZVT {

// The names of the capabilities of ZVT::SystemUtil::getCpuCapabilities(),
// joined with ",", in the order SSE, AVX, AVX2, AVX512, NEON, VFPv4, ARMv8.2,
// ARMv8.2-DotProd, SSE41.
std::string getCapabilityList();
// The same for any capability mask; empty for a mask without known bits.
std::string capabilityListOf(uint32_t mask);

// The program's version text.
inline constexpr const char kProgramVersion[] = "0.748.0.7481526";

// "Vantry".
const char* getBuildEdition();
// "Release".
const char* getBuildConfiguration();

// A process-wide boolean, false until set; any thread.
void setProcessSwitch(bool on);
bool getProcessSwitch();

}  // namespace ZVT
