/*
 * Runs connect, emit and disconnect sequences on signals and checks both what the slots saw and
 * the state beneath them: the node list, the invocation word and the reference counts. The
 * invocation word counts running emissions and carries kPrunePending while dead nodes wait to be
 * unlinked, so an idle signal reads 0. Slots run newest first, so expected call lists are in
 * reverse order of connection. A test that installs an exception handler or a deferred queue takes
 * it out again, except where an ending routine is meant to drop its queue.
 */
#include "base/runtime/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"

namespace {

using ZVT::Signal;
using ZVT::Signals::Connection;
using ZVT::Signals::ScopedConnection;
using ZVT::Signals::SlotNode;

// The nodes still linked into the signal's list.
template <class S>
int linkedNodes(const S& signal) {
  // The state appears with the first connect, so a signal without one counts as an empty list.
  if (signal.impl() == nullptr) return 0;
  int n = 0;
  // Disconnected nodes count until they are unlinked, which lets the tests tell the two steps
  // apart. The walk takes no guard, so nothing else may be changing the list meanwhile.
  for (SlotNode* node = signal.impl()->head.load(); node != nullptr; node = node->next.load()) ++n;
  return n;
}

TEST(Signal, CallsSlotsNewestFirstWithTheArguments) {
  Signal<int, const std::string&> signal;
  signal(1, "nobody listens");  // no state yet: nothing happens
  EXPECT_EQ(signal.impl(), nullptr);

  std::string calls;
  Connection a =
      signal.connect([&](int n, const std::string& s) { calls += "a" + std::to_string(n) + s; });
  Connection b =
      signal.connect([&](int n, const std::string& s) { calls += "b" + std::to_string(n) + s; });
  signal(7, "x");
  // b was connected last and runs first, adding "b" + "7" + "x"; then a adds "a7x".
  EXPECT_EQ(calls, "b7xa7x");
  EXPECT_TRUE(a.isConnected());
  EXPECT_TRUE(ZVT::Signals::detail::inSignalImplPool(signal.impl()));
  EXPECT_TRUE(ZVT::Signals::detail::inSlotNodePool(a.node()))
      << "a one-pointer lambda fits 48 bytes";

  a.disconnect();
  EXPECT_FALSE(a.isConnected());
  calls.clear();
  signal(8, "y");
  EXPECT_EQ(calls, "b8y");
  EXPECT_EQ(linkedNodes(signal), 1) << "with no emission running, disconnect unlinks at once";
  // Zero means both that no emission is counted and that no prune is left pending.
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);

  // The state outlives its slots: impl() is still dereferenced below.
  signal.disconnectAll();
  EXPECT_FALSE(b.isConnected());
  EXPECT_EQ(linkedNodes(signal), 0);
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
  calls.clear();
  signal(9, "z");
  EXPECT_EQ(calls, "");
}

TEST(Signal, DisconnectDuringAnEmissionTakesEffectAtOnceAndUnlinksAtTheEnd) {
  Signal<> signal;
  std::vector<std::string> calls;
  // Declared ahead of its slot so that the lambda can capture it by reference; it is filled in
  // before the first emission.
  Connection self;
  Connection older = signal.connect([&] { calls.push_back("older"); });
  self = signal.connect([&] {
    calls.push_back("self");
    self.disconnect();
    EXPECT_FALSE(self.isConnected());
    // The walk stands on self and older is already dead, yet neither node may leave the list
    // before the walk has passed.
    EXPECT_EQ(linkedNodes(signal), 3) << "still linked while the emission runs";
  });
  Connection killer = signal.connect([&] {
    calls.push_back("killer");
    older.disconnect();  // not yet reached by this emission
  });
  signal();
  // The order is killer, self, older. By the time the walk reaches older it is disconnected, so it
  // is skipped although it is still linked.
  EXPECT_EQ(calls, (std::vector<std::string>{"killer", "self"}));
  EXPECT_EQ(linkedNodes(signal), 1) << "pruned when the emission ended";
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
  calls.clear();
  signal();
  EXPECT_EQ(calls, (std::vector<std::string>{"killer"}));
}

// The outer emission (depth 0) disconnects the victim and then emits again from inside its slot.
// The inner emission must skip the dead node and leave the pruning to the outer one.
TEST(Signal, EmissionStartedWhileAPruneIsPendingWalksTheSameList) {
  Signal<int> signal;
  std::vector<std::string> calls;
  Connection victim =
      signal.connect([&](int depth) { calls.push_back("victim" + std::to_string(depth)); });
  Connection nester = signal.connect([&](int depth) {
    calls.push_back("nester" + std::to_string(depth));
    // Ends the recursion: the inner emission calls this slot again with depth 1.
    if (depth > 0) return;
    victim.disconnect();
    // One emission is running, so the disconnect can only mark the prune as pending.
    EXPECT_NE(signal.impl()->invocation.load() & ZVT::Signals::SignalImpl::kPrunePending, 0u);
    signal(1);  // starts while the prune waits for the outer emission
    // The inner emission raised the count from 1 to 2 and back to 1, so the prune still waits.
    EXPECT_EQ(linkedNodes(signal), 2) << "the inner emission was not the last to end";
  });
  signal(0);
  // The victim is older than the nester, so both walks come to it after the disconnect and neither
  // calls it.
  EXPECT_EQ(calls, (std::vector<std::string>{"nester0", "nester1"}));
  EXPECT_EQ(linkedNodes(signal), 1);
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
}

TEST(Signal, EmissionWaitsWhileTheGuardHolderChangesTheList) {
  Signal<> signal;
  std::atomic<int> calls{0};
  Connection c = signal.connect([&] { calls.fetch_add(1); });
  constexpr uint32_t kClaimed = ZVT::Signals::SignalImpl::kPrunePending;
  // Lives outside the block because the join must come after the guard is released; joining under
  // it would wait forever for an emitter that waits for the guard.
  std::thread emitter;
  {
    // What an unlink does while no emission runs: bit 31 over a zero count,
    // under the guard.
    TVQ::UniqueLock<TVQ::Mutex> hold(ZVT::Signals::getSignalGuard());
    signal.impl()->invocation.store(kClaimed);
    emitter = std::thread([&] { signal(); });
    // Counted at once, so that no later change unlinks under it...
    while (signal.impl()->invocation.load() != kClaimed + 1) std::this_thread::yield();
    // ...but it reads the list only once the change is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A slow emitter could let this pass by chance, but correct code cannot fail it.
    EXPECT_EQ(calls.load(), 0);
    // Clears only the flag. Storing 0 would also wipe the emitter's count of 1, which its emission
    // still has to take back.
    signal.impl()->invocation.fetch_and(~kClaimed);
  }
  emitter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
}

TEST(Signal, SlotConnectedDuringAnEmissionWaitsForTheNextOne) {
  Signal<> signal;
  std::vector<std::string> calls;
  std::vector<Connection> added;
  Connection first = signal.connect([&] {
    calls.push_back("first");
    // Connects once only; without the check each emission would add another slot. The new node
    // goes in ahead of the one being walked, so the running emission does not meet it.
    if (added.empty()) added.push_back(signal.connect([&] { calls.push_back("added"); }));
  });
  signal();
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  calls.clear();
  signal();
  EXPECT_EQ(calls, (std::vector<std::string>{"added", "first"}));
}

// Two threads are held inside the blocker slot and let go one at a time, to show that the end of
// the first emission does not prune under the second.
TEST(Signal, NodeStaysLinkedUntilTheLastOfTwoEmissionsEnds) {
  Signal<int> signal;
  std::atomic<int> inside{0};
  std::atomic<int> releaseUpTo{0};
  // Older than the blocker, so neither walk has reached it when it is disconnected.
  Connection victim = signal.connect([](int) {});
  // Emission id leaves once releaseUpTo is at least id: the value 1 frees the first emission only,
  // 2 frees both.
  Connection blocker = signal.connect([&](int id) {
    inside.fetch_add(1);
    while (releaseUpTo.load() < id) std::this_thread::yield();
  });
  std::thread one([&] { signal(1); });
  std::thread two([&] { signal(2); });
  while (inside.load() < 2) std::this_thread::yield();
  // Both slots have been entered by now, so the count is 2 and the unlink has to be put off.
  victim.disconnect();
  EXPECT_FALSE(victim.isConnected());
  EXPECT_EQ(linkedNodes(signal), 2);
  releaseUpTo = 1;
  one.join();
  EXPECT_EQ(linkedNodes(signal), 2) << "the second emission still runs";
  releaseUpTo = 2;
  two.join();
  EXPECT_EQ(linkedNodes(signal), 1);
}

TEST(Signal, ConnectionsOutliveTheirSignal) {
  auto signal = std::make_unique<Signal<>>();
  auto token = std::make_shared<int>(0);
  Connection c = signal->connect([token] {});  // non-trivial callable
  Connection copy = c;
  // One reference is the test's own, the other sits in the stored callable.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(c.node()->previousAndFlags & SlotNode::kHasDestroy, SlotNode::kHasDestroy)
      << "a callable with a destructor carries flag bit 2";
  signal.reset();
  // The two connections keep the node's memory alive, but not the callable in it.
  EXPECT_EQ(token.use_count(), 1) << "the callable is destroyed with the signal";
  EXPECT_FALSE(c.isConnected());
  c.disconnect();  // does nothing
  EXPECT_FALSE(copy.isConnected());
  EXPECT_TRUE(c == copy);
}

// Live connections are equal when they refer to the same slot. Dead ones equal each other and the
// empty connection, whichever slot they came from.
TEST(Signal, ConnectionEqualityAndSelfAssignment) {
  Signal<> signal;
  Connection live = signal.connect([] {});
  Connection same = live;
  Connection other = signal.connect([] {});
  Connection dead1 = signal.connect([] {});
  Connection dead2 = signal.connect([] {});
  dead1.disconnect();
  dead2.disconnect();
  const Connection empty;
  struct Case {
    const Connection& a;
    const Connection& b;
    bool equal;
  } cases[] = {
      {live, same, true},   {live, other, false}, {dead1, dead2, true},
      {dead1, empty, true}, {live, dead1, false}, {empty, live, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }

  // The last reference to a dead node, assigned to itself.
  Connection last = signal.connect([] {});
  last.disconnect();
  SlotNode* node = last.node();
  EXPECT_EQ(node->weak.load(), 1u) << "the strong side is gone: only this connection";
  Connection& alias = last;
  // With weak at 1, dropping the old reference before taking the new one would free the node that
  // is being assigned.
  last = alias;
  EXPECT_EQ(last.node(), node);
  EXPECT_EQ(node->weak.load(), 1u);
  live = alias;
  EXPECT_TRUE(live == last);
}

TEST(Signal, ScopedConnectionDisconnectsWhenItGoesOrChanges) {
  Signal<> signal;
  int calls = 0;
  Connection plain;
  {
    ScopedConnection scoped = signal.connect([&] { ++calls; });
    plain = scoped;
    // Assigning the slot it already holds must not count as a change, or the slot would be
    // disconnected while scoped still refers to it.
    scoped = plain;  // the one it holds: stays connected
    EXPECT_TRUE(plain.isConnected());
    signal();
    EXPECT_EQ(calls, 1);

    Connection next = signal.connect([&] { calls += 10; });
    scoped = next;  // a different one: the old one goes
    EXPECT_FALSE(plain.isConnected());
    // Follows the second slot, so that its state can be checked after scoped is gone.
    plain = next;
  }
  EXPECT_FALSE(plain.isConnected());
  signal();
  // Both slots are gone. The first would have made this 2, the second 11.
  EXPECT_EQ(calls, 1);
}

TEST(Signal, SlotExceptions) {
  Signal<> signal;
  std::vector<std::string> calls;
  // Connected first, so it runs after the throwing slots and shows whether the walk went on.
  Connection last = signal.connect([&] { calls.push_back("last"); });
  Connection throwsStd = signal.connect([&] {
    calls.push_back("std");
    throw std::runtime_error("slot failed");
  });
  signal();  // no handler: nothing reported, the walk goes on
  EXPECT_EQ(calls, (std::vector<std::string>{"std", "last"}));

  std::vector<std::string> reported;
  ZVT::Signals::setSlotExceptionHandler(
      [&](const std::exception& e) { reported.push_back(e.what()); });
  calls.clear();
  signal();
  // The handler refers to the local vector, so it has to go before the test returns.
  ZVT::Signals::setSlotExceptionHandler(nullptr);
  EXPECT_EQ(reported, (std::vector<std::string>{"slot failed"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"std", "last"}));

  // An int is no std::exception, so it passes the handler by and leaves through signal().
  Connection throwsInt = signal.connect([&] {
    calls.push_back("int");
    throw 5;
  });
  // The newest slot, so it runs first and leaves a prune pending when the int is thrown.
  Connection doomed = signal.connect([&] { throwsStd.disconnect(); });
  calls.clear();
  EXPECT_THROW(signal(), int);
  // throwsStd was disconnected before its turn, and the int ended the walk before last.
  EXPECT_EQ(calls, (std::vector<std::string>{"int"}));
  EXPECT_EQ(signal.impl()->invocation.load(), 0u) << "the emission ended cleanly";
  // Four slots were connected; only throwsStd is unlinked.
  EXPECT_EQ(linkedNodes(signal), 3) << "and pruned the node disconnected meanwhile";
}

TEST(Signal, DestroyedDuringItsEmissionRunsTheRestThenDisconnects) {
  auto signal = std::make_unique<Signal<>>();
  std::vector<std::string> calls;
  Connection last = signal->connect([&] { calls.push_back("last"); });
  Connection destroyer = signal->connect([&] {
    calls.push_back("destroyer");
    // Destroys the signal from inside its own slot. The list and this running callable must last
    // until the walk is over, as the older slot is still to be called.
    signal.reset();
  });
  (*signal)();
  EXPECT_EQ(calls, (std::vector<std::string>{"destroyer", "last"}));
  EXPECT_FALSE(last.isConnected());
  EXPECT_FALSE(destroyer.isConnected());
}

TEST(Signal, DeferredQueueHoldsEmissionsUntilRun) {
  Signal<int> signal;
  std::vector<int> seen;
  Connection c = signal.connect([&](int n) { seen.push_back(n); });
  auto* queue = new ZVT::Signals::DeferredEmissions();
  EXPECT_EQ(ZVT::Signals::exchangeDeferredEmissions(queue), nullptr);
  signal(1);
  signal(2);
  EXPECT_TRUE(seen.empty());
  // Takes the queue out again. It belongs to the test from here on, which therefore deletes it
  // below.
  EXPECT_EQ(ZVT::Signals::exchangeDeferredEmissions(nullptr), queue);
  ASSERT_EQ(queue->size(), 2u);
  // Each entry carries its own argument, so the slots see 1 and then 2.
  for (auto& emission : *queue) emission();
  delete queue;
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Signal, RoutineThatEndsDropsItsQueuedEmissions) {
  Signal<int> signal;
  int calls = 0;
  Connection c = signal.connect([&](int) { ++calls; });
  TVQ::Thread routine("DeferredEmissions", [&] {
    // Never taken back, so the routine owns the queue and destroys it when it ends.
    ZVT::Signals::exchangeDeferredEmissions(new ZVT::Signals::DeferredEmissions());
    signal(1);
    // One reference is the signal's and one the queued emission's; the second keeps the state
    // valid even if the signal went first.
    EXPECT_EQ(signal.impl()->strong.load(), 2u) << "the queued emission holds the state";
  });
  routine.join();
  // The queued emission is dropped, not run late.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(signal.impl()->strong.load(), 1u) << "the queue went with its routine";
  EXPECT_EQ(ZVT::Signals::detail::g_deferredQueues.load(), 0u);
  signal(2);
  EXPECT_EQ(calls, 1);
}

TEST(Signal, ConnectChargesTheSignalCategory) {
  const uint32_t category = ZVT::Signals::signalCategory();
  ASSERT_NE(category, 0u);
  EXPECT_STREQ(ZVT::Memory::getCategoryName(category), "instance/signal");
  EXPECT_EQ(ZVT::Memory::getCategoryFlags(category), 3u);
  Signal<> signal;
  const uint64_t before =
      ZVT::Memory::getCategoryAllocationCount(category, ZVT::Memory::kMemoryTypeHeap);
  // Captured by value, so the callable alone takes 200 bytes.
  char big[200] = {};
  Connection c = signal.connect([big] { (void)big; });  // too large for the pools
  EXPECT_FALSE(ZVT::Signals::detail::inSlotNodePool(c.node()));
  EXPECT_GT(ZVT::Memory::getCategoryAllocationCount(category, ZVT::Memory::kMemoryTypeHeap),
            before);
}

TEST(Signal, FullNodePoolFallsBackToTheGeneralAllocator) {
  std::vector<void*> nodes;
  // Stops at the first node from outside the pool, so the last entry is the only one not pooled;
  // hence the −1 below.
  while (nodes.empty() || ZVT::Signals::detail::inSlotNodePool(nodes.back()))
    nodes.push_back(ZVT::Signals::allocateSlotNode(48));
  const size_t pooled = nodes.size() - 1;
  EXPECT_LE(pooled, 30000u);
  EXPECT_GE(pooled, 29000u) << "only nodes still held elsewhere are missing";
  // Takes pooled and general nodes alike, the last one included.
  for (void* node : nodes) ZVT::Signals::freeSlotNode(node);
  nodes.clear();
  // The same number must fit again, which shows that freed nodes return to the pool.
  for (size_t i = 0; i < pooled; ++i) {
    nodes.push_back(ZVT::Signals::allocateSlotNode(48));
    ASSERT_TRUE(ZVT::Signals::detail::inSlotNodePool(nodes.back())) << i;
  }
  for (void* node : nodes) ZVT::Signals::freeSlotNode(node);
}

TEST(Signal, ConcurrentEmitConnectAndDisconnect) {
  Signal<int> signal;
  std::atomic<long> sum{0};
  Connection base = signal.connect([&](int n) { sum.fetch_add(n); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) signal(1);
    });
  // Routines park on the guard instead of blocking their worker.
  std::vector<TVQ::Thread> routines;
  for (int r = 0; r < 2; ++r)
    routines.emplace_back("SignalEmitter", [&] {
      for (int i = 0; i < 2000; ++i) {
        Connection c = signal.connect([](int) {});
        signal(0);
        c.disconnect();
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto token = std::make_shared<int>(i);
        // Adds 0 but still reads the captured value, so a call on a released slot would touch
        // freed memory.
        Connection c = signal.connect([token, &sum](int) { sum.fetch_add(*token * 0); });
        if (i % 3 == 0) {
          ScopedConnection scoped = c;
        } else {
          c.disconnect();
        }
      }
    });
  // Threads 0 and 1 emit until stop is set, so joining them here would hang. They are joined last,
  // which keeps emissions running against the whole churn.
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  for (auto& r : routines) r.join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_GT(sum.load(), 0);
  // Only base was never disconnected.
  EXPECT_EQ(linkedNodes(signal), 1);
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
}

TEST(Signal, EmissionsStartingBetweenUnlinksNeverReachAFreedNode) {
  // Emitters pause between emissions, so that disconnects often find none
  // running and unlink at once while the next emission starts. Every churned
  // slot lives in a heap node (too large for the pools) and reads its own
  // heap value: a walk onto a released node reads freed memory.
  Signal<int> signal;
  std::atomic<long> calls{0};
  std::atomic<long> wrong{0};
  Connection base = signal.connect([&](int) { calls.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t)
    emitters.emplace_back([&] {
      while (!stop.load()) {
        signal(7);
        // The fence emits no instruction but keeps the compiler from removing the empty loop.
        for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    });
  std::vector<std::thread> churners;
  for (int t = 0; t < 2; ++t)
    churners.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        auto value = std::make_shared<int>(7);
        Connection c = signal.connect([value, &wrong, &calls](int n) {
          // Checked on entry and again after the spin, to notice a value released while the slot
          // runs.
          if (*value != n) wrong.fetch_add(1);
          // Stays on the node a while, so that its unlinking has time to
          // run under the walk.
          for (int spin = 0; spin < 100; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
          if (*value != n) wrong.fetch_add(1);
          calls.fetch_add(1);
        });
        // The offset staggers the threads: the first emits at i = 0, 4, 8, the second at i = 3, 7,
        // 11.
        if ((i + t) % 4 == 0) signal(7);
        // Leaves the slot's copy as the only owner, so releasing the callable frees the value too.
        value.reset();
        if (i % 2 == 0) {
          c.disconnect();
        } else {
          ScopedConnection scoped = c;
        }
      }
    });
  for (auto& t : churners) t.join();
  stop = true;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(linkedNodes(signal), 1);
  EXPECT_EQ(signal.impl()->invocation.load(), 0u);
}

}  // namespace
