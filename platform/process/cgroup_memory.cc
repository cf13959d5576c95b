#include "platform/process/cgroup_memory.h"

namespace ZVT::platform {

CgroupMemoryChain findMemoryCgroupChain(const std::string&) { return {}; }

std::optional<CgroupMemoryLimit> readMemoryLimit(const CgroupMemoryChain&) { return std::nullopt; }

std::optional<CgroupMemoryLimit> findMemoryLimit(const std::string& root) {
  return readMemoryLimit(findMemoryCgroupChain(root));
}

bool readMemoryUsage(const std::string&, int, uint64_t*) { return false; }

}  // namespace ZVT::platform
