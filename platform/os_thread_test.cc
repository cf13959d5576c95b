/*
 * Checks the thread wrappers against the running system: probe threads report their own identity
 * and stack, names are read back from /proc, and a counting destructor shows how thread-specific
 * keys are torn down. Threads hand their results back through objects of the test that started
 * them, and the key destructor finds its record through a global. The tests join a thread before
 * they read what it left.
 */
#include "platform/os_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <thread>

namespace ZVT::platform {
namespace {

// What a probe thread saw of itself. The zero defaults remain when the thread never ran, which the
// test of failing starts relies on.
struct Probe {
  uint64_t identity = 0;
  int64_t osId = 0;
  void* bottom = nullptr;
  size_t size = 0;
  void* frame = nullptr;
};

// Runs on the new thread and writes into the starter's Probe, which must therefore outlive the
// join.
void* probeEntry(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->identity = currentThread();
  probe->osId = currentThreadOsId();
  // An address in this function's own frame, hence on the very stack that currentStack describes.
  probe->frame = __builtin_frame_address(0);
  currentStack(&probe->bottom, &probe->size);
  return nullptr;
}

const size_t kStackSizes[] = {size_t{64} << 10, size_t{256} << 10, size_t{2} << 20};

Probe runProbe(size_t stackSize) {
  Probe probe;
  uint64_t thread = 0;
  EXPECT_EQ(startThread(stackSize, &probeEntry, &probe, &thread), 0);
  EXPECT_EQ(joinThread(thread), 0);
  // Compared after the join, when the thread's writes are complete and visible here.
  EXPECT_EQ(probe.identity, thread);
  return probe;
}

TEST(OsThread, RunsOnItsOwnStackWithItsOwnIdentity) {
  for (size_t stackSize : kStackSizes) {
    SCOPED_TRACE(stackSize);
    Probe probe = runProbe(stackSize);
    // The system may hand out a cached stack of a finished thread, up to
    // four times the size asked for.
    EXPECT_GE(probe.size, stackSize);
    // For a request of 64 KiB this admits up to 320 KiB: four times the request plus 64 KiB.
    EXPECT_LE(probe.size, 4 * stackSize + (64 << 10));
    auto* bottom = static_cast<char*>(probe.bottom);
    EXPECT_GE(static_cast<char*>(probe.frame), bottom);
    EXPECT_LT(static_cast<char*>(probe.frame), bottom + probe.size);
    EXPECT_NE(probe.osId, currentThreadOsId());
    EXPECT_NE(probe.identity, currentThread());
  }
}

TEST(OsThreadDeathTest, FreshProcessGivesExactlyTheRequestedStack) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, so
  // stacks cached by earlier tests are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new process has no cached stacks, so every size is the one asked for.
  EXPECT_EXIT(
      {
        bool exact = true;
        for (size_t stackSize : kStackSizes) exact = exact && runProbe(stackSize).size == stackSize;
        std::exit(exact ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// One byte is below the smallest stack pthreads accept, and 2^62 bytes cannot be mapped. The
// identity still being 0 at the end shows that the entry function never ran.
TEST(OsThread, StartFailsWithAnErrorForImpossibleStacks) {
  Probe probe;
  for (size_t stackSize : {size_t{1}, size_t{1} << 62}) {
    uint64_t thread = 0;
    EXPECT_NE(startThread(stackSize, &probeEntry, &probe, &thread), 0) << stackSize;
  }
  EXPECT_EQ(probe.identity, 0u);
}

TEST(OsThread, MainThreadIdentityAndStack) {
  EXPECT_EQ(currentThreadOsId(), static_cast<int64_t>(getpid()));
  void* bottom = nullptr;
  size_t size = 0;
  ASSERT_TRUE(currentStack(&bottom, &size));
  auto* frame = static_cast<char*>(__builtin_frame_address(0));
  EXPECT_GE(frame, static_cast<char*>(bottom));
  EXPECT_LT(frame, static_cast<char*>(bottom) + size);
}

// Asks the kernel for the name through /proc, independently of the pthread call that set it. The
// kernel ends the line with a newline, which is removed before comparing.
std::string systemNameOf(int64_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%lld/comm", static_cast<long long>(tid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "<unreadable>";
  char line[64] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(OsThread, SystemNameIsCutToFifteenBytesBetweenCharacters) {
  const struct {
    const char* name;
    const char* comm;
  } cases[] = {
      {"Short", "Short"},
      {"Exactly15Chars!", "Exactly15Chars!"},
      {"A name of thirty-four characters..", "A name of thirt"},
      {"Fourteen bytes\xC3\xA9x", "Fourteen bytes"},  // the two-byte e-acute would end at 16
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    // Starts as a failure value, so that a thread that never made the call cannot pass.
    int error = -1;
    // Needs a thread of its own because the initial one keeps its name. It reads the name itself,
    // since its /proc entry disappears when it ends.
    std::thread t([&] {
      error = setCurrentThreadSystemName(c.name);
      seen = systemNameOf(currentThreadOsId());
    });
    t.join();
    EXPECT_EQ(error, 0) << c.name;
    EXPECT_EQ(seen, c.comm) << c.name;
  }
}

TEST(OsThread, InitialThreadKeepsTheProcessName) {
  const std::string before = systemNameOf(currentThreadOsId());
  EXPECT_EQ(setCurrentThreadSystemName("Renamed"), 0);
  EXPECT_EQ(systemNameOf(currentThreadOsId()), before);
  // The 15-byte cut leaves this 14-byte name whole. The expectation is tied to the name of the
  // test executable and has to change along with it.
  EXPECT_EQ(systemNameOf(currentThreadOsId()), std::string("platform_tests").substr(0, 15));
}

// Counts destructor passes; installs the value again while asked to, as the
// kernel's teardown does to outlive other thread-local destructors.
struct KeyRecord {
  ThreadKey key;
  // The destructor installs the value again while its pass number is below this; 0 means it never
  // does.
  int reinstallUntil = 0;
  std::atomic<int> passes{0};
  std::atomic<void*> lastValue{nullptr};
};

// A key destructor receives only the value, so it reaches the record through this pointer, which
// must be set before a thread holding a value exits.
KeyRecord* gRecord = nullptr;

void countingDestructor(void* value) {
  gRecord->lastValue.store(value);
  // fetch_add returns the old count, so the first call is pass 1. With reinstallUntil 2, pass 1
  // installs the value again and pass 2 does not, which gives two passes.
  const int pass = gRecord->passes.fetch_add(1) + 1;
  EXPECT_EQ(threadKeyValue(gRecord->key), nullptr);  // reset before the call
  if (pass < gRecord->reinstallUntil) {
    EXPECT_EQ(setThreadKeyValue(gRecord->key, value), 0);
  }
}

TEST(OsThread, KeyDestructorRunsAtExitAndAgainWhenReinstalled) {
  KeyRecord record;
  gRecord = &record;
  ASSERT_EQ(createThreadKey(&countingDestructor, &record.key), 0);

  struct Case {
    int reinstallUntil;
    int expectedPasses;
  };
  // The system gives four passes; a fifth install is dropped.
  for (Case c : {Case{0, 1}, Case{2, 2}, Case{4, 4}, Case{10, 4}}) {
    record.reinstallUntil = c.reinstallUntil;
    record.passes.store(0);
    // Only its address matters, as a recognizable value that is not null.
    static int value;
    std::thread([&] {
      EXPECT_EQ(threadKeyValue(record.key), nullptr);
      ASSERT_EQ(setThreadKeyValue(record.key, &value), 0);
      EXPECT_EQ(threadKeyValue(record.key), &value);
    }).join();
    // Key destructors have finished by the time join returns, so the count is final.
    EXPECT_EQ(record.passes.load(), c.expectedPasses) << c.reinstallUntil;
    EXPECT_EQ(record.lastValue.load(), &value);
  }

  // No value, no destructor call; values are per thread.
  record.passes.store(0);
  // This thread keeps a value while another starts and ends without one: the other must see null,
  // and its exit must not raise the count.
  int mine = 0;
  ASSERT_EQ(setThreadKeyValue(record.key, &mine), 0);
  std::thread([&] { EXPECT_EQ(threadKeyValue(record.key), nullptr); }).join();
  EXPECT_EQ(record.passes.load(), 0);
  EXPECT_EQ(threadKeyValue(record.key), &mine);
  // Takes the address of the local out of the key before this frame ends.
  ASSERT_EQ(setThreadKeyValue(record.key, nullptr), 0);
}

}  // namespace
}  // namespace ZVT::platform
