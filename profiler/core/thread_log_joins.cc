// A weak stand-in for the memory category "profiler" that the scope pool
// registers with the profiler's start-up registrations: its definition
// replaces this one when linked.
#include "base/runtime/memory.h"
#include "profiler/scope_entry.h"

namespace ZVT::Profiler {
__attribute__((weak)) uint32_t profilerMemoryCategory() {
  static const uint32_t index = ZVT::Memory::registerCategory("profiler", 0);
  return index;
}
}  // namespace ZVT::Profiler
