/*
 * Checks the name server listing against resolv.conf files of its own. The outer test starts this
 * same program again in a private mount namespace, with a prepared file mounted over
 * /etc/resolv.conf, and picks a disabled child test there. The child prints what the listing
 * returned, one line per server, and the parent compares these lines with ones it builds from the
 * expected addresses.
 */
#include "platform/network/dns_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace {

using ZVT::platform::kNetworkAddressIPv4;
using ZVT::platform::kNetworkAddressIPv6;
using ZVT::platform::listDnsServers;
using ZVT::platform::NetworkAddressDetail;
namespace pt = ZVT::platform::testing;

constexpr const char* kChildVariable = "ZVT_DNS_SERVERS_CHILD";

std::string hexOf(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Run by the test below in a copy of this program whose /etc/resolv.conf
// is the test's file: one line per server with its detail, then the
// resolver's result.
TEST(DnsServersChild, DISABLED_List) {
  // Without the variable that the outer test sets, a run with disabled tests enabled would list
  // this machine's real servers, so the child skips itself.
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP();
  std::vector<std::string> addresses;
  std::vector<NetworkAddressDetail> details;
  const int32_t result = listDnsServers(&addresses, &details);
  ASSERT_EQ(addresses.size(), details.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    const NetworkAddressDetail& d = details[i];
    ASSERT_EQ(d.text, addresses[i]);
    std::cout << "SERVER " << d.kind << ' ' << d.text << ' '
              << hexOf(reinterpret_cast<const uint8_t*>(&d.ipv4Address), 4) << ' '
              << hexOf(reinterpret_cast<const uint8_t*>(&d.ipv4Netmask), 4) << ' '
              << hexOf(d.ipv6Address.data(), 16) << std::endl;
  }
  // Without details the same texts.
  std::vector<std::string> plain;
  EXPECT_EQ(listDnsServers(&plain, nullptr), result);
  EXPECT_EQ(plain, addresses);
  std::cout << "RESULT " << result << std::endl;
}

// The expected line of a server.
std::string serverLine(const char* text) {
  uint8_t bytes[16] = {};
  std::string line;
  // Dotted IPv4 is tried first; IPv6 text makes this call return 0 and falls through.
  if (inet_pton(AF_INET, text, bytes) == 1)
    return "SERVER " + std::to_string(kNetworkAddressIPv4) + " " + text + " " + hexOf(bytes, 4) +
           " 00000000 " + std::string(32, '0');
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
  return "SERVER " + std::to_string(kNetworkAddressIPv6) + " " + text + " 00000000 00000000 " +
         hexOf(bytes, 16);
}

// The child's output also holds the test framework's own lines; rfind from position 0 accepts the
// prefix at the start of a line and nowhere else.
std::vector<std::string> linesOf(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

TEST(DnsServers, ListsTheResolversServersInOrder) {
  if (pt::runProgram({"unshare", "-m", "true"}).exitCode != 0)
    GTEST_SKIP() << "mount namespaces need root";
  if (!std::filesystem::exists("/etc/resolv.conf"))
    GTEST_SKIP() << "no /etc/resolv.conf to mount over";
  const ZVT::test::TempFolder folder("zvt-dns");
  // Resolved here, because inside the shell /proc/self/exe would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* name;
    std::string file;
    std::vector<const char*> servers;
  };
  const Case cases[] = {
      {"both families, in the file's order",
       "# a comment\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
       "nameserver 198.51.100.1\n",
       {"192.0.2.53", "2001:db8::53", "198.51.100.1"}},
      {"IPv6 first; the resolver keeps three",
       "nameserver 2001:db8:0:1::1\nnameserver 2001:db8:0:2::2\nnameserver 203.0.113.3\n"
       "nameserver 203.0.113.4\n",
       {"2001:db8:0:1::1", "2001:db8:0:2::2", "203.0.113.3"}},
      {"no server line: the resolver's default", "search example.test\n", {"127.0.0.1"}},
  };
  pt::ScopedEnv child(kChildVariable, "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.child("resolv.conf");
    // The shell below sees the file as $1, mounts it, shifts it away and is replaced by the rest:
    // this program and its test flags. A failed mount stops the chain, so it too ends with a
    // nonzero exit code.
    ASSERT_TRUE(pt::writeTextFile(file, c.file));
    // The file is this mount namespace's /etc/resolv.conf alone.
    const pt::ProgramResult run = pt::runProgram(
        {"unshare", "-m", "sh", "-c",
         "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh", file, self,
         "--gtest_filter=DnsServersChild.DISABLED_List", "--gtest_also_run_disabled_tests"},
        "", 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    std::vector<std::string> expected;
    for (const char* server : c.servers) expected.push_back(serverLine(server));
    EXPECT_EQ(linesOf(run.output, "SERVER "), expected) << run.output;
    // A child that skipped itself would also exit with 0; the RESULT line proves that the listing
    // ran.
    EXPECT_EQ(linesOf(run.output, "RESULT "), std::vector<std::string>{"RESULT 0"});
  }
}

}  // namespace
