// Per-thread services the scheduler, the pools and the kernel hooks need of
// the runtime core that it does not offer yet: thread naming, the hung-worker
// monitor's records and the lock-releasing condition waits. Each is the
// least its callers rely on; the runtime core's own forms replace them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/runtime/tvq_lock.h"

namespace ZVT {

// Names the calling OS thread: a thread-local copy of at most 31 characters
// and the system name, which Linux cuts to 15 characters.
void setCurrentThreadName(const char* name);
// The calling OS thread's name as last set here ("" when never set).
const char* getCurrentThreadName();

// The hung-worker monitor's per-thread records.
class WorkerMonitor {
 public:
  struct Record {
    std::atomic<bool> busy{false};
    std::atomic<uint64_t> changes{0};
  };

  // Claims the calling thread's record (the same one when called again).
  static Record* registerCurrentThread();
  // The calling thread's record, null when not registered.
  static Record* getThreadRecord();
  static void markBusy(Record* record);
  static void markIdle(Record* record);
  static void unregisterThread(Record* record);
  // Threads registered and not yet unregistered.
  static int64_t registeredCount();

  // Marks the calling thread's record busy or idle for the scope and
  // restores the previous mark afterwards.
  class ScopedState {
   public:
    explicit ScopedState(bool busy);
    ~ScopedState();
    ScopedState(const ScopedState&) = delete;
    ScopedState& operator=(const ScopedState&) = delete;

   private:
    Record* record_;
    bool previous_ = false;
  };
};

}  // namespace ZVT

namespace TVQ {

// Reads the condition's generation, releases the lock, waits until notified
// or the deadline, and re-takes the lock. True when the wait timed out.
bool waitUntilWithLock(Condition& condition, UniqueLock<Mutex>& lock, uint64_t deadline);

// Returns at once when the predicate holds; otherwise waits (as above) and
// re-checks after every wake-up until it holds or the deadline passes.
// True when the predicate holds on return.
template <typename P>
bool waitUntilLocked(Condition& condition, UniqueLock<Mutex>& lock, uint64_t deadline,
                     P&& predicate) {
  while (!predicate()) {
    if (waitUntilWithLock(condition, lock, deadline)) return predicate();
  }
  return true;
}

}  // namespace TVQ
