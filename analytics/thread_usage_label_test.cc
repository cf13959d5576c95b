/*
 * Checks that labels do not cross threads and that the source is absent, installed and removed
 * again.
 */
#include "analytics/thread_usage_label.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace ZVT::Memory;

TEST(ThreadUsageLabel, EachThreadHasItsOwnLabelEmptyAtFirst) {
  setThreadUsageLabel("main work");
  // Not empty, so the empty text expected below must come from the new thread's label.
  std::string seen = "unset";
  std::thread other([&] {
    seen = getThreadUsageLabel();
    setThreadUsageLabel("other work");
  });
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(getThreadUsageLabel(), "main work");
}

TEST(ThreadUsageLabel, NoSourceIsInstalledUntilOneIsSetAndNullRemovesIt) {
  EXPECT_FALSE(hasThreadUsageLabelSource());
  // Only its address matters.
  static const int source = 0;
  setThreadUsageLabelSource(&source);
  EXPECT_TRUE(hasThreadUsageLabelSource());
  setThreadUsageLabelSource(nullptr);
  EXPECT_FALSE(hasThreadUsageLabelSource());
}

}  // namespace
