/*
 * Checks thread naming through its visible results: the calling thread's buffer, the text of the
 * process-wide list and the system name read back from /proc. The list keeps its entries for the
 * life of the process, so the tests look for particular entries instead of comparing the whole
 * dump. The test that fills the list does so in a child process.
 */
#include "base/runtime/thread_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks/thread.h"
#include "platform/os_thread.h"

namespace {

std::string handleText(uint64_t handle) {
  // Must give the same text as the dump's own handle format, because the tests search the dump for
  // it.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(handle));
  return buffer;
}

std::string commOf(uint64_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%llu/comm",
                static_cast<unsigned long long>(tid));
  std::FILE* f = std::fopen(path, "r");
  // The marker matches no expected name, so an unreadable file shows up as a failed comparison.
  if (f == nullptr) return "<unreadable>";
  char line[64] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string text(line);
  // The kernel ends the name with a newline, which would spoil the comparison.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Counts overlapping matches too, since each search resumes one character after the last match.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ThreadNames, MainThreadIsNamedBeforeMainAndListedFirst) {
  EXPECT_EQ(ZVT::getMainThread(), ZVT::platform::currentThread());
  EXPECT_STREQ(ZVT::getCurrentThreadName(), "Main");
  const std::string main = handleText(ZVT::getMainThread()) + ":Main";
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The main thread appears twice: the dump writes it once itself, and it is also the first
  // list entry.
  EXPECT_EQ(ZVT::dumpThreadNames().rfind(main + ", " + main, 0), 0u) << ZVT::dumpThreadNames();
  EXPECT_EQ(commOf(ZVT::getThreadId()), std::string("base_runtime_tests").substr(0, 15))
      << "the initial thread's system name is the process's name";
}

TEST(ThreadNames, LongNamesAreCutAndTheListKeepsTheFirstName) {
  const std::string longName = "WorkerThreadWithAThirtyFourCharsXY";
  ASSERT_EQ(longName.size(), 34u);
  std::string buffer, commFirst, bufferSecond, commSecond;
  uint64_t handle = 0;
  std::thread t([&] {
    EXPECT_STREQ(ZVT::getCurrentThreadName(), "") << "empty until named";
    handle = ZVT::platform::currentThread();
    ZVT::setCurrentThreadName(longName.c_str());
    buffer = ZVT::getCurrentThreadName();
    commFirst = commOf(ZVT::getThreadId());
    ZVT::setCurrentThreadName("Renamed");
    bufferSecond = ZVT::getCurrentThreadName();
    commSecond = commOf(ZVT::getThreadId());
  });
  // The join must come before the captured strings and the handle are read here.
  t.join();
  EXPECT_EQ(buffer, longName.substr(0, 31));
  EXPECT_EQ(commFirst, longName.substr(0, 15)) << "the system keeps 15 characters";
  EXPECT_EQ(bufferSecond, "Renamed");
  EXPECT_EQ(commSecond, "Renamed");
  const std::string dump = ZVT::dumpThreadNames();
  EXPECT_EQ(countOf(dump, ", " + handleText(handle) + ":" + longName.substr(0, 31)), 1u) << dump;
  // 32 characters would appear only if the cut came one character late.
  EXPECT_EQ(countOf(dump, longName.substr(0, 32)), 0u);
  EXPECT_EQ(countOf(dump, ":Renamed"), 0u) << "a second name does not change the list";
}

TEST(ThreadNames, RoutinesDoNotNameThemselves) {
  // The body runs as a task-kernel routine, where naming returns before it touches the buffer or
  // the list.
  TVQ::Thread routine("NamingRoutine", [] { ZVT::setCurrentThreadName("FromARoutine"); });
  routine.join();
  EXPECT_EQ(countOf(ZVT::dumpThreadNames(), "FromARoutine"), 0u);
}

TEST(ThreadNames, ThreadIdIsTheSystemsOwn) {
  EXPECT_EQ(ZVT::getThreadId(), static_cast<uint64_t>(ZVT::platform::currentThreadOsId()));
  uint64_t other = 0;
  std::thread t([&] { other = ZVT::getThreadId(); });
  t.join();
  // The calling thread is still alive, so the system cannot have given its id to the other thread.
  EXPECT_NE(other, ZVT::getThreadId());
  EXPECT_NE(other, 0u);
}

TEST(ThreadNamesDeathTest, ListStopsAtAThousandEntries) {
  // This style runs the test binary afresh for the child, so names listed by other tests take no
  // room there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filling the list is for good, so this runs in a child process.
  EXPECT_EXIT(
      {
        // All alive at once: the system hands a finished thread's handle to
        // the next thread, and a listed handle is not listed again.
        std::atomic<int> named{0};
        std::atomic<bool> release{false};
        std::vector<uint64_t> threads(1001);
        struct Arg {
          // Numbers the name. Main takes one of the 1000 places, so Filler0 to Filler998 fill the
          // other 999, and Filler999 and Filler1000 are left out.
          int index;
          std::atomic<int>* named;
          std::atomic<bool>* release;
        };
        std::vector<Arg> args;
        for (int i = 0; i < 1001; ++i) args.push_back({i, &named, &release});
        for (int i = 0; i < 1001; ++i) {
          // Named one after the other, so that the list order is known.
          ZVT::platform::startThread(
              size_t{64} << 10,
              [](void* p) -> void* {
                // The vector was filled before the first thread started, so growth cannot move
                // this element.
                auto* arg = static_cast<Arg*>(p);
                ZVT::setCurrentThreadName(("Filler" + std::to_string(arg->index)).c_str());
                // Counted only after naming, so the starter's wait proves that the entry was
                // handled before the next thread begins.
                arg->named->fetch_add(1);
                // Blocked, not polling: a thousand threads waking every
                // millisecond would starve the one that starts the next.
                arg->release->wait(false);
                return nullptr;
              },
              &args[i], &threads[i]);
          while (named.load() <= i) std::this_thread::yield();
        }
        const std::string dump = ZVT::dumpThreadNames();
        release = true;
        release.notify_all();
        for (uint64_t t : threads) ZVT::platform::joinThread(t);
        // The main entry before the list, then 1000 entries (Main among them).
        const bool ok = countOf(dump, ", ") == 1000 && dump.ends_with(":Filler998") &&
                        countOf(dump, ":Filler999") == 0 && countOf(dump, ":Filler1000") == 0;
        if (!ok) std::fputs(dump.c_str(), stderr);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
