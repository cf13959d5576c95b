// The handler's answer to a client's crash: a minidump report in the
// database, written while the client is suspended (or, when another tracer
// holds it, read as it runs and annotated so), the exception hooks around
// the writing, and the decision whether the crash goes on to the system.
//
// A client's crash arrives as a signal; it is taken as the exception
// EXC_CRASH with the signal, its si_code and the fault address as codes,
// and the entry's results are Mach result codes, which the client reads
// from its answer: KERN_SUCCESS with forwarding as decided, or
// MACH_RCV_PORT_DIED / KERN_FAILURE, after which the client goes on as its
// own forwarding option says (re-raising, with core dumps as configured).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "crashhandler/handler/handler_main.h"
#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/process_snapshot.h"

namespace crashpad {

class CrashReportUploadThread;
class HoldDeadline;
class ProcessSnapshotLinux;

// The process whose crash this thread is reporting, while the minidump
// write hooks (entries 1 and 2) run; 0 anywhere else.
pid_t CurrentCrashProcessId();

// The Mach values the exception entry speaks.
inline constexpr int kKernSuccess = 0;
inline constexpr int kKernFailure = 5;
inline constexpr int kMachRcvPortDied = 0x10004009;
inline constexpr int kExcCrash = 10;
inline constexpr int kExcResource = 11;
inline constexpr int kExcGuard = 12;
inline constexpr int kExceptionDefault = 1;
inline constexpr int kExceptionState = 2;
inline constexpr int kExceptionStateIdentity = 3;
inline constexpr int kMachExceptionCodes = static_cast<int>(0x80000000u);

// "EXCEPTION_DEFAULT", "EXCEPTION_STATE" or "EXCEPTION_STATE_IDENTITY"
// (the number for any other), with "|MACH_EXCEPTION_CODES" when that flag
// is set.
std::string ExceptionBehaviorName(int behavior);

class CrashReportExceptionHandler : public ExceptionHandlerServer::Delegate {
 public:
  // Holds, and owns none of: the database, the upload thread (null without
  // one), the process annotations and attachments (name to path) of every
  // report, and the user-stream data sources (may be null). All must
  // outlive the handler.
  CrashReportExceptionHandler(CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
                              const std::map<std::string, std::string>* process_annotations,
                              const std::map<std::string, std::string>* attachments,
                              const UserStreamDataSources* user_stream_data_sources);

  CrashReportExceptionHandler(const CrashReportExceptionHandler&) = delete;
  CrashReportExceptionHandler& operator=(const CrashReportExceptionHandler&) = delete;

  // The server's callback: the request as EXC_CRASH, its result and the
  // forwarding decision as the answer.
  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials& peer,
                                    const ProcessSuspender& suspended) override;

  // One exception of process `task` (thread `thread`), stopped as
  // `suspended` tells, sent by `sender_pid` (0 or -1 when unknown). Writes
  // the report unless the client disabled the handler and returns the Mach
  // result; `forward_to_system` tells whether the crash goes on to the
  // system (false only when the client's forwarding option is "disabled").
  // The report is gathered within ClientHoldDeadlineMs() of the call: what
  // is not gathered by then is left out, and the report is finished with
  // the rest. A process not wholly stopped is read all the same, its
  // threads that run left out but the crashing one (from the context the
  // client sent); the report's kThreadsSuspendedAnnotation says how many
  // were stopped and why not the others.
  int CatchMachException(int behavior, pid_t thread, pid_t task, int exception,
                         const uint64_t* codes, int code_count, pid_t sender_pid,
                         const ClientCrashRequest& request, const ProcessSuspender& suspended,
                         bool* forward_to_system);

 private:
  // Steps of the report, with `annotations` as its process annotations:
  // false (logged) when it could not be written. The data sources and the
  // attachments run while `deadline` has not passed; what they have not
  // given by then is left out of the report.
  bool WriteReport(ProcessSnapshotLinux* snapshot, std::map<std::string, std::string> annotations,
                   const HoldDeadline& deadline);

  CrashReportDatabase* database_;
  CrashReportUploadThread* upload_thread_;
  const std::map<std::string, std::string>* process_annotations_;
  const std::map<std::string, std::string>* attachments_;
  const UserStreamDataSources* user_stream_data_sources_;
};

}  // namespace crashpad
