// ZVT::WsClient: the HTTP client's WebSocket registry. Every HTTP client
// makes one and owns it. The registry holds the connected sockets, runs
// their I/O on the client's network thread (one pass per worker cycle,
// with the client mutex released), applies timed shutdowns, retires the
// sockets that reached Closed and hands the sockets' events to their
// callbacks on the client's callback threads.
//
// ZVT::WsClientHost is what the registry and the sockets ask of the HTTP
// client. The client lives in a layer above this folder, so it implements
// this interface (as it does the cache's ICacheClient) and installs, at
// start-up, the provider that hands a socket the running client.
//
// Locks, outermost first: the registry lock ("WsClientGuard", held through
// a whole worker pass and through the dispatch except around each
// callback), a socket's events lock ("EventsWebSGuard") and its stats lock
// ("StatsWebSGuard"), then the HTTP client's own locks. Waking the worker
// takes the client mutex and is never done under a socket's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {

class HttpRequestObserver;
class WebSocket;
class WsClient;

class WsClientHost {
 public:
  using TransportLock = TVQ::UniqueLock<TVQ::Mutex>;
  using Task = TVQ::function<void()>;
  // Hands out a counted reference to the running client (making it when
  // none runs); empty when no provider is installed.
  using Provider = std::shared_ptr<WsClientHost> (*)();

  virtual ~WsClientHost() = default;

  // The client's registry, made with the client and kept for its life.
  virtual WsClient& webSocketRegistry() = 0;
  // Under the client mutex: the network thread runs a pass soon.
  virtual void wakeWorker() = 0;
  // Posts the task to the client's callback threads; `priority` selects
  // the foreground queue.
  virtual void postCallback(Task task, bool priority) = 0;
  // The extra descriptors of the network thread's next wait: emptied at
  // the start of every WebSocket pass, added to by the sockets (poll
  // events: 1 in, 2 priority, 4 out). Never called with the transport lock
  // held.
  virtual void clearWaitSockets() = 0;
  virtual void addWaitSocket(int fd, short events) = 0;
  // The transport's lock (it guards the shared multi handle): every raw
  // send and receive of a socket runs under it. Not owning when the client
  // has no transport of the kind that has one. Hold it briefly and call
  // nothing of the client meanwhile.
  virtual TransportLock lockState() = 0;
  // Bytes of traffic class `trafficClass` (2 for WebSocket traffic).
  virtual void recordBandwidth(uint8_t trafficClass, uint64_t sent, uint64_t received) = 0;
  // The client's URL-override hook: true with `replacement` filled when the
  // URL is to be replaced on the wire.
  virtual bool replaceUrl(const std::string& url, std::string& replacement) = 0;
  // The client's statistics reporter (empty when none is installed).
  virtual std::shared_ptr<HttpRequestObserver> getRequestObserver() = 0;
  // What a new socket reports its statistics to (WebSocketStats::reporter):
  // the client's reporter unless the client puts its own statistics in
  // front of it. Empty: the socket reports nothing.
  virtual std::shared_ptr<HttpRequestObserver> getWebSocketReporter() {
    return getRequestObserver();
  }
  // A worker pass `delayMs` from now, while `owner` lives: a socket's own
  // deadline, which the worker would otherwise sleep through.
  virtual void wakeWorkerAfter(std::weak_ptr<void> owner, int32_t delayMs) {
    (void)owner;
    (void)delayMs;
  }

  // The installed provider's client; empty without a provider.
  static std::shared_ptr<WsClientHost> acquireRunning();
  // Returns the provider replaced.
  static Provider setProvider(Provider provider);
};

class WsClient {
 public:
  using Lock = TVQ::UniqueLock<TVQ::Mutex>;

  explicit WsClient(WsClientHost* client);
  // Logs "[wstrack] ~WsClient" on DFLog::TrackHttpRequest, then lets go of
  // the sockets.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  WsClientHost* client() const { return client_; }

  // Registers a socket (connect calls it): false when the dev-originated
  // limit (DFIntDevOriginatedWebSocketLimit) refuses it, or when no shared
  // pointer owns the socket.
  bool addWebSocket(WebSocket& socket);
  // One worker pass, run by the client's network thread with the client
  // mutex released: drops the sockets retired since the last pass, fails
  // the ones whose shutdown deadline has passed, runs every socket's I/O
  // step and schedules a dispatch when events wait. May lower
  // `sleepSeconds` to the nearest shutdown deadline. True when a socket
  // made progress: the worker then loops again without waiting.
  bool workerThreadProcess(double& sleepSeconds);
  // Sets, or moves earlier, the socket's shutdown deadline (now plus
  // `timeoutMs`); only for a registered socket.
  void addTimedShutdown(WebSocket& socket, int32_t timeoutMs);
  // The same with the deadline given in monotonic seconds (Time::now).
  void addTimedShutdownAt(WebSocket& socket, double deadline);
  // Marks a registered socket for removal on the next pass (the dispatch
  // of its "closed" event calls it, with the registry lock held by `lock`).
  void addAbortedWebSocket(WebSocket& socket, Lock& lock);
  // The client's wakeWorker.
  void wakeWorker();
  // The client's destroy, once its network thread has stopped: lets go of
  // every socket's connection and of the registry's references (a socket
  // holds a reference to its client, so a registered one would keep the
  // client alive for good), and refuses new sockets from then on. The
  // sockets' owners keep theirs; no event of theirs is dispatched any more.
  void closeAll();

  // Figures for tests and diagnostics (each under the registry lock).
  size_t allWebSocketsCount();
  size_t abortedWebSocketsCount();
  size_t timedShutdownsCount();
  int32_t getDevOriginatedCount();
  bool isRegistered(const WebSocket& socket);

 private:
  // Ascending by shutdown deadline, equal deadlines by ascending id; the
  // deadlines are only changed under the registry lock, out of the set.
  struct ShutdownOrder {
    bool operator()(const WebSocket* a, const WebSocket* b) const;
  };

  // The registry lock is held.
  void removeWebSocket(const std::shared_ptr<WebSocket>& socket);
  void scheduleDispatch(Lock& lock);
  // The dispatch job, on a callback thread.
  void dispatch();

  WsClientHost* const client_;
  TVQ::Mutex lock_{"WsClientGuard"};
  std::unordered_set<std::shared_ptr<WebSocket>> allWebSockets;
  std::unordered_set<std::shared_ptr<WebSocket>> abortedWebSockets;
  std::set<WebSocket*, ShutdownOrder> timedShutdowns;
  bool dispatchPending = false;
  bool dispatchRunning = false;
  int32_t devOriginatedCount = 0;
  // Set by closeAll.
  bool closed_ = false;
};

}  // namespace ZVT
