// The network-probe hook: a process-wide registration point for an
// embedding application that probes the network after a change (nothing in
// these programs installs one). When a request fails in a way a network
// change may explain (DnsResolve, ConnectFail, Timedout, NetFail,
// SslConnectFail, ConnectionClosed, InactivityTimeout), the client's
// completion asks the hook how long ago the network last changed and puts
// that into the request's statistics record; with
// DFFlagEnableNetworkChangeProbeTelemetryAnnotations on, it then hands the
// whole record to the hook as a job instead of reporting it, and the hook
// posts it (with its probe's annotation) once its probe has an answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/flags/fast_flags.h"
#include "base/runtime/tvq_lock.h"
#include "net/http/stats/http_client_stats.h"
#include "net/http/request/http_error.h"

ZVT_DECLARE_DFFLAG(EnableNetworkChangeProbeTelemetryAnnotations)

namespace ZVT {

// Where a job posts its record: the statistics store of the client that
// made it, for as long as that client has not been destroyed.
class HttpProbeRecordSink {
 public:
  explicit HttpProbeRecordSink(HttpClientStats* statistics) : statistics_(statistics) {}
  HttpProbeRecordSink(const HttpProbeRecordSink&) = delete;
  HttpProbeRecordSink& operator=(const HttpProbeRecordSink&) = delete;

  // Records the request in the store; nothing once detached. The store may
  // hand its window to the request observer from here: an observer must not
  // post a job itself.
  void post(HttpRequestStatsRecord&& record);
  // The client is going: later posts are dropped.
  void detach();

 private:
  TVQ::Mutex guard_{"HttpProbeSinkGuard"};
  HttpClientStats* statistics_;
};

// One failed request's statistics record, held for the probe hook. Posted
// at most once: by post, or, when the hook drops the job unposted, by the
// destructor without an annotation, so that no record is lost.
class HttpProbeRecordJob {
 public:
  HttpProbeRecordJob(HttpRequestStatsRecord record, std::weak_ptr<HttpProbeRecordSink> sink)
      : record_(std::move(record)), sink_(std::move(sink)) {}
  ~HttpProbeRecordJob();
  HttpProbeRecordJob(const HttpProbeRecordJob&) = delete;
  HttpProbeRecordJob& operator=(const HttpProbeRecordJob&) = delete;

  const HttpRequestStatsRecord& record() const { return record_; }
  // Adds the probe's annotation (when it has one) and reports the record
  // to the client's statistics; later calls do nothing.
  void post(std::optional<int32_t> annotation);

 private:
  HttpRequestStatsRecord record_;
  std::weak_ptr<HttpProbeRecordSink> sink_;
  bool posted_ = false;
};

class HttpNetworkProbeHook {
 public:
  virtual ~HttpNetworkProbeHook() = default;
  // Seconds since the network last changed; none when the hook cannot tell.
  virtual std::optional<double> timeSinceNetworkChange() = 0;
  // Takes a record to post later; called on a worker of the client,
  // outside every client lock.
  virtual void acceptRecord(std::unique_ptr<HttpProbeRecordJob> job) = 0;
};

namespace Http {

// Installs the hook (empty removes it); returns the one it replaces.
std::shared_ptr<HttpNetworkProbeHook> setNetworkProbeHook(
    std::shared_ptr<HttpNetworkProbeHook> hook);
// The hook installed now, held for the caller's use; empty when none.
std::shared_ptr<HttpNetworkProbeHook> acquireNetworkProbeHook();
// The errors a network change may explain.
bool isNetworkChangeError(HttpError error);

}  // namespace Http
}  // namespace ZVT
