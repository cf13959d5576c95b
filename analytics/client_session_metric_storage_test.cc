#include "analytics/client_session_metric_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analytics/client_session_tracker.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;

TEST(InMemoryClientSessionMetricStorage, UnwrittenNamesReadAsTheirDefaults) {
  InMemoryClientSessionMetricStorage storage;
  EXPECT_EQ(storage.getDefaults(), getEmptySessionMetrics());
  EXPECT_EQ(storage.getItem("CpuMem"), "-1");
  EXPECT_EQ(storage.getItem("NoSuchName"), "");
  storage.setItem("CpuMem", "5");
  storage.setItem("NoSuchName", "x");
  storage.setItem("CpuMem", "6");
  EXPECT_EQ(storage.getItem("CpuMem"), "6");
  EXPECT_EQ(storage.getItem("NoSuchName"), "x");
  EXPECT_EQ(storage.items(), (SessionMetricTexts{{"CpuMem", "6"}, {"NoSuchName", "x"}}));
  EXPECT_EQ(storage.writeCount(), 3);

  // Defaults of its own, or none.
  auto own = std::make_shared<const SessionMetricTexts>(SessionMetricTexts{{"A", "1"}});
  InMemoryClientSessionMetricStorage withOwn(own);
  EXPECT_EQ(withOwn.getItem("A"), "1");
  EXPECT_EQ(withOwn.getItem("CpuMem"), "");
  InMemoryClientSessionMetricStorage withNone(nullptr);
  EXPECT_EQ(withNone.getItem("CpuMem"), "");
  EXPECT_TRUE(withNone.getDefaults()->empty());
}

TEST(InMemoryClientSessionMetricStorage, FlushesCompleteAtOnceAndAreCounted) {
  InMemoryClientSessionMetricStorage storage;
  int done = 0;
  storage.flush([&] { ++done; });
  storage.flush(nullptr);
  storage.flushBlocking();
  storage.enableFlush();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(storage.flushCount(), 2);
  EXPECT_EQ(storage.flushBlockingCount(), 1);
  EXPECT_EQ(storage.enableFlushCount(), 1);
}

TEST(NullClientSessionMetricStorage, KeepsNothing) {
  NullClientSessionMetricStorage storage;
  storage.setItem("CpuMem", "5");
  int done = 0;
  storage.flush([&] { ++done; });
  storage.flushBlocking();
  storage.enableFlush();
  EXPECT_EQ(storage.getItem("CpuMem"), "");
  EXPECT_EQ(done, 0);
  EXPECT_EQ(storage.getDefaults(), getEmptySessionMetrics());
}

TEST(MetricStorageRegistry, OneRegistryWhoseStorageIsNeverNull) {
  CST::MetricStorageRegistry& registry = CST::getMetricStorageRegistry();
  EXPECT_EQ(&registry, &CST::getMetricStorageRegistry());
  auto storage = std::make_shared<InMemoryClientSessionMetricStorage>();
  CST::setMetricStorage(registry, storage);
  EXPECT_EQ(CST::getMetricStorage(registry), storage);
  EXPECT_EQ(CST::getMetricStorage(), storage);
  CST::setMetricStorage(nullptr);
  ASSERT_NE(CST::getMetricStorage(), nullptr);
  EXPECT_NE(dynamic_cast<NullClientSessionMetricStorage*>(CST::getMetricStorage().get()), nullptr);
  // The registry holds the only other reference the storage had.
  EXPECT_EQ(storage.use_count(), 1);
}

}  // namespace
}  // namespace ZVT
