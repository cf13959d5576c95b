/*
 * Covers the default entries, table growth, copying, and which manager answers a lookup. The
 * routine slot and the installed registry outlast a single test, so tests that set them in this
 * process put them back to null before their local objects go away. The process-wide manager is
 * only read here, which keeps its defaults valid for comparison.
 */
#include "base/runtime/context_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/flags/flags_loaded.h"
#include "base/tasks/thread.h"

namespace {

using ZVT::ContextInfoManager;
using ZVT::ContextRegistry;

TEST(ContextInfo, FreshManagerHoldsTheDefaults) {
  ContextInfoManager manager;
  // Keys 1, 2 and 19 are absent while 15 and 16 hold empty texts; get cannot tell them apart, but
  // the entry count of 9 can.
  const struct {
    uint32_t key;
    const char* value;
  } cases[] = {
      {0, "Unknown"},  {3, "-1"}, {10, "-1"}, {21, "-1"}, {7, "0"}, {8, "0"},
      {11, "unknown"}, {1, ""},   {2, ""},    {15, ""},   {16, ""}, {19, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.get(c.key), c.value) << c.key;
    EXPECT_EQ(ContextInfoManager::getGlobal().get(c.key), c.value) << c.key;
  }
  EXPECT_EQ(manager.getEntryCount(), 9u);
  EXPECT_EQ(manager.getBucketCount(), 64u) << "the first insertion allocates 64 buckets";
}

TEST(ContextInfo, GrowsAtThreeQuartersAndProbesPastCollisions) {
  ContextInfoManager manager;
  // Keys 100 + 64 i all start at the same bucket.
  uint32_t key = 100;
  // The 9 defaults plus 38 colliding keys make 47 entries, the most that 64 buckets hold: 47 x 4 =
  // 188 is still below 192. They collide because 37 x 64 is a multiple of 64.
  while (manager.getEntryCount() < 47) {
    EXPECT_TRUE(manager.set(key, "v" + std::to_string(key)));
    key += 64;
  }
  EXPECT_EQ(manager.getBucketCount(), 64u);
  EXPECT_TRUE(manager.set(key, "48th"));
  EXPECT_EQ(manager.getBucketCount(), 128u) << "(47 + 1) x 4 >= 64 x 3";
  EXPECT_EQ(manager.getEntryCount(), 48u);
  // Reads every earlier key back, since growth rehashes them: with 128 buckets the colliding keys
  // split between two starting buckets.
  for (uint32_t k = 100; k < key; k += 64) EXPECT_EQ(manager.get(k), "v" + std::to_string(k));
  EXPECT_EQ(manager.get(key), "48th");
  EXPECT_EQ(manager.get(0), "Unknown") << "defaults survive the growth";

  // Replacing an existing key must not add an entry, so the count stays at 48.
  EXPECT_TRUE(manager.set(0, "Replaced"));
  EXPECT_EQ(manager.get(0), "Replaced");
  EXPECT_EQ(manager.getEntryCount(), 48u);
  EXPECT_FALSE(manager.set(0xFFFFFFFF, "x"));
  EXPECT_FALSE(manager.set(0xFFFFFFFE, "x"));
  EXPECT_EQ(manager.get(0xFFFFFFFF), "");
  EXPECT_EQ(manager.getEntryCount(), 48u);
}

TEST(ContextInfo, CopiesShareNothing) {
  ContextInfoManager source;
  source.set(1, "place");
  source.setStandalone(true);
  ContextInfoManager copy(source);
  EXPECT_EQ(copy.get(1), "place");
  EXPECT_EQ(copy.getBucketCount(), source.getBucketCount());
  EXPECT_FALSE(copy.isStandalone());
  source.set(1, "changed");
  EXPECT_EQ(copy.get(1), "place");

  ContextInfoManager assigned;
  // Present only in the target, to show that assignment replaces the whole table rather than
  // merging into it.
  assigned.set(2, "gone");
  assigned = source;
  EXPECT_EQ(assigned.get(1), "changed");
  EXPECT_EQ(assigned.get(2), "");
  // The reference names the same object, so the address check in operator= returns early.
  const ContextInfoManager& self = assigned;
  assigned = self;  // nothing happens
  EXPECT_EQ(assigned.get(1), "changed");
}

TEST(ContextInfo, RoutineSeesItsCurrentManagerElseTheProcessContext) {
  EXPECT_EQ(ContextInfoManager::getCurrent(), nullptr);
  EXPECT_EQ(ContextInfoManager::getContextInfo(0), "Unknown");

  ContextInfoManager own;
  own.set(0, "Own");
  std::string onThread, onRoutine, inRoutineBefore;
  // The lambda writes its results into locals by reference; they are compared only after join,
  // when the routine can no longer write.
  TVQ::Thread routine("ContextInfo", [&] {
    inRoutineBefore = ContextInfoManager::getContextInfo(0);
    ContextInfoManager::setCurrent(&own);
    onRoutine = ContextInfoManager::getContextInfo(0);
  });
  routine.join();
  std::thread plain([&] { onThread = ContextInfoManager::getContextInfo(0); });
  plain.join();
  EXPECT_EQ(inRoutineBefore, "Unknown");
  EXPECT_EQ(onRoutine, "Own");
  EXPECT_EQ(onThread, "Unknown");
  EXPECT_EQ(ContextInfoManager::getCurrent(), nullptr) << "the slot is per routine";

  ContextInfoManager::setCurrent(&own);
  EXPECT_EQ(ContextInfoManager::getContextInfo(0), "Own");
  own.setStandalone(true);
  EXPECT_EQ(ContextInfoManager::getContextInfo(0), "Own") << "the flag is off";
  EXPECT_EQ(ContextInfoManager::getGlobalContextInfo(0), "Unknown");
  // The slot holds a plain pointer to the local own, so it must be cleared before own is
  // destroyed, or later lookups on this thread would follow it.
  ContextInfoManager::setCurrent(nullptr);
}

// The child reports through its exit code: 0 only if "Own" is seen before the standalone mark is
// set and "Unknown" after it.
TEST(ContextInfoDeathTest, StandaloneManagerIsSkippedOnceTheFlagIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Loading the flags cannot be undone, so this runs in a child process.
  EXPECT_EXIT(
      {
        ContextInfoManager own;
        own.set(0, "Own");
        ContextInfoManager::setCurrent(&own);
        Flag::setFlagsLoaded();
        FFlag::VantryAddStandaloneNameToContextInfo.word = 1;
        const bool notStandalone = ContextInfoManager::getContextInfo(0) == "Own";
        own.setStandalone(true);
        const bool skipped = ContextInfoManager::getContextInfo(0) == "Unknown";
        std::exit(notStandalone && skipped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Hands the user data back as the manager, so the test keeps ownership of what the registry holds.
ContextInfoManager* makeFromUserData(void* data) { return static_cast<ContextInfoManager*>(data); }

TEST(ContextInfo, InstalledRegistryStandsInForTheProcessManager) {
  ContextRegistry registry;
  EXPECT_STREQ(registry.getName(), "ContextInfoManager");
  ContextRegistry::install(&registry);
  EXPECT_EQ(ContextInfoManager::getGlobalContextInfo(0), "Unknown")
      << "no manager: the process one";
  ContextInfoManager replacement;
  replacement.set(0, "Replacement");
  registry.set(&makeFromUserData, &replacement);
  EXPECT_EQ(ContextInfoManager::getGlobalContextInfo(0), "Replacement");
  EXPECT_EQ(ContextInfoManager::getContextInfo(0), "Replacement");
  ContextInfoManager other;
  // Resetting with a manager that is not the held one must change nothing.
  registry.reset(&other);
  EXPECT_EQ(ContextInfoManager::getGlobalContextInfo(0), "Replacement") << "not the held one";
  registry.reset(&replacement);
  EXPECT_EQ(ContextInfoManager::getGlobalContextInfo(0), "Unknown");
  // Uninstalls before the local registry goes out of scope, as the process-wide pointer does not
  // own it.
  ContextRegistry::install(nullptr);
}

}  // namespace
