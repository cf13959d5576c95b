/*
 * Holds one socket's two event queues and its state. Senders fill the outgoing queue and wake the
 * registry's worker; results come back into the incoming queue, which dispatchEvents empties into
 * the callback. State changes go through setState, which records their times, queues a
 * StateChanged event and then tells the reporter. eventsGuard_ covers the queues and the last
 * error, statsGuard_ the statistics and the display URL; the two are taken one after the other,
 * not nested.
 */
#include "net/cache/web_socket.h"

#include <exception>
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

// Relaxed order is enough: the ids only have to differ, and nothing else is published through
// them.
std::atomic<uint32_t> nextSocketId{0};

// Takes seconds and gives milliseconds: 10.5 and 10.2 make about 300.
double msBetween(double later, double earlier) { return (later - earlier) * 1000.0; }

}  // namespace

WebSocket::WebSocket(std::shared_ptr<WsClientHost> client)
    : id_(nextSocketId.fetch_add(1, std::memory_order_relaxed)), client_(std::move(client)) {
  // Reads the member, since the parameter has been moved from by now. The client must not be null.
  stats_.reporter = client_->getWebSocketReporter();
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
      // An unknown state gives an empty view.
      return {};
  }
}

// Returns false, and drops the payload, once a Close is queued or the socket is closing or closed.
// An Idle or Connecting socket accepts messages, which wait in outgoing_ until they are taken.
bool WebSocket::queueMessage(int32_t type, std::string payload) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    const State state = getState();
    if (closeQueued_ || state == Closing || state == Closed) return false;
    // Set under the same lock as the check above, so no message can slip in behind the Close and a
    // second Close is refused.
    if (type == Close) closeQueued_ = true;
    outgoing_.push_back(Event{type, std::move(payload)});
  }
  // After the lock is released, so that the woken worker does not run straight into it.
  registry().wakeWorker();
  return true;
}

bool WebSocket::sendText(std::string text) { return queueMessage(Text, std::move(text)); }

bool WebSocket::sendBinary(std::string bytes) { return queueMessage(Binary, std::move(bytes)); }

bool WebSocket::sendBinary(const void* data, size_t length) {
  // Copies the bytes, zero bytes included, so the caller may reuse its buffer on return.
  return queueMessage(Binary, std::string(static_cast<const char*>(data), length));
}

bool WebSocket::close() { return queueMessage(Close, std::string()); }

void WebSocket::shutdown(int32_t timeoutMs) {
  if (getState() == Closed) return;
  (void)close();
  // Registered even when close() returned false, which can mean that a Close was queued earlier:
  // the time limit must hold in that case too.
  registry().addTimedShutdown(*this, timeoutMs);
}

void WebSocket::abort() { fail("websocket connection aborted"); }

void WebSocket::setDevOriginated(bool devOriginated) {
  // Kept twice: the atomic can be read without a lock, and the copy in stats_ goes into the
  // reports. setRequestType does the same.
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
  // Copied before the move below; in the other order the statistics would get a moved-from string.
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
  // The swap hands over the whole queue in order and keeps the lock only briefly; the caller then
  // owns the events.
  taken.swap(outgoing_);
  return taken;
}

void WebSocket::appendIncoming(std::vector<Event> events) {
  TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
  for (Event& event : events) incoming_.push_back(std::move(event));
}

namespace {

// What one state change tells the reporter, taken under the stats lock
// and told once it is released.
struct StateReports {
  // Shared ownership keeps the reporter alive until its calls are done, even if the socket lets go
  // of it meanwhile.
  std::shared_ptr<HttpRequestObserver> reporter;
  bool isDevOriginated = false;
  bool upgradeCompleted = false;
  double upgradeMs = 0;
  double upgradeAt = 0;
  bool connectTimes = false;
  double connectMs = 0;
  double connectingAt = 0;
  double upgradeDelayMs = 0;
  bool attempt = false;
  WebSocketConnectAttempt attemptRecord;
  bool session = false;
  WebSocketSession sessionRecord;
};

// Writes the time of the change into `s` and gathers what there is to report. The caller must hold
// the stats lock. A time of 0 means that the step has not happened.
StateReports recordState(WebSocketStats& s, int32_t state, double now) {
  StateReports r;
  r.reporter = s.reporter;
  r.isDevOriginated = s.isDevOriginated;
  const bool upgradeStarted = s.upgradeStartedAt != 0;
  switch (state) {
    case WebSocket::Connecting:
      s.connectingAt = now;
      break;
    case WebSocket::Open:
      s.openAt = now;
      if (upgradeStarted) {
        r.upgradeCompleted = true;
        r.upgradeMs = msBetween(now, s.upgradeStartedAt);
        r.upgradeAt = s.upgradeStartedAt;
      }
      // With connecting at 10.0, the upgrade at 10.2 and open at 10.5, connectMs is 500,
      // upgradeDelayMs 200 and upgradeMs 300.
      if (s.connectingAt != 0) {
        r.connectTimes = true;
        r.connectMs = msBetween(now, s.connectingAt);
        r.connectingAt = s.connectingAt;
        r.upgradeDelayMs = upgradeStarted ? msBetween(s.upgradeStartedAt, s.connectingAt) : 0;
        r.attempt = true;
        // Without an upgrade the delay here is -1, while onWebSocketConnectTimes gets 0 for it.
        r.attemptRecord = WebSocketConnectAttempt{
            s.url, std::string(),  r.connectMs,       upgradeStarted ? r.upgradeDelayMs : -1,
            true,  upgradeStarted, s.isDevOriginated, s.requestType};
      }
      break;
    case WebSocket::Closed:
      s.closedAt = now;
      // Having been open decides the kind of record: a socket that was open ends a session, and
      // one that never was ends as an unsuccessful attempt, even if it was closed without an
      // error.
      if (s.openAt != 0) {
        r.session = true;
        r.sessionRecord = WebSocketSession{s.url,    s.errorText,       msBetween(now, s.openAt),
                                           s.failed, s.isDevOriginated, s.requestType};
      } else {
        r.attempt = true;
        // A socket that was never Connecting has no start time, so `now` stands in for it and the
        // duration comes out as 0.
        r.attemptRecord = WebSocketConnectAttempt{
            s.url,
            s.errorText,
            msBetween(now, s.connectingAt != 0 ? s.connectingAt : now),
            upgradeStarted && s.connectingAt != 0 ? msBetween(s.upgradeStartedAt, s.connectingAt)
                                                  : -1,
            false,
            upgradeStarted,
            s.isDevOriginated,
            s.requestType};
      }
      break;
    default:
      break;
  }
  return r;
}

// With no lock of the socket held: a reporter may call back.
void sendStateReports(const StateReports& r, int32_t state) {
  if (!r.reporter) return;
  HttpRequestObserver& reporter = *r.reporter;
  if (r.upgradeCompleted)
    reporter.onWebSocketUpgradeCompleted(r.isDevOriginated, r.upgradeMs, r.upgradeAt);
  if (r.connectTimes)
    reporter.onWebSocketConnectTimes(r.isDevOriginated, r.connectMs, r.connectingAt,
                                     r.upgradeDelayMs);
  if (r.attempt) reporter.onWebSocketConnectAttempt(r.attemptRecord);
  if (r.session) reporter.onWebSocketSession(r.sessionRecord);
  // Told last, so the reporter has the measurements before it hears of the state they belong to.
  reporter.onWebSocketStateChanged(state, r.isDevOriginated);
}

}  // namespace

void WebSocket::setState(State state) {
  StateReports reports;
  int32_t old = 0;
  {
    // The change and its statistics are one step under the stats lock: a
    // thread that sees the new state (the worker starting the upgrade of a
    // Connecting socket) finds its time recorded.
    TVQ::UniqueLock<TVQ::Mutex> hold(statsGuard_);
    // Closed is final: a compare-and-swap, so that the worker failing the
    // socket and a dispatch closing it cannot both leave Closed behind.
    old = state_.load(std::memory_order_acquire);
    // A failed exchange, which the weak form may also give for no reason, reloads `old`, so both
    // checks run again on the current value. Setting the state the socket already has does nothing
    // and queues no event.
    do {
      if (old == Closed || old == state) return;
    } while (!state_.compare_exchange_weak(old, state, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    reports = recordState(stats_, state, Time::now());
  }
  if (channelOn(DFLog::WebSocketTraceLight))
    FLog::logPrintf(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                    "[DFLog::WebSocketTraceLight] ws: %u state %d -> %d", id_, old,
                    static_cast<int32_t>(state));
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    // The payload is the state's name, and dispatchEvents recognizes Closed by that text.
    incoming_.push_back(Event{StateChanged, std::string(stateName(state))});
  }
  registry().wakeWorker();
  sendStateReports(reports, state);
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
    // The start time is kept even if the socket was never Connecting, but there is then no delay
    // to report.
    if (stats_.connectingAt == 0) return;
    reporter = stats_.reporter;
    isDev = stats_.isDevOriginated;
    connectingAt = stats_.connectingAt;
    ms = msBetween(now, connectingAt);
  }
  if (reporter) reporter->onWebSocketUpgradeStarted(isDev, ms, connectingAt);
}

// Queues the Error event before the state change, so the callback learns the reason before it
// hears of Closed.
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
    // Must come before setState(Closed), which copies the flag and the text into the final record.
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

void WebSocket::logCallbackFailure(const char* what) const {
  if (channelOn(DFLog::WebSocketTraceError))
    FLog::logFmt(DFLog::WebSocketTraceError.value, DFLog::WebSocketTraceError.name,
                 FLog::LogSeverity::Verbose,
                 "[DFLog::WebSocketTraceError] ws: {} url: {} callback threw: {}", id_,
                 getDisplayUrl(), what);
}

// The caller holds the registry lock on entry and has it again on return. It is released around
// each callback, so the registry may have changed by the time the next event is handled.
bool WebSocket::dispatchEvents(RegistryLock& registryLock) {
  std::vector<Event> taken;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(eventsGuard_);
    // Events queued from here on, by the callbacks or by setState below, land in the emptied queue
    // and wait for the next dispatch.
    taken.swap(incoming_);
  }
  for (const Event& event : taken) {
    if (callback_) {
      registryLock.unlock();
      // A callback that throws must not end the callback thread nor leave
      // the registry unlocked and its dispatch marked running for good: it
      // is logged, and the dispatch goes on with the next event.
      try {
        callback_(event.type, event.payload);
      } catch (const std::exception& error) {
        logCallbackFailure(error.what());
      } catch (...) {
        logCallbackFailure("unknown exception");
      }
      registryLock.lock();
    }
    // Checked after the callback and also without one, so the socket is handed to the registry
    // only once its owner has been told.
    if (event.type == StateChanged && event.payload == stateName(Closed)) {
      registry().addAbortedWebSocket(*this, registryLock);
    } else if (event.type == Close) {
      // Only queues the StateChanged event for Closed, so a received Close takes two dispatches:
      // this one changes the state, and the next hands the socket to the registry.
      setState(Closed);
    }
  }
  // True when there were events, whether or not a callback was set.
  return !taken.empty();
}

}  // namespace ZVT
