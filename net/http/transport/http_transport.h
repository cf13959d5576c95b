// The boundary between the HTTP client core and the transfer engine under
// it. The client (`ZVT::HttpClient`) owns one transport and drives it from
// its network thread; the transport hands finished transfers and streamed
// data back through the host interface. Both sides are installed at
// start-up (`ZVT::Http::init`), so the client core and the engine build and
// test apart.
//
// Lock rule: the client mutex and the transport's own guard are never held
// together. The transport releases the client lock before it takes its
// guard, collects what finished under the guard, and calls the host with no
// lock of its own held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/runtime/tvq_lock.h"

namespace ZVT {

class HttpClientStats;
class HttpRequest;
class HttpTransport;
enum class HttpError : int32_t;

// What the transfer engine asks of the client that owns it.
class HttpTransportHost {
 public:
  virtual ~HttpTransportHost() = default;

  // The client's transport (null when it has none or it is gone).
  virtual std::shared_ptr<HttpTransport> getTransport() = 0;
  // Destroy has begun: a perform round does nothing.
  virtual bool isShuttingDown() const = 0;
  // Destroy has finished: handles are no longer cleaned up through the
  // transport.
  virtual bool isDestroyed() const = 0;

  // A transfer ended with `reason`; the network thread, no lock held. The
  // client moves the received body and headers into the response and files
  // the request as finished.
  virtual void onTransferDone(const std::shared_ptr<HttpRequest>& request, HttpError reason) = 0;
  // A streaming request's header block (isHeaderBlock) or body chunk, from
  // inside a transfer call on the network thread.
  virtual void onStreamingData(HttpRequest& request, std::string data, bool isHeaderBlock) = 0;
  // Notify-all on the client's wake condition.
  virtual void notifyWake() = 0;

  // The client's proxy host and port (empty, 0 when none).
  virtual std::pair<std::string, uint16_t> getProxy() = 0;
  // The client's URL hook: true with `replacement` filled when a request's
  // URL is to be replaced before it goes on the wire.
  virtual bool replaceUrl(const std::string& url, std::string& replacement) = 0;
  virtual HttpClientStats& getStatistics() = 0;
  // Bytes a connection of traffic class `trafficClass` (0 the FTS host, 1
  // the content-delivery host, 2 anything else) carried, from the network
  // thread under the transport's guard: the host only adds them up. A host
  // that keeps no such counts leaves it as it is.
  virtual void recordBandwidth(uint8_t trafficClass, uint64_t bytesSent, uint64_t bytesReceived) {
    (void)trafficClass;
    (void)bytesSent;
    (void)bytesReceived;
  }
  // The TLS library is being torn down at exit: the client's destroy runs,
  // when the client is still running, so no transfer outlives it.
  virtual void destroyAtExit() = 0;
};

// The transfer engine's entry points, called by the client core.
class HttpTransport {
 public:
  using ClientLock = TVQ::UniqueLock<TVQ::Mutex>;

  virtual ~HttpTransport() = default;

  // One round of transfers on the network thread; `clientLock` is held on
  // entry and on return (released in between). Finished transfers reach
  // the host's onTransferDone.
  virtual void perform(ClientLock& clientLock) = 0;
  // Waits up to timeoutMs for socket activity or a wakeup, the client lock
  // released meanwhile.
  virtual void poll(ClientLock& clientLock, int64_t timeoutMs) = 0;
  // Ends a poll at once and notifies the client's wake condition; any
  // thread.
  virtual void wakeup() = 0;
  // The network changed: connections made before are not reused.
  virtual void networkChanged() = 0;
  virtual void setAckPacingRate(uint64_t bytesPerSecond) = 0;
  // Hands the still-open connections to the statistics, once each.
  virtual void reportOpenConnections() = 0;
};

// How the client makes its transport: installed once by the facade's
// start-up (the curl engine); tests install their own. Returns the previous
// one.
using HttpTransportFactory = std::shared_ptr<HttpTransport> (*)(HttpTransportHost& host);
HttpTransportFactory setHttpTransportFactory(HttpTransportFactory factory);
HttpTransportFactory getHttpTransportFactory();

}  // namespace ZVT
