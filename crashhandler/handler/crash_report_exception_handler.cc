#include "crashhandler/handler/crash_report_exception_handler.h"

#include <optional>
#include <utility>
#include <vector>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/minidump_to_upload_parameters.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/file_io.h"
#include "crashreport/file_limits.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/logging.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/process_snapshot_linux.h"
#include "crashreport/process_suspender.h"
#include "crashreport/report_handler.h"
#include "platform/process/process_info.h"

namespace crashpad {
namespace {

std::string cut(const std::string& text) {
  return text.size() > kHandlerAnnotationMaxLength ? text.substr(0, kHandlerAnnotationMaxLength)
                                                   : text;
}

// While a client's minidump is written, the handler's own dictionary also
// carries every simple annotation written into it, so that a crash of the
// handler in the middle of it reports them. The dictionary gets back what
// it held once the report is done: the next report must not see them.
class ScopedOwnAnnotationCopy {
 public:
  ScopedOwnAnnotationCopy() = default;
  ScopedOwnAnnotationCopy(const ScopedOwnAnnotationCopy&) = delete;
  ScopedOwnAnnotationCopy& operator=(const ScopedOwnAnnotationCopy&) = delete;

  ~ScopedOwnAnnotationCopy() {
    CrashpadInfo* info = CrashpadInfo::instance();
    for (const auto& [key, previous] : previous_) {
      if (previous)
        info->setSimpleAnnotation(key, *previous);
      else
        info->clearSimpleAnnotation(key);
    }
  }

  void copy(const std::string& key, const std::string& value) {
    if (key.empty()) return;
    CrashpadInfo* info = CrashpadInfo::instance();
    const std::string cutKey = cut(key);
    if (!previous_.count(cutKey)) previous_.emplace(cutKey, info->simpleAnnotation(cutKey));
    info->setSimpleAnnotation(cutKey, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> previous_;
};

// The largest attachment a report keeps: "UploadAttachmentKiloByteLimit"
// of the handler's own annotations in kilobytes of 1,000 bytes, else
// kAttachmentByteLimit.
int64_t AttachmentByteLimit() { return UploadAttachmentByteLimit().value_or(kAttachmentByteLimit); }

thread_local pid_t t_crashProcessId = 0;

// Publishes the crashed process's id on this thread while it lives.
class ScopedCrashProcessId {
 public:
  explicit ScopedCrashProcessId(pid_t pid) : previous_(t_crashProcessId) { t_crashProcessId = pid; }
  ~ScopedCrashProcessId() { t_crashProcessId = previous_; }
  ScopedCrashProcessId(const ScopedCrashProcessId&) = delete;
  ScopedCrashProcessId& operator=(const ScopedCrashProcessId&) = delete;

 private:
  const pid_t previous_;
};

}  // namespace

pid_t CurrentCrashProcessId() { return t_crashProcessId; }

std::string ExceptionBehaviorName(int behavior) {
  const int basic = behavior & ~kMachExceptionCodes;
  std::string name;
  switch (basic) {
    case kExceptionDefault:
      name = "EXCEPTION_DEFAULT";
      break;
    case kExceptionState:
      name = "EXCEPTION_STATE";
      break;
    case kExceptionStateIdentity:
      name = "EXCEPTION_STATE_IDENTITY";
      break;
    default:
      name = std::to_string(basic);
      break;
  }
  if (behavior & kMachExceptionCodes) name += "|MACH_EXCEPTION_CODES";
  return name;
}

CrashReportExceptionHandler::CrashReportExceptionHandler(
    CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
    const std::map<std::string, std::string>* process_annotations,
    const std::map<std::string, std::string>* attachments,
    const UserStreamDataSources* user_stream_data_sources)
    : database_(database),
      upload_thread_(upload_thread),
      process_annotations_(process_annotations),
      attachments_(attachments),
      user_stream_data_sources_(user_stream_data_sources) {}

ClientCrashAnswer CrashReportExceptionHandler::HandleException(const ClientCrashRequest& request,
                                                               const PeerCredentials& peer,
                                                               const ProcessSuspender& suspended) {
  // A request without a process and thread is the behaviour without
  // identity, which is rejected.
  const bool identity = request.pid > 0 && request.tid > 0;
  const int behavior = (identity ? kExceptionStateIdentity : kExceptionState) | kMachExceptionCodes;
  const uint64_t codes[] = {static_cast<uint64_t>(static_cast<uint32_t>(request.signo)),
                            static_cast<uint64_t>(static_cast<uint32_t>(request.code)),
                            request.faultAddress};
  bool forward = true;
  const int result = CatchMachException(behavior, request.tid, request.pid, kExcCrash, codes, 3,
                                        peer.pid, request, suspended, &forward);
  ClientCrashAnswer answer;
  answer.result = result;
  answer.forwardToSystem = forward ? 1 : 0;
  return answer;
}

int CrashReportExceptionHandler::CatchMachException(int behavior, pid_t thread, pid_t task,
                                                    int exception, const uint64_t* codes,
                                                    int code_count, pid_t sender_pid,
                                                    const ClientCrashRequest& request,
                                                    const ProcessSuspender& suspended,
                                                    bool* forward_to_system) {
  (void)codes;
  (void)code_count;
  // The client is held from here until the answer: its snapshot, the data
  // sources and the attachments share this one deadline.
  const HoldDeadline deadline = HoldDeadline::ForRequestTakenNow();
  *forward_to_system = true;
  RecordFileLimitsAnnotation();

  const int basic = behavior & ~kMachExceptionCodes;
  if (basic == kExceptionState || thread <= 0 || task <= 0) {
    CRASHPAD_LOG(ERROR) << "unexpected exception behavior " << ExceptionBehaviorName(behavior)
                        << ", rejecting";
    return kKernFailure;
  }
  if (behavior != (kExceptionStateIdentity | kMachExceptionCodes)) {
    CRASHPAD_LOG(WARNING) << "unexpected exception behavior " << ExceptionBehaviorName(behavior)
                          << ", proceeding";
  }

  if (task == ZVT::platform::currentProcessId()) {
    CRASHPAD_LOG(ERROR) << "cannot suspend myself";
    return kKernFailure;
  }
  // The server stopped the task before calling; it stays stopped until the
  // answer is sent, whichever way this returns. A process it could not
  // stop, wholly or at all (another tracer, a debugger or strace, holds its
  // threads), is read as it runs: its crashing thread waits in its signal
  // handler for the answer, and the context it sent, its maps, /proc files
  // and memory can be read all the same. The report says so.
  std::map<std::string, std::string> report_annotations;
  if (process_annotations_) report_annotations = *process_annotations_;
  if (!suspended.complete()) {
    const std::string shortfall = suspended.shortfall();
    CRASHPAD_LOG(WARNING) << "cannot suspend pid " << task << " (threads suspended: " << shortfall
                          << "); its report is read while it runs";
    report_annotations[kThreadsSuspendedAnnotation] = shortfall;
  }

  ProcessSnapshotLinux snapshot;
  std::string error;
  if (!snapshot.Initialize(task, &request, &error, deadline)) {
    CRASHPAD_LOG(ERROR) << "snapshot of pid " << task << " failed: " << error;
    return kKernFailure;
  }

  if (sender_pid != 0 && sender_pid != -1 &&
      static_cast<uint32_t>(sender_pid) != snapshot.ProcessID()) {
    CRASHPAD_LOG(WARNING) << "exception for pid " << snapshot.ProcessID() << " sent by pid "
                          << sender_pid;
  }

  // EXC_RESOURCE never arrives from a signal, so every exception here is a
  // fatal one.
  if (snapshot.HandlerBehavior() != static_cast<uint8_t>(CrashpadHandlerBehavior::kDisabled)) {
    if (!WriteReport(&snapshot, std::move(report_annotations), deadline)) return kKernFailure;
  }

  const uint8_t forwarding = snapshot.SystemCrashForwarding();
  if (forwarding == static_cast<uint8_t>(CrashpadSystemCrashForwarding::kDisabled)) {
    CRASHPAD_LOG(WARNING) << "The system crash forwarding value is set to "
                          << static_cast<int>(forwarding)
                          << ", skipped forwarding exepcetions of type " << exception
                          << " to the system crash reporter.";
    *forward_to_system = false;
    return kKernSuccess;
  }
  if (exception == kExcCrash) return kMachRcvPortDied;
  // EXC_RESOURCE and EXC_GUARD would be raised again at the system's crash
  // reporter; a signal is never one of them.
  return kKernSuccess;
}

bool CrashReportExceptionHandler::WriteReport(ProcessSnapshotLinux* snapshot,
                                              std::map<std::string, std::string> annotations,
                                              const HoldDeadline& deadline) {
  if (!snapshot->Exception()) {
    CRASHPAD_LOG(ERROR) << "no exception in the snapshot of pid " << snapshot->ProcessID();
    return false;
  }

  UUID client_id;
  if (database_->GetSettings()->GetClientID(&client_id)) {
    snapshot->SetClientID(client_id);
  }
  snapshot->SetAnnotationsSimpleMap(std::move(annotations));

  std::unique_ptr<CrashReportDatabase::NewReport> report;
  if (database_->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) {
    CRASHPAD_LOG(ERROR) << "PrepareNewCrashReport failed";
    return false;
  }
  snapshot->SetReportID(report->ReportID());

  ScopedOwnAnnotationCopy ownCopy;
  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(
      snapshot,
      [&ownCopy](const std::string& key, const std::string& value) { ownCopy.copy(key, value); });
  if (user_stream_data_sources_)
    minidump.AddUserStreams(*user_stream_data_sources_, snapshot, deadline);

  {
    // The hooks know which process crashed, and their waits end by the
    // report's deadline as the data sources' do.
    const ScopedCrashProcessId crashed(static_cast<pid_t>(snapshot->ProcessID()));
    const ScopedUserStreamPhase phase(deadline);
    RunBeforeMinidumpWriteHook(CrashpadInfo::instance());
  }
  std::string error;
  if (!minidump.WriteEverything(report->Writer()->fd(), &error)) {
    CRASHPAD_LOG(ERROR) << "WriteEverything failed: " << error;
    return false;
  }
  {
    const ScopedCrashProcessId crashed(static_cast<pid_t>(snapshot->ProcessID()));
    const ScopedUserStreamPhase phase(deadline);
    RunAfterMinidumpWriteHook(nullptr);
  }

  // Read while the client's annotations are in the handler's own, so that
  // a client's own limit applies to its report.
  if (attachments_ && !AddAttachmentsToReport(*attachments_, AttachmentByteLimit(), deadline,
                                              snapshot, minidump, report.get()))
    return false;

  UUID uuid;
  if (database_->FinishedWritingCrashReport(std::move(report), &uuid) !=
      CrashReportDatabase::kNoError) {
    CRASHPAD_LOG(ERROR) << "FinishedWritingCrashReport failed";
    return false;
  }
  if (upload_thread_) upload_thread_->ReportPending(uuid);
  return true;
}

}  // namespace crashpad
