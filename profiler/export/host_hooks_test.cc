/*
 * Covers the screenshot slot and the service context label, both process-wide state that the tests
 * share. The first two tests expect their slot to be empty at the start, so each test clears the
 * slot it used before it ends. The last one replaces the label callable on one thread while four
 * others call it.
 */
#include "profiler/export/host_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string gShotPath;
void takeShot(const char* path) { gShotPath = path; }
void takeOtherShot(const char* path) { gShotPath = std::string("other:") + path; }

TEST(HostHooks, TheLastScreenshotCallbackWinsAndNullClearsIt) {
  EXPECT_EQ(MicroProfileGetScreenshotCallback(), nullptr);
  MicroProfileSetScreenshotCallback(&takeShot);
  MicroProfileSetScreenshotCallback(&takeOtherShot);
  MicroProfileGetScreenshotCallback()("a.html");
  EXPECT_EQ(gShotPath, "other:a.html");
  MicroProfileSetScreenshotCallback(nullptr);
  EXPECT_EQ(MicroProfileGetScreenshotCallback(), nullptr);
}

TEST(HostHooks, TheServiceContextLabelComesFromTheLastCallable) {
  // None set: the empty text, no throw.
  EXPECT_EQ(MicroProfileGetServiceContextLabel(), "");

  auto firstOwned = std::make_shared<int>(1);
  // The weak pointer watches the captured value without keeping it alive: the shared pointer is
  // moved into the callable, so this expires only when the last copy of that callable is gone.
  std::weak_ptr<int> first = firstOwned;
  MicroProfileSetServiceContextLabelCallback([held = std::move(firstOwned)] { return "first"; });
  EXPECT_EQ(MicroProfileGetServiceContextLabel(), "first");
  EXPECT_FALSE(first.expired());

  MicroProfileSetServiceContextLabelCallback([] { return std::string("place 42"); });
  EXPECT_TRUE(first.expired()) << "the previous callable is destroyed";
  EXPECT_EQ(MicroProfileGetServiceContextLabel(), "place 42");

  MicroProfileSetServiceContextLabelCallback(nullptr);
  EXPECT_EQ(MicroProfileGetServiceContextLabel(), "");
}

// Set on one thread while dumps read it on others: each read sees one
// whole callable's label.
TEST(HostHooks, TheLabelMayBeSetWhileOthersReadIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string label = MicroProfileGetServiceContextLabel();
        // Empty is allowed, since a reader may run before the first set. Otherwise a label is
        // forty equal letters; a mixture or another length counts as torn.
        if (!label.empty() && label != std::string(40, 'a') && label != std::string(40, 'b')) {
          ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const char fill = i % 2 ? 'a' : 'b';
    MicroProfileSetServiceContextLabelCallback([fill] { return std::string(40, fill); });
  }
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  MicroProfileSetServiceContextLabelCallback(nullptr);
}

}  // namespace
