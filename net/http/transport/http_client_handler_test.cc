#include "net/http/transport/http_client_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/memory.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/runtime/worker_monitor.h"
#include "base/tasks/tasks_test_util.h"

namespace ZVT {
namespace {

using test::waitFor;

// A door the test opens; every wait is bounded so that a fault cannot hang
// the test program.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool pass(double seconds = 8) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks saw: the order they ran in, the worker threads, how many
// run at once.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> order;
  std::set<uint64_t> threads;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::atomic<int> wrongContext{0};

  void enter(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex);
    order.push_back(name);
    threads.insert(getThreadId());
  }
  std::vector<std::string> orderCopy() {
    std::lock_guard<std::mutex> hold(mutex);
    return order;
  }
  size_t threadCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return threads.size();
  }
};

// The record the worker monitor keeps for a thread, or null.
WorkerMonitor::Record* monitorRecordOf(uint64_t threadId) {
  for (int i = 0; i < WorkerMonitor::kRecords; ++i) {
    WorkerMonitor::Record* record = WorkerMonitor::recordAt(i);
    if (record->threadId.load() == threadId) return record;
  }
  return nullptr;
}

// A task that records itself, checks the worker's set-up and, with a gate,
// waits at it.
HttpClientHandler::Task journaled(const std::shared_ptr<Journal>& journal, std::string name,
                                  std::shared_ptr<Gate> gate = nullptr) {
  return [journal, name, gate] {
    journal->enter(name);
    WorkerMonitor::Record* record = monitorRecordOf(getThreadId());
    const bool named = std::strcmp(getCurrentThreadName(), "HttpClientHandler") == 0;
    const bool charged =
        std::strcmp(Memory::getCategoryName(Memory::getCurrentCategory()), "http/client") == 0;
    if (!named || !charged || record == nullptr || record->busy.load() != 1)
      journal->wrongContext.fetch_add(1);
    journal->running.fetch_add(1);
    if (gate) gate->pass();
    journal->running.fetch_sub(1);
    journal->finished.fetch_add(1);
  };
}

// Destroys the handler on another thread; whether that returned in time.
bool destroyWithin(std::unique_ptr<HttpClientHandler> handler, double seconds) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread destroyer([handler = std::move(handler), done]() mutable {
    handler.reset();
    done->store(true);
  });
  if (waitFor([&] { return done->load(); }, seconds)) {
    destroyer.join();
    return true;
  }
  destroyer.detach();
  return false;
}

// Threads of any handler: the system keeps 15 bytes of "HttpClientHandler"
// (and of the start label "HttpClientWorker").
int countWorkerThreadsBySystemName() {
  int count = 0;
  for (const std::string& name : test::systemThreadNames()) {
    if (name == "HttpClientHandl" || name == "HttpClientWorke") ++count;
  }
  return count;
}

TEST(HttpClientHandler, RegistersItsMemoryCategory) {
  EXPECT_NE(httpClientMemoryCategory(), 0u);
  EXPECT_STREQ(Memory::getCategoryName(httpClientMemoryCategory()), "http/client");
}

struct FixedCase {
  uint32_t requested;
  int32_t expected;
};

class HttpClientHandlerFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(HttpClientHandlerFixed, StartsItsWorkersAtOnceAndNeverGrows) {
  const FixedCase c = GetParam();
  auto handler = std::make_unique<HttpClientHandler>(c.requested);
  EXPECT_EQ(handler->liveWorkerCount(), c.expected);

  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i <= c.expected; ++i)
    handler->post(journaled(journal, "blocked" + std::to_string(i), gate), false);
  ASSERT_TRUE(waitFor([&] { return journal->running.load() == c.expected; }, 5));

  // Saturated far longer than dynamic mode would wait; a post and the
  // waiting task would have added a worker there.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  handler->post(journaled(journal, "late"), false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal->running.load(), c.expected);
  EXPECT_EQ(handler->liveWorkerCount(), c.expected);

  gate->open();
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == c.expected + 2; }, 5));
  EXPECT_EQ(journal->threadCount(), static_cast<size_t>(c.expected));
  EXPECT_EQ(journal->wrongContext.load(), 0);
  EXPECT_EQ(handler->liveWorkerCount(), c.expected);

  // Idle workers are marked idle in the worker monitor.
  std::set<uint64_t> workers;
  {
    std::lock_guard<std::mutex> hold(journal->mutex);
    workers = journal->threads;
  }
  EXPECT_TRUE(waitFor(
      [&] {
        for (uint64_t id : workers) {
          WorkerMonitor::Record* record = monitorRecordOf(id);
          if (record == nullptr || record->busy.load() != 0) return false;
        }
        return true;
      },
      5));

  // Stopping idle workers returns: each ending worker is counted out.
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpClientHandlerFixed,
                         ::testing::Values(FixedCase{12, 8}, FixedCase{4, 4}, FixedCase{1, 1}),
                         [](const ::testing::TestParamInfo<FixedCase>& info) {
                           return "Asked" + std::to_string(info.param.requested);
                         });

TEST(HttpClientHandler, PostsInARowWakeOneWaitingWorkerEach) {
  // One wake per post: tasks posted faster than a woken worker takes them
  // must still reach every waiting worker, round after round.
  auto handler = std::make_unique<HttpClientHandler>(4);
  for (int round = 0; round < 40; ++round) {
    auto journal = std::make_shared<Journal>();
    auto gate = std::make_shared<Gate>();
    // Mostly parked again by now: the next posts have waiters to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 4; ++i) handler->post(journaled(journal, "t", gate), false);
    ASSERT_TRUE(waitFor([&] { return journal->running.load() == 4; }, 5)) << round;
    gate->open();
    ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 4; }, 5)) << round;
  }
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, DynamicModeStartsNoThreadBeforeTheFirstPost) {
  const int before = countWorkerThreadsBySystemName();
  auto handler = std::make_unique<HttpClientHandler>(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handler->liveWorkerCount(), 0);
  EXPECT_EQ(countWorkerThreadsBySystemName(), before);

  auto journal = std::make_shared<Journal>();
  handler->post(journaled(journal, "first"), false);
  EXPECT_EQ(handler->liveWorkerCount(), 1);
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 1; }, 5));
  EXPECT_EQ(journal->wrongContext.load(), 0);
  EXPECT_EQ(countWorkerThreadsBySystemName(), before + 1);
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, DynamicModeAddsAWorkerOnlyAfterSaturation) {
  auto handler = std::make_unique<HttpClientHandler>(0);
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  handler->post(journaled(journal, "long", gate), false);
  ASSERT_TRUE(waitFor([&] { return journal->running.load() == 1; }, 5));

  // The worker has been busy long enough, but the new task has not waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  handler->post(journaled(journal, "second"), false);
  EXPECT_EQ(handler->liveWorkerCount(), 1);

  // Growth is decided at a post or a dispatch, not by time alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(handler->liveWorkerCount(), 1);
  EXPECT_EQ(journal->finished.load(), 0);

  handler->post(journaled(journal, "third"), false);
  EXPECT_EQ(handler->liveWorkerCount(), 2);
  // The new worker serves the queue while the first is still held.
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 2; }, 5));
  EXPECT_EQ(journal->running.load(), 1);
  EXPECT_EQ(handler->liveWorkerCount(), 2);

  gate->open();
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 3; }, 5));
  EXPECT_EQ(journal->orderCopy(), (std::vector<std::string>{"long", "second", "third"}));
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, DynamicModeRetiresAllButTwoAfterFiveIdleSeconds) {
  auto handler = std::make_unique<HttpClientHandler>(0);
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  int posted = 0;
  const double growUntil = Time::now() + 4;
  while (handler->liveWorkerCount() < 5 && Time::now() < growUntil) {
    handler->post(journaled(journal, "load", gate), false);
    ++posted;
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  ASSERT_EQ(handler->liveWorkerCount(), 5);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == posted; }, 5));
  const double idleSince = Time::now();

  ASSERT_TRUE(waitFor([&] { return handler->liveWorkerCount() <= 2; }, 8));
  EXPECT_GE(Time::now() - idleSince, 4.5);
  // Exactly two stay: the retired workers are counted out once each.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handler->liveWorkerCount(), 2);

  // The two that stay still serve, side by side.
  auto second = std::make_shared<Journal>();
  auto secondGate = std::make_shared<Gate>();
  handler->post(journaled(second, "a", secondGate), false);
  handler->post(journaled(second, "b", secondGate), false);
  EXPECT_TRUE(waitFor([&] { return second->running.load() == 2; }, 5));
  secondGate->open();
  ASSERT_TRUE(waitFor([&] { return second->finished.load() == 2; }, 5));
  EXPECT_EQ(second->wrongContext.load(), 0);

  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, BackgroundTaskWaitsWhileTheMainQueueHoldsWork) {
  HttpClientHandler handler(1);
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  handler.post(journaled(journal, "main0", gate), false);
  ASSERT_TRUE(waitFor([&] { return journal->running.load() == 1; }, 5));

  handler.post(journaled(journal, "background"), true);
  // main1 keeps the main queue filled by posting main3 while it runs.
  HttpClientHandler* self = &handler;
  handler.post(
      [journal, self] {
        journal->enter("main1");
        self->post(journaled(journal, "main3"), false);
        journal->finished.fetch_add(1);
      },
      false);
  handler.post(journaled(journal, "main2"), false);
  gate->open();

  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 5; }, 5));
  EXPECT_EQ(journal->orderCopy(),
            (std::vector<std::string>{"main0", "main1", "main2", "main3", "background"}));
}

TEST(HttpClientHandler, DestroyingDropsQueuedTasksAndJoinsEveryWorker) {
  auto handler = std::make_unique<HttpClientHandler>(1);
  HttpClientHandler* raw = handler.get();
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  auto lateRan = std::make_shared<std::atomic<bool>>(false);
  // The running task posts again once the destructor has begun: ignored.
  handler->post(
      [journal, gate, raw, lateRan] {
        journal->enter("running");
        journal->running.fetch_add(1);
        gate->pass();
        raw->post([lateRan] { lateRan->store(true); }, false);
        journal->running.fetch_sub(1);
      },
      false);
  ASSERT_TRUE(waitFor([&] { return journal->running.load() == 1; }, 5));

  auto witness = std::make_shared<int>(0);
  auto queuedRan = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 10; ++i)
    handler->post([witness, queuedRan] { queuedRan->fetch_add(1); }, i % 2 == 0);
  EXPECT_EQ(witness.use_count(), 11);
  uint64_t workerThread = 0;
  {
    std::lock_guard<std::mutex> hold(journal->mutex);
    workerThread = *journal->threads.begin();
  }
  ASSERT_NE(monitorRecordOf(workerThread), nullptr);

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread destroyer([&handler, done] {
    handler.reset();
    done->store(true);
  });
  // The destructor waits for the running task.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done->load());
  gate->open();
  const bool returned = waitFor([&] { return done->load(); }, 5);
  if (returned) {
    destroyer.join();
  } else {
    destroyer.detach();
    FAIL() << "the destructor did not return";
  }

  EXPECT_EQ(queuedRan->load(), 0);
  EXPECT_FALSE(lateRan->load());
  // The queued tasks were destroyed with the handler.
  EXPECT_EQ(witness.use_count(), 1);
  // The worker had finished its whole exit path: it was joined.
  EXPECT_EQ(monitorRecordOf(workerThread), nullptr);
}

TEST(HttpClientHandler, RefusedThreadInFixedModeLeavesASmallerPool) {
  HttpClientHandler::failNextThreadStartsForTesting(1);
  auto handler = std::make_unique<HttpClientHandler>(3);
  HttpClientHandler::failNextThreadStartsForTesting(0);
  EXPECT_EQ(handler->liveWorkerCount(), 2);

  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) handler->post(journaled(journal, "t", gate), false);
  ASSERT_TRUE(waitFor([&] { return journal->running.load() == 2; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(journal->running.load(), 2);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 3; }, 5));
  // A count left raised by the refused start would keep this waiting.
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, RefusedThreadInDynamicModeKeepsTheTaskForTheNextWorker) {
  auto handler = std::make_unique<HttpClientHandler>(0);
  auto journal = std::make_shared<Journal>();
  HttpClientHandler::failNextThreadStartsForTesting(1);
  handler->post(journaled(journal, "first"), false);
  HttpClientHandler::failNextThreadStartsForTesting(0);
  EXPECT_EQ(handler->liveWorkerCount(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(journal->finished.load(), 0);

  handler->post(journaled(journal, "second"), false);
  EXPECT_EQ(handler->liveWorkerCount(), 1);
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 2; }, 5));
  EXPECT_EQ(journal->orderCopy(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

TEST(HttpClientHandler, EmptyTaskFromACallerDoesNotRetireAWorker) {
  auto handler = std::make_unique<HttpClientHandler>(1);
  handler->post(HttpClientHandler::Task(), false);
  handler->post(HttpClientHandler::Task(), true);
  auto journal = std::make_shared<Journal>();
  handler->post(journaled(journal, "after"), false);
  ASSERT_TRUE(waitFor([&] { return journal->finished.load() == 1; }, 5));
  EXPECT_EQ(handler->liveWorkerCount(), 1);
  EXPECT_TRUE(destroyWithin(std::move(handler), 5));
}

}  // namespace
}  // namespace ZVT
