/*
 * Keeps a name and a monitor record for each OS thread, with one process-wide count of registered
 * records, and adds a condition wait that gives up a held lock meanwhile. A thread registers
 * before it marks itself busy or idle and unregisters at the end; without a record, marking does
 * nothing.
 */
#include "base/tasks/thread_support.h"

#include <pthread.h>

#include <cstring>

namespace ZVT {
namespace {

thread_local char t_name[32] = {0};
thread_local WorkerMonitor::Record* t_record = nullptr;
std::atomic<int64_t> g_registered{0};

}  // namespace

void setCurrentThreadName(const char* name) {
  if (name == nullptr) name = "";
  std::strncpy(t_name, name, sizeof t_name - 1);
  t_name[sizeof t_name - 1] = '\0';
  char system[16];
  std::strncpy(system, name, sizeof system - 1);
  // strncpy writes no terminator when the name fills the space, so it is set by hand. Linux
  // refuses names longer than 15 characters, hence the cut copy.
  system[sizeof system - 1] = '\0';
  pthread_setname_np(pthread_self(), system);
}

const char* getCurrentThreadName() { return t_name; }

WorkerMonitor::Record* WorkerMonitor::registerCurrentThread() {
  // A repeated call returns the existing record, so a thread is counted once.
  if (t_record == nullptr) {
    t_record = new Record;
    g_registered.fetch_add(1, std::memory_order_relaxed);
  }
  return t_record;
}

WorkerMonitor::Record* WorkerMonitor::getThreadRecord() { return t_record; }

void WorkerMonitor::markBusy(Record* record) {
  if (record == nullptr) return;
  record->busy.store(true, std::memory_order_relaxed);
  record->changes.fetch_add(1, std::memory_order_relaxed);
}

void WorkerMonitor::markIdle(Record* record) {
  if (record == nullptr) return;
  record->busy.store(false, std::memory_order_relaxed);
  record->changes.fetch_add(1, std::memory_order_relaxed);
}

void WorkerMonitor::unregisterThread(Record* record) {
  if (record == nullptr) return;
  // Cleared before the delete, so that later lookups on this thread find null.
  if (record == t_record) t_record = nullptr;
  g_registered.fetch_sub(1, std::memory_order_relaxed);
  delete record;
}

int64_t WorkerMonitor::registeredCount() { return g_registered.load(std::memory_order_relaxed); }

WorkerMonitor::ScopedState::ScopedState(bool busy) : record_(getThreadRecord()) {
  if (record_ == nullptr) return;
  previous_ = record_->busy.load(std::memory_order_relaxed);
  busy ? markBusy(record_) : markIdle(record_);
}

WorkerMonitor::ScopedState::~ScopedState() {
  if (record_ == nullptr) return;
  previous_ ? markBusy(record_) : markIdle(record_);
}

}  // namespace ZVT

namespace TVQ {

bool waitUntilWithLock(Condition& condition, UniqueLock<Mutex>& lock, uint64_t deadline) {
  // Read while the lock is still held: a notification arriving between the unlock and the wait
  // changes the generation, so the wait ends at once and the wake-up is not lost.
  const uint64_t seen = condition.getGeneration();
  lock.unlock();
  const bool timedOut =
      condition.waitUntil(deadline, [&condition, seen] { return condition.getGeneration() != seen; });
  lock.lock();
  return timedOut;
}

}  // namespace TVQ
