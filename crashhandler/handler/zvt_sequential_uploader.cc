/*
 * Sends one crash report to two endpoints in turn and can write an upload's outcome to a text
 * file. Upload runs UploadToDestination twice, with a separate response string for each, and
 * returns only the first result. UploadToDestination maps the fields, rewinds the report's file,
 * builds the request and hands it to SendUploadRequest. logUploadResult shares no state with the
 * class; its signature matches UploadResultLog, so it can be passed in as one.
 */
#include "crashhandler/handler/zvt_sequential_uploader.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/flags/format.h"
#include "crashhandler/handler/minidump_to_upload_parameters.h"
#include "crashreport/file_io.h"
#include "crashreport/logging.h"
#include "platform/files/file_open.h"

namespace crashpad {
bool logUploadResult(const std::string& path, const CrashReportDatabase::Report& report,
                     bool success, const std::string* response) {
  CRASHPAD_LOG(INFO) << "The log file path is " << path;
  // Owner-only and never through a link: the record names the report and
  // carries the server's answer.
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kTruncate);
  if (!fd) {
    CRASHPAD_LOG(ERROR) << "failed to open " << path;
    return false;
  }
  CRASHPAD_LOG(INFO) << "successfully opened " << path;
  // The record is put together in memory first, so the file receives it in a single WriteAll call.
  std::string record;
  record += ZVT::format("Report ID from collection server: %s\n", report.id.c_str());
  record += ZVT::format("creation time: %ld\n", static_cast<long>(report.creation_time));
  record += ZVT::format("upload time: %ld\n", static_cast<long>(report.last_upload_attempt_time));
  record += ZVT::format("upload size: %llu\n", static_cast<unsigned long long>(report.total_size));
  record += ZVT::format("upload result: %s\n", success ? "Success" : "Failure");
  if (response != nullptr) record += ZVT::format("upload response: %s\n", response->c_str());
  const bool written = internal::WriteAll(fd.get(), record.data(), record.size());
  // Closed by hand rather than by the destructor, because a write error may surface only at close.
  // This runs even after a failed write, and either failure makes the result false.
  const bool closed = fd.close() == 0;
  if (!written || !closed) {
    CRASHPAD_LOG(ERROR) << "failed to write " << path;
    return false;
  }
  return true;
}

ZvtSequentialUploader::ZvtSequentialUploader(CrashReportDatabase* database,
                                             const std::string& upload_url,
                                             const ZvtUploadOptions& options, bool upload_gzip,
                                             bool identify_client_via_url,
                                             UploadResultLog result_log)
    : database_(database),
      result_log_(std::move(result_log)),
      upload_url_(upload_url),
      options_(options),
      upload_gzip_(upload_gzip),
      identify_client_via_url_(identify_client_via_url) {
  (void)database_;
}

UploadResult ZvtSequentialUploader::Upload(const CrashReportDatabase::UploadReport* report,
                                           const CrashUploadParameters& parameters,
                                           std::string* response_body) {
  const UploadResult backtrace = UploadToDestination(
      report, parameters, kCrashUploadDestinationBacktrace, upload_url_, response_body);
  // The second answer gets its own string: UploadToDestination clears the string it is given, so
  // sharing response_body would lose the first endpoint's answer.
  std::string sentry_response;
  const UploadResult sentry = UploadToDestination(report, parameters, kCrashUploadDestinationSentry,
                                                  options_.sentry_url, &sentry_response);
  CRASHPAD_LOG(INFO) << "Sequential Sentry upload result: "
                     << UploadResultName(static_cast<int>(sentry));
  return backtrace;
}

UploadResult ZvtSequentialUploader::UploadToDestination(
    const CrashReportDatabase::UploadReport* report, const CrashUploadParameters& parameters,
    CrashUploadDestination destination, const std::string& url, std::string* response_body) {
  // Cleared before any early return, so a failure that sends nothing leaves an empty answer and
  // not one from an earlier call.
  response_body->clear();
  const std::vector<std::string> file_fields = AttachmentNames(*report);
  bool hook_handled = false;
  const CrashUploadParameters fields =
      internal::BuildCrashUploadParameters(destination, parameters, file_fields, &hook_handled);
  // Only Sentry insists on a hook that accepted. For Backtrace a declined or unset hook is normal,
  // and the upload goes on with the fields as built.
  if (destination == kCrashUploadDestinationSentry && !hook_handled) {
    CRASHPAD_LOG(ERROR) << "Sequential Sentry upload requires application parameter mapping";
    return UploadResult::kFailure;
  }
  // Both uploads use the same report object and its one reader, so the position left by the first
  // must be reset before the second reads the file.
  if (report->Reader()->Seek(0, SEEK_SET) != 0) return UploadResult::kFailure;

  CrashUploadRequest request(upload_gzip_);
  request.AddTextFields(fields);
  // Set after the mapped fields so that the report's own id replaces any "sentry[event_id]" the
  // hook supplied.
  if (destination == kCrashUploadDestinationSentry)
    request.SetTextField("sentry[event_id]", report->uuid.ToStringWithoutDashes());
  if (!request.AddAttachments(*report)) return UploadResult::kFailure;
  request.AddMinidump(*report);
  // Passes the report's own parameters and not `fields`, in which the hook may have renamed keys
  // such as "prod".
  return SendUploadRequest(request, options_, url, identify_client_via_url_, parameters,
                           report->uuid, destination, "The HTTP response is: ", response_body);
}

}  // namespace crashpad
