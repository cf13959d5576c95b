// ZVT::WebSocket: the client-side WebSocket of the system. Code that wants
// one makes it with create, gives it a URL, headers and one event
// callback, connects it, queues text, binary and close messages, and hears
// of every event (state changes, failures, messages) through the callback,
// which runs on the HTTP client's callback threads. The object is
// abstract; its implementation (web_socket_curl.h) does the connection,
// the upgrade and the framing in process(), which the registry
// (ws_client.h) runs on the HTTP client's network thread.
//
// A socket is always owned through a shared pointer. The send operations
// may be called from any thread, the callbacks included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "net/cache/ws_client.h"

ZVT_DECLARE_DFINT(DevOriginatedWebSocketLimit)
ZVT_DECLARE_DFINT(WsClientIdleSleepMs)
ZVT_DECLARE_DFLOG(WebSocketTraceLight)
ZVT_DECLARE_DFLOG(WebSocketTraceError)
ZVT_DECLARE_DFLOG(DebugWebSocketTrace)

namespace ZVT {

class HttpRequestObserver;

// One socket's statistics, under its stats lock. Nothing is reported
// without a reporter.
struct WebSocketStats {
  // The HTTP client's statistics reporter, taken at construction.
  std::shared_ptr<HttpRequestObserver> reporter;
  // The socket's display URL.
  std::string url;
  // Monotonic seconds (Time::now); 0: not yet.
  double connectingAt = 0;
  double upgradeStartedAt = 0;
  double openAt = 0;
  double closedAt = 0;
  bool failed = false;
  // The socket's last failure. A copy, not a view: the socket's own text
  // is guarded by its events lock, this one by the stats lock.
  std::string errorText;
  bool isDevOriginated = false;
  int32_t requestType = 0;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  // An incoming event's or an outgoing message's type.
  enum EventType : int32_t {
    Error = 0,
    StateChanged = 1,
    Text = 2,
    Binary = 3,
    Ping = 4,
    Pong = 5,
    Close = 6,
  };
  enum State : int32_t {
    Idle = -1,
    Connecting = 0,
    Open = 1,
    Closing = 2,
    Closed = 3,
  };
  struct Event {
    int32_t type = 0;
    std::string payload;
  };
  using Callback = TVQ::function<void(int32_t type, const std::string& payload)>;
  // The registry lock, as the registry hands it to process and
  // dispatchEvents.
  using RegistryLock = WsClient::Lock;

  // A new socket of the running HTTP client (WsClientHost::acquireRunning);
  // the second form ties it to `client` (a client a test made itself).
  static std::shared_ptr<WebSocket> create();
  static std::shared_ptr<WebSocket> create(std::shared_ptr<WsClientHost> client);

  // "idle", "connecting", "open", "closing", "closed"; empty for any other
  // value.
  static std::string_view stateName(int32_t state);

  // --- The implementation's operations, in this order -----------------------

  virtual void setUrl(const std::string& url) = 0;
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  // Registers with the registry and starts the connection: false when the
  // registry refuses (the socket then stays Idle and sends nothing).
  virtual bool connect(Callback callback) = 0;
  // The I/O step, on the network thread with the registry lock held by
  // `registryLock`: true when bytes moved.
  virtual bool process(RegistryLock& registryLock) = 0;
  // Lets go of the connection (the registry's removal calls it).
  virtual void closeConnection() = 0;
  virtual ~WebSocket();
  virtual std::string getUrl() const = 0;

  // --- Messages ------------------------------------------------------------

  // Queue a Text, Binary or Close (empty payload) message and wake the
  // worker: false, nothing queued, once a Close was queued or the state is
  // Closing or Closed.
  bool sendText(std::string text);
  bool sendBinary(std::string bytes);
  bool sendBinary(const void* data, size_t length);
  bool close();
  // Graceful close with a deadline: a Close is queued and, if the socket is
  // still registered `timeoutMs` from now, it fails with "Connection
  // terminated while waiting for close frame". Nothing once Closed.
  void shutdown(int32_t timeoutMs);
  // Fails the socket with "websocket connection aborted".
  void abort();

  // --- Settings ------------------------------------------------------------

  // Reach the registry and the connection request at connect; later calls
  // change only the statistics.
  void setDevOriginated(bool devOriginated);
  void setRequestType(int32_t type);
  // Acts at the next setUrl.
  void setLogFullUrl(bool logFullUrl);

  // --- For the registry and the implementation ------------------------------

  // The incoming queue is not empty (under the events lock).
  bool hasEvents();
  // Hands the queued events to the callback, each with the registry lock
  // released; a dispatched "closed" state change retires the socket, a
  // dispatched Close event closes it. True when there were events. Only
  // the registry's dispatch calls it.
  bool dispatchEvents(RegistryLock& registryLock);
  // Closed is final; a change to the state it has already does nothing.
  void setState(State state);
  // Queues an Error event with `text`, marks the socket and its statistics
  // failed, sets Closed. A failure of a Closed socket still queues its
  // Error event.
  void fail(const std::string& text);
  // The upgrade request was built (the implementation calls it).
  void recordUpgradeStarted();

  uint32_t getId() const { return id_; }
  State getState() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  bool isDevOriginated() const { return isDevOriginated_.load(std::memory_order_acquire); }
  int32_t getRequestType() const { return requestType_.load(std::memory_order_acquire); }
  bool getLogFullUrl() const { return logFullUrl_.load(std::memory_order_acquire); }
  bool hasError();
  std::string getLastError();
  // The URL text of logs and statistics (a copy, under the stats lock).
  std::string getDisplayUrl() const;
  // Sets it, and the statistics' copy (the implementation's setUrl).
  void setDisplayUrl(std::string url);
  // A copy of the statistics (under the stats lock).
  WebSocketStats getStats() const;
  WsClientHost& client() const { return *client_; }
  WsClient& registry() const { return client_->webSocketRegistry(); }

 protected:
  // `client` must not be empty.
  explicit WebSocket(std::shared_ptr<WsClientHost> client);

  // Queues an outgoing message and wakes the worker; false as the sends
  // are (a Close sets closeQueued_).
  bool queueMessage(int32_t type, std::string payload);
  // The whole outgoing queue (under the events lock).
  std::vector<Event> takeOutgoing();
  // Appends to the incoming queue (under the events lock).
  void appendIncoming(std::vector<Event> events);

  const uint32_t id_;
  std::atomic<int32_t> state_{Idle};
  // The five below and the two queues are under eventsGuard_.
  bool closeQueued_ = false;
  bool hasError_ = false;
  std::string lastError_;
  std::atomic<bool> logFullUrl_{false};
  std::atomic<bool> isDevOriginated_{false};
  std::atomic<int32_t> requestType_{0};
  // Under the registry lock: monotonic seconds of a pending timed
  // shutdown, 0 for none.
  double shutdownDeadline_ = 0;
  mutable TVQ::Mutex eventsGuard_{"EventsWebSGuard"};
  std::vector<Event> incoming_;
  std::vector<Event> outgoing_;
  // Set by connect before the socket is registered; read by the dispatch.
  Callback callback_;
  const std::shared_ptr<WsClientHost> client_;
  mutable TVQ::Mutex statsGuard_{"StatsWebSGuard"};
  WebSocketStats stats_;
  // Under statsGuard_.
  std::string displayUrl_;

 private:
  friend class WsClient;

  void logCallbackFailure(const char* what) const;

  // Under the registry lock: the registry counted this socket against the
  // dev-originated limit, so its retirement gives the slot back.
  bool countedDevOriginated_ = false;
};

}  // namespace ZVT
