/*
 * Runs real threads through WorkerMonitor and checks what their records show: the owning thread
 * id, the busy mark and the stack bounds. Registering gives a thread its record, the marking calls
 * and ScopedState change it, and findLongestBusyThread reads the marks from another thread. The
 * two-worker test moves through numbered phases so that each query meets a settled state. Tests
 * that fill the table or load the flags run in a child process, because either effect would
 * outlast the test.
 */
#include "base/runtime/worker_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/flags/flags_loaded.h"
#include "base/runtime/thread_names.h"
#include "base/tasks/thread.h"
#include "platform/os_thread.h"

namespace {

using ZVT::WorkerMonitor;
using Record = WorkerMonitor::Record;

TEST(WorkerMonitor, LongestBusyWorkerIsFound) {
  std::atomic<int> phase{0};
  // An id of 0 means the worker has not registered yet; the main thread spins until both are set.
  std::atomic<uint64_t> ids[2] = {0, 0};
  std::atomic<Record*> records[2] = {nullptr, nullptr};
  // Raising phase only lets a worker go on, and its mark changes a little later, so the main
  // thread waits for the busy byte itself before it queries.
  auto waitBusy = [&](int index, uint8_t busy) {
    while (records[index].load()->busy.load() != busy) std::this_thread::yield();
  };
  auto worker = [&](int index) {
    Record* record = WorkerMonitor::registerCurrentThread();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(WorkerMonitor::registerCurrentThread(), record) << "a second call returns the record";
    EXPECT_EQ(WorkerMonitor::getThreadRecord(), record);
    EXPECT_EQ(record->threadId.load(), ZVT::getThreadId());
    // The record goes out before the id: the main thread waits for the ids and then follows the
    // record pointers, which must be set by then.
    records[index] = record;
    ids[index] = record->threadId.load();
    while (phase.load() < index + 1) std::this_thread::yield();
    WorkerMonitor::markBusy(record);
    while (phase.load() < 3) std::this_thread::yield();
    WorkerMonitor::markIdle(record);
    while (phase.load() < 4) std::this_thread::yield();
    WorkerMonitor::unregisterThread(record);
    EXPECT_EQ(WorkerMonitor::getThreadRecord(), nullptr);
    EXPECT_EQ(record->threadId.load(), 0u);
  };
  std::thread first(worker, 0), second(worker, 1);
  while (ids[0] == 0 || ids[1] == 0) std::this_thread::yield();
  EXPECT_EQ(WorkerMonitor::findLongestBusyThread(0), 0u) << "nobody is busy yet";
  phase = 1;  // the first marks busy
  waitBusy(0, 1);
  // The pause puts a clear gap between the two busy starts, so the first worker is the longest
  // busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  phase = 2;  // then the second
  waitBusy(1, 1);
  EXPECT_EQ(WorkerMonitor::findLongestBusyThread(0), ids[0].load());
  EXPECT_EQ(WorkerMonitor::findLongestBusyThread(int64_t{3600} * 1000000000), 0u)
      << "a minimum beyond every busy time";
  phase = 3;
  waitBusy(0, 0);
  waitBusy(1, 0);
  EXPECT_EQ(WorkerMonitor::findLongestBusyThread(0), 0u) << "both idle";
  phase = 4;
  first.join();
  second.join();
}

TEST(WorkerMonitor, ScopedStateRestoresTheMarkItFound) {
  std::thread t([] {
    Record* record = WorkerMonitor::registerCurrentThread();
    ASSERT_NE(record, nullptr);
    {
      WorkerMonitor::ScopedState busy(record, true);
      EXPECT_EQ(record->busy.load(), 1);
      {
        // The inner scope ends by putting back the 1 it found, not a fixed idle mark, so scopes
        // can nest.
        WorkerMonitor::ScopedState idle(record, false);
        EXPECT_EQ(record->busy.load(), 0);
      }
      EXPECT_EQ(record->busy.load(), 1);
    }
    EXPECT_EQ(record->busy.load(), 0);
    WorkerMonitor::ScopedState none(nullptr, true);  // no record: nothing
    WorkerMonitor::unregisterThread(record);
  });
  t.join();
}

TEST(WorkerMonitor, RoutinesDoNotRegister) {
  // Starts as a non-null marker that is never dereferenced, so a null afterwards proves that the
  // routine ran and got no record.
  Record* seen = reinterpret_cast<Record*>(1);
  TVQ::Thread routine("MonitorRoutine", [&] { seen = WorkerMonitor::registerCurrentThread(); });
  routine.join();
  EXPECT_EQ(seen, nullptr);
}

TEST(WorkerMonitorDeathTest, TableHoldsOneHundredTwentyEightWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Threads that end without unregistering keep their records.
        int registered = 0;
        for (int i = 0; i < WorkerMonitor::kRecords; ++i) {
          std::thread t([&] { registered += WorkerMonitor::registerCurrentThread() != nullptr; });
          t.join();
        }
        bool ok = registered == WorkerMonitor::kRecords;
        std::thread extra([&] {
          // With kRecords records taken, one more registration gives null, and the marking calls
          // must accept that null.
          Record* record = WorkerMonitor::registerCurrentThread();
          ok = ok && record == nullptr && WorkerMonitor::getThreadRecord() == nullptr;
          WorkerMonitor::markBusy(record);
          WorkerMonitor::markIdle(record);
        });
        extra.join();
        ok = ok && WorkerMonitor::findLongestBusyThread(0) == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The defaults of the two bools are the opposite of what the last check wants, so a probe that
// never ran cannot pass it.
struct StackProbe {
  uint64_t low = 0, high = 0;
  uint64_t frame = 0;
  bool onStack = false;
  bool aboveTop = true;
};

void* probeStack(void* arg) {
  auto* probe = static_cast<StackProbe*>(arg);
  Record* record = WorkerMonitor::registerCurrentThread();
  int local = 0;
  probe->frame = reinterpret_cast<uint64_t>(&local);
  if (record != nullptr) {
    probe->low = record->stackLow.load();
    probe->high = record->stackHigh.load();
  }
  probe->onStack = WorkerMonitor::isOnCurrentWorkerStack(probe->frame);
  probe->aboveTop = WorkerMonitor::isOnCurrentWorkerStack(probe->high + 64);
  WorkerMonitor::unregisterThread(record);
  return nullptr;
}

// One probe runs before the flags are loaded and must see bounds of 0. The second must see a range
// of 256 << 10 = 262144 bytes that holds its frame, with low included and high excluded, and the
// frame must lie less than 131072 bytes below the top.
TEST(WorkerMonitorDeathTest, StackRangeEndsAtTheTopOfAKnownStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process hands out exactly the stack asked for; the flags stay
  // loaded for good, so this runs in a child.
  EXPECT_EXIT(
      {
        const size_t kStack = size_t{256} << 10;
        StackProbe before;
        uint64_t thread = 0;
        bool ok = ZVT::platform::startThread(kStack, &probeStack, &before, &thread) == 0 &&
                  ZVT::platform::joinThread(thread) == 0;
        ok = ok && before.low == 0 && before.high == 0 && !before.onStack;  // flags not loaded
        Flag::setFlagsLoaded();
        StackProbe probe;
        ok = ok && ZVT::platform::startThread(kStack, &probeStack, &probe, &thread) == 0 &&
             ZVT::platform::joinThread(thread) == 0;
        ok = ok && probe.high - probe.low == kStack && probe.low <= probe.frame &&
             probe.frame < probe.high && probe.onStack && !probe.aboveTop;
        // The stack grows down: a frame near its start lies in the top part.
        ok = ok && probe.high - probe.frame < kStack / 2;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
