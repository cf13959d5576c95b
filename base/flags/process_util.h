// Small process utilities of the fatal path and its callers.
#pragma once

#include <cstdint>

namespace ZVT {

// True when the process is being traced (a debugger is attached).
bool isDebuggerAttached();

// The process id.
int64_t getProcessId();

// The calling thread's handle (its POSIX thread identity). Log lines and
// history records print its low bits as the thread field.
uint64_t getCurrentThreadHandle();

// Sleeps for `milliseconds` / 1000 seconds through the runtime's sleep (a
// task-kernel routine parks instead of blocking its worker).
void sleepMilliseconds(uint32_t milliseconds);

// 1 "x86", 2 "x86_64", 3 "arm64", 4 "armv7", 5 "wasm32", else "unknown".
const char* getArchitectureName(int code);

}  // namespace ZVT
