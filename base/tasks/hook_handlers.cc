#include "base/tasks/hook_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/flags/crash.h"
#include "base/tasks/hooks.h"

namespace {

// Per OS thread: a panic inside the panic path must not recurse.
thread_local int t_panicDepth = 0;

}  // namespace

extern "C" void ZVT_onPanic(const char* message) {
  if (t_panicDepth++ != 0) std::_Exit(1000);
  const char* text = message != nullptr ? message : "";
  ZVT::CrashType kind = std::strstr(text, "out of memory") != nullptr
                            ? ZVT::CrashType::OutOfMemory
                            : ZVT::CrashType::FatalRuntimeError;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "TVQ - panic: %s", text);
  ZVT::crash(kind, buffer);
}

namespace STM {

HookTable g_hooks = {
    &ZVT_onPanic, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace STM
