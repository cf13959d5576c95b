/*
 * Keeps the hooks a host program installs for the profiler: a screenshot function, a context label
 * and a platform text. The first is a lone atomic pointer; the other two live in slots with a
 * mutex each. Label and platform callbacks are copied out under the lock and run after its
 * release, so they may call the setters here, but one just replaced can still run.
 */
#include "profiler/export/host_hooks.h"

#include <atomic>
#include <utility>

#include "base/runtime/tvq_lock.h"

namespace {

// The release store pairs with the acquire load, so a reader of the pointer also sees what the
// installing thread wrote before it.
std::atomic<MicroProfileScreenshotCallback> gScreenshotCallback{nullptr};

struct LabelSlot {
  TVQ::Mutex mutex{"MicroProfileLabelHook"};
  std::function<std::string()> callback;  // under mutex
};

LabelSlot& labelSlot() {
  static LabelSlot* const slot = new LabelSlot;  // kept for the exit: dumps may run late
  return *slot;
}

struct PlatformInfoSlot {
  TVQ::Mutex mutex{"MicroProfilePlatformInfo"};
  std::string text;  // under mutex
  // Also under mutex, with userData: both change together, so no callback receives another's
  // pointer.
  MicroProfilePlatformInfoCallback callback = nullptr;
  void* userData = nullptr;
};

PlatformInfoSlot& platformInfoSlot() {
  static PlatformInfoSlot* const slot = new PlatformInfoSlot;  // kept for the exit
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
    // A copy keeps the callable alive if another thread replaces it during the call.
    callback = slot.callback;
  }
  return callback ? callback() : std::string();
}

void MicroProfileSetPlatformInfoText(std::string text) {
  PlatformInfoSlot& slot = platformInfoSlot();
  TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
  slot.text = std::move(text);
}

void MicroProfileSetPlatformInfoCallback(MicroProfilePlatformInfoCallback callback,
                                         void* userData) {
  PlatformInfoSlot& slot = platformInfoSlot();
  TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
  slot.callback = callback;
  slot.userData = userData;
}

std::string MicroProfileRefreshPlatformInfo() {
  PlatformInfoSlot& slot = platformInfoSlot();
  MicroProfilePlatformInfoCallback callback = nullptr;
  void* userData = nullptr;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
    callback = slot.callback;
    userData = slot.userData;
  }
  // Called outside the lock: the callback usually sets the text.
  if (callback != nullptr) callback(userData);
  TVQ::UniqueLock<TVQ::Mutex> lock(slot.mutex);
  // Copied before the lock is released; without a callback this is the text last set, or empty.
  return slot.text;
}
