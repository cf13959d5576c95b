/*
 * Turns a processor capability mask into a comma-separated list by walking one fixed table, so the
 * output order comes from the table and not from the bit values. The machine's own list is that
 * same function applied to the mask SystemUtil reports. Beside it stand two constant strings and
 * one atomic flag shared by all threads.
 */
#include "base/data/build_info.h"

#include <atomic>

#include "base/runtime/system_util.h"

namespace ZVT {
namespace {

struct CapabilityName {
  uint32_t bit;
  const char* name;
};

// The reporting order, which is not the order of the bits.
constexpr CapabilityName kCapabilityNames[] = {
    {SystemUtil::kCpuSse, "SSE"},        {SystemUtil::kCpuAvx, "AVX"},
    {SystemUtil::kCpuAvx2, "AVX2"},      {SystemUtil::kCpuAvx512, "AVX512"},
    {SystemUtil::kCpuNeon, "NEON"},      {SystemUtil::kCpuVfpv4, "VFPv4"},
    {SystemUtil::kCpuArmv82, "ARMv8.2"}, {SystemUtil::kCpuArmv82DotProd, "ARMv8.2-DotProd"},
    {SystemUtil::kCpuSse41, "SSE41"},
};

std::atomic<bool> g_processSwitch{false};

}  // namespace

std::string capabilityListOf(uint32_t mask) {
  std::string list;
  for (const CapabilityName& entry : kCapabilityNames) {
    if ((mask & entry.bit) == 0) continue;
    // The comma goes before every name but the first, so no trailing one needs removing.
    if (!list.empty()) list += ',';
    list += entry.name;
  }
  return list;
}

std::string getCapabilityList() { return capabilityListOf(SystemUtil::getCpuCapabilities()); }

const char* getBuildEdition() { return "Vantry"; }
const char* getBuildConfiguration() { return "Release"; }

// Relaxed order keeps the flag itself atomic but publishes no other data written before it.
void setProcessSwitch(bool on) { g_processSwitch.store(on, std::memory_order_relaxed); }
bool getProcessSwitch() { return g_processSwitch.load(std::memory_order_relaxed); }

}  // namespace ZVT
