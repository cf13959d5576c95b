#include "base/flags/crash.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/tasks/thread.h"

ZVT_FFLAG(DebugForceTerminateOnZvtCrash, false)
// Comma-separated decimal hashes of asserts to ignore once flags are loaded.
ZVT_FSTRING(DisabledAsserts, "")

namespace ZVT {
namespace {

const char* const kCrashTypeNames[] = {
    "HardAssert",
    "OutOfMemory",
    "OutOfMemoryGraphics",
    "HangDetected",
    "ExplicitTerminate",
    "UnhandledException",
    "FatalRuntimeError",
    "SoftAssert",
    "DeviceRemovedGraphics",
    "RenderViewNullGraphics",
    "InvalidFault",
};

// The fatal path's log line: level 6, threshold 3, on the "Unknown" channel.
constexpr uint64_t kCrashChannel = 6 | (3 << 8);
constexpr const char* kCrashChannelName = "Unknown";

constinit std::atomic<CrashCallback> g_crashCallback{nullptr};
constinit std::terminate_handler g_previousTerminate = nullptr;

// How deep the calling thread is in the fatal path. A hook or sink that
// fails while a crash is reported comes back here; the second pass only
// writes standard error and stops, instead of recursing until the stack is
// gone.
thread_local int t_crashDepth = 0;

TVQ::LocalSlot& crashContextSlot() {
  static TVQ::LocalSlot slot([](void* cell) { *static_cast<const char**>(cell) = nullptr; },
                             sizeof(const char*), alignof(const char*),
                             [](void* cell, TVQ::LocalSlot::Init init) {
                               if (init != nullptr) init(cell);
                             });
  return slot;
}

const char*& crashContextCell() { return *static_cast<const char**>(crashContextSlot().get()); }

void writeCrashText(const char* name, const char* detail) {
  // One locked run of writes, so that concurrent crashes do not interleave,
  // and no buffer whose size could cut a long detail.
  flockfile(stderr);
  if (name != nullptr && name[0] != '\0') {
    std::fputs("ZVTCRASH: ", stderr);
    std::fputs(name, stderr);
    if (detail != nullptr && detail[0] != '\0') {
      std::fputs(" (", stderr);
      std::fputs(detail, stderr);
      std::fputc(')', stderr);
    }
    std::fputc('\n', stderr);
  } else {
    std::fputs("ZVTCRASH\n", stderr);
  }
  std::fflush(stderr);
  funlockfile(stderr);
}

[[noreturn]] void stopProcess() {
  if (Flag::areFlagsLoaded() && FFlag::DebugForceTerminateOnZvtCrash.get()) std::abort();
  // Ends the process with SIGTRAP unless a debugger takes it; should the
  // debugger let execution go on, abort.
  __asm__ volatile("int3");
  std::abort();
}

struct DepthGuard {
  DepthGuard() { ++t_crashDepth; }
  ~DepthGuard() { --t_crashDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

[[noreturn]] void crashUnhandled(const std::string& detail) {
  crash(CrashType::UnhandledException, detail.c_str());
}

// Installs the terminate handler and makes the crash-context slot before
// main runs.
struct FatalPathSetUp {
  FatalPathSetUp() {
    g_previousTerminate = std::set_terminate(&onTerminate);
    (void)crashContextSlot();
  }
} g_fatalPathSetUp;

}  // namespace

const char* crashTypeName(CrashType type) {
  uint32_t index = static_cast<uint32_t>(type);
  if (index > 10) index = 10;
  return kCrashTypeNames[index];
}

void crash(CrashType type, const char* detail) { crashWithName(crashTypeName(type), detail); }

void crashWithName(const char* name, const char* detail) {
  DepthGuard depth;
  if (t_crashDepth == 1) {
    if (CrashCallback hook = g_crashCallback.load(std::memory_order_acquire)) hook(name, detail);
    const bool named = name != nullptr && name[0] != '\0';
    const bool detailed = detail != nullptr && detail[0] != '\0';
    if (named && detailed)
      FLog::logPrintf(kCrashChannel, kCrashChannelName, "[LOGCHANNELS + 1] ZVTCRASH: %s (%s)", name,
                      detail);
    else if (named)
      FLog::logPrintf(kCrashChannel, kCrashChannelName, "[LOGCHANNELS + 1] ZVTCRASH: %s", name);
    else
      FLog::logPrintf(kCrashChannel, kCrashChannelName, "%s", "[LOGCHANNELS + 1] ZVTCRASH");
  }
  writeCrashText(name, detail);
  stopProcess();
}

void crashWithContext(CrashType type, const char* context, const char* detail) {
  const char*& cell = crashContextCell();
  struct Restore {
    const char*& cell;
    const char* previous;
    ~Restore() { cell = previous; }
  } restore{cell, cell};
  cell = context;
  crash(type, detail);
}

const char* getCrashContext() { return crashContextCell(); }

CrashCallback setCrashCallback(CrashCallback callback) {
  return g_crashCallback.exchange(callback, std::memory_order_acq_rel);
}

CrashCallback getCrashCallback() { return g_crashCallback.load(std::memory_order_acquire); }

void onTerminate() {
  try {
    const std::exception_ptr current = std::current_exception();
    if (current == nullptr) crash(CrashType::ExplicitTerminate, "");
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc& e) {
      crash(CrashType::OutOfMemory, typeid(e).name());
    } catch (const std::exception& e) {
      std::string detail;
      try {
        detail = fmt::format("{} {}", typeid(e).name(), e.what());
      } catch (...) {
        crash(CrashType::UnhandledException, typeid(e).name());
      }
      crashUnhandled(detail);
    } catch (const boost::exception& e) {
      crashUnhandled(fmt::format("{} {}", typeid(e).name(), boost::diagnostic_information(e)));
    } catch (const std::string& text) {
      crash(CrashType::UnhandledException, text.c_str());
    } catch (const char* text) {
      crash(CrashType::UnhandledException, text);
    } catch (int code) {
      crashUnhandled(fmt::format("Error code thrown: {}", code));
    } catch (...) {
      // Foreign exceptions (no Objective-C runtime here) have nothing more to
      // say about themselves.
      crash(CrashType::UnhandledException, "");
    }
  } catch (...) {
    std::abort();
  }
  std::abort();
}

}  // namespace ZVT
