// Test support: a program run to its end within a bound, for checks
// through the system's own tools (openssl, curl, gzip, zstd, the sqlite3
// command line, python3).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform::testing {

// The CPU seconds an idle process may spend in one second of wall time. A
// thread that spins takes a whole one; what an idle process still runs (the
// task scheduler's ticker while any timer is scheduled, the sanitizer's
// own threads) costs a few times more under ThreadSanitizer than elsewhere.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kIdleCpuSecondsPerSecond = 0.3;
#else
inline constexpr double kIdleCpuSecondsPerSecond = 0.1;
#endif

// A whole file's bytes (empty when it cannot be read), and a file written
// whole (false when that failed).
inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// How a program run to its end went: its exit code (-1 when it was killed
// at the bound or ended by a signal), its standard output and its standard
// error.
struct ProgramResult {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

// Runs argv (argv[0] looked up on PATH) with `input` on its standard input,
// killed when it has not ended within `timeoutMs`.
inline ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                                int timeoutMs = 30000) {
  ProgramResult result;
  const ZVT::test::TempFolder folder("zvt-run");
  const std::string inPath = folder.child("in"), errPath = folder.child("err");
  if (!writeTextFile(inPath, input) || !writeTextFile(errPath, "")) return result;
  const ScopedFd in = openExisting(inPath, Access::kRead);
  const ScopedFd err = openExisting(errPath, Access::kWrite);
  Pipe out = makePipe();
  if (!in || !err || !out.read) return result;
  ChildOptions options;
  options.stdinFd = in.get();
  options.stdoutFd = out.write.get();
  options.stderrFd = err.get();
  options.killWithParent = true;
  const auto started = std::chrono::steady_clock::now();
  const int pid = startProcess(argv, options);
  out.write.reset();
  if (pid < 0) return result;
  result.output = readUntilClosed(out.read.get(), timeoutMs);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  const int left = static_cast<int>(std::max<int64_t>(0, timeoutMs - spent));
  result.exitCode = exitCodeOf(waitChild(pid, left));
  result.errors = readTextFile(errPath);
  return result;
}

// Why a test cannot run its programs in a pid namespace of their own with
// a /proc of that namespace (`unshare --pid --fork --mount-proc`), or empty
// when it can: that needs root, util-linux's unshare and a root folder that
// is a mount point (it is not in a plain chroot, where unshare cannot make
// the mounts private).
// `text` read by python3's json module with every object kept as its list
// of [name, value] pairs in document order (so duplicate names stay), and
// printed back compactly without the final newline: what an independent
// reader makes of a JSON text.
inline ProgramResult jsonPairsAsPython(const std::string& text) {
  ProgramResult result = runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "doc = json.loads(sys.stdin.read(), object_pairs_hook=lambda pairs: [list(p) for p in "
       "pairs])\n"
       "print(json.dumps(doc, separators=(',', ':')))\n"},
      text, 20000);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

inline std::string pidNamespaceSkipReason() {
  if (runProgram({"id", "-u"}).output != "0\n") return "a pid namespace needs root";
  if (!std::filesystem::exists("/usr/bin/unshare")) return "no unshare (util-linux)";
  const ProgramResult probe = runProgram({"unshare", "--pid", "--fork", "--mount-proc", "true"});
  if (probe.exitCode != 0) return "unshare --mount-proc fails here: " + probe.errors;
  return {};
}

}  // namespace ZVT::platform::testing
