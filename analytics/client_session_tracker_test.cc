#include "analytics/client_session_tracker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using ZVT::ClientSessionTracker;

class ClientSessionTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ClientSessionTracker::resetForTest(); }
  void TearDown() override { ClientSessionTracker::resetForTest(); }
};

TEST_F(ClientSessionTrackerTest, KnownKeysStartAtZeroAndKeepWhatIsSet) {
  EXPECT_EQ(ClientSessionTracker::getValue<long long>("HttpSuccessfulPostBodySizeAll"), 0);
  EXPECT_FALSE(ClientSessionTracker::getValue<bool>("InPlaySession"));
  EXPECT_EQ(ClientSessionTracker::getValue<double>("SessionStartTimeMonotonic"), 0.0);

  EXPECT_TRUE(ClientSessionTracker::setValue<long long>("HttpSuccessfulPostBodySizeAll",
                                                        5'000'000'000LL, false));
  EXPECT_TRUE(
      ClientSessionTracker::setValue<long long>("HttpSuccessfulPostBodySizeTelemetry", 7, true));
  EXPECT_TRUE(ClientSessionTracker::setValue<bool>("InPlaySession", true, false));
  EXPECT_TRUE(ClientSessionTracker::setValue<double>("SessionStartTimeMonotonic", 12.5, false));

  EXPECT_EQ(ClientSessionTracker::getValue<long long>("HttpSuccessfulPostBodySizeAll"),
            5'000'000'000LL);
  EXPECT_EQ(ClientSessionTracker::getValue<long long>("HttpSuccessfulPostBodySizeTelemetry"), 7);
  EXPECT_TRUE(ClientSessionTracker::getValue<bool>("InPlaySession"));
  EXPECT_EQ(ClientSessionTracker::getValue<double>("SessionStartTimeMonotonic"), 12.5);
}

TEST_F(ClientSessionTrackerTest, UnknownKeysAndWrongKindsAreRefused) {
  EXPECT_FALSE(ClientSessionTracker::setValue<long long>("NoSuchKey", 3, false));
  EXPECT_EQ(ClientSessionTracker::getValue<long long>("NoSuchKey"), 0);
  // A byte count set as a flag, or read as one, changes and shows nothing.
  EXPECT_FALSE(ClientSessionTracker::setValue<bool>("HttpSuccessfulPostBodySizeAll", true, false));
  EXPECT_TRUE(ClientSessionTracker::setValue<long long>("HttpSuccessfulPostBodySizeAll", 9, false));
  EXPECT_FALSE(ClientSessionTracker::getValue<bool>("HttpSuccessfulPostBodySizeAll"));
  EXPECT_EQ(ClientSessionTracker::getValue<long long>("HttpSuccessfulPostBodySizeAll"), 9);
}

TEST_F(ClientSessionTrackerTest, ConcurrentWritesAreNeverSeenTorn) {
  // Every setter stores whole values: readers never see a torn double.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        ClientSessionTracker::setValue<double>("SessionStartTimeMonotonic", t * 1.5, false);
        const double seen = ClientSessionTracker::getValue<double>("SessionStartTimeMonotonic");
        EXPECT_TRUE(seen == 0.0 || seen == 1.5 || seen == 3.0 || seen == 4.5) << seen;
      }
    });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
