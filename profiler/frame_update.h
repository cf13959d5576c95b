// The per-frame update: the task scheduler's frame step calls
// ZVT::Profiler::frameUpdate once a frame, which lands here.
#pragma once

// The host's frame hook, called once a frame after the flip; null clears
// it.
void MicroProfileSetFrameHook(void (*hook)());

// The automatic streaming capture runs once a process; tests that start it
// again forget that it ran.
void MicroProfileResetAutoCaptureStreamForTest();

namespace ZVT::Profiler {

// Under the kill switch: nothing records (the interface's word is 0) and
// no frame advances. Otherwise, charged to the memory category
// "profiler", in this order: the frame flip; the nano profiler's frame
// mark (FFlag DebugNanoProfilerEnable); the host's frame hook; one step of
// the periodic raw capture (FFlag DebugMicroProfilerAutoCaptureRawEnabled);
// the scheduled dumps that are due; the end of a toggled capture whose
// scheduled end frame has come (FFlag DebugDurationLoggerKZMilestones);
// and, while a Macroprofile stream runs, the hand-over of the new frame.
void frameUpdateEntry();

}  // namespace ZVT::Profiler
