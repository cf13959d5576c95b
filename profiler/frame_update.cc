#include "profiler/frame_update.h"

#include <atomic>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/nano_frame_log.h"
#include "profiler/profiler.h"
#include "profiler/scope_entry.h"

ZVT_FFLAG(DebugNanoProfilerEnable, false)

namespace ZVT::Profiler {

void frameUpdateEntry() {
  if (isKilled()) {
    detail::g_activeWord.store(0, std::memory_order_relaxed);
    return;
  }
  const Memory::CategoryScope category(profilerMemoryCategory());
  MicroProfileFlipBody();
  if (Flag::areFlagsLoaded() && FFlag::DebugNanoProfilerEnable.get()) {
    MicroProfileFrameTimeLogMark();
  }
}

}  // namespace ZVT::Profiler
