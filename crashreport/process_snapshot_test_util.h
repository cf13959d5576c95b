// Test support: a child process (this test program, started again) that
// fills a crash-report info record, starts a few parked threads and then
// crashes in a named function; its signal handler sends the crash request
// over a pipe and waits. The parent stops every thread of it with
// PTRACE_SEIZE + PTRACE_INTERRUPT, as the exception server does, so that
// the test can snapshot it.
#pragma once

#include <sys/types.h>

#include <string>

#include "crashreport/crash_request.h"

namespace crashpad::test {

// What the child does.
enum class ChildMode {
  kCrash,             // a valid record, then a write to kChildFaultAddress
  kCrashWithoutInfo,  // the same crash, with a record of the wrong magic
  kStackOverflow,     // unbounded recursion in a named function
  kWriteReadOnly,     // a write to a read-only page (kChildReadOnlyBytes)
};

inline constexpr uint64_t kChildFaultAddress = 0x18;
inline constexpr int kChildParkedThreads = 3;
// What the read-only page of kWriteReadOnly holds at the fault address.
inline constexpr char kChildReadOnlyBytes[] = "read-only bytes around the fault";
inline constexpr const char* kChildSecretVariable = "ZVT_SNAPSHOT_TEST_SECRET";

// The annotations the child sets (kCrash).
inline constexpr const char* kChildLongKey =
    "k123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
    "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901"
    "23456789012345678901234567890123456789012345678901234567890123456789012345";  // 256 characters

class CrashedChild {
 public:
  CrashedChild() = default;
  ~CrashedChild();
  CrashedChild(const CrashedChild&) = delete;
  CrashedChild& operator=(const CrashedChild&) = delete;

  // Starts the child and waits for its crash request, then stops every
  // thread. False (with `error`) when any step fails.
  bool Start(ChildMode mode, std::string* error);

  pid_t pid() const { return pid_; }
  const ClientCrashRequest& request() const { return request_; }
  // The secret value planted into the child's environment.
  const std::string& secret() const { return secret_; }

 private:
  pid_t pid_ = -1;
  ClientCrashRequest request_{};
  std::string secret_;
};

// The path of this test program.
std::string testProgramPath();

// Runs a program with arguments, returns its standard output and error.
std::string runProgram(const std::string& command);

}  // namespace crashpad::test
