/*
 * Publishes an immutable list of observers and calls them for each line passed in. The first add
 * or remove creates the lock and then raises `ready`; the notifier never creates the lock, and
 * gives up while `ready` is false. Writers take turns on the lock and replace the list pointer
 * whole, so a list that a notification has copied does not change while it is walked.
 */
#include "base/flags/native_log_observers.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/tasks/thread.h"

ZVT_FFLAG(DebugKZBundlerNativeLogs, false)

namespace ZVT::Log {

namespace {

using ObserverList = std::vector<NativeLogObserverHandle>;

struct ObserverState {
  TVQ::OnceFlag lockOnce{0};
  TVQ::SharedMutex* lock = nullptr;
  std::atomic<bool> ready{false};
  std::shared_ptr<const ObserverList> list;  // guarded by *lock
  TVQ::LocalValue<uint8_t> notifying;
};

ObserverState& state() {
  // Never destroyed: lines are logged while the process exits.
  static ObserverState* const s = new ObserverState();
  return *s;
}

TVQ::SharedMutex& observerLock() {
  ObserverState& s = state();
  TVQ::callOnce(s.lockOnce, [&s] {
    s.lock = new TVQ::SharedMutex("NativeLogObservers");
    // The release store pairs with the acquire load in the notifier, so a thread that sees `ready`
    // also sees `lock`.
    s.ready.store(true, std::memory_order_release);
  });
  return *s.lock;
}

}  // namespace

NativeLogObserverHandle addNativeLogObserver(NativeLogObserver observer) {
  NativeLogObserverHandle handle = std::make_shared<const NativeLogObserver>(std::move(observer));
  TVQ::SharedMutex& lock = observerLock();
  ObserverState& s = state();
  TVQ::UniqueLock<TVQ::SharedMutex> guard(lock);
  auto next = std::make_shared<ObserverList>();
  next->reserve((s.list ? s.list->size() : 0) + 1);
  if (s.list) *next = *s.list;
  next->push_back(handle);
  s.list = std::move(next);
  return handle;
}

void removeNativeLogObserver(NativeLogObserverHandle handle) {
  TVQ::SharedMutex& lock = observerLock();
  ObserverState& s = state();
  {
    TVQ::UniqueLock<TVQ::SharedMutex> guard(lock);
    if (s.list && !s.list->empty()) {
      auto next = std::make_shared<ObserverList>();
      next->reserve(s.list->size());
      for (const NativeLogObserverHandle& entry : *s.list)
        if (entry.get() != handle.get()) next->push_back(entry);
      // An emptied list becomes null, which lets a notification return false without a loop.
      if (next->empty())
        s.list.reset();
      else
        s.list = std::move(next);
    }
  }
  // `handle` keeps the observer alive while the old list is released under the lock. If this is
  // the last reference, the observer is destroyed here, with the lock free.
  handle.reset();
}

bool notifyNativeLogObservers(FLog::Channel channel, uint8_t severity, const char* line) {
  if (!Flag::areFlagsLoaded() || !FFlag::DebugKZBundlerNativeLogs.get()) return false;
  ObserverState& s = state();
  if (!s.ready.load(std::memory_order_acquire)) return false;
  uint8_t& notifying = s.notifying.get();
  if (notifying != 0) return false;
  notifying = 1;
  // Resets the mark on each way out, including a failed try-lock; otherwise later lines would be
  // dropped.
  struct Clear {
    uint8_t& flag;
    ~Clear() { flag = 0; }
  } clear{notifying};

  std::shared_ptr<const ObserverList> list;
  {
    TVQ::SharedLock guard(*s.lock, TVQ::kTryLock);
    if (!guard.ownsLock()) return false;
    list = s.list;
  }
  if (!list) return false;
  for (const NativeLogObserverHandle& observer : *list) (*observer)(channel, severity, line);
  return true;
}

}  // namespace ZVT::Log
