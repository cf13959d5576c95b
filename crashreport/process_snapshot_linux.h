// A snapshot of a live Linux x86_64 process that the caller has stopped:
// every thread ptrace-stopped (PTRACE_SEIZE + PTRACE_INTERRUPT) by this
// process. Memory is read with process_vm_readv (or /proc/PID/mem when
// that is refused), registers with PTRACE_GETREGSET and PTRACE_PEEKUSER,
// the rest from /proc. A thread the caller could not stop (another tracer
// holds it) has no registers to read and is left out, but for the crashing
// thread of a request, whose context the client sent: a process nobody
// could stop still gives that thread, its memory and the /proc files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/crash_request.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/process_snapshot.h"

namespace crashpad {

// One line of /proc/PID/maps.
struct MapsEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string path;  // empty for anonymous mappings
};

// Parses a /proc/PID/maps text; malformed lines are skipped.
std::vector<MapsEntry> ParseProcMaps(std::string_view text);

// Reads `length` bytes at `address` of process `pid`; returns how many
// bytes were read from the start (0 when none).
size_t ReadProcessMemory(pid_t pid, uint64_t address, void* buffer, size_t length);

class ProcessSnapshotLinux : public ProcessSnapshot {
 public:
  // Limits of what is captured.
  static constexpr uint64_t kMaxStackBytes = 256 * 1024;
  static constexpr uint64_t kRedZoneBytes = 128;
  static constexpr uint64_t kBytesAroundAddress = 256;

  // Snapshots `pid`. With a request, its crashing thread's registers come
  // from the ucontext_t the client sent, the exception from the request,
  // and the client's annotations from its crash-report info record. False
  // (with `error`) when the process cannot be read at all; a thread or
  // module that cannot be read is left out or left partial. Once
  // `deadline` has passed, the modules and threads not read yet are left
  // out (logged once each), all but the crashing thread (the first one
  // without a request), so that a process of very many threads or mappings
  // cannot hold the caller past it.
  bool Initialize(pid_t pid, const ClientCrashRequest* request, std::string* error,
                  const HoldDeadline& deadline = HoldDeadline::Never());

  // Annotations read from the client's crash-report info record, and the
  // record's handler options; defaults when there was none.
  uint8_t HandlerBehavior() const { return handlerBehavior_; }
  uint8_t SystemCrashForwarding() const { return systemCrashForwarding_; }

 private:
  void ReadThreads(const ClientCrashRequest* request, const HoldDeadline& deadline);
  void ReadModules(const HoldDeadline& deadline);
  void ReadClientAnnotations(uint64_t infoAddress);
  void ReadSystem();
  // From the fields of /proc/PID/stat.
  void ReadProcessTimes(const std::vector<std::string_view>& stat);
  void ReadExtraMemory(const ClientCrashRequest* request);
  void AddMemoryAround(uint64_t address);

  pid_t target_ = 0;
  std::vector<MapsEntry> maps_;
  uint64_t envStart_ = 0, envEnd_ = 0;
  uint8_t handlerBehavior_ = 0;
  uint8_t systemCrashForwarding_ = 0;
};

}  // namespace crashpad
