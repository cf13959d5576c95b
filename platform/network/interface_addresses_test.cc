/*
 * Tests the address listing against real interfaces, built in network namespaces of the test's own
 * so that the machine's addresses play no part. A helper runs the listing inside the namespace and
 * returns its result, texts, details and error together; another repeats it until the links have
 * settled. For conversion failures a scripted function takes the place of getnameinfo, and for a
 * failed interface read a forked child runs with no descriptor to spare.
 */
#include "platform/network/interface_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventually_test_util.h"
#include "platform/network/netns_test_util.h"
#include "platform/process/child_test_util.h"

namespace {

using ZVT::platform::GetMyNetworkAddress;
using ZVT::platform::kNetworkAddressIPv4;
using ZVT::platform::kNetworkAddressIPv6;
using ZVT::platform::NetworkAddressDetail;
using ZVT::platform::NetworkAddressError;
using ZVT::platform::testing::NetNamespace;

// A macro, because GTEST_SKIP returns from the function it stands in; in a helper it would leave
// the helper and let the test go on.
#define REQUIRE_NETNS(ns) \
  if (!(ns).available()) GTEST_SKIP() << "network namespaces need root and iproute2"

struct Listing {
  bool ok = false;
  std::vector<std::string> addresses;
  std::vector<NetworkAddressDetail> details;
  NetworkAddressError error;
};

Listing listInside(const NetNamespace& ns, size_t maximum, bool withDetails = true) {
  Listing listing;
  // The lambda fills this frame's `listing` by reference, so it has to run in this process and be
  // done when runInside returns.
  EXPECT_TRUE(ns.runInside([&] {
    listing.ok = GetMyNetworkAddress(&listing.addresses, withDetails ? &listing.details : nullptr,
                                     &listing.error, maximum);
  }));
  return listing;
}

// Lists until `expected` is the answer or a bound passes (the carrier
// comes late), and returns the last listing.
Listing listWhenSettled(const NetNamespace& ns, size_t maximum,
                        const std::vector<std::string>& expected) {
  Listing listing;
  // Whether the wait succeeded is not looked at here: the last listing comes back as it is, so
  // callers still compare it and a failure shows what was really found.
  ZVT::test::eventually(
      [&] {
        listing = listInside(ns, maximum);
        return listing.addresses == expected;
      },
      5.0, 20);
  return listing;
}

uint32_t ipv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

std::array<uint8_t, 16> ipv6(const char* text) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

TEST(InterfaceAddresses, LoopbackAloneListsNothing) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  // Down, then up with its own addresses, then with an address that is no
  // loopback address but sits on the loopback interface.
  for (const bool up : {false, true}) {
    if (up) {
      ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    }
    const Listing listing = listInside(ns, 20);
    EXPECT_FALSE(listing.ok);
    EXPECT_TRUE(listing.addresses.empty());
    EXPECT_TRUE(listing.details.empty());
    EXPECT_TRUE(listing.error.syscall.empty()) << "no address is no error";
  }
  // Neither address is a loopback or link-local one, so it is the interface's loopback flag that
  // has to leave them out.
  ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.9/32", "dev", "lo"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "2001:db8::9/128", "dev", "lo"}));
  EXPECT_FALSE(listInside(ns, 20).ok);
}

TEST(InterfaceAddresses, ListsUsableAddressesInTheSystemsOrder) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  // Only the link-local address the kernel gives every IPv6 link.
  ASSERT_TRUE(ns.addVethPair("zvta", {}));
  ASSERT_TRUE(ns.addVethPair("zvtb", {"2001:db8::5/64"}));
  // Up but without a carrier (its peer is down): not running.
  ASSERT_TRUE(ns.addVethPair("zvtc", {"198.51.100.7/24", "2001:db8:1::7/64"}, /*peerUp=*/false));

  // Waiting matters: right after its creation a link may not be running yet, and its addresses
  // would be skipped.
  Listing listing = listWhenSettled(ns, 1, {"2001:db8::5"});
  EXPECT_TRUE(listing.ok);
  EXPECT_EQ(listing.addresses, std::vector<std::string>{"2001:db8::5"});
  ASSERT_EQ(listing.details.size(), 1u);
  EXPECT_EQ(listing.details[0].kind, kNetworkAddressIPv6);
  EXPECT_EQ(listing.details[0].text, "2001:db8::5");
  EXPECT_EQ(listing.details[0].ipv6Address, ipv6("2001:db8::5"));
  EXPECT_EQ(listing.details[0].ipv4Address, 0u);
  EXPECT_EQ(listing.details[0].ipv4Netmask, 0u);

  // The system lists IPv4 addresses before IPv6 ones, whatever the links'
  // order.
  ASSERT_TRUE(ns.ip({"addr", "add", "192.168.1.5/24", "dev", "zvta0"}));
  listing = listWhenSettled(ns, 20, {"192.168.1.5", "2001:db8::5"});
  EXPECT_EQ(listing.addresses, (std::vector<std::string>{"192.168.1.5", "2001:db8::5"}));
  ASSERT_EQ(listing.details.size(), 2u);
  EXPECT_EQ(listing.details[0].kind, kNetworkAddressIPv4);
  EXPECT_EQ(listing.details[0].text, "192.168.1.5");
  EXPECT_EQ(listing.details[0].ipv4Address, ipv4("192.168.1.5"));
  EXPECT_EQ(listing.details[0].ipv4Netmask, ipv4("255.255.255.0"));
  EXPECT_EQ(listing.details[0].ipv6Address, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(listing.details[1].kind, kNetworkAddressIPv6);

  struct Case {
    size_t maximum;
    bool withDetails;
    std::vector<std::string> addresses;
    size_t details;
  };
  // With a limit of 1 the IPv4 address alone remains, since it comes first. The two cases without
  // details pass null for them and must still give the same texts.
  const Case cases[] = {
      {1, true, {"192.168.1.5"}, 1},
      {2, false, {"192.168.1.5", "2001:db8::5"}, 0},
      {20, false, {"192.168.1.5", "2001:db8::5"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maximum " + std::to_string(c.maximum));
    listing = listInside(ns, c.maximum, c.withDetails);
    EXPECT_TRUE(listing.ok);
    EXPECT_EQ(listing.addresses, c.addresses);
    EXPECT_EQ(listing.details.size(), c.details);
    EXPECT_TRUE(listing.error.syscall.empty());
  }

  // The carrier-less link counts once its peer is up.
  ASSERT_TRUE(ns.ip({"link", "set", "zvtc1", "up"}));
  // Within a family the order follows the links: zvta before zvtc for IPv4, zvtb before zvtc for
  // IPv6.
  listing =
      listWhenSettled(ns, 20, {"192.168.1.5", "198.51.100.7", "2001:db8::5", "2001:db8:1::7"});
  EXPECT_EQ(listing.addresses.size(), 4u);
}

// Conversion results by address text, for the stand-in below: an address
// not named converts as getnameinfo converts it.
struct Outcome {
  const char* text;
  int result;
  int systemError;
};
// Global, because the replacement is a plain function pointer and carries no state of its own.
std::vector<Outcome> gOutcomes;

int scriptedNameInfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                     char* service, socklen_t serviceLength, int flags) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      address->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
          : &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  // The key comes from inet_ntop, not from the conversion being replaced, so it is there even for
  // an address whose conversion is to fail.
  inet_ntop(address->sa_family, bytes, text, sizeof(text));
  for (const Outcome& outcome : gOutcomes) {
    if (std::strcmp(outcome.text, text) != 0) continue;
    // Set directly before the return, since the listing reads errno right after the call.
    errno = outcome.systemError;
    return outcome.result;
  }
  return getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

class ScriptedNameInfo {
 public:
  explicit ScriptedNameInfo(std::vector<Outcome> outcomes) {
    // The table is filled before the function is installed and emptied after it is taken out, so
    // the function is not in place while the table changes.
    gOutcomes = std::move(outcomes);
    ZVT::platform::setNameInfoForTesting(&scriptedNameInfo);
  }
  ~ScriptedNameInfo() {
    ZVT::platform::setNameInfoForTesting(nullptr);
    gOutcomes.clear();
  }
};

TEST(InterfaceAddresses, FailedConversionsAreReportedWhenNothingWasListed) {
  NetNamespace ns;
  REQUIRE_NETNS(ns);
  ASSERT_TRUE(ns.addVethPair("zvta", {"192.0.2.1/24", "2001:db8::1/64"}));
  ASSERT_TRUE(ns.addVethPair("zvtb", {"198.51.100.2/24", "2001:db8:1::2/64"}));
  const std::vector<std::string> all = {"192.0.2.1", "198.51.100.2", "2001:db8::1",
                                        "2001:db8:1::2"};
  // Settled with the real conversion first; from here a missing address is due to the script and
  // not to a late carrier.
  ASSERT_EQ(listWhenSettled(ns, 20, all).addresses, all);

  const std::string v4 = std::to_string(AF_INET), v6 = std::to_string(AF_INET6);
  const std::string again = std::to_string(EAI_AGAIN), system = std::to_string(EAI_SYSTEM),
                    memory = std::to_string(EAI_MEMORY), io = std::to_string(EIO),
                    access = std::to_string(EACCES);
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    std::vector<std::string> addresses;
    NetworkAddressError error;
  };
  // In the first case IPv4 fails twice, so the kept pair is its second failure, EAI_SYSTEM with
  // EIO. IPv6 then reaches two as well, which does not exceed two, and changes nothing. The
  // scripted EIO beside EAI_AGAIN and EAI_MEMORY has to come out as errno=0, as errno counts for
  // EAI_SYSTEM alone.
  const Case cases[] = {
      {"all fail, two of each family: the family that reached two first holds the pair",
       {{"192.0.2.1", EAI_AGAIN, EIO},
        {"198.51.100.2", EAI_SYSTEM, EIO},
        {"2001:db8::1", EAI_MEMORY, EIO},
        {"2001:db8:1::2", EAI_SYSTEM, EACCES}},
       {},
       {"getnameinfo", EAI_SYSTEM, EIO,
        "(family=" + v4 + ",returnValue=" + again + ",errno=0),(family=" + v4 + ",returnValue=" +
            system + ",errno=" + io + "),(family=" + v6 + ",returnValue=" + memory +
            ",errno=0),(family=" + v6 + ",returnValue=" + system + ",errno=" + access + "),"}},
      {"one address converts: listed, and no error",
       {{"192.0.2.1", EAI_SYSTEM, EIO},
        {"2001:db8::1", EAI_AGAIN, 0},
        {"2001:db8:1::2", EAI_MEMORY, 0}},
       {"198.51.100.2"},
       {}},
      {"only IPv6 fails: the IPv4 addresses, no error",
       {{"2001:db8::1", EAI_MEMORY, 0}, {"2001:db8:1::2", EAI_SYSTEM, EACCES}},
       {"192.0.2.1", "198.51.100.2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so the real conversion is back before the next case installs its own
    // script.
    const ScriptedNameInfo scripted(c.outcomes);
    const Listing listing = listInside(ns, 20, false);
    EXPECT_EQ(listing.ok, !c.addresses.empty());
    EXPECT_EQ(listing.addresses, c.addresses);
    // Failures are only reported when nothing could be listed.
    EXPECT_EQ(listing.error.syscall, c.error.syscall);
    // The cases that list something expect a default error, so these checks also prove that the
    // listing left it untouched.
    EXPECT_EQ(listing.error.returnValue, c.error.returnValue);
    EXPECT_EQ(listing.error.errnoValue, c.error.errnoValue);
    EXPECT_EQ(listing.error.errorData, c.error.errorData);
  }

  // Every conversion failing, the IPv6 ones more often: the pair of the
  // failure that took IPv6 past IPv4's count.
  ASSERT_TRUE(ns.addVethPair("zvtc", {"2001:db8:2::3/64"}));
  std::vector<std::string> five = all;
  five.push_back("2001:db8:2::3");
  ASSERT_EQ(listWhenSettled(ns, 20, five).addresses, five);
  {
    // IPv4 takes the kept count to 2; IPv6 draws level at its second failure and passes it at its
    // third, so the pair is EAI_SYSTEM with ENOENT.
    const ScriptedNameInfo scripted({{"192.0.2.1", EAI_AGAIN, 0},
                                     {"198.51.100.2", EAI_SYSTEM, EIO},
                                     {"2001:db8::1", EAI_MEMORY, 0},
                                     {"2001:db8:1::2", EAI_SYSTEM, EACCES},
                                     {"2001:db8:2::3", EAI_SYSTEM, ENOENT}});
    const Listing listing = listInside(ns, 20, true);
    EXPECT_FALSE(listing.ok);
    EXPECT_TRUE(listing.details.empty());
    EXPECT_EQ(listing.error.syscall, "getnameinfo");
    EXPECT_EQ(listing.error.returnValue, EAI_SYSTEM);
    EXPECT_EQ(listing.error.errnoValue, ENOENT);
    // An opening bracket stands once in a failure's text, so five of them mean five failures
    // noted.
    EXPECT_EQ(std::count(listing.error.errorData.begin(), listing.error.errorData.end(), '('), 5);
  }
  EXPECT_EQ(listInside(ns, 20).addresses, five) << "the stand-in is gone";
}

TEST(InterfaceAddresses, AFailedInterfaceReadIsReported) {
  // No descriptor is left for the netlink socket the read needs.
  const int pid = ZVT::platform::testing::forkChild([] {
    // The limit holds for new descriptors; those already open stay. It is lowered in a forked
    // child, because a hard limit of 0 would otherwise stay with the test process and the tests
    // after this one.
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
    // A failed check in the child would not reach the parent's test result, so the checks have
    // exit codes of their own from 10 to 16, and 0 means that they all passed.
    std::vector<std::string> addresses;
    NetworkAddressError error;
    if (GetMyNetworkAddress(&addresses, nullptr, &error, 20)) return 11;
    if (!addresses.empty()) return 12;
    if (error.syscall != "getifaddrs") return 13;
    if (error.returnValue != -1) return 14;
    if (error.errnoValue != EMFILE) return 15;
    return error.errorData.empty() ? 0 : 16;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ZVT::platform::testing::exitCodeOf(ZVT::platform::testing::waitChild(pid, 30000)), 0);
}

}  // namespace
