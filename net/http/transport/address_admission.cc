#include "net/http/transport/address_admission.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/runtime/string_util.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"

// The operator's own service networks are a build setting. These stand-ins
// lie in documentation and benchmarking networks, which are refused anyway,
// so a build without the setting refuses nothing more than global unicast
// demands.
#ifndef ZVT_OPERATOR_IPV4_RANGES
#define ZVT_OPERATOR_IPV4_RANGES \
  "198.18.0.0/17,198.19.0.0/21,192.0.2.0/24,198.51.100.0/24,203.0.113.0/24"
#endif
#ifndef ZVT_OPERATOR_IPV6_RANGES
#define ZVT_OPERATOR_IPV6_RANGES "2001:db8::/42,2001:db8:40::/42"
#endif

namespace ZVT {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr std::string_view kOperatorIpv4Text = ZVT_OPERATOR_IPV4_RANGES;
constexpr std::string_view kOperatorIpv6Text = ZVT_OPERATOR_IPV6_RANGES;

// Calls visit(entry) for each trimmed, non-empty entry of a comma-separated
// list while it answers true; false when a visit answered false.
template <class Visit>
constexpr bool forEachListEntry(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = trimAsciiBlanks(text.substr(start, end - start));
    if (!entry.empty() && !visit(entry)) return false;
    start = end + 1;
  }
  return true;
}

// A run of decimal digits at *pos no larger than `limit`; any number of
// leading zeros is read as decimal. Stops at the first byte that is not a
// digit.
constexpr bool readDecimal(std::string_view text, size_t* pos, uint32_t limit, uint32_t* value) {
  const size_t start = *pos;
  uint32_t number = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    number = number * 10 + static_cast<uint32_t>(text[*pos] - '0');
    if (number > limit) return false;
    ++*pos;
  }
  if (*pos == start) return false;
  *value = number;
  return true;
}

// "a.b.c.d/p", exactly.
constexpr bool parseCidrEntry(std::string_view entry, Ipv4Range* out) {
  size_t pos = 0;
  uint32_t parts[5] = {};
  for (int i = 0; i < 4; ++i) {
    if (!readDecimal(entry, &pos, 255, &parts[i])) return false;
    if (pos >= entry.size() || entry[pos] != (i < 3 ? '.' : '/')) return false;
    ++pos;
  }
  if (!readDecimal(entry, &pos, 32, &parts[4]) || pos != entry.size()) return false;
  *out = Ipv4Range::make(static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                         static_cast<uint8_t>(parts[2]), static_cast<uint8_t>(parts[3]),
                         static_cast<uint8_t>(parts[4]));
  return true;
}

// The number of entries of a valid list; npos for an invalid one.
constexpr size_t countCidrEntries(std::string_view text) {
  size_t count = 0;
  const bool valid = forEachListEntry(text, [&count](std::string_view entry) {
    Ipv4Range range;
    ++count;
    return parseCidrEntry(entry, &range);
  });
  return valid ? count : std::string_view::npos;
}

static_assert(countCidrEntries(kOperatorIpv4Text) != std::string_view::npos,
              "ZVT_OPERATOR_IPV4_RANGES must be a list of a.b.c.d/p entries");

constexpr size_t kOperatorIpv4Count = countCidrEntries(kOperatorIpv4Text);

constexpr std::array<Ipv4Range, kOperatorIpv4Count> kOperatorIpv4 = [] {
  std::array<Ipv4Range, kOperatorIpv4Count> ranges{};
  size_t next = 0;
  forEachListEntry(kOperatorIpv4Text,
                   [&](std::string_view entry) { return parseCidrEntry(entry, &ranges[next++]); });
  return ranges;
}();

// Every IPv4 network that is not global unicast (the IANA special-purpose
// registry's entries that are not globally reachable, multicast, the
// reserved block with the limited broadcast), and the operator's own.
constexpr std::array kSpecialIpv4Fixed = {
    Ipv4Range::make(127, 0, 0, 0, 8),     // loopback
    Ipv4Range::make(0, 0, 0, 0, 8),       // this network
    Ipv4Range::make(10, 0, 0, 0, 8),      // private
    Ipv4Range::make(172, 16, 0, 0, 12),   // private
    Ipv4Range::make(192, 168, 0, 0, 16),  // private
    Ipv4Range::make(169, 254, 0, 0, 16),  // link-local
    Ipv4Range::make(100, 64, 0, 0, 10),   // shared address space (carrier NAT)
    // IETF protocol assignments; its few anycast services are no fetch
    // target, so the whole block is refused.
    Ipv4Range::make(192, 0, 0, 0, 24), Ipv4Range::make(192, 0, 2, 0, 24),  // documentation
    Ipv4Range::make(192, 88, 99, 0, 24),   // former 6to4 relay anycast
    Ipv4Range::make(198, 18, 0, 0, 15),    // benchmarking
    Ipv4Range::make(198, 51, 100, 0, 24),  // documentation
    Ipv4Range::make(203, 0, 113, 0, 24),   // documentation
    Ipv4Range::make(224, 0, 0, 0, 4),      // multicast
    Ipv4Range::make(240, 0, 0, 0, 4),      // reserved, with 255.255.255.255
};

constexpr Ipv6Range ipv6Prefix(std::array<uint16_t, 8> groups, uint8_t prefixLength) {
  uint8_t bytes[16] = {};
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return Ipv6Range::make(bytes, prefixLength);
}

constexpr std::array kSpecialIpv6Fixed = {
    ipv6Prefix({0, 0, 0, 0, 0, 0, 0, 1}, 128),  // loopback
    ipv6Prefix({0xfc00}, 7),                    // unique local
    ipv6Prefix({0xfe80}, 10),                   // link-local
};

// Prefixes whose last four bytes are an IPv4 address, judged as that.
constexpr std::array kEmbeddingIpv6 = {
    ipv6Prefix({0, 0, 0, 0, 0, 0xffff}, 96),   // IPv4-mapped
    ipv6Prefix({0, 0, 0, 0, 0xffff}, 96),      // IPv4-translated
    ipv6Prefix({0x64, 0xff9b}, 96),            // NAT64 well-known prefix
    ipv6Prefix({0, 0, 0, 0, 0, 0, 0, 0}, 96),  // IPv4-compatible
};

// Outside 2000::/3 nothing is global unicast; inside it, these are not.
constexpr Ipv6Range kGlobalUnicastIpv6 = ipv6Prefix({0x2000}, 3);
constexpr std::array kNonGlobalIpv6 = {
    ipv6Prefix({0x2001}, 23),          // IETF protocol assignments (Teredo among them)
    ipv6Prefix({0x2001, 0x0db8}, 32),  // documentation
    ipv6Prefix({0x2002}, 16),          // 6to4: reaches the IPv4 address it embeds
    ipv6Prefix({0x3fff}, 20),          // documentation
};

[[noreturn]] void badBuildSetting(std::string_view what, std::string_view entry) {
  std::fprintf(stderr, "%.*s: \"%.*s\" is not a valid range\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(entry.size()), entry.data());
  std::abort();
}

// Parsed at first use, since reading an IPv6 text takes the socket layer;
// a bad build setting stops the program rather than guard nothing.
const std::vector<Ipv6Range>& operatorIpv6() {
  static const std::vector<Ipv6Range> ranges = [] {
    std::vector<Ipv6Range> parsed;
    forEachListEntry(kOperatorIpv6Text, [&parsed](std::string_view entry) {
      const size_t slash = entry.find('/');
      uint8_t bytes[16];
      size_t pos = slash + 1;
      uint32_t prefix = 0;
      if (slash == std::string_view::npos ||
          !platform::parseIpv6Text(entry.substr(0, slash), bytes) ||
          !readDecimal(entry, &pos, 128, &prefix) || pos != entry.size()) {
        badBuildSetting("ZVT_OPERATOR_IPV6_RANGES", entry);
      }
      parsed.push_back(Ipv6Range::make(bytes, static_cast<uint8_t>(prefix)));
      return true;
    });
    return parsed;
  }();
  return ranges;
}

struct ProxyAllowList {
  std::mutex mutex;
  std::vector<Ipv4Range> ranges{Ipv4Range::make(10, 255, 1, 0, 24)};
  bool done = false;
};

// Never destroyed: the network thread may still admit while the process
// exits.
ProxyAllowList& proxyAllowList() {
  static ProxyAllowList* list = new ProxyAllowList;
  return *list;
}

uint32_t hostOrderIpv4(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

bool inAnyRange(const std::vector<Ipv4Range>& ranges, uint32_t address) {
  for (const Ipv4Range& range : ranges) {
    if (range.contains(address)) return true;
  }
  return false;
}

// An IPv6 text, with a zone ("%eth0", "%25eth0") left out: a zone only
// goes with link-local and multicast scopes, which are judged by address.
bool parseIpv6Literal(std::string_view text, uint8_t out[16]) {
  return platform::parseIpv6Text(text.substr(0, text.find('%')), out);
}

// A C reader of the text stops at its first NUL.
std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

std::string_view operatorIpv4RangeText() { return kOperatorIpv4Text; }
std::string_view operatorIpv6RangeText() { return kOperatorIpv6Text; }

bool parseIpv4CidrList(std::string_view text, std::vector<Ipv4Range>* outList,
                       std::string* errorOut) {
  return forEachListEntry(text, [&](std::string_view entry) {
    Ipv4Range range;
    if (!parseCidrEntry(entry, &range)) {
      errorOut->assign(entry);
      return false;
    }
    outList->push_back(range);
    return true;
  });
}

bool setProxyAllowedRanges(const char* text, std::string* errorOut) {
  ProxyAllowList& list = proxyAllowList();
  std::lock_guard<std::mutex> lock(list.mutex);
  if (list.done) return true;
  if (text != nullptr) {
    std::vector<Ipv4Range> parsed;
    if (!parseIpv4CidrList(text, &parsed, errorOut)) return false;
    list.ranges = std::move(parsed);
  }
  list.done = true;
  return true;
}

bool isSpecialIpv4(uint32_t hostOrderAddress) {
  for (const Ipv4Range& range : kSpecialIpv4Fixed) {
    if (range.contains(hostOrderAddress)) return true;
  }
  for (const Ipv4Range& range : kOperatorIpv4) {
    if (range.contains(hostOrderAddress)) return true;
  }
  return false;
}

bool isSpecialIpv6Address(const uint8_t* address) {
  for (const Ipv6Range& range : kSpecialIpv6Fixed) {
    if (range.contains(address)) return true;
  }
  for (const Ipv6Range& range : operatorIpv6()) {
    if (range.contains(address)) return true;
  }
  for (const Ipv6Range& range : kEmbeddingIpv6) {
    if (range.contains(address)) return isSpecialIpv4(hostOrderIpv4(address + 12));
  }
  if (!kGlobalUnicastIpv6.contains(address)) return true;
  for (const Ipv6Range& range : kNonGlobalIpv6) {
    if (range.contains(address)) return true;
  }
  return false;
}

bool isSpecialAddressHost(std::string_view text) {
  text = untilNul(text);
  if (text.empty()) return false;
  uint8_t bytes[16];
  if (text.front() != '[') {
    // An IPv6 address without brackets has no port: all of it is the
    // address, however many colons it has.
    if (parseIpv6Literal(text, bytes)) return isSpecialIpv6Address(bytes);
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) text = text.substr(0, colon);
    if (platform::parseNumericIpv4Host(text, bytes)) return isSpecialIpv4(hostOrderIpv4(bytes));
    return false;
  }
  if (text.size() < 3) return false;
  // Without a closing bracket the rest of the text is the address.
  const std::string_view inside = text.substr(1, text.find(']') - 1);
  return parseIpv6Literal(inside, bytes) && isSpecialIpv6Address(bytes);
}

bool isSpecialAddressText(std::string_view text) {
  text = untilNul(text);
  const std::string_view address = text.substr(0, text.find('%'));
  if (address.empty() || address.size() > 45) return false;
  uint8_t bytes[16];
  if (address.size() == text.size() && platform::parseIpv4Text(text, bytes)) {
    return isSpecialIpv4(hostOrderIpv4(bytes));
  }
  return platform::parseIpv6Text(address, bytes) && isSpecialIpv6Address(bytes);
}

void appendAttemptedAddress(std::string* list, const platform::SocketAddress& peer) {
  if (!list->empty()) list->push_back(',');
  const std::string text = platform::formatAddress(peer);
  if (text.empty()) {
    list->append("error");
    return;
  }
  list->append(text);
  list->push_back('|');
  list->append(std::to_string(peer.port));
}

bool isSocketPeerAdmitted(bool facadeMark, bool proxied, const platform::SocketAddress& peer,
                          const std::vector<Ipv4Range>& proxiedAllowList) {
  if (!facadeMark) return true;
  switch (peer.family) {
    case platform::AddressFamily::kIpv4: {
      const uint32_t address = hostOrderIpv4(peer.bytes);
      return proxied ? inAnyRange(proxiedAllowList, address) : !isSpecialIpv4(address);
    }
    case platform::AddressFamily::kIpv6:
      return !isSpecialIpv6Address(peer.bytes);
    case platform::AddressFamily::kOther:
      break;
  }
  return false;
}

bool admitSocketAddress(bool facadeMark, std::string_view proxy,
                        const platform::SocketAddress& peer, std::string* attemptedAddresses) {
  if (attemptedAddresses != nullptr) appendAttemptedAddress(attemptedAddresses, peer);
  const bool proxied = !proxy.empty();
  if (facadeMark && proxied && peer.family == platform::AddressFamily::kIpv4) {
    ProxyAllowList& list = proxyAllowList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return isSocketPeerAdmitted(facadeMark, proxied, peer, list.ranges);
  }
  return isSocketPeerAdmitted(facadeMark, proxied, peer, {});
}

bool admitSocketAddress(const HttpRequest& request, const platform::SocketAddress& peer) {
  HttpResponseImpl* response = request.getResponse();
  return admitSocketAddress(request.hasFacadeMark(), request.getProxy(), peer,
                            response != nullptr ? &response->attemptedAddresses : nullptr);
}

}  // namespace ZVT
