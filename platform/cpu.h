// Processor numbers and counts, and the processor's identification.
#pragma once

#include <cstdint>

namespace ZVT::platform {

// The number of the processor the caller runs on right now (it may move at
// any time after), or -1 when the system cannot tell.
int currentCpu();

// The number of processors online now, or -1 when the system cannot tell.
int onlineProcessorCount();

// The four registers that the processor identification instruction (cpuid)
// returns for a leaf and sub-leaf.
struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Fills `out` for (leaf, subLeaf); false, with `out` zeroed, when the
// processor does not report that leaf or is not an x86 processor.
bool cpuid(uint32_t leaf, uint32_t subLeaf, CpuidRegisters& out);

// Whether the processor's time-stamp counter runs at one constant rate in
// every power state (cpuid leaf 0x80000007, EDX bit 8), so that its
// differences measure elapsed time. False on processors that are no x86.
bool hasInvariantTsc();

// The extended control register 0: the register-state components that the
// operating system saves on a context switch (bits 1 SSE, 2 AVX, 5-7
// AVX-512). 0 when the operating system has not enabled XSAVE.
uint64_t osSavedRegisterState();

}  // namespace ZVT::platform
