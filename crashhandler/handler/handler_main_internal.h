// The pieces of the handler's main function that stand on their own: the
// option table's parse into an options record, the usage text, and the
// argument list of the self-monitoring second handler. Callers other than
// HandlerMain and its tests use HandlerMain itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/zvt_upload_options.h"

namespace crashpad::internal {

// The handler's options as the command line gave them (defaults as below).
struct HandlerOptions {
  std::map<std::string, std::string> annotations;  // --annotation KEY=VALUE, first value kept
  std::map<std::string, std::string> attachments;  // --attachment NAME=PATH, first path kept
  std::string database;
  int handshake_fd = -1;
  std::string mach_service;
  std::string metrics_dir;  // accepted and kept; nothing uses it
  bool monitor_self = false;
  std::map<std::string, std::string> monitor_self_annotations;
  std::vector<std::string> monitor_self_arguments;
  bool identify_client_via_url = true;
  bool periodic_tasks = true;
  bool rate_limit = true;
  bool upload_gzip = true;
  bool sentry_upload_via_crashpad = false;
  bool sequential_dual_upload = false;
  std::string sentry_url;
  bool reset_own_crash_exception_port_to_system_default = false;
  std::string url;
};

enum class ParseResult {
  kContinue,     // options parsed; the checks come next
  kExitSuccess,  // --help or --version was served: exit 0
  kExitFailure,  // refused (logged or hinted): exit 1
};

// The option codes of the long-option table: the library's options from
// 256 in table order, the three Sentry routing options after them.
enum OptionCode : int {
  kOptionAnnotation = 256,
  kOptionAttachment,
  kOptionDatabase,
  kOptionHandshakeFd,
  kOptionMachService,
  kOptionMetricsDir,
  kOptionMonitorSelf,
  kOptionMonitorSelfAnnotation,
  kOptionMonitorSelfArgument,
  kOptionNoIdentifyClientViaUrl,
  kOptionNoPeriodicTasks,
  kOptionNoRateLimit,
  kOptionNoUploadGzip,
  kOptionResetOwnCrashExceptionPortToSystemDefault,
  kOptionUrl,
  kOptionSentryUploadViaCrashpad,  // 271
  kOptionSequentialDualUpload,     // 272
  kOptionSentryUrl,                // 273
  kOptionHelp = -2,
  kOptionVersion = -3,
};

// Parses argv[1..] with getopt_long (which may reorder argv, putting the
// operands last) into `options`. `operands` receives how many arguments
// were left after the options; the caller refuses any. An annotation key or
// value past the report's limits (255 bytes each), more than 128 annotation
// keys, and an attachment name that cannot name a file of the report are
// refused. Errors are logged (ERROR) or hinted on standard error; --help
// prints the usage text and its tail to standard error, --version the
// version text.
ParseResult ParseHandlerOptions(int argc, char* argv[], HandlerOptions* options, int* operands);

// The checks of what the parse took, made before anything is set up:
// --url and --sentryUrl, when given, http or https URLs of at most 8 KiB;
// the sequential-dual-upload options (ZvtUploadOptions::Validate). False
// when one fails, logged at error level saying what is wrong. An
// attachment whose file does not exist yet is only logged.
bool CheckHandlerOptions(const HandlerOptions& options);

// The usage text with `program_name` in place of "%s".
std::string UsageText(const std::string& program_name);

// The sequential-dual-upload options: the flag, and --sentryUrl only with
// the flag set.
ZvtUploadOptions UploadOptions(const HandlerOptions& options);

// The upload thread's options: the upload switches, pending-report
// watching as the periodic tasks, `upload_options`, and --sentryUrl as the
// routing endpoint only with --sentry-upload-via-crashpad.
CrashReportUploadThread::Options UploadThreadOptions(const HandlerOptions& options,
                                                     const ZvtUploadOptions& upload_options);

// The arguments of the second handler that watches this one: the
// --monitor-self-argument values, the upload switches that were given,
// "--no-periodic-tasks", the Sentry routing switches, "--sentryUrl" and the
// URL as two arguments (the form the program's entry takes), and the
// handler's own annotations as --monitor-self-annotation=KEY=VALUE, in key
// order.
std::vector<std::string> MonitorSelfArguments(const HandlerOptions& options);

}  // namespace crashpad::internal
