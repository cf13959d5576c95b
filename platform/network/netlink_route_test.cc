#include "platform/network/netlink_route.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/eventually_test_util.h"
#include "platform/network/netns_test_util.h"

namespace {

using ZVT::platform::DefaultRoute;
using ZVT::platform::LinkKind;
using ZVT::platform::testing::NetNamespace;

#define REQUIRE_NETNS(ns) \
  if (!(ns).available()) GTEST_SKIP() << "network namespaces need root and iproute2"

DefaultRoute routeInside(const NetNamespace& ns) {
  DefaultRoute route;
  bool ok = false;
  EXPECT_TRUE(ns.runInside([&] { ok = ZVT::platform::queryDefaultRoute(&route); }));
  EXPECT_TRUE(ok);
  return route;
}

// The kernel reports a veth's carrier change a moment after the link
// change that causes it (its link watch runs deferred): waits, bounded,
// until the route's reachability is `expected`, and returns the route.
DefaultRoute routeReachableInside(const NetNamespace& ns, bool expected) {
  DefaultRoute route = routeInside(ns);
  for (int i = 0; i < 250 && route.reachable != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    route = routeInside(ns);
  }
  return route;
}

// A veth pair, both ends inside the namespace, with a documentation-range
// address and a default route over one end. No packet ever leaves the
// namespace.
void addWiredLink(const NetNamespace& ns) {
  ASSERT_TRUE(ns.ip({"link", "add", "zvtd0", "type", "veth", "peer", "name", "zvtp0"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.1/24", "dev", "zvtd0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "zvtp0", "up"}));
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "up"}));
  ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "192.0.2.254", "dev", "zvtd0"}));
}

TEST(NetlinkRoute, ReadsTheDefaultRouteAndItsLink) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);

  DefaultRoute route = routeInside(ns);
  EXPECT_FALSE(route.reachable) << "a new namespace has only a down loopback";
  EXPECT_TRUE(route.interfaceName.empty());

  addWiredLink(ns);
  route = routeReachableInside(ns, true);
  EXPECT_TRUE(route.reachable);
  EXPECT_EQ(route.interfaceName, "zvtd0");
  EXPECT_EQ(route.kind, LinkKind::kEthernet);

  // Losing the carrier (the peer goes down) keeps the route, marked as
  // over a down link.
  ASSERT_TRUE(ns.ip({"link", "set", "zvtp0", "down"}));
  EXPECT_FALSE(routeReachableInside(ns, false).reachable);
  ASSERT_TRUE(ns.ip({"link", "set", "zvtp0", "up"}));
  EXPECT_TRUE(routeReachableInside(ns, true).reachable);

  // Taking the link itself down removes its routes; up again without a
  // route stays unreachable.
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "down"}));
  EXPECT_FALSE(routeInside(ns).reachable);
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "up"}));
  EXPECT_FALSE(routeInside(ns).reachable);
}

TEST(NetlinkRoute, LinksThatAreNeitherWiredNorWirelessAreUnknown) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"route", "add", "default", "dev", "lo"}));
  const DefaultRoute route = routeInside(ns);
  EXPECT_TRUE(route.reachable);
  EXPECT_EQ(route.interfaceName, "lo");
  EXPECT_EQ(route.kind, LinkKind::kUnknown);

  LinkKind kind = LinkKind::kEthernet;
  ns.runInside([&] { kind = ZVT::platform::queryLinkKind("no-such-link"); });
  EXPECT_EQ(kind, LinkKind::kUnknown);
}

TEST(NetlinkRoute, TheWatcherReportsLinkChanges) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  addWiredLink(ns);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DefaultRoute> seen;
  std::unique_ptr<ZVT::platform::RouteWatcher> watcher;
  ASSERT_TRUE(ns.runInside([&] {
    watcher = ZVT::platform::RouteWatcher::start([&](const DefaultRoute& r) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r);
      changed.notify_all();
    });
  }));
  ASSERT_NE(watcher, nullptr);

  auto waitFor = [&](bool reachable) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return !seen.empty() && seen.back().reachable == reachable; });
  };
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "down"}));
  EXPECT_TRUE(waitFor(false));
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "up"}));
  ASSERT_TRUE(ns.ip({"route", "add", "default", "via", "192.0.2.254", "dev", "zvtd0"}));
  EXPECT_TRUE(waitFor(true));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.back().interfaceName, "zvtd0");
  }
  watcher->stop();
  watcher->stop();  // a second stop is harmless
}

// A watcher's wait that fails with ENOMEM while failures are left, and
// is poll(2) after them.
std::atomic<int> gPollCalls{0};
std::atomic<int> gPollFailuresLeft{0};

int failingPoll(pollfd* fds, unsigned long count, int timeoutMs) {
  gPollCalls.fetch_add(1);
  if (gPollFailuresLeft.fetch_sub(1) > 0) {
    errno = ENOMEM;
    return -1;
  }
  return poll(fds, count, timeoutMs);
}

// Puts the real poll back whichever way the test ends.
struct PollStandIn {
  explicit PollStandIn(int failures) {
    gPollCalls = 0;
    gPollFailuresLeft = failures;
    ZVT::platform::RouteWatcher::setPollForTesting(failingPoll);
  }
  ~PollStandIn() { ZVT::platform::RouteWatcher::setPollForTesting(nullptr); }
};

TEST(NetlinkRoute, TheWatcherWaitsAgainAfterItsPollFailsAndStillStops) {
  PollStandIn failing(1 << 30);
  ::testing::internal::CaptureStderr();
  auto watcher = ZVT::platform::RouteWatcher::start([](const DefaultRoute&) {});
  ASSERT_NE(watcher, nullptr);
  // The back-off doubles from 10 ms: four waits take well under a second.
  const bool retried = ZVT::test::eventually([] { return gPollCalls.load() >= 4; }, 10.0);
  const auto before = std::chrono::steady_clock::now();
  watcher->stop();
  const auto stopping = std::chrono::steady_clock::now() - before;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(retried) << "poll was called " << gPollCalls.load() << " time(s)";
  EXPECT_NE(log.find("route watcher: poll: Cannot allocate memory; trying again in 10 ms"),
            std::string::npos)
      << log;
  // Waiting out a back-off of at most a second, not more.
  EXPECT_LT(stopping, std::chrono::seconds(3));
}

TEST(NetlinkRoute, TheWatcherReportsChangesAfterItsPollFailed) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  addWiredLink(ns);
  PollStandIn failing(3);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DefaultRoute> seen;
  std::unique_ptr<ZVT::platform::RouteWatcher> watcher;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ns.runInside([&] {
    watcher = ZVT::platform::RouteWatcher::start([&](const DefaultRoute& r) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r);
      changed.notify_all();
    });
  }));
  ASSERT_NE(watcher, nullptr);
  // Every failure spent: the watcher is in its real wait again.
  EXPECT_TRUE(ZVT::test::eventually([] { return gPollCalls.load() >= 4; }, 10.0));
  ASSERT_TRUE(ns.ip({"link", "set", "zvtd0", "down"}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !seen.empty() && !seen.back().reachable; }));
  }
  watcher->stop();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
