/*
 * Turns the text of the machine's first usable interface address into a 32-character MD5 key, and
 * checks the configured DNS servers against the networks of the local addresses. compute does its
 * work once per process through g_once; computeNow fills g_identity and then publishes the outcome
 * in g_known, which isKnown and identity read without a lock, so they report nothing until compute
 * has run. classifyDnsServers uses none of that state and lists addresses and servers afresh on
 * each call.
 */
#include "analytics/network_identity.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/data/hash.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/tvq_lock.h"
#include "platform/network/dns_servers.h"

ZVT_DFLOG(BandwidthTracker, 0, 3)
ZVT_DFFLAG(GetDetailedNetworkAddressesAppleLinux, false)

namespace ZVT::NetworkIdentity {

namespace {

constexpr size_t kIdentityLength = 32;

TVQ::OnceFlag g_once{0};
// Written only inside the once call; read after it, through the flag's
// release and acquire.
char g_identity[kIdentityLength];
std::atomic<bool> g_known{false};

bool detailsEnabled() {
  return Flag::areFlagsLoaded() && DFFlag::GetDetailedNetworkAddressesAppleLinux.get();
}

void computeNow(const char* name, NetworkAddressError* error) {
  std::memset(g_identity, 0, sizeof(g_identity));
  std::vector<std::string> addresses;
  if (platform::GetMyNetworkAddress(&addresses, nullptr, error, 1)) {
    Crypto::Hash hash;
    Crypto::Hash::createMd5(hash);
    hash.update(addresses.front().data(), addresses.front().size());
    const std::string digest = hash.hexDigest();
    std::memcpy(g_identity, digest.data(), std::min(digest.size(), kIdentityLength));
    // Stored after the copy, so a reader that sees true also sees all 32 digits. A digest of
    // another length leaves the identity unknown.
    g_known.store(digest.size() == kIdentityLength, std::memory_order_release);
    FLog::logPrintf(DFLog::BandwidthTracker.value, DFLog::BandwidthTracker.name,
                    "[DFLog::BandwidthTracker] %s: Got NetworkId", name);
    return;
  }
  g_known.store(false, std::memory_order_release);
  FLog::logPrintf(DFLog::BandwidthTracker.value, DFLog::BandwidthTracker.name,
                  "[DFLog::BandwidthTracker] %s: GetMyNetworkAddress failed on syscall %s with rv "
                  "%d and errno %d\nError data: %s",
                  name, error->syscall.c_str(), error->returnValue, error->errnoValue,
                  error->errorData.c_str());
}

// Whether `server` lies in the network of `local` (both of one kind).
bool inside(const NetworkAddressDetail& local, const NetworkAddressDetail& server) {
  if (local.kind == platform::kNetworkAddressIPv4)
    return ((server.ipv4Address ^ local.ipv4Address) & local.ipv4Netmask) == 0;
  // The interface's IPv6 prefix length is not at hand; a /64 is what nearly
  // every network uses, and matching it whole keeps servers of another /64
  // that share only one half of it outside.
  return std::memcmp(server.ipv6Address.data(), local.ipv6Address.data(), 8) == 0;
}

}  // namespace

void compute(const char* name, NetworkAddressError* error) {
  NetworkAddressError unused;
  // computeNow writes to the record and reads it for the failure log line, so a null error is
  // replaced by a local one.
  NetworkAddressError* target = error != nullptr ? error : &unused;
  const char* label = name != nullptr ? name : "";
  TVQ::callOnce(g_once, [&] { computeNow(label, target); });
}

bool isKnown() { return g_known.load(std::memory_order_acquire); }

std::string_view identity() {
  if (!isKnown()) return {};
  // The buffer has no room for a terminator, so the length must travel with the view.
  return std::string_view(g_identity, kIdentityLength);
}

void getDnsServers(std::vector<std::string>* addresses, std::vector<NetworkAddressDetail>* details,
                   int32_t* resultCode) {
  *resultCode = platform::listDnsServers(addresses, details);
}

bool classifyDnsServers(bool flags[3]) {
  std::vector<std::string> addresses;
  std::vector<NetworkAddressDetail> locals;
  NetworkAddressError error;
  if (!platform::GetMyNetworkAddress(&addresses, detailsEnabled() ? &locals : nullptr, &error, 20))
    return false;
  std::vector<std::string> serverTexts;
  std::vector<NetworkAddressDetail> servers;
  int32_t resultCode = 0;
  getDnsServers(&serverTexts, &servers, &resultCode);
  if (resultCode != 0 || serverTexts.empty()) return false;
  for (const NetworkAddressDetail& local : locals) {
    for (size_t i = 0; i < servers.size(); ++i) {
      // Without this an IPv4 server would count as outside an IPv6 network. Pairs are judged one
      // by one, so a server inside one IPv4 network and outside another sets both [0] and [1].
      if (servers[i].kind != local.kind) continue;
      const bool in = inside(local, servers[i]);
      if (in) flags[0] = true;
      if (!in) flags[1] = true;
      if (in && i == 0) flags[2] = true;
    }
  }
  return true;
}

bool isPrivateIPv4(std::string_view text) {
  uint64_t parts[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Stops a fifth part, as in 10.0.0.1.5, before it is written past the end of parts.
    if (count == 4) return false;
    uint64_t value = 0;
    if (!parseUnsignedInteger(StringSlice(piece), 10, value) || value > 255) return false;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return false;
  if (parts[0] == 10) return true;
  if (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) return true;
  return parts[0] == 192 && parts[1] == 168;
}

}  // namespace ZVT::NetworkIdentity
