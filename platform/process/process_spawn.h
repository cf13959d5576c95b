// Starting programs by argument vector (posix_spawn, never a shell), with
// what a launcher needs to hand a child: extra environment, a session of
// its own, standard streams on the null device and one descriptor passed
// on. A child gets nothing it was not given: no other descriptor of ours,
// an empty signal mask and default signal dispositions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZVT::platform {

struct SpawnOptions {
  // "NAME=value" entries added to this process's environment for the child
  // (a name already set is replaced; of two entries of one name the later
  // wins). An entry without "=" or with an empty name fails the start.
  std::vector<std::string> extraEnvironment;
  bool newSession = false;  // the child leads a session of its own (setsid)
  bool nullStdio = false;   // standard input, output and error on /dev/null
  int inheritFd = -1;       // when >= 0: this descriptor becomes the child's fd 3
  // A `path` without "/" is looked up in PATH, as a shell would
  // (posix_spawnp); otherwise it is taken as it is.
  bool searchPath = false;
  // Whatever the options, the child keeps no descriptor but 0, 1, 2 (and 3
  // when inheritFd is given), close-on-exec or not.
};

// Starts `path` (argv[0] = path, then `args`). The child's id, or -1 with
// the reason (the errno's text) in *error when given; a program that is
// missing or cannot be run fails here, not in the child.
int64_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                     const SpawnOptions& options, std::string* error);

// spawnProcess, with the child reaped in the background (a thread waits for
// it), so that it never lingers as a zombie. False with the reason in
// *error when it could not start.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args,
                   const SpawnOptions& options, std::string* error);

// spawnProcess, then waits for the child's end: its exit status, 128 + the
// signal when a signal ended it, or -1 (reason in *error) when it could not
// start or could not be waited for. With `timeoutMs` >= 0, a child still
// running after that long is killed (with its process group when it leads
// a session of its own), reaped and reported as 128 + SIGKILL, with the
// time-out in *error; a negative bound waits without a limit.
//
// With `output`, the child's standard output is a pipe (whatever
// nullStdio says of it) and *output receives every byte written to it
// until its last writer closes it or the bound passes, whichever comes
// first; the bound covers the reading and the wait together.
int runToExit(const std::string& path, const std::vector<std::string>& args,
              const SpawnOptions& options, std::string* error, int timeoutMs = -1,
              std::string* output = nullptr);

}  // namespace ZVT::platform
