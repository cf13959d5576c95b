// Test support: the kernel's and the C library's own answers (sysinfo,
// sysconf), as references for the figures the system code reads elsewhere
// (/proc, /sys).
#pragma once

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>

namespace ZVT::platform::testing {

// Memory and swap in bytes, as sysinfo(2) gives them.
struct KernelMemory {
  uint64_t totalRam = 0;
  uint64_t totalSwap = 0;
};
// False with errno set on failure.
inline bool readKernelMemory(KernelMemory* out) {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return false;
  out->totalRam = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  out->totalSwap = static_cast<uint64_t>(info.totalswap) * info.mem_unit;
  return true;
}

// sysconf(_SC_NPROCESSORS_ONLN): the processors online now.
inline long sysconfOnlineProcessors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace ZVT::platform::testing
