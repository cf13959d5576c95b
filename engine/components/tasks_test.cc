/*
 * Exercises task contexts and stop states through what a caller can observe: return values,
 * callback counters, weak pointers that expire and the text of fatal misuse. Bodies that need a
 * task mostly run through runOnTasksTestRoutine, which joins the routine before it returns, so
 * they may capture the test's locals by reference and their results can be read right after.
 * Several stop tests repeat over kTasksTestModes, with the flags set before a callback is
 * registered. Tests that pass a stop state explicitly to the detail functions need no task and
 * stay on plain threads. A failed ASSERT inside a body leaves only that lambda.
 */
#include "engine/components/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/tasks/thread.h"

namespace ZVT::Tasks {
namespace {

using FLog::testing::ScopedFlag;

// Runs `body` on a routine of the task kernel (a kernel thread) and waits,
// bounded, for it to end.
void runOnTasksTestRoutine(const char* name, const std::function<void()>& body) {
  // The lambda holds `body` by reference, so the routine must end before this function returns.
  TVQ::Thread thread(
      name, [&body] { body(); }, 262144);
  // The time is in microseconds: 60'000'000 is the minute named in the failure text.
  if (!thread.tryJoinFor(60'000'000)) {
    ADD_FAILURE() << "the routine " << name << " did not end within a minute";
    std::abort();  // its body still refers to this frame
  }
}

// Polls `done` on the calling routine for up to ten seconds.
bool tasksTestWaitOnRoutine(const std::function<bool()>& done) {
  // 10000 rounds of 1000 microseconds give the ten seconds. The bound lets a test fail on its own
  // check well before the one-minute join limit.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    TVQ::this_thread::sleepFor(1000);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// The flag settings that choose where a stop state keeps its callbacks.
struct TasksTestMode {
  const char* name;
  bool mapType;
  // Matters only when mapType is false, which is why the table has three rows and not four.
  bool takeOnStop;
};
constexpr TasksTestMode kTasksTestModes[] = {
    {"list, copied at stop", false, false},
    {"list, taken at stop", false, true},
    {"map", true, false},
};

TEST(TasksDeathTest, MisuseEndsTheProcessWithItsText) {
  // The threadsafe style runs the test binary anew for each death check, so the child does not
  // inherit a fork of a process with other threads. Several cases start threads themselves.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> misuse;
    // A regular expression searched for in the child's error output, hence the escaped
    // parentheses.
    const char* message;
  };
  const Case cases[] = {
      {"initializeTask on a plain thread", [] { initializeTask("plain"); },
       "ZVTCRASH: HardAssert \\(Tasks: Task initialized on non-fiber\\)"},
      {"initializeTask twice",
       [] {
         runOnTasksTestRoutine("twice", [] {
           // This first call has to succeed: if it crashed, the text would be the non-fiber one
           // and the case would not match.
           initializeTask("once");
           initializeTask("again");
         });
       },
       "ZVTCRASH: HardAssert \\(Tasks: Task already initialized\\)"},
      {"getTaskName outside a task", [] { (void)getTaskName(); },
       "ZVTCRASH: HardAssert \\(Tasks: Not running as task\\)"},
      {"cancel on a routine that is no task",
       [] { runOnTasksTestRoutine("untasked", [] { cancel(); }); },
       "ZVTCRASH: HardAssert \\(Tasks: Not running as task\\)"},
      {"isCancelled outside a task", [] { (void)isCancelled(); },
       "ZVTCRASH: HardAssert \\(Tasks: Not running as task\\)"},
      {"setTaskLocal outside a task", [] { setTaskLocal("k", std::make_shared<int>(1)); },
       "ZVTCRASH: HardAssert \\(Tasks: Not running as task\\)"},
      {"requireTask outside a task", [] { (void)requireTask(); },
       "ZVTCRASH: HardAssert \\(Tasks: Not running as task\\)"},
      {"an unbounded yield without the permission",
       [] {
         runOnTasksTestRoutine("loader", [] {
           initializeTask("loader");
           // A new task starts with the permission on, so it is withdrawn first; otherwise the
           // check below would pass and the child would not die.
           setUnboundedYieldAllowed(false);
           checkUnboundedYield();
         });
       },
       "ZVTCRASH: HardAssert \\(Tasks: Unexpected unbounded yield \\(Task: loader\\)\\)"},
  };
  // Each misuse runs in a child process, so the crash leaves this process and the remaining cases
  // unaffected.
  for (const Case& c : cases) EXPECT_DEATH(c.misuse(), c.message) << c.what;
}

TEST(Tasks, OutsideATaskNothingIsFoundAndNothingChanges) {
  // The plain thread of the test, and a routine that never became a task.
  for (bool onRoutine : {false, true}) {
    // Captures nothing, so the same checks run unchanged on the plain thread and on the routine.
    const auto check = [] {
      EXPECT_FALSE(isTask());
      checkUnboundedYield();  // passes: no task waits
      EXPECT_EQ(getStopState(), nullptr);
      setStopState(detail::makeStopState());
      EXPECT_EQ(getStopState(), nullptr);
      EXPECT_EQ(findTaskLocal("k"), nullptr);
      auto offered = std::make_shared<int>(5);
      // The value is moved into the map below, which then is its only owner. The weak pointer can
      // expire only if the refused map is really destroyed.
      std::weak_ptr<int> weak = offered;
      auto locals = std::make_unique<TaskLocals>();
      (*locals)["k"] = std::move(offered);
      setTaskLocals(std::move(locals));
      EXPECT_EQ(getTaskLocals(), nullptr);
      EXPECT_TRUE(weak.expired()) << "the refused map went with its values";
      EXPECT_FALSE(isUnboundedYieldAllowed());
      setUnboundedYieldAllowed(true);
      EXPECT_FALSE(isUnboundedYieldAllowed());
      int calls = 0;
      EXPECT_EQ(addStopCallback([&calls] { ++calls; }), 0);
      EXPECT_FALSE(removeStopCallback(1));
      // The 0 returned above could also mean that the callback ran at once, as it does after a
      // stop; the counter rules that out.
      EXPECT_EQ(calls, 0);
    };
    if (onRoutine)
      runOnTasksTestRoutine("untasked", check);
    else
      check();
  }
}

TEST(Tasks, ANewTaskHasItsNameAStopStateAndMayWaitUntilTheScopeSaysOtherwise) {
  runOnTasksTestRoutine("worker", [] {
    initializeTask("asset loader");
    EXPECT_TRUE(isTask());
    EXPECT_TRUE(requireTask());
    EXPECT_EQ(getTaskName(), "asset loader");
    auto state = getStopState();
    ASSERT_NE(state, nullptr);
    // getStopState returns a shared copy, so a new task's state has exactly two owners here.
    EXPECT_EQ(state.use_count(), 2) << "the task's and this copy";
    EXPECT_FALSE(isCancelled());
    EXPECT_EQ(getTaskLocals(), nullptr);
    EXPECT_TRUE(isUnboundedYieldAllowed());
    checkUnboundedYield();

    // Starts from false so that each restore is visible. The permission goes false, true in the
    // outer scope, false in the inner one, then back to true and to false.
    setUnboundedYieldAllowed(false);
    {
      ScopedAllowUnboundedYield allow(true);
      EXPECT_TRUE(isUnboundedYieldAllowed());
      checkUnboundedYield();  // allowed inside the scope
      {
        ScopedAllowUnboundedYield forbid(false);
        EXPECT_FALSE(isUnboundedYieldAllowed());
      }
      EXPECT_TRUE(isUnboundedYieldAllowed()) << "the inner scope restored its saved value";
    }
    EXPECT_FALSE(isUnboundedYieldAllowed()) << "and the outer one its own";
  });
}

TEST(Tasks, CancelTwiceRunsTheCallbacksOnceAndLeavesTheContainersAsTheFlagsSay) {
  for (const TasksTestMode& mode : kTasksTestModes) {
    SCOPED_TRACE(mode.name);
    ScopedFlag mapType(FFlag::VantryStopStateMapType, mode.mapType);
    ScopedFlag take(FFlag::VantryStopTakeCallbacksOnStop, mode.takeOnStop);
    runOnTasksTestRoutine("canceller", [&] {
      initializeTask("canceller");
      std::vector<int> order;
      // Ids count up from 1 in a new state, so the i-th registration returns i.
      for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(addStopCallback([&order, i] { order.push_back(i); }), i);
      auto state = getStopState();
      cancel();
      // In the copied mode all three callbacks are still registered at this point; only the
      // earlier request keeps them from running again.
      cancel();
      EXPECT_TRUE(isCancelled());
      // The list is an unordered_map with no promised iteration order, so the comparison common to
      // all modes is made on a sorted copy.
      std::vector<int> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3})) << "each callback exactly once";
      if (mode.mapType) {
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "the map's iteration order";
        EXPECT_TRUE(state->callbackMap.empty());
        EXPECT_EQ(state->callbackMap.getArena(), TVQ::Arena::getDefaultArena());
      } else if (mode.takeOnStop) {
        EXPECT_TRUE(state->callbackList.empty());
      } else {
        EXPECT_EQ(state->callbackList.size(), 3u) << "a copy ran; the callbacks stay registered";
      }
      // A callback added after the stop would never run later: it runs now.
      int late = 0;
      EXPECT_EQ(addStopCallback([&late] { ++late; }), 0);
      // A refused callback also returns 0, so the counter is what shows that this one ran.
      EXPECT_EQ(late, 1);
    });
  }
}

TEST(Tasks, TasksSharingOneStopStateSeeEachOthersCancel) {
  std::shared_ptr<detail::StopState> shared;
  std::atomic<bool> published{false};
  std::atomic<bool> sawCancel{false};
  std::atomic<int> callbacks{0};
  TVQ::Thread first("first", [&] {
    initializeTask("first");
    // `shared` is a plain shared_ptr written on one thread and read on another. The store to
    // `published` after it, and the load that sees true, order the two accesses.
    shared = getStopState();
    // Registered before publishing, so the callback is already waiting when the second task
    // cancels.
    addStopCallback([&callbacks] { callbacks.fetch_add(1); });
    published.store(true);
    sawCancel.store(tasksTestWaitOnRoutine([] { return isCancelled(); }));
  });
  runOnTasksTestRoutine("second", [&] {
    initializeTask("second");
    ASSERT_TRUE(tasksTestWaitOnRoutine([&] { return published.load(); }));
    // Keeps the replaced state alive, so that it can be inspected after the cancel.
    auto own = getStopState();
    setStopState(shared);
    EXPECT_EQ(getStopState(), shared);
    EXPECT_FALSE(isCancelled());
    cancel();
    EXPECT_TRUE(isCancelled());
    EXPECT_FALSE(own->stopRequested.load()) << "the state it gave up is untouched";
  });
  // Waits for the first task to finish polling; before that, sawCancel may not have been stored
  // yet.
  ASSERT_TRUE(first.tryJoinFor(60'000'000));
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(callbacks.load(), 1) << "the first task's callback ran on the second's cancel";

  runOnTasksTestRoutine("detached", [] {
    initializeTask("detached");
    // A task may lose its stop state and remain a task: the calls below find nothing to cancel but
    // are not fatal.
    setStopState(nullptr);
    EXPECT_FALSE(isCancelled());
    cancel();  // a null state: nothing to request
    EXPECT_FALSE(isCancelled());
    EXPECT_EQ(addStopCallback([] {}), 0);
  });
}

TEST(Tasks, TaskLocalsKeepOneValueANameAndMoveBetweenTasks) {
  std::unique_ptr<TaskLocals> handed;
  std::weak_ptr<void> firstValue;
  std::weak_ptr<void> stopStateOfEndedTask;
  runOnTasksTestRoutine("owner", [&] {
    initializeTask("owner");
    EXPECT_EQ(findTaskLocal("session"), nullptr);
    auto one = std::make_shared<std::string>("one");
    firstValue = one;
    setTaskLocal("session", one);
    setTaskLocal("session", std::make_shared<std::string>("two"));
    // setTaskLocal received a copy of the pointer, so the test drops its own reference before
    // asking whether the task released the value.
    one.reset();
    EXPECT_TRUE(firstValue.expired()) << "the replaced value was released";
    ASSERT_NE(getTaskLocals(), nullptr);
    EXPECT_EQ(getTaskLocals()->size(), 1u);
    EXPECT_EQ(*std::static_pointer_cast<std::string>(findTaskLocal("session")), "two");
    EXPECT_EQ(findTaskLocal("never stored"), nullptr);
    // Copies the map but not the values: both maps share ownership of "two", so it can outlive the
    // owner's context.
    handed = std::make_unique<TaskLocals>(*getTaskLocals());
    stopStateOfEndedTask = getStopState();
    // From here on firstValue watches "two", no longer the replaced "one".
    firstValue = findTaskLocal("session");
  });
  // The routine's end released its context: its stop state went; the value
  // lives on in the copy only.
  EXPECT_TRUE(stopStateOfEndedTask.expired());
  EXPECT_FALSE(firstValue.expired());

  runOnTasksTestRoutine("heir", [&] {
    initializeTask("heir");
    auto own = std::make_shared<int>(3);
    std::weak_ptr<int> ownWeak = own;
    setTaskLocal("own", std::move(own));
    setTaskLocals(nullptr);
    EXPECT_NE(findTaskLocal("own"), nullptr) << "a null map changes nothing";
    // Hands over the only remaining map that owns "two", so the value now lives exactly as long as
    // the heir's context.
    setTaskLocals(std::move(handed));
    EXPECT_TRUE(ownWeak.expired()) << "the map held before was destroyed";
    EXPECT_EQ(findTaskLocal("own"), nullptr);
    EXPECT_EQ(*std::static_pointer_cast<std::string>(findTaskLocal("session")), "two");
  });
  EXPECT_TRUE(firstValue.expired()) << "the heir's end released the handed values";
}

TEST(Tasks, EveryStopCallbackRunsAndTheFirstExceptionFollowsTheLast) {
  for (const TasksTestMode& mode : kTasksTestModes) {
    SCOPED_TRACE(mode.name);
    ScopedFlag mapType(FFlag::VantryStopStateMapType, mode.mapType);
    ScopedFlag take(FFlag::VantryStopTakeCallbacksOnStop, mode.takeOnStop);
    // No task is needed: the detail functions take the state as an argument.
    auto state = detail::makeStopState();
    int ran = 0;
    detail::addStopCallback(state, [&ran] { ++ran; });
    // Registered second, but in the list modes it may run at another position. The count of 3
    // holds for every order.
    detail::addStopCallback(state, [&ran] {
      ++ran;
      throw std::runtime_error("middle");
    });
    detail::addStopCallback(state, [&ran] { ++ran; });
    // An empty callback, placed where registration would never put one.
    if (mode.mapType)
      state->callbackMap.insert(100, detail::StopState::Callback());
    else
      state->callbackList.emplace(100, detail::StopState::Callback());
    try {
      detail::requestStop(state);
      ADD_FAILURE() << "the middle callback's exception did not come out";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "middle");
    }
    EXPECT_EQ(ran, 3) << "the callbacks after the throwing one ran too";
    EXPECT_TRUE(state->stopRequested.load());
    detail::requestStop(state);  // requested once: nothing runs, nothing throws
    EXPECT_EQ(ran, 3);
  }

  // Of two that throw, the first in the container's order comes out.
  ScopedFlag mapType(FFlag::VantryStopStateMapType, true);
  auto state = detail::makeStopState();
  detail::addStopCallback(state, [] { throw std::runtime_error("first"); });
  detail::addStopCallback(state, [] { throw std::runtime_error("second"); });
  // The inner catch checks the text and rethrows; the outer check fails if nothing was thrown, a
  // case the inner one would miss.
  EXPECT_THROW(
      {
        try {
          detail::requestStop(state);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "first");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Tasks, CallbackIdsComeFromEachStatesCounterAndAWithdrawnOneNeverRuns) {
  for (const TasksTestMode& mode : kTasksTestModes) {
    SCOPED_TRACE(mode.name);
    ScopedFlag mapType(FFlag::VantryStopStateMapType, mode.mapType);
    ScopedFlag take(FFlag::VantryStopTakeCallbacksOnStop, mode.takeOnStop);
    auto a = detail::makeStopState();
    auto b = detail::makeStopState();
    std::vector<int> ran;
    EXPECT_EQ(detail::addStopCallback(a, [&ran] { ran.push_back(1); }), 1);
    EXPECT_EQ(detail::addStopCallback(a, [&ran] { ran.push_back(2); }), 2);
    EXPECT_EQ(detail::addStopCallback(b, [&ran] { ran.push_back(10); }), 1) << "b counts alone";
    // The registration on b did not advance a's counter: a has handed out 1 and 2, so this is 3.
    EXPECT_EQ(detail::addStopCallback(a, [&ran] { ran.push_back(3); }), 3);
    EXPECT_EQ(detail::addStopCallback(a, detail::StopState::Callback()), 0) << "empty: refused";
    EXPECT_EQ(detail::addStopCallback(nullptr, [] {}), 0);
    EXPECT_TRUE(detail::removeStopCallback(a, 2));
    EXPECT_FALSE(detail::removeStopCallback(a, 2));
    // Ids start at 1, so 0, the value returned for a refused callback, never names a registered
    // one.
    EXPECT_FALSE(detail::removeStopCallback(a, 0));
    EXPECT_FALSE(detail::removeStopCallback(nullptr, 1));
    detail::requestStop(a);
    std::sort(ran.begin(), ran.end());
    // 2 was withdrawn and b was never stopped, so neither 2 nor 10 appears.
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  }
}

TEST(Tasks, ACallbackAddedUnderTheOtherFlagStillRuns) {
  // Registered while the flags said "list" (before the settings came, say),
  // stopped once they say "map", and the other way round.
  for (bool mapAtAdd : {false, true}) {
    auto state = detail::makeStopState();
    int ran = 0;
    {
      ScopedFlag mapType(FFlag::VantryStopStateMapType, mapAtAdd);
      detail::addStopCallback(state, [&ran] { ++ran; });
    }
    ScopedFlag mapType(FFlag::VantryStopStateMapType, !mapAtAdd);
    // The stop must also look in the container that the flag does not name now. With mapAtAdd
    // false the callback sits in callbackList while the flag says map.
    detail::requestStop(state);
    EXPECT_EQ(ran, 1) << (mapAtAdd ? "added to the map" : "added to the list");
  }
}

TEST(Tasks, ConcurrentStopRequestsRunTheCallbacksOnceOnTheThreadThatMadeTheChange) {
  for (const TasksTestMode& mode : kTasksTestModes) {
    SCOPED_TRACE(mode.name);
    ScopedFlag mapType(FFlag::VantryStopStateMapType, mode.mapType);
    ScopedFlag take(FFlag::VantryStopTakeCallbacksOnStop, mode.takeOnStop);
    auto state = detail::makeStopState();
    std::atomic<int> ran{0};
    std::atomic<bool> sawStopped{false};
    std::atomic<std::thread::id> runner{};
    for (int i = 0; i < 4; ++i) {
      // A weak pointer, because the state owns its callbacks: a shared one would form a cycle, and
      // in the copied mode the callbacks stay registered after the stop.
      detail::addStopCallback(state, [&, weak = std::weak_ptr<detail::StopState>(state)] {
        ran.fetch_add(1);
        runner.store(std::this_thread::get_id());
        // The mutex is released: a callback may read and request stop again.
        auto self = weak.lock();
        sawStopped.store(self->stopRequested.load());
        // The nested request finds the stop already requested and returns, so it starts no second
        // round.
        detail::requestStop(self);
      });
    }
    // Holds the threads back until all eight exist, so that their requests overlap as far as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ids;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        detail::requestStop(state);
      });
      // Taken before the join, since a joined std::thread reports only the default id.
      ids.push_back(threads.back().get_id());
    }
    go.store(true);
    for (auto& t : threads) t.join();
    // Four callbacks ran once each; had each of the eight requests run them, the count would be
    // 32.
    EXPECT_EQ(ran.load(), 4);
    EXPECT_TRUE(sawStopped.load());
    EXPECT_NE(std::find(ids.begin(), ids.end(), runner.load()), ids.end());
  }
}

}  // namespace
}  // namespace ZVT::Tasks
