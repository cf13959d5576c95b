// The machine's own addresses, as the interfaces that are up and running
// carry them (getifaddrs), in the numeric text the system prints for them
// (getnameinfo). Loopback and IPv6 link-local addresses are left out: they
// name no network the machine is on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

namespace ZVT::platform {

// What a failed listing reports: the call that failed, its result and the
// system error number, and (for conversions) the text of every failure.
struct NetworkAddressError {
  std::string syscall;
  int32_t returnValue = 0;
  int32_t errnoValue = 0;
  std::string errorData;
};

inline constexpr uint32_t kNetworkAddressIPv4 = 0;
inline constexpr uint32_t kNetworkAddressIPv6 = 1;

// One listed address in binary form. The IPv4 address and netmask are in
// network byte order, as the system gives them; fields of the other kind
// stay zero.
struct NetworkAddressDetail {
  uint32_t kind = kNetworkAddressIPv4;
  std::string text;
  uint32_t ipv4Address = 0;
  uint32_t ipv4Netmask = 0;
  std::array<uint8_t, 16> ipv6Address{};
};

// Appends to `addresses` the text of each usable address, in the system's
// order of interfaces and addresses, up to `maximum` of them, and to
// `details` (when not null) one detail per listed address. True when at
// least one address was listed.
//
// On false, `error` tells why: "getifaddrs" (-1 and errno) when the
// interfaces could not be read; "getnameinfo" (the most frequent failing
// family's first result and errno, and every failure as
// "(family=F,returnValue=R,errno=E),") when every conversion failed; left
// as it was when there simply is no usable address.
bool GetMyNetworkAddress(std::vector<std::string>* addresses,
                         std::vector<NetworkAddressDetail>* details, NetworkAddressError* error,
                         size_t maximum);

// For tests: what the listing calls instead of getnameinfo(3) to convert an
// address; null for getnameinfo itself.
// The lengths are socklen_t's.
using NameInfoFunction = int (*)(const sockaddr* address, unsigned length, char* host,
                                 unsigned hostLength, char* service, unsigned serviceLength,
                                 int flags);
void setNameInfoForTesting(NameInfoFunction nameInfo);

}  // namespace ZVT::platform
