#include "net/cache/web_socket.h"

#include <utility>

#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "net/http/request/http_request_observer.h"

ZVT_DFINT(DevOriginatedWebSocketLimit, 0)
ZVT_DFINT(WsClientIdleSleepMs, 1)
ZVT_DFLOG(WebSocketTraceLight, 0, 6)
ZVT_DFLOG(WebSocketTraceError, 0, 6)
ZVT_DFLOG(DebugWebSocketTrace, 0, 6)

namespace ZVT {

namespace {

std::atomic<uint32_t> nextSocketId{0};

double msBetween(double later, double earlier) { return (later - earlier) * 1000.0; }

}  // namespace

WebSocket::WebSocket(std::shared_ptr<WsClientHost> client)
    : id_(nextSocketId.fetch_add(1, std::memory_order_relaxed)), client_(std::move(client)) {
  stats_.reporter = client_->getRequestObserver();
}

WebSocket::~WebSocket() = default;

std::string_view WebSocket::stateName(int32_t state) {
  switch (state) {
    case Idle:
      return "idle";
    case Connecting:
      return "connecting";
    case Open:
      return "open";
    case Closing:
      return "closing";
    case Closed:
      return "closed";
    default:
      return {};
  }
}

bool WebSocket::queueMessage(int32_t type, std::string payload) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    const State state = getState();
    if (closeQueued_ || state == Closing || state == Closed) return false;
    if (type == Close) closeQueued_ = true;
    outgoing_.push_back(Event{type, std::move(payload)});
  }
  registry().wakeWorker();
  return true;
}

bool WebSocket::sendText(std::string text) { return queueMessage(Text, std::move(text)); }

bool WebSocket::sendBinary(std::string bytes) { return queueMessage(Binary, std::move(bytes)); }

bool WebSocket::sendBinary(const void* data, size_t length) {
  return queueMessage(Binary, std::string(static_cast<const char*>(data), length));
}

bool WebSocket::close() { return queueMessage(Close, std::string()); }

void WebSocket::shutdown(int32_t timeoutMs) {
  if (getState() == Closed) return;
  (void)close();
  registry().addTimedShutdown(*this, timeoutMs);
}

void WebSocket::abort() { fail("websocket connection aborted"); }

void WebSocket::setDevOriginated(bool devOriginated) {
  isDevOriginated_.store(devOriginated, std::memory_order_release);
  TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
  stats_.isDevOriginated = devOriginated;
}

void WebSocket::setRequestType(int32_t type) {
  requestType_.store(type, std::memory_order_release);
  TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
  stats_.requestType = type;
}

void WebSocket::setLogFullUrl(bool logFullUrl) {
  logFullUrl_.store(logFullUrl, std::memory_order_release);
}

bool WebSocket::hasEvents() {
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  return !incoming_.empty();
}

bool WebSocket::hasError() {
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  return hasError_;
}

std::string WebSocket::getLastError() {
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  return lastError_;
}

std::string WebSocket::getDisplayUrl() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
  return displayUrl_;
}

void WebSocket::setDisplayUrl(std::string url) {
  TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
  stats_.url = url;
  displayUrl_ = std::move(url);
}

WebSocketStats WebSocket::getStats() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
  return stats_;
}

std::vector<WebSocket::Event> WebSocket::takeOutgoing() {
  std::vector<Event> taken;
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  taken.swap(outgoing_);
  return taken;
}

void WebSocket::appendIncoming(std::vector<Event> events) {
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  for (Event& event : events) incoming_.push_back(std::move(event));
}

void WebSocket::setState(State state) {
  // Closed is final: a compare-and-swap, so that the worker failing the
  // socket and a dispatch closing it cannot both leave Closed behind.
  int32_t old = state_.load(std::memory_order_acquire);
  do {
    if (old == Closed || old == state) return;
  } while (!state_.compare_exchange_weak(old, state, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  if (channelOn(DFLog::WebSocketTraceLight))
    FLog::logPrintf(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                    "[DFLog::WebSocketTraceLight] ws: %u state %d -> %d", id_, old,
                    static_cast<int32_t>(state));
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    incoming_.push_back(Event{StateChanged, std::string(stateName(state))});
  }
  registry().wakeWorker();
  updateStatsForState(state);
}

void WebSocket::updateStatsForState(State state) {
  const double now = Time::now();
  std::shared_ptr<HttpRequestObserver> reporter;
  bool isDev = false;
  bool reportOpenTimes = false;
  double upgradeMs = 0;
  double upgradeAt = 0;
  bool hadConnecting = false;
  double connectMs = 0;
  double connectingAt = 0;
  double upgradeDelayMs = 0;
  bool attempt = false;
  bool session = false;
  WebSocketConnectAttempt attemptRecord;
  WebSocketSession sessionRecord;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
    WebSocketStats& s = stats_;
    reporter = s.reporter;
    isDev = s.isDevOriginated;
    switch (state) {
      case Connecting:
        s.connectingAt = now;
        break;
      case Open:
        s.openAt = now;
        if (s.upgradeStartedAt != 0) {
          reportOpenTimes = true;
          upgradeMs = msBetween(now, s.upgradeStartedAt);
          upgradeAt = s.upgradeStartedAt;
        }
        if (s.connectingAt != 0) {
          hadConnecting = true;
          connectMs = msBetween(now, s.connectingAt);
          connectingAt = s.connectingAt;
          upgradeDelayMs =
              s.upgradeStartedAt != 0 ? msBetween(s.upgradeStartedAt, s.connectingAt) : 0;
          attempt = true;
          attemptRecord = WebSocketConnectAttempt{s.url,
                                                  std::string(),
                                                  connectMs,
                                                  s.upgradeStartedAt != 0 ? upgradeDelayMs : -1,
                                                  true,
                                                  s.upgradeStartedAt != 0,
                                                  s.isDevOriginated,
                                                  s.requestType};
        }
        break;
      case Closed:
        s.closedAt = now;
        if (s.openAt != 0) {
          session = true;
          sessionRecord = WebSocketSession{s.url,    s.errorText,       msBetween(now, s.openAt),
                                           s.failed, s.isDevOriginated, s.requestType};
        } else {
          attempt = true;
          const bool upgraded = s.upgradeStartedAt != 0;
          const double since = s.connectingAt != 0 ? s.connectingAt : now;
          attemptRecord = WebSocketConnectAttempt{
              s.url,
              s.errorText,
              msBetween(now, since),
              upgraded && s.connectingAt != 0 ? msBetween(s.upgradeStartedAt, s.connectingAt) : -1,
              false,
              upgraded,
              s.isDevOriginated,
              s.requestType};
        }
        break;
      default:
        break;
    }
  }
  // Reported with no lock of the socket held: a reporter may call back.
  if (!reporter) return;
  if (reportOpenTimes) reporter->onWebSocketUpgradeCompleted(isDev, upgradeMs, upgradeAt);
  if (hadConnecting)
    reporter->onWebSocketConnectTimes(isDev, connectMs, connectingAt, upgradeDelayMs);
  if (attempt) reporter->onWebSocketConnectAttempt(attemptRecord);
  if (session) reporter->onWebSocketSession(sessionRecord);
  reporter->onWebSocketStateChanged(static_cast<int32_t>(state), isDev);
}

void WebSocket::recordUpgradeStarted() {
  const double now = Time::now();
  std::shared_ptr<HttpRequestObserver> reporter;
  bool isDev = false;
  double ms = 0;
  double connectingAt = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
    stats_.upgradeStartedAt = now;
    if (stats_.connectingAt == 0) return;
    reporter = stats_.reporter;
    isDev = stats_.isDevOriginated;
    connectingAt = stats_.connectingAt;
    ms = msBetween(now, connectingAt);
  }
  if (reporter) reporter->onWebSocketUpgradeStarted(isDev, ms, connectingAt);
}

void WebSocket::fail(const std::string& text) {
  const std::string url = getDisplayUrl();
  if (channelOn(DFLog::WebSocketTraceError))
    FLog::logFmt(DFLog::WebSocketTraceError.value, DFLog::WebSocketTraceError.name,
                 FLog::LogSeverity::Verbose,
                 "[DFLog::WebSocketTraceError] ws: {} url: {} error: {}", id_, url, text);
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    incoming_.push_back(Event{Error, text});
    hasError_ = true;
    lastError_ = text;
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
    stats_.failed = true;
    stats_.errorText = text;
  }
  // A Closed socket gets no new state change: its Error event alone tells
  // the callback, and the registry would never be woken to hand it over.
  if (getState() == Closed) {
    registry().wakeWorker();
    return;
  }
  setState(Closed);
}

bool WebSocket::dispatchEvents(RegistryLock& registryLock) {
  std::vector<Event> taken;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    taken.swap(incoming_);
  }
  for (const Event& event : taken) {
    if (callback_) {
      registryLock.unlock();
      callback_(event.type, event.payload);
      registryLock.lock();
    }
    if (event.type == StateChanged && event.payload == stateName(Closed)) {
      registry().addAbortedWebSocket(*this, registryLock);
    } else if (event.type == Close) {
      setState(Closed);
    }
  }
  return !taken.empty();
}

}  // namespace ZVT
