// ZorvatCrashHandler's start and end as a client, a careless caller or an
// attacker on the same machine meets them: command lines it must refuse
// before it sets anything up, report databases that point elsewhere or are
// open to others, and SIGTERM while an endpoint holds its upload.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/shipped_handler_test_util.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

class HandlerLifecycleTest : public ShippedHandlerTest {
 protected:
  struct Ended {
    int status = -1;
    long tookMs = 0;
    std::string log;
  };

  // Runs the shipped program with the crash counter, the local telemetry
  // address and `args` until it ends, at most `boundMs`; its standard error
  // goes to a log of this run alone.
  Ended runToEnd(const std::vector<std::string>& args, int boundMs = 20000) {
    test::ChildOptions options;
    options.args = {"--crashCounter", "TestCrashCounter", "--baseUrl", "https://127.0.0.1:1/"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env_;
    const std::string log = folder_.path() + "/run-" + std::to_string(runs_++) + ".log";
    ScopedFd fd = ZVT::platform::openOwnerOnly(log.c_str(), ZVT::platform::CreateMode::kTruncate);
    options.stderrFd = fd.get();
    const long start = test::monotonicMs();
    const pid_t pid = test::startChild(program_, options);
    fd.reset();
    Ended ended;
    ended.status = test::waitChild(pid, boundMs);
    ended.tookMs = test::monotonicMs() - start;
    ended.log = test::readFile(log);
    return ended;
  }

  // Sends SIGTERM to a started handler and waits at most `boundMs` for it
  // to end; its wait status (-1 when it had to be killed) and how long it
  // took.
  Ended terminate(pid_t pid, int boundMs) {
    const long start = test::monotonicMs();
    kill(pid, SIGTERM);
    Ended ended;
    ended.status = test::waitChild(pid, boundMs);
    ended.tookMs = test::monotonicMs() - start;
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), pid), handlers_.end());
    ended.log = test::readFile(logPath());
    return ended;
  }

  static bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
  }

  static size_t entriesOf(const std::string& path) {
    size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error))
      ++n;
    return n;
  }

  // The permission bits of `path` itself (a link not followed); all bits
  // set when there is nothing there.
  static uint32_t modeOf(const std::string& path) {
    ZVT::platform::FileInfo info;
    return ZVT::platform::describePath(path.c_str(), &info) == 0 ? info.permissions : 0xffffffffu;
  }

  static void setMode(const std::string& path, std::filesystem::perms mode) {
    std::error_code error;
    std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
  }

  int runs_ = 0;
};

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Each command line is refused with 1 and a line saying what is wrong,
// before the handler makes its database or its socket.
TEST_F(HandlerLifecycleTest, MalformedCommandLinesAreRefusedBeforeAnythingIsSetUp) {
  const std::string attachment = folder_.path() + "/attachment";
  ASSERT_TRUE(
      ZVT::platform::openOwnerOnly(attachment.c_str(), ZVT::platform::CreateMode::kExclusive)
          .valid());
  std::vector<std::string> manyAnnotations;
  for (int i = 0; i < 5000; ++i)
    manyAnnotations.push_back("--annotation=K" + std::to_string(i) + "=v");
  std::vector<std::string> oneTooMany;
  for (int i = 0; i < 129; ++i) oneTooMany.push_back("--annotation=K" + std::to_string(i) + "=v");

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--url=not a url"}, "--url is not an http or https URL"},
      {{"--url=ftp://127.0.0.1/upload"}, "--url is not an http or https URL"},
      {{"--url=file:///etc/passwd"}, "--url is not an http or https URL"},
      {{"--url=http://exa mple.test/upload"}, "--url is not a valid URL"},
      {{"--url=http://127.0.0.1:9/%zz"}, "--url is not a valid URL"},
      {{"--url=http://127.0.0.1:9/" + repeated('a', 100 * 1024)},
       "--url is 102419 bytes long, past the limit of 8192"},
      {{"--sentryUrl", "not a url", "--sentry-upload-via-crashpad"},
       "--sentryUrl is not an http or https URL"},
      {{"--vantryPid", "abc"},
       "--vantryPid must be a process id, a whole number from 1, not \"abc\""},
      {{"--vantryPid", "12abc"}, "--vantryPid must be a process id"},
      {{"--vantryPid", "0"}, "--vantryPid must be a process id"},
      {{"--vantryPid", "-7"}, "--vantryPid must be a process id"},
      {{"--vantryPid", "99999999999"}, "--vantryPid must be a process id"},
      {{"--vantryPid"}, "--vantryPid must be a process id"},
      {{"--attachment=../x=" + attachment}, "--attachment name \"../x\" cannot name a file"},
      {{"--attachment=..=" + attachment}, "--attachment name \"..\" cannot name a file"},
      {{"--attachment=a/b=" + attachment}, "--attachment name \"a/b\" cannot name a file"},
      {{"--attachment==" + attachment}, "--attachment name \"\" cannot name a file"},
      {{"--sequential-dual-upload", "--no-rate-limit"},
       "Sequential uploads require both URLs and --no-rate-limit"},
      {{"--sequential-dual-upload", "--no-rate-limit", "--url=http://127.0.0.1:9/"},
       "Sequential uploads require both URLs and --no-rate-limit"},
      {{"--sequential-dual-upload", "--no-rate-limit", "--sentryUrl", "http://127.0.0.1:9/s"},
       "Sequential uploads require both URLs and --no-rate-limit"},
      {{"--annotation=Big=" + repeated('v', 100 * 1024)},
       "--annotation value of Big has 102400 bytes, past the crash report's limit of 255 bytes"},
      {{"--annotation=Edge=" + repeated('v', 256)},
       "--annotation value of Edge has 256 bytes, past the crash report's limit of 255 bytes"},
      {{"--annotation=" + repeated('k', 256) + "=v"},
       "--annotation key of 256 bytes is past the crash report's limit of 255 bytes"},
      {{"--monitor-self-annotation=Big=" + repeated('v', 300)},
       "--monitor-self-annotation value of Big has 300 bytes"},
      {manyAnnotations, "--annotation is given for more than 128 keys, the crash report's limit"},
      {oneTooMany, "--annotation is given for more than 128 keys, the crash report's limit"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--database=" + db_, "--mach-service=" + service_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0].substr(0, 80) +
                 (c.args.size() > 1 ? " " + c.args[1].substr(0, 40) : ""));
    const Ended ended = runToEnd(args);
    EXPECT_EQ(child::exitCodeOf(ended.status), 1) << ended.log.substr(0, 4096);
    EXPECT_THAT(ended.log, HasSubstr(c.line)) << ended.log.substr(0, 4096);
    EXPECT_FALSE(exists(db_)) << "a refused handler made its database";
    EXPECT_FALSE(exists(socketPath())) << "a refused handler made its socket";
  }
}

// What the checks must let through: no upload URL at all, an attachment
// made only later, URLs with a user part or a query, a process id, and
// annotations at the report's limits.
TEST_F(HandlerLifecycleTest, CommandLinesAtTheLimitsStillStartTheHandler) {
  std::vector<std::string> fullAnnotations;
  // Two come with every start: 126 more make the 128 a report holds.
  for (int i = 0; i < 125; ++i)
    fullAnnotations.push_back("--annotation=K" + std::to_string(i) + "=v");
  fullAnnotations.push_back("--annotation=" + repeated('k', 255) + "=" + repeated('v', 255));

  const std::string later = folder_.path() + "/made-later";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // a line the log must hold, or empty
  };
  const Case cases[] = {
      {{"--url="}, ""},
      {{"--attachment=later=" + later}, "attachment later: " + later + " does not exist yet"},
      {{"--url=http://uploader:pw@127.0.0.1:9/post?format=minidump&token=t"}, ""},
      {{"--url=https://127.0.0.1:9", "--sentryUrl",
        "https://127.0.0.1:9/api/1/minidump/?sentry_key=k", "--sentry-upload-via-crashpad"},
       ""},
      {{"--vantryPid", std::to_string(ZVT::platform::currentProcessId())}, ""},
      {fullAnnotations, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0].substr(0, 80));
    const pid_t handler = startHandler(c.args);
    const Ended ended = terminate(handler, 30000);
    EXPECT_EQ(child::exitCodeOf(ended.status), 0)
        << ended.log.substr(ended.log.size() > 8192 ? ended.log.size() - 8192 : 0);
    if (!c.line.empty()) {
      EXPECT_THAT(ended.log, HasSubstr(c.line));
    }
  }
}

// A database path that leads elsewhere, or a database others may enter,
// is refused with 1 and a line naming the fault, and nothing is written
// where it leads; a missing one is made private.
TEST_F(HandlerLifecycleTest, ADatabaseThatIsALinkOrOpenToOthersIsRefused) {
  struct Case {
    const char* what;
    // Makes the database at `db` and returns where a write would land.
    std::function<std::string(const std::string& db)> make;
    std::string fault;  // the line after "the database <db> is"
    bool onlyAsRoot = false;
    std::string suffix;  // after the path on the command line
  };
  const std::string base = folder_.path();
  auto privateFolder = [](const std::string& path) {
    EXPECT_EQ(ZVT::platform::makePrivateFolder(path.c_str()), 0) << path;
    return path;
  };
  auto link = [](const std::string& target, const std::string& at) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, at, error);
    EXPECT_FALSE(error) << error.message();
  };
  auto linkToAPrivateFolder = [&](const std::string& db) {
    const std::string target = privateFolder(db + "-target");
    link(target, db);
    return target;
  };
  // A folder of this user's whose mode opens it to others.
  auto folderWithMode = [&](std::filesystem::perms mode) {
    return [&, mode](const std::string& db) {
      privateFolder(db);
      setMode(db, mode);
      return db;
    };
  };
  const Case cases[] = {
      {"a link to a private folder of this user", linkToAPrivateFolder, " is a symbolic link",
       false, ""},
      {"a link to a private folder of this user, given with a trailing slash", linkToAPrivateFolder,
       " is a symbolic link", false, "//"},
      {"a link to a private folder of this user, given through \".\"", linkToAPrivateFolder,
       "/. is named through \".\": name its folder itself", false, "/."},
      {"a link to nothing",
       [&](const std::string& db) {
         link(db + "-missing", db);
         return db + "-missing";
       },
       " is a symbolic link", false, ""},
      {"a folder others may read, like /etc", folderWithMode(std::filesystem::perms(0755)),
       " is not private (mode 0755)", false, ""},
      {"a folder others may write", folderWithMode(std::filesystem::perms(0733)),
       " is not private (mode 0733)", false, ""},
      {"a folder of another user",
       [&](const std::string& db) {
         privateFolder(db);
         EXPECT_TRUE(child::changeOwner(db, 65534, 65534));
         return db;
       },
       " is owned by another user (uid 65534)", true, ""},
      {"a part that is a link",
       [&](const std::string& db) {
         privateFolder(db);
         const std::string target = privateFolder(db + "-elsewhere");
         link(target, db + "/reports");
         return target;
       },
       " is not safe: {db}/reports is a symbolic link", false, ""},
      {"a part others may enter",
       [&](const std::string& db) {
         privateFolder(db);
         privateFolder(db + "/new");
         setMode(db + "/new", std::filesystem::perms(0755));
         return db + "/new";
       },
       " is not safe: {db}/new is not private (mode 0755)", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onlyAsRoot && ZVT::platform::effectiveUserId() != 0) {
      std::fprintf(stderr, "not root: \"%s\" is not tried\n", c.what);
      continue;
    }
    const std::string db = base + "/db" + std::to_string(n++);
    const std::string landing = c.make(db);
    const size_t before = entriesOf(landing);
    std::string fault = c.fault;
    if (const size_t at = fault.find("{db}"); at != std::string::npos) fault.replace(at, 4, db);
    const Ended ended = runToEnd({"--database=" + db + c.suffix, "--mach-service=" + service_});
    EXPECT_EQ(child::exitCodeOf(ended.status), 1) << ended.log;
    EXPECT_THAT(ended.log, HasSubstr("the database " + db + fault)) << ended.log;
    EXPECT_EQ(entriesOf(landing), before) << "written into " << landing;
    EXPECT_FALSE(exists(landing + "/settings"));
    EXPECT_FALSE(exists(socketPath()));
  }

  // A database two folders below a missing one is made, each folder 0700.
  const std::string deep = base + "/made/by/handler";
  db_ = deep;
  const pid_t handler = startHandler();
  EXPECT_EQ(child::exitCodeOf(terminate(handler, 30000).status), 0);
  for (const std::string& path :
       {base + "/made", base + "/made/by", deep, deep + "/new", deep + "/reports", deep + "/trash"})
    EXPECT_EQ(modeOf(path), 0700u) << path;
}

// A part of the database swapped for a link while the handler runs is not
// followed: the handler keeps the folders it opened, and the crash's report
// lands in the moved folder, never where the link leads.
TEST_F(HandlerLifecycleTest, APartSwappedForALinkUnderARunningHandlerIsNotFollowed) {
  const pid_t handler = startHandler({"--no-periodic-tasks"});
  const std::string elsewhere = folder_.path() + "/elsewhere";
  ASSERT_EQ(ZVT::platform::makePrivateFolder(elsewhere.c_str()), 0);
  std::error_code error;
  std::filesystem::rename(db_ + "/reports", db_ + "/reports-moved", error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::create_directory_symlink(elsewhere, db_ + "/reports", error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_TRUE(crashedInTime(startClient()));
  EXPECT_EQ(child::exitCodeOf(terminate(handler, 30000).status), 0);
  EXPECT_EQ(entriesOf(elsewhere), 0u);
  EXPECT_EQ(entriesOf(db_ + "/reports-moved"), 1u);
}

// SIGTERM while an endpoint holds the handler's upload unanswered: the
// handler ends within 5 s, the reports stay pending, none marked uploaded
// or skipped, and the next handler uploads them all.
TEST_F(HandlerLifecycleTest, SigtermEndsAStalledUploadAndKeepsTheReportsPending) {
  constexpr size_t kReports = 5;
  {
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }
  pid_t handler = startHandler({"--no-periodic-tasks"});
  std::vector<pid_t> clients;
  for (size_t i = 0; i < kReports; ++i) clients.push_back(startClient());
  for (pid_t client : clients) EXPECT_TRUE(crashedInTime(client, 60000));
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  ASSERT_EQ(reports(true).size(), kReports);

  test::Collector collector({"--fail-mode=stall"});
  ASSERT_TRUE(collector.ok());
  handler = startHandler({"--url=" + collector.url(), "--no-rate-limit"});
  // The first upload has begun once an attempt is counted; a moment more
  // and its request is in the endpoint's hands.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        for (const CrashReportDatabase::Report& report : reports(true))
          if (report.upload_attempts > 0) return true;
        return false;
      },
      30));
  sleepMs(1000);
  // Bounded past two whole transfer time-outs, so that a handler that waits
  // for them is still measured.
  const Ended ended = terminate(handler, 130000);
  std::fprintf(stderr, "the handler ended %ld ms after SIGTERM\n", ended.tookMs);
  EXPECT_EQ(child::exitCodeOf(ended.status), 0);
  EXPECT_LT(ended.tookMs, 5000);
  EXPECT_THAT(ended.log, HasSubstr("was aborted; the report stays pending"));
  EXPECT_EQ(reports(true).size(), kReports);
  EXPECT_TRUE(reports(false).empty());

  ASSERT_TRUE(collector.SetFailMode("none"));
  handler = startHandler({"--url=" + collector.url(), "--no-rate-limit"});
  EXPECT_TRUE(test::WaitFor([&] { return collector.Uploads().size() >= kReports; }, 120))
      << collector.Uploads().size() << " of " << kReports << " uploaded";
  EXPECT_TRUE(test::WaitFor([&] { return reports(false).size() == kReports; }, 30));
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  EXPECT_TRUE(reports(true).empty());
  for (const CrashReportDatabase::Report& report : reports(false)) EXPECT_TRUE(report.uploaded);
}

// SIGTERM while the first endpoint holds an upload, for a handler of one
// client as for a shared one, with one endpoint or with sequential dual
// upload (the crash-collection endpoint, then Sentry): the handler ends
// within 5 s, its reports stay pending, none marked uploaded or skipped,
// and the second endpoint of a sequential upload is never reached with
// the aborted report.
TEST_F(HandlerLifecycleTest, SigtermAbortsTheUploadsOfEitherKindOfHandler) {
  constexpr size_t kReports = 2;
  struct Case {
    const char* what;
    bool handshake;
    bool sequential;
  };
  const Case cases[] = {
      {"a handler of one client", true, false},
      {"a handler of one client, sequential dual upload", true, true},
      {"a shared handler, sequential dual upload", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_ = folder_.path() + "/db-" + std::to_string(n++);
    {
      auto database = CrashReportDatabase::Initialize(db_);
      ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
    }
    // A report carries the annotations of the handler that wrote it: these
    // enrol it in sequential dual upload.
    std::vector<std::string> writerArgs = {"--no-periodic-tasks"};
    if (c.sequential) writerArgs.push_back("--annotation=SentrySequentialUploadPercentage=100");
    const pid_t writer = startHandler(writerArgs);
    std::vector<pid_t> clients;
    for (size_t i = 0; i < kReports; ++i) clients.push_back(startClient());
    for (pid_t client : clients) EXPECT_TRUE(crashedInTime(client, 60000));
    EXPECT_EQ(child::exitCodeOf(stopHandler(writer)), 0);
    ASSERT_EQ(reports(true).size(), kReports);

    test::Collector stalled({"--fail-mode=stall"});
    test::Collector sentry;
    ASSERT_TRUE(stalled.ok() && sentry.ok());
    std::vector<std::string> args = {"--url=" + stalled.url(), "--no-rate-limit"};
    if (c.sequential) {
      for (const std::string& a :
           {std::string("--sequential-dual-upload"), std::string("--sentryUrl"),
            sentry.url("/api/1/minidump/?sentry_key=k")})
        args.push_back(a);
    }
    ScopedFd clientEnd;
    const pid_t handler =
        c.handshake ? startHandshakeHandler(&clientEnd, args) : startHandler(args);
    EXPECT_TRUE(test::WaitFor(
        [&] {
          for (const CrashReportDatabase::Report& report : reports(true))
            if (report.upload_attempts > 0) return true;
          return false;
        },
        30));
    sleepMs(1000);
    const Ended ended = terminate(handler, 130000);
    std::fprintf(stderr, "%s: ended %ld ms after SIGTERM, status %d\n", c.what, ended.tookMs,
                 ended.status);
    // A handler of one client takes SIGTERM's own action; a shared one is
    // stopped by it and ends as a service does.
    if (c.handshake) {
      EXPECT_EQ(child::signalOf(ended.status), SIGTERM);
    } else {
      EXPECT_EQ(child::exitCodeOf(ended.status), 0);
      EXPECT_THAT(ended.log, HasSubstr("was aborted; the report stays pending"));
      // The second endpoint's turn came, and was refused at once.
      if (c.sequential) {
        EXPECT_THAT(ended.log, HasSubstr("the transfer was aborted before it began"));
        EXPECT_THAT(ended.log, HasSubstr("Sequential Sentry upload result"));
      }
    }
    EXPECT_LT(ended.tookMs, 5000);
    EXPECT_EQ(reports(true).size(), kReports);
    EXPECT_TRUE(reports(false).empty());
    EXPECT_TRUE(sentry.Uploads().empty()) << sentry.Uploads().size() << " reached Sentry";
  }
}

}  // namespace
}  // namespace crashpad
