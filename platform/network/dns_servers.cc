#include "platform/network/dns_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

namespace ZVT::platform {

int32_t listDnsServers(std::vector<std::string>* addresses,
                       std::vector<NetworkAddressDetail>* details) {
  // A state of our own: the thread's _res is shared with every other
  // resolver call of this thread.
  struct __res_state state;
  std::memset(&state, 0, sizeof(state));
  // A failed initialisation may have stopped before it marked the state as
  // without a stream socket; the release below must not close descriptor 0.
  state._vcsock = -1;
  const int result = ::res_ninit(&state);
  if (result != 0) {
    // It may still have taken memory for the servers it read.
    ::res_nclose(&state);
    return result;
  }
  const int count = state.nscount < MAXNS ? state.nscount : MAXNS;
  for (int i = 0; i < count; ++i) {
    const sockaddr_in& ipv4 = state.nsaddr_list[i];
    // glibc keeps an IPv6 server in the extension's table and marks its
    // slot of the main list with family 0.
    const sockaddr_in6* ipv6 = state._u._ext.nsaddrs[i];
    if (ipv4.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text)) == nullptr) continue;
      if (details != nullptr) {
        NetworkAddressDetail detail;
        detail.kind = kNetworkAddressIPv4;
        detail.text = text;
        detail.ipv4Address = ipv4.sin_addr.s_addr;
        details->push_back(std::move(detail));
      }
      addresses->emplace_back(text);
    } else if (ipv6 != nullptr && ipv6->sin6_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN];
      if (::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof(text)) == nullptr) continue;
      if (details != nullptr) {
        NetworkAddressDetail detail;
        detail.kind = kNetworkAddressIPv6;
        detail.text = text;
        std::memcpy(detail.ipv6Address.data(), ipv6->sin6_addr.s6_addr, 16);
        details->push_back(std::move(detail));
      }
      addresses->emplace_back(text);
    }
  }
  ::res_nclose(&state);
  return result;
}

}  // namespace ZVT::platform
