// Weak stand-ins for what the thread logs and scopes call of the frame
// records and the scope pool, which live in their own units: a linked
// unit's definition replaces each.
#include "base/runtime/memory.h"
#include "profiler/core/frame_flip.h"
#include "profiler/scope_entry.h"

__attribute__((weak)) void MicroProfileResetFrameLogPositions() {}
__attribute__((weak)) void MicroProfileResetFramePositions(uint32_t) {}

namespace ZVT::Profiler {
__attribute__((weak)) uint32_t profilerMemoryCategory() {
  static const uint32_t index = ZVT::Memory::registerCategory("profiler", 0);
  return index;
}
}  // namespace ZVT::Profiler
