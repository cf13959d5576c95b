// How the HTTP client core reaches the request back end in use, and a few
// values and services of the running client for the rest of the system.
//
// There is one back end here: the transfer engine behind
// ZVT::HttpTransport. A secondary implementation can be asked for by a
// debug flag (DebugHttpRequestSecondaryImpl) but is never available on this
// platform, so every choice below lands on the transport. The entry points
// forward to the client's transport (HttpTransportHost::getTransport) and
// do nothing when the client has none.
//
// The client accessors act on the running client and never keep it alive
// beyond the call; without a client they answer empty or zero results.
#pragma once

#include <cstdint>
#include <memory>

#include "base/flags/fast_flags.h"
#include "base/runtime/signal.h"
#include "base/tasks/function.h"
#include "net/http/transport/http_transport.h"

ZVT_DECLARE_DFFLAG(DebugHttpRequestSecondaryImpl)
ZVT_DECLARE_FINT(HttpCurlMaxCachedHandlesPerHost)
ZVT_DECLARE_DFINT(HttpServiceMaxWebStreamClients)
ZVT_DECLARE_DFINT(HttpClientMaxInternalIndefiniteRequests)
ZVT_DECLARE_DFINT(HttpServiceMaxInternalWebStreamClients)

namespace ZVT {

class HttpClientStats;
class HttpRequestObserver;
class ThreadPool;
struct HttpCompletedRequestInfo;

namespace HttpBackend {

// The secondary implementation was asked for and is available (never).
bool usesSecondaryBackend();
// The transfer engine carries the requests: always, here.
bool usesCurlBackend();
bool usesDefaultBackend();
bool isBackendReady();

// One perform round of the client's transport; the client lock is held on
// entry and on return.
void performTransfers(HttpTransport::ClientLock& clientLock, HttpTransportHost& client);
// Waits up to timeoutMs for transport activity, the client lock released
// meanwhile.
void pollTransfers(HttpTransport::ClientLock& clientLock, HttpTransportHost& client,
                   int64_t timeoutMs);
// Ends a poll of the transport at once; any thread.
void wakeTransport(HttpTransportHost& client);
// The network changed: the transport stops reusing earlier connections.
void onNetworkChanged(HttpTransportHost& client);
void setAckPacingRate(HttpTransportHost& client, uint64_t bytesPerSecond);

}  // namespace HttpBackend

namespace Http {

// HttpCurlMaxCachedHandlesPerHost (16 by default), and the running limits
// made from it: twice and four times that many transfers.
int32_t getMaxCachedHandlesPerHost();
int32_t getActiveTransferLimit();
int32_t getExtendedActiveTransferLimit();
// How many indefinite (streaming without end) requests may be queued at
// once: the web-stream client limits plus the internal allowance.
int32_t getMaxIndefiniteRequests();
// Always true: there is no network-availability check on this platform;
// a request without a network fails on its own.
bool isNetworkAvailable();

// The running client's thread pool ("HttpThreadPool"), which the facade's
// requests run on; null without a client.
ThreadPool* getThreadPool();
// The running client's statistics store; null without a client.
HttpClientStats* getStatistics();
// The client's request observer; empty without a client or an observer.
std::shared_ptr<HttpRequestObserver> getRequestObserver();
// Replaces it; nothing without a client.
void setRequestObserver(std::shared_ptr<HttpRequestObserver> observer);
// The calling thread is the client's network thread or one of its
// workers, where blocking on a request could stall the client itself.
bool isClientThread();
// Hands the transport's open connections to the statistics; only when a
// client exists already (never makes one).
void flushReports();
// Connects `callback` to the client's request-completed signal (each
// completed request's method, status, kind, time, URL log form and body
// prefix); an empty connection without a client.
Signals::Connection connectToClientSignal(
    TVQ::function<void(const HttpCompletedRequestInfo&)> callback);

}  // namespace Http
}  // namespace ZVT
