#include "crashhandler/handler/handler_main.h"

#include <getopt.h>
#include <signal.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/string_slice.h"
#include "base/runtime/system_util.h"
#include "base/runtime/url.h"
#include "crashhandler/handler/crash_report_exception_handler.h"
#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/handler_main_internal.h"
#include "crashhandler/handler/log_redaction.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashhandler/handler/zvt_upload_options.h"
#include "crashreport/client.h"
#include "crashreport/client_handshake.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/file_limits.h"
#include "crashreport/logging.h"
#include "crashreport/prune.h"
#include "crashreport/report_metadata.h"
#include "crashreport/usage.h"
#include "crashreport/version.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/process/standard_streams.h"

namespace crashpad {
namespace internal {
namespace {

constexpr const char* kUsageLines[] = {
    "Usage: %s [OPTION]...",
    "Crashpad's exception handler server.",
    "",
    "      --annotation=KEY=VALUE  set a process annotation in each crash report",
    "      --attachment=NAME=PATH  attach a copy of a file, along with a crash dump",
    "      --database=PATH         store the crash report database at PATH",
    "      --handshake-fd=FD       establish communication with the client over FD",
    "      --mach-service=SERVICE  register SERVICE with the bootstrap server",
    "      --metrics-dir=DIR       store metrics files in DIR (only in Chromium)",
    "      --monitor-self          run a second handler to catch crashes in the first",
    "      --monitor-self-annotation=KEY=VALUE",
    "                              set a module annotation in the handler",
    "      --monitor-self-argument=ARGUMENT",
    "                              provide additional arguments to the second handler",
    "      --no-identify-client-via-url",
    "                              when uploading crash report, don't add",
    "                              client-identifying arguments to URL",
    "      --no-periodic-tasks     don't scan for new reports or prune the database",
    "      --no-rate-limit         don't rate limit crash uploads",
    "      --no-upload-gzip        don't use gzip compression when uploading",
    "      --sentry-upload-via-crashpad",
    "                              route uploads to Sentry through Crashpad",
    "      --sentryUrl=URL         Sentry endpoint used by the selected uploader",
    "      --sequential-dual-upload",
    "                              enable saved per-report dual-upload enrollment",
    "      --reset-own-crash-exception-port-to-system-default",
    "                              reset the server's exception handler to default",
    "      --url=URL               send crash reports to this Breakpad server URL,",
    "                              only if uploads are enabled for the database",
    "      --help                  display this help and exit",
    "      --version               output version information and exit",
};

const option kLongOptions[] = {
    {"annotation", required_argument, nullptr, kOptionAnnotation},
    {"attachment", required_argument, nullptr, kOptionAttachment},
    {"database", required_argument, nullptr, kOptionDatabase},
    {"handshake-fd", required_argument, nullptr, kOptionHandshakeFd},
    {"mach-service", required_argument, nullptr, kOptionMachService},
    {"metrics-dir", required_argument, nullptr, kOptionMetricsDir},
    {"monitor-self", no_argument, nullptr, kOptionMonitorSelf},
    {"monitor-self-annotation", required_argument, nullptr, kOptionMonitorSelfAnnotation},
    {"monitor-self-argument", required_argument, nullptr, kOptionMonitorSelfArgument},
    {"no-identify-client-via-url", no_argument, nullptr, kOptionNoIdentifyClientViaUrl},
    {"no-periodic-tasks", no_argument, nullptr, kOptionNoPeriodicTasks},
    {"no-rate-limit", no_argument, nullptr, kOptionNoRateLimit},
    {"no-upload-gzip", no_argument, nullptr, kOptionNoUploadGzip},
    {"sentry-upload-via-crashpad", no_argument, nullptr, kOptionSentryUploadViaCrashpad},
    {"sequential-dual-upload", no_argument, nullptr, kOptionSequentialDualUpload},
    {"sentryUrl", required_argument, nullptr, kOptionSentryUrl},
    {"reset-own-crash-exception-port-to-system-default", no_argument, nullptr,
     kOptionResetOwnCrashExceptionPortToSystemDefault},
    {"url", required_argument, nullptr, kOptionUrl},
    {"help", no_argument, nullptr, kOptionHelp},
    {"version", no_argument, nullptr, kOptionVersion},
    {nullptr, 0, nullptr, 0},
};

// What a report can carry of the handler's annotations: they are written
// as the report's simple annotations, whose sizes and count are fixed.
constexpr size_t kMaxAnnotationKeySize = kSimpleAnnotationKeySize - 1;
constexpr size_t kMaxAnnotationValueSize = kSimpleAnnotationValueSize - 1;
constexpr size_t kMaxAnnotations = kSimpleAnnotationCount;

// An upload URL longer than this is refused: no endpoint takes one, and the
// transfer library would carry it into every request and log line.
constexpr size_t kMaxUploadUrlSize = 8192;

// KEY=VALUE (or NAME=PATH) into `map`, the first value of a key kept.
// False (logged) without a "=", and for an annotation past the report's
// limits, or an attachment name that cannot name a file of the report. A
// discarded annotation value is logged as the redaction rule shows it; a
// path as it is.
bool addKeyValue(const char* option_name, const char* text, const char* what, const char* duplicate,
                 bool is_annotation, std::map<std::string, std::string>* map) {
  const std::string argument = text;
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    CRASHPAD_LOG(ERROR) << option_name << " requires " << what;
    return false;
  }
  std::string key = argument.substr(0, equals);
  std::string value = argument.substr(equals + 1);
  if (is_annotation && key.size() > kMaxAnnotationKeySize) {
    CRASHPAD_LOG(ERROR) << option_name << " key of " << key.size()
                        << " bytes is past the crash report's limit of " << kMaxAnnotationKeySize
                        << " bytes";
    return false;
  }
  // The value itself is never logged: it may be a secret.
  if (is_annotation && value.size() > kMaxAnnotationValueSize) {
    CRASHPAD_LOG(ERROR) << option_name << " value of " << key << " has " << value.size()
                        << " bytes, past the crash report's limit of " << kMaxAnnotationValueSize
                        << " bytes";
    return false;
  }
  if (!is_annotation && !IsValidAttachmentName(key)) {
    CRASHPAD_LOG(ERROR) << option_name << " name \"" << key.substr(0, 64)
                        << "\" cannot name a file of the report: it must be 1 to 255 bytes "
                           "without \"/\", and not \".\" or \"..\"";
    return false;
  }
  if (map->count(key)) {
    CRASHPAD_LOG(WARNING) << option_name << " has duplicate " << duplicate << " " << key
                          << ", discarding value "
                          << (is_annotation ? RedactAnnotationValue(key, value) : value);
    return true;
  }
  if (is_annotation && map->size() >= kMaxAnnotations) {
    CRASHPAD_LOG(ERROR) << option_name << " is given for more than " << kMaxAnnotations
                        << " keys, the crash report's limit";
    return false;
  }
  map->emplace(std::move(key), std::move(value));
  return true;
}

// Why `url` cannot be an upload endpoint; empty when it can. The user part
// of the authority ("user:password@"), which the transfer library takes, is
// set aside before the host is checked.
std::string uploadUrlFault(const std::string& url) {
  if (url.size() > kMaxUploadUrlSize)
    return "is " + std::to_string(url.size()) + " bytes long, past the limit of " +
           std::to_string(kMaxUploadUrlSize);
  const ZVT::Url parsed{ZVT::StringSlice(url)};
  if (!parsed.isHttp()) return "is not an http or https URL";
  const std::string& authority = parsed.host();
  const size_t at = authority.rfind('@');
  const ZVT::Url hostOnly = at == std::string::npos
                                ? parsed
                                : ZVT::Url::fromParts(parsed.scheme(), authority.substr(at + 1),
                                                      parsed.path(), parsed.query());
  if (parsed.isInvalid() || !hostOnly.isValid()) return "is not a valid URL";
  return std::string();
}

// A whole decimal number of at least 0 that fits an int.
bool parseFileDescriptor(const char* text, int* fd) {
  const char* end = text + std::strlen(text);
  int value = -1;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || text == end || value < 0) return false;
  *fd = value;
  return true;
}

}  // namespace

std::string UsageText(const std::string& program_name) {
  std::string text;
  for (const char* line : kUsageLines) {
    std::string l = line;
    const size_t mark = l.find("%s");
    if (mark != std::string::npos) l.replace(mark, 2, program_name);
    text += l;
    text += '\n';
  }
  return text;
}

ParseResult ParseHandlerOptions(int argc, char* argv[], HandlerOptions* options, int* operands) {
  const std::string me = ProgramName(argc > 0 ? argv[0] : "");
  // 0 starts getopt afresh, so a second parse in one process works too.
  optind = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "-", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 1:
        // An operand: kept in order for the caller's count. "-" as the
        // first character of the option string returns operands in place,
        // so the count does not depend on where they stand.
        ++*operands;
        break;
      case kOptionAnnotation:
        if (!addKeyValue("--annotation", optarg, "KEY=VALUE", "key", true, &options->annotations))
          return ParseResult::kExitFailure;
        break;
      case kOptionAttachment:
        if (!addKeyValue("--attachment", optarg, "NAME=PATH", "name", false, &options->attachments))
          return ParseResult::kExitFailure;
        break;
      case kOptionDatabase:
        options->database = optarg;
        break;
      case kOptionHandshakeFd:
        if (!parseFileDescriptor(optarg, &options->handshake_fd)) {
          UsageHint(me, "--handshake-fd requires a file descriptor");
          return ParseResult::kExitFailure;
        }
        break;
      case kOptionMachService:
        options->mach_service = optarg;
        break;
      case kOptionMetricsDir:
        options->metrics_dir = optarg;
        break;
      case kOptionMonitorSelf:
        options->monitor_self = true;
        break;
      case kOptionMonitorSelfAnnotation:
        if (!addKeyValue("--monitor-self-annotation", optarg, "KEY=VALUE", "key", true,
                         &options->monitor_self_annotations))
          return ParseResult::kExitFailure;
        break;
      case kOptionMonitorSelfArgument:
        options->monitor_self_arguments.push_back(optarg);
        break;
      case kOptionNoIdentifyClientViaUrl:
        options->identify_client_via_url = false;
        break;
      case kOptionNoPeriodicTasks:
        options->periodic_tasks = false;
        break;
      case kOptionNoRateLimit:
        options->rate_limit = false;
        break;
      case kOptionNoUploadGzip:
        options->upload_gzip = false;
        break;
      case kOptionSentryUploadViaCrashpad:
        options->sentry_upload_via_crashpad = true;
        break;
      case kOptionSequentialDualUpload:
        options->sequential_dual_upload = true;
        break;
      case kOptionSentryUrl:
        options->sentry_url = optarg;
        break;
      case kOptionResetOwnCrashExceptionPortToSystemDefault:
        options->reset_own_crash_exception_port_to_system_default = true;
        break;
      case kOptionUrl:
        options->url = optarg;
        break;
      case kOptionHelp:
        std::fputs(UsageText(me).c_str(), stderr);
        UsageTail(me);
        return ParseResult::kExitSuccess;
      case kOptionVersion:
        PrintVersion(me);
        return ParseResult::kExitSuccess;
      default:
        UsageHint(me, nullptr);
        return ParseResult::kExitFailure;
    }
  }
  *operands += argc - optind;
  return ParseResult::kContinue;
}

bool CheckHandlerOptions(const HandlerOptions& options) {
  const std::pair<const char*, const std::string*> urls[] = {{"--url", &options.url},
                                                             {"--sentryUrl", &options.sentry_url}};
  for (const auto& [name, url] : urls) {
    if (url->empty()) continue;
    if (const std::string fault = uploadUrlFault(*url); !fault.empty()) {
      // The URL may carry a token: only the fault is logged.
      CRASHPAD_LOG(ERROR) << name << " " << fault;
      return false;
    }
  }
  if (!UploadOptions(options).Validate(options.url, options.rate_limit)) return false;
  // An attachment may well be made later, before the crash that copies it.
  for (const auto& [name, path] : options.attachments) {
    ZVT::platform::FileInfo info;
    if (ZVT::platform::describePath(path.c_str(), &info) != 0)
      CRASHPAD_LOG(WARNING) << "attachment " << name << ": " << path
                            << " does not exist yet; it is copied if it does at a crash";
  }
  return true;
}

ZvtUploadOptions UploadOptions(const HandlerOptions& options) {
  ZvtUploadOptions upload_options;
  upload_options.sequential_dual_upload = options.sequential_dual_upload;
  if (options.sequential_dual_upload) upload_options.sentry_url = options.sentry_url;
  return upload_options;
}

CrashReportUploadThread::Options UploadThreadOptions(const HandlerOptions& options,
                                                     const ZvtUploadOptions& upload_options) {
  CrashReportUploadThread::Options thread_options;
  thread_options.identify_client_via_url = options.identify_client_via_url;
  thread_options.rate_limit = options.rate_limit;
  thread_options.upload_gzip = options.upload_gzip;
  thread_options.watch_pending_reports = options.periodic_tasks;
  thread_options.zvt_upload_options = upload_options;
  if (options.sentry_upload_via_crashpad) thread_options.sentry_url = options.sentry_url;
  return thread_options;
}

std::vector<std::string> MonitorSelfArguments(const HandlerOptions& options) {
  std::vector<std::string> arguments = options.monitor_self_arguments;
  if (!options.identify_client_via_url) arguments.push_back("--no-identify-client-via-url");
  arguments.push_back("--no-periodic-tasks");
  if (!options.rate_limit) arguments.push_back("--no-rate-limit");
  if (!options.upload_gzip) arguments.push_back("--no-upload-gzip");
  if (options.sentry_upload_via_crashpad) arguments.push_back("--sentry-upload-via-crashpad");
  if (options.sequential_dual_upload) arguments.push_back("--sequential-dual-upload");
  // The second handler is this program, whose entry takes "--sentryUrl"
  // as a prefix with the argument after it as the value: the URL goes as
  // that next argument, and the entry hands it on as "--sentryUrl=URL".
  if (!options.sentry_url.empty()) {
    arguments.push_back("--sentryUrl");
    arguments.push_back(options.sentry_url);
  }
  for (const auto& [key, value] : options.monitor_self_annotations)
    arguments.push_back("--monitor-self-annotation=" + key + "=" + value);
  return arguments;
}

}  // namespace internal

namespace {

using internal::HandlerOptions;

constexpr int kTerminationSignals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPROF,
                                       SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM};

// The handler's own fatal signals end it as the signal would, with the
// default action restored first so that the raise is not caught again.
void reraiseWithDefault(int signo) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  raise(signo);
}

void installOwnSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = reraiseWithDefault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signo : kCrashSignals) sigaction(signo, &action, nullptr);
  for (int signo : kTerminationSignals) sigaction(signo, &action, nullptr);
}

// The Linux form of giving the crash exception port back to the system:
// the handler's own crash signals get their default actions.
void resetOwnCrashSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signo : kCrashSignals) sigaction(signo, &action, nullptr);
}

// The second handler, watching this one. It keeps being restarted for as
// long as the returned client lives; null when none was started.
std::unique_ptr<CrashpadClient> monitorSelf(const HandlerOptions& options) {
  const std::string executable = ZVT::SystemUtil::getExecutablePath();
  if (executable.empty()) return nullptr;
  for (const std::string& argument : options.monitor_self_arguments) {
    if (argument == "--monitor-self") {
      CRASHPAD_LOG(WARNING) << "--monitor-self-argument=--monitor-self is not supported";
      return nullptr;
    }
  }
  auto client = std::make_unique<CrashpadClient>();
  if (!client->startHandler(executable, options.database, std::string(), options.url,
                            options.annotations, internal::MonitorSelfArguments(options),
                            /*restartable=*/true, /*asynchronousStart=*/false)) {
    CRASHPAD_LOG(WARNING) << "the second handler could not be started";
    return nullptr;
  }
  return client;
}

// What runs beside the server, torn down in the order the handler relies
// on: the pruning thread, the exception handler, the upload thread, the
// database.
struct Running {
  std::unique_ptr<CrashReportDatabase> database;
  std::unique_ptr<CrashReportUploadThread> upload_thread;
  std::unique_ptr<CrashReportExceptionHandler> exception_handler;
  std::unique_ptr<PruneCrashReportThread> prune_thread;
  // How long the end waits for a report announced just before it.
  int pending_upload_timeout_ms = 0;
  // Set when the handler was told to end: uploads are then aborted, and
  // what was not uploaded stays pending for the next handler.
  bool terminating = false;

  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (prune_thread) prune_thread->Stop();
    prune_thread.reset();
    exception_handler.reset();
    // A client's crash usually ends its session, and so this handler, right
    // after its report was announced: without the wait that report would
    // stay pending until some later handler starts.
    if (upload_thread && terminating) {
      upload_thread->Abort();
    } else if (upload_thread) {
      upload_thread->WaitForPendingUpload(pending_upload_timeout_ms);
      upload_thread->Stop();
    }
    upload_thread.reset();
    database.reset();
  }
};

}  // namespace

int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources) {
  SetLogDestinations(LOG_TO_ALL);
  installOwnSignalHandlers();
  const std::string me = ProgramName(argc > 0 ? argv[0] : "");

  HandlerOptions options;
  int operands = 0;
  switch (internal::ParseHandlerOptions(argc, argv, &options, &operands)) {
    case internal::ParseResult::kExitSuccess:
      return 0;
    case internal::ParseResult::kExitFailure:
      return 1;
    case internal::ParseResult::kContinue:
      break;
  }

  {
    auto start = options.annotations.find("EnableSessionStartCallback");
    if (start != options.annotations.end() && start->second == "true")
      RunSessionStartHook(options.annotations["PID"].c_str());
  }

  if (options.handshake_fd < 0 && options.mach_service.empty()) {
    UsageHint(me, "--handshake-fd or --mach-service is required");
    return 1;
  }
  if (options.handshake_fd >= 0 && !options.mach_service.empty()) {
    UsageHint(me, "--handshake-fd and --mach-service are incompatible");
    return 1;
  }
  if (options.database.empty()) {
    UsageHint(me, "--database is required");
    return 1;
  }
  if (operands != 0) {
    UsageHint(me, nullptr);
    return 1;
  }

  if (!internal::CheckHandlerOptions(options)) return 1;

  if (options.reset_own_crash_exception_port_to_system_default) resetOwnCrashSignalHandlers();

  std::unique_ptr<CrashpadClient> monitor;
  if (options.monitor_self) monitor = monitorSelf(options);

  for (const auto& [key, value] : options.monitor_self_annotations)
    CrashpadInfo::instance()->setSimpleAnnotation(key, value);

  Running running;
  running.database = CrashReportDatabase::Initialize(options.database);
  if (!running.database) return 1;

  const ZvtUploadOptions upload_options = internal::UploadOptions(options);

  if (!options.url.empty()) {
    running.upload_thread = std::make_unique<CrashReportUploadThread>(
        running.database.get(), options.url, internal::UploadThreadOptions(options, upload_options),
        CrashReportUploadThread::ProcessPendingReportsObservationCallback());
    running.pending_upload_timeout_ms = upload_options.PendingUploadTimeoutMs();
    running.upload_thread->Start();
  }

  running.exception_handler = std::make_unique<CrashReportExceptionHandler>(
      running.database.get(), running.upload_thread.get(), &options.annotations,
      &options.attachments, user_stream_sources);

  if (options.periodic_tasks) {
    running.prune_thread = std::make_unique<PruneCrashReportThread>(running.database.get(),
                                                                    PruneCondition::GetDefault());
    running.prune_thread->Start();
  }

  if (options.mach_service.empty()) {
    ZVT::platform::redirectToNullDevice(ZVT::platform::StandardStream::kInput);
    ZVT::platform::redirectToNullDevice(ZVT::platform::StandardStream::kOutput);
  }

  int socket = -1;
  if (options.handshake_fd >= 0) {
    // The server works on a duplicate of its own; the inherited end goes.
    ZVT::platform::ScopedFd inherited(options.handshake_fd);
    socket = RunHandshakeServer(inherited.get());
    inherited.reset();
    if (socket < 0) {
      CRASHPAD_LOG(ERROR) << "the handshake on --handshake-fd " << options.handshake_fd
                          << " failed";
      return 1;
    }
  } else {
    std::string error;
    socket = BootstrapCheckIn(options.mach_service, &error);
    if (socket < 0) {
      CRASHPAD_LOG(ERROR) << "BootstrapCheckIn " << options.mach_service << ": " << error;
      return 1;
    }
  }

  const bool launchd = !options.mach_service.empty();
  ExceptionHandlerServer server(socket, launchd);
  ExceptionHandlerServer::setProcessServer(&server);
  struct sigaction previous_sigterm;
  std::memset(&previous_sigterm, 0, sizeof(previous_sigterm));
  bool restore_sigterm = false;
  if (launchd) restore_sigterm = ExceptionHandlerServer::installSigtermHandler(&previous_sigterm);

  RecordFileLimitsAnnotation();
  const bool served = server.run(running.exception_handler.get());
  if (!served) CRASHPAD_LOG(ERROR) << "the exception server could not run";
  // A named socket is served until SIGTERM stops the server: the handler
  // is being ended, by its service manager or the system's shutdown, and
  // is given no time for uploads. One that could not serve has no client
  // to wait for either.
  if (launchd) {
    if (served) CRASHPAD_LOG(INFO) << "ending on SIGTERM; uploads in progress are aborted";
    running.terminating = true;
  }

  {
    auto end = options.annotations.find("EnableSessionEndCallback");
    if (end != options.annotations.end() && end->second == "true")
      RunSessionEndHook(options.annotations["UniqueId"].c_str());
  }

  if (restore_sigterm) sigaction(SIGTERM, &previous_sigterm, nullptr);
  ExceptionHandlerServer::setProcessServer(nullptr);
  return 0;
}

}  // namespace crashpad
