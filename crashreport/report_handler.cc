/*
 * Turns a crash request into a stored report and later sends stored reports to a collector.
 * HandleException takes a snapshot of the suspended client, writes it as a minidump, adds the
 * attachments and finishes the report in the database, with one hold deadline for the gathering.
 * The uploader works from the database: it claims a pending report, rebuilds the form fields from
 * the minidump and posts them with the files. A report's handle is moved into the database call
 * that records its outcome, so nothing may use the handle afterwards.
 */
#include "crashreport/report_handler.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "crashreport/crashpad_info_layout.h"
#include "crashreport/file_io.h"
#include "crashreport/file_limits.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/http_multipart_builder.h"
#include "crashreport/http_transport.h"
#include "crashreport/logging.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/process_snapshot_linux.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/upload_form_fields.h"
#include "crashreport/version.h"

namespace crashpad {
namespace {

// Wall-clock time, so that it can be compared with the signal time sent by the client. The seconds
// are widened before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t realtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

ReportWritingDelegate::ReportWritingDelegate(CrashReportDatabase* database,
                                             std::map<std::string, std::string> processAnnotations,
                                             std::map<std::string, std::string> attachments,
                                             ReportCallback onReport)
    : database_(database),
      processAnnotations_(std::move(processAnnotations)),
      attachments_(std::move(attachments)),
      onReport_(std::move(onReport)) {}

ClientCrashAnswer ReportWritingDelegate::HandleException(const ClientCrashRequest& request,
                                                         const PeerCredentials&,
                                                         const ProcessSuspender& suspended) {
  // Taken first, so that the snapshot, the data sources and the attachments draw on one allowance
  // of time.
  const HoldDeadline deadline = HoldDeadline::ForRequestTakenNow();
  ClientCrashAnswer answer;
  Outcome outcome;
  outcome.signalTimeNanos = request.requestTimeNanos;
  // Stays true unless a snapshot says otherwise, so a crash that could not be read is still
  // forwarded to the system.
  bool forward = true;
  if (suspended.threads().empty()) {
    // The request names this process (or one that vanished): nothing holds
    // still to be read.
    CRASHPAD_LOG(ERROR) << "crash request of pid " << request.pid << " with no suspended thread";
    answer.result = 1;
  } else if (!writeReport(request.pid, request, deadline, &outcome, &forward)) {
    answer.result = 1;
  }
  answer.forwardToSystem = forward ? 1 : 0;
  if (outcome.written) written_.fetch_add(1, std::memory_order_acq_rel);
  if (onReport_) onReport_(outcome);
  return answer;
}

// Returns true when nothing failed, which is not the same as a report written: when the client has
// the handler disabled, it is true while `outcome->written` stays false. `forwardToSystem` is set
// as soon as the snapshot is read, so later failures keep the client's choice.
bool ReportWritingDelegate::writeReport(pid_t pid, const ClientCrashRequest& request,
                                        const HoldDeadline& deadline, Outcome* outcome,
                                        bool* forwardToSystem) {
  ProcessSnapshotLinux snapshot;
  std::string error;
  if (!snapshot.Initialize(pid, &request, &error, deadline)) {
    CRASHPAD_LOG(ERROR) << "snapshot of pid " << pid << " failed: " << error;
    return false;
  }
  *forwardToSystem = snapshot.SystemCrashForwarding() !=
                     static_cast<uint8_t>(CrashpadSystemCrashForwarding::kDisabled);
  if (snapshot.HandlerBehavior() == static_cast<uint8_t>(CrashpadHandlerBehavior::kDisabled))
    return true;

  std::unique_ptr<CrashReportDatabase::NewReport> report;
  if (database_->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) {
    CRASHPAD_LOG(ERROR) << "no new report in " << database_->DatabasePath();
    return false;
  }
  snapshot.SetAnnotationsSimpleMap(processAnnotations_);
  UUID clientId;
  if (database_->GetSettings()->GetClientID(&clientId)) {
    snapshot.SetClientID(clientId);
  }
  snapshot.SetReportID(report->ReportID());

  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  // The sources run before the attachments under the same deadline, so a slow source leaves the
  // attachments less time or none.
  writer.AddUserStreams(userStreamSources_, &snapshot, deadline);
  // The minidump is written before the attachments, so they cannot take the room it needs.
  if (!writer.WriteEverything(report->Writer()->fd(), &error)) {
    CRASHPAD_LOG(ERROR) << "minidump of pid " << pid << " not written: " << error;
    return false;
  }
  if (!AddAttachmentsToReport(attachments_, kAttachmentByteLimit, deadline, &snapshot, writer,
                              report.get()))
    return false;
  if (database_->FinishedWritingCrashReport(std::move(report), &outcome->uuid) !=
      CrashReportDatabase::kNoError) {
    CRASHPAD_LOG(ERROR) << "report of pid " << pid << " not finished";
    return false;
  }
  // Reached only once the database has accepted the report; after an earlier return the outcome
  // still says that none was written.
  outcome->finishedTimeNanos = realtimeNanos();
  outcome->written = true;
  return true;
}

bool AddAttachmentsToReport(const std::map<std::string, std::string>& attachments, int64_t limit,
                            const HoldDeadline& deadline, ProcessSnapshot* snapshot,
                            const MinidumpFileWriter& minidump,
                            CrashReportDatabase::NewReport* report) {
  std::string leftOut;
  const auto leaveOut = [&leftOut](const std::string& name, const std::string& why) {
    CRASHPAD_LOG(WARNING) << "attachment " << name << " left out of the report: " << why;
    leftOut += (leftOut.empty() ? "" : "; ") + name + ": " + why;
  };
  for (const auto& [name, path] : attachments) {
    FileWriter* attachment = report->AddAttachment(name);
    if (attachment == nullptr) {
      // errno is saved first, since building the strings may overwrite it.
      const int error = errno;
      leaveOut(name, std::string("not stored: ") + std::strerror(error));
      continue;
    }
    const AttachmentRead read = ReadAttachment(name, path, limit, deadline, attachment);
    // Only a failed write counts as left out. An attachment cut at the limit or the deadline, or
    // refused as not a regular file, stays in the report with whatever was copied, perhaps
    // nothing.
    if (read.status != AttachmentRead::Status::kWriteFailed) continue;
    // What was written of it would take the room the metadata needs.
    report->RemoveAttachment(name);
    leaveOut(name, "write failed after " + std::to_string(read.copied) + " of " +
                       std::to_string(read.size) + " bytes: " + std::strerror(read.error));
  }
  if (leftOut.empty()) return true;

  // Kept whole, because the fallback below has to put back exactly the annotations the first
  // minidump had.
  const std::map<std::string, std::string> before = snapshot->AnnotationsSimpleMap();
  std::map<std::string, std::string> annotated = before;
  annotated[kAttachmentsLeftOutAnnotation] = leftOut;
  snapshot->SetAnnotationsSimpleMap(std::move(annotated));
  std::string error;
  if (report->RestartMinidump() && minidump.WriteEverything(report->Writer()->fd(), &error))
    return true;
  CRASHPAD_LOG(ERROR) << "minidump with the " << kAttachmentsLeftOutAnnotation
                      << " annotation not written (" << error << "), written without it";
  // The second try drops the annotation: on a full disk the smaller minidump, which fitted before,
  // may still be written.
  snapshot->SetAnnotationsSimpleMap(before);
  if (report->RestartMinidump() && minidump.WriteEverything(report->Writer()->fd(), &error))
    return true;
  CRASHPAD_LOG(ERROR) << "minidump not written anew: " << error;
  return false;
}

std::map<std::string, std::string> UploadFormFields(const ProcessSnapshot& minidump,
                                                    const std::vector<std::string>& fileParts) {
  std::map<std::string, std::string> fields = FormFieldsFromSnapshot(minidump);
  // Done last, on the merged fields, so that a clash is caught whichever source the key came from:
  // with an attachment `log`, an annotation `log` is dropped and the file keeps the name.
  RemoveReservedFileFields(&fields, fileParts);
  return fields;
}

ReportUploader::ReportUploader(CrashReportDatabase* database, std::string url,
                               double timeoutSeconds, int maxAttempts)
    : database_(database),
      url_(std::move(url)),
      timeout_(timeoutSeconds),
      maxAttempts_(maxAttempts) {}

void ReportUploader::DoWork(const WorkerThread* thread) {
  std::vector<CrashReportDatabase::Report> pending;
  if (database_->GetPendingReports(&pending) != CrashReportDatabase::kNoError) return;
  for (const CrashReportDatabase::Report& report : pending) {
    // Checked between reports, so a stop still waits for the upload in progress. A null `thread`
    // means a direct call, which goes through the whole list.
    if (thread != nullptr && !thread->is_running()) return;
    UploadOne(report.uuid);
  }
}

bool ReportUploader::UploadOne(const UUID& uuid) {
  RecordFileLimitsAnnotation();
  std::unique_ptr<const CrashReportDatabase::UploadReport> report;
  // Busy (another uploader has it) or gone: nothing to do here.
  if (database_->GetReportForUploading(uuid, &report, true) != CrashReportDatabase::kNoError)
    return false;
  // Moves `report` away, so this has to be the last use of it; returning false lets a caller end
  // with `return skip(...)`.
  auto skip = [&](CrashSkippedReason reason) {
    database_->SkipReportUpload(std::move(report), reason);
    if (onUpload_)
      onUpload_(uuid, false, "skipped (reason " + std::to_string(static_cast<int>(reason)) + ")");
    return false;
  };
  bool enabled = false;
  // Settings that cannot be read count as uploads disabled.
  if (!database_->GetSettings()->GetUploadsEnabled(&enabled) || !enabled)
    return skip(CrashSkippedReason::kUploadsDisabled);

  ProcessSnapshotMinidump minidump;
  std::string error;
  if (!minidump.InitializeFromFile(report->file_path, &error)) {
    CRASHPAD_LOG(ERROR) << "report " << uuid.ToString() << " unreadable: " << error;
    return skip(CrashSkippedReason::kPrepareForUploadFailed);
  }
  std::vector<std::string> fileParts;
  for (const auto& [name, reader] : report->GetAttachments()) fileParts.push_back(name);

  HTTPMultipartBuilder builder;
  builder.SetGzipEnabled(true);
  for (const auto& [key, value] : UploadFormFields(minidump, fileParts))
    builder.SetFormData(key, value);
  // The readers belong to `report`, which therefore has to stay alive until the request has been
  // sent.
  builder.SetFileAttachment(kMinidumpFileField, uuid.ToString() + ".dmp", report->Reader(),
                            "application/octet-stream");
  for (const auto& [name, reader] : report->GetAttachments())
    builder.SetFileAttachment(name, name, reader, "application/octet-stream");

  std::unique_ptr<HTTPTransport> transport = HTTPTransport::Create();
  std::unique_ptr<HTTPBodyStream> body = builder.GetBodyStream();
  if (!transport || !body) return skip(CrashSkippedReason::kPrepareForUploadFailed);
  HTTPHeaders headers;
  builder.PopulateContentHeaders(&headers);
  for (const auto& [name, value] : headers) transport->SetHeader(name, value);
  transport->SetHeader("User-Agent", UserAgent());
  transport->SetURL(url_);
  transport->SetTimeout(timeout_);
  transport->SetBodyStream(std::move(body));
  std::string response;
  if (transport->ExecuteSynchronously(&response)) {
    database_->RecordUploadComplete(std::move(report), response);
    if (onUpload_)
      onUpload_(uuid, true, ResponseBodyForLog(response, transport->response_body_length()));
    return true;
  }
  CRASHPAD_LOG(WARNING) << "upload of report " << uuid.ToString() << " failed (status "
                        << transport->response_status() << ", attempt " << report->upload_attempts
                        << ")";
  // The count includes the attempt just made: with `maxAttempts` 2, the first failure has 1 and
  // leaves the report pending, the second has 2 and skips it.
  if (report->upload_attempts >= maxAttempts_) return skip(CrashSkippedReason::kUploadFailed);
  const int status = transport->response_status();
  // Released without a final outcome, the report stays pending for a later pass. This comes before
  // the callback, so the report is no longer held when that runs.
  report.reset();
  if (onUpload_)
    onUpload_(uuid, false, "failed (status " + std::to_string(status) + "), left pending");
  return false;
}

}  // namespace crashpad
