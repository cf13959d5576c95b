// crashme: a demo client. It connects to a crash handler (starting one, or
// using a socket it inherited, or a --mach-service handler), sets the
// annotations its arguments give and crashes in the function its last
// argument names.
//
//   crashme [options] null|abort|stack-overflow|illegal|divide-by-zero
//     --handler=PATH --database=DIR [--url=URL]   start PATH as the handler
//     --handler-argument=ARG                      extra argument for it
//     --handler-annotation=KEY=VALUE              process annotation for it
//     --handler-attachment=NAME=PATH              attachment for it
//     --enable-uploads                            create the --database with uploads
//                                                 enabled before the handler starts
//     --handler-pid-file=PATH                     write the started handler's pid there
//     --restartable                               start it again when it ends
//     --kill-handler-first                        kill the handler and wait for
//                                                 its restart before crashing
//     --handler-socket=FD                         use this connected socket
//     --mach-service=NAME                         connect to a named handler
//     --annotation=KEY=VALUE                      simple annotation
//     --annotation-text=TEXT                      annotation list entry
//     --annotation-object=NAME=VALUE              string annotation object
//     --no-forward                                do not forward to the system
//     --threads=N                                 crash in N threads at once
//     --idle-threads=N                            N more threads that only wait
//     --answer-timeout-ms=N                       bound of the wait for the answer
//     --wait-fd=FD                                crash only once FD is readable or
//                                                 closed (after connecting), or
//                                                 after two minutes
//     --marker-fd=FD                              write "core=<limit> onstack=<0|1>"
//                                                 just before the signal is raised again
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/client.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/database.h"
#include "platform/fd.h"

namespace {

int gMarkerFd = -1;

// Async-signal-safe: runs inside the crash signal handler.
void writeMarker(int, bool) {
  if (gMarkerFd < 0) return;
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  char text[64];
  char* p = text + sizeof(text);
  *--p = '\n';
  *--p = (stack.ss_flags & SS_ONSTACK) ? '1' : '0';
  const char onstack[] = " onstack=";
  p -= sizeof(onstack) - 1;
  std::memcpy(p, onstack, sizeof(onstack) - 1);
  unsigned long long value = limit.rlim_cur;
  if (limit.rlim_cur == RLIM_INFINITY) {
    const char infinity[] = "unlimited";
    p -= sizeof(infinity) - 1;
    std::memcpy(p, infinity, sizeof(infinity) - 1);
  } else {
    do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
  }
  const char core[] = "core=";
  p -= sizeof(core) - 1;
  std::memcpy(p, core, sizeof(core) - 1);
  ssize_t ignored = write(gMarkerFd, p, static_cast<size_t>(text + sizeof(text) - p));
  (void)ignored;
}

// The crash functions: each keeps its frame and does its crash with no
// sanitizer check in the way, so the process gets the signal itself.
__attribute__((noinline, no_sanitize("address", "undefined"))) void crashNullWrite() {
  volatile int* volatile target = nullptr;
  *target = 0x5a;
}

__attribute__((noinline)) void crashAbort() { std::abort(); }

// Never reached; it only tells the compiler the recursion can end.
volatile int gDepthLimit = 1 << 30;

__attribute__((noinline, no_sanitize("address", "undefined"))) int crashStackOverflow(int depth) {
  if (depth > gDepthLimit) return 0;
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return crashStackOverflow(depth + 1) + pad[0];
}

__attribute__((noinline)) void crashIllegalInstruction() { __asm__ volatile("ud2"); }

volatile int gQuotient;

__attribute__((noinline, no_sanitize("undefined"))) void crashDivideByZero() {
  volatile int numerator = 1;
  volatile int denominator = 0;
  gQuotient = numerator / denominator;
}

void crash(const std::string& kind) {
  if (kind == "null")
    crashNullWrite();
  else if (kind == "abort")
    crashAbort();
  else if (kind == "stack-overflow")
    crashStackOverflow(0);
  else if (kind == "illegal")
    crashIllegalInstruction();
  else if (kind == "divide-by-zero")
    crashDivideByZero();
}

bool knownKind(const std::string& kind) {
  return kind == "null" || kind == "abort" || kind == "stack-overflow" || kind == "illegal" ||
         kind == "divide-by-zero";
}

bool option(const char* arg, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

int usage(const char* message) {
  std::fprintf(stderr, "crashme: %s\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string handler, database, url, service, kind, handlerPidFile;
  std::vector<std::string> handlerArguments;
  std::map<std::string, std::string> handlerAnnotations, handlerAttachments;
  int handlerSocket = -1, threads = 1, idleThreads = 0, waitFd = -1;
  bool restartable = false, killHandlerFirst = false, enableUploads = false;
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::instance();
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (option(a, "--handler", &v))
      handler = v;
    else if (option(a, "--database", &v))
      database = v;
    else if (option(a, "--url", &v))
      url = v;
    else if (option(a, "--handler-argument", &v))
      handlerArguments.push_back(v);
    else if (option(a, "--handler-annotation", &v) || option(a, "--handler-attachment", &v)) {
      size_t eq = v.find('=');
      if (eq == std::string::npos)
        return usage("handler annotations and attachments are KEY=VALUE");
      auto& map = std::strncmp(a, "--handler-annotation", 20) == 0 ? handlerAnnotations
                                                                   : handlerAttachments;
      map.emplace(v.substr(0, eq), v.substr(eq + 1));
    } else if (option(a, "--handler-socket", &v))
      handlerSocket = std::atoi(v.c_str());
    else if (option(a, "--mach-service", &v))
      service = v;
    else if (option(a, "--threads", &v))
      threads = std::max(1, std::atoi(v.c_str()));
    else if (option(a, "--idle-threads", &v))
      idleThreads = std::max(0, std::atoi(v.c_str()));
    else if (option(a, "--answer-timeout-ms", &v))
      crashpad::CrashpadClient::setAnswerTimeoutMs(std::atoi(v.c_str()));
    else if (option(a, "--marker-fd", &v))
      gMarkerFd = std::atoi(v.c_str());
    else if (option(a, "--handler-pid-file", &v))
      handlerPidFile = v;
    else if (option(a, "--wait-fd", &v))
      waitFd = std::atoi(v.c_str());
    else if (std::strcmp(a, "--enable-uploads") == 0)
      enableUploads = true;
    else if (std::strcmp(a, "--restartable") == 0)
      restartable = true;
    else if (std::strcmp(a, "--kill-handler-first") == 0)
      killHandlerFirst = true;
    else if (std::strcmp(a, "--no-forward") == 0)
      info->setSystemCrashForwarding(crashpad::CrashpadSystemCrashForwarding::kDisabled);
    else if (option(a, "--annotation", &v) || option(a, "--annotation-object", &v)) {
      size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("annotations are KEY=VALUE");
      bool object = std::strncmp(a, "--annotation-object", 19) == 0;
      if (object)
        info->addAnnotationObject(v.substr(0, eq), crashpad::kAnnotationTypeString,
                                  v.substr(eq + 1));
      else
        info->setSimpleAnnotation(v.substr(0, eq), v.substr(eq + 1));
    } else if (option(a, "--annotation-text", &v))
      info->addAnnotationText(v);
    else if (a[0] != '-' && kind.empty())
      kind = a;
    else
      return usage((std::string("unknown argument ") + a).c_str());
  }
  if (!knownKind(kind))
    return usage("name a crash: null, abort, stack-overflow, illegal, divide-by-zero");

  // A new database has uploads disabled; an application enables them (it
  // asks its user) before its handler starts.
  if (enableUploads) {
    if (database.empty()) return usage("--enable-uploads needs --database");
    std::unique_ptr<crashpad::CrashReportDatabase> db =
        crashpad::CrashReportDatabase::Initialize(database);
    if (!db || !db->GetSettings()->SetUploadsEnabled(true))
      return usage(("cannot enable uploads in " + database).c_str());
  }

  crashpad::CrashpadClient client;
  crashpad::CrashpadClient::setBeforeReraiseHook(writeMarker);
  bool connected = true;
  if (!handler.empty())
    connected = client.startHandler(handler, database, "", url, handlerAnnotations,
                                    handlerArguments, restartable, false, handlerAttachments);
  else if (handlerSocket >= 0)
    connected = client.setHandlerSocket(handlerSocket, getppid());
  else if (!service.empty())
    connected = client.setHandlerMachService(service);
  else
    connected = crashpad::CrashpadClient::installSignalHandlers();
  if (!connected) std::fprintf(stderr, "crashme: no crash handler, crashing anyway\n");
  if (!handlerPidFile.empty()) {
    FILE* file = std::fopen(handlerPidFile.c_str(), "w");
    if (file == nullptr) return usage(("cannot write " + handlerPidFile).c_str());
    std::fprintf(file, "%d\n", static_cast<int>(client.handlerPid()));
    std::fclose(file);
  }
  if (connected && killHandlerFirst) {
    pid_t first = client.handlerPid();
    kill(first, SIGKILL);
    for (int i = 0; i < 1000 && (client.handlerPid() == first || client.handlerPid() == 0); ++i)
      usleep(10000);
    if (client.handlerPid() == first)
      std::fprintf(stderr, "crashme: the handler was not restarted\n");
  }

  if (waitFd >= 0) {
    pollfd p{waitFd, POLLIN, 0};
    ZVT::platform::retryOnEintr([&] { return poll(&p, 1, 120000); });
  }

  for (int i = 0; i < idleThreads; ++i)
    std::thread([] {
      for (;;) pause();
    }).detach();
  if (threads == 1) {
    crash(kind);
    return 1;
  }
  // The crashing threads start together, so their signals come at once.
  std::atomic<int> waiting{threads};
  std::vector<std::thread> crashers;
  for (int i = 0; i < threads; ++i)
    crashers.emplace_back([&] {
      crashpad::CrashpadClient::useAlternateSignalStack();
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      crash(kind);
    });
  for (auto& t : crashers) t.join();
  return 1;
}
