// ZVT::HttpRequestObserver: the optional observer of the HTTP client's
// statistics and single events. The client holds at most one; without one
// nothing is called. Every call is made on the reporting thread, outside
// every lock of the client, through a shared reference that keeps the
// observer alive for the call. Nothing in these programs installs one.
//
// Each operation does nothing by default, so that an observer overrides
// only what it wants to hear of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ZVT {

struct HttpStatsWindow;
struct HttpCacheCleanupStats;

// One WebSocket connection attempt: the URL (log form), the failure (empty
// once it opened), milliseconds to Open (or to Closed when it never
// opened), milliseconds from connecting to the upgrade request (-1 when no
// upgrade was started), whether it opened, whether the upgrade was
// started, and the socket's dev-originated mark and request type.
struct WebSocketConnectAttempt {
  std::string url;
  std::string error;
  double durationMs = 0;
  double upgradeDelayMs = -1;
  bool opened = false;
  bool upgradeStarted = false;
  bool isDevOriginated = false;
  int32_t requestType = 0;
};

// One WebSocket session, from Open to Closed.
struct WebSocketSession {
  std::string url;
  std::string error;
  double durationMs = 0;
  bool failed = false;
  bool isDevOriginated = false;
  int32_t requestType = 0;
};

class HttpRequestObserver {
 public:
  virtual ~HttpRequestObserver() = default;

  // An external request failed TLS peer verification.
  virtual void onExternalTlsFailure(const std::string& host) { (void)host; }
  // The client answered a request from its throttling state.
  virtual void onLocallyThrottled(const std::string& url, const std::string& text,
                                  const std::string& key) {
    (void)url;
    (void)text;
    (void)key;
  }
  // A name lookup took longer than the threshold of its host class.
  virtual void onSlowDns(const std::string& url, int32_t thresholdMs, const std::string& hostClass,
                         double lookupMs) {
    (void)url;
    (void)thresholdMs;
    (void)hostClass;
    (void)lookupMs;
  }
  // A finished statistics window (net/http/stats/http_client_stats.h); no other
  // thread can reach it any more.
  virtual void onStatistics(const HttpStatsWindow& window) { (void)window; }
  // The figures of one pass of the disk-cache cleanup.
  virtual void onCacheCleanup(const HttpCacheCleanupStats& stats) { (void)stats; }
  // A request URL whose path holds a ".." segment; `external` is the
  // request's own mark.
  virtual void onDotSegmentUrl(const std::string& url, bool external) {
    (void)url;
    (void)external;
  }
  // A back-off window the throttling recorded: domain or host, path or
  // endpoint pattern, status, seconds (-1 for a permanent entry), endpoint,
  // kind ("FixedBackoff", "Permanent") and source. The views live for the
  // call.
  virtual void onBackoff(std::string_view domain, std::string_view path, int32_t status,
                         double seconds, std::string_view endpoint, std::string_view kind,
                         std::string_view source) {
    (void)domain;
    (void)path;
    (void)status;
    (void)seconds;
    (void)endpoint;
    (void)kind;
    (void)source;
  }
  // A request header that could split a header line on the wire: its name
  // and value with CR and LF written as "\r" and "\n", and which of the two
  // was refused.
  virtual void onHeaderNewline(const std::string& url, const std::string& name,
                               const std::string& value, bool nameRefused, bool valueRefused,
                               bool external) {
    (void)url;
    (void)name;
    (void)value;
    (void)nameRefused;
    (void)valueRefused;
    (void)external;
  }
  // The result of setting a socket's buffer size.
  virtual void onSocketBufferResult(bool success, const std::string& option, int32_t value,
                                    int32_t error) {
    (void)success;
    (void)option;
    (void)value;
    (void)error;
  }

  // --- WebSocket (net/cache/web_socket.h) ---------------------------------------
  // Times are monotonic seconds (Time::now), durations milliseconds. Called
  // on the thread that changed the socket's state, outside the socket's
  // locks.

  // Every state change, last of its reports.
  virtual void onWebSocketStateChanged(int32_t state, bool isDevOriginated) {
    (void)state;
    (void)isDevOriginated;
  }
  // The upgrade request was built, `ms` after connecting began at `at`.
  virtual void onWebSocketUpgradeStarted(bool isDevOriginated, double ms, double at) {
    (void)isDevOriginated;
    (void)ms;
    (void)at;
  }
  // The socket opened, `ms` after the upgrade request at `at`.
  virtual void onWebSocketUpgradeCompleted(bool isDevOriginated, double ms, double at) {
    (void)isDevOriginated;
    (void)ms;
    (void)at;
  }
  // The socket opened `msToOpen` after connecting began at `connectingAt`;
  // `msToUpgrade` of that went by before the upgrade request (0 when none).
  virtual void onWebSocketConnectTimes(bool isDevOriginated, double msToOpen, double connectingAt,
                                       double msToUpgrade) {
    (void)isDevOriginated;
    (void)msToOpen;
    (void)connectingAt;
    (void)msToUpgrade;
  }
  // A connection attempt ended: opened, or closed without opening.
  virtual void onWebSocketConnectAttempt(const WebSocketConnectAttempt& attempt) { (void)attempt; }
  // An open socket closed.
  virtual void onWebSocketSession(const WebSocketSession& session) { (void)session; }
};

}  // namespace ZVT
