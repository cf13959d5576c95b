// The message a crashing client sends the handler, and the answer it waits
// for. Both sides are built from this one header, so the layout is the same
// at both ends of the socket; `version` guards against a client and a
// handler of different builds.
#pragma once

#include <cstdint>

namespace crashpad {

inline constexpr uint32_t kClientCrashRequestVersion = 1;

// Sent by the client's signal handler, from the crashing thread, as one
// datagram; everything here lives in the client's own memory, which the
// handler reads while the client is suspended.
struct ClientCrashRequest {
  uint32_t version = kClientCrashRequestVersion;
  int32_t pid = 0;    // the client's process id (checked against the peer's credentials)
  int32_t tid = 0;    // the crashing thread
  int32_t signo = 0;  // the signal
  int32_t code = 0;   // siginfo si_code
  int32_t padding = 0;
  uint64_t faultAddress = 0;         // siginfo si_addr
  uint64_t signalInfoAddress = 0;    // the siginfo_t the handler received
  uint64_t contextAddress = 0;       // the ucontext_t of the crash
  uint64_t crashpadInfoAddress = 0;  // the client's crashpad::CrashpadInfo
  uint64_t requestTimeNanos = 0;     // CLOCK_REALTIME at the signal
};

// What the handler decided: the client restores the default action and
// re-raises in every case; `forwardToSystem` false means "do not forward",
// which it carries out by setting RLIMIT_CORE to 0 first.
struct ClientCrashAnswer {
  uint32_t version = kClientCrashRequestVersion;
  int32_t result = 0;  // 0 handled, otherwise the handler failed
  uint8_t forwardToSystem = 1;
  uint8_t padding[7] = {};
};

static_assert(sizeof(ClientCrashRequest) == 64, "layout shared by client and handler");
static_assert(sizeof(ClientCrashAnswer) == 16, "layout shared by client and handler");

}  // namespace crashpad
