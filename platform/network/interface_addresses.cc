/*
 * Walks the system's interface list once, picks addresses of interfaces that are up, running and
 * not loopback, and turns them into numeric text. An address whose conversion fails is skipped and
 * noted; the notes reach the caller's error just when the whole walk listed nothing. One atomic
 * function pointer, shared by the process, lets a test replace the conversion call.
 */
#include "platform/network/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace ZVT::platform {

namespace {

std::atomic<NameInfoFunction> gNameInfoForTesting{nullptr};

// The failed conversions of one listing. The pair kept is that of the
// failure that took its family's count above the count kept with the pair
// before, so the first failure is always kept and a family that fails more
// often wins over one that failed first.
class ConversionFailures {
 public:
  void add(int family, int result, int systemError) {
    // errno has a meaning here just for EAI_SYSTEM; with another result it may be left over from
    // an earlier call, so 0 is recorded.
    const int errnoValue = result == EAI_SYSTEM ? systemError : 0;
    const int count = ++countOf(family);
    char line[96];
    std::snprintf(line, sizeof(line), "(family=%d,returnValue=%d,errno=%d),", family, result,
                  errnoValue);
    text_ += line;
    // Strictly greater, so a tie keeps the earlier pair: two IPv4 failures followed by two IPv6
    // ones leave the second IPv4 failure, and a third IPv6 one would replace it.
    if (count > keptCount_) {
      keptCount_ = count;
      returnValue_ = result;
      errno_ = errnoValue;
    }
  }
  bool any() const { return keptCount_ > 0; }
  void report(NetworkAddressError* error) const {
    error->syscall = "getnameinfo";
    error->returnValue = returnValue_;
    error->errnoValue = errno_;
    error->errorData = text_;
  }

 private:
  int& countOf(int family) { return family == AF_INET6 ? ipv6Count_ : ipv4Count_; }

  int ipv4Count_ = 0;
  int ipv6Count_ = 0;
  int keptCount_ = 0;
  int returnValue_ = 0;
  int errno_ = 0;
  std::string text_;
};

// The header spells the length type as unsigned and so needs no socket header; this stops the
// build where socklen_t is something else.
static_assert(std::is_same_v<socklen_t, unsigned>);

// fe80::/10 has ten fixed bits, so of the second byte the top two alone count. fe80 to febf match
// (0xBF & 0xC0 is 0x80), fec0 does not.
bool isLinkLocal(const in6_addr& address) {
  return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

// The numeric text of `address`; false (with the failure added) when the
// system could not give it.
bool numericText(const sockaddr* address, socklen_t length, ConversionFailures* failures,
                 std::string* text) {
  char host[NI_MAXHOST];
  // Read once, so the null test and the call use the same pointer. Acquire pairs with the release
  // store below, which makes data written before that store visible here.
  const NameInfoFunction standIn = gNameInfoForTesting.load(std::memory_order_acquire);
  const int result =
      standIn != nullptr
          ? standIn(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST)
          : ::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
  if (result != 0) {
    failures->add(address->sa_family, result, errno);
    return false;
  }
  *text = host;
  return true;
}

}  // namespace

bool GetMyNetworkAddress(std::vector<std::string>* addresses,
                         std::vector<NetworkAddressDetail>* details, NetworkAddressError* error,
                         size_t maximum) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    error->syscall = "getifaddrs";
    error->returnValue = -1;
    error->errnoValue = errno;
    return false;
  }
  // The caller's vector may already hold entries; the limit and the result count from here.
  const size_t first = addresses->size();
  ConversionFailures failures;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    const unsigned flags = entry->ifa_flags;
    // getifaddrs may give null for an interface without an address.
    if (address == nullptr) continue;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0)
      continue;
    std::string text;
    if (address->sa_family == AF_INET6) {
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
      if (isLinkLocal(ipv6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&ipv6->sin6_addr)) continue;
      if (!numericText(address, sizeof(sockaddr_in6), &failures, &text)) continue;
      if (details != nullptr) {
        NetworkAddressDetail detail;
        detail.kind = kNetworkAddressIPv6;
        detail.text = text;
        std::memcpy(detail.ipv6Address.data(), ipv6->sin6_addr.s6_addr, 16);
        details->push_back(std::move(detail));
      }
      // Moved last, as the detail above copies the text first.
      addresses->push_back(std::move(text));
    } else if (address->sa_family == AF_INET) {
      if (!numericText(address, sizeof(sockaddr_in), &failures, &text)) continue;
      if (text == "127.0.0.1") continue;
      if (details != nullptr) {
        NetworkAddressDetail detail;
        detail.kind = kNetworkAddressIPv4;
        detail.text = text;
        detail.ipv4Address = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        // The mask may be absent; the detail then keeps its zero netmask.
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
          detail.ipv4Netmask =
              reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        details->push_back(std::move(detail));
      }
      addresses->push_back(std::move(text));
    }
    if (addresses->size() - first >= maximum) break;
  }
  ::freeifaddrs(list);
  const bool listed = addresses->size() > first;
  // Failures beside a listed address are dropped and leave `error` untouched.
  if (!listed && failures.any()) failures.report(error);
  return listed;
}

void setNameInfoForTesting(NameInfoFunction nameInfo) {
  gNameInfoForTesting.store(nameInfo, std::memory_order_release);
}

}  // namespace ZVT::platform
