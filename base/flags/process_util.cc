/*
 * Thin wrappers over the runtime and platform layers, plus a fixed table that turns an
 * architecture code into a name.
 */
#include "base/flags/process_util.h"

#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "platform/os_thread.h"
#include "platform/process/process_info.h"

namespace ZVT {

bool isDebuggerAttached() { return SystemUtil::isDebuggerAttached(); }

int64_t getProcessId() { return platform::currentProcessId(); }

uint64_t getCurrentThreadHandle() { return platform::currentThread(); }

// Dividing by 1000.0 keeps the fraction: 30 becomes 0.03 seconds, where an integer division would
// give 0.
void sleepMilliseconds(uint32_t milliseconds) { Time::sleep(milliseconds / 1000.0); }

const char* getArchitectureName(int code) {
  switch (code) {
    case 1:
      return "x86";
    case 2:
      return "x86_64";
    case 3:
      return "arm64";
    case 4:
      return "armv7";
    case 5:
      return "wasm32";
    default:
      return "unknown";
  }
}

}  // namespace ZVT
