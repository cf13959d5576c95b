// ZorvatCrashHandler as its clients and its neighbours meet it: the shipped
// program started on a named socket, crashme clients crashing against it,
// the handler killed while it writes, peers that flood or hoard its socket
// and attachments that would hold a client forever.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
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

namespace crashpad {
namespace {

using ::testing::HasSubstr;

std::string handlerPath() { return std::string(ZVT_BINARY_DIR) + "/crashhandler/ZorvatCrashHandler"; }

// Long enough for a crash to be answered on a loaded machine under the
// sanitizers; the clients' own answer wait is longer still, so a client
// that ends in time was answered.
constexpr int kAnsweredWithinMs = 20000;
constexpr int kClientAnswerTimeoutMs = 60000;

// Utime plus stime of `pid`, in clock ticks; -1 when unreadable.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name start at the state (3); utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// A descriptor closed with its scope.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  const int fd;
};

// One machine's worth of per-user folders, a report database and a named
// handler service, all inside a temporary folder.
class ShippedHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/run", "/cache", "/state", "/data", "/config"})
      ASSERT_EQ(mkdir((folder_.path() + sub).c_str(), 0700), 0);
    env_ = {"XDG_RUNTIME_DIR=" + folder_.path() + "/run", "XDG_CACHE_HOME=" + folder_.path() + "/cache",
            "XDG_STATE_HOME=" + folder_.path() + "/state", "XDG_DATA_HOME=" + folder_.path() + "/data",
            "XDG_CONFIG_HOME=" + folder_.path() + "/config"};
    db_ = folder_.path() + "/db";
  }

  void TearDown() override {
    for (pid_t pid : handlers_) {
      kill(pid, SIGKILL);
      test::waitChild(pid, 10000);
    }
    if (HasFailure()) std::fprintf(stderr, "--- handler log\n%s\n", test::readFile(logPath()).c_str());
  }

  std::string logPath() const { return folder_.path() + "/handler.log"; }
  std::string socketPath() const { return folder_.path() + "/run/crashpad/" + service_; }

  // Starts the shipped program on the named socket and waits (bounded) for
  // it to listen; `fileLimit` (when not 0) is its descriptor limit.
  pid_t startHandler(const std::vector<std::string>& extra = {}, rlim_t fileLimit = 0) {
    test::ChildOptions options;
    options.fileLimit = fileLimit;
    for (const std::string& a : {std::string("--crashCounter"), std::string("TestCrashCounter"),
                                  "--database=" + db_, "--mach-service=" + service_,
                                  std::string("--annotation=Format=minidump"),
                                  std::string("--annotation=UploadPercentage=100")})
      options.args.push_back(a);
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = env_;
    const Fd log(open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    options.stderrFd = log.fd;
    const pid_t pid = test::startChild(handlerPath(), options);
    handlers_.push_back(pid);
    const std::string path = socketPath();
    EXPECT_TRUE(test::WaitFor([&] {
      struct stat st;
      // A socket left by a killed handler is replaced; wait for this one's.
      return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && listening(path);
    }, 20)) << "the handler did not listen on " << path;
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
    const Fd log(open((folder_.path() + "/clients.log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    options.stderrFd = log.fd;
    return test::startChild(test::crashmePath(), options);
  }

  // True when a connection to `path` gets the handler's ready message.
  static bool listening(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    pid_t pid = 0;
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    WaitForHandshake(s, 2000, &pid);
    close(s);
    return ok;
  }

  int connectRaw() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath();
    std::copy(path.begin(), path.end(), address.sun_path);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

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
    pid_t got = 0;
    while ((got = waitpid(client, &status, WNOHANG)) == 0 && test::monotonicMs() - start < boundMs)
      usleep(2000);
    const long took = test::monotonicMs() - start;
    if (got == 0) {
      for (pid_t pid : std::vector<pid_t>(handlers_)) killHandler(pid);
      kill(client, SIGKILL);
      test::waitChild(client, 10000);
      return ::testing::AssertionFailure() << "client " << client << " still ran after " << took << " ms";
    }
    if (got < 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
      return ::testing::AssertionFailure() << "client " << client << " ended with status " << status;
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
  for (int i = 0; i < 20; ++i) clients.push_back(startClient({"--annotation=Client=" + std::to_string(i)}));
  for (pid_t client : clients) EXPECT_TRUE(crashedInTime(client, 60000));
  EXPECT_EQ(WEXITSTATUS(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  ASSERT_EQ(pending.size(), clients.size());
  EXPECT_EQ(reportedPids(pending), std::multiset<pid_t>(clients.begin(), clients.end()));
}

// Entries of `path`, "." and ".." left out; 0 when it cannot be read.
size_t entriesIn(const std::string& path) {
  size_t n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') ++n;
    closedir(d);
  }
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
                      static_cast<uint32_t>(getpid()));
  int midWrite = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    handler = startHandler({"--no-periodic-tasks"});
    // A killed writer leaves its folder in new/; only a new one counts.
    const size_t before = entriesIn(fresh);
    const pid_t client = startClient();
    if (round % 2 == 0) {
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, whole)(random) * 1000));
    } else {
      const long end = test::monotonicMs() + 20000;
      while (entriesIn(fresh) == before && test::monotonicMs() < end) usleep(200);
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, write)(random) * 1000));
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
  std::fprintf(stderr, "%d of 30 kills came while a report was being written; %zu of 31 crashes left a report\n",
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
  EXPECT_EQ(WEXITSTATUS(stopHandler(handler)), 0);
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
  const int flooder = connectRaw();
  ASSERT_GE(flooder, 0);
  const char garbage[8] = {};
  int sent = 0;
  long quietSince = test::monotonicMs();
  for (long end = test::monotonicMs() + 3000; test::monotonicMs() < end && sent < 20000;) {
    if (send(flooder, garbage, sizeof(garbage), MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof(garbage)) {
      ++sent;
      quietSince = test::monotonicMs();
    } else if (errno != EAGAIN || test::monotonicMs() - quietSince > 500) {
      break;
    } else {
      usleep(1000);
    }
  }
  std::fprintf(stderr, "the flooder sent %d requests\n", sent);
  EXPECT_TRUE(crashedInTime(startClient()));
  close(flooder);

  // Hoard: connections until the handler's descriptors are gone.
  std::vector<int> hoard;
  for (int i = 0; i < 200; ++i) {
    const int s = connectRaw();
    if (s >= 0) hoard.push_back(s);
  }
  usleep(200 * 1000);
  const long before = cpuTicks(handler);
  usleep(1000 * 1000);
  const long used = cpuTicks(handler) - before;
  const long perSecond = sysconf(_SC_CLK_TCK);
  std::fprintf(stderr, "hoarded by %zu connections, the handler used %ld of %ld ticks in a second\n",
               hoard.size(), used, perSecond);
  EXPECT_LT(used, perSecond / 4);
  EXPECT_TRUE(crashedInTime(startClient()));

  for (int s : hoard) close(s);
  EXPECT_EQ(WEXITSTATUS(stopHandler(handler)), 0);
  EXPECT_EQ(reports(true).size(), 2u);
}

// A FIFO that nobody writes and a 3 GiB sparse file as attachments: the
// client is answered within the handler's deadline, and the report keeps
// its minidump and no more of the big file than the attachment limit.
TEST_F(ShippedHandlerTest, SlowOrHugeAttachmentsDoNotHoldTheClient) {
  const std::string fifo = folder_.path() + "/fifo";
  const std::string sparse = folder_.path() + "/sparse";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 3ll << 30), 0);
  close(fd);

  const pid_t handler =
      startHandler({"--no-periodic-tasks", "--attachment=fifo=" + fifo, "--attachment=sparse=" + sparse});
  const long start = test::monotonicMs();
  EXPECT_TRUE(crashedInTime(startClient()));
  std::fprintf(stderr, "the client was held %ld ms\n", test::monotonicMs() - start);
  EXPECT_EQ(WEXITSTATUS(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(reportedPids(pending).size(), 1u);
  EXPECT_LE(pending[0].total_size, (100ull << 20) + (64ull << 20));
  EXPECT_THAT(test::readFile(logPath()), HasSubstr("attachment fifo"));
}

}  // namespace
}  // namespace crashpad
