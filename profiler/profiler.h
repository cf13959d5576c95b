// The profiler's side of the scope interface (base/tasks/profiler.h): the
// entry points it installs at static initialisation, and the word it
// publishes for the interface's inline test.
#pragma once

#include <cstdint>

namespace ZVT::Profiler {

// Recomputes the active group mask from the switches and masks, stores it
// in the state and publishes it to the interface (0 under the kill switch).
// The frame update runs it; so may a caller that changed a switch and
// cannot wait for the next frame.
uint64_t publishActiveGroups();

// Whether the kill switch is on: FFlag DebugDisableOnScreenProfiler, read
// only once the flags are loaded.
bool isKilled();

}  // namespace ZVT::Profiler
