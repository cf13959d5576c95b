#include "profiler/export/host_hooks.h"

#include <atomic>
#include <utility>

#include "base/runtime/tvq_lock.h"

namespace {

std::atomic<MicroProfileScreenshotCallback> gScreenshotCallback{nullptr};

struct LabelSlot {
  TVQ::Mutex mutex{"MicroProfileLabelHook"};
  std::function<std::string()> callback;  // under mutex
};

LabelSlot& labelSlot() {
  static LabelSlot* const slot = new LabelSlot;  // kept for the exit: dumps may run late
  return *slot;
}

}  // namespace

void MicroProfileSetScreenshotCallback(MicroProfileScreenshotCallback callback) {
  gScreenshotCallback.store(callback, std::memory_order_release);
}

MicroProfileScreenshotCallback MicroProfileGetScreenshotCallback() {
  return gScreenshotCallback.load(std::memory_order_acquire);
}

void MicroProfileSetServiceContextLabelCallback(std::function<std::string()> callback) {
  LabelSlot& slot = labelSlot();
  std::function<std::string()> previous;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
    previous = std::exchange(slot.callback, std::move(callback));
  }
  // The previous callable is destroyed here, outside the lock, so that its
  // destructor may set the hook again.
}

std::string MicroProfileGetServiceContextLabel() {
  LabelSlot& slot = labelSlot();
  std::function<std::string()> callback;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
    callback = slot.callback;
  }
  return callback ? callback() : std::string();
}
