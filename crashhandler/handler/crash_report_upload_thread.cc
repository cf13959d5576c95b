/*
 * Uploads pending crash reports from a worker thread. ReportPending() queues a UUID under a mutex
 * and wakes the worker; each pass takes the whole queue, then, if watching is on, rescans the
 * database for other pending reports. A report passes the settings and rate-limit checks, is
 * claimed from the database, goes to the sequential uploader or to one endpoint picked by a random
 * draw, and has its outcome recorded. Two atomics cross threads: one says that work is
 * outstanding, the other cuts uploads short. Start() must come before queued reports are worked
 * on.
 */
#include "crashhandler/handler/crash_report_upload_thread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/minidump_to_upload_parameters.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashhandler/handler/zvt_sequential_uploader.h"
#include "crashreport/file_limits.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot_minidump.h"

namespace crashpad {
namespace {

// Seconds between the passes that rescan the database.
constexpr double kWorkInterval = 15 * 60;
// Least number of seconds between upload attempts while rate limiting is on.
constexpr time_t kUploadInterval = 60 * 60;
// An attempt time this far ahead is taken for a clock that was set back.
constexpr time_t kMaxClockSkew = 24 * 60 * 60;

// Shares used when the report carries no percentage annotation or one that does not parse: 10 for
// Backtrace and 0 for Sentry, so Sentry gets nothing unless the report asks for it.
constexpr int kDefaultBacktracePercentage = 10;
constexpr int kDefaultSentryPercentage = 0;

int percentageParameter(const CrashUploadParameters& parameters, const char* key, int fallback) {
  const auto it = parameters.find(key);
  if (it == parameters.end()) return fallback;
  return ParseUploadPercentage(std::string_view(it->second), fallback);
}

// The readable prefix as a signed 32-bit number, held to that range.
int parseSequentialPercentage(const CrashUploadParameters& parameters) {
  // Without the annotation the share is 0, which leaves the report to the single-endpoint routing.
  const auto it = parameters.find("SentrySequentialUploadPercentage");
  if (it == parameters.end()) return 0;
  // Clamped before the narrowing cast: 5000000000 becomes INT_MAX and so still enrols the report,
  // where a bare cast would change the number.
  return static_cast<int>(
      std::clamp<int64_t>(ParseAnnotationInteger(it->second), INT_MIN, INT_MAX));
}

// Works on its own copy of the options, so the caller's stay as they were. The flag is held by
// pointer, which is how a later Abort() reaches uploads that were given these options.
CrashReportUploadThread::Options withAbortFlag(CrashReportUploadThread::Options options,
                                               const std::atomic<bool>* flag) {
  options.zvt_upload_options.abort_flag = flag;
  return options;
}

}  // namespace

// Accepts an optional sign followed by digits alone and clamps to 0..100; null, empty text, a lone
// sign or any other character gives the fallback unclamped. "+250" gives 100, "-5" gives 0, and
// "12a" gives the fallback. For "1000000" the value stops growing at 1000, so a long run of digits
// cannot overflow.
int ParseUploadPercentage(const std::optional<std::string_view>& text, int fallback) {
  if (!text) return fallback;
  size_t i = 0;
  bool negative = false;
  if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) negative = (*text)[i++] == '-';
  if (i == text->size()) return fallback;
  int64_t value = 0;
  for (; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return fallback;
    // Every value past 100 clamps alike, so the number need not grow further.
    if (value <= 100) value = value * 10 + (c - '0');
  }
  return static_cast<int>(std::clamp<int64_t>(negative ? -value : value, 0, 100));
}

// Compares the UUID's first group modulo 100 with the percentage: a first group of 1234 gives 34,
// enrolled at 35 but not at 34. Percentages above 100 act like 100.
bool SequentialUploadEnrolled(const UUID& report_uuid, int percentage) {
  return static_cast<int>(report_uuid.FirstGroup() % 100) < percentage;
}

// Takes a plain int, so a number outside the enumeration is answered with "Unknown" instead of
// being cast to a result.
const char* UploadResultName(int result) {
  switch (result) {
    case static_cast<int>(UploadResult::kSuccess):
      return "Success";
    case static_cast<int>(UploadResult::kFailure):
      return "Failure";
    case static_cast<int>(UploadResult::kRetry):
      return "Retry";
    case static_cast<int>(UploadResult::kSkipped):
      return "Skipped";
  }
  return "Unknown";
}

// Lays the two shares end to end, Sentry first, and returns 2 for Sentry, 1 for Backtrace and 0
// for neither. With Sentry 20 and Backtrace 10, a draw of 20 gives 2, 25 gives 1 and 31 gives 0.
// The sum is capped at 100, so Backtrace loses whatever overlaps: 95 and 10 leave it only 96 to
// 100. Without a Sentry endpoint its share counts as 0 and Backtrace starts from the bottom.
int RouteUpload(int draw, int backtrace_percentage, int sentry_percentage,
                bool has_sentry_endpoint) {
  const int sentry = has_sentry_endpoint ? sentry_percentage : 0;
  if (draw <= sentry) return 2;
  if (draw <= std::min(sentry + backtrace_percentage, 100)) return 1;
  return 0;
}

// Only creates the worker; nothing runs until Start(). Without watching, the interval is
// indefinite, so passes come from DoWorkNow() and not from a timer.
CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database,
                                                 const std::string& url, const Options& options,
                                                 ProcessPendingReportsObservationCallback callback)
    : database_(database),
      url_(url),
      options_(withAbortFlag(options, &aborting_)),
      callback_(std::move(callback)),
      thread_(std::make_unique<WorkerThread>(
          options.watch_pending_reports ? kWorkInterval : WorkerThread::kIndefiniteWait, this,
          "CrashUpload")),
      random_(static_cast<uint32_t>(std::time(nullptr))) {}

// The worker calls back into this object, so it is stopped before the members are destroyed.
CrashReportUploadThread::~CrashReportUploadThread() { Stop(); }

// With watching on, the first pass has no delay and picks up reports left pending by earlier runs;
// otherwise the worker waits to be woken.
void CrashReportUploadThread::Start() {
  thread_->Start(options_.watch_pending_reports ? 0 : WorkerThread::kIndefiniteWait);
}

void CrashReportUploadThread::Stop() { thread_->Stop(); }

// The flag is raised before the stop so that an upload in progress can see it while Stop() is
// under way; in the reverse order it would be set only after Stop() had returned.
void CrashReportUploadThread::Abort() {
  aborting_.store(true, std::memory_order_release);
  thread_->Stop();
}

// The UUID is queued and the flag set before the worker is woken, so the pass finds the report and
// a waiter sees the work as outstanding. If the worker is not running, the UUID stays queued for a
// later pass.
void CrashReportUploadThread::ReportPending(const UUID& report_uuid) {
  {
    std::lock_guard<TVQ::Mutex> lock(pending_mutex_);
    known_pending_report_uuids_.push_back(report_uuid);
  }
  pending_upload_.store(true, std::memory_order_release);
  CRASHPAD_LOG(INFO) << "Crash report " << report_uuid.ToString() << " is pending.";
  if (thread_->is_running()) {
    CRASHPAD_LOG(INFO) << "The upload worker thread is running.";
    thread_->DoWorkNow();
  }
}

// Polls in steps of 100 ms, so the wait is rounded up: 250 sleeps three times, about 300 ms. A
// timeout of 0 only checks the flag. Running out of time cancels nothing.
bool CrashReportUploadThread::WaitForPendingUpload(int timeout_ms) {
  int remaining = timeout_ms;
  while (pending_upload_.load(std::memory_order_acquire) && remaining > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    remaining -= 100;
  }
  // Read once more, since the pass may have ended during the last sleep.
  if (!pending_upload_.load(std::memory_order_acquire)) return true;
  CRASHPAD_LOG(ERROR) << "uploading report time out after " << timeout_ms << "milliseconds";
  return false;
}

// A fixed seed makes the sequence of routing draws repeatable; the constructor seeds from the
// clock.
void CrashReportUploadThread::SeedRoutingForTesting(uint32_t seed) { random_.seed(seed); }

// The flag is cleared however the pass ended, so WaitForPendingUpload() returning true means that
// a pass is over, not that a report was sent.
void CrashReportUploadThread::DoWork(const WorkerThread*) {
  ProcessPendingReports();
  pending_upload_.store(false, std::memory_order_release);
}

void CrashReportUploadThread::ProcessPendingReports() {
  std::vector<UUID> taken;
  {
    // Swapping the list out keeps the lock short: ReportPending() need not wait while reports are
    // uploaded.
    std::lock_guard<TVQ::Mutex> lock(pending_mutex_);
    taken.swap(known_pending_report_uuids_);
  }
  // The destructor runs the callback on every way out of this method, the early returns included.
  struct Observe {
    const ProcessPendingReportsObservationCallback& callback;
    ~Observe() {
      if (callback) callback();
    }
  } observe{callback_};

  for (const UUID& uuid : taken) {
    CrashReportDatabase::Report report;
    // A UUID that the database cannot look up is passed over, and the rest of the queue still gets
    // its turn.
    if (database_->LookUpCrashReport(uuid, &report) != CrashReportDatabase::kNoError) continue;
    ProcessPendingReport(report);
    // Checked after the report, so a queued report that was started is finished with before the
    // pass ends.
    if (!thread_->is_running() || aborting_.load(std::memory_order_acquire)) {
      CRASHPAD_LOG(INFO) << "The upload worker thread has exited.";
      return;
    }
  }

  if (!options_.watch_pending_reports) return;
  std::vector<CrashReportDatabase::Report> reports;
  if (database_->GetPendingReports(&reports) != CrashReportDatabase::kNoError) return;
  for (const CrashReportDatabase::Report& report : reports) {
    // Reports from the queue had their turn above; some may still be pending, and without this
    // check they would be tried twice in one pass.
    if (std::find(taken.begin(), taken.end(), report.uuid) != taken.end()) continue;
    if (!thread_->is_running() || aborting_.load(std::memory_order_acquire)) return;
    ProcessPendingReport(report);
  }
}

void CrashReportUploadThread::ProcessPendingReport(const CrashReportDatabase::Report& report) {
  RecordFileLimitsAnnotation();
  CRASHPAD_LOG(INFO) << "Start process pending report " << report.uuid.ToString();

  // An explicit request by the user bypasses both this setting and the rate limit below.
  if (!report.upload_explicitly_requested) {
    bool enabled = false;
    if (!database_->GetSettings()->GetUploadsEnabled(&enabled) || !enabled) {
      database_->SkipReportUpload(report.uuid, CrashSkippedReason::kUploadsDisabled);
      CRASHPAD_LOG(WARNING) << "Skip because uploading is disabled";
      return;
    }
  }

  if (!report.upload_explicitly_requested && options_.rate_limit) {
    time_t last = 0;
    // A last attempt time of 0 counts as no attempt yet and does not hold the report back.
    if (database_->GetSettings()->GetLastUploadAttemptTime(&last) && last != 0) {
      const time_t now = std::time(nullptr);
      std::optional<CrashSkippedReason> reason;
      // With the last attempt at 10:00, a report at 10:59 is throttled and one at 11:00 goes on. A
      // last attempt that lies in the future by less than a day skips the report as unexpected
      // time; one further ahead is ignored and the upload goes on.
      if (now >= last) {
        if (now - last < kUploadInterval) reason = CrashSkippedReason::kUploadThrottled;
      } else if (last - now < kMaxClockSkew) {
        reason = CrashSkippedReason::kUnexpectedTime;
      }
      if (reason) {
        database_->SkipReportUpload(report.uuid, *reason);
        CRASHPAD_LOG(WARNING) << "Skip because option --no-rate-limit is not set";
        return;
      }
    }
  }

  std::unique_ptr<const CrashReportDatabase::UploadReport> upload_report;
  switch (database_->GetReportForUploading(report.uuid, &upload_report)) {
    case CrashReportDatabase::kNoError:
      break;
    // Nothing is recorded here, since another holder may be working on the report or may have
    // removed it.
    case CrashReportDatabase::kBusyError:
    case CrashReportDatabase::kReportNotFound:
      CRASHPAD_LOG(WARNING) << "Skip because uploading is processed elsewhere";
      return;
    case CrashReportDatabase::kFileSystemError:
    case CrashReportDatabase::kDatabaseError:
      database_->SkipReportUpload(report.uuid, CrashSkippedReason::kDatabaseError);
      CRASHPAD_LOG(WARNING) << "Skip because of database or file access errors";
      return;
    case CrashReportDatabase::kCannotRequestUpload:
      CRASHPAD_LOG(FATAL) << "NOTREACHED hit. ";
      return;
  }

  std::string response_body;
  const UploadResult result = UploadReport(upload_report.get(), &response_body);
  const UUID uuid = report.uuid;
  // Success is tested first: an upload that completed is recorded even when an abort came in
  // meanwhile.
  if (result != UploadResult::kSuccess && aborting_.load(std::memory_order_acquire)) {
    // Cut off by the handler's end, not refused by the endpoint: released
    // without an outcome, the report stays pending.
    upload_report.reset();
    CRASHPAD_LOG(WARNING) << "the upload of " << uuid.ToString()
                          << " was aborted; the report stays pending";
    return;
  }
  switch (result) {
    case UploadResult::kSuccess:
      database_->RecordUploadComplete(std::move(upload_report), response_body);
      break;
    // The unsuccessful outcomes release the upload report before marking the report as skipped;
    // success hands it over to the database instead.
    case UploadResult::kFailure:
      upload_report.reset();
      database_->SkipReportUpload(uuid, CrashSkippedReason::kPrepareForUploadFailed);
      break;
    // Despite its name, this result does not queue the report again here: it is recorded as
    // skipped with kUploadFailed.
    case UploadResult::kRetry:
      upload_report.reset();
      database_->SkipReportUpload(uuid, CrashSkippedReason::kUploadFailed);
      break;
    case UploadResult::kSkipped:
      upload_report.reset();
      database_->SkipReportUpload(uuid, CrashSkippedReason::kUploadThrottled);
      break;
  }
  // Reached only after an upload attempt with a recorded outcome; reports skipped by the checks
  // above and aborted ones do not run the hook.
  RunUploadResultHook(static_cast<unsigned long>(result));
}

UploadResult CrashReportUploadThread::UploadReport(const CrashReportDatabase::UploadReport* report,
                                                   std::string* response_body) {
  FileReader* reader = report->Reader();
  // The position is kept because the minidump is read through once for its parameters and must be
  // sent from the same place afterwards.
  const FileOffset start = reader->Seek(0, SEEK_CUR);
  if (start < 0) return UploadResult::kFailure;

  // The report's own parameters; an unreadable minidump is still sent, with
  // none.
  CrashUploadParameters parameters;
  {
    std::string bytes;
    char buffer[65536];
    ssize_t got;
    while ((got = reader->Read(buffer, sizeof(buffer))) > 0)
      bytes.append(buffer, static_cast<size_t>(got));
    ProcessSnapshotMinidump minidump;
    std::string error;
    // A result of 0 means the end of the file; after a read error the partial bytes are not parsed
    // and the parameters stay empty.
    if (got == 0 && minidump.Initialize(bytes, &error))
      parameters = BreakpadHTTPFormParametersFromMinidump(&minidump);
  }

  const std::string uuid = report->uuid.ToString();
  // Decided before the random routing: an enrolled report goes through the sequential uploader and
  // takes no draw.
  if (options_.zvt_upload_options.sequential_dual_upload) {
    const int percentage = parseSequentialPercentage(parameters);
    // The UUID stays with the report, so every attempt decides alike.
    if (SequentialUploadEnrolled(report->uuid, percentage)) {
      if (reader->Seek(start, SEEK_SET) != start) return UploadResult::kFailure;
      ZvtSequentialUploader uploader(database_, url_, options_.zvt_upload_options,
                                     options_.upload_gzip, options_.identify_client_via_url,
                                     logUploadResult);
      return uploader.Upload(report, parameters, response_body);
    }
  }

  const int backtrace =
      percentageParameter(parameters, "UploadPercentage", kDefaultBacktracePercentage);
  // Drawn anew for each attempt, unlike the sequential enrolment, so the same report may be routed
  // differently another time.
  const int draw = distribution_(random_);
  const int sentry_requested =
      percentageParameter(parameters, "SentryUploadPercentage", kDefaultSentryPercentage);
  const bool has_sentry = !options_.sentry_url.empty();
  // Used for the log lines only; RouteUpload() gets the requested share and drops it itself when
  // there is no endpoint.
  const int sentry = has_sentry ? sentry_requested : 0;
  const int route = RouteUpload(draw, backtrace, sentry_requested, has_sentry);
  if (route == 0) {
    CRASHPAD_LOG(INFO) << "Upload routing: uuid=" << uuid << ", Backtrace=" << backtrace
                       << "%, Sentry=" << sentry << "% (selection=" << draw
                       << ") skipped because it exceeded the combined backend "
                       << "percentage.";
    // The caller records this as kUploadThrottled, so a report outside both shares is marked as
    // skipped.
    return UploadResult::kSkipped;
  }
  const CrashUploadDestination destination =
      route == 2 ? kCrashUploadDestinationSentry : kCrashUploadDestinationBacktrace;
  const char* reason = route == 2   ? "selection is in the Sentry range"
                       : has_sentry ? "selection is in the Backtrace range"
                                    : "no Sentry endpoint is configured";
  CRASHPAD_LOG(INFO) << "Upload routing: Backtrace=" << backtrace << "%, Sentry=" << sentry
                     << "% (selection=" << draw << ") chose "
                     << CrashUploadDestinationName(destination) << " because " << reason << ".";
  const std::string& target_url = route == 2 ? options_.sentry_url : url_;

  bool mapped = false;
  CrashUploadParameters fields = internal::BuildCrashUploadParameters(
      destination, parameters, AttachmentNames(*report), &mapped);
  // Sentry gets only the fields mapped for it: the report's own annotations
  // carry the client's token and other values meant for the collection
  // endpoint alone.
  if (destination == kCrashUploadDestinationSentry && !mapped) {
    CRASHPAD_LOG(WARNING) << "Sentry upload parameters are not mapped; no text field is sent";
    fields.clear();
  }
  // The parameter pass above left the reader at the end; without going back, the minidump would be
  // sent from there.
  if (reader->Seek(start, SEEK_SET) != start) return UploadResult::kFailure;

  CrashUploadRequest request(options_.upload_gzip);
  request.AddTextFields(fields);
  if (!request.AddAttachments(*report)) return UploadResult::kFailure;
  // Looks at the report's own parameters and not at the fields to send, which may have been mapped
  // or cleared for Sentry.
  if (!CrashUploadFormatIsMinidump(parameters)) {
    CRASHPAD_LOG(ERROR) << "Unknown upload format";
    return UploadResult::kFailure;
  }
  request.AddMinidump(*report);
  return SendUploadRequest(request, options_.zvt_upload_options, target_url,
                           options_.identify_client_via_url, parameters, report->uuid, destination,
                           "The HTTP repsponse is: ", response_body);
}

// A transport that cannot be created gives kFailure, a send that fails gives kRetry, and the
// caller records the two under different skip reasons. The URL is taken by value because it may be
// extended here without changing the caller's.
UploadResult SendUploadRequest(CrashUploadRequest& request, const ZvtUploadOptions& options,
                               std::string url, bool identify_client_via_url,
                               const CrashUploadParameters& parameters, const UUID& uuid,
                               CrashUploadDestination destination, const char* response_label,
                               std::string* response_body) {
  std::unique_ptr<HTTPTransport> transport = request.CreateTransport(options);
  if (!transport) return UploadResult::kFailure;
  // The identifying query is built from the report's own parameters, so it is added for Backtrace
  // alone and those values stay out of a Sentry URL.
  if (destination == kCrashUploadDestinationBacktrace && identify_client_via_url)
    url = AppendClientIdentifyingQuery(url, parameters);
  return SendCrashUpload(transport.get(), url, uuid, destination, response_label, response_body)
             ? UploadResult::kSuccess
             : UploadResult::kRetry;
}

}  // namespace crashpad
