#include "net/http/transport/conn_tracker.h"

#include <algorithm>
#include <cstring>

#include "base/runtime/string_util.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/url.h"
#include "net/http/request/header_text.h"
#include "platform/network/socket_address.h"
#include "platform/network/tcp_info.h"

namespace ZVT {

namespace {

bool sameText(const std::string& kept, const char* given) {
  return given != nullptr && kept == given;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

ProxyEndpoint parseProxy(std::string_view proxy, int32_t proxyPort) {
  ProxyEndpoint result;
  const size_t schemeEnd = proxy.find("://");
  if (schemeEnd != std::string_view::npos) {
    const std::string_view scheme = proxy.substr(0, schemeEnd);
    struct Kind {
      const char* scheme;
      int32_t type;
    };
    static constexpr Kind kKinds[] = {
        {"http", CURLPROXY_HTTP},     {"https", CURLPROXY_HTTPS},
        {"socks4", CURLPROXY_SOCKS4}, {"socks4a", CURLPROXY_SOCKS4A},
        {"socks5", CURLPROXY_SOCKS5}, {"socks5h", CURLPROXY_SOCKS5_HOSTNAME},
    };
    for (const Kind& kind : kKinds) {
      if (equalsIgnoreCase(scheme, kind.scheme)) result.type = kind.type;
    }
    proxy.remove_prefix(schemeEnd + 3);
  }
  // Credentials before the host, a path after it.
  const size_t at = proxy.rfind('@', proxy.find('/'));
  if (at != std::string_view::npos) proxy.remove_prefix(at + 1);
  proxy = proxy.substr(0, proxy.find('/'));
  const Url::Authority parts = Url::splitAuthority(proxy);
  result.host = std::string(parts.host);
  result.port = parts.port;
  if (result.port == 0) {
    if (proxyPort > 0) {
      result.port = proxyPort;
    } else {
      result.port = result.type == CURLPROXY_HTTPS ? 443 : 1080;
    }
  }
  return result;
}

// --- Sockets -----------------------------------------------------------------------------

int64_t ConnTracker::socketOpened(int fd, std::string_view host, int32_t port) {
  Socket socket;
  socket.fd = fd;
  socket.id = nextId_++;
  socket.host = std::string(host);
  socket.port = port;
  sockets_.push_back(std::move(socket));
  return sockets_.back().id;
}

ConnTracker::Socket* ConnTracker::findById(int64_t id) {
  for (Socket& socket : sockets_) {
    if (socket.id == id) return &socket;
  }
  return nullptr;
}

ConnTracker::Socket* ConnTracker::findByEndpoints(const Prerequest& call) {
  const auto matches = [&](const Socket& socket) {
    return socket.endpointsKnown && socket.localPort == call.localPort &&
           socket.remotePort == call.remotePort && sameText(socket.remoteIp, call.remoteIp) &&
           sameText(socket.localIp, call.localIp);
  };
  for (Socket& socket : sockets_) {
    if (matches(socket)) return &socket;
  }
  // A connection's first transfer: its socket's endpoints are read now
  // (the kernel gives the local port only once the connect has begun).
  Socket* found = nullptr;
  for (Socket& socket : sockets_) {
    if (socket.endpointsKnown) continue;
    platform::SocketAddress local;
    platform::SocketAddress peer;
    if (!platform::readSocketEndpoints(socket.fd, &local, &peer)) continue;
    socket.endpointsKnown = true;
    socket.localIp = platform::formatAddress(local);
    socket.remoteIp = platform::formatAddress(peer);
    socket.localPort = local.port;
    socket.remotePort = peer.port;
    socket.isIpv6 = peer.family == platform::AddressFamily::kIpv6;
    if (found == nullptr && matches(socket)) found = &socket;
  }
  return found;
}

void ConnTracker::prerequest(CURL* easy, const Prerequest& call) {
  Socket* socket = findByEndpoints(call);
  if (socket == nullptr) return;
  const auto [entry, inserted] = transfers_.emplace(easy, socket->id);
  if (!inserted && entry->value != socket->id) {
    // The library moved the transfer to another connection (a reused one
    // had died): the old one is read once more.
    if (Socket* previous = findById(entry->value)) {
      --previous->transfers;
      previous->readPending = true;
    }
    entry->value = socket->id;
    ++socket->transfers;
  } else if (inserted) {
    ++socket->transfers;
  }
  if (!socket->connected) connect(*socket, easy, call);
}

void ConnTracker::connect(Socket& socket, CURL* easy, const Prerequest& call) {
  socket.connected = true;
  long version = versionOf_ != nullptr ? versionOf_(easy) : 0;
  socket.versionKnown = version != 0;
  if (callbacks_.track == nullptr) return;
  ProxyEndpoint proxy;
  if (!call.proxy.empty()) proxy = parseProxy(call.proxy, call.proxyPort);
  const bool proxied = !proxy.host.empty();
  const bool httpProxy =
      proxied && (proxy.type == CURLPROXY_HTTP || proxy.type == CURLPROXY_HTTP_1_0 ||
                  proxy.type == CURLPROXY_HTTPS);
  ConnTrackRecord record;
  std::memset(&record, 0, sizeof(record));
  record.connectionId = socket.id;
  record.host = socket.host.c_str();
  record.port = socket.port;
  record.localIp = orNull(socket.localIp);
  record.localPort = socket.localPort;
  record.remoteIp = orNull(socket.remoteIp);
  record.remotePort = socket.remotePort;
  record.isIpv6 = socket.isIpv6 ? 1 : 0;
  record.httpVersion = version;
  if (proxied) {
    record.proxyHost = proxy.host.c_str();
    record.proxyPort = proxy.port;
    record.proxyType = proxy.type;
    // What the proxy speaks is not known here: the library's "unknown".
    record.proxyHttpVersion = httpProxy ? 2 : 0;
  }
  callbacks_.track(callbacks_.multi, kConnTrackConnect, &record, callbacks_.trackData);
}

void ConnTracker::transferEnded(CURL* easy) {
  const auto entry = transfers_.find(easy);
  if (entry == transfers_.end()) return;
  const int64_t id = entry->value;
  transfers_.erase(entry);
  Socket* socket = findById(id);
  if (socket == nullptr) return;
  --socket->transfers;
  socket->readPending = true;
  if (socket->versionKnown || versionOf_ == nullptr) return;
  const long version = versionOf_(easy);
  if (version == 0) return;
  socket->versionKnown = true;
  if (callbacks_.version != nullptr)
    callbacks_.version(callbacks_.multi, id, version, callbacks_.versionData);
}

// --- Bytes ---------------------------------------------------------------------------------

void ConnTracker::reportBytes(Socket& socket, uint64_t now) {
  socket.readAt = now;
  platform::TcpByteCounts counts;
  if (!platform::readTcpByteCounts(socket.fd, &counts)) return;
  const uint64_t sent =
      counts.bytesAcked > socket.bytesAcked ? counts.bytesAcked - socket.bytesAcked : 0;
  const uint64_t received =
      counts.bytesReceived > socket.bytesReceived ? counts.bytesReceived - socket.bytesReceived : 0;
  if (sent == 0 && received == 0) return;
  socket.bytesAcked = std::max(socket.bytesAcked, counts.bytesAcked);
  socket.bytesReceived = std::max(socket.bytesReceived, counts.bytesReceived);
  if (callbacks_.xfer == nullptr) return;
  const ConnXferRecord record{socket.id, static_cast<int64_t>(sent),
                              static_cast<int64_t>(received)};
  callbacks_.xfer(callbacks_.multi, &record, callbacks_.xferData);
}

void ConnTracker::afterPerform() {
  uint64_t now = 0;  // read once, when a busy connection first needs it
  for (Socket& socket : sockets_) {
    if (!socket.connected) continue;
    if (!socket.readPending) {
      if (socket.transfers <= 0) continue;
      if (now == 0) now = TVQ::getMonotonicTimeMicros();
      if (socket.readAt != 0 && now - socket.readAt < busyReadIntervalUs_) continue;
    } else if (now == 0) {
      now = TVQ::getMonotonicTimeMicros();
    }
    socket.readPending = false;
    reportBytes(socket, now);
  }
}

void ConnTracker::reportAll() {
  const uint64_t now = TVQ::getMonotonicTimeMicros();
  for (Socket& socket : sockets_) {
    if (!socket.connected) continue;
    socket.readPending = false;
    reportBytes(socket, now);
  }
}

void ConnTracker::socketClosing(int fd) {
  const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                               [fd](const Socket& socket) { return socket.fd == fd; });
  if (it == sockets_.end()) return;
  if (it->connected) {
    reportBytes(*it, TVQ::getMonotonicTimeMicros());
    if (callbacks_.track != nullptr) {
      ConnTrackRecord record;
      std::memset(&record, 0, sizeof(record));
      record.connectionId = it->id;
      callbacks_.track(callbacks_.multi, kConnTrackDisconnect, &record, callbacks_.trackData);
    }
  }
  // Order does not matter: swap the last one in.
  if (it != sockets_.end() - 1) *it = std::move(sockets_.back());
  sockets_.pop_back();
}

}  // namespace ZVT
