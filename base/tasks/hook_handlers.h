// The base library's handlers in the kernel's hook table. They turn kernel
// panics into the crash path, prepare every kernel worker thread (name,
// floating-point mode, hang monitoring, profiler registration) and turn
// routine scheduling into profiler scopes of the group "Runtime". A guard
// stops a handler from being re-entered on the same thread.
#pragma once

#include <cstdint>

namespace STM {
struct Context;
}

// A kernel diagnostic ends the process through the crash path: OutOfMemory
// when the message mentions "out of memory", FatalRuntimeError otherwise. A
// panic raised while the same thread is already in here exits at once with
// status 1000.
extern "C" void ZVT_onPanic(const char* message);
extern "C" void ZVT_onThreadStart(const char* name);
extern "C" void ZVT_onThreadStop(const char* name);
extern "C" void ZVT_onParkBegin(bool worker, STM::Context* context);
extern "C" void ZVT_onParkEnd(bool worker, STM::Context* context);
extern "C" void ZVT_onRoutineStart(uint64_t thread, void* scope, bool background,
                                   const char* label);
extern "C" void ZVT_onRoutineEnd(uint64_t thread, void* scope);
extern "C" void ZVT_onRoutineSwitch(uint64_t thread, int suspending, void* holder,
                                    STM::Context* context, const char* awaited);
extern "C" void ZVT_onSplit(int enter, void* scope, const char* label);

namespace ZVT {
namespace HookHandlers {
// The calling thread's handler-callback depth.
int32_t callbackDepth();
}  // namespace HookHandlers
}  // namespace ZVT
