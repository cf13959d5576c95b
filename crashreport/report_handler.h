// The smallest whole crash handler this library makes: an exception-server
// delegate that writes each crash as a report into the database, and an
// upload pass that sends the pending reports to a collection endpoint. The
// crashreport-handler program and the library's end-to-end tests and
// benchmarks run these; a full handler brings its own routing and upload
// rules.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/user_stream_data_source.h"
#include "crashreport/worker_thread.h"

namespace crashpad {

class HoldDeadline;
class MinidumpFileWriter;
class ProcessSnapshot;

// The report annotation naming each attachment left out of a report and
// why, "NAME: why" entries joined by "; ".
inline constexpr char kAttachmentsLeftOutAnnotation[] = "attachments-left-out";

// Copies the attachments (name to path; ReadAttachment with `limit` and
// `deadline`) into `report`, whose minidump `minidump` made of `snapshot`
// is written already. An attachment that cannot be stored, or whose copy
// could not be written (a full disk), is removed again, so that its space
// goes back to the rest of the report: the report is kept without it. The
// process annotation kAttachmentsLeftOutAnnotation of `snapshot` then says
// which were left out and why, and the minidump is written anew with it
// (without it, should that not fit either). False (logged) only when no
// minidump could be written anew.
bool AddAttachmentsToReport(const std::map<std::string, std::string>& attachments, int64_t limit,
                            const HoldDeadline& deadline, ProcessSnapshot* snapshot,
                            const MinidumpFileWriter& minidump,
                            CrashReportDatabase::NewReport* report);

class ReportWritingDelegate : public ExceptionHandlerServer::Delegate {
 public:
  // What became of one request.
  struct Outcome {
    bool written = false;
    UUID uuid;
    // CLOCK_REALTIME nanoseconds of the client's signal and of the moment
    // the report was finished.
    uint64_t signalTimeNanos = 0;
    uint64_t finishedTimeNanos = 0;
  };
  using ReportCallback = std::function<void(const Outcome&)>;

  // `database` must outlive the delegate. `processAnnotations` go into every
  // report; `attachments` (name to path) are copied into every report as
  // they are at the crash, each a regular file of at most
  // kAttachmentByteLimit bytes (ReadAttachment). The snapshot, the data
  // sources and the attachments of a report are gathered within
  // ClientHoldDeadlineMs() of the request; what is not gathered by then is
  // left out. `onReport` (may be empty) runs after each request, while the
  // client is still suspended.
  ReportWritingDelegate(CrashReportDatabase* database,
                        std::map<std::string, std::string> processAnnotations,
                        std::map<std::string, std::string> attachments, ReportCallback onReport);

  void AddUserStreamDataSource(std::unique_ptr<UserStreamDataSource> source) {
    userStreamSources_.push_back(std::move(source));
  }

  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials& peer,
                                    const ProcessSuspender& suspended) override;

  uint64_t reportsWritten() const { return written_.load(std::memory_order_acquire); }

 private:
  bool writeReport(pid_t pid, const ClientCrashRequest& request, const HoldDeadline& deadline,
                   Outcome* outcome, bool* forwardToSystem);

  CrashReportDatabase* database_;
  std::map<std::string, std::string> processAnnotations_;
  std::map<std::string, std::string> attachments_;
  ReportCallback onReport_;
  std::vector<std::unique_ptr<UserStreamDataSource>> userStreamSources_;
  std::atomic<uint64_t> written_{0};
};

// The text fields of a report's upload, from its minidump: the process
// annotations, then each module's simple annotations and string annotation
// objects (a key seen before keeps its first value), the annotation lists
// joined by newlines as "list_annotations", and the client id as "guid".
// Keys that name a file part of the upload are left out.
std::map<std::string, std::string> UploadFormFields(const ProcessSnapshot& minidump,
                                                    const std::vector<std::string>& fileParts);

// Uploads pending reports, oldest first, each as one multipart POST (gzip
// on) of its text fields, its minidump as "upload_file_minidump" named
// "<uuid>.dmp" and its attachments under their names. A 2xx answer
// completes the report with the answer's body as its id; with uploads
// disabled in the settings a report is skipped (kUploadsDisabled); a report
// whose minidump cannot be read is skipped (kPrepareForUploadFailed); a
// failed upload leaves it pending until its `maxAttempts`th attempt, when
// it is skipped (kUploadFailed). Each report's processing starts by
// recording the "file-limits" annotation in this process's own record.
class ReportUploader : public WorkerThread::Delegate {
 public:
  ReportUploader(CrashReportDatabase* database, std::string url, double timeoutSeconds = 15,
                 int maxAttempts = 3);

  void DoWork(const WorkerThread* thread) override;

  // One report: true when it was uploaded.
  bool UploadOne(const UUID& uuid);

  // Runs after each attempt's outcome was recorded: the report's id,
  // whether it was uploaded, and the collector's answer as a log line shows
  // it (ResponseBodyForLog), or else what happened ("skipped (reason N)",
  // "failed (status N), left pending").
  using UploadCallback = std::function<void(const UUID&, bool uploaded, const std::string& detail)>;
  void SetUploadCallback(UploadCallback callback) { onUpload_ = std::move(callback); }

 private:
  CrashReportDatabase* database_;
  std::string url_;
  double timeout_;
  int maxAttempts_;
  UploadCallback onUpload_;
};

}  // namespace crashpad
