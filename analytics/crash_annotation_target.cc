#include "analytics/crash_annotation_target.h"

#include <atomic>

namespace ZVT {

namespace {

// Constant-initialised, so that an installer running at static
// initialisation of another unit finds it ready.
constinit std::atomic<CrashAnnotationTarget> g_target{nullptr};

}  // namespace

void setCrashAnnotationTarget(CrashAnnotationTarget target) {
  g_target.store(target, std::memory_order_release);
}

CrashAnnotationTarget getCrashAnnotationTarget() {
  return g_target.load(std::memory_order_acquire);
}

}  // namespace ZVT
