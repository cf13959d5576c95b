// kzctl PID COMMAND [ARGUMENTS]
//
// Steers the profiler of process PID (one of this user's, with its control
// socket listening) through the capture library's control link:
//
//   handshake           the version handshake alone
//   enable on|off       profiling on or off
//   frames COUNT        the live capture's frames (1 to 512; others give 256)
//   snapshot SLOT MODE  copy the live capture into SLOT (1 to 5), MODE 0 to 3
//   stream NAME [SLOT]  stream a capture to a file named after NAME
//   stop                stop the running stream
//   status              the stream's 28-byte status, as seven words
//
// Prints "COMMAND: ok" (or the status) and exits with 0; "COMMAND: refused"
// when the host answered no, or did not answer, and exits with 1; exits
// with 2 when the host is not ready after the handshake, 3 when nothing
// listens for PID, 64 for a wrong command line.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profiler/capture/control_link.h"
#include "profiler/capture/libkz.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kzctl PID handshake | enable on|off | frames COUNT | snapshot SLOT MODE |\n"
               "             stream NAME [SLOT] | stop | status\n");
  return 64;
}

bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

int answered(const char* command, bool ok) {
  std::printf("%s: %s\n", command, ok ? "ok" : "refused");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t pid = 0;
  if (argc < 3 || !parseNumber(argv[1], 1, 0x7FFFFFFF, &pid)) return usage();
  const std::string command = argv[2];
  const int extra = argc - 3;
  char** args = argv + 3;

  // The command line is checked before anything is sent.
  int64_t a = 0, b = 0;
  if (command == "handshake" || command == "stop" || command == "status") {
    if (extra != 0) return usage();
  } else if (command == "enable") {
    if (extra != 1 || (std::strcmp(args[0], "on") != 0 && std::strcmp(args[0], "off") != 0))
      return usage();
  } else if (command == "frames") {
    if (extra != 1 || !parseNumber(args[0], 0, UINT32_MAX, &a)) return usage();
  } else if (command == "snapshot") {
    if (extra != 2 || !parseNumber(args[0], 0, UINT32_MAX, &a) ||
        !parseNumber(args[1], 0, UINT32_MAX, &b))
      return usage();
  } else if (command == "stream") {
    if ((extra != 1 && extra != 2) || (extra == 2 && !parseNumber(args[1], 0, UINT32_MAX, &b)))
      return usage();
  } else {
    return usage();
  }

  if (!LibKZ::connectControlLink(pid)) {
    std::fprintf(stderr, "kzctl: no control socket of process %" PRId64 " can be reached\n", pid);
    return 3;
  }
  if (!KzIsHostReady()) {
    std::printf("handshake: host not ready (%s)\n",
                KzIsControlCompatible() ? "unavailable" : "incompatible version");
    return 2;
  }
  if (command == "handshake") {
    std::printf("handshake: host ready\n");
    return 0;
  }
  if (command == "enable")
    return answered("enable", KzSendControl10(nullptr, std::strcmp(args[0], "on") == 0));
  if (command == "frames")
    return answered("frames", KzSendControl40(nullptr, static_cast<uint32_t>(a)));
  if (command == "snapshot")
    return answered("snapshot",
                    KzSendControl50(static_cast<uint32_t>(a), 0, static_cast<uint32_t>(b)));
  if (command == "stream")
    return answered("stream",
                    KzSendControl10001(args[0], static_cast<uint32_t>(std::strlen(args[0])),
                                       static_cast<uint32_t>(b)));
  if (command == "stop") return answered("stop", KzSendControl10002());
  // status
  const auto* status = static_cast<const uint32_t*>(KzSendControl10004());
  if (status == nullptr) return answered("status", false);
  std::printf("status:");
  for (int i = 0; i < 7; ++i) std::printf(" %08" PRIx32, status[i]);
  std::printf("\n");
  return 0;
}
