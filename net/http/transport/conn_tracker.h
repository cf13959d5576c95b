// ZVT::ConnTracker: connection tracking for a transfer library that has no
// hook of its own for it. It follows each TCP connection the engine's
// requests open and raises, for each, one CONNECT, byte reports and one
// DISCONNECT, in that order, through callbacks shaped as a library hook's
// would be (a record valid during the call, user data given at set-up).
//
//   - Identity: every socket the open-socket callback makes gets an id of
//     our own (the library names none), with the host and port of the URL
//     that asked for it.
//   - CONNECT: the library's pre-request callback names the connection a
//     transfer runs on by its addresses once the connection (and its TLS
//     handshake) is up, before the request goes out. Its first call for a
//     socket is that socket's CONNECT; a socket that never gets one (a lost
//     connect race, a refused handshake) is dropped silently at its close.
//     The HTTP version is not known yet then: it is asked of the first
//     transfer that ends on the connection and handed on by a version
//     report.
//   - Bytes: the kernel's counts of the stream (platform/network/tcp_info.h), read
//     at the end of perform rounds; what a connection grew by since its
//     last report is reported (nothing when it did not). A connection is
//     read in the round after a transfer on it ended, and while transfers
//     run on it at most once per busy-read interval (a call per connection
//     and round would cost more than the transfers it counts when many run
//     at once); an idle one is not read; a closing one is read once more
//     first. Handshake bytes count with the connection's first report, as
//     the library's own counters would count them.
//   - DISCONNECT: the close-socket callback, after that last report.
//
// Not thread-safe: the engine calls it under its multi guard only, from
// inside the library's calls and its own perform round.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/hash_map.h"

namespace ZVT {

// The connection record of an event. CONNECT fills everything it knows;
// DISCONNECT carries the id alone (every other field 0 or null).
struct ConnTrackRecord {
  int64_t connectionId;
  const char* host;
  int32_t port;  // the URL's port
  const char* localIp;
  int32_t localPort;
  const char* remoteIp;  // the peer: the proxy, for a proxied connection
  int32_t remotePort;
  int32_t isIpv6;
  // The library's version numbers: 1 HTTP/1.0, 2 HTTP/1.1, 3 HTTP/2, 30
  // HTTP/3; 0 while no transfer on the connection has ended.
  int64_t httpVersion;
  const char* proxyHost;
  int32_t proxyPort;
  int32_t proxyType;  // CURLPROXY_*
  // The version spoken to an HTTP proxy (2 while unknown); 0 without one.
  int64_t proxyHttpVersion;
  void* http2Session;
  int32_t quicBackend;  // 0: none
  void* http3Connection;
  void* quicConnection;
};

// Bytes a connection carried since its previous report.
struct ConnXferRecord {
  int64_t connectionId;
  int64_t bytesSent;
  int64_t bytesReceived;
};

inline constexpr int32_t kConnTrackConnect = 0;
inline constexpr int32_t kConnTrackDisconnect = 1;

using ConnTrackFunction = void (*)(CURLM* multi, int32_t event, const ConnTrackRecord* record,
                                   void* data);
using ConnXferFunction = void (*)(CURLM* multi, const ConnXferRecord* record, void* data);
// The HTTP version of a connection became known after its CONNECT.
using ConnVersionFunction = void (*)(CURLM* multi, int64_t connectionId, int64_t httpVersion,
                                     void* data);
// The library's CURLINFO_HTTP_VERSION of a transfer (0 when unknown).
using TransferVersionQuery = long (*)(CURL* easy);

// A proxy as the library is given it: "[scheme://]host[:port][/...]", with
// the port given apart (CURLOPT_PROXYPORT, 0 for none) used when the text
// has none, else the library's default for the scheme.
struct ProxyEndpoint {
  std::string host;
  int32_t port = 0;
  int32_t type = CURLPROXY_HTTP;
};
ProxyEndpoint parseProxy(std::string_view proxy, int32_t proxyPort);

class ConnTracker {
 public:
  struct Callbacks {
    CURLM* multi = nullptr;
    ConnTrackFunction track = nullptr;
    void* trackData = nullptr;
    ConnXferFunction xfer = nullptr;
    void* xferData = nullptr;
    ConnVersionFunction version = nullptr;
    void* versionData = nullptr;
  };

  // What the pre-request callback gives, and the proxy of the transfer's
  // request (empty: none).
  struct Prerequest {
    const char* remoteIp = nullptr;
    const char* localIp = nullptr;
    int32_t remotePort = 0;
    int32_t localPort = 0;
    std::string_view proxy;
    int32_t proxyPort = 0;
  };

  // How often a connection with transfers running is read (microseconds).
  static constexpr uint64_t kBusyReadIntervalUs = 100'000;

  explicit ConnTracker(TransferVersionQuery versionOf = nullptr,
                       uint64_t busyReadIntervalUs = kBusyReadIntervalUs)
      : versionOf_(versionOf), busyReadIntervalUs_(busyReadIntervalUs) {}
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  void setCallbacks(const Callbacks& callbacks) { callbacks_ = callbacks; }
  // Events from now on go nowhere (the engine is being torn down).
  void dropCallbacks() { callbacks_ = Callbacks{}; }

  // The open-socket callback made `fd` for a transfer to `host`:`port`;
  // returns the socket's id.
  int64_t socketOpened(int fd, std::string_view host, int32_t port);
  // The pre-request callback of the transfer `easy`.
  void prerequest(CURL* easy, const Prerequest& call);
  // The transfer `easy` left the multi handle (or was cleaned up): its
  // connection is read once more at the end of the next round.
  void transferEnded(CURL* easy);
  // The end of a perform round: reports what the busy connections carried.
  void afterPerform();
  // Reports what every connection carried so far (before the open ones are
  // summed up at destroy).
  void reportAll();
  // The close-socket callback, before `fd` is closed: the last byte report
  // and DISCONNECT of a connection that had its CONNECT.
  void socketClosing(int fd);

  // For tests and diagnostics.
  size_t trackedSockets() const { return sockets_.size(); }
  size_t transfersInFlight() const { return transfers_.size(); }

 private:
  struct Socket {
    int fd = -1;
    int64_t id = 0;
    std::string host;
    int32_t port = 0;
    // The endpoints, once read (the socket was connected).
    bool endpointsKnown = false;
    std::string localIp;
    std::string remoteIp;
    int32_t localPort = 0;
    int32_t remotePort = 0;
    bool isIpv6 = false;
    // CONNECT was raised.
    bool connected = false;
    bool versionKnown = false;
    // Transfers on the connection now, and whether one ended since the
    // last read.
    int32_t transfers = 0;
    bool readPending = false;
    // The kernel's counts at the last report, and when it was last read
    // (monotonic microseconds; 0: never).
    uint64_t bytesAcked = 0;
    uint64_t bytesReceived = 0;
    uint64_t readAt = 0;
  };

  Socket* findById(int64_t id);
  Socket* findByEndpoints(const Prerequest& call);
  void connect(Socket& socket, CURL* easy, const Prerequest& call);
  void reportBytes(Socket& socket, uint64_t now);

  TransferVersionQuery versionOf_;
  const uint64_t busyReadIntervalUs_;
  Callbacks callbacks_;
  std::vector<Socket> sockets_;
  // Each transfer in flight and the id of its connection.
  TVQ::HashMap<CURL*, int64_t> transfers_;
  int64_t nextId_ = 1;
};

}  // namespace ZVT
