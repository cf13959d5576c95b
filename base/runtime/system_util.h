// Process and machine facts the runtime asks of the operating system.
#pragma once

#include <cstdint>

namespace ZVT::SystemUtil {

// True when a debugger (any tracer) is attached to this process; a query
// that fails counts as not attached. Safe on the fatal path: no allocation,
// no lock.
bool isDebuggerAttached();

// Bits of the processor capability mask.
enum CpuCapability : uint32_t {
  kCpuSse = 0x1,
  kCpuAvx = 0x2,
  kCpuAvx2 = 0x4,
  kCpuAvx512 = 0x8,
  kCpuSse41 = 0x10,
  kCpuNeon = 0x100,
  kCpuVfpv4 = 0x200,
  kCpuArmv82 = 0x400,
  kCpuArmv82DotProd = 0x800,
};

// The capabilities of this processor that programs may use, as CpuCapability
// bits: an AVX kind counts only when the operating system also saves its
// registers. Read on the first call, then kept; any thread.
uint32_t getCpuCapabilities();

namespace detail {
// The mask for the registers of identification leaves 1 and 7 (sub-leaf 0)
// and the saved-register-state word (see platform/cpu.h).
uint32_t cpuCapabilitiesFrom(uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                             uint64_t savedRegisterState);
}  // namespace detail

}  // namespace ZVT::SystemUtil
