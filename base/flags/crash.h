// The single fatal path of the system. Every fatal exit names its kind, is
// written to standard error and stops the process.
#pragma once

#include <cstdint>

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

// The name of a crash type; values above 10 are InvalidFault.
const char* crashTypeName(CrashType type);

// Reports the failure and stops the process. Never returns.
[[noreturn]] void crash(CrashType type, const char* detail);
[[noreturn]] void crashWithName(const char* name, const char* detail);

}  // namespace ZVT
