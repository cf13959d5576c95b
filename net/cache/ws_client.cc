/*
 * Keeps a set of live sockets and drives them from two sides: a worker pass that does I/O and
 * retirement, and a posted job that delivers events. A socket enters through addWebSocket, is
 * stepped in workerThreadProcess, and has its events delivered by dispatch. A socket handed to
 * addAbortedWebSocket stays registered until the following pass removes it. All sets, counters and
 * flags are guarded by one lock, which also covers the bookkeeping marks the registry writes into
 * each socket. The timed set holds raw pointers, so it relies on the main set to keep its sockets
 * alive.
 */
#include "net/cache/ws_client.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "base/tasks/profiler.h"
#include "net/cache/web_socket.h"

ZVT_DECLARE_DFLOG(TrackHttpRequest)

namespace ZVT {

namespace {

std::atomic<WsClientHost::Provider> installedProvider{nullptr};

bool traceLight() { return channelOn(DFLog::WebSocketTraceLight); }

}  // namespace

std::shared_ptr<WsClientHost> WsClientHost::acquireRunning() {
  // The acquire load pairs with the exchange in setProvider, so whatever the installing thread
  // wrote beforehand is visible when the provider runs.
  const Provider provider = installedProvider.load(std::memory_order_acquire);
  return provider != nullptr ? provider() : nullptr;
}

WsClientHost::Provider WsClientHost::setProvider(Provider provider) {
  return installedProvider.exchange(provider, std::memory_order_acq_rel);
}

bool WsClient::ShutdownOrder::operator()(const WebSocket* a, const WebSocket* b) const {
  // The id tie-break also keeps entries distinct: the set treats two sockets as duplicates when
  // neither orders before the other, so without it a second socket with the same deadline would
  // not be inserted.
  if (a->shutdownDeadline_ != b->shutdownDeadline_)
    return a->shutdownDeadline_ < b->shutdownDeadline_;
  return a->id_ < b->id_;
}

WsClient::WsClient(WsClientHost* client) : client_(client) {}

WsClient::~WsClient() {
  if (channelOn(DFLog::TrackHttpRequest))
    FLog::logPrintf(DFLog::TrackHttpRequest.value, DFLog::TrackHttpRequest.name,
                    "[DFLog::TrackHttpRequest] [wstrack] ~WsClient");
  // The sockets go after the lock is released: a socket's destructor lets
  // go of its connection and may log.
  std::unordered_set<std::shared_ptr<WebSocket>> all;
  std::unordered_set<std::shared_ptr<WebSocket>> aborted;
  {
    Lock lock(lock_);
    // Raw pointers go first, while the references that keep their sockets alive are still held.
    timedShutdowns.clear();
    all.swap(allWebSockets);
    aborted.swap(abortedWebSockets);
  }
}

void WsClient::wakeWorker() {
  if (client_ != nullptr) client_->wakeWorker();
}

bool WsClient::addWebSocket(WebSocket& socket) {
  // The registry keeps the socket alive through a shared reference: one
  // that no shared pointer owns cannot be registered (and is not counted).
  std::shared_ptr<WebSocket> owned = socket.weak_from_this().lock();
  if (!owned) {
    if (channelOn(DFLog::WebSocketTraceError))
      FLog::logFmt(DFLog::WebSocketTraceError.value, DFLog::WebSocketTraceError.name,
                   FLog::LogSeverity::Verbose,
                   "[DFLog::WebSocketTraceError] ws: {} is not owned by a shared pointer: not "
                   "added",
                   socket.getId());
    return false;
  }
  {
    Lock lock(lock_);
    // Tested under the same lock closeAll sets it under, so no socket can slip in after closeAll
    // has emptied the set.
    if (closed_) {
      if (traceLight())
        FLog::logFmt(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                     FLog::LogSeverity::Verbose,
                     "[DFLog::WebSocketTraceLight] could not add ws {}: the HTTP client is "
                     "destroyed",
                     socket.getId());
      return false;
    }
    const bool devOriginated = socket.isDevOriginated();
    if (devOriginated) {
      // With a limit of 2, a count of 1 admits the socket and becomes 2, and the next
      // dev-originated one is refused. Other sockets skip this test.
      if (devOriginatedCount >= DFInt::DevOriginatedWebSocketLimit.get()) {
        if (traceLight())
          FLog::logFmt(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                       FLog::LogSeverity::Verbose,
                       "[DFLog::WebSocketTraceLight] could not add ws {} as dev-originated limit "
                       "is already reached",
                       socket.getId());
        return false;
      }
      ++devOriginatedCount;
      // Records that this socket holds a slot, so that later release depends on this mark and not
      // on what isDevOriginated returns by then.
      socket.countedDevOriginated_ = true;
    }
    if (traceLight())
      FLog::logFmt(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                   FLog::LogSeverity::Verbose,
                   "[DFLog::WebSocketTraceLight] add {} to allWebSockets. isDevOriginated: {}",
                   socket.getId(), devOriginated);
    allWebSockets.insert(std::move(owned));
  }
  wakeWorker();
  return true;
}

void WsClient::closeAll() {
  std::unordered_set<std::shared_ptr<WebSocket>> all;
  {
    Lock lock(lock_);
    closed_ = true;
    all.swap(allWebSockets);
    abortedWebSockets.clear();
    timedShutdowns.clear();
    for (const std::shared_ptr<WebSocket>& socket : all) {
      // The count is reset as a whole below, so the marks must go too: owners may keep these
      // sockets, and a leftover mark would claim a slot that is no longer counted.
      socket->countedDevOriginated_ = false;
      socket->shutdownDeadline_ = 0;
    }
    devOriginatedCount = 0;
  }
  // Outside the lock: letting go of a connection may log, and a socket
  // whose last owner was the registry is destroyed here.
  for (const std::shared_ptr<WebSocket>& socket : all) socket->closeConnection();
}

void WsClient::removeWebSocket(const std::shared_ptr<WebSocket>& socket) {
  if (traceLight())
    FLog::logPrintf(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                    "[DFLog::WebSocketTraceLight] remove ws: %u from allWebSockets",
                    socket->getId());
  socket->closeConnection();
  // The set finds the entry through the deadline stored in the socket, so that value must still be
  // the one it was inserted with. Zero means it was never scheduled.
  if (socket->shutdownDeadline_ != 0) timedShutdowns.erase(socket.get());
  // A socket retired without its "closed" dispatch (the registry going
  // away) still gives its dev-originated slot back.
  if (socket->countedDevOriginated_) {
    socket->countedDevOriginated_ = false;
    --devOriginatedCount;
  }
  allWebSockets.erase(socket);
}

bool WsClient::workerThreadProcess(double& sleepSeconds) {
  static const MicroProfileTimerToken token =
      Profiler::getToken("Network", "WsClient::workerThreadProcess", 0, 0);
  const Profiler::ScopedTimer scope(token);
  if (client_ != nullptr) client_->clearWaitSockets();

  Lock lock(lock_);
  // Retired sockets go first, which also takes them out of the timed set, so this pass neither
  // times them out nor runs their I/O step.
  while (!abortedWebSockets.empty()) {
    // A copy, not a reference: the set element is erased before removeWebSocket uses the socket.
    const std::shared_ptr<WebSocket> socket = *abortedWebSockets.begin();
    if (traceLight())
      FLog::logPrintf(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                      "[DFLog::WebSocketTraceLight] remove ws: %u from abortedWebSockets",
                      socket->getId());
    abortedWebSockets.erase(abortedWebSockets.begin());
    removeWebSocket(socket);
  }

  if (!timedShutdowns.empty()) {
    const double now = Time::now();
    while (!timedShutdowns.empty()) {
      WebSocket* first = *timedShutdowns.begin();
      if (first->shutdownDeadline_ > now) {
        // The set is ascending, so the first deadline still ahead ends the loop. With now at
        // 100.0, a deadline of 100.25 and a sleep of 1.0, the sleep becomes 0.25.
        sleepSeconds = std::min(sleepSeconds, first->shutdownDeadline_ - now);
        break;
      }
      if (traceLight())
        FLog::logFmt(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                     FLog::LogSeverity::Verbose,
                     "[DFLog::WebSocketTraceLight] remove ws: {} from timedShutdowns",
                     first->getId());
      timedShutdowns.erase(timedShutdowns.begin());
      // Every socket in the set is registered, which keeps it alive.
      first->fail("Connection terminated while waiting for close frame");
    }
  }

  bool progress = false;
  bool events = false;
  // A copy: process() may not change the set, but holding a reference per
  // socket keeps each alive through its step whatever it does.
  const std::vector<std::shared_ptr<WebSocket>> sockets(allWebSockets.begin(), allWebSockets.end());
  // The |= runs process on every socket; a short-circuiting || would skip the rest after the first
  // one that made progress.
  for (const std::shared_ptr<WebSocket>& socket : sockets) progress |= socket->process(lock);
  for (const std::shared_ptr<WebSocket>& socket : sockets) {
    if (socket->hasEvents()) {
      events = true;
      break;
    }
  }
  // Events can be waiting without progress in this pass, so they are checked separately. Only
  // progress is returned, so undelivered events alone do not keep the worker looping.
  if (progress || events) scheduleDispatch(lock);
  return progress;
}

void WsClient::addTimedShutdown(WebSocket& socket, int32_t timeoutMs) {
  // Milliseconds become seconds: 1500 gives now plus 1.5.
  addTimedShutdownAt(socket, Time::now() + timeoutMs * 0.001);
}

void WsClient::addTimedShutdownAt(WebSocket& socket, double deadline) {
  bool wake = false;
  {
    Lock lock(lock_);
    std::shared_ptr<WebSocket> owned = socket.weak_from_this().lock();
    if (!owned || allWebSockets.count(owned) == 0) return;
    if (traceLight())
      FLog::logFmt(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                   FLog::LogSeverity::Verbose,
                   "[DFLog::WebSocketTraceLight] add ws: {} to timedShutdowns", socket.getId());
    // A socket whose entry has already been popped keeps its old nonzero deadline; the lookup then
    // finds nothing and it is inserted afresh.
    const auto found =
        socket.shutdownDeadline_ != 0 ? timedShutdowns.find(&socket) : timedShutdowns.end();
    if (found == timedShutdowns.end()) {
      socket.shutdownDeadline_ = deadline;
      timedShutdowns.insert(&socket);
      wake = true;
    } else if (deadline < socket.shutdownDeadline_) {
      // Erase, change, insert, in this order: changing the deadline inside the set would break its
      // ordering. Against a stored 50.0, a request for 45.0 moves the entry and one for 60.0 is
      // ignored.
      timedShutdowns.erase(found);
      socket.shutdownDeadline_ = deadline;
      timedShutdowns.insert(&socket);
      wake = true;
    }
  }
  if (wake) wakeWorker();
}

void WsClient::addAbortedWebSocket(WebSocket& socket, Lock& lock) {
  (void)lock;
  std::shared_ptr<WebSocket> owned = socket.weak_from_this().lock();
  if (!owned || allWebSockets.count(owned) == 0) return;
  if (traceLight())
    FLog::logPrintf(DFLog::WebSocketTraceLight.value, DFLog::WebSocketTraceLight.name,
                    "[DFLog::WebSocketTraceLight] add ws: %u to abortedWebSockets", socket.getId());
  abortedWebSockets.insert(owned);
  // Only a socket the registry counted gives a slot back: the mark is the
  // registry's own, so a setDevOriginated after connect cannot skew the
  // count either way.
  if (socket.countedDevOriginated_) {
    // Clearing the mark here keeps removeWebSocket from releasing the same slot again on the next
    // pass.
    socket.countedDevOriginated_ = false;
    --devOriginatedCount;
  }
  wakeWorker();
}

void WsClient::scheduleDispatch(Lock& lock) {
  (void)lock;
  // Requests are merged: any number arriving during a run lead to one further job, and those
  // arriving while a job is queued add none.
  if (dispatchRunning) {
    dispatchPending = true;
    return;
  }
  if (dispatchPending) return;
  dispatchPending = true;
  if (client_ != nullptr) client_->postCallback([this] { dispatch(); }, false);
}

void WsClient::dispatch() {
  Lock lock(lock_);
  dispatchPending = false;
  dispatchRunning = true;
  bool restart = true;
  while (restart) {
    restart = false;
    // The walk restarts after every socket that had events: its callbacks
    // ran unlocked and may have registered, closed or dropped sockets.
    for (auto it = allWebSockets.begin(); it != allWebSockets.end(); ++it) {
      // Dropped before the lock is let go of, so that the pass that
      // retires the socket holds its last registry-side reference.
      const std::shared_ptr<WebSocket> socket = *it;
      // A true result means the lock may have been released meanwhile, so the iterator can no
      // longer be trusted and the walk is left without advancing it.
      if (socket->dispatchEvents(lock)) {
        restart = true;
        break;
      }
    }
    if (restart) {
      lock.unlock();
      lock.lock();
    }
  }
  // Both flags must be down before scheduleDispatch is called again, since either one would make
  // it return without posting the follow-up job.
  dispatchRunning = false;
  const bool again = dispatchPending;
  if (again) {
    dispatchPending = false;
    scheduleDispatch(lock);
  }
}

size_t WsClient::allWebSocketsCount() {
  Lock lock(lock_);
  // Includes sockets marked aborted but not yet removed by a worker pass.
  return allWebSockets.size();
}

size_t WsClient::abortedWebSocketsCount() {
  Lock lock(lock_);
  return abortedWebSockets.size();
}

size_t WsClient::timedShutdownsCount() {
  Lock lock(lock_);
  return timedShutdowns.size();
}

int32_t WsClient::getDevOriginatedCount() {
  Lock lock(lock_);
  // Falls as soon as a counted socket is marked aborted, so it can drop before allWebSocketsCount
  // does.
  return devOriginatedCount;
}

bool WsClient::isRegistered(const WebSocket& socket) {
  Lock lock(lock_);
  // Compares addresses in a linear walk, so it also answers for a socket that no shared pointer
  // owns.
  for (const std::shared_ptr<WebSocket>& held : allWebSockets)
    if (held.get() == &socket) return true;
  return false;
}

}  // namespace ZVT
