/*
 * Exercises the platform layer against the real system: address waits, processor and thread
 * queries, the context key, page blocks, backtraces and stack switches. The switch tests share one
 * pattern: the test builds a FiberStack, starts an entry function on it and trades control with
 * it, while a small struct on the test's own stack carries addresses and results between the two
 * sides. A suspended context's stack pointer is good for one switch, so whoever regains control
 * stores Transfer::from before switching back to that context. Entry functions only record what
 * they see; the expectations run after control has returned to the test.
 */
#include "base/tasks/pal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/pages.h"
#include "platform/sanitizer_fiber.h"

// The first code of a fresh context; backtraces taken on a fiber end there.
extern "C" void zvt_pal_context_start();

namespace STM::PAL {
namespace {

size_t page() { return ZVT::platform::pageSize(); }

// Computes the expected size by division, independently of the mask arithmetic in blockSizes. Zero
// is treated as one byte and so gives one page; with 4096-byte pages, 4097 gives (4097 + 4095) /
// 4096 * 4096 = 8192.
size_t roundToPages(size_t bytes) {
  if (bytes == 0) bytes = 1;
  return (bytes + page() - 1) / page() * page();
}

// ---------------------------------------------------------------------------
// Time and address waits.

TEST(PalFutex, PastDeadlineReportsTimeOutWithoutAsking) {
  // The word does not hold the expected value: asking the system would give
  // "value changed", not a time-out.
  std::atomic<uint32_t> word{1};
  const uint32_t expected = 0;
  // Both deadlines have been reached by the time futexWait reads the clock. The second may equal
  // that reading, which still counts because the check is now >= deadline.
  for (uint64_t deadline : {uint64_t{0}, monotonicMicros()}) {
    EXPECT_TRUE(futexWait(&word, &expected, &deadline)) << deadline;
  }
}

TEST(PalFutex, ShortDeadlineTimesOutAfterIt) {
  std::atomic<uint32_t> word{7};
  const uint32_t expected = 7;
  // The deadline is absolute, so a retry after an early wake-up waits only for what is left of the
  // 3000 microseconds instead of starting over.
  const uint64_t deadline = monotonicMicros() + 3000;
  bool timedOut = false;
  // A spurious wake-up may end a wait early; callers loop, and so do we.
  while (!timedOut && monotonicMicros() < deadline)
    timedOut = futexWait(&word, &expected, &deadline);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(monotonicMicros(), deadline);
}

TEST(PalFutex, ChangedValueReturnsAtOnceNotTimedOut) {
  std::atomic<uint32_t> word{2};
  const uint32_t expected = 1;
  const uint64_t deadline = monotonicMicros() + 10'000'000;
  // Nobody wakes this word, so a wait that blocked here without a deadline would hang the test.
  // The next call would sleep ten seconds and return true.
  EXPECT_FALSE(futexWait(&word, &expected, nullptr));
  EXPECT_FALSE(futexWait(&word, &expected, &deadline));
}

// Starts one waiter per deadline on `word` (0), then stores 1 and wakes them
// with one call. Returns how many waiters reported a time-out. A lost wake
// fails the test instead of hanging it.
int wakeWaiters(const std::vector<const uint64_t*>& deadlines, bool all) {
  std::atomic<uint32_t> word{0};
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<int> timedOutCount{0};
  std::vector<std::thread> waiters;
  for (const uint64_t* deadline : deadlines) {
    // The deadline is captured by value because the loop variable moves on while the thread
    // starts. The rest is captured by reference, which holds because the threads are joined before
    // these locals end.
    waiters.emplace_back([&, deadline] {
      const uint32_t zero = 0;
      // Counted before the wait, so it proves that the thread runs, not that it is already
      // blocked.
      running.fetch_add(1);
      bool timedOut = false;
      while (word.load() == 0 && !timedOut) timedOut = futexWait(&word, &zero, deadline);
      if (timedOut) timedOutCount.fetch_add(1);
      done.fetch_add(1);
    });
  }
  const int count = static_cast<int>(deadlines.size());
  while (running.load() < count) std::this_thread::yield();
  // Gives the waiters time to block; the test holds without it, but then
  // shows less.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The store must precede the wake. A waiter that is not yet blocked then finds 1 and does not
  // sleep. With the order reversed, a woken waiter could still read 0, wait again and find nobody
  // left to wake it.
  word.store(1);
  futexWake(&word, all);
  const uint64_t giveUp = monotonicMicros() + 5'000'000;
  while (done.load() < count && monotonicMicros() < giveUp) std::this_thread::yield();
  // After a failure the waking goes on until the last waiter is done, since the joins below would
  // otherwise block on a sleeping thread.
  if (done.load() < count) {
    ADD_FAILURE() << "a wake was lost";
    while (done.load() < count) futexWake(&word, true);
  }
  for (auto& t : waiters) t.join();
  return timedOutCount.load();
}

TEST(PalFutex, WakeEndsWaitsWithAnyKindOfDeadline) {
  const uint64_t infinite = ~uint64_t{0};
  // Thirty seconds lies well beyond the five that wakeWaiters allows, so a lost wake is reported
  // there before this deadline could end the wait as a time-out.
  const uint64_t far = monotonicMicros() + 30'000'000;
  // A single waiter per call gives the wake-one path exactly one thread to pick; the call after
  // the loop covers wake-all with four.
  for (const uint64_t* deadline : {static_cast<const uint64_t*>(nullptr), &infinite, &far}) {
    EXPECT_EQ(wakeWaiters({deadline}, false), 0);
  }
  EXPECT_EQ(wakeWaiters({nullptr, &infinite, &far, nullptr}, true), 0);
}

// ---------------------------------------------------------------------------
// Processors and threads.

TEST(PalCpu, CurrentCpuIsAProcessorNumber) {
  // When the processor cannot be read, currentCpu returns the top four bits of a product, 0 to 15.
  // On a machine with 4 processors the bound therefore has to be 16, not 4.
  const uint64_t limit = std::max<uint64_t>(processorCount(), 16);
  for (int i = 0; i < 100; ++i) EXPECT_LT(currentCpu(), limit);
}

TEST(PalCpu, ProcessorCountIsReadOnceAndAgreedOnByRacingThreads) {
  std::atomic<bool> go{false};
  std::vector<uint32_t> seen(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads back until they have been created, so that their calls fall close
      // together.
      while (!go.load()) {
      }
      // Each thread writes its own element, so no lock is needed; the joins make the writes
      // visible to the checks.
      seen[i] = processorCount();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  const uint32_t expected = static_cast<uint32_t>(ZVT::platform::onlineProcessorCount());
  for (uint32_t count : seen) EXPECT_EQ(count, expected);
  EXPECT_GE(expected, 1u);
}

// Written by the new thread and read only after joinThread has returned, which is why plain fields
// are enough.
struct ThreadProbe {
  uint64_t identity = 0;
  void* stackBottom = nullptr;
  size_t stackSize = 0;
  void* frame = nullptr;
};

void* probeThread(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  probe->identity = currentThread();
  probe->frame = __builtin_frame_address(0);
  currentThreadStack(&probe->stackBottom, &probe->stackSize);
  return nullptr;
}

TEST(PalThread, StartsWithExactStackAndJoins) {
  for (size_t stackSize : {size_t{64} << 10, size_t{2} << 20}) {
    ThreadProbe probe;
    const uint64_t thread = startThread(stackSize, &probe, &probeThread);
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(joinThread(thread), 0);
    EXPECT_EQ(probe.identity, thread);
    EXPECT_NE(probe.identity, currentThread());
    // A cached stack of a finished thread may be bigger (see the platform
    // tests for the exact size).
    EXPECT_GE(probe.stackSize, stackSize);
    // The reported range is half open: bottom is the lowest address and bottom + size lies just
    // past the end.
    auto* bottom = static_cast<char*>(probe.stackBottom);
    EXPECT_GE(static_cast<char*>(probe.frame), bottom);
    EXPECT_LT(static_cast<char*>(probe.frame), bottom + probe.stackSize);
  }
}

TEST(PalThread, CurrentThreadStackContainsTheCaller) {
  void* bottom = nullptr;
  size_t size = 0;
  currentThreadStack(&bottom, &size);
  auto* frame = static_cast<char*>(__builtin_frame_address(0));
  EXPECT_GE(frame, static_cast<char*>(bottom));
  EXPECT_LT(frame, static_cast<char*>(bottom) + size);
}

// ---------------------------------------------------------------------------
// The thread-local context key.

TEST(PalThreadKey, SetThreadContextFillsRecordAndInstallsIt) {
  // Saved because the record installed below is a local array and must not stay the thread's value
  // after this test.
  void* const previous = getThreadContext();
  void* record[4] = {};
  int marker = 0;
  setThreadContext(record, &marker);
  EXPECT_EQ(record[1], &marker);
  EXPECT_EQ(getThreadContext(), static_cast<void*>(record));

  // The value belongs to this thread only.
  void* seenElsewhere = &marker;
  // The variable starts out non-null, so a null can only have come from the new thread. Neither
  // the cached value nor the key has been set there.
  std::thread([&] { seenElsewhere = getThreadContext(); }).join();
  EXPECT_EQ(seenElsewhere, nullptr);

  // Without this, later calls to getThreadContext and the key's destructor at thread end would
  // receive the address of a dead stack array.
  ASSERT_TRUE(setThreadKeyValue(previous));
  EXPECT_EQ(getThreadContext(), previous);
}

// ---------------------------------------------------------------------------
// Page blocks.

TEST(PalPages, MapsWholePagesPlusGuardAndReportsSizes) {
  const size_t p = page();
  // The requests straddle the page boundary: p - 1 and p need one page, p + 1 needs two.
  for (size_t requested : {size_t{0}, size_t{1}, p - 1, p, p + 1, size_t{5000}, 3 * p}) {
    for (bool guard : {false, true}) {
      SCOPED_TRACE(testing::Message() << "requested " << requested << " guard " << guard);
      const size_t expected = roundToPages(requested) + (guard ? p : 0);
      size_t size = requested;
      auto* block = static_cast<char*>(mapPages(&size, guard));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(size, expected);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % p, 0u);
      const size_t usable = expected - (guard ? p : 0);
      // Fresh anonymous memory is zero and writable to its last byte.
      EXPECT_EQ(block[0], 0);
      EXPECT_EQ(block[usable - 1], 0);
      std::memset(block, 0xA5, usable);

      // unmapPages repeats the rounding from the original request, so it must not be given the
      // total that mapPages stored. With 4096-byte pages, passing back the 12288 of a guarded
      // 5000-byte block would work out as 16384.
      size_t unmapSize = requested;
      EXPECT_TRUE(unmapPages(block, &unmapSize, guard));
      EXPECT_EQ(unmapSize, expected);
    }
  }
  if (p == 4096) {
    size_t size = 5000;
    void* block = mapPages(&size, true);
    EXPECT_EQ(size, 12288u);
    // Set again because mapPages replaced the request with the total: 5000 rounds up to 8192, and
    // the guard page makes 12288.
    size = 5000;
    EXPECT_TRUE(unmapPages(block, &size, true));
  }
}

TEST(PalPages, UnmapOfNullFailsAndKeepsTheSize) {
  // The null check comes before the size computation, so the caller's value is left as it was.
  size_t size = 123;
  EXPECT_FALSE(unmapPages(nullptr, &size, true));
  EXPECT_EQ(size, 123u);
}

TEST(PalPagesDeathTest, GuardPageFaults) {
  // This style runs the test afresh in a new process for each death statement, so the child maps a
  // block of its own before it faults.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  size_t size = 2 * page();
  auto* block = static_cast<volatile char*>(mapPages(&size, true));
  ASSERT_NE(block, nullptr);
  // Shows that the first byte above the guard page is writable, so the faults below come from the
  // guard and not from a bad mapping.
  block[0] = 1;
  // Offsets -1 and -page() are the last and the first byte of the guard page. The pointer is
  // volatile so that the compiler keeps these otherwise unused stores.
  EXPECT_DEATH(block[-1] = 1, "");
  EXPECT_DEATH(block[-static_cast<ptrdiff_t>(page())] = 1, "");
}

// ---------------------------------------------------------------------------
// Frame-pointer backtraces.

__attribute__((noinline)) int backtraceFromHere(void** out, int capacity, void** myReturn) {
  *myReturn = __builtin_return_address(0);
  // The walk starts at the frame of backtrace itself, so the first address it stores is the return
  // into this function.
  int count = backtrace(out, capacity);
  // Keeps the call above from becoming a tail call, which would drop this
  // frame.
  asm volatile("" : "+r"(count));
  return count;
}

TEST(PalBacktrace, CapacityBoundsTheWalk) {
  struct Case {
    int capacity;
    int expected;
  };
  // Larger capacities would walk into frames of the test framework, which
  // may be built without frame pointers.
  for (Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
    void* out[4] = {};
    void* myReturn = nullptr;
    EXPECT_EQ(backtraceFromHere(out, c.capacity, &myReturn), c.expected) << c.capacity;
    if (c.expected >= 1) {
      // The first address lies in the caller of backtrace.
      auto* caller = reinterpret_cast<char*>(&backtraceFromHere);
      EXPECT_GT(static_cast<char*>(out[0]), caller);
      EXPECT_LT(static_cast<char*>(out[0]), caller + 512);
    }
    if (c.expected >= 2) {
      // The second frame is that of backtraceFromHere, whose return address is the one
      // __builtin_return_address read there.
      EXPECT_EQ(out[1], myReturn);
    }
  }
}

// ---------------------------------------------------------------------------
// Context switches.
//
// Every switch goes through jump(), which puts the sanitizer annotations
// around it exactly as the kernel does.

struct StackRange {
  // The lowest usable address, above the guard page in the case of a FiberStack.
  const void* bottom = nullptr;
  size_t size = 0;
  void* fiber = nullptr;
};

// Suspends the caller and returns once some later switch resumes it. The part after switchContext
// may thus run much later, even on another OS thread; fake survives because it lives on the
// suspended stack. The stack reported in cameFrom is the one that resumed us, which need not be
// the target: in the ring test main jumps to position 1 and is resumed from position 3.
Transfer jump(void* target, StackRange targetStack, void* value, StackRange* cameFrom = nullptr) {
  void* fake = nullptr;
  fiberSwitchBegin(&fake, targetStack.fiber, targetStack.bottom, targetStack.size);
  Transfer t = switchContext(target, value);
  StackRange from;
  fiberSwitchEnd(fake, &from.bottom, &from.size, &from.fiber);
  if (cameFrom != nullptr) *cameFrom = from;
  return t;
}

// Leaves the current stack for good.
[[noreturn]] void jumpForGood(void* target, StackRange targetStack, void* value) {
  // The null first argument says that this stack's frames will not be resumed, so no handle is
  // kept for coming back. If something did switch back here, the trap would stop it.
  fiberSwitchBegin(nullptr, targetStack.fiber, targetStack.bottom, targetStack.size);
  switchContext(target, value);
  __builtin_trap();
}

// A guarded stack for a fresh context.
class FiberStack {
 public:
  // mapPages turns size into the total with the guard page, so one page is taken off again. With
  // 4096-byte pages, 64 KiB gives a total of 69632 and 65536 usable bytes, starting at base_.
  explicit FiberStack(size_t bytes) : requested_(bytes) {
    size_t size = bytes;
    base_ = static_cast<char*>(mapPages(&size, true));
    usable_ = size - page();
    fiber_ = newFiber();
  }
  ~FiberStack() {
    // Must run on another stack and after the last switch to this one, so a FiberStack has to
    // outlive the contexts started on it.
    deleteFiber(fiber_);
    // Frames that never returned leave poison behind; a later mapping at the
    // same address must not inherit it.
    unpoisonStack(base_, usable_);
    // The original request is what unmapPages needs; it adds the guard page itself.
    size_t size = requested_;
    unmapPages(base_, &size, true);
  }
  // A copy would unmap the same block and delete the same fiber twice. The arrays in the tests
  // still work because their elements are constructed in place.
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;

  char* base() const { return base_; }
  size_t usable() const { return usable_; }
  void* fiber() const { return fiber_; }
  StackRange range() const { return {base_, usable_, fiber_}; }
  // Returns the first stack pointer to switch to. It serves for one switch; after that the current
  // one comes from Transfer::from.
  void* start(Entry entry, void* arg) { return makeContext(base_, usable_, entry, arg); }

 private:
  size_t requested_;
  char* base_;
  size_t usable_;
  void* fiber_;
};

void* toValue(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
uint64_t fromValue(void* v) { return reinterpret_cast<uintptr_t>(v); }

// Star: the main stack exchanges values with three fibers in turn.
struct StarFiber {
  uint64_t id;
  int rounds;
  // Stack pointer of the suspended main context, refreshed on each arrival because main suspends
  // at a new point each time.
  void* back = nullptr;
  StackRange backStack;
};

void starEntry(void* arg, Transfer t) {
  auto* self = static_cast<StarFiber*>(arg);
  // A first arrival on a fresh stack has no earlier departure to complete, hence the null handle.
  // The call also yields the range of the main stack, which the way back needs.
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  uint64_t sum = 0;  // lives across switches
  for (int i = 0; i < self->rounds; ++i) {
    const uint64_t value = fromValue(t.value);
    sum += value;
    // The parity of sum makes the reply depend on a local kept across switches, not just on the
    // value received. For id 1 the second value is 7: sum becomes 7, which is odd, and the reply
    // is 7 * 3 + 1 + 1 = 23.
    t = jump(self->back, self->backStack, toValue(value * 3 + self->id + (sum & 1)),
             &self->backStack);
    self->back = t.from;
  }
  jumpForGood(self->back, self->backStack, toValue(sum));
}

TEST(PalSwitch, MainAndThreeFibersExchangeValues) {
  constexpr int kRounds = 5000;
  FiberStack stacks[3] = {FiberStack(64 << 10), FiberStack(64 << 10), FiberStack(64 << 10)};
  StarFiber fibers[3];
  for (int f = 0; f < 3; ++f) fibers[f] = {uint64_t(f) + 1, kRounds, nullptr, {}};
  void* sp[3];
  for (int f = 0; f < 3; ++f) sp[f] = stacks[f].start(&starEntry, &fibers[f]);

  uint64_t expectedSums[3] = {};
  int mismatches = 0;
  for (int i = 0; i < kRounds; ++i) {
    for (int f = 0; f < 3; ++f) {
      const uint64_t value = uint64_t(i) * 7 + f;
      expectedSums[f] += value;
      Transfer t = jump(sp[f], stacks[f].range(), toValue(value));
      sp[f] = t.from;
      // Counted rather than expected on the spot, so that a broken switch gives one message and
      // not up to 15000.
      if (fromValue(t.value) != value * 3 + fibers[f].id + (expectedSums[f] & 1)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (int f = 0; f < 3; ++f) {
    // Each fiber is still suspended in its last jump. This extra switch ends its loop, so the 0 is
    // not added and the final sum comes back.
    Transfer t = jump(sp[f], stacks[f].range(), toValue(0));
    EXPECT_EQ(fromValue(t.value), expectedSums[f]);
  }
}

// Ring: main -> A -> B -> C -> main, each hop adds its position; fibers switch
// straight to each other.
struct Ring {
  static constexpr int kSize = 4;  // position 0 is the main stack
  // The latest stack pointer of each suspended position. Each member stores the pointer of the one
  // that switched to it, so a slot is filled by its successor.
  void* sp[kSize] = {};
  StackRange stack[kSize];
  int rounds = 0;
};

struct RingMember {
  Ring* ring;
  int position;
};

void ringEntry(void* arg, Transfer t) {
  auto* self = static_cast<RingMember*>(arg);
  Ring* ring = self->ring;
  const int me = self->position;
  const int previous = me - 1;
  // Position 3 wraps to (3 + 1) % 4 = 0, the main stack.
  const int next = (me + 1) % Ring::kSize;
  // Nothing is asked for here because the test fills in the range of each stack before the first
  // switch.
  fiberSwitchEnd(nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < ring->rounds; ++i) {
    // This must happen before the jump: the predecessor's old pointer went stale when it was
    // resumed, and the next trip round the ring needs the new one.
    ring->sp[previous] = t.from;
    t = jump(ring->sp[next], ring->stack[next], toValue(fromValue(t.value) + me));
  }
  // This arrival is number rounds + 1. Position 1 stores main's pointer here, and position 3 needs
  // it to close the ring.
  ring->sp[previous] = t.from;
  jumpForGood(ring->sp[next], ring->stack[next], toValue(fromValue(t.value) + me));
}

TEST(PalSwitch, FibersSwitchDirectlyToEachOtherInARing) {
  Ring ring;
  ring.rounds = 3000;
  FiberStack stacks[3] = {FiberStack(32 << 10), FiberStack(32 << 10), FiberStack(32 << 10)};
  RingMember members[3] = {{&ring, 1}, {&ring, 2}, {&ring, 3}};
  void* bottom = nullptr;
  // The main stack is a switch target too, so its range and fiber must be known before position 3
  // first jumps to it.
  currentThreadStack(&bottom, &ring.stack[0].size);
  ring.stack[0].bottom = bottom;
  ring.stack[0].fiber = currentFiber();
  for (int f = 0; f < 3; ++f) {
    ring.sp[f + 1] = stacks[f].start(&ringEntry, &members[f]);
    ring.stack[f + 1] = stacks[f].range();
  }
  uint64_t value = 0;
  // The last round is the one in which every fiber leaves for good.
  for (int i = 0; i <= ring.rounds; ++i) {
    Transfer t = jump(ring.sp[1], ring.stack[1], toValue(value));
    // Control left for position 1 but comes back from position 3, so the pointer belongs in slot
    // 3.
    ring.sp[3] = t.from;
    // Each trip adds 1 + 2 + 3 = 6, so the value is 6 after the first round and 18006 after round
    // 3000.
    ASSERT_EQ(fromValue(t.value), value + 1 + 2 + 3) << "round " << i;
    value = fromValue(t.value);
  }
}

// Loads fixed patterns into rbx, rbp and r12-r15, calls switchContext, stores
// what those registers hold once the switch returns into out[0..5] and
// restores the caller's registers.
extern "C" Transfer zvtTestSwitchWithPatterns(void* target, void* value, uint64_t* out);
// target and value stay in rdi and rsi for the call, while out is saved on the stack because the
// returned Transfer occupies rax and rdx; it is popped into rcx for the same reason. The seven
// pushes also bring the stack to the 16-byte alignment a call requires: 8 bytes off at entry, plus
// 56. The call uses the mangled name, so a change to the signature or namespace of switchContext
// must be repeated here.
asm(R"(
        .text
        .p2align 4
        .type zvtTestSwitchWithPatterns, @function
zvtTestSwitchWithPatterns:
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        pushq %rdx
        movabsq $0x1111111111111111, %rbx
        movabsq $0x2222222222222222, %rbp
        movabsq $0x3333333333333333, %r12
        movabsq $0x4444444444444444, %r13
        movabsq $0x5555555555555555, %r14
        movabsq $0x6666666666666666, %r15
        call _ZN3STM3PAL13switchContextEPvS1_
        popq %rcx
        movq %rbx, 0(%rcx)
        movq %rbp, 8(%rcx)
        movq %r12, 16(%rcx)
        movq %r13, 24(%rcx)
        movq %r14, 32(%rcx)
        movq %r15, 40(%rcx)
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret
        .size zvtTestSwitchWithPatterns, .-zvtTestSwitchWithPatterns
)");

struct Clobberer {
  void* back = nullptr;
  StackRange backStack;
};

void clobberEntry(void* arg, Transfer t) {
  auto* self = static_cast<Clobberer*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  for (;;) {
    // Overwrites the registers that the other side filled with patterns, so a switch that failed
    // to save them would show. rbp is left out because it serves as the frame pointer here.
    asm volatile(
        "movq $-1, %%rbx\n\t"
        "movq $-2, %%r12\n\t"
        "movq $-3, %%r13\n\t"
        "movq $-4, %%r14\n\t"
        "movq $-5, %%r15\n\t" ::
            : "rbx", "r12", "r13", "r14", "r15");
    t = jump(self->back, self->backStack, t.value, &self->backStack);
    self->back = t.from;
    // Null is the signal to finish. It is tested only after a resume, so the value of the very
    // first switch is echoed whatever it is.
    if (t.value == nullptr) jumpForGood(self->back, self->backStack, nullptr);
  }
}

TEST(PalSwitch, CalleeSavedRegistersSurviveASwitch) {
  FiberStack stack(64 << 10);
  Clobberer clobberer;
  void* sp = stack.start(&clobberEntry, &clobberer);
  const uint64_t patterns[6] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                                0x4444444444444444, 0x5555555555555555, 0x6666666666666666};
  // Rounds start at 1 because a value of 0 would be the null that ends the fiber.
  for (int round = 1; round <= 3; ++round) {
    uint64_t after[6] = {};
    void* fake = nullptr;
    // The switch happens inside the assembly helper, so the annotations that jump would add are
    // written out here.
    fiberSwitchBegin(&fake, stack.fiber(), stack.base(), stack.usable());
    Transfer t = zvtTestSwitchWithPatterns(sp, toValue(round), after);
    fiberSwitchEnd(fake, nullptr, nullptr, nullptr);
    sp = t.from;
    EXPECT_EQ(fromValue(t.value), uint64_t(round));
    for (int r = 0; r < 6; ++r) EXPECT_EQ(after[r], patterns[r]) << "register " << r;
  }
  // The null value makes the fiber leave for good, so it is not left suspended when its stack is
  // unmapped.
  jump(sp, stack.range(), nullptr);
}

uint32_t readMxcsr() {
  uint32_t value;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value;
}
void writeMxcsr(uint32_t value) { asm volatile("ldmxcsr %0" ::"m"(value)); }
uint16_t readX87Control() {
  uint16_t value;
  asm volatile("fnstcw %0" : "=m"(value));
  return value;
}
void writeX87Control(uint16_t value) { asm volatile("fldcw %0" ::"m"(value)); }

// Flush-to-zero, denormals-are-zero and rounding upward.
constexpr uint32_t kFiberMxcsrBits = 0x8040 | 0x4000;
// Single precision and rounding downward.
constexpr uint16_t kFiberX87Bits = 0x0400;
// Both bits cleared select single precision, so the mask only needs clearing and no precision bit
// is set afterwards.
constexpr uint16_t kX87PrecisionMask = 0x0300;

struct FloatFiber {
  void* back = nullptr;
  StackRange backStack;
  // Control words found after the resume, to be compared with the ones the fiber set before it was
  // suspended.
  uint32_t mxcsrOnResume = 0;
  uint16_t x87OnResume = 0;
  uint32_t mxcsrSet = 0;
  uint16_t x87Set = 0;
};

void floatEntry(void* arg, Transfer t) {
  auto* self = static_cast<FloatFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  const uint32_t mxcsr = readMxcsr();
  const uint16_t x87 = readX87Control();
  // The old rounding bits are cleared first, since OR-ing alone could mix two modes. From the
  // usual start values 0x1F80 and 0x037F the results are 0xDFC0 and 0x047F.
  self->mxcsrSet = (mxcsr & ~0x6000u) | kFiberMxcsrBits;
  self->x87Set = static_cast<uint16_t>((x87 & ~0x0C00 & ~kX87PrecisionMask) | kFiberX87Bits);
  writeMxcsr(self->mxcsrSet);
  writeX87Control(self->x87Set);
  t = jump(self->back, self->backStack, nullptr, &self->backStack);
  self->back = t.from;
  self->mxcsrOnResume = readMxcsr();
  self->x87OnResume = readX87Control();
  // The words are read into the struct before this point; restoring them earlier would hide what
  // the switch had preserved.
  writeMxcsr(mxcsr);
  writeX87Control(x87);
  jumpForGood(self->back, self->backStack, nullptr);
}

TEST(PalSwitch, FloatingPointControlWordsBelongToEachContext) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  const uint32_t mainMxcsr = readMxcsr();
  const uint16_t mainX87 = readX87Control();
  FiberStack stack(64 << 10);
  FloatFiber fiber;
  Transfer t = jump(stack.start(&floatEntry, &fiber), stack.range(), nullptr);
  EXPECT_EQ(readMxcsr(), mainMxcsr);
  EXPECT_EQ(readX87Control(), mainX87);
  EXPECT_EQ(fegetround(), FE_TONEAREST);

  // A rounding mode chosen here does not leak into the fiber either.
  ASSERT_EQ(fesetround(FE_TOWARDZERO), 0);
  // Read after fesetround, so it holds the new rounding mode. The resumed fiber must see its own
  // words and main must get exactly this value back.
  const uint32_t changedMxcsr = readMxcsr();
  jump(t.from, stack.range(), nullptr);
  EXPECT_EQ(fegetround(), FE_TOWARDZERO);
  EXPECT_EQ(readMxcsr(), changedMxcsr);
  // The rounding mode belongs to the thread and would otherwise carry over into later tests,
  // including the assertion that opens this one.
  fesetround(FE_TONEAREST);
  EXPECT_EQ(fiber.mxcsrOnResume, fiber.mxcsrSet);
  EXPECT_EQ(fiber.x87OnResume, fiber.x87Set);
  EXPECT_NE(fiber.mxcsrSet, mainMxcsr);
  EXPECT_NE(fiber.x87Set, mainX87);
}

// A fresh context gets a correctly aligned call wherever the given top lies,
// and never writes above it.
struct AlignFiber {
  void* back = nullptr;
  StackRange backStack;
  uintptr_t entryFrame = 0;
  uintptr_t calleeFrame = 0;
  void* arg = nullptr;
};

// Reports the frame pointer of a function called from the entry, which shows that the alignment
// holds one call deeper as well. It must stay a real call, hence noinline.
__attribute__((noinline)) uintptr_t frameOfCallee() {
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  asm volatile("" : "+r"(frame));
  return frame;
}

void alignEntry(void* arg, Transfer t) {
  auto* self = static_cast<AlignFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->arg = arg;
  self->entryFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  self->calleeFrame = frameOfCallee();
  // Main is resumed only once by this fiber, so t.from is used directly and not stored.
  jumpForGood(t.from, self->backStack, toValue(42));
}

TEST(PalSwitch, FreshContextStartsAlignedBelowTheGivenTop) {
  FiberStack stack(16 << 10);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{24}}) {
    SCOPED_TRACE(testing::Message() << "top cut by " << cut);
    // Leaves 32 bytes above the given top for the canary, inside the mapping for each cut. With
    // 16384 usable bytes and a cut of 1, size is 16351.
    const size_t size = stack.usable() - 32 - cut;
    char* top = stack.base() + size;
    unsigned char canary[32];
    std::memset(top, 0xCD, sizeof canary);
    std::memcpy(canary, top, sizeof canary);

    AlignFiber fiber;
    void* sp = makeContext(stack.base(), size, &alignEntry, &fiber);
    // The three start words end at the top rounded down to 16 bytes, so less than 16 bytes are
    // lost. For size 16351 they end at offset 16336 and sp is at 16312.
    EXPECT_LE(static_cast<char*>(sp) + 3 * sizeof(void*), top);
    EXPECT_GT(static_cast<char*>(sp) + 3 * sizeof(void*), top - 16);
    Transfer t = jump(sp, {stack.base(), size, stack.fiber()}, nullptr);
    EXPECT_EQ(fromValue(t.value), 42u);
    EXPECT_EQ(fiber.arg, &fiber);
    // rbp after the prologue is 16-byte aligned exactly when the call was.
    EXPECT_EQ(fiber.entryFrame % 16, 0u);
    EXPECT_EQ(fiber.calleeFrame % 16, 0u);
    EXPECT_EQ(std::memcmp(canary, top, sizeof canary), 0);
    // The same stack serves the next cut, so marks left by the frames that never returned are
    // cleared before new frames and canary bytes go there.
    unpoisonStack(stack.base(), stack.usable());
  }
}

// Deep recursion uses most of a fiber's stack.
struct DeepFiber {
  StackRange backStack;
  int depth = 0;
  uint64_t result = 0;
  // Starts at the highest address so that the first std::min takes over a real one.
  uintptr_t lowestFrame = ~uintptr_t{0};
};

// Uses a little over 1 KiB per level and writes into the buffer every 64 bytes, so the stack is
// really touched. Reading the buffer after the inner call keeps the frame alive and shows that
// deeper levels did not overwrite it.
__attribute__((noinline)) uint64_t recurse(DeepFiber* self, int depth) {
  volatile char buffer[1024];
  for (size_t i = 0; i < sizeof buffer; i += 64) buffer[i] = static_cast<char>(depth + i);
  self->lowestFrame = std::min(self->lowestFrame, reinterpret_cast<uintptr_t>(&buffer[0]));
  uint64_t below = depth == 0 ? 0 : recurse(self, depth - 1);
  return below + static_cast<unsigned char>(buffer[64]) + 1;
}

void deepEntry(void* arg, Transfer t) {
  auto* self = static_cast<DeepFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->result = recurse(self, self->depth);
  jumpForGood(t.from, self->backStack, nullptr);
}

TEST(PalSwitch, DeepRecursionFitsTheFiberStack) {
  FiberStack stack(256 << 10);
  DeepFiber fiber;
  fiber.depth = 180;  // some 190 KiB of frames, a little more under the sanitizer
  jump(stack.start(&deepEntry, &fiber), stack.range(), nullptr);
  uint64_t expected = 0;
  // Level d contributes d + 64 + 1. The largest byte is 180 + 64 = 244, which still fits, and the
  // 181 levels add up to 28055.
  for (int d = 0; d <= fiber.depth; ++d) expected += static_cast<unsigned char>(d + 64) + 1;
  EXPECT_EQ(fiber.result, expected);
  EXPECT_GE(fiber.lowestFrame, reinterpret_cast<uintptr_t>(stack.base()));
  // More than 160 KiB of the 256 must have been used; otherwise the recursion was optimised away
  // and the test would prove little.
  EXPECT_LT(fiber.lowestFrame,
            reinterpret_cast<uintptr_t>(stack.base() + stack.usable() - (160 << 10)));
}

// A frame-pointer walk on a fiber ends at the start code.
struct WalkFiber {
  StackRange backStack;
  void* frames[64] = {};
  // Starts at -1 so that a walk that never ran cannot pass for one that found no frames.
  int count = -1;
};

__attribute__((noinline)) int walkInner(WalkFiber* self) {
  // The capacity of 64 is far above the four frames expected, so the walk has to end through the
  // frame chain and not because the array is full.
  int count = backtrace(self->frames, 64);
  asm volatile("" : "+r"(count));
  return count;
}

__attribute__((noinline)) int walkOuter(WalkFiber* self) {
  int count = walkInner(self);
  asm volatile("" : "+r"(count));
  return count;
}

void walkEntry(void* arg, Transfer t) {
  auto* self = static_cast<WalkFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->count = walkOuter(self);
  jumpForGood(t.from, self->backStack, nullptr);
}

TEST(PalSwitch, BacktraceOnAFiberStopsAtTheStartCode) {
  FiberStack stack(64 << 10);
  WalkFiber fiber;
  jump(stack.start(&walkEntry, &fiber), stack.range(), nullptr);
  // walkInner, walkOuter, walkEntry, then the start code.
  ASSERT_EQ(fiber.count, 4);
  auto* start = reinterpret_cast<char*>(&zvt_pal_context_start);
  auto* last = static_cast<char*>(fiber.frames[3]);
  // The last address is the return into the start code, just after its call of the entry, so it
  // lies strictly above the symbol.
  EXPECT_GT(last, start);
  EXPECT_LT(last, start + 64);
}

// Exceptions thrown and caught on a fiber, across a switch in the middle.
struct ThrowFiber {
  void* back = nullptr;
  StackRange backStack;
  std::string caught;
};

// Suspends inside the caller's try block and throws only after the resume, so the unwinder walks
// frames that have been through a switch.
__attribute__((noinline)) void pauseThenThrow(ThrowFiber* self) {
  Transfer t = jump(self->back, self->backStack, nullptr, &self->backStack);
  self->back = t.from;
  throw std::runtime_error("thrown on the fiber");
}

void throwEntry(void* arg, Transfer t) {
  auto* self = static_cast<ThrowFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  try {
    // Unwinding has to destroy this string on the fiber's stack on the way to the handler.
    std::string local = "keeps its value";
    pauseThenThrow(self);
  } catch (const std::runtime_error& e) {
    self->caught = e.what();
  }
  jumpForGood(self->back, self->backStack, nullptr);
}

TEST(PalSwitch, ExceptionThrownAndCaughtOnAFiber) {
  FiberStack stack(128 << 10);
  ThrowFiber fiber;
  Transfer t = jump(stack.start(&throwEntry, &fiber), stack.range(), nullptr);
  // The main stack throws and catches while the fiber waits inside its try.
  std::string mainCaught;
  try {
    throw std::logic_error("thrown on the main stack");
  } catch (const std::logic_error& e) {
    mainCaught = e.what();
  }
  EXPECT_EQ(mainCaught, "thrown on the main stack");
  // The handler on the main stack has finished by now, so the two exceptions do not overlap in the
  // runtime's per-thread bookkeeping.
  jump(t.from, stack.range(), nullptr);
  EXPECT_EQ(fiber.caught, "thrown on the fiber");
}

// A context suspended on one OS thread continues on another.
struct MigratingFiber {
  void* back = nullptr;
  StackRange backStack;
  // The identity of the OS thread seen at the start and after each of the two resumes.
  uint64_t threads[3] = {};
};

void migratingEntry(void* arg, Transfer t) {
  auto* self = static_cast<MigratingFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  for (int i = 0; i < 2; ++i) {
    self->threads[i] = currentThread();
    // The back range must be refreshed with the pointer: the first resume comes from another
    // thread's stack, and the fiber has to return to that one.
    t = jump(self->back, self->backStack, nullptr, &self->backStack);
    self->back = t.from;
  }
  self->threads[2] = currentThread();
  jumpForGood(self->back, self->backStack, nullptr);
}

TEST(PalSwitch, SuspendedContextResumesOnAnotherThread) {
  FiberStack stack(64 << 10);
  MigratingFiber fiber;
  void* sp = jump(stack.start(&migratingEntry, &fiber), stack.range(), nullptr).from;
  uint64_t otherThread = 0;
  // Resumes the fiber once from a second thread. The join completes before sp is read again, so
  // the new stack pointer is visible and no two threads run the fiber at once.
  std::thread([&] {
    otherThread = currentThread();
    sp = jump(sp, stack.range(), nullptr).from;
  }).join();
  jump(sp, stack.range(), nullptr);
  EXPECT_EQ(fiber.threads[0], currentThread());
  EXPECT_EQ(fiber.threads[1], otherThread);
  EXPECT_EQ(fiber.threads[2], currentThread());
}

#if defined(ZVT_PLATFORM_ASAN)
// The sanitizer learns of each switch: the stack it reports as left is the
// one it was told about on the way in.
struct ReportingFiber {
  StackRange arrivedFrom;
};

void reportingEntry(void* arg, Transfer t) {
  auto* self = static_cast<ReportingFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->arrivedFrom.bottom, &self->arrivedFrom.size,
                 &self->arrivedFrom.fiber);
  jumpForGood(t.from, self->arrivedFrom, nullptr);
}

TEST(PalSwitch, SanitizerTracksTheStacksOfBothSides) {
  FiberStack stack(64 << 10);
  ReportingFiber fiber;
  StackRange left;
  // left receives the stack that control came back from, as the sanitizer reports it, not as the
  // test passed it in.
  jump(stack.start(&reportingEntry, &fiber), stack.range(), nullptr, &left);
  EXPECT_EQ(left.bottom, stack.range().bottom);
  EXPECT_EQ(left.size, stack.range().size);
  auto* frame = static_cast<const char*>(__builtin_frame_address(0));
  // The fiber was entered from this function, so the range it saw on arrival must contain the
  // current frame.
  auto* bottom = static_cast<const char*>(fiber.arrivedFrom.bottom);
  EXPECT_GE(frame, bottom);
  EXPECT_LT(frame, bottom + fiber.arrivedFrom.size);
}

// Stack poison left by a fiber that never finished its frames is cleared.
struct AbandonedFiber {
  StackRange backStack;
  void* back = nullptr;
};

// Builds nine frames, for depths 8 down to 0, and leaves from the innermost. The write after the
// recursive call keeps that call from becoming a tail call, which would fold the frames into one.
__attribute__((noinline)) void abandonDeep(AbandonedFiber* self, int depth) {
  volatile char buffer[256];
  buffer[0] = static_cast<char>(depth);
  if (depth > 0)
    abandonDeep(self, depth - 1);
  else if (self->back != nullptr)
    jumpForGood(self->back, self->backStack, nullptr);
  buffer[1] = buffer[0];
}

void abandonEntry(void* arg, Transfer t) {
  auto* self = static_cast<AbandonedFiber*>(arg);
  fiberSwitchEnd(nullptr, &self->backStack.bottom, &self->backStack.size, &self->backStack.fiber);
  self->back = t.from;
  abandonDeep(self, 8);
}

TEST(PalSwitch, UnpoisonStackClearsWhatAbandonedFramesLeft) {
  FiberStack stack(64 << 10);
  AbandonedFiber fiber;
  jump(stack.start(&abandonEntry, &fiber), stack.range(), nullptr);
  // The query returns the first poisoned address, or null when there is none. The check before the
  // clearing shows that there was something to clear.
  EXPECT_NE(__asan_region_is_poisoned(stack.base(), stack.usable()), nullptr);
  unpoisonStack(stack.base(), stack.usable());
  EXPECT_EQ(__asan_region_is_poisoned(stack.base(), stack.usable()), nullptr);
}
#endif  // ZVT_PLATFORM_ASAN

#if defined(ZVT_PLATFORM_TSAN)
// ThreadSanitizer runs each stack as its own fiber: the fiber current on a
// stack is the one it was made with, and the one reported as left is the
// fiber of the stack that switched.
struct FiberWitness {
  StackRange arrivedFrom;
  // Read on the fiber's own stack, since currentFiber reports the fiber of whichever stack calls
  // it.
  void* currentThere = nullptr;
};

void witnessEntry(void* arg, Transfer t) {
  auto* self = static_cast<FiberWitness*>(arg);
  fiberSwitchEnd(nullptr, &self->arrivedFrom.bottom, &self->arrivedFrom.size,
                 &self->arrivedFrom.fiber);
  self->currentThere = currentFiber();
  jumpForGood(t.from, self->arrivedFrom, nullptr);
}

TEST(PalSwitch, ThreadSanitizerRunsEachStackAsItsFiber) {
  void* const mine = currentFiber();
  ASSERT_NE(mine, nullptr);
  FiberStack stack(64 << 10);
  ASSERT_NE(stack.fiber(), nullptr);
  FiberWitness fiber;
  StackRange left;
  jump(stack.start(&witnessEntry, &fiber), stack.range(), nullptr, &left);
  EXPECT_EQ(fiber.currentThere, stack.fiber());
  EXPECT_EQ(fiber.arrivedFrom.fiber, mine);
  EXPECT_EQ(left.fiber, stack.fiber());
  // After the return the thread must run as its original fiber again.
  EXPECT_EQ(currentFiber(), mine);
}
#endif  // ZVT_PLATFORM_TSAN

// Completes the arrival as the other entries do and then returns, which the contract of
// makeContext forbids.
void returningEntry(void*, Transfer) { fiberSwitchEnd(nullptr, nullptr, nullptr, nullptr); }

TEST(PalSwitchDeathTest, EntryThatReturnsTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole setup sits inside the statement, so the stack and the trap exist only in the child
  // process.
  EXPECT_DEATH(
      {
        FiberStack stack(64 << 10);
        jump(stack.start(&returningEntry, nullptr), stack.range(), nullptr);
      },
      "");
}

}  // namespace
}  // namespace STM::PAL
