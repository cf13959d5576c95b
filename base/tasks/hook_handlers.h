// The base library's handlers in the kernel's hook table.
#pragma once

// A kernel diagnostic ends the process through the crash path: OutOfMemory
// when the message mentions "out of memory", FatalRuntimeError otherwise. A
// panic raised while the same thread is already in here exits at once with
// status 1000.
extern "C" void ZVT_onPanic(const char* message);
