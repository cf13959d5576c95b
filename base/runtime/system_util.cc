#include "base/runtime/system_util.h"

#include "platform/cpu.h"
#include "platform/process_info.h"

namespace ZVT::SystemUtil {

bool isDebuggerAttached() { return platform::isBeingTraced(); }

namespace detail {

uint32_t cpuCapabilitiesFrom(uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                             uint64_t savedRegisterState) {
  constexpr uint64_t kSavesYmm = 0x6;   // SSE and AVX state
  constexpr uint64_t kSavesZmm = 0xE6;  // the same and the three AVX-512 states
  uint32_t mask = 0;
  if (leaf1Edx & (1u << 25)) mask |= kCpuSse;
  if (leaf1Ecx & (1u << 19)) mask |= kCpuSse41;
  const bool avxUsable =
      (leaf1Ecx & (1u << 28)) != 0 && (savedRegisterState & kSavesYmm) == kSavesYmm;
  if (avxUsable) {
    mask |= kCpuAvx;
    if (leaf7Ebx & (1u << 5)) mask |= kCpuAvx2;
  }
  if ((leaf7Ebx & (1u << 16)) != 0 && (savedRegisterState & kSavesZmm) == kSavesZmm)
    mask |= kCpuAvx512;
  return mask;
}

}  // namespace detail

uint32_t getCpuCapabilities() {
  static const uint32_t mask = [] {
    platform::CpuidRegisters basic;
    platform::CpuidRegisters extended;
    if (!platform::cpuid(1, 0, basic)) return 0u;
    platform::cpuid(7, 0, extended);  // absent leaf: zeroes, no extended bits
    return detail::cpuCapabilitiesFrom(basic.ecx, basic.edx, extended.ebx,
                                       platform::osSavedRegisterState());
  }();
  return mask;
}

}  // namespace ZVT::SystemUtil
