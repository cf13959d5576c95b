// ZVT::NetworkIdentity: which network the machine is on, as a key for what
// is measured per network (the download bandwidth), and the DNS facts that
// go with it.
//
// The identity is the lowercase hex MD5 digest (32 characters) of the
// numeric text of the machine's first usable interface address (see
// platform::GetMyNetworkAddress), computed at most once per process and
// never refreshed: a process that changes networks keeps its first
// identity, and a failed computation is not retried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "platform/network/interface_addresses.h"

// The bandwidth tracker's log channel; the identity logs on it too.
ZVT_DECLARE_DFLOG(BandwidthTracker)
// Whether GetMyNetworkAddress hands out the binary detail of each address
// (read only once the flags are loaded).
ZVT_DECLARE_DFFLAG(GetDetailedNetworkAddressesAppleLinux)

namespace ZVT::NetworkIdentity {

using NetworkAddressError = platform::NetworkAddressError;
using NetworkAddressDetail = platform::NetworkAddressDetail;

// Computes the identity on the first call in the process; later calls
// (also concurrent ones, which wait for the first) do nothing. `name`
// heads the log line. Only the first call fills `error`, and only on
// failure; it is expected empty.
void compute(const char* name, NetworkAddressError* error);

// Whether the identity was computed and found.
bool isKnown();
// The 32 hex digits; empty when not known.
std::string_view identity();

// Appends the system resolver's name servers, in their configured order,
// to `addresses` and (when not null) `details` (IPv4 with a zero netmask).
// `resultCode` is the resolver's initialisation result; nothing is listed
// unless it is 0.
void getDnsServers(std::vector<std::string>* addresses, std::vector<NetworkAddressDetail>* details,
                   int32_t* resultCode);

// Compares the DNS servers with the networks of the machine's addresses,
// OR-ing into `flags`: [0] a server lies in a local network, [1] a server
// lies outside a local network, [2] the first server lies in a local
// network. An IPv4 server is inside when it matches under the local
// address's netmask, an IPv6 server when its first 64 bits equal the local
// address's. Nothing is compared unless the address details are enabled
// (flags loaded and GetDetailedNetworkAddressesAppleLinux on). False when
// the machine has no usable address or no DNS server could be listed.
bool classifyDnsServers(bool flags[3]);

// True for a dotted-quad text (four decimal parts below 256) in 10/8,
// 172.16/12 or 192.168/16.
bool isPrivateIPv4(std::string_view text);

}  // namespace ZVT::NetworkIdentity
