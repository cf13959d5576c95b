#include "base/flags/crash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZVT {
namespace {

const char* const kCrashTypeNames[] = {
    "HardAssert",         "OutOfMemory",         "OutOfMemoryGraphics",
    "HangDetected",       "ExplicitTerminate",   "UnhandledException",
    "FatalRuntimeError",  "SoftAssert",          "DeviceRemovedGraphics",
    "RenderViewNullGraphics", "InvalidFault",
};

}  // namespace

const char* crashTypeName(CrashType type) {
  uint32_t index = static_cast<uint32_t>(type);
  if (index > 10) index = 10;
  return kCrashTypeNames[index];
}

void crash(CrashType type, const char* detail) {
  crashWithName(crashTypeName(type), detail);
}

void crashWithName(const char* name, const char* detail) {
  // Standard error is written with one call so that concurrent crashes do not
  // interleave their lines.
  char line[1200];
  if (name != nullptr && name[0] != '\0') {
    if (detail != nullptr && detail[0] != '\0')
      std::snprintf(line, sizeof line, "ZVTCRASH: %s (%s)\n", name, detail);
    else
      std::snprintf(line, sizeof line, "ZVTCRASH: %s\n", name);
  } else {
    std::snprintf(line, sizeof line, "ZVTCRASH\n");
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  // A breakpoint trap ends the process with SIGTRAP unless a debugger takes
  // it; should execution continue, abort.
  __asm__ volatile("int3");
  std::abort();
}

}  // namespace ZVT
