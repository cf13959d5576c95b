/*
 * Checks the mapping from route state to label with a plain table, and the cache and watcher
 * through the labels they return and the lines they log. The cache scenarios run in death-test
 * children, where captureLine collects log lines, sawLine searches them and the first failed check
 * decides the exit code. The scenario with real links needs a network namespace and is skipped
 * where none is supported.
 */
#include "base/runtime/network_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "platform/network/netns_test_util.h"

ZVT_DECLARE_DFLOG(NetworkMonitor)

namespace {

using ZVT::NetworkUtilOSX;
using ZVT::platform::LinkKind;
using ZVT::platform::testing::NetNamespace;

// The rows that pair kEthernet with a label other than "Wired" pin the order of the decisions:
// reachability first, then the device name, then the kind.
TEST(NetworkMonitor, LabelsTheReachabilityFlags) {
  const struct {
    bool reachable;
    const char* device;
    LinkKind kind;
    const char* label;
  } cases[] = {
      {false, "", LinkKind::kUnknown, "NotReachable"},
      {false, "eth0", LinkKind::kEthernet, "NotReachable"},
      {true, "eth0", LinkKind::kEthernet, "Wired"},
      {true, "wlan0", LinkKind::kWireless, "WiFi"},
      {true, "tun0", LinkKind::kUnknown, "Unknown"},
      {true, "", LinkKind::kEthernet, "Unknown"},  // no primary interface
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NetworkUtilOSX::ReachabilityFlags flags;
    flags.reachable = c.reachable;
    flags.interfaceName = c.device;
    flags.kind = c.kind;
    EXPECT_EQ(NetworkUtilOSX::determineReachability(flags), c.label);
  }
  EXPECT_EQ(NetworkUtilOSX::sharedInstance(), NetworkUtilOSX::sharedInstance());
}

// Guards g_lines, which the watcher's thread may append to while the test thread searches it.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
void captureLine(uint64_t, const char*, const char* line) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lines.push_back(line);
}
bool sawLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  for (const auto& l : g_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The cache belongs to the process, so each scenario runs in a child of its
// own (the death-test machinery re-runs this binary for just that test).
class NetworkMonitorProcess : public ::testing::Test {
 protected:
  // The "fast" style would fork the child with whatever label the parent has already cached.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Returns 0 when every check held, else the number of the failed check.
int followTheNetwork(const NetNamespace& ns) {
#define CHECK_OR_EXIT(condition, code) \
  do {                                 \
    if (!(condition)) return code;     \
  } while (0)
  CHECK_OR_EXIT(ns.available(), 10);
  DFLog::NetworkMonitor.value = 6 | (6 << 8);
  FLog::setLogCallback(&captureLine);

  // A namespace with no links: the first answer is NotReachable, logged.
  std::string first;
  CHECK_OR_EXIT(ns.runInside([&] { first = ZVT::NetworkMonitor::getNetworkType(); }), 11);
  CHECK_OR_EXIT(first == "NotReachable", 12);
  // Two spaces before the arrow, because the old label is still empty.
  CHECK_OR_EXIT(sawLine("[DFLog::NetworkMonitor] updateNetworkType:  => NotReachable."), 13);
  CHECK_OR_EXIT(sawLine("[DFLog::NetworkMonitor] getNetworkType: NotReachable."), 14);

  // A link appears; without a watcher the cached text stays.
  CHECK_OR_EXIT(ns.ip({"link", "add", "zvtd0", "type", "veth", "peer", "name", "zvtp0"}), 15);
  // The /24 covers the gateway of the default route added below; without it the kernel would
  // refuse that route.
  CHECK_OR_EXIT(ns.ip({"addr", "add", "192.0.2.1/24", "dev", "zvtd0"}), 16);
  // A veth end has carrier only while its peer is up too.
  CHECK_OR_EXIT(ns.ip({"link", "set", "zvtp0", "up"}), 17);
  CHECK_OR_EXIT(ns.ip({"link", "set", "zvtd0", "up"}), 18);
  CHECK_OR_EXIT(ns.ip({"route", "add", "default", "via", "192.0.2.254", "dev", "zvtd0"}), 19);
  // Asked outside the namespace, which makes no difference: the cache is filled, so no query is
  // made.
  CHECK_OR_EXIT(ZVT::NetworkMonitor::getNetworkType() == "NotReachable", 20);

  // Started twice inside the namespace: one watcher, which follows
  // the link down and up.
  CHECK_OR_EXIT(ns.runInside([] {
    ZVT::NetworkMonitor::startMonitoring();
    ZVT::NetworkMonitor::startMonitoring();
  }),
                21);
  CHECK_OR_EXIT(NetworkUtilOSX::sharedInstance()->isMonitoring(), 22);
  // Polls because the label arrives from the watcher's thread: 400 tries 50 ms apart give it about
  // 20 seconds.
  auto waitFor = [](const std::string& label) {
    for (int i = 0; i < 400; ++i) {
      if (ZVT::NetworkMonitor::getNetworkType() == label) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  CHECK_OR_EXIT(ns.ip({"link", "set", "zvtd0", "down"}), 23);
  CHECK_OR_EXIT(waitFor("NotReachable"), 24);
  CHECK_OR_EXIT(ns.ip({"link", "set", "zvtd0", "up"}), 25);
  // Taking the link down removed its routes, so bringing it up again does not restore the default
  // route.
  CHECK_OR_EXIT(ns.ip({"route", "add", "default", "via", "192.0.2.254", "dev", "zvtd0"}), 26);
  CHECK_OR_EXIT(waitFor("Wired"), 27);
  CHECK_OR_EXIT(sawLine("updateNetworkType: NotReachable => Wired."), 28);
  return 0;
#undef CHECK_OR_EXIT
}

TEST_F(NetworkMonitorProcess, CachesTheFirstAnswerAndFollowsTheWatcher) {
  if (!NetNamespace::supported()) GTEST_SKIP() << "network namespaces need root and iproute2";
  // std::_Exit runs no destructors, hence the inner scope around ns. The exit status is the number
  // of the failed check, so 13 points at the first updateNetworkType line.
  EXPECT_EXIT(
      {
        int code;
        {
          NetNamespace ns;  // deleted before the child exits
          code = followTheNetwork(ns);
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NetworkMonitorProcess, AnEqualUpdateIsLoggedToo) {
#define CHECK_OR_EXIT(condition, code)  \
  do {                                  \
    if (!(condition)) std::_Exit(code); \
  } while (0)
  // Needs no namespace: the cache is filled by hand first, so getNetworkType answers without
  // asking the platform.
  EXPECT_EXIT(
      {
        DFLog::NetworkMonitor.value = 6 | (6 << 8);
        FLog::setLogCallback(&captureLine);
        ZVT::NetworkMonitor::updateNetworkType("Wired");
        ZVT::NetworkMonitor::updateNetworkType("Wired");
        CHECK_OR_EXIT(sawLine("[DFLog::NetworkMonitor] updateNetworkType:  => Wired."), 1);
        CHECK_OR_EXIT(sawLine("[DFLog::NetworkMonitor] updateNetworkType: Wired => Wired."), 2);
        CHECK_OR_EXIT(ZVT::NetworkMonitor::getNetworkType() == "Wired", 3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#undef CHECK_OR_EXIT
}

}  // namespace
