// Internet addresses as the socket layer reads and writes them: numeric host
// texts, address texts, the peer named by a socket address and the addresses
// a host name resolves to. Callers above this layer get plain bytes and never
// see a sockaddr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZVT::platform {

enum class AddressFamily : uint8_t {
  kOther = 0,  // not an internet address (a Unix socket, say), or unreadable
  kIpv4 = 4,
  kIpv6 = 6,
};

// One peer: its family, its address in network byte order (the first 4
// bytes for IPv4, all 16 for IPv6; the rest zero) and its port.
struct SocketAddress {
  AddressFamily family = AddressFamily::kOther;
  uint8_t bytes[16] = {};
  uint16_t port = 0;  // host byte order
};

// A host text as getaddrinfo with AI_NUMERICHOST reads it for AF_INET: the
// dotted quad and the C library's shorter forms ("127.1", "0x7f.0.0.1",
// "2130706433"), as a resolver given that host would. False for anything
// else, for an empty text and for a text that holds a NUL byte; `out` is
// written only on success.
bool parseNumericIpv4Host(std::string_view text, uint8_t out[4]);

// inet_pton: exactly a dotted quad of decimal numbers / an IPv6 address
// text (no zone, no brackets). False as above.
bool parseIpv4Text(std::string_view text, uint8_t out[4]);
bool parseIpv6Text(std::string_view text, uint8_t out[16]);

// The numeric text of the address (inet_ntop), as "10.0.0.1",
// "2001:db8::1" or "::ffff:10.0.0.1"; empty for kOther.
std::string formatAddress(const SocketAddress& address);

// The peer a socket address of `length` bytes names: AF_INET and AF_INET6
// when `length` covers their structure, kOther for anything else (a null
// pointer included).
SocketAddress decodeSocketAddress(const void* address, size_t length);

// The addresses `host` resolves to for a stream socket, IPv4 and IPv6, in
// the resolver's order of preference, each with `port`. Empty on failure,
// with the resolver's text in *errorOut when it is not null; a host holding a
// NUL byte resolves to nothing.
std::vector<SocketAddress> resolveHost(std::string_view host, uint16_t port, std::string* errorOut);

}  // namespace ZVT::platform
