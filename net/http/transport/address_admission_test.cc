/*
 * Tests which socket peers an HTTP request may connect to, and the parsing of address, host and
 * CIDR texts behind that decision. Two tests generate large batches of inputs, send them to a
 * Python program in one run and compare its answer lines, matched by position, with the C++
 * results. Table tests pin masks, host text forms, list errors and the rules for marked and
 * proxied requests. The proxy allow list is state of the whole process, so the steps of the test
 * that sets it depend on their order. Random inputs start from fixed seeds.
 */
#include "net/http/transport/address_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/requests_test_util.h"
#include "platform/network/socket_address.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

using namespace std::string_literals;
using platform::AddressFamily;
using platform::SocketAddress;

// The reference: Python's ipaddress module, which knows the IANA
// special-purpose registries. Global unicast is what it calls global, less
// multicast and reserved space, less what this Python still counts as
// global although it is not (6to4 reaches the IPv4 address it embeds; the
// newer documentation prefix 3fff::/20) or what is refused whole on
// purpose (192.0.0.0/24, the former 6to4 relay anycast, and 2001::/23,
// whose few globally reachable assignments later Pythons admit), less the
// operator's networks. The four prefixes that embed an IPv4 address are
// judged by it. Each input line is "4 <address as integer>" or
// "6 <16 bytes in hex>" (answers 1: admitted, 0: refused) or "c <list text
// in hex>" (answers "ok" with "address/mask/prefix" per range, all as
// integers, or "err" with the offending entry in hex).
constexpr char kReference[] = R"PY(
import ipaddress as I, re, sys
def nets(text):
    return [I.ip_network(x.strip(), strict=False) for x in text.split(',') if x.strip()]
op4, op6 = nets(sys.argv[1]), nets(sys.argv[2])
extra4 = nets('192.0.0.0/24,192.88.99.0/24') + op4
extra6 = nets('2001::/23,2002::/16,3fff::/20')
embed = nets('::ffff:0:0/96,::ffff:0:0:0/96,64:ff9b::/96,::/96')
unicast6, ula = I.ip_network('2000::/3'), I.ip_network('fc00::/7')
def ok4(a):
    return (a.is_global and not a.is_multicast and not a.is_reserved
            and not any(a in n for n in extra4))
def ok6(a):
    if a.is_loopback or a.is_link_local or a in ula or any(a in n for n in op6):
        return False
    for n in embed:
        if a in n:
            return ok4(I.IPv4Address(int(a) & 0xffffffff))
    return (a in unicast6 and a.is_global and not a.is_multicast
            and not any(a in n for n in extra6))
ENTRY = re.compile(r'([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)/([0-9]+)')
def cidr(text):
    out = []
    for raw in text.split(','):
        e = raw.strip(' \t\n\v\f\r')
        if not e:
            continue
        m = ENTRY.fullmatch(e)
        n = [int(g) for g in m.groups()] if m else None
        if not n or max(n[:4]) > 255 or n[4] > 32:
            return 'err ' + e.encode('latin-1').hex()
        i = I.IPv4Interface(('.'.join(map(str, n[:4])), n[4]))
        out.append('%d/%d/%d' % (int(i.ip), int(i.netmask), i.network.prefixlen))
    return ' '.join(['ok'] + out)
for line in sys.stdin:
    parts = line.split()
    value = parts[1] if len(parts) > 1 else ''
    if parts[0] == '4':
        print(int(ok4(I.IPv4Address(int(value)))))
    elif parts[0] == '6':
        print(int(ok6(I.IPv6Address(bytes.fromhex(value)))))
    else:
        print(cidr(bytes.fromhex(value).decode('latin-1')))
)PY";

// Writes two lower-case digits per byte, high half first, so a newline becomes "0a". Hex lets list
// texts with commas, newlines or NULs travel as one word of a reference input line. The loop
// variable is unsigned because a negative char would shift to a negative index into the digits.
std::string toHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// One answer line of the reference per input line.
std::vector<std::string> askReference(const std::string& input) {
  // The operator's networks come from the C++ side as arguments, IPv4 first, so both sides judge
  // by the same lists and the script needs no copy of them.
  const platform::testing::ProgramResult result = platform::testing::runProgram(
      {"python3", "-c", kReference, std::string(operatorIpv4RangeText()),
       std::string(operatorIpv6RangeText())},
      input, 60000);
  // A fatal ASSERT cannot be used in a function that returns a value. After a failed run the lines
  // read so far are still returned, and the callers' size checks stop the test.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Stores the integer most significant byte first: 0x0AFF0107 shifted by 24, 16, 8 and 0 gives the
// bytes 10, 255, 1, 7. Bytes past the fourth keep their defaults.
SocketAddress ipv4Peer(uint32_t address, uint16_t port = 443) {
  SocketAddress peer;
  peer.family = AddressFamily::kIpv4;
  for (int i = 0; i < 4; ++i) peer.bytes[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  peer.port = port;
  return peer;
}

// Tries the text as IPv4 first, then as IPv6, and sets the family from whichever parser accepts
// it. A text that neither accepts is reported as a test failure, but the peer is still returned,
// so a mistyped table entry shows up by its text.
SocketAddress peerOf(const char* text, uint16_t port = 443) {
  SocketAddress peer;
  peer.port = port;
  if (platform::parseIpv4Text(text, peer.bytes)) {
    peer.family = AddressFamily::kIpv4;
  } else if (platform::parseIpv6Text(text, peer.bytes)) {
    peer.family = AddressFamily::kIpv6;
  }
  EXPECT_NE(peer.family, AddressFamily::kOther) << text;
  return peer;
}

uint32_t ipv4Of(const char* text) {
  const SocketAddress peer = peerOf(text);
  return (uint32_t{peer.bytes[0]} << 24) | (uint32_t{peer.bytes[1]} << 16) |
         (uint32_t{peer.bytes[2]} << 8) | peer.bytes[3];
}

// Networks whose edges the generated addresses probe: every entry of the
// special-purpose registries, multicast, and a few global neighbours.
const char* const kIpv4Edges[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",      "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",  "192.0.0.0/24",    "192.0.0.0/29",       "192.0.0.8/32",    "192.0.0.9/32",
    "192.0.0.170/31", "192.0.2.0/24",    "192.31.196.0/24",    "192.52.193.0/24", "192.88.99.0/24",
    "192.168.0.0/16", "192.175.48.0/24", "198.18.0.0/15",      "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/4",    "240.0.0.0/4",     "255.255.255.255/32", "10.255.1.0/24",   "8.8.8.0/24",
    "1.1.1.0/24",
};

// Entries overlap on purpose of coverage: 2001::/32 lies inside 2001::/23, which lies inside
// 2000::/3, so the edges of a narrow rule are probed within a wider one.
const char* const kIpv6Edges[] = {
    "::/128",         "::1/128",           "::ffff:0:0/96",   "::ffff:0:0:0/96", "64:ff9b::/96",
    "64:ff9b:1::/48", "100::/64",          "2001::/23",       "2001::/32",       "2001:1::1/128",
    "2001:2::/48",    "2001:3::/32",       "2001:4:112::/48", "2001:20::/28",    "2001:db8::/32",
    "2002::/16",      "2620:4f:8000::/48", "3fff::/20",       "5f00::/16",       "fc00::/7",
    "fe80::/10",      "fec0::/10",         "ff00::/8",        "2000::/3",        "4000::/3",
    "2606:4700::/32", "2001:4860::/32",
};

// The first and last address of a network and their neighbours.
template <class Add>
void addEdges(const uint8_t* network, int length, int prefix, Add&& add) {
  std::vector<uint8_t> first(network, network + length), last = first;
  for (int bit = prefix; bit < length * 8; ++bit) {
    first[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    last[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  const auto step = [length](std::vector<uint8_t> bytes, int delta) {
    for (int i = length - 1; i >= 0; --i) {
      const int value = bytes[i] + delta;
      bytes[i] = static_cast<uint8_t>(value & 0xFF);
      if (value >= 0 && value <= 0xFF) break;
    }
    return bytes;
  };
  // Six calls of add per network. For a full-length prefix first and last are equal, so the same
  // three addresses are added twice, which does no harm.
  for (const auto& base : {first, last}) {
    add(step(base, -1));
    add(base);
    add(step(base, 1));
  }
}

void splitCidr(const char* cidr, std::string* address, int* prefix) {
  const std::string text(cidr);
  const size_t slash = text.find('/');
  *address = text.substr(0, slash);
  *prefix = std::stoi(text.substr(slash + 1));
}

TEST(AddressRanges, RangesCompareExactlyTheirPrefixBits) {
  EXPECT_EQ(Ipv4Range::make(10, 0, 0, 0, 8).mask, 0xFF000000u);
  EXPECT_EQ(Ipv4Range::make(172, 16, 0, 0, 12).mask, 0xFFF00000u);
  EXPECT_EQ(Ipv4Range::make(1, 2, 3, 4, 32).mask, 0xFFFFFFFFu);
  // A prefix length above 32 is capped, so 40 acts as 32 and the range holds a single address.
  EXPECT_EQ(Ipv4Range::make(1, 2, 3, 4, 40).prefixLength, 32);
  // The empty prefix: no mask bits (not a shift by 32), every address in.
  const Ipv4Range all4 = Ipv4Range::make(1, 2, 3, 4, 0);
  EXPECT_EQ(all4.mask, 0u);
  EXPECT_TRUE(all4.contains(0) && all4.contains(0xFFFFFFFF));
  // The /12 compares the upper half of the second byte: 31 is 0x1F and shares the 1 of 16 (0x10),
  // while 32 is 0x20 and does not.
  EXPECT_TRUE(Ipv4Range::make(172, 16, 0, 0, 12).contains(ipv4Of("172.31.255.255")));
  EXPECT_FALSE(Ipv4Range::make(172, 16, 0, 0, 12).contains(ipv4Of("172.32.0.0")));

  const uint8_t zero[16] = {};
  uint8_t any[16];
  // Fills the address with 0xA5 to 0xB4, no byte zero, so that the match below cannot come from
  // being equal to the all-zero network.
  for (int i = 0; i < 16; ++i) any[i] = static_cast<uint8_t>(0xA5 + i);
  // The empty prefix has no last byte to compare: it holds everything.
  const Ipv6Range all6 = Ipv6Range::make(zero, 0);
  EXPECT_EQ(all6.fullBytes, 0);
  EXPECT_TRUE(all6.contains(any));

  struct Case {
    const char* network;
    int prefix;
    int fullBytes, lastMask;
    const char* inside;
    const char* outside;
  };
  // fullBytes counts the bytes the prefix reaches, a partly covered one included, and lastMask
  // holds the compared bits of the last of them. A /10 reaches 2 bytes with 2 bits in the second,
  // so 0xC0; a /23 reaches 3 with 7 bits in the third, so 0xFE. A prefix that ends on a byte
  // boundary keeps 0xFF: /32 is 4 bytes, not 5 with an empty mask.
  const Case cases[] = {
      {"fe80::", 10, 2, 0xC0, "febf:ffff::1", "fec0::"},
      {"fc00::", 7, 1, 0xFE, "fdff::1", "fe00::"},
      {"2001::", 23, 3, 0xFE, "2001:1ff::", "2001:200::"},
      {"2001:db8::", 32, 4, 0xFF, "2001:db8:ffff::", "2001:db9::"},
      {"::1", 128, 16, 0xFF, "::1", "::2"},
      {"8000::", 1, 1, 0x80, "ffff::", "7fff::"},
  };
  for (const Case& c : cases) {
    const SocketAddress network = peerOf(c.network);
    const SocketAddress inside = peerOf(c.inside), outside = peerOf(c.outside);
    const Ipv6Range range = Ipv6Range::make(network.bytes, static_cast<uint8_t>(c.prefix));
    EXPECT_EQ(range.fullBytes, c.fullBytes) << c.network;
    EXPECT_EQ(range.lastMask, c.lastMask) << c.network;
    EXPECT_TRUE(range.contains(inside.bytes)) << c.inside;
    EXPECT_FALSE(range.contains(outside.bytes)) << c.outside;
  }
}

// Only global unicast passes a facade-marked direct request: thousands of
// addresses on the edges of every registry entry and at random, IPv4 and
// IPv6 (embedded IPv4 forms among them), decided here and by the reference,
// also as host texts with and without brackets and ports.
TEST(AddressRanges, OnlyGlobalUnicastPassesAsThePythonReferenceSays) {
  // The order of this list is what ties the answers to the addresses: one input line is written
  // per peer, and answer i is read as the verdict on peer i.
  std::vector<SocketAddress> peers;
  const auto addV4 = [&peers](const std::vector<uint8_t>& bytes) {
    SocketAddress peer;
    peer.family = AddressFamily::kIpv4;
    std::copy(bytes.begin(), bytes.end(), peer.bytes);
    peers.push_back(peer);
  };
  const auto addV6 = [&peers](const std::vector<uint8_t>& bytes) {
    SocketAddress peer;
    peer.family = AddressFamily::kIpv6;
    std::copy(bytes.begin(), bytes.end(), peer.bytes);
    peers.push_back(peer);
  };
  std::mt19937 random(20240611);
  std::vector<std::vector<uint8_t>> ipv4Samples;
  for (const char* cidr : kIpv4Edges) {
    std::string address;
    int prefix = 0;
    splitCidr(cidr, &address, &prefix);
    const SocketAddress network = peerOf(address.c_str());
    // Besides going into the peers, the IPv4 edge addresses are kept as samples, to be embedded in
    // IPv6 addresses further down.
    addEdges(network.bytes, 4, prefix, [&](const std::vector<uint8_t>& bytes) {
      addV4(bytes);
      ipv4Samples.push_back(bytes);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const uint32_t value = random();
    addV4({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    // Keeps 250 of the 2000 random addresses as samples; each sample later becomes four IPv6
    // peers. The address is read back from peers.back(), so this must stay after the addV4 call.
    if (i % 8 == 0)
      ipv4Samples.push_back(std::vector<uint8_t>(peers.back().bytes, peers.back().bytes + 4));
  }
  for (const char* cidr : kIpv6Edges) {
    std::string address;
    int prefix = 0;
    splitCidr(cidr, &address, &prefix);
    const SocketAddress network = peerOf(address.c_str());
    addEdges(network.bytes, 16, prefix, addV6);
    // Random addresses inside the network.
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> bytes(network.bytes, network.bytes + 16);
      // Draws each host bit separately and leaves the prefix bits alone, so the result stays
      // inside the network. For a /128 the loop does not run and the same address is added 40
      // times.
      for (int bit = prefix; bit < 128; ++bit) {
        const uint8_t flag = static_cast<uint8_t>(0x80 >> (bit % 8));
        bytes[bit / 8] = (random() & 1) ? (bytes[bit / 8] | flag) : (bytes[bit / 8] & ~flag);
      }
      addV6(bytes);
    }
  }
  // Every IPv4 sample inside each prefix that embeds one.
  for (const char* prefix : {"::ffff:0:0", "::ffff:0:0:0", "64:ff9b::", "::"}) {
    const SocketAddress network = peerOf(prefix);
    for (const auto& v4 : ipv4Samples) {
      std::vector<uint8_t> bytes(network.bytes, network.bytes + 12);
      bytes.insert(bytes.end(), v4.begin(), v4.end());
      addV6(bytes);
    }
  }
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> bytes(16);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    addV6(bytes);
  }

  std::string input;
  for (const SocketAddress& peer : peers) {
    if (peer.family == AddressFamily::kIpv4) {
      const uint32_t value = (uint32_t{peer.bytes[0]} << 24) | (uint32_t{peer.bytes[1]} << 16) |
                             (uint32_t{peer.bytes[2]} << 8) | peer.bytes[3];
      input += "4 " + std::to_string(value) + "\n";
    } else {
      input += "6 " + toHex(std::string_view(reinterpret_cast<const char*>(peer.bytes), 16)) + "\n";
    }
  }
  const std::vector<std::string> answers = askReference(input);
  // Fatal, because the loop below indexes answers by the position of the peer.
  ASSERT_EQ(answers.size(), peers.size());

  int refused = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    const SocketAddress& peer = peers[i];
    const bool admitted = answers[i] == "1";
    refused += admitted ? 0 : 1;
    const std::string text = platform::formatAddress(peer);
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    // The second flag is false for a direct connection. The same peer is then tried without the
    // mark, where it must be admitted whatever its address is.
    EXPECT_EQ(isSocketPeerAdmitted(true, false, peer, {}), admitted);
    EXPECT_TRUE(isSocketPeerAdmitted(false, false, peer, {}));
    // The text functions must reach the same verdict as the byte form. "Special" is the opposite
    // of admitted, hence the negation.
    EXPECT_EQ(isSpecialAddressText(text), !admitted);
    if (peer.family == AddressFamily::kIpv4) {
      EXPECT_EQ(isSpecialAddressHost(text), !admitted);
      EXPECT_EQ(isSpecialAddressHost(text + ":8080"), !admitted);
    } else {
      EXPECT_EQ(isSpecialIpv6Address(peer.bytes), !admitted);
      EXPECT_EQ(isSpecialAddressHost("[" + text + "]:443"), !admitted);
      EXPECT_EQ(isSpecialAddressHost("[" + text + "]"), !admitted);
      EXPECT_EQ(isSpecialAddressHost(text), !admitted);
    }
  }
  // Both answers must be well represented for the table to mean anything.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(static_cast<int>(peers.size()) - refused, 1000);
}

TEST(AddressRanges, ClassifiesHostTexts) {
  struct Case {
    // A std::string rather than a char pointer, so that entries written with the s suffix keep
    // their NUL and the bytes after it.
    std::string text;
    bool special;
  };
  const Case cases[] = {
      {"[::1]:443", true},
      {"127.0.0.1:80", true},
      {"www.example.com:443", false},
      {"www.example.com", false},
      {"localhost:80", false},  // a name, not an address literal
      {"8.8.8.8:53", false},
      {"8.8.8.8", false},
      {"10.1.2.3", true},
      // The resolver's short forms of loopback.
      {"127.1:80", true},
      {"0x7f.1", true},
      {"2130706433:443", true},
      {"0177.0.0.1", true},
      {"[2001:4860:4860::8888]:443", false},
      {"[::ffff:192.168.1.1]:8080", true},
      {"[::ffff:8.8.8.8]", false},
      {"[64:ff9b::10.0.0.1]:80", true},
      // Without brackets an IPv6 address has no port.
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"2001:4860:4860::8888", false},
      {"fe80::1%eth0", true},
      {"[fe80::1%25eth0]:80", true},
      {"[fe80::1", true},
      {"[::1]x", true},
      {"ff02::1", true},
      {"2002:7f00:1::1", true},
      {"[]:80", false},
      {"[", false},
      {"", false},
      {"127.0.0.1 ", false},
      // A C reader stops at the NUL and sees the loopback address.
      {"127.0.0.1\0.example.com"s, true},
      {"[::1]\0"s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(isSpecialAddressHost(c.text), c.special) << c.text;

  EXPECT_TRUE(isSpecialAddressText("::1"));
  EXPECT_TRUE(isSpecialAddressText("100::1"));
  EXPECT_TRUE(isSpecialAddressText("fe80::1%eth0"));
  EXPECT_FALSE(isSpecialAddressText("127.0.0.1:80"));  // no port here
  EXPECT_FALSE(isSpecialAddressText("127.1"));         // dotted quads only
  EXPECT_FALSE(isSpecialAddressText(""));
  // The longest IPv6 text, six groups followed by a dotted quad, has 45 characters, so 46 cannot
  // be an address.
  EXPECT_FALSE(isSpecialAddressText(std::string(46, '1')));
}

TEST(AddressRanges, ParsesCidrLists) {
  std::vector<Ipv4Range> ranges;
  // A marker value, to show that a successful parse does not write to the error.
  std::string error = "untouched";
  ASSERT_TRUE(parseIpv4CidrList("10.0.0.0/8, 192.168.0.0/16", &ranges, &error));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].address, ipv4Of("10.0.0.0"));
  EXPECT_EQ(ranges[0].mask, 0xFF000000u);
  EXPECT_EQ(ranges[1].prefixLength, 16);
  EXPECT_EQ(error, "untouched");

  struct Case {
    std::string text;
    std::string error;  // empty: valid
    size_t appended;    // ranges appended either way
  };
  const Case cases[] = {
      {"", "", 0},
      {" , \t,\n", "", 0},
      {"0.0.0.0/0", "", 1},
      {"1.2.3.4/32,", "", 1},
      {"\v010.0.0.0/08\f", "", 1},
      {"10.0.0.0/33", "10.0.0.0/33", 0},
      {"10.0.0/8", "10.0.0/8", 0},
      {"10.0.0.0/8, 300.1.1.1/8, 1.1.1.1/8", "300.1.1.1/8", 1},
      {"10.0.0.0", "10.0.0.0", 0},
      {"10.0.0.0/", "10.0.0.0/", 0},
      {"10.0.0.0/8/8", "10.0.0.0/8/8", 0},
      {"10.0.0.0/8 x", "10.0.0.0/8 x", 0},
      {"10.0.0.0 /8", "10.0.0.0 /8", 0},
      {"+10.0.0.0/8", "+10.0.0.0/8", 0},
      {"10.0.0.0/-1", "10.0.0.0/-1", 0},
      {"0x10.0.0.0/8", "0x10.0.0.0/8", 0},
      {"10.0.0.0.0/8", "10.0.0.0.0/8", 0},
      {"10..0.0/8", "10..0.0/8", 0},
      {"10.0.0.0/99999999999999999999", "10.0.0.0/99999999999999999999", 0},
      // The trimmed entry carries a NUL of the text into the error.
      {" 1.2.3.4/8\0 "s, "1.2.3.4/8\0"s, 0},
  };
  for (const Case& c : cases) {
    // Both outputs need a reset per case: the parser adds to the vector, and it leaves the error
    // alone on success.
    ranges.clear();
    error.clear();
    const bool ok = parseIpv4CidrList(c.text, &ranges, &error);
    // An empty expected error can stand for success because blank entries are skipped and thus not
    // reported as bad.
    EXPECT_EQ(ok, c.error.empty()) << c.text;
    EXPECT_EQ(ranges.size(), c.appended) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  ranges.clear();
  ASSERT_TRUE(parseIpv4CidrList("0.0.0.0/0", &ranges, &error));
  EXPECT_TRUE(ranges[0].contains(0xFFFFFFFF));
}

// Lists made by mutating valid entries, parsed here and by the reference.
TEST(AddressRanges, CidrListsAgreeWithThePythonReference) {
  std::mt19937 random(7);
  // Digits, separators, the characters trimmed around entries, and some that are not valid in an
  // entry. The s suffix keeps the final NUL as part of the alphabet.
  const std::string alphabet = "0123456789./, \t\n\v\f\rx+-:\0"s;
  const char* const seeds[] = {"10.0.0.0/8",         "192.168.1.7/24",      "0.0.0.0/0",
                               "255.255.255.255/32", "010.001.000.009/016", "172.16.0.0/12"};
  std::vector<std::string> lists = {"", ",", "1.2.3.4/5,,6.7.8.9/10", " 9.9.9.9/31 \r\n"};
  for (int i = 0; i < 3000; ++i) {
    std::string list;
    const int entries = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < entries; ++e) {
      std::string entry = seeds[random() % std::size(seeds)];
      // With no, one or two mutations, a good share of the entries stays valid, so that both
      // outcomes occur. The non-empty check in the loop protects the modulo by the entry's size.
      const int mutations = static_cast<int>(random() % 3);
      for (int m = 0; m < mutations && !entry.empty(); ++m) {
        const size_t at = random() % entry.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
          case 0:
            entry[at] = c;
            break;
          case 1:
            entry.insert(entry.begin() + static_cast<long>(at), c);
            break;
          case 2:
            entry.erase(at, 1);
            break;
          default:
            entry.insert(at, std::string(1 + random() % 12, '0' + random() % 10));
            break;
        }
      }
      if (e > 0) list += random() % 2 ? ", " : ",";
      list += entry;
    }
    lists.push_back(list);
  }
  std::string input;
  // The empty list gives a line without a second word, which the reference reads as an empty text.
  for (const std::string& list : lists) input += "c " + toHex(list) + "\n";
  const std::vector<std::string> answers = askReference(input);
  ASSERT_EQ(answers.size(), lists.size());
  int failures = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    std::vector<Ipv4Range> ranges;
    std::string error;
    std::string ours;
    if (parseIpv4CidrList(lists[i], &ranges, &error)) {
      ours = "ok";
      for (const Ipv4Range& r : ranges) {
        ours += " " + std::to_string(r.address) + "/" + std::to_string(r.mask) + "/" +
                std::to_string(r.prefixLength);
      }
    } else {
      ours = "err " + toHex(error);
      ++failures;
    }
    EXPECT_EQ(ours, answers[i]) << toHex(lists[i]);
  }
  // Of the 3004 lists, more than 300 must fail and more than 300 must parse; otherwise agreement
  // would say little about one of the two paths.
  EXPECT_GT(failures, 300);
  EXPECT_LT(failures, static_cast<int>(lists.size()) - 300);
}

TEST(SocketAdmission, DecidesByMarkFamilyAndProxy) {
  const std::vector<Ipv4Range> allow = {Ipv4Range::make(10, 255, 1, 0, 24)};
  SocketAddress unix;  // neither IPv4 nor IPv6
  struct Case {
    bool facadeMark, proxied;
    SocketAddress peer;
    bool admitted;
  };
  const Case cases[] = {
      {false, false, peerOf("127.0.0.1"), true},
      {false, true, peerOf("8.8.8.8"), true},
      {false, false, unix, true},
      {true, false, peerOf("127.0.0.1"), false},
      {true, false, peerOf("8.8.8.8"), true},
      {true, false, peerOf("10.255.1.7"), false},
      {true, true, peerOf("10.255.1.7"), true},
      {true, true, peerOf("10.255.2.7"), false},
      {true, true, peerOf("8.8.8.8"), false},
      {true, false, peerOf("::ffff:192.168.1.1"), false},
      {true, false, peerOf("64:ff9b::10.0.0.1"), false},
      {true, false, peerOf("64:ff9b::8.8.8.8"), true},
      // A documentation address is not global unicast.
      {true, false, peerOf("2001:db8::1"), false},
      {true, false, peerOf("2001:4860:4860::8888"), true},
      // Proxied, an IPv6 peer is judged as without a proxy.
      {true, true, peerOf("2001:4860:4860::8888"), true},
      {true, true, peerOf("::1"), false},
      {true, true, peerOf("::ffff:10.255.1.7"), false},
      {true, false, unix, false},
      {true, true, unix, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSocketPeerAdmitted(c.facadeMark, c.proxied, c.peer, allow), c.admitted)
        << platform::formatAddress(c.peer) << " mark " << c.facadeMark << " proxied " << c.proxied;
  }
  // An empty allow list admits no proxied IPv4 peer.
  EXPECT_FALSE(isSocketPeerAdmitted(true, true, peerOf("10.255.1.7"), {}));
}

// The proxied allow list is set once: before that it is 10.255.1.0/24, a
// bad text leaves it and may be corrected, then nothing changes it.
TEST(SocketAdmission, ProxyAllowListIsSetOnce) {
  std::string attempted;
  EXPECT_TRUE(admitSocketAddress(true, "http://proxy:3128", peerOf("10.255.1.7"), &attempted));
  EXPECT_FALSE(admitSocketAddress(true, "http://proxy:3128", peerOf("8.8.8.8"), &attempted));
  // An empty proxy text means a direct connection, so the global unicast rule applies instead of
  // the allow list.
  EXPECT_TRUE(admitSocketAddress(true, "", peerOf("8.8.8.8"), &attempted));

  std::string error;
  EXPECT_FALSE(setProxyAllowedRanges("192.0.2.0/24, 10.0.0/8", &error));
  EXPECT_EQ(error, "10.0.0/8");
  EXPECT_TRUE(admitSocketAddress(true, "http://proxy:3128", peerOf("10.255.1.7"), &attempted));
  EXPECT_FALSE(admitSocketAddress(true, "http://proxy:3128", peerOf("192.0.2.5"), &attempted));

  // The failed attempt has not used up the one chance to set the list. From here on the new range
  // replaces the default, rather than adding to it.
  EXPECT_TRUE(setProxyAllowedRanges(" 192.0.2.0/24 ", &error));
  EXPECT_TRUE(admitSocketAddress(true, "http://proxy:3128", peerOf("192.0.2.5"), &attempted));
  EXPECT_FALSE(admitSocketAddress(true, "http://proxy:3128", peerOf("10.255.1.7"), &attempted));

  error.clear();
  // Once the list is set, a further call reports success whatever it is given, an invalid text or
  // null included, and leaves the error empty.
  EXPECT_TRUE(setProxyAllowedRanges("not a range", &error));
  EXPECT_TRUE(setProxyAllowedRanges(nullptr, &error));
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(admitSocketAddress(true, "http://proxy:3128", peerOf("192.0.2.5"), &attempted));
}

// A request without a transfer: only what admission reads of it counts.
using DirectRequest = ::ZVT::Http::testing::BlankRequest;

// What the transport's open-socket callback sees for a host name that
// resolves to the loopback address: every candidate refused for a marked
// request, every one recorded; the same candidates open for an unmarked one.
TEST(SocketAdmission, LocalhostIsRefusedForAMarkedRequest) {
  std::string error;
  const std::vector<SocketAddress> candidates = platform::resolveHost("localhost", 8443, &error);
  ASSERT_FALSE(candidates.empty()) << error;

  // The response is built on a raw pointer to the request, so the request is declared first and,
  // as locals go in reverse order, destroyed last.
  auto marked = std::make_shared<DirectRequest>();
  marked->setFacadeMark(true);
  auto markedResponse = std::make_unique<HttpResponseImpl>(marked.get());
  auto plain = std::make_shared<DirectRequest>();
  auto plainResponse = std::make_unique<HttpResponseImpl>(plain.get());

  std::string expected;
  bool sawLoopback = false;
  for (const SocketAddress& candidate : candidates) {
    sawLoopback = sawLoopback || platform::formatAddress(candidate) == "127.0.0.1";
    EXPECT_FALSE(admitSocketAddress(*marked, candidate)) << platform::formatAddress(candidate);
    EXPECT_TRUE(admitSocketAddress(*plain, candidate));
    if (!expected.empty()) expected += ",";
    expected += platform::formatAddress(candidate) + "|8443";
  }
  // The IPv4 loopback address must be among the candidates; other results, such as ::1, depend on
  // the machine.
  EXPECT_TRUE(sawLoopback);
  EXPECT_EQ(markedResponse->attemptedAddresses, expected);
  EXPECT_EQ(plainResponse->attemptedAddresses, expected);
}

TEST(SocketAdmission, RecordsEveryPeerTried) {
  std::string list;
  // An entry is the address, a bar and the port, with a comma before each entry but the first. A
  // peer of neither IP family has no address text and is recorded as "error" without a port.
  appendAttemptedAddress(&list, peerOf("192.0.2.1", 80));
  EXPECT_EQ(list, "192.0.2.1|80");
  appendAttemptedAddress(&list, peerOf("2001:db8::1", 443));
  EXPECT_EQ(list, "192.0.2.1|80,2001:db8::1|443");
  appendAttemptedAddress(&list, SocketAddress{});
  EXPECT_EQ(list, "192.0.2.1|80,2001:db8::1|443,error");

  // Recorded whatever the decision, and without a response nothing breaks.
  auto request = std::make_shared<DirectRequest>();
  request->setFacadeMark(true);
  // Asked before the request has a response, so the refusal holds but is not recorded. That is why
  // the final list names this peer once although it is tried twice.
  EXPECT_FALSE(admitSocketAddress(*request, peerOf("::ffff:127.0.0.1", 80)));
  auto response = std::make_unique<HttpResponseImpl>(request.get());
  EXPECT_FALSE(admitSocketAddress(*request, peerOf("::ffff:127.0.0.1", 80)));
  EXPECT_TRUE(admitSocketAddress(*request, ipv4Peer(0x08080808, 53)));
  EXPECT_EQ(response->attemptedAddresses, "::ffff:127.0.0.1|80,8.8.8.8|53");
}

}  // namespace
}  // namespace ZVT
