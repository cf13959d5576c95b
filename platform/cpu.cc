#include "platform/cpu.h"

#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ZVT::platform {

int currentCpu() { return sched_getcpu(); }

int onlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : -1;
}

bool cpuid(uint32_t leaf, uint32_t subLeaf, CpuidRegisters& out) {
  out = CpuidRegisters{};
#if defined(__x86_64__) || defined(__i386__)
  // The helper checks the highest leaf of the leaf's range first.
  return __get_cpuid_count(leaf, subLeaf, &out.eax, &out.ebx, &out.ecx, &out.edx) != 0;
#else
  (void)leaf;
  (void)subLeaf;
  return false;
#endif
}

bool hasInvariantTsc() {
  constexpr uint32_t kInvariantTsc = 1u << 8;
  CpuidRegisters power;
  return cpuid(0x80000007u, 0, power) && (power.edx & kInvariantTsc) != 0;
}

uint64_t osSavedRegisterState() {
#if defined(__x86_64__) || defined(__i386__)
  constexpr uint32_t kOsXsave = 1u << 27;
  CpuidRegisters basic;
  if (!cpuid(1, 0, basic) || (basic.ecx & kOsXsave) == 0) return 0;
  // xgetbv by its encoding, so that no -mxsave is needed to build this.
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
#else
  return 0;
#endif
}

}  // namespace ZVT::platform
