// The per-frame update: the task scheduler's frame step calls
// ZVT::Profiler::frameUpdate once a frame, which lands here.
#pragma once

namespace ZVT::Profiler {

// Under the kill switch: nothing records (the interface's word is 0) and
// no frame advances. Otherwise, charged to the memory category
// "profiler": the frame flip, then the nano profiler's frame mark while
// FFlag DebugNanoProfilerEnable is on.
void frameUpdateEntry();

}  // namespace ZVT::Profiler
