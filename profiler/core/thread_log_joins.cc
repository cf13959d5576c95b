// Weak stand-ins for what the thread logs and scopes call of the label
// buffer, the frame records and the scope pool, which live in their own
// units: a linked unit's definition replaces each.
#include "base/runtime/memory.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/scope_entry.h"

__attribute__((weak)) void MicroProfileLabel(MicroProfileTimerToken, const char*) {}
__attribute__((weak)) void MicroProfileLogExtended(uint32_t, uint64_t, const void*, uint32_t,
                                                   const char*, uint64_t*) {}
__attribute__((weak)) bool MicroProfileLabelBufferExists() { return false; }
__attribute__((weak)) uint32_t MicroProfileLabelBufferBytes() { return 0; }
__attribute__((weak)) char* MicroProfileAllocateLabelBuffer(uint32_t) { return nullptr; }
__attribute__((weak)) void MicroProfileFreeLabelBuffer(char*) {}
__attribute__((weak)) void MicroProfileReplaceLabelBuffer(char*, uint32_t) {}
__attribute__((weak)) void MicroProfileResetFrameLogPositions() {}
__attribute__((weak)) void MicroProfileResetFramePositions(uint32_t) {}

namespace ZVT::Profiler {
__attribute__((weak)) uint32_t profilerMemoryCategory() {
  static const uint32_t index = ZVT::Memory::registerCategory("profiler", 0);
  return index;
}
}  // namespace ZVT::Profiler
