#include "platform/process/process_spawn.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

namespace fs = std::filesystem;

// A child started for a test, killed and reaped at the end of it.
class Child {
 public:
  explicit Child(int64_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      testing::waitChild(static_cast<int>(pid_), 5000);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int64_t pid() const { return pid_; }
  std::string proc(const std::string& name) const {
    return "/proc/" + std::to_string(pid_) + "/" + name;
  }

 private:
  int64_t pid_;
};

// The descriptors open in the process, as the kernel lists them.
std::vector<int> openDescriptors(const Child& child) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(child.proc("fd"), ec))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string descriptorTarget(const std::string& procFdFolder, int fd) {
  std::error_code ec;
  return fs::read_symlink(procFdFolder + "/" + std::to_string(fd), ec).string();
}

// One field ("SigBlk", "SigIgn") of /proc/PID/status, its value trimmed.
std::string statusField(const Child& child, const std::string& name) {
  const std::string status = testing::readTextFile(child.proc("status"));
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  const size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

const std::string kSleep = testing::detail::findProgram("sleep");

// A sleeping child, once it sleeps: posix_spawn returns while the child's
// exec is still under way (the kernel lets a vfork parent go once the old
// memory is given up, before the new program's stack is laid out), and the
// program's loader then opens and closes files of its own. A child blocked
// in its sleep call has none of that left; the tests then read what it got
// from /proc.
int64_t startSleeper(const SpawnOptions& options, std::string* error) {
  const int64_t pid = spawnProcess(kSleep, {"30"}, options, error);
  if (pid <= 0) return pid;
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  const auto sleeping = [&] {
    const std::string text = testing::readTextFile(syscall);
    const long number = text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  };
  if (!ZVT::test::eventually(sleeping, 10.0)) *error = "the child did not start its sleep";
  return pid;
}

TEST(ProcessSpawn, TheChildKeepsOnlyTheStandardStreamsAndTheGivenDescriptor) {
  // One descriptor without close-on-exec, as a careless library leaves
  // them: it must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  testing::Pipe pipe = testing::makePipe();
  ASSERT_TRUE(pipe.read);

  for (const bool giveFd : {false, true}) {
    SCOPED_TRACE(giveFd ? "with a descriptor" : "without");
    SpawnOptions options;
    if (giveFd) options.inheritFd = pipe.write.get();
    std::string error;
    const Child child(startSleeper(options, &error));
    ASSERT_TRUE(child.pid() > 0 && error.empty()) << error;
    const std::vector<int> expected =
        giveFd ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2};
    EXPECT_EQ(openDescriptors(child), expected);
    for (int fd : {0, 1, 2})
      EXPECT_EQ(descriptorTarget(child.proc("fd"), fd), descriptorTarget("/proc/self/fd", fd));
    if (giveFd) {
      EXPECT_EQ(descriptorTarget(child.proc("fd"), 3),
                descriptorTarget("/proc/self/fd", pipe.write.get()));
    }
  }
  ::close(leaky);
}

// Descriptor 3 handed on as itself: dup2 onto the same number must still
// clear its close-on-exec flag.
TEST(ProcessSpawn, ADescriptorThatIsAlreadyThreeIsHandedOn) {
  testing::Pipe pipe = testing::makePipe();
  ASSERT_TRUE(pipe.read);
  // Whatever the test program holds as 3 is kept aside and put back.
  const int savedFlags = ::fcntl(3, F_GETFD);
  ScopedFd saved = testing::duplicateFd(3);
  ASSERT_EQ(::dup3(pipe.write.get(), 3, O_CLOEXEC), 3);
  const std::string ours = descriptorTarget("/proc/self/fd", 3);
  SpawnOptions options;
  options.inheritFd = 3;
  std::string error;
  const Child child(startSleeper(options, &error));
  if (saved)
    ::dup3(saved.get(), 3, (savedFlags & FD_CLOEXEC) ? O_CLOEXEC : 0);
  else
    ::close(3);
  ASSERT_TRUE(child.pid() > 0 && error.empty()) << error;
  EXPECT_EQ(openDescriptors(child), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(descriptorTarget(child.proc("fd"), 3), ours);
}

TEST(ProcessSpawn, TheChildReadsTheGivenDescriptorAndSeesTheExtraEnvironment) {
  const ZVT::test::TempFolder folder;
  const std::string out = folder.child("out");
  testing::Pipe pipe = testing::makePipe();
  ASSERT_TRUE(pipe.read);
  const std::string line = "through descriptor three\n";
  ASSERT_TRUE(testing::writeAll(pipe.write.get(), line.data(), line.size()));
  pipe.write.reset();

  SpawnOptions options;
  options.inheritFd = pipe.read.get();
  options.extraEnvironment = {"ZVT_SPAWN_FIRST=one", "ZVT_SPAWN_SECOND=two words"};
  std::string error;
  const int status =
      runToExit("/bin/sh",
                {"-c",
                 "read -r line <&3 && printf '%s|%s|%s' \"$line\" \"$ZVT_SPAWN_FIRST\" "
                 "\"$ZVT_SPAWN_SECOND\" > \"$1\"",
                 "sh", out},
                options, &error);
  EXPECT_EQ(status, 0) << error;
  EXPECT_EQ(testing::readTextFile(out), "through descriptor three|one|two words");
}

TEST(ProcessSpawn, ExtraEnvironmentReplacesANameAlreadySet) {
  ASSERT_EQ(::setenv("ZVT_SPAWN_REPLACED", "ours", 1), 0);
  SpawnOptions options;
  options.extraEnvironment = {"ZVT_SPAWN_REPLACED=first", "ZVT_SPAWN_ADDED=", "PATH=/nowhere",
                              "ZVT_SPAWN_REPLACED=theirs"};
  std::string error;
  const Child child(startSleeper(options, &error));
  ::unsetenv("ZVT_SPAWN_REPLACED");
  ASSERT_TRUE(child.pid() > 0 && error.empty()) << error;

  const std::string text = testing::readTextFile(child.proc("environ"));
  std::vector<std::string> entries;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto count = [&](const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("ZVT_SPAWN_REPLACED="), 1);
  EXPECT_EQ(count("ZVT_SPAWN_REPLACED=theirs"), 1);
  EXPECT_EQ(count("ZVT_SPAWN_ADDED="), 1);
  EXPECT_EQ(count("PATH="), 1);
  EXPECT_EQ(count("PATH=/nowhere"), 1);
  // The rest of ours is there as it is.
  for (const std::string& entry : testing::currentEnvironment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "PATH" || name == "ZVT_SPAWN_REPLACED") continue;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 1) << entry;
  }
}

TEST(ProcessSpawn, ANewSessionAndNullStreamsAreTheChildsOwn) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "new session, null streams" : "defaults");
    SpawnOptions options;
    options.newSession = detach;
    options.nullStdio = detach;
    std::string error;
    const Child child(startSleeper(options, &error));
    ASSERT_TRUE(child.pid() > 0 && error.empty()) << error;
    const pid_t pid = static_cast<pid_t>(child.pid());
    if (detach) {
      EXPECT_EQ(::getsid(pid), pid);
      EXPECT_EQ(::getpgid(pid), pid);
    } else {
      EXPECT_EQ(::getsid(pid), ::getsid(0));
    }
    for (int fd : {0, 1, 2})
      EXPECT_EQ(descriptorTarget(child.proc("fd"), fd),
                detach ? "/dev/null" : descriptorTarget("/proc/self/fd", fd));
  }
}

// A launcher's thread may block signals and the launcher may ignore some;
// the program it starts must not inherit either.
TEST(ProcessSpawn, TheChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  std::string error;
  const Child child(startSleeper(SpawnOptions{}, &error));
  ::sigaction(SIGHUP, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(child.pid() > 0 && error.empty()) << error;
  EXPECT_EQ(statusField(child, "SigBlk"), "0000000000000000");
  // The C library leaves the two signals it keeps for itself (32 and 33,
  // below SIGRTMIN as it reports it) ignored in every child it spawns.
  uint64_t ownSignals = 0;
  for (int signo = 32; signo < SIGRTMIN; ++signo) ownSignals |= uint64_t{1} << (signo - 1);
  const uint64_t ignored = std::stoull(statusField(child, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~ownSignals, 0u) << std::hex << ignored;
}

TEST(ProcessSpawn, RunToExitGivesTheExitStatusOrTheSignal) {
  struct Case {
    const char* script;
    int expected;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(runToExit("/bin/sh", {"-c", c.script}, SpawnOptions{}, &error), c.expected)
        << c.script << ": " << error;
  }
}

// Whether process `pid` no longer runs: gone, or a zombie that whoever
// inherited it has not reaped yet.
bool noLongerRuns(int64_t pid) {
  const std::string stat = testing::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

TEST(ProcessSpawn, RunToExitWithABoundKillsAChildThatOutlivesItAndWhatItStarted) {
  const ZVT::test::TempFolder folder;
  const std::string started = folder.child("started");
  // A session leader takes what it started along; any other child goes
  // alone.
  struct Case {
    bool newSession;
    const char* script;
  };
  const Case cases[] = {
      {true, "sleep 60 & echo $! > \"$1\"; wait"},
      {false, "echo $$ > \"$1\"; exec sleep 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(testing::writeTextFile(started, ""));
    SpawnOptions options;
    options.newSession = c.newSession;
    std::string error;
    const auto begin = std::chrono::steady_clock::now();
    const int status = runToExit("/bin/sh", {"-c", c.script, "sh", started}, options, &error, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(error, "still running after 2000 ms");
    const std::string sleeper = testing::readTextFile(started);
    ASSERT_FALSE(sleeper.empty());
    const int64_t sleeperPid = std::strtoll(sleeper.c_str(), nullptr, 10);
    EXPECT_TRUE(ZVT::test::eventually([&] { return noLongerRuns(sleeperPid); }, 10.0));
  }

  // Within its bound a child's own status comes back, as without one.
  std::string error;
  EXPECT_EQ(runToExit("/bin/sh", {"-c", "exit 3"}, SpawnOptions{}, &error, 10000), 3);
  EXPECT_EQ(error, "");
}

TEST(ProcessSpawn, RunToExitHandsBackWhatTheChildWrote) {
  testing::Pipe given = testing::makePipe();
  ASSERT_TRUE(given.read);
  ASSERT_TRUE(testing::writeAll(given.write.get(), "three", 5));
  given.write.reset();
  SpawnOptions quiet;
  quiet.nullStdio = true;
  SpawnOptions onPath;
  onPath.searchPath = true;
  SpawnOptions handed;
  handed.inheritFd = given.read.get();
  struct Case {
    const char* name;
    std::string path;
    std::string script;
    SpawnOptions options;
    int timeoutMs;
    int status;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"standard output alone, with null streams", "/bin/sh", "printf out; printf err >&2; exit 4",
       quiet, 20000, 4, "out", ""},
      // More than a pipe holds: the child finishes only while it is read.
      {"more than a pipe holds",
       "/bin/sh",
       "head -c 300000 /dev/zero | tr '\\0' x",
       {},
       20000,
       0,
       std::string(300000, 'x'),
       ""},
      {"a program found on PATH", "sh", "printf found", onPath, 20000, 0, "found", ""},
      {"a bare name without PATH", "sh", "printf found", {}, 20000, -1, "", std::strerror(ENOENT)},
      {"the given descriptor beside the output", "/bin/sh", "cat <&3", handed, 20000, 0, "three",
       ""},
      // The bound covers the reading: a child that keeps its output open
      // is killed with what it wrote so far kept.
      {"a child that outlives the bound",
       "/bin/sh",
       "printf early; exec sleep 60",
       {},
       2000,
       128 + SIGKILL,
       "early",
       "still running after 2000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::string output = "left over";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(runToExit(c.path, {"-c", c.script}, c.options, &error, c.timeoutMs, &output),
              c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ProcessSpawn, AProgramThatCannotRunFailsWithAReason) {
  const ZVT::test::TempFolder folder;
  const std::string plain = folder.child("not-executable");
  ASSERT_TRUE(testing::writeTextFile(plain, "#!/bin/sh\nexit 0\n"));
  struct Case {
    std::string path;
    SpawnOptions options;
  };
  SpawnOptions badEnvironment;
  badEnvironment.extraEnvironment = {"NO_EQUALS_SIGN"};
  SpawnOptions emptyName;
  emptyName.extraEnvironment = {"=value"};
  SpawnOptions closedFd;
  closedFd.inheritFd = 1000000;
  const Case cases[] = {
      {folder.child("missing"), {}}, {plain, {}},
      {folder.path(), {}},           {"/bin/sh", badEnvironment},
      {"/bin/sh", emptyName},        {"/bin/sh", closedFd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(spawnProcess(c.path, {"-c", "exit 0"}, c.options, &error), -1);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(runToExit(c.path, {"-c", "exit 0"}, c.options, &error), -1);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(spawnDetached(c.path, {"-c", "exit 0"}, c.options, &error));
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  spawnProcess(folder.child("missing"), {}, SpawnOptions{}, &error);
  EXPECT_EQ(error, std::strerror(ENOENT));
}

// A detached child is reaped once it ends: it leaves no zombie behind.
TEST(ProcessSpawn, ADetachedChildIsReapedWhenItEnds) {
  const ZVT::test::TempFolder folder;
  const std::string out = folder.child("pid");
  SpawnOptions options;
  options.newSession = true;
  options.nullStdio = true;
  std::string error;
  ASSERT_TRUE(spawnDetached("/bin/sh",
                            {"-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", out},
                            options, &error))
      << error;
  ASSERT_TRUE(ZVT::test::eventually([&] { return fs::exists(out); }, 10.0));
  const std::string pid = testing::readTextFile(out);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return !fs::exists("/proc/" + pid.substr(0, pid.find('\n'))); }, 10.0));
}

}  // namespace
}  // namespace ZVT::platform
