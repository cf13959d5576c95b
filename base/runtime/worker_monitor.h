// The worker monitor: a fixed table of 128 records of worker threads (thread
// id, busy flag with the time of its last change, stack bounds) that the
// scheduler's and pools' workers update around each piece of work, so that
// the longest-busy worker can be found.
//
// Only OS threads register and mark themselves; on a task-kernel routine
// every operation that changes a record does nothing. A thread without a
// record (the table was full) is ignored by every operation. Times are
// steady-clock ticks (nanoseconds).
#pragma once

#include <atomic>
#include <cstdint>

namespace ZVT {

class WorkerMonitor {
 public:
  static constexpr int kRecords = 128;

  struct Record {
    // Time of the last registration, busy or idle mark; 0 = none.
    std::atomic<int64_t> stamp{0};
    std::atomic<uint8_t> busy{0};
    // System thread id; 0 = record free.
    std::atomic<uint64_t> threadId{0};
    // The thread's stack: [stackLow, stackHigh).
    std::atomic<uint64_t> stackLow{0};
    std::atomic<uint64_t> stackHigh{0};
  };

  // Restores the busy mark it found when it goes.
  class ScopedState {
   public:
    // Marks the record busy or idle for the scope's life.
    ScopedState(Record* record, bool busy);
    ~ScopedState();
    ScopedState(const ScopedState&) = delete;
    ScopedState& operator=(const ScopedState&) = delete;

   private:
    Record* record_;
    bool savedBusy_;
  };

  // The calling thread's record, taking a free one on first call; null on a
  // routine or when all records are taken. The stack bounds are recorded
  // once the flags are loaded.
  static Record* registerCurrentThread();
  // Frees the record and clears the calling thread's pointer.
  static void unregisterThread(Record* record);
  static void markBusy(Record* record);
  static void markIdle(Record* record);

  // The calling (hosting) thread's record, or null.
  static Record* getThreadRecord();
  static void setThreadRecord(Record* record);

  // The busy worker with the largest busy time of at least `minimumTicks`
  // (ties: the lower record); its thread id, or 0.
  static uint64_t findLongestBusyThread(int64_t minimumTicks);

  static bool recordContainsAddress(const Record* record, uint64_t address);
  // Whether the address lies on the calling thread's recorded stack.
  static bool isOnCurrentWorkerStack(uint64_t address);

  // For tests and diagnostics: record `index` of the table.
  static Record* recordAt(int index);
};

}  // namespace ZVT
