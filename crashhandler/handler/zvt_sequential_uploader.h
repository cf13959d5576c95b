// Sequential dual upload: one report sent first to the crash-collection
// endpoint ("Backtrace", --url) and then to Sentry, for the reports the
// upload thread finds enrolled. Only the first upload's outcome is recorded
// in the database; the second one's is logged.
#pragma once

#include <functional>
#include <string>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/crash_upload_parameters.h"
#include "crashhandler/handler/zvt_upload_options.h"
#include "crashreport/database.h"

namespace crashpad {

// Writes one record of an upload's outcome into the file at `path`
// (created or truncated, owner-only, never through a symbolic link): the
// server's report id, creation time, upload time, size, "Success" or
// "Failure", and `response` when given. False (logged) when the file cannot
// be opened or written.
bool logUploadResult(const std::string& path, const CrashReportDatabase::Report& report,
                     bool success, const std::string* response);

using UploadResultLog =
    std::function<bool(const std::string& path, const CrashReportDatabase::Report& report,
                       bool success, const std::string* response)>;

class ZvtSequentialUploader {
 public:
  // `upload_url` and `options` are held by reference and must outlive the
  // uploader; `database` is kept for the result log's callers.
  ZvtSequentialUploader(CrashReportDatabase* database, const std::string& upload_url,
                        const ZvtUploadOptions& options, bool upload_gzip,
                        bool identify_client_via_url, UploadResultLog result_log);
  ZvtSequentialUploader(const ZvtSequentialUploader&) = delete;
  ZvtSequentialUploader& operator=(const ZvtSequentialUploader&) = delete;

  // Uploads to Backtrace, then to Sentry whatever the first result was;
  // returns the Backtrace result, with its answer in `response_body`.
  // `parameters` are the report's own (BreakpadHTTPFormParametersFromMinidump).
  UploadResult Upload(const CrashReportDatabase::UploadReport* report,
                      const CrashUploadParameters& parameters, std::string* response_body);

  // One upload of the report to `url`. A Sentry upload needs the
  // upload-parameter hook to map the fields (Failure otherwise, nothing
  // sent) and carries "sentry[event_id]", the report id without dashes.
  UploadResult UploadToDestination(const CrashReportDatabase::UploadReport* report,
                                   const CrashUploadParameters& parameters,
                                   CrashUploadDestination destination, const std::string& url,
                                   std::string* response_body);

 private:
  CrashReportDatabase* database_;
  UploadResultLog result_log_;
  const std::string& upload_url_;
  const ZvtUploadOptions& options_;
  const bool upload_gzip_;
  const bool identify_client_via_url_;
};

}  // namespace crashpad
