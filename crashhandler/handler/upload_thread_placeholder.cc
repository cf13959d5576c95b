// Stand-in definitions of the upload thread and the upload options, so that
// the handler's main function links before their own implementation is in.
#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/zvt_upload_options.h"
#include "crashreport/logging.h"

namespace crashpad {

// Only sequential mode has requirements: both URLs non-empty and the rate limit off. Any other
// configuration passes unchecked, even with empty URLs.
bool ZvtUploadOptions::Validate(const std::string& upload_url, bool rate_limit) const {
  if (!sequential_dual_upload) return true;
  if (!upload_url.empty() && !sentry_url.empty() && !rate_limit) return true;
  CRASHPAD_LOG(ERROR) << "Sequential uploads require both URLs and --no-rate-limit";
  return false;
}

// Sequential mode sends two requests one after the other, each limited to 60 seconds by
// kCrashUploadTimeoutSeconds: 2 * 60,000 ms plus 1,000 ms gives 121,000.
int ZvtUploadOptions::PendingUploadTimeoutMs() const {
  return sequential_dual_upload ? 121000 : 60000;
}

// A factory that is set has the final word: if it returns null, the library's transport is not
// tried instead, so callers must handle null.
std::unique_ptr<HTTPTransport> ZvtUploadOptions::CreateTransport() const {
  return transport_factory ? transport_factory() : HTTPTransport::Create();
}

const char* UploadResultName(int) { return "Unknown"; }

int RouteUpload(int, int, int, bool) { return 0; }

// Only stores its arguments; no thread is started, which is why the destructor has nothing to stop
// or join.
CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database,
                                                 const std::string& url, const Options& options,
                                                 ProcessPendingReportsObservationCallback callback)
    : database_(database), url_(url), options_(options), callback_(std::move(callback)) {}

CrashReportUploadThread::~CrashReportUploadThread() = default;
void CrashReportUploadThread::Start() {}
void CrashReportUploadThread::Stop() {}
void CrashReportUploadThread::ReportPending(const UUID&) {}
bool CrashReportUploadThread::WaitForPendingUpload(int) { return true; }
void CrashReportUploadThread::SeedRoutingForTesting(uint32_t) {}
void CrashReportUploadThread::DoWork(const WorkerThread*) {}
void CrashReportUploadThread::ProcessPendingReports() {}
void CrashReportUploadThread::ProcessPendingReport(const CrashReportDatabase::Report&) {}
// Makes no request and leaves the response string untouched.
UploadResult CrashReportUploadThread::UploadReport(const CrashReportDatabase::UploadReport*,
                                                   std::string*) {
  return UploadResult::kFailure;
}

}  // namespace crashpad
