// Which peers a request may open a socket to. A request with the facade mark
// must not reach this machine, private, shared, link-local, multicast,
// reserved, documentation or benchmarking networks, nor the operator's own
// service networks, however its host name resolves: only global unicast
// addresses pass. The transport asks before it opens each socket, with the
// candidate address the transfer library resolved. A proxied request talks
// to its proxy, so its IPv4 peer must instead lie in the proxied allow list
// (the proxy's network).
//
// Also here: the CIDR list parser for that allow list, and classifiers of
// address texts (a host with an optional port, or a bare address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network/socket_address.h"

namespace ZVT {

class HttpRequest;

// An IPv4 network: the address and mask in host byte order.
struct Ipv4Range {
  uint32_t address = 0;
  uint32_t mask = 0;
  uint8_t prefixLength = 0;

  // From 4 address bytes in network order and a prefix length; a length
  // above 32 is taken as 32. The address keeps its host bits.
  static constexpr Ipv4Range make(uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                                  uint8_t prefixLength) {
    Ipv4Range range;
    range.prefixLength = prefixLength > 32 ? 32 : prefixLength;
    range.address = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
    // A shift by 32 is undefined: the empty prefix has no mask bits at all.
    range.mask = range.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - range.prefixLength);
    return range;
  }
  // `hostOrderAddress` is in host byte order.
  constexpr bool contains(uint32_t hostOrderAddress) const {
    return ((hostOrderAddress ^ address) & mask) == 0;
  }
};

// An IPv6 network: exactly the first prefixLength bits of `bytes` count.
struct Ipv6Range {
  uint8_t bytes[16] = {};
  uint8_t prefixLength = 0;
  uint8_t fullBytes = 0;  // bytes that hold prefix bits: (prefixLength + 7) / 8
  uint8_t lastMask = 0;   // the prefix bits of the last of them

  // A length above 128 is taken as 128.
  static constexpr Ipv6Range make(const uint8_t (&bytes)[16], uint8_t prefixLength) {
    Ipv6Range range;
    for (int i = 0; i < 16; ++i) range.bytes[i] = bytes[i];
    range.prefixLength = prefixLength > 128 ? 128 : prefixLength;
    range.fullBytes = static_cast<uint8_t>((range.prefixLength + 7) / 8);
    range.lastMask = static_cast<uint8_t>(0xFF << ((8 - range.prefixLength % 8) % 8));
    return range;
  }
  // `address` is 16 bytes in network order.
  constexpr bool contains(const uint8_t* address) const {
    // The empty prefix holds every address and has no last byte to compare.
    if (fullBytes == 0) return true;
    for (int i = 0; i + 1 < fullBytes; ++i) {
      if (address[i] != bytes[i]) return false;
    }
    return ((address[fullBytes - 1] ^ bytes[fullBytes - 1]) & lastMask) == 0;
  }
};

// The operator's own service networks as this build has them: a
// comma-separated CIDR text each (the ZVT_OPERATOR_IPV4_RANGES and
// ZVT_OPERATOR_IPV6_RANGES build settings).
std::string_view operatorIpv4RangeText();
std::string_view operatorIpv6RangeText();

// Splits `text` at ',' and trims " \t\n\v\f\r" around each entry; empty
// entries are skipped. An entry is four dot-separated decimal numbers of 0 to
// 255, a '/' and a decimal prefix length of 0 to 32, nothing else. Valid
// entries are appended to *outList in order; the first invalid one stops the
// parse, is copied (trimmed) to *errorOut, and the result is false.
bool parseIpv4CidrList(std::string_view text, std::vector<Ipv4Range>* outList,
                       std::string* errorOut);

// Sets the proxied allow list (initially 10.255.1.0/24) once per process:
// the first call with a non-null text replaces the list by the ranges parsed
// from it. A parse error answers false with the offending entry in *errorOut
// and leaves the list as it was, so a later call may try again; success, or
// a null text, ends the setting and answers true, as does every later call.
bool setProxyAllowedRanges(const char* text, std::string* errorOut);

// Whether an address (host byte order) / 16 address bytes is special:
// anything but global unicast. An IPv6 address that embeds an IPv4 address
// in its last four bytes (IPv4-mapped ::ffff:0:0/96, IPv4-translated
// ::ffff:0:0:0/96, NAT64 64:ff9b::/96, IPv4-compatible ::/96) is judged by
// that IPv4 address.
bool isSpecialIpv4(uint32_t hostOrderAddress);
bool isSpecialIpv6Address(const uint8_t* address);
inline bool isSpecialIpv6(const uint8_t* address) { return isSpecialIpv6Address(address); }

// Whether an address literal with an optional port names a special address:
// "127.0.0.1:80", "10.1" (the resolver's short forms), "[::1]:443", "::1",
// "[fe80::1%25eth0]". The text ends at its first NUL, as a C reader of it
// would. Host names (with or without a port) are not special.
bool isSpecialAddressHost(std::string_view text);

// The same for a bare address of 1 to 45 characters: a dotted quad, else an
// IPv6 text (a zone after '%' is ignored). Anything else is not special.
bool isSpecialAddressText(std::string_view text);

// Appends the peer to an attempted-address list, after a ',' when the list
// is not empty: "{address}|{port}", or "error" when the peer is neither IPv4
// nor IPv6.
void appendAttemptedAddress(std::string* list, const platform::SocketAddress& peer);

// The admission rule: a request without the facade mark is admitted. With
// it: an IPv4 peer of a proxied request must lie in `proxiedAllowList` (an
// empty list admits nothing), one of a direct request must not be special;
// an IPv6 peer must not be special, proxied or not; any other family is
// refused.
bool isSocketPeerAdmitted(bool facadeMark, bool proxied, const platform::SocketAddress& peer,
                          const std::vector<Ipv4Range>& proxiedAllowList);

// What the transport's open-socket callback asks before it opens a socket to
// `peer`: records the peer in *attemptedAddresses (when not null), then
// applies the rule with the process's proxied allow list, a non-empty
// `proxy` making the request proxied. True: open it.
bool admitSocketAddress(bool facadeMark, std::string_view proxy,
                        const platform::SocketAddress& peer, std::string* attemptedAddresses);
// The same for a request: its facade mark and proxy, its response's
// attempted-address list.
bool admitSocketAddress(const HttpRequest& request, const platform::SocketAddress& peer);

}  // namespace ZVT
