// Feeds outside text through the CIDR list parser and the address
// classifiers of socket admission. Nothing may crash, and the answers must
// agree with slow references written here from the address registries: the
// list parses as a plain split-and-check reads it, and an address is
// special exactly when it is not global unicast, whatever text form it
// comes in (dotted quad, the resolver's integer and hexadecimal forms, IPv6
// with and without brackets and port, IPv4 embedded in IPv6).
//
// Input: the whole input is a CIDR list and a host text; its first 4 and
// first 16 bytes are also taken as an IPv4 and an IPv6 address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/transport/address_admission.h"
#include "platform/network/socket_address.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct SlowRange {
  uint32_t address, mask;
  int prefix;
};

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal text's value, or -1 above `limit`.
long decimalUpTo(const std::string& text, long limit) {
  const size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (text.size() - first > 4) return -1;
  const long value = std::stol(text.substr(first));
  return value > limit ? -1 : value;
}

bool slowEntry(const std::string& entry, SlowRange* out) {
  const size_t slash = entry.find('/');
  if (slash == std::string::npos || entry.find('/', slash + 1) != std::string::npos) return false;
  const std::string address = entry.substr(0, slash), prefix = entry.substr(slash + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = address.find('.', start);
    parts.push_back(
        address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || !allDigits(prefix)) return false;
  uint32_t value = 0;
  for (const std::string& part : parts) {
    if (!allDigits(part)) return false;
    const long number = decimalUpTo(part, 255);
    if (number < 0) return false;
    value = value * 256 + static_cast<uint32_t>(number);
  }
  const long length = decimalUpTo(prefix, 32);
  if (length < 0) return false;
  out->address = value;
  out->mask = static_cast<uint32_t>((0xFFFFFFFF00000000ull >> length) & 0xFFFFFFFFull);
  out->prefix = static_cast<int>(length);
  return true;
}

// The list as a plain reader takes it: split, trim, skip empty, check.
bool slowList(const std::string& text, std::vector<SlowRange>* out, std::string* error) {
  const char* const blanks = " \t\n\v\f\r";
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string entry =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = entry.find_first_not_of(blanks);
    entry = first == std::string::npos
                ? std::string()
                : entry.substr(first, entry.find_last_not_of(blanks) - first + 1);
    if (!entry.empty()) {
      SlowRange range;
      if (!slowEntry(entry, &range)) {
        *error = entry;
        return false;
      }
      out->push_back(range);
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Not global unicast, IPv4: the special-purpose registries' entries that are
// not globally reachable (192.0.0.0/24 whole), the former 6to4 relay
// anycast, multicast and the reserved block.
const char* const kSpecialIpv4[] = {
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
};

// Ranges as integer intervals, the operator's networks added.
const std::vector<std::pair<uint32_t, uint32_t>>& specialIpv4Intervals() {
  static const std::vector<std::pair<uint32_t, uint32_t>> intervals = [] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::string text(ZVT::operatorIpv4RangeText());
    for (const char* cidr : kSpecialIpv4) text += std::string(",") + cidr;
    std::vector<SlowRange> ranges;
    std::string error;
    check(slowList(text, &ranges, &error));
    for (const SlowRange& r : ranges) {
      const uint32_t first = r.address & r.mask;
      out.emplace_back(first, first | ~r.mask);
    }
    return out;
  }();
  return intervals;
}

bool slowSpecial4(uint32_t address) {
  for (const auto& [first, last] : specialIpv4Intervals()) {
    if (address >= first && address <= last) return true;
  }
  return false;
}

struct SlowPrefix {
  uint8_t bytes[16];
  int length;
};

bool bit(const uint8_t* bytes, int index) { return (bytes[index / 8] >> (7 - index % 8)) & 1; }

bool inPrefix(const uint8_t* address, const SlowPrefix& prefix) {
  for (int i = 0; i < prefix.length; ++i) {
    if (bit(address, i) != bit(prefix.bytes, i)) return false;
  }
  return true;
}

std::vector<SlowPrefix> prefixes(const std::string& text) {
  std::vector<SlowPrefix> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = text.substr(start, comma - start);
    const size_t slash = entry.find('/');
    SlowPrefix prefix;
    check(slash != std::string::npos &&
          ZVT::platform::parseIpv6Text(entry.substr(0, slash), prefix.bytes));
    prefix.length = std::atoi(entry.c_str() + slash + 1);
    out.push_back(prefix);
    start = comma + 1;
  }
  return out;
}

bool slowSpecial6(const uint8_t* address) {
  static const std::vector<SlowPrefix> first =
      prefixes("::1/128,fc00::/7,fe80::/10," + std::string(ZVT::operatorIpv6RangeText()));
  static const std::vector<SlowPrefix> embedding =
      prefixes("::ffff:0:0/96,::ffff:0:0:0/96,64:ff9b::/96,::/96");
  static const std::vector<SlowPrefix> unicast = prefixes("2000::/3");
  static const std::vector<SlowPrefix> notGlobal =
      prefixes("2001::/23,2001:db8::/32,2002::/16,3fff::/20");
  for (const SlowPrefix& p : first) {
    if (inPrefix(address, p)) return true;
  }
  for (const SlowPrefix& p : embedding) {
    if (inPrefix(address, p)) {
      return slowSpecial4((uint32_t{address[12]} << 24) | (uint32_t{address[13]} << 16) |
                          (uint32_t{address[14]} << 8) | address[15]);
    }
  }
  if (!inPrefix(address, unicast[0])) return true;
  for (const SlowPrefix& p : notGlobal) {
    if (inPrefix(address, p)) return true;
  }
  return false;
}

void checkCidrList(const std::string& text) {
  std::vector<ZVT::Ipv4Range> ranges;
  std::vector<SlowRange> slow;
  std::string error, slowError;
  const bool ok = ZVT::parseIpv4CidrList(text, &ranges, &error);
  check(ok == slowList(text, &slow, &slowError));
  check(error == slowError);
  check(ranges.size() == slow.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ZVT::Ipv4Range& r = ranges[i];
    check(r.address == slow[i].address && r.mask == slow[i].mask &&
          r.prefixLength == slow[i].prefix);
    check(r.contains(r.address) && r.contains(r.address & r.mask));
    check(r.prefixLength == 0 || !r.contains(r.address ^ (uint32_t{1} << (32 - r.prefixLength))));
  }
}

void checkIpv4(uint32_t address, uint16_t port) {
  const bool special = slowSpecial4(address);
  check(ZVT::isSpecialIpv4(address) == special);
  ZVT::platform::SocketAddress peer;
  peer.family = ZVT::platform::AddressFamily::kIpv4;
  for (int i = 0; i < 4; ++i) peer.bytes[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  peer.port = port;
  check(ZVT::isSocketPeerAdmitted(true, false, peer, {}) == !special);
  const std::string text = ZVT::platform::formatAddress(peer);
  check(ZVT::isSpecialAddressText(text) == special);
  check(ZVT::isSpecialAddressHost(text) == special);
  check(ZVT::isSpecialAddressHost(text + ":" + std::to_string(port)) == special);
  // The resolver's other numeric forms of the same address.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%x", address);
  check(ZVT::isSpecialAddressHost(std::to_string(address)) == special);
  check(ZVT::isSpecialAddressHost(std::string(hex) + ":80") == special);
  // The same address embedded in IPv6.
  ZVT::platform::SocketAddress mapped;
  mapped.family = ZVT::platform::AddressFamily::kIpv6;
  mapped.bytes[10] = mapped.bytes[11] = 0xFF;
  for (int i = 0; i < 4; ++i) mapped.bytes[12 + i] = peer.bytes[i];
  check(ZVT::isSpecialIpv6Address(mapped.bytes) == special);
  check(ZVT::isSpecialAddressHost("[::ffff:" + text + "]:443") == special);
}

void checkIpv6(const uint8_t* bytes) {
  const bool special = slowSpecial6(bytes);
  check(ZVT::isSpecialIpv6Address(bytes) == special);
  ZVT::platform::SocketAddress peer;
  peer.family = ZVT::platform::AddressFamily::kIpv6;
  for (int i = 0; i < 16; ++i) peer.bytes[i] = bytes[i];
  check(ZVT::isSocketPeerAdmitted(true, true, peer, {}) == !special);
  const std::string text = ZVT::platform::formatAddress(peer);
  check(ZVT::isSpecialAddressText(text) == special);
  check(ZVT::isSpecialAddressHost(text) == special);
  check(ZVT::isSpecialAddressHost("[" + text + "]") == special);
  check(ZVT::isSpecialAddressHost("[" + text + "]:8443") == special);
  check(ZVT::isSpecialAddressHost("[" + text + "%25eth0]:8443") == special);
}

// The input as a host text: where it is an address literal, every form of
// it must be judged as the reference judges the address.
void checkHostText(const std::string& text) {
  const bool special = ZVT::isSpecialAddressHost(text);
  ZVT::isSpecialAddressText(text);
  uint8_t bytes[16];
  if (ZVT::platform::parseIpv4Text(text, bytes)) {
    const uint32_t address = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                             (uint32_t{bytes[2]} << 8) | bytes[3];
    check(special == slowSpecial4(address));
    check(ZVT::isSpecialAddressText(text) == special);
  } else if (ZVT::platform::parseIpv6Text(text, bytes)) {
    check(special == slowSpecial6(bytes));
    check(ZVT::isSpecialAddressHost("[" + text + "]:1") == special);
  } else if (ZVT::platform::parseNumericIpv4Host(text, bytes)) {
    const uint32_t address = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                             (uint32_t{bytes[2]} << 8) | bytes[3];
    check(special == slowSpecial4(address));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkCidrList(text);
  checkHostText(text);
  if (size >= 4) {
    const uint32_t address =
        (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    checkIpv4(address, static_cast<uint16_t>(size));
  }
  if (size >= 16) checkIpv6(data);
  return 0;
}
