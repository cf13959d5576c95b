// ZorvatCrashHandler as its clients and its neighbours meet it: the shipped
// program started on a named socket, crashme clients crashing against it,
// the handler killed while it writes, peers that flood or hoard its socket
// and attachments that would hold a client forever.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/upload_test_util.h"
#include "platform/fd.h"
#include "platform/file_open.h"
#include "platform/process_info.h"
#include "platform/test_child.h"
#include "platform/test_descriptors.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

std::string handlerPath() {
  return std::string(ZVT_BINARY_DIR) + "/crashhandler/ZorvatCrashHandler";
}

// Long enough for a crash to be answered on a loaded machine under the
// sanitizers; the clients' own answer wait is longer still, so a client
// that ends in time was answered.
constexpr int kAnsweredWithinMs = 20000;
constexpr int kClientAnswerTimeoutMs = 60000;

namespace child = ZVT::platform::testing;
using ZVT::platform::ScopedFd;

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
    if (HasFailure())
      std::fprintf(stderr, "--- handler log\n%s\n", test::readFile(logPath()).c_str());
  }

  std::string logPath() const { return folder_.path() + "/handler.log"; }
  std::string socketPath() const { return folder_.path() + "/run/crashpad/" + service_; }

  // Starts the shipped program on the named socket and waits (bounded) for
  // it to listen; `fileLimit` (when not 0) is its descriptor limit.
  pid_t startHandler(const std::vector<std::string>& extra = {}, uint64_t fileLimit = 0) {
    test::ChildOptions options;
    options.fileLimit = fileLimit;
    for (const std::string& a :
         {std::string("--crashCounter"), std::string("TestCrashCounter"), "--database=" + db_,
          "--mach-service=" + service_, std::string("--annotation=Format=minidump"),
          std::string("--annotation=UploadPercentage=100")})
      options.args.push_back(a);
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = env_;
    const ScopedFd log =
        ZVT::platform::openOwnerOnly(logPath().c_str(), ZVT::platform::CreateMode::kAppend);
    options.stderrFd = log.get();
    const pid_t pid = test::startChild(handlerPath(), options);
    handlers_.push_back(pid);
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

  // A crashme client of the service that crashes at once in "null".
  pid_t startClient(const std::vector<std::string>& extra = {}) {
    test::ChildOptions options;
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
  std::vector<pid_t> handlers_;
};

TEST_F(ShippedHandlerTest, TwentyClientsCrashingAtOnceGiveTwentyWholeReports) {
  const pid_t handler = startHandler({"--no-periodic-tasks"});
  std::vector<pid_t> clients;
  for (int i = 0; i < 20; ++i)
    clients.push_back(startClient({"--annotation=Client=" + std::to_string(i)}));
  for (pid_t client : clients) EXPECT_TRUE(crashedInTime(client, 60000));
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  ASSERT_EQ(pending.size(), clients.size());
  EXPECT_EQ(reportedPids(pending), std::multiset<pid_t>(clients.begin(), clients.end()));
}

// Entries of `path`, "." and ".." left out; 0 when it cannot be read.
size_t entriesIn(const std::string& path) {
  size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename().string()[0] != '.') ++n;
  return n;
}

// The handler is killed at random moments of its work on a crash, half of
// the time while a report is being written (its folder is in new/): every
// report the database lists is whole, each crashed client ends without
// waiting out its answer timeout, and a later handler uploads every pending
// report.
TEST_F(ShippedHandlerTest, KilledWhileWritingLeavesWholeReportsThatALaterHandlerUploads) {
  {
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }
  const std::string fresh = db_ + "/new";
  // One undisturbed crash tells how long a crash takes here: from the
  // client's start to its end, and from its report's folder appearing in
  // new/ to the client's end. The kills spread over those spans.
  pid_t handler = startHandler({"--no-periodic-tasks"});
  const long start = test::monotonicMs();
  const pid_t first = startClient();
  long writing = -1;
  test::WaitFor([&] { return entriesIn(fresh) > 0 || reports(true).size() > 0; }, 20);
  writing = test::monotonicMs();
  ASSERT_TRUE(crashedInTime(first));
  const long whole = std::max(test::monotonicMs() - start, 20L);
  const long write = std::max(test::monotonicMs() - writing, 5L);
  killHandler(handler);

  std::mt19937 random(static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed()) ^
                      static_cast<uint32_t>(ZVT::platform::currentProcessId()));
  int midWrite = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    handler = startHandler({"--no-periodic-tasks"});
    // A killed writer leaves its folder in new/; only a new one counts.
    const size_t before = entriesIn(fresh);
    const pid_t client = startClient();
    if (round % 2 == 0) {
      sleepMs(std::uniform_int_distribution<long>(0, whole)(random));
    } else {
      const long end = test::monotonicMs() + 20000;
      while (entriesIn(fresh) == before && test::monotonicMs() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      sleepMs(std::uniform_int_distribution<long>(0, write)(random));
    }
    if (entriesIn(fresh) > before) ++midWrite;
    killHandler(handler);
    // The client had its answer or saw its handler go (or never reached
    // it); either way it ends, and never by waiting out its answer timeout.
    EXPECT_NE(test::waitChild(client, kAnsweredWithinMs), -1);
  }
  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  reportedPids(pending);
  EXPECT_GE(pending.size(), 1u);
  std::fprintf(
      stderr,
      "%d of 30 kills came while a report was being written; %zu of 31 crashes left a report\n",
      midWrite, pending.size());

  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  handler = startHandler({"--url=" + collector.url(), "--no-rate-limit"});
  EXPECT_TRUE(test::WaitFor([&] { return collector.Uploads().size() >= pending.size(); }, 120))
      << collector.Uploads().size() << " of " << pending.size() << " uploaded";
  for (const CrashReportDatabase::Report& report : pending) {
    test::Collector::Upload upload;
    EXPECT_TRUE(test::FindUploadOf(collector, report.uuid, &upload)) << report.uuid.ToString();
  }
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  EXPECT_TRUE(reports(true).empty());
  EXPECT_EQ(reports(false).size(), pending.size());
}

// A same-user peer that sends without reading the answers, and one that
// holds connections up to the handler's descriptor limit: the next crash
// is still answered, and the hoarded handler does not spin.
TEST_F(ShippedHandlerTest, FloodingOrHoardingPeersDoNotStopTheNextCrash) {
  const pid_t handler = startHandler({"--no-periodic-tasks"}, 48);

  // Flood: malformed requests, never a read, until the socket pushes back
  // for a while.
  ScopedFd flooder = connectRaw();
  ASSERT_TRUE(flooder.valid());
  const char garbage[8] = {};
  int sent = 0;
  long quietSince = test::monotonicMs();
  for (long end = test::monotonicMs() + 3000; test::monotonicMs() < end && sent < 20000;) {
    if (child::sendMessage(flooder.get(), garbage, sizeof(garbage), false) == sizeof(garbage)) {
      ++sent;
      quietSince = test::monotonicMs();
    } else if (errno != EAGAIN || test::monotonicMs() - quietSince > 500) {
      break;
    } else {
      sleepMs(1);
    }
  }
  std::fprintf(stderr, "the flooder sent %d requests\n", sent);
  EXPECT_TRUE(crashedInTime(startClient()));
  flooder.reset();

  // Hoard: connections until the handler's descriptors are gone.
  std::vector<ScopedFd> hoard;
  for (int i = 0; i < 200; ++i) {
    ScopedFd s = connectRaw();
    if (s) hoard.push_back(std::move(s));
  }
  sleepMs(200);
  const long before = test::cpuTicks(handler);
  sleepMs(1000);
  const long used = test::cpuTicks(handler) - before;
  const long perSecond = child::clockTicksPerSecond();
  std::fprintf(stderr,
               "hoarded by %zu connections, the handler used %ld of %ld ticks in a second\n",
               hoard.size(), used, perSecond);
  EXPECT_LT(used, perSecond / 4);
  EXPECT_TRUE(crashedInTime(startClient()));

  hoard.clear();
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  EXPECT_EQ(reports(true).size(), 2u);
}

// A FIFO that nobody writes and a 3 GiB sparse file as attachments: the
// client is answered within the handler's deadline, and the report keeps
// its minidump and no more of the big file than the attachment limit.
TEST_F(ShippedHandlerTest, SlowOrHugeAttachmentsDoNotHoldTheClient) {
  const std::string fifo = folder_.path() + "/fifo";
  const std::string sparse = folder_.path() + "/sparse";
  ASSERT_TRUE(child::makeFifo(fifo));
  ASSERT_TRUE(
      ZVT::platform::openOwnerOnly(sparse.c_str(), ZVT::platform::CreateMode::kExclusive).valid());
  std::error_code error;
  std::filesystem::resize_file(sparse, 3ull << 30, error);
  ASSERT_FALSE(error) << error.message();

  const pid_t handler = startHandler(
      {"--no-periodic-tasks", "--attachment=fifo=" + fifo, "--attachment=sparse=" + sparse});
  const long start = test::monotonicMs();
  EXPECT_TRUE(crashedInTime(startClient()));
  std::fprintf(stderr, "the client was held %ld ms\n", test::monotonicMs() - start);
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(reportedPids(pending).size(), 1u);
  EXPECT_LE(pending[0].total_size, (100ull << 20) + (64ull << 20));
  EXPECT_THAT(test::readFile(logPath()), HasSubstr("attachment fifo"));
}

// libcurl comes with the first upload, never with the start: a handler
// that serves, with an upload URL and uploads enabled but nothing to send,
// has not mapped it; the first crash's report is uploaded all the same, and
// only then is it mapped.
TEST_F(ShippedHandlerTest, LibcurlIsMappedOnlyOnceAReportIsUploaded) {
  {
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }
  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  const pid_t handler = startHandler({"--url=" + collector.url(), "--no-rate-limit"});
  const std::string maps = "/proc/" + std::to_string(handler) + "/maps";
  const auto libcurlMapped = [&] {
    return test::readFile(maps).find("/libcurl") != std::string::npos;
  };
  // Its upload thread's first look at the database comes right after the
  // start: a load it made would show within this half second.
  EXPECT_FALSE(test::waitUntil(libcurlMapped, 500)) << test::readFile(maps);

  EXPECT_TRUE(crashedInTime(startClient()));
  EXPECT_TRUE(test::WaitFor([&] { return collector.Uploads().size() == 1; }, 60))
      << collector.Uploads().size() << " uploads";
  EXPECT_TRUE(libcurlMapped());
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  EXPECT_EQ(reports(false).size(), 1u);
}

}  // namespace
}  // namespace crashpad
