// The name servers the system resolver is configured with (res_ninit, which
// reads /etc/resolv.conf), IPv4 and IPv6 alike, in their configured order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/network/interface_addresses.h"

namespace ZVT::platform {

// Appends each server's numeric text to `addresses` and (when not null) its
// detail to `details` (an IPv4 server with a zero netmask). Returns the
// resolver's initialisation result: 0, or -1 when it failed (then nothing
// is listed).
int32_t listDnsServers(std::vector<std::string>* addresses,
                       std::vector<NetworkAddressDetail>* details);

}  // namespace ZVT::platform
