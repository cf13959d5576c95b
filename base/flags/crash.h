// The single fatal path of the system. Every fatal exit names its kind, tells
// the installed crash hook, is logged on the log core (channel "Unknown",
// level 6), is written to standard error as "ZVTCRASH: <name> (<detail>)"
// and stops the process: with a breakpoint trap (SIGTRAP unless a debugger
// takes it), or with abort once the flags are loaded and
// FFlag::DebugForceTerminateOnZvtCrash is on.
//
// A terminate handler, installed before main, turns an exception that nobody
// caught into a fatal exit with a readable description.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FFLAG(DebugForceTerminateOnZvtCrash)

namespace ZVT {

enum class CrashType : uint32_t {
  HardAssert = 0,
  OutOfMemory = 1,
  OutOfMemoryGraphics = 2,
  HangDetected = 3,
  ExplicitTerminate = 4,
  UnhandledException = 5,
  FatalRuntimeError = 6,
  SoftAssert = 7,
  DeviceRemovedGraphics = 8,
  RenderViewNullGraphics = 9,
  InvalidFault = 10,
};

// The name of a crash type; values above 10 are "InvalidFault".
const char* crashTypeName(CrashType type);

// Reports the failure and stops the process. Any thread, any time, no lock;
// a null or empty detail is allowed. Returns only by an exception that the
// crash hook throws.
[[noreturn]] void crash(CrashType type, const char* detail);
// The same with the crash type's name given as text (null or empty allowed).
[[noreturn]] void crashWithName(const char* name, const char* detail);
// Makes `context` the calling routine's crash context for the hook to read,
// then crash(); the previous context comes back if an exception passes.
[[noreturn]] void crashWithContext(CrashType type, const char* context, const char* detail);
// The calling routine's crash context: null unless crashWithContext runs.
const char* getCrashContext();

// The crash hook: told (crash-type name, detail) first on the fatal path.
using CrashCallback = void (*)(const char* name, const char* detail);
// Store the hook and return the previous one. Meant for start-up.
CrashCallback setCrashCallback(CrashCallback callback);
CrashCallback getCrashCallback();

// The process's terminate handler (installed before main): describes the
// current exception and ends the process through crash().
[[noreturn]] void onTerminate();

}  // namespace ZVT
