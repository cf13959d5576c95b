// Whole sessions of tools/session-client, started as the application would
// be, each in a data folder of its own: one run ends the session one way
// (clean, killed, crashed, an error), the next run evaluates it and posts
// its report to a plain HTTP sink on 127.0.0.1, which keeps every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/cgroup_test_util.h"
#include "platform/process/process_info.h"
#include "platform/process/program_test_util.h"
#include "testsupport/peers.h"

namespace ZVT {
namespace {

namespace pt = platform::testing;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;
using Http::testing::ScriptedRequest;

constexpr int kRunBoundMs = 60000;

std::string clientProgram() {
  return std::string(ZVT_BINARY_DIR) + "/tools/session-client/session-client";
}

// One report as the sink received it: "?kind=K&backend=B" and the line.
struct Posted {
  int kind = -1;
  int backend = -1;
  std::string line;
};

std::vector<Posted> postedTo(const ScriptedPeer& sink) {
  std::vector<Posted> posted;
  for (const ScriptedRequest& r : sink.requests()) {
    Posted p;
    if (std::sscanf(r.target.c_str(), "/report?kind=%d&backend=%d", &p.kind, &p.backend) != 2)
      ADD_FAILURE() << "unexpected target " << r.target;
    p.line = r.body;
    posted.push_back(std::move(p));
  }
  return posted;
}

class SessionClientProcess : public ::testing::Test {
 protected:
  SessionClientProcess() {
    env_ = pt::currentEnvironment();
    env_.erase(std::remove_if(env_.begin(), env_.end(),
                              [](const std::string& v) { return v.starts_with("XDG_DATA_HOME="); }),
               env_.end());
    env_.push_back("XDG_DATA_HOME=" + home_.path());
  }

  // Starts the client with `args` (a report URL first when `sink` is set).
  int start(const std::vector<std::string>& args, const ScriptedPeer* sink) const {
    std::vector<std::string> argv = {clientProgram()};
    if (sink != nullptr) argv.insert(argv.end(), {"--report", sink->url("/report")});
    argv.insert(argv.end(), args.begin(), args.end());
    pt::ChildOptions options;
    options.env = env_;
    options.killWithParent = true;
    return pt::startProcess(argv, options);
  }
  // Runs it to its end (bounded); its wait status, -1 at the bound.
  int run(const std::vector<std::string>& args, const ScriptedPeer* sink) const {
    const int pid = start(args, sink);
    EXPECT_GT(pid, 0);
    return pt::waitChild(pid, kRunBoundMs);
  }
  void evaluate(const ScriptedPeer& sink) const {
    const int status = run({"--evaluate"}, &sink);
    EXPECT_TRUE(pt::exitedNormally(status) && pt::exitCodeOf(status) == 0) << status;
  }

  // The names in the local storage folder: session files, snapshots, lock.
  std::set<std::string> storedFiles() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(home_.path() + "/Zorvat/LocalStorage", error))
      names.insert(entry.path().filename().string());
    return names;
  }
  static bool hasFileStarting(const std::set<std::string>& names, const std::string& prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.starts_with(prefix); });
  }

  test::TempFolder home_{"zvt-session-client"};
  std::vector<std::string> env_;
};

// How each end of a session shows in the next start's report.
struct EndCase {
  const char* end;
  int signal;  // 0: a normal exit with code 0
  int kind;    // the report the next evaluation posts
  std::vector<std::string> texts;
};

TEST_F(SessionClientProcess, TheNextEvaluationReportsEachEndOnceAndLeavesNothing) {
  const EndCase cases[] = {
      {"clean", 0, 0, {"SessionResultV2=\"Success\""}},
      {"kill", SIGKILL, 1, {"Inferred-Uncategorized", "ZVT_EXIT_UNKNOWN"}},
      {"crash", SIGABRT, 1, {"Inferred-"}},
      // The client's own error report fails; the next start sends it again.
      {"error", 0, 2, {"IsRetried=true"}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.end);
    std::filesystem::remove_all(home_.path() + "/Zorvat");
    ScriptedPeer failing({ScriptedAnswer(503).repeated()});
    ScriptedPeer sink({ScriptedAnswer(200).repeated()});
    ASSERT_TRUE(failing.ok() && sink.ok());

    const int status = run({"--end", c.end}, &failing);
    if (c.signal == 0)
      EXPECT_TRUE(pt::exitedNormally(status) && pt::exitCodeOf(status) == 0) << status;
    else
      EXPECT_EQ(pt::signalOf(status), c.signal) << status;
    // The client itself reports its app session's success when the play
    // session begins (kind 3, once per backend); it keeps its own record.
    const std::vector<Posted> fromClient = postedTo(failing);
    std::map<int, int> clientKinds;  // kind -> posts
    for (const Posted& p : fromClient) ++clientKinds[p.kind];
    if (std::string(c.end) == "error") {
      // And its own kind-2 error report, tried once per backend.
      EXPECT_EQ(clientKinds, (std::map<int, int>{{2, 2}, {3, 2}}));
      for (const Posted& p : fromClient)
        EXPECT_TRUE(p.kind != 2 || p.line.find("IsRetried") == std::string::npos) << p.line;
      EXPECT_TRUE(hasFileStarting(storedFiles(), "memProfSnapshot_"));
    } else {
      EXPECT_EQ(clientKinds, (std::map<int, int>{{3, 2}}));
    }
    EXPECT_TRUE(hasFileStarting(storedFiles(), "memProfStorage")) << "the session's file";

    evaluate(sink);
    const std::vector<Posted> posted = postedTo(sink);
    ASSERT_EQ(posted.size(), 2u) << "one report, once per backend";
    std::set<int> backends;
    for (const Posted& p : posted) {
      EXPECT_EQ(p.kind, c.kind);
      backends.insert(p.backend);
      for (const std::string& text : c.texts)
        EXPECT_NE(p.line.find(text), std::string::npos) << text << " in " << p.line;
    }
    EXPECT_EQ(backends, (std::set<int>{1, 2}));
    EXPECT_TRUE(storedFiles().empty()) << *storedFiles().begin();

    // A second evaluation finds nothing to post and leaves nothing behind.
    evaluate(sink);
    EXPECT_EQ(postedTo(sink).size(), 2u);
    EXPECT_TRUE(storedFiles().empty());
  }
}

TEST_F(SessionClientProcess, FourEvaluatorsAtOnceReportEachSessionOnce) {
  ScriptedPeer failing({ScriptedAnswer(503).repeated()});
  ScriptedPeer sink({ScriptedAnswer(200).repeated()});
  ASSERT_TRUE(failing.ok() && sink.ok());
  for (const char* end : {"clean", "kill", "error", "kill"}) run({"--end", end}, &failing);
  std::map<int, int> fromClients;  // kind -> posts
  for (const Posted& p : postedTo(failing)) ++fromClients[p.kind];
  // Each client's app-session success, and the error's own report.
  ASSERT_EQ(fromClients, (std::map<int, int>{{2, 2}, {3, 8}}));

  std::vector<int> evaluators;
  for (int i = 0; i < 4; ++i) evaluators.push_back(start({"--evaluate"}, &sink));
  for (const int pid : evaluators) {
    ASSERT_GT(pid, 0);
    const int status = pt::waitChild(pid, kRunBoundMs);
    EXPECT_TRUE(pt::exitedNormally(status) && pt::exitCodeOf(status) == 0) << status;
  }
  std::map<int, int> kinds;  // kind -> posts
  for (const Posted& p : postedTo(sink)) ++kinds[p.kind];
  EXPECT_EQ(kinds, (std::map<int, int>{{0, 2}, {1, 4}, {2, 2}}));
  EXPECT_TRUE(storedFiles().empty());
}

// A killed session whose report reached only the first backend stays with
// that backend's flag; the next start sends the crash report once more,
// without a new inference, and then retires it.
TEST_F(SessionClientProcess, AKilledSessionWhoseSecondBackendFailedIsSentAgainOnce) {
  ScriptedPeer failing({ScriptedAnswer(503).repeated()});
  ScriptedPeer half({ScriptedAnswer(200), ScriptedAnswer(503).repeated()});
  ScriptedPeer sink({ScriptedAnswer(200).repeated()});
  ASSERT_TRUE(failing.ok() && half.ok() && sink.ok());
  EXPECT_EQ(pt::signalOf(run({"--end", "kill"}, &failing)), SIGKILL);

  evaluate(half);
  const std::vector<Posted> first = postedTo(half);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, 1);
  EXPECT_EQ(first[0].backend, 1) << "the event-ingest backend first, delivered";
  EXPECT_NE(first[0].line.find("Inferred-Uncategorized"), std::string::npos) << first[0].line;
  const std::set<std::string> left = storedFiles();
  ASSERT_TRUE(hasFileStarting(left, "memProfStorage")) << "not retired after a failed delivery";
  std::string record;
  for (const std::string& name : left)
    if (name.starts_with("memProfStorage"))
      record = pt::readTextFile(home_.path() + "/Zorvat/LocalStorage/" + name);
  EXPECT_NE(record.find("\"EventIngestDoubleReportingPrevention\":\"1\""), std::string::npos)
      << record;
  EXPECT_EQ(record.find("\"PointsDoubleReportingPrevention\":\"1\""), std::string::npos) << record;

  evaluate(sink);
  const std::vector<Posted> again = postedTo(sink);
  ASSERT_EQ(again.size(), 2u) << "the crash report once more, through each backend";
  for (const Posted& p : again) {
    EXPECT_EQ(p.kind, 1);
    EXPECT_NE(p.line.find("Inferred-Uncategorized"), std::string::npos) << p.line;
  }
  EXPECT_TRUE(storedFiles().empty());
  evaluate(sink);
  EXPECT_EQ(postedTo(sink).size(), 2u) << "and never again";
}

// A pid namespace gives a relaunched client its predecessor's pid (1): the
// killed session's file has the new session's name. The next start, pid 1
// again, still reports the killed one, once.
TEST_F(SessionClientProcess, ARelaunchWithTheKilledClientsPidReportsItOnce) {
  if (const std::string why = pt::pidNamespaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  ScriptedPeer sink({ScriptedAnswer(200).repeated()});
  ASSERT_TRUE(sink.ok());
  const std::vector<std::string> inNamespace = {"unshare", "--pid", "--fork", "--mount-proc",
                                                "--kill-child"};
  std::vector<std::string> client = inNamespace;
  client.insert(client.end(), {clientProgram(), "--end", "kill"});
  pt::ChildOptions options;
  options.env = env_;
  options.killWithParent = true;
  const int pid = pt::startProcess(client, options);
  ASSERT_GT(pid, 0);
  // As pid 1 it ignores its own SIGKILL: the one from outside ends it once
  // its session file holds the play session.
  const std::string file = home_.path() + "/Zorvat/LocalStorage/memProfStorageVantry1.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pt::readTextFile(file).find("\"SessionHistory\":\"IASP") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(pt::readTextFile(file).find("\"SessionHistory\":\"IASP"), std::string::npos)
      << pt::readTextFile(file);
  // The client, unshare's one child: the kill of unshare sends it its own
  // SIGKILL, but a call of it under way (a flush's rename) still ends
  // afterwards; nothing of it may run once the evaluator does.
  const std::string children = pt::readTextFile("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(pid) + "/children");
  const int64_t clientPid = std::atoll(children.c_str());
  ASSERT_GT(clientPid, 0) << children;
  const int64_t clientStart = platform::processStartTime(clientPid);
  ASSERT_GE(clientStart, 0);
  // Still running after 0 ms: killed (with the namespace) and reaped.
  EXPECT_EQ(pt::waitChild(pid, 0), -1);
  const auto endBound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::processStartTime(clientPid) == clientStart &&
         std::chrono::steady_clock::now() < endBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(platform::processStartTime(clientPid), clientStart) << "the client still runs";
  // Killed between a flush's write and its rename, it leaves the temporary
  // with its id, which every relaunch has too.
  ASSERT_TRUE(pt::writeTextFile(file + ".1.4000000000.tmp", "{\"SessionHistory\":\"IA"));

  std::vector<std::string> evaluator = inNamespace;
  evaluator.insert(evaluator.end(),
                   {clientProgram(), "--report", sink.url("/report"), "--evaluate"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int status = pt::waitChild(pt::startProcess(evaluator, options), kRunBoundMs);
    EXPECT_TRUE(pt::exitedNormally(status) && pt::exitCodeOf(status) == 0) << status;
    const std::vector<Posted> posted = postedTo(sink);
    ASSERT_EQ(posted.size(), 2u) << "reported once, by the first relaunch";
    for (const Posted& p : posted) {
      EXPECT_EQ(p.kind, 1);
      EXPECT_NE(p.line.find("Inferred-Uncategorized"), std::string::npos) << p.line;
    }
    const std::set<std::string> left = storedFiles();
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
}

// The number after "oom_kill " in the group's OOM counters (memory.events,
// or v1's memory.oom_control); -1 when it cannot be read.
long oomKillsOf(const platform::testing::ScopedMemoryCgroup& group) {
  const std::string text = pt::readTextFile(
      group.folder() + (group.version() == 1 ? "/memory.oom_control" : "/memory.events"));
  const size_t at = text.find("oom_kill ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

// Killed by the kernel at its memory limit, after its last flush showed
// the group all but full: the next start reports an out-of-memory end.
TEST_F(SessionClientProcess, AKillAtTheMemoryLimitIsReportedAsOutOfMemory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the touched pages is charged to the group too";
#endif
  constexpr uint64_t kLimit = 256ull << 20;
  const platform::testing::ScopedMemoryCgroup group(kLimit);
  if (!group.skipReason().empty()) GTEST_SKIP() << group.skipReason();
  ScriptedPeer sink({ScriptedAnswer(200).repeated()});
  ASSERT_TRUE(sink.ok());
  const long killsBefore = oomKillsOf(group);
  ASSERT_GE(killsBefore, 0);
  pt::ChildOptions options;
  options.env = env_;
  options.killWithParent = true;
  // The client joins the group before it runs a line of its own.
  const int pid =
      pt::startProcess({"sh", "-c", "echo $$ > \"$1/cgroup.procs\" && exec \"$0\" --end oom",
                        clientProgram(), group.folder()},
                       options);
  ASSERT_GT(pid, 0);
  const int status = pt::waitChild(pid, kRunBoundMs);
  EXPECT_EQ(pt::signalOf(status), SIGKILL) << status;
  EXPECT_EQ(oomKillsOf(group), killsBefore + 1);

  evaluate(sink);
  const std::vector<Posted> posted = postedTo(sink);
  ASSERT_EQ(posted.size(), 2u);
  for (const Posted& p : posted) {
    EXPECT_EQ(p.kind, 1);
    for (const char* text : {"Inferred-OOM", "ZVT_EXIT_OOM_PREDICTED"})
      EXPECT_NE(p.line.find(text), std::string::npos) << text << " in " << p.line;
  }
  EXPECT_TRUE(storedFiles().empty());
}

}  // namespace
}  // namespace ZVT
