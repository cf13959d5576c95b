/*
 * Turns address texts, raw socket addresses and host names into the plain SocketAddress form, and
 * that form back into text. Each text passes through toCString before a C function reads it, so an
 * empty text or one with an inner NUL goes no further. Raw addresses are copied into local
 * structures, and copyIpv4 or copyIpv6 then takes the bytes and port from them; resolveHost sends
 * each entry of the resolver's list down this same path. No state is kept between calls.
 */
#include "platform/network/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ZVT::platform {

namespace {

// The C functions take NUL-terminated texts; a text with a NUL inside would
// be read as its part before the NUL, so it is refused instead.
bool toCString(std::string_view text, std::string* out) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, so the C functions get this copy.
  out->assign(text);
  return true;
}

// Fills only the first 4 of the 16 bytes; the rest stay zero because decodeSocketAddress passes a
// fresh SocketAddress.
void copyIpv4(const sockaddr_in& in, SocketAddress* out) {
  out->family = AddressFamily::kIpv4;
  std::memcpy(out->bytes, &in.sin_addr, 4);
  // The port arrives in network order: the bytes 0x20 0xFB become 0x20 * 256 + 0xFB = 8443.
  out->port = ntohs(in.sin_port);
}

void copyIpv6(const sockaddr_in6& in, SocketAddress* out) {
  out->family = AddressFamily::kIpv6;
  std::memcpy(out->bytes, &in.sin6_addr, 16);
  out->port = ntohs(in.sin6_port);
}

}  // namespace

bool parseNumericIpv4Host(std::string_view text, uint8_t out[4]) {
  std::string host;
  if (!toCString(text, &host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool ok = false;
  if (found != nullptr && found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, found->ai_addr, sizeof(in));
    std::memcpy(out, &in.sin_addr, 4);
    ok = true;
  }
  ::freeaddrinfo(found);
  return ok;
}

bool parseIpv4Text(std::string_view text, uint8_t out[4]) {
  std::string host;
  if (!toCString(text, &host)) return false;
  in_addr address;
  // The result is 1 only for a text that was read; 0 and -1 are both failures. Parsing into a
  // local leaves `out` untouched then.
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  std::memcpy(out, &address, 4);
  return true;
}

bool parseIpv6Text(std::string_view text, uint8_t out[16]) {
  std::string host;
  if (!toCString(text, &host)) return false;
  in6_addr address;
  if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
  std::memcpy(out, &address, 16);
  return true;
}

std::string formatAddress(const SocketAddress& address) {
  // Large enough for the longest IPv6 text with its NUL, and so for IPv4 too.
  char text[INET6_ADDRSTRLEN];
  const char* written = nullptr;
  if (address.family == AddressFamily::kIpv4) {
    in_addr in;
    std::memcpy(&in, address.bytes, 4);
    written = ::inet_ntop(AF_INET, &in, text, sizeof(text));
  } else if (address.family == AddressFamily::kIpv6) {
    in6_addr in;
    std::memcpy(&in, address.bytes, 16);
    written = ::inet_ntop(AF_INET6, &in, text, sizeof(text));
  }
  return written != nullptr ? std::string(written) : std::string();
}

SocketAddress decodeSocketAddress(const void* address, size_t length) {
  SocketAddress out;
  if (address == nullptr || length < sizeof(sa_family_t)) return out;
  // The caller's bytes need not be aligned for the structures.
  sa_family_t family;
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof(family));
  // A structure cut short matches neither branch, so `out` keeps its default kOther.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof(in));
    copyIpv4(in, &out);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in;
    std::memcpy(&in, address, sizeof(in));
    copyIpv6(in, &out);
  }
  return out;
}

std::vector<SocketAddress> resolveHost(std::string_view host, uint16_t port,
                                       std::string* errorOut) {
  std::vector<SocketAddress> out;
  std::string name;
  if (!toCString(host, &name)) {
    if (errorOut != nullptr) *errorOut = "not a host name";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type given, the resolver could list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (errorOut != nullptr) *errorOut = ::gai_strerror(rc);
    return out;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address = decodeSocketAddress(entry->ai_addr, entry->ai_addrlen);
    if (address.family == AddressFamily::kOther) continue;
    // getaddrinfo was given no service, so the entries carry port 0 until this line.
    address.port = port;
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace ZVT::platform
