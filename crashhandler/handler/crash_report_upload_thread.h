// The handler's upload thread: takes pending reports from the database,
// applies the skip rules, routes each report to the crash-collection
// endpoint ("Backtrace"), to Sentry, to both in sequence or to neither,
// uploads it as a multipart form and records the outcome. A report routed to
// Sentry carries only the text fields that the upload-parameter hook mapped
// for it, none when no hook did.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "crashhandler/handler/crash_upload_parameters.h"
#include "crashhandler/handler/zvt_upload_options.h"
#include "crashreport/database.h"
#include "crashreport/uuid.h"
#include "crashreport/worker_thread.h"

namespace crashpad {

// The outcome of one upload attempt.
enum class UploadResult : int {
  kSuccess = 0,
  kFailure = 1,  // permanent: not retried
  kRetry = 2,    // the HTTP exchange failed
  kSkipped = 3,  // the routing chose no destination
};

// "Success", "Failure", "Retry", "Skipped"; "Unknown" for any other value.
const char* UploadResultName(int result);

class CrashUploadRequest;

// The end of every upload: the options' transport for `request` (Failure
// when none can be made), the client-identifying query from the report's
// `parameters` on a Backtrace URL when asked, then the exchange, logged
// with `response_label`: Success for a 2xx answer, else Retry.
UploadResult SendUploadRequest(CrashUploadRequest& request, const ZvtUploadOptions& options,
                               std::string url, bool identify_client_via_url,
                               const CrashUploadParameters& parameters, const UUID& uuid,
                               CrashUploadDestination destination, const char* response_label,
                               std::string* response_body);

// Where a routed report goes, from the draw r (1 to 100), the Backtrace
// percentage b, the Sentry percentage t and whether a Sentry endpoint is
// configured: 2 Sentry, 1 Backtrace, 0 none.
int RouteUpload(int draw, int backtrace_percentage, int sentry_percentage,
                bool has_sentry_endpoint);

// A routing percentage ("UploadPercentage", "SentryUploadPercentage"): an
// optional "+" or "-" and then digits only, held to 0..100. Absent, empty,
// with blanks or any other character: `fallback`.
int ParseUploadPercentage(const std::optional<std::string_view>& text, int fallback);

// Whether a report takes part in sequential dual upload: the first group of
// its UUID, as an unsigned number, modulo 100 is below `percentage`.
bool SequentialUploadEnrolled(const UUID& report_uuid, int percentage);

class CrashReportUploadThread : public WorkerThread::Delegate {
 public:
  struct Options {
    bool identify_client_via_url = true;
    bool rate_limit = true;
    bool upload_gzip = true;
    bool watch_pending_reports = true;
    // The Sentry endpoint of routed uploads: set only when both
    // --sentry-upload-via-crashpad and --sentryUrl were given.
    std::string sentry_url;
    ZvtUploadOptions zvt_upload_options;
  };

  // Called after each pass; may be empty.
  using ProcessPendingReportsObservationCallback = std::function<void()>;

  // `database` must outlive the thread. The routing draw's generator is
  // seeded with the current time in seconds.
  CrashReportUploadThread(CrashReportDatabase* database, const std::string& url,
                          const Options& options,
                          ProcessPendingReportsObservationCallback callback);
  ~CrashReportUploadThread() override;

  CrashReportUploadThread(const CrashReportUploadThread&) = delete;
  CrashReportUploadThread& operator=(const CrashReportUploadThread&) = delete;

  // Starts the worker: its first pass at once when watching pending
  // reports, otherwise on the first ReportPending.
  void Start();
  // Stops the worker and waits for it.
  void Stop();
  // Ends the transfer in hand at once (within about a second) and takes no
  // further report, then stops the worker and waits for it. A report whose
  // transfer was cut off stays pending, for a later handler; none is marked
  // uploaded or skipped for it.
  void Abort();

  // Announces a newly written report (from the exception server's thread).
  void ReportPending(const UUID& report_uuid);

  // Waits, in steps of 100 ms, until the pass after the last ReportPending
  // has ended; false (logged) when `timeout_ms` ran out first.
  bool WaitForPendingUpload(int timeout_ms);

  // Reseeds the routing draw, for tests.
  void SeedRoutingForTesting(uint32_t seed);

  // WorkerThread::Delegate: ProcessPendingReports, then clears the
  // pending-upload flag.
  void DoWork(const WorkerThread* thread) override;

 private:
  void ProcessPendingReports();
  void ProcessPendingReport(const CrashReportDatabase::Report& report);
  UploadResult UploadReport(const CrashReportDatabase::UploadReport* report,
                            std::string* response_body);

  CrashReportDatabase* database_;
  const std::string url_;
  // Set by Abort; every transfer of options_ watches it.
  std::atomic<bool> aborting_{false};
  const Options options_;
  ProcessPendingReportsObservationCallback callback_;
  std::unique_ptr<WorkerThread> thread_;

  TVQ::Mutex pending_mutex_;
  std::vector<UUID> known_pending_report_uuids_;
  std::atomic<bool> pending_upload_{false};

  std::mt19937 random_;
  std::uniform_int_distribution<int> distribution_{1, 100};
};

}  // namespace crashpad
