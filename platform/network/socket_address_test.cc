/*
 * Checks the address parsers, the formatter, the decoder and the resolver against tables of inputs
 * and hand-built socket structures. Parser results are compared as text, through ipv4Text for the
 * loose IPv4 parser and formatAddress for the IPv6 one. Refusals get as much room as successes:
 * odd endings, inner NULs, short lengths and foreign families. The last test needs a system where
 * "localhost" resolves to 127.0.0.1.
 */
#include "platform/network/socket_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <string_view>

namespace ZVT::platform {
namespace {

using namespace std::string_literals;

// Builds the text without formatAddress, so a fault in the formatter cannot hide one in the
// parser.
std::string ipv4Text(const uint8_t bytes[4]) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

TEST(SocketAddress, NumericIpv4HostTakesTheShortFormsAResolverTakes) {
  struct Case {
    std::string text;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"10.65535", "10.0.255.255"},
      {"", nullptr},
      {"127.0.0.1 ", nullptr},
      {"127.0.0.1x", nullptr},
      {"127.0.0.1.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"::1", nullptr},
      {"localhost", nullptr},  // numeric only: no lookup
      // A C reader would stop at the NUL and see 127.0.0.1.
      {"127.0.0.1\0.evil"s, nullptr},
  };
  for (const Case& c : cases) {
    // Marker bytes: a refused text must leave them as 9.9.9.9.
    uint8_t bytes[4] = {9, 9, 9, 9};
    const bool ok = parseNumericIpv4Host(c.text, bytes);
    EXPECT_EQ(ok, c.expected != nullptr) << c.text;
    if (c.expected != nullptr && ok) {
      EXPECT_EQ(ipv4Text(bytes), c.expected) << c.text;
    }
    if (!ok) {
      EXPECT_EQ(ipv4Text(bytes), "9.9.9.9") << "written on failure: " << c.text;
    }
  }
}

TEST(SocketAddress, TextParsersAreStrictAndFormatRoundTrips) {
  uint8_t v4[4];
  EXPECT_TRUE(parseIpv4Text("192.168.1.1", v4));
  EXPECT_FALSE(parseIpv4Text("127.1", v4));
  EXPECT_FALSE(parseIpv4Text("0x7f.0.0.1", v4));
  // The `s` suffix keeps the NUL in the string's length; a plain literal would end at it and be
  // accepted as 1.2.3.4.
  EXPECT_FALSE(parseIpv4Text("1.2.3.4\0"s, v4));

  struct Case {
    const char* text;
    const char* formatted;  // null: refused
  };
  const Case cases[] = {
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"FE80::1", "fe80::1"},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"1.2.3.4", nullptr},
      {":::", nullptr},
  };
  for (const Case& c : cases) {
    SocketAddress address;
    // The parser fills the bytes alone; formatAddress needs the family to choose its branch.
    address.family = AddressFamily::kIpv6;
    const bool ok = parseIpv6Text(c.text, address.bytes);
    EXPECT_EQ(ok, c.formatted != nullptr) << c.text;
    if (ok && c.formatted != nullptr) {
      EXPECT_EQ(formatAddress(address), c.formatted);
    }
  }
  SocketAddress four;
  four.family = AddressFamily::kIpv4;
  ASSERT_TRUE(parseIpv4Text("10.255.1.7", four.bytes));
  EXPECT_EQ(formatAddress(four), "10.255.1.7");
  EXPECT_EQ(formatAddress(SocketAddress{}), "");
}

TEST(SocketAddress, DecodesWhatTheSocketLayerGivesAtAnyAlignment) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8443);
  ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &in.sin_addr), 1);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr), 1);

  // The start is aligned to 16, so buffer + 1 is sure to be misaligned for both structures.
  alignas(16) char buffer[sizeof(sockaddr_in6) + 1];
  std::memcpy(buffer + 1, &in, sizeof(in));
  SocketAddress peer = decodeSocketAddress(buffer + 1, sizeof(in));
  EXPECT_EQ(peer.family, AddressFamily::kIpv4);
  EXPECT_EQ(peer.port, 8443);
  EXPECT_EQ(formatAddress(peer), "10.1.2.3");
  // One byte too few for the structure is refused, although the family itself can be read.
  EXPECT_EQ(decodeSocketAddress(buffer + 1, sizeof(in) - 1).family, AddressFamily::kOther);

  std::memcpy(buffer + 1, &in6, sizeof(in6));
  peer = decodeSocketAddress(buffer + 1, sizeof(in6));
  EXPECT_EQ(peer.family, AddressFamily::kIpv6);
  EXPECT_EQ(peer.port, 443);
  EXPECT_EQ(formatAddress(peer), "2001:db8::7");
  EXPECT_EQ(decodeSocketAddress(buffer + 1, sizeof(in6) - 1).family, AddressFamily::kOther);

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(decodeSocketAddress(&un, sizeof(un)).family, AddressFamily::kOther);
  EXPECT_EQ(decodeSocketAddress(nullptr, sizeof(in6)).family, AddressFamily::kOther);
  // One byte does not even cover the family field.
  EXPECT_EQ(decodeSocketAddress(&in, 1).family, AddressFamily::kOther);
}

TEST(SocketAddress, ResolvesLocalhostAndLiterals) {
  std::string error;
  const auto local = resolveHost("localhost", 80, &error);
  ASSERT_FALSE(local.empty()) << error;
  bool sawLoopback = false;
  for (const SocketAddress& address : local) {
    EXPECT_EQ(address.port, 80);
    // The list may hold ::1 as well, in either order, so the loopback address is looked for
    // anywhere in it.
    if (formatAddress(address) == "127.0.0.1") sawLoopback = true;
  }
  EXPECT_TRUE(sawLoopback);

  const auto literal = resolveHost("::1", 443, nullptr);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0].family, AddressFamily::kIpv6);
  EXPECT_EQ(formatAddress(literal[0]), "::1");

  error.clear();
  EXPECT_TRUE(resolveHost("localhost\0.example"s, 80, &error).empty());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(resolveHost("", 80, nullptr).empty());
}

}  // namespace
}  // namespace ZVT::platform
