// The shipped ZorvatCrashHandler as its tests meet it: one machine's worth
// of per-user folders, a report database and a named handler service in a
// temporary folder; the program started on that socket (bounded wait for it
// to listen) and crashme clients crashing against it.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/upload_test_util.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/process/process_info.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"

namespace crashpad {

inline std::string handlerPath() {
  return std::string(ZVT_BINARY_DIR) + "/crashhandler/ZorvatCrashHandler";
}

// Long enough for a crash to be answered on a loaded machine under the
// sanitizers; the clients' own answer wait is longer still, so a client
// that ends in time was answered.
constexpr int kAnsweredWithinMs = 20000;
constexpr int kClientAnswerTimeoutMs = 60000;

namespace child = ZVT::platform::testing;
using ZVT::platform::ScopedFd;

inline void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One machine's worth of per-user folders, a report database and a named
// handler service, all inside a temporary folder.
class ShippedHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/run", "/cache", "/state", "/data", "/config"})
      ASSERT_EQ(ZVT::platform::makePrivateFolder((folder_.path() + sub).c_str()), 0);
    env_ = {
        "XDG_RUNTIME_DIR=" + folder_.path() + "/run", "XDG_CACHE_HOME=" + folder_.path() + "/cache",
        "XDG_STATE_HOME=" + folder_.path() + "/state", "XDG_DATA_HOME=" + folder_.path() + "/data",
        "XDG_CONFIG_HOME=" + folder_.path() + "/config"};
    db_ = folder_.path() + "/db";
  }

  void TearDown() override {
    for (pid_t pid : handlers_) {
      kill(pid, SIGKILL);
      test::waitChild(pid, 10000);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "--- handler log\n%s\n", test::readFile(logPath()).c_str());
      printOtherLogs();
    }
  }

  // Every other log file of the test's folder: the clients' standard error
  // and the log manager's files. The shipped handler makes no log manager
  // and installs no flag-channel sink, so its flag-channel lines (the
  // telemetry's warnings among them) are written nowhere; a program that
  // makes one writes its files under the state folder's Logs (or the cache
  // folder's, without a state folder), and they are printed wherever they
  // are. A line says so when there are none, so nobody looks for them.
  void printOtherLogs() const {
    std::error_code ec;
    int printed = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      const bool logFile = path.extension() == ".log" || path.extension() == ".joblog" ||
                           path.parent_path().filename() == "Logs";
      if (!it->is_regular_file(ec) || !logFile || path == logPath()) continue;
      std::fprintf(stderr, "--- %s\n%s\n", path.c_str(),
                   test::readFile(path.string()).substr(0, 65536).c_str());
      ++printed;
    }
    if (printed == 0)
      std::fprintf(stderr, "--- no other log files under %s\n", folder_.path().c_str());
  }

  // Puts `source` into the test's bin folder as `name` (a link, else a
  // copy), with `caCert` as the CA bundle the handler looks for beside its
  // executable, and returns the program's path.
  std::string installWithCaBundle(const std::string& source, const std::string& name,
                                  const std::string& caCert) {
    const std::string bin = folder_.path() + "/bin";
    std::error_code error;
    std::filesystem::create_directories(bin + "/ssl", error);
    EXPECT_FALSE(error) << error.message();
    const std::string program = bin + "/" + name;
    std::filesystem::create_hard_link(source, program, error);
    if (error) std::filesystem::copy_file(source, program, error);
    EXPECT_FALSE(error) << error.message();
    std::filesystem::copy_file(caCert, bin + "/ssl/cacert.pem", error);
    EXPECT_FALSE(error) << error.message();
    return program;
  }

  std::string logPath() const { return folder_.path() + "/handler.log"; }
  std::string socketPath() const { return folder_.path() + "/run/crashpad/" + service_; }

  // Starts the shipped program on the named socket and waits (bounded) for
  // it to listen; `fileLimit` (when not 0) is its descriptor limit.
  pid_t startHandler(const std::vector<std::string>& extra = {}, uint64_t fileLimit = 0) {
    test::ChildOptions options = handlerOptions("--mach-service=" + service_, extra);
    options.fileLimit = fileLimit;
    const pid_t pid = launchHandler(options);
    const std::string path = socketPath();
    EXPECT_TRUE(test::WaitFor(
        [&] {
          std::error_code error;
          // A socket left by a killed handler is replaced; wait for this one's.
          return std::filesystem::symlink_status(path, error).type() ==
                     std::filesystem::file_type::socket &&
                 listening(path);
        },
        20))
        << "the handler did not listen on " << path;
    return pid;
  }

  // Starts the shipped program for one client, as the crash-report client
  // does: on one end of a socketpair that this test made (so this test is
  // the handler's client), given as --handshake-fd. Waits (bounded) for the
  // ready message on the other end, which `clientEnd` receives.
  pid_t startHandshakeHandler(ScopedFd* clientEnd, const std::vector<std::string>& extra = {}) {
    child::SocketPair ends = child::makeSeqpacketPair();
    EXPECT_TRUE(ends.first.valid() && ends.second.valid());
    test::ChildOptions options =
        handlerOptions("--handshake-fd=" + std::to_string(ends.first.get()), extra);
    options.keepFds = {ends.first.get()};
    const pid_t pid = launchHandler(options);
    ends.first.reset();
    pid_t ready = 0;
    EXPECT_TRUE(WaitForHandshake(ends.second.get(), 20000, &ready)) << "no ready message";
    EXPECT_EQ(ready, pid);
    *clientEnd = std::move(ends.second);
    return pid;
  }

  // The shipped program's command line: `socketOption` for the way it is
  // reached, then `extra`.
  test::ChildOptions handlerOptions(const std::string& socketOption,
                                    const std::vector<std::string>& extra) const {
    test::ChildOptions options;
    for (const std::string& a :
         {std::string("--crashCounter"), std::string("TestCrashCounter"), "--database=" + db_,
          socketOption, std::string("--annotation=Format=minidump"),
          std::string("--annotation=UploadPercentage=100"),
          // The crash telemetry stays on this machine: nothing listens
          // there, so every send is refused at once. A test's own
          // --baseUrl comes later and wins.
          std::string("--baseUrl"), std::string("https://127.0.0.1:1/")})
      options.args.push_back(a);
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = env_;
    return options;
  }

  // Starts the program with its standard error in the handler log.
  pid_t launchHandler(test::ChildOptions options) {
    const ScopedFd log =
        ZVT::platform::openOwnerOnly(logPath().c_str(), ZVT::platform::CreateMode::kAppend);
    options.stderrFd = log.get();
    const pid_t pid = test::startChild(program_, options);
    handlers_.push_back(pid);
    return pid;
  }

  // Stops a handler as its service manager would and returns its status.
  int stopHandler(pid_t pid) {
    kill(pid, SIGTERM);
    const int status = test::waitChild(pid, 30000);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), pid), handlers_.end());
    return status;
  }

  void killHandler(pid_t pid) {
    kill(pid, SIGKILL);
    test::waitChild(pid, 10000);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), pid), handlers_.end());
  }

  // A crashme client of the service that crashes at once in "null";
  // `keepFds` are inherited as they are.
  pid_t startClient(const std::vector<std::string>& extra = {},
                    const std::vector<int>& keepFds = {}) {
    test::ChildOptions options;
    options.keepFds = keepFds;
    options.args = {"--mach-service=" + service_,
                    "--answer-timeout-ms=" + std::to_string(kClientAnswerTimeoutMs)};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back("null");
    options.env = env_;
    const ScopedFd log = ZVT::platform::openOwnerOnly((folder_.path() + "/clients.log").c_str(),
                                                      ZVT::platform::CreateMode::kAppend);
    options.stderrFd = log.get();
    return test::startChild(test::crashmePath(), options);
  }

  // True when a connection to `path` gets the handler's ready message.
  static bool listening(const std::string& path) {
    const ScopedFd s = child::connectSeqpacket(path, false);
    pid_t pid = 0;
    return s && WaitForHandshake(s.get(), 2000, &pid);
  }

  ScopedFd connectRaw() const { return child::connectSeqpacket(socketPath(), true); }

  std::vector<CrashReportDatabase::Report> reports(bool pending) const {
    std::vector<CrashReportDatabase::Report> list;
    if (auto database = CrashReportDatabase::InitializeWithoutCreating(db_)) {
      if (pending)
        database->GetPendingReports(&list);
      else
        database->GetCompletedReports(&list);
    }
    return list;
  }

  // The process id in each listed report's minidump; a report whose
  // minidump does not read as a whole one fails the test.
  std::multiset<pid_t> reportedPids(const std::vector<CrashReportDatabase::Report>& list) const {
    std::multiset<pid_t> pids;
    for (const CrashReportDatabase::Report& report : list) {
      ProcessSnapshotMinidump dump;
      std::string error;
      EXPECT_TRUE(dump.InitializeFromFile(report.file_path, &error))
          << report.uuid.ToString() << ": " << error;
      EXPECT_TRUE(dump.Exception().has_value()) << report.uuid.ToString();
      pids.insert(static_cast<pid_t>(dump.ProcessID()));
    }
    return pids;
  }

  // Waits for the client to end, bounded; true when it ended by SIGSEGV,
  // the crash it was asked for, within the bound. A client still held past
  // the bound is freed by killing the handlers first: a traced process is
  // reaped only once its tracer lets go.
  ::testing::AssertionResult crashedInTime(pid_t client, int boundMs = kAnsweredWithinMs) {
    const long start = test::monotonicMs();
    int status = 0;
    int got = 0;
    while ((got = child::reapIfEnded(client, &status)) == 0 &&
           test::monotonicMs() - start < boundMs)
      sleepMs(2);
    const long took = test::monotonicMs() - start;
    if (got == 0) {
      for (pid_t pid : std::vector<pid_t>(handlers_)) killHandler(pid);
      kill(client, SIGKILL);
      test::waitChild(client, 10000);
      return ::testing::AssertionFailure()
             << "client " << client << " still ran after " << took << " ms";
    }
    if (got < 0 || child::signalOf(status) != SIGSEGV)
      return ::testing::AssertionFailure()
             << "client " << client << " ended with status " << status;
    return ::testing::AssertionSuccess() << took << " ms";
  }

  test::TempFolder folder_;
  std::vector<std::string> env_;
  std::string db_;
  std::string service_ = "zvt-test-handler";
  // The program startHandler runs: the built one unless a test runs a copy.
  std::string program_ = handlerPath();
  std::vector<pid_t> handlers_;
};

}  // namespace crashpad
