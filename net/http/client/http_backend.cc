/*
 * Passes transfer work and network events on to a client's transport, and gives code that holds no
 * client a way to the running HttpClient. The backend is chosen anew on each call: curl, unless a
 * debug flag selects MSXML and it is available. With MSXML selected, polling, wake-ups, network
 * changes and pacing return early, while performing transfers still reaches the transport. The
 * Http functions take a handle for one call and fall back to null, false or nothing when there is
 * no client.
 */
#include "net/http/client/http_backend.h"

#include <memory>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/runtime/subsystem.h"
#include "net/http/client/http_client.h"
#include "net/http/request/http_request_msxml.h"

ZVT_DFFLAG(DebugHttpRequestSecondaryImpl, false)

namespace ZVT {

namespace HttpBackend {

namespace {

template <typename F>
void withTransport(HttpTransportHost& client, F&& call) {
  // The shared pointer keeps the transport alive until `call` returns. A client without a
  // transport makes this a no-op.
  if (std::shared_ptr<HttpTransport> transport = client.getTransport()) call(*transport);
}

}  // namespace

bool usesSecondaryBackend() {
  // The order matters: the flag is not read until flags are loaded, and availability is asked
  // last. Before loading, the answer is therefore curl.
  return Flag::areFlagsLoaded() && DFFlag::DebugHttpRequestSecondaryImpl.get() &&
         HttpRequestMsxml::isAvailable();
}

bool usesCurlBackend() { return !usesSecondaryBackend(); }
bool usesDefaultBackend() { return usesCurlBackend(); }
bool isBackendReady() { return true; }

void performTransfers(HttpTransport::ClientLock& clientLock, HttpTransportHost& client) {
  withTransport(client, [&](HttpTransport& transport) { transport.perform(clientLock); });
}

void pollTransfers(HttpTransport::ClientLock& clientLock, HttpTransportHost& client,
                   int64_t timeoutMs) {
  if (usesSecondaryBackend()) return;
  withTransport(client, [&](HttpTransport& transport) { transport.poll(clientLock, timeoutMs); });
}

void wakeTransport(HttpTransportHost& client) {
  if (usesSecondaryBackend()) return;
  withTransport(client, [](HttpTransport& transport) { transport.wakeup(); });
}

void onNetworkChanged(HttpTransportHost& client) {
  if (usesSecondaryBackend()) return;
  withTransport(client, [](HttpTransport& transport) { transport.networkChanged(); });
}

void setAckPacingRate(HttpTransportHost& client, uint64_t bytesPerSecond) {
  if (usesSecondaryBackend()) return;
  withTransport(client,
                [&](HttpTransport& transport) { transport.setAckPacingRate(bytesPerSecond); });
}

}  // namespace HttpBackend

namespace Http {

int32_t getMaxCachedHandlesPerHost() { return FInt::HttpCurlMaxCachedHandlesPerHost.get(); }
// Both limits scale with the per-host flag: a value of 10 gives 20 here and 40 for the extended
// limit.
int32_t getActiveTransferLimit() { return 2 * getMaxCachedHandlesPerHost(); }
int32_t getExtendedActiveTransferLimit() { return 4 * getMaxCachedHandlesPerHost(); }

int32_t getMaxIndefiniteRequests() {
  return DFInt::HttpServiceMaxWebStreamClients.get() +
         DFInt::HttpClientMaxInternalIndefiniteRequests.get() +
         DFInt::HttpServiceMaxInternalWebStreamClients.get();
}

bool isNetworkAvailable() { return true; }

// Each accessor holds the client for the call only.

ThreadPool* getThreadPool() {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  // The pointer is borrowed and does not keep the client alive; it is null without a client.
  return client ? client->getThreadPool() : nullptr;
}

HttpClientStats* getStatistics() {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  return client ? &client->getStatistics() : nullptr;
}

std::shared_ptr<HttpRequestObserver> getRequestObserver() {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  // Shared ownership lets the caller go on using the observer after the client handle is dropped.
  return client ? client->getRequestObserver() : nullptr;
}

void setRequestObserver(std::shared_ptr<HttpRequestObserver> observer) {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  if (client) client->setRequestObserver(std::move(observer));
}

bool isClientThread() {
  // Handler threads are recognised without a client, so this test comes first and holds even when
  // there is none.
  if (HttpClient::isHandlerThread()) return true;
  SubsystemHandle<HttpClient> client = HttpClient::tryGet();
  return client && client->isWorkerThread();
}

void flushReports() {
  SubsystemHandle<HttpClient> client = HttpClient::tryGet();
  if (client) client->flushReports();
}

Signals::Connection connectToClientSignal(
    TVQ::function<void(const HttpCompletedRequestInfo&)> callback) {
  SubsystemHandle<HttpClient> client = HttpClient::get();
  // Without a client the callback is dropped and the caller gets an empty connection.
  if (!client) return {};
  return client->getRequestCompletedSignal().connect(std::move(callback));
}

}  // namespace Http
}  // namespace ZVT
