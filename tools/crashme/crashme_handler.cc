// crashme_handler: the smallest crash handler over the crash-report
// library's exception server, for the client's tests and the demo. For
// each crash it appends one line to the --record file:
//   pid=P tid=T signo=S threads=N stopped=M complete=C forward=F annotations=K=V;...
// where "stopped" counts the listed threads that /proc shows stopped and
// "annotations" are the client's simple annotations read out of its memory.
//
//   crashme_handler --handshake-fd=FD | --mach-service=NAME  [--record=FILE]
//                   [--record-arguments=FILE]  (its arguments, one a line)
//                   [--idle-timeout-ms=N]  (of the named socket's connections)
// Every other option of a handler (--database, --url, ...) is accepted and
// ignored.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crashreport/client_handshake.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/exception_server.h"
#include "platform/fd.h"

namespace {

class RecordingDelegate : public crashpad::ExceptionHandlerServer::Delegate {
 public:
  explicit RecordingDelegate(std::string record) : record_(std::move(record)) {}

  crashpad::ClientCrashAnswer HandleException(
      const crashpad::ClientCrashRequest& request, const crashpad::PeerCredentials&,
      const crashpad::ProcessSuspender& suspended) override {
    size_t stopped = 0;
    for (pid_t tid : suspended.threads())
      if (crashpad::ProcessSuspender::threadState(request.pid, tid) == 't') ++stopped;

    auto info = std::make_unique<crashpad::CrashpadInfoLayout>();
    iovec local{info.get(), sizeof(*info)};
    iovec remote{reinterpret_cast<void*>(request.crashpadInfoAddress), sizeof(*info)};
    bool haveInfo = process_vm_readv(request.pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(sizeof(*info)) &&
                    info->magic == crashpad::kCrashpadInfoLayoutMagic;
    crashpad::ClientCrashAnswer answer;
    answer.forwardToSystem = !(haveInfo && info->systemCrashForwarding ==
                                               crashpad::CrashpadSystemCrashForwarding::kDisabled);
    std::string annotations;
    if (haveInfo) {
      for (const auto& entry : info->simpleAnnotations) {
        if (!entry.key[0]) continue;
        annotations += std::string(entry.key, strnlen(entry.key, sizeof(entry.key))) + "=" +
                       std::string(entry.value, strnlen(entry.value, sizeof(entry.value))) + ";";
      }
    }
    char line[256];
    std::snprintf(
        line, sizeof(line),
        "pid=%d tid=%d signo=%d threads=%zu stopped=%zu complete=%d forward=%d annotations=",
        request.pid, request.tid, request.signo, suspended.threads().size(), stopped,
        suspended.complete() ? 1 : 0, answer.forwardToSystem);
    std::string text = line + annotations + "\n";
    if (!record_.empty()) {
      const ZVT::platform::ScopedFd fd(
          open(record_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      if (fd) {
        ssize_t ignored = write(fd.get(), text.data(), text.size());
        (void)ignored;
      }
    }
    return answer;
  }

 private:
  std::string record_;
};

}  // namespace

int main(int argc, char** argv) {
  int handshakeFd = -1;
  int idleTimeoutMs = -1;
  std::string service, record, arguments;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    arguments += std::string(a) + "\n";
    if (std::strncmp(a, "--handshake-fd=", 15) == 0)
      handshakeFd = std::atoi(a + 15);
    else if (std::strncmp(a, "--mach-service=", 15) == 0)
      service = a + 15;
    else if (std::strncmp(a, "--record=", 9) == 0)
      record = a + 9;
    else if (std::strncmp(a, "--idle-timeout-ms=", 18) == 0)
      idleTimeoutMs = std::atoi(a + 18);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--record-arguments=", 19) != 0) continue;
    const ZVT::platform::ScopedFd fd(
        open(argv[i] + 19, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600));
    if (fd) {
      ssize_t ignored = write(fd.get(), arguments.data(), arguments.size());
      (void)ignored;
    }
  }
  if ((handshakeFd < 0) == service.empty()) {
    std::fprintf(stderr, "crashme_handler: give one of --handshake-fd and --mach-service\n");
    return 1;
  }
  int socket = -1;
  if (handshakeFd >= 0) {
    // The handshake's end is done with once the handshake is.
    socket = crashpad::RunHandshakeServer(ZVT::platform::ScopedFd(handshakeFd).get());
  } else {
    std::string error;
    socket = crashpad::BootstrapCheckIn(service, &error);
    if (socket < 0) std::fprintf(stderr, "crashme_handler: %s\n", error.c_str());
  }
  if (socket < 0) return 1;
  crashpad::ExceptionHandlerServer server(socket, !service.empty());
  if (idleTimeoutMs >= 0) server.setIdleTimeoutMs(idleTimeoutMs);
  crashpad::ExceptionHandlerServer::setProcessServer(&server);
  struct sigaction previous;
  if (!service.empty()) crashpad::ExceptionHandlerServer::installSigtermHandler(&previous);
  RecordingDelegate delegate(record);
  bool ran = server.run(&delegate);
  if (!service.empty()) sigaction(SIGTERM, &previous, nullptr);
  crashpad::ExceptionHandlerServer::setProcessServer(nullptr);
  return ran ? 0 : 1;
}
