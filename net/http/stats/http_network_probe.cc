/*
 * Keeps the installed hook in one mutex-guarded slot and returns each job's record to the client's
 * statistics. A job holds its sink weakly, and the sink holds a raw store pointer that detach
 * clears. A late post therefore finds no sink or a null store, and the record is dropped.
 */
#include "net/http/stats/http_network_probe.h"

#include <utility>

ZVT_DFFLAG(EnableNetworkChangeProbeTelemetryAnnotations, false)

namespace ZVT {

namespace {

TVQ::Mutex& hookGuard() {
  static TVQ::Mutex guard{"HttpNetworkProbeHookGuard"};
  return guard;
}

std::shared_ptr<HttpNetworkProbeHook>& installedHook() {
  static std::shared_ptr<HttpNetworkProbeHook> hook;
  return hook;
}

}  // namespace

void HttpProbeRecordSink::post(HttpRequestStatsRecord&& record) {
  // Held through recordRequest, so detach cannot return while a post is still using the store.
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  if (statistics_ != nullptr) statistics_->recordRequest(std::move(record));
}

void HttpProbeRecordSink::detach() {
  TVQ::UniqueLock<TVQ::Mutex> hold(guard_);
  statistics_ = nullptr;
}

HttpProbeRecordJob::~HttpProbeRecordJob() { post(std::nullopt); }

void HttpProbeRecordJob::post(std::optional<int32_t> annotation) {
  if (posted_) return;
  posted_ = true;
  if (annotation) {
    record_.probeAnnotation = *annotation;
    record_.hasProbeAnnotation = true;
  }
  // The locked pointer keeps the sink alive until its post returns.
  if (const std::shared_ptr<HttpProbeRecordSink> sink = sink_.lock())
    sink->post(std::move(record_));
}

namespace Http {

std::shared_ptr<HttpNetworkProbeHook> setNetworkProbeHook(
    std::shared_ptr<HttpNetworkProbeHook> hook) {
  TVQ::UniqueLock<TVQ::Mutex> hold(hookGuard());
  // After the swap the parameter holds the old hook, so its last release happens outside this
  // lock.
  installedHook().swap(hook);
  return hook;
}

std::shared_ptr<HttpNetworkProbeHook> acquireNetworkProbeHook() {
  TVQ::UniqueLock<TVQ::Mutex> hold(hookGuard());
  // Copied under the lock, so a concurrent replacement cannot destroy the hook while the caller
  // uses it.
  return installedHook();
}

bool isNetworkChangeError(HttpError error) {
  switch (error) {
    case HttpError::DnsResolve:
    case HttpError::ConnectFail:
    case HttpError::Timedout:
    case HttpError::NetFail:
    case HttpError::SslConnectFail:
    case HttpError::ConnectionClosed:
    case HttpError::InactivityTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace Http
}  // namespace ZVT
