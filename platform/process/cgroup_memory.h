// The memory limit the kernel enforces on this process through its control
// group: the kernel's OOM killer ends the process when the group's usage
// reaches it, whatever the host has free, so memory figures that should
// tell how much room the process has must be capped by it.
//
// The process's memory cgroup comes from /proc/self/cgroup and the cgroup
// mounts of /proc/self/mountinfo: the unified hierarchy (cgroup v2:
// memory.max, memory.current) or, on hybrid hosts whose memory controller is
// still on a v1 hierarchy, that one (memory.limit_in_bytes,
// memory.usage_in_bytes). Every group from the process's own up to the
// hierarchy's root may set a limit; the smallest one holds.
//
// Readers take a root folder that is put before every path they read
// ("" for the real system), so that tests can hand them a tree of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZVT::platform {

// The limit that holds and the usage of the group that sets it, in bytes.
struct CgroupMemoryLimit {
  uint64_t limit = 0;
  uint64_t usage = 0;
  // The folder of the limiting group as read (under the root), and the
  // hierarchy's version (2, or 1 on hybrid hosts).
  std::string folder;
  int version = 0;
};

// The folders of the process's memory cgroup chain, the process's own
// group first and the hierarchy's root last, with the hierarchy's version;
// empty when the process has no memory cgroup that can be found.
struct CgroupMemoryChain {
  std::vector<std::string> folders;
  int version = 0;
};
CgroupMemoryChain findMemoryCgroupChain(const std::string& root = "");

// The smallest limit along the chain with its group's usage. None when no
// group sets a limit ("max", or v1's page-rounded "no limit" near 2^63), or
// when a limiting group's files cannot be read or hold no number: the
// caller then keeps the host's figures.
std::optional<CgroupMemoryLimit> readMemoryLimit(const CgroupMemoryChain& chain);

// findMemoryCgroupChain then readMemoryLimit.
std::optional<CgroupMemoryLimit> findMemoryLimit(const std::string& root = "");

// The usage file of one group of the chain ("memory.current" for v2,
// "memory.usage_in_bytes" for v1); false when it cannot be read.
bool readMemoryUsage(const std::string& folder, int version, uint64_t* usage);

}  // namespace ZVT::platform
