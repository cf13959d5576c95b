/*
 * Pins down when a guard calls its callable and when it destroys it, by having both events append
 * to one vector and comparing the whole sequence. The callables share a probe whose destructor
 * does the second recording. The vector is declared outside the guard's scope in each of these
 * tests, because the guard writes to it while being destroyed.
 */
#include "base/runtime/scope_exit.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZVT {
namespace {

// Records what happened, in order: the call and the capture's destruction.
struct ScopeExitTestProbe {
  // Null makes the destructor record nothing.
  std::vector<std::string>* events;
  std::string name;
  ~ScopeExitTestProbe() {
    if (events != nullptr) events->push_back(name + " destroyed");
  }
};

// A callable that owns a probe, so its destruction shows.
auto scopeExitTestCallable(std::vector<std::string>& events, const std::string& name) {
  // The probe is built in place and shared by all copies of the lambda, so "destroyed" is recorded
  // once, when the last copy goes, however often the callable is copied or moved on its way into
  // the guard.
  auto probe = std::make_shared<ScopeExitTestProbe>(&events, name);
  return [&events, name, probe] { events.push_back(name + " called"); };
}

TEST(ScopeExit, CallsThenDestroysOnExitAndWhileAnExceptionPasses) {
  std::vector<std::string> events;
  {
    ScopeExit first(scopeExitTestCallable(events, "first"));
    ScopeExit second(scopeExitTestCallable(events, "second"));
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"second called", "second destroyed", "first called",
                                              "first destroyed"}));
  events.clear();
  try {
    ScopeExit guard(scopeExitTestCallable(events, "unwind"));
    throw std::runtime_error("passing");
  } catch (const std::runtime_error&) {
    // Unwinding destroys the guard before the handler's body runs, so this entry must come last.
    events.push_back("caught");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"unwind called", "unwind destroyed", "caught"}));
}

TEST(ScopeExit, DismissDestroysTheCallableAtOnceAndNothingIsCalled) {
  std::vector<std::string> events;
  {
    ScopeExit guard(scopeExitTestCallable(events, "dismissed"));
    EXPECT_TRUE(guard.armed());
    guard.dismiss();
    EXPECT_FALSE(guard.armed());
    // Checked inside the scope to show that dismiss itself destroys the callable; the same check
    // after the scope shows that the guard's end adds nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"dismissed destroyed"}));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"dismissed destroyed"}));
}

TEST(ScopeExit, AMovedGuardRunsOnceAndALargeCaptureWorks) {
  std::vector<std::string> events;
  {
    // The inner guard dies when the lambda returns. Had the move left its callable behind, "moved
    // called" would already be recorded before the check below.
    ScopeExit outer = [&] {
      ScopeExit inner(scopeExitTestCallable(events, "moved"));
      return ScopeExit(std::move(inner));
    }();
    EXPECT_EQ(events, std::vector<std::string>{}) << "the moved-from guard called nothing";
  }
  EXPECT_EQ(events, (std::vector<std::string>{"moved called", "moved destroyed"}));

  std::string big[4] = {"a", "b", "c", "d"};  // beyond the inline room
  std::string joined;
  {
    // The array is captured by value, so the guard owns four strings, while joined is captured by
    // reference and has to outlive the block.
    ScopeExit guard([big, &joined] {
      for (const auto& s : big) joined += s;
    });
  }
  EXPECT_EQ(joined, "abcd");
}

}  // namespace
}  // namespace ZVT
