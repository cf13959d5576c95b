/*
 * Keeps the shared table of worker records and finds the worker that has been busy longest. A
 * thread claims a record under the table's mutex and remembers it in a thread-local cell, then
 * marks it busy or idle through atomics without the lock. The search takes the mutex, which holds
 * off claims and releases but not marks, so its answer is a snapshot.
 */
#include "base/runtime/worker_monitor.h"

#include <new>

#include "base/flags/flags_loaded.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "platform/os_thread.h"

namespace ZVT {
namespace {

struct Table {
  Table() : mutex("WorkerMonitorGuard") {}
  TVQ::Mutex mutex;
  WorkerMonitor::Record records[WorkerMonitor::kRecords];
};

// Built once in static storage and never destroyed, so threads still running during program exit
// can use the mutex and records.
Table& table() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const made = new (storage) Table();
  return *made;
}

// The record pointer of the hosting OS thread.
WorkerMonitor::Record*& threadRecordCell() {
  static TVQ::LocalValue<WorkerMonitor::Record*>* const slot =
      new TVQ::LocalValue<WorkerMonitor::Record*>();
  return slot->getScoped(0);
}

int64_t now() { return static_cast<int64_t>(Time::getRawTicks()); }

}  // namespace

WorkerMonitor::Record* WorkerMonitor::registerCurrentThread() {
  if (TVQ::this_thread::isRoutine()) return nullptr;
  Record*& cell = threadRecordCell();
  if (cell != nullptr) return cell;
  Table& t = table();
  TVQ::UniqueLock<TVQ::Mutex> hold(t.mutex);
  for (Record& record : t.records) {
    // Records are claimed and freed under the mutex, which already orders these accesses, so a
    // relaxed load is enough.
    if (record.threadId.load(std::memory_order_relaxed) != 0) continue;
    record.threadId.store(getThreadId());
    record.stamp.store(now());
    record.busy.store(0);
    if (Flag::areFlagsLoaded()) {
      // The system reports the lowest address of the stack and its size;
      // the stack grows down from lowest + size.
      void* lowest = nullptr;
      size_t size = 0;
      platform::currentStack(&lowest, &size);
      record.stackLow.store(reinterpret_cast<uint64_t>(lowest));
      // One past the last byte: lowest 0x1000 with size 0x2000 gives 0x3000.
      record.stackHigh.store(reinterpret_cast<uint64_t>(lowest) + size);
    }
    cell = &record;
    return cell;
  }
  // With the cell still null, a later call searches the table again and may find a freed record.
  cell = nullptr;
  return nullptr;
}

void WorkerMonitor::unregisterThread(Record* record) {
  if (record == nullptr || TVQ::this_thread::isRoutine()) return;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(table().mutex);
    record->stamp.store(0);
    record->busy.store(0);
    record->threadId.store(0);
  }
  // This clears the caller's cell, whichever thread the record belongs to.
  threadRecordCell() = nullptr;
}

// A record that is already busy keeps its stamp, so nested marks do not restart the busy time.
void WorkerMonitor::markBusy(Record* record) {
  if (record == nullptr || TVQ::this_thread::isRoutine() || record->busy.load() != 0) return;
  record->stamp.store(now());
  record->busy.store(1);
}

void WorkerMonitor::markIdle(Record* record) {
  if (record == nullptr || TVQ::this_thread::isRoutine() || record->busy.load() == 0) return;
  record->stamp.store(now());
  record->busy.store(0);
}

WorkerMonitor::Record* WorkerMonitor::getThreadRecord() { return threadRecordCell(); }

void WorkerMonitor::setThreadRecord(Record* record) { threadRecordCell() = record; }

// With a minimum of 100 and busy times of 80, 150 and 150, the first is skipped and the second
// wins, as an equal time does not replace it.
uint64_t WorkerMonitor::findLongestBusyThread(int64_t minimumTicks) {
  const int64_t current = now();
  Table& t = table();
  TVQ::UniqueLock<TVQ::Mutex> hold(t.mutex);
  uint64_t found = 0;
  int64_t longest = 0;
  for (const Record& record : t.records) {
    const uint64_t id = record.threadId.load();
    const int64_t stamp = record.stamp.load();
    if (id == 0 || stamp == 0 || record.busy.load() == 0) continue;
    const int64_t busyFor = current - stamp;
    if (busyFor < minimumTicks) continue;
    // The test for found lets the first candidate in even when its busy time is 0, which would not
    // exceed the initial longest.
    if (found == 0 || busyFor > longest) {
      found = id;
      longest = busyFor;
    }
  }
  return found;
}

// Does not check for a null record; isOnCurrentWorkerStack does so before calling.
bool WorkerMonitor::recordContainsAddress(const Record* record, uint64_t address) {
  return record->stackLow.load() <= address && address < record->stackHigh.load();
}

bool WorkerMonitor::isOnCurrentWorkerStack(uint64_t address) {
  const Record* record = getThreadRecord();
  return record != nullptr && recordContainsAddress(record, address);
}

WorkerMonitor::Record* WorkerMonitor::recordAt(int index) {
  return index >= 0 && index < kRecords ? &table().records[index] : nullptr;
}

// The old mark is read in the initialiser list, before the body changes it.
WorkerMonitor::ScopedState::ScopedState(Record* record, bool busy)
    : record_(record), savedBusy_(record != nullptr && record->busy.load() != 0) {
  if (busy)
    markBusy(record_);
  else
    markIdle(record_);
}

// After an idle scope inside busy work, markBusy sets a new stamp, so the busy time counts from
// the scope's end.
WorkerMonitor::ScopedState::~ScopedState() {
  if (savedBusy_)
    markBusy(record_);
  else
    markIdle(record_);
}

}  // namespace ZVT
