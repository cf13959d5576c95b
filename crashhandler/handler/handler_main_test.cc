/*
 * Tests the option parse inside this process and the handler's main function in forked children.
 * The parse tests pass argument lists through one helper that returns the options record together
 * with everything logged or printed. The main-function tests fork, point the child's standard
 * output and error at one pipe, and run one callback in the child before HandlerMain and another
 * in the parent while the child serves. Hooks set in the child write marker lines into that same
 * pipe, so the order of events can be read from the text. Socket and pipe ends are duplicated by
 * the fork, so each side must close the copies it does not use before the other can see a hang-up.
 */
#include "crashhandler/handler/handler_main.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/handler/handler_main_internal.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database_test_util.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/database.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/usage.h"
#include "crashreport/version.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"

namespace crashpad {
namespace {

using internal::HandlerOptions;
using internal::ParseResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ZVT::platform::ScopedFd;
using ZVT::platform::StandardStream;
namespace child = ZVT::platform::testing;

// A full path on purpose of the checks: the expected messages name only the last component,
// "ZorvatCrashHandler", so they also show that the folder part is dropped.
constexpr char kProgram[] = "/opt/zorvat/bin/ZorvatCrashHandler";

// What one parse gave. `result` has no default and is valid only once parse() has filled it.
struct Parsed {
  ParseResult result;
  HandlerOptions options;
  int operands = 0;
  std::string text;  // log lines and standard error
};

// Takes the arguments by value because getopt_long wants writable strings and may reorder the
// pointer array. The strings live until the return, and the options record keeps its own
// std::string copies, so nothing in the result points back into them.
Parsed parse(std::vector<std::string> args) {
  // Inserted before any pointer is taken: the insertion can move the strings, and a short string's
  // data() may point into the string object itself.
  args.insert(args.begin(), kProgram);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The array ends with a null pointer, as main's argv does. The count passed below is
  // args.size(), which includes the program's name but not this null.
  argv.push_back(nullptr);
  Parsed parsed;
  // The library's log lines of the parse, kept instead of written, go
  // before what it printed.
  test::LogCapture log;
  ::testing::internal::CaptureStderr();
  parsed.result = internal::ParseHandlerOptions(static_cast<int>(args.size()), argv.data(),
                                                &parsed.options, &parsed.operands);
  parsed.text = log.text() + ::testing::internal::GetCapturedStderr();
  return parsed;
}

// Every option reaches its field; the defaults stand otherwise.
TEST(HandlerOptionsTest, EachOptionSetsItsField) {
  Parsed none = parse({});
  ASSERT_EQ(none.result, ParseResult::kContinue);
  EXPECT_EQ(none.options.handshake_fd, -1);
  EXPECT_TRUE(none.options.identify_client_via_url);
  EXPECT_TRUE(none.options.periodic_tasks);
  EXPECT_TRUE(none.options.rate_limit);
  EXPECT_TRUE(none.options.upload_gzip);
  EXPECT_FALSE(none.options.monitor_self);
  EXPECT_FALSE(none.options.sentry_upload_via_crashpad);
  EXPECT_FALSE(none.options.sequential_dual_upload);
  EXPECT_FALSE(none.options.reset_own_crash_exception_port_to_system_default);

  // Mixes both spellings of a required argument: joined by "=", and as the next element for the
  // second --monitor-self-argument and for --sentryUrl. In the second form "y" and the URL belong
  // to their options, so the operand count checked below stays 0.
  Parsed all = parse({"--annotation=K=V=W",
                      "--attachment=log=/tmp/a.log",
                      "--database=/db",
                      "--handshake-fd=3",
                      "--mach-service=svc",
                      "--metrics-dir=/m",
                      "--monitor-self",
                      "--monitor-self-annotation=MK=MV",
                      "--monitor-self-argument=--x",
                      "--monitor-self-argument",
                      "y",
                      "--no-identify-client-via-url",
                      "--no-periodic-tasks",
                      "--no-rate-limit",
                      "--no-upload-gzip",
                      "--sentry-upload-via-crashpad",
                      "--sequential-dual-upload",
                      "--sentryUrl",
                      "https://s.test/1",
                      "--reset-own-crash-exception-port-to-system-default",
                      "--url=https://b.test/post",
                      "--annotation=empty="});
  ASSERT_EQ(all.result, ParseResult::kContinue) << all.text;
  const HandlerOptions& o = all.options;
  // The split is at the first "=" only: "K=V=W" gives key "K" and value "V=W". An empty value, as
  // in "empty=", is accepted and differs from a missing "=", which is refused.
  EXPECT_EQ(o.annotations, (std::map<std::string, std::string>{{"K", "V=W"}, {"empty", ""}}));
  EXPECT_EQ(o.attachments, (std::map<std::string, std::string>{{"log", "/tmp/a.log"}}));
  EXPECT_EQ(o.database, "/db");
  EXPECT_EQ(o.handshake_fd, 3);
  EXPECT_EQ(o.mach_service, "svc");
  EXPECT_EQ(o.metrics_dir, "/m");
  EXPECT_TRUE(o.monitor_self);
  EXPECT_EQ(o.monitor_self_annotations, (std::map<std::string, std::string>{{"MK", "MV"}}));
  EXPECT_EQ(o.monitor_self_arguments, (std::vector<std::string>{"--x", "y"}));
  EXPECT_FALSE(o.identify_client_via_url);
  EXPECT_FALSE(o.periodic_tasks);
  EXPECT_FALSE(o.rate_limit);
  EXPECT_FALSE(o.upload_gzip);
  EXPECT_TRUE(o.sentry_upload_via_crashpad);
  EXPECT_TRUE(o.sequential_dual_upload);
  EXPECT_EQ(o.sentry_url, "https://s.test/1");
  EXPECT_TRUE(o.reset_own_crash_exception_port_to_system_default);
  EXPECT_EQ(o.url, "https://b.test/post");
  EXPECT_EQ(all.operands, 0);
  EXPECT_EQ(all.text, "");
}

// Repeated options: the maps keep their first value with a warning, the
// single values keep their last, the argument list keeps all.
TEST(HandlerOptionsTest, DuplicatesAndLastWins) {
  // Values such as "u2" and "x2" are no URLs and still pass here: the parse only stores them, and
  // CheckHandlerOptions judges them afterwards.
  Parsed p =
      parse({"--annotation=a=1", "--annotation=a=2", "--attachment=n=/p1", "--attachment=n=/p2",
             "--monitor-self-annotation=m=1", "--monitor-self-annotation=m=2", "--database=/d1",
             "--database=/d2", "--url=u1", "--url=u2", "--mach-service=s1", "--mach-service=s2",
             "--metrics-dir=m1", "--metrics-dir=m2", "--sentryUrl=x1", "--sentryUrl=x2",
             "--handshake-fd=4", "--handshake-fd=5"});
  ASSERT_EQ(p.result, ParseResult::kContinue) << p.text;
  EXPECT_EQ(p.options.annotations.at("a"), "1");
  EXPECT_EQ(p.options.attachments.at("n"), "/p1");
  EXPECT_EQ(p.options.monitor_self_annotations.at("m"), "1");
  EXPECT_EQ(p.options.database, "/d2");
  EXPECT_EQ(p.options.url, "u2");
  EXPECT_EQ(p.options.mach_service, "s2");
  EXPECT_EQ(p.options.metrics_dir, "m2");
  EXPECT_EQ(p.options.sentry_url, "x2");
  EXPECT_EQ(p.options.handshake_fd, 5);
  EXPECT_THAT(p.text, HasSubstr("WARNING"));
  EXPECT_THAT(p.text, HasSubstr("--annotation has duplicate key a, discarding value 2\n"));
  EXPECT_THAT(p.text, HasSubstr("--attachment has duplicate name n, discarding value /p2\n"));
  EXPECT_THAT(p.text,
              HasSubstr("--monitor-self-annotation has duplicate key m, discarding value 2\n"));
}

// Malformed values, unknown options and missing arguments are refused with
// their message; operands are counted for the caller's refusal.
TEST(HandlerOptionsTest, RefusalsAndDescriptorValues) {
  // The hint with a null message is expected where the refusal gives no reason of its own: an
  // unknown option, an option without its required argument, and a switch that was given a value.
  const std::string hint = UsageHintText("ZorvatCrashHandler", nullptr);
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
    std::string text;  // expected in the output ("" for none at all)
  };
  // A descriptor value must be a whole, non-negative number that fits an int. So "-1", "x", the
  // empty value, "3x" with its trailing letter and 99999999999, which is past 2147483647, are
  // refused, while "3" passes. That the descriptor is open is not asked at this stage.
  const Case cases[] = {
      {{"--annotation=novalue"}, ParseResult::kExitFailure, "--annotation requires KEY=VALUE\n"},
      {{"--monitor-self-annotation=x"},
       ParseResult::kExitFailure,
       "--monitor-self-annotation requires KEY=VALUE\n"},
      {{"--attachment=nopath"}, ParseResult::kExitFailure, "--attachment requires NAME=PATH\n"},
      {{"--handshake-fd=-1"},
       ParseResult::kExitFailure,
       UsageHintText("ZorvatCrashHandler", "--handshake-fd requires a file descriptor")},
      {{"--handshake-fd=x"},
       ParseResult::kExitFailure,
       "--handshake-fd requires a file descriptor"},
      {{"--handshake-fd="}, ParseResult::kExitFailure, "--handshake-fd requires a file descriptor"},
      {{"--handshake-fd=3x"},
       ParseResult::kExitFailure,
       "--handshake-fd requires a file descriptor"},
      {{"--handshake-fd=99999999999"},
       ParseResult::kExitFailure,
       "--handshake-fd requires a file descriptor"},
      {{"--handshake-fd=3"}, ParseResult::kContinue, ""},
      {{"--bogus"}, ParseResult::kExitFailure, hint},
      {{"--database"}, ParseResult::kExitFailure, hint},
      {{"--monitor-self=yes"}, ParseResult::kExitFailure, hint},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result) << c.args[0];
    // An empty expectation needs an exact comparison, because HasSubstr("") matches any text and
    // would let stray output through.
    if (c.text.empty()) {
      EXPECT_EQ(p.text, "") << c.args[0];
    } else {
      EXPECT_THAT(p.text, HasSubstr(c.text)) << c.args[0];
    }
    // Picks the KEY=VALUE and NAME=PATH refusals by their wording. Those are logged, so they carry
    // the level "ERROR"; the descriptor refusal and the plain hints are printed as usage hints and
    // are left out of this check.
    if (c.result == ParseResult::kExitFailure && c.text.find("requires") != std::string::npos &&
        c.text.find("handshake") == std::string::npos) {
      EXPECT_THAT(p.text, HasSubstr("ERROR")) << c.args[0];
    }
  }
  // The table compares only results and text, so the accepted value is read back here.
  EXPECT_EQ(parse({"--handshake-fd=3"}).options.handshake_fd, 3);

  // Operands before and after an option do not stop the parse: --database still reaches its field,
  // and "one" and "two" are left over, giving 2. The parse itself continues; refusing operands is
  // the caller's task.
  Parsed stray = parse({"one", "--database=/d", "two"});
  EXPECT_EQ(stray.result, ParseResult::kContinue);
  EXPECT_EQ(stray.operands, 2);
  EXPECT_EQ(stray.options.database, "/d");
  // "--" ends the options, so "--url=u" after it is an operand. It counts as 1, and "--" itself is
  // not counted.
  EXPECT_EQ(parse({"--database=/d", "--", "--url=u"}).operands, 1);
}

// A secret annotation's discarded duplicate is not shown in the log; an
// attachment's is a path and shows as it is, whatever its name.
TEST(HandlerOptionsTest, SecretDuplicatesAreRedacted) {
  // The keys cover a whole secret word ("Token"), one inside a longer name ("db_Password") and
  // header names ("Authorization", "Cookie"). "Plain" is the counter-example whose discarded value
  // must stay visible. "Authorization=Bearer b3arer" is one argument, so its space does not split
  // it.
  Parsed p =
      parse({"--annotation=Token=first", "--annotation=Token=second-secret",
             "--monitor-self-annotation=db_Password=a", "--monitor-self-annotation=db_Password=b",
             "--annotation=Plain=1", "--annotation=Plain=2", "--annotation=Authorization=a",
             "--annotation=Authorization=Bearer b3arer", "--monitor-self-annotation=Cookie=a",
             "--monitor-self-annotation=Cookie=c00kie", "--attachment=Ticket=/tmp/one",
             "--attachment=Ticket=/tmp/two"});
  ASSERT_EQ(p.result, ParseResult::kContinue);
  EXPECT_EQ(p.options.annotations.at("Token"), "first");
  EXPECT_THAT(p.text,
              HasSubstr("--annotation has duplicate key Token, discarding value <redacted>\n"));
  EXPECT_THAT(p.text, HasSubstr("--monitor-self-annotation has duplicate key db_Password, "
                                "discarding value <redacted>\n"));
  EXPECT_THAT(p.text, HasSubstr("--annotation has duplicate key Plain, discarding value 2\n"));
  EXPECT_THAT(p.text, HasSubstr("--annotation has duplicate key Authorization, "
                                "discarding value <redacted>\n"));
  EXPECT_THAT(p.text, HasSubstr("--monitor-self-annotation has duplicate key Cookie, "
                                "discarding value <redacted>\n"));
  EXPECT_THAT(p.text,
              HasSubstr("--attachment has duplicate name Ticket, discarding value /tmp/two\n"));
  // Finding the redacted lines does not prove that a value is absent elsewhere in the output, so
  // each secret is also searched for in the whole text.
  for (const char* secret : {"second-secret", "b3arer", "c00kie"})
    EXPECT_THAT(p.text, Not(HasSubstr(secret)));
}

// The Sentry routing options reach the upload thread and the upload
// options only through their switches.
TEST(HandlerOptionsTest, SentryUrlNeedsItsSwitch) {
  // `routingUrl` is what the upload thread's own sentry_url must hold, `sequentialUrl` what the
  // sequential upload options must hold. The same --sentryUrl can reach neither, either or both,
  // depending on the two switches, and a switch without a URL leaves its field empty.
  struct Case {
    std::vector<std::string> args;
    std::string routingUrl;
    bool sequential;
    std::string sequentialUrl;
  };
  const Case cases[] = {
      {{"--sentryUrl=https://s.test/"}, "", false, ""},
      {{"--sentryUrl=https://s.test/", "--sentry-upload-via-crashpad"},
       "https://s.test/",
       false,
       ""},
      {{"--sentryUrl=https://s.test/", "--sequential-dual-upload"}, "", true, "https://s.test/"},
      {{"--sentryUrl=https://s.test/", "--sequential-dual-upload", "--sentry-upload-via-crashpad"},
       "https://s.test/",
       true,
       "https://s.test/"},
      {{"--sentry-upload-via-crashpad"}, "", false, ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.result, ParseResult::kContinue);
    const ZvtUploadOptions upload = internal::UploadOptions(p.options);
    EXPECT_EQ(upload.sequential_dual_upload, c.sequential) << c.args.size();
    EXPECT_EQ(upload.sentry_url, c.sequentialUrl) << c.args.size();
    const CrashReportUploadThread::Options thread =
        internal::UploadThreadOptions(p.options, upload);
    EXPECT_EQ(thread.sentry_url, c.routingUrl) << c.args.size();
    // The upload options travel inside the thread's options, so the value found in `upload` has to
    // arrive here unchanged, apart from the routing endpoint checked just before.
    EXPECT_EQ(thread.zvt_upload_options.sentry_url, c.sequentialUrl) << c.args.size();
  }
  // All four switches are turned off together, then a default record is taken as the contrast, so
  // a field that ignored its switch would fail one of the two halves.
  Parsed switches = parse({"--no-identify-client-via-url", "--no-rate-limit", "--no-upload-gzip",
                           "--no-periodic-tasks"});
  const CrashReportUploadThread::Options off =
      internal::UploadThreadOptions(switches.options, internal::UploadOptions(switches.options));
  EXPECT_FALSE(off.identify_client_via_url);
  EXPECT_FALSE(off.rate_limit);
  EXPECT_FALSE(off.upload_gzip);
  EXPECT_FALSE(off.watch_pending_reports);
  const CrashReportUploadThread::Options on =
      internal::UploadThreadOptions(HandlerOptions(), ZvtUploadOptions());
  EXPECT_TRUE(on.identify_client_via_url && on.rate_limit && on.upload_gzip &&
              on.watch_pending_reports);
}

// Compares whole lists, so order counts as much as content: the passed-on arguments first, then
// the switches, then the URL as an element of its own, then the annotations.
TEST(HandlerOptionsTest, MonitorSelfArguments) {
  HandlerOptions plain;
  // Even a default record, whose periodic_tasks is true, yields "--no-periodic-tasks": the second
  // handler gets it whatever the first one does.
  EXPECT_EQ(internal::MonitorSelfArguments(plain), std::vector<std::string>{"--no-periodic-tasks"});

  HandlerOptions o;
  o.monitor_self_arguments = {"--first", "second"};
  o.identify_client_via_url = false;
  o.rate_limit = false;
  o.upload_gzip = false;
  o.sentry_upload_via_crashpad = true;
  o.sequential_dual_upload = true;
  o.sentry_url = "https://s.test/9";
  // Written as b, a, but the map sorts by key, so "a" is expected first. Its value contains "=":
  // "--monitor-self-annotation=a=1=x" is split at the first "=" after the option's own, which
  // gives back key "a" and value "1=x".
  o.monitor_self_annotations = {{"b", "2"}, {"a", "1=x"}};
  o.annotations = {{"not", "forwarded"}};
  o.url = "https://b.test/";  // given to the client, not as an argument
  const std::vector<std::string> expected = {"--first",
                                             "second",
                                             "--no-identify-client-via-url",
                                             "--no-periodic-tasks",
                                             "--no-rate-limit",
                                             "--no-upload-gzip",
                                             "--sentry-upload-via-crashpad",
                                             "--sequential-dual-upload",
                                             "--sentryUrl",
                                             "https://s.test/9",
                                             "--monitor-self-annotation=a=1=x",
                                             "--monitor-self-annotation=b=2"};
  EXPECT_EQ(internal::MonitorSelfArguments(o), expected);
}

// ---- HandlerMain itself, each run in a child of its own ----

struct ChildRun {
  // The wait status, not an exit code: read it through exitCode() or the child helpers.
  int status = -1;
  std::string output;  // standard error and standard output
};

// The hooks of the children write their calls to standard error.
void writeLine(const std::string& line) {
  // The line goes straight to the descriptor, past any stdio buffer, so its place in the pipe
  // shows when the hook ran.
  std::string text = line + "\n";
  (void)child::writeAll(static_cast<int>(StandardStream::kError), text.data(), text.size());
}
// The brackets make an empty argument visible: "hook3:[]" is a call with empty text, which differs
// from no call at all.
void startHook(const char* text) { writeLine(std::string("hook3:[") + text + "]"); }
// Runs inside the handler's process at the end of the session, and so can report what the parent
// cannot see: the handler's own annotations and where its descriptors 0 and 1 lead.
void endHook(const char* text) {
  writeLine(std::string("hook4:[") + text + "]");
  // What the handler's own dictionary held when the server was done.
  auto own = CrashpadInfo::instance()->simpleAnnotations();
  std::string keys;
  // The value of "file-limits" is masked as "*", so the test asks only that the key is there. Two
  // annotations and that key give, for example, "Format=minidump;Mk=Mv;file-limits=*;".
  for (const auto& [key, value] : own)
    keys += key + "=" + (key == "file-limits" ? "*" : value) + ";";
  writeLine("own:" + keys);
  // The link under /proc/self/fd reads as a path for an opened file and as "pipe:" with a number
  // in brackets for a pipe. A link that cannot be read is written as "?" instead of throwing.
  for (int fd : {0, 1}) {
    std::error_code error;
    const std::string target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    writeLine("fd" + std::to_string(fd) + ":" + (!error && !target.empty() ? target : "?"));
  }
}
// Tells whether the context handed to the hook is the handler's own CrashpadInfo. The crash test
// expects it to be, and expects afterHook to get null.
void beforeHook(void* context) {
  writeLine(std::string("hook1:") + (context == CrashpadInfo::instance() ? "own-info" : "other"));
}
void afterHook(void* context) { writeLine(std::string("hook2:") + (context ? "set" : "null")); }

// Runs HandlerMain(kProgram, args...) in a child. `setup` runs in the child
// first; `whileRunning` in this process while the child runs.
ChildRun runHandlerMain(const std::vector<std::string>& args,
                        const std::function<void()>& setup = {},
                        const std::function<void(pid_t)>& whileRunning = {},
                        int timeoutMs = 20000) {
  // Built before the fork, so the child works on its own copy and a reordering of argv there does
  // not reach this process.
  std::vector<std::string> all{kProgram};
  all.insert(all.end(), args.begin(), args.end());
  child::Pipe out = child::makePipe();
  EXPECT_TRUE(out.read.valid());
  const int outputEnd = out.write.get();
  // The fork does not replace the program, so descriptors opened by the test keep their numbers in
  // the child. That is why a test can pass a number such as ends.first.get() in --handshake-fd.
  const int pid = child::forkChild([&] {
    child::duplicateOnto(outputEnd, StandardStream::kOutput);
    child::duplicateOnto(outputEnd, StandardStream::kError);
    if (setup) setup();
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The return value becomes the child's exit code. The null argument stands for no user stream
    // sources.
    return HandlerMain(static_cast<int>(all.size()), argv.data(), nullptr);
  });
  // This process must drop its copy of the write end, or the read below would never reach the end
  // of the pipe and would run into its time limit.
  out.write.reset();
  ChildRun run;
  // The output is read only after this callback returns. Until then the child's text waits in the
  // pipe, and a child that filled it would block, so a callback that waits for the handler relies
  // on short output.
  if (whileRunning) whileRunning(pid);
  run.output = test::readAll(out.read.get(), timeoutMs);
  out.read.reset();
  // Waits only after the output was read to its end. The read and the wait each get the full
  // timeoutMs.
  run.status = test::waitChild(pid, timeoutMs);
  return run;
}

// An abnormal end is mapped far below any real exit code, so it cannot pass for 0 or 1: a status
// of 11, death by SIGSEGV on Linux, becomes -1011, and the initial -1 becomes -999.
int exitCode(const ChildRun& run) {
  return child::exitedNormally(run.status) ? child::exitCodeOf(run.status) : -1000 - run.status;
}

// Uses the overload that reports through an error code: a path that cannot be examined counts as
// absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Each refusal ends the handler with 1 and its line, and the ones found
// before the database leave no database behind.
TEST(HandlerMainTest, RefusalsExitWithOne) {
  test::TempFolder folder;
  const std::string db = folder.path() + "/db";
  const std::string file = folder.path() + "/file";
  ASSERT_EQ(system(("touch '" + file + "'").c_str()), 0);
  // `databaseMade` tells the two kinds of refusal apart: those found while checking the options
  // leave no folder, while a connection that fails afterwards leaves the database already made.
  struct Case {
    std::vector<std::string> args;
    std::string line;
    bool databaseMade;
  };
  const std::string me = "ZorvatCrashHandler: ";
  const Case cases[] = {
      {{"--handshake-fd=3", "--mach-service=svc", "--database=" + db},
       me + "--handshake-fd and --mach-service are incompatible\n",
       false},
      {{"--database=" + db}, me + "--handshake-fd or --mach-service is required\n", false},
      {{"--handshake-fd=3"}, me + "--database is required\n", false},
      {{"--handshake-fd=3", "--database=" + db, "stray"},
       me + "Try 'ZorvatCrashHandler --help' for more information.\n",
       false},
      {{"--unknown-option"}, me + "Try 'ZorvatCrashHandler --help' for more information.\n", false},
      {{"--annotation=nokey", "--database=" + db}, "--annotation requires KEY=VALUE\n", false},
      {{"--attachment=nopath"}, "--attachment requires NAME=PATH\n", false},
      {{"--handshake-fd=x"}, me + "--handshake-fd requires a file descriptor\n", false},
      // A database under a plain file cannot be made, and a plain file is
      // no database.
      {{"--handshake-fd=3", "--database=" + file + "/db"},
       "cannot create the database folder " + file + "/db: " + file + " is not a folder\n",
       false},
      {{"--handshake-fd=3", "--database=" + file},
       "the database " + file + " is not a folder\n",
       false},
      // A descriptor that is no socket gives no connection.
      {{"--handshake-fd=57", "--database=" + db, "--no-periodic-tasks"}, "ERROR", true},
      // A service name that names no socket.
      {{"--mach-service=a/b", "--database=" + db, "--no-periodic-tasks"}, "BootstrapCheckIn", true},
      // Sequential dual upload without --no-rate-limit, or without one URL,
      // is refused before the database is made.
      {{"--handshake-fd=3", "--database=" + db, "--url=http://127.0.0.1:9/",
        "--sentryUrl=http://127.0.0.1:9/s", "--sequential-dual-upload"},
       "Sequential uploads require both URLs and --no-rate-limit\n",
       false},
      {{"--handshake-fd=3", "--database=" + db, "--url=http://127.0.0.1:9/",
        "--sequential-dual-upload", "--no-rate-limit"},
       "Sequential uploads require both URLs and --no-rate-limit\n",
       false},
      {{"--handshake-fd=3", "--database=" + db, "--sentryUrl=http://127.0.0.1:9/s",
        "--sequential-dual-upload", "--no-rate-limit"},
       "Sequential uploads require both URLs and --no-rate-limit\n",
       false},
  };
  for (const Case& c : cases) {
    // Some rows do create the database, so it is removed before each run; otherwise the check of
    // `databaseMade` would see the folder of an earlier row.
    ASSERT_EQ(system(("rm -rf '" + db + "'").c_str()), 0);
    const std::string runtime = folder.path();
    ChildRun run = runHandlerMain(c.args, [runtime] {
      // Set in the child, after the fork, so this process keeps its own environment.
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      // Puts /dev/null at descriptor 57, the number one row passes to --handshake-fd: it is open
      // but no socket. The ScopedFd closes only the descriptor it opened; the copy at 57 stays for
      // HandlerMain.
      const ScopedFd null = child::openExisting("/dev/null", child::Access::kRead);
      child::duplicateOnto(null.get(), 57);
    });
    EXPECT_EQ(exitCode(run), 1) << c.args[0] << "\n" << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.line)) << c.args[0];
    EXPECT_EQ(exists(db), c.databaseMade) << c.args[0];
  }
}

// The first lines of the help are spelled out here, and then the whole output is compared with the
// usage text followed by its tail, which pins the wording as well as the way the two are joined.
TEST(HandlerMainTest, HelpAndVersionExitWithZero) {
  ChildRun help = runHandlerMain({"--help"});
  EXPECT_EQ(exitCode(help), 0);
  const std::string head =
      "Usage: ZorvatCrashHandler [OPTION]...\n"
      "Crashpad's exception handler server.\n"
      "\n"
      "      --annotation=KEY=VALUE  set a process annotation in each crash report\n"
      "      --attachment=NAME=PATH  attach a copy of a file, along with a crash dump\n";
  EXPECT_EQ(help.output.substr(0, head.size()), head);
  const std::string usage = internal::UsageText("ZorvatCrashHandler");
  // A fixed count notices an option line added or lost. The comparison with UsageText() alone
  // would not, since both of its sides would change together. Adding an option means updating this
  // number.
  EXPECT_EQ(test::countLines(usage), 31u);
  EXPECT_EQ(help.output, usage + UsageTailText("ZorvatCrashHandler"));
  EXPECT_THAT(usage, HasSubstr("      --sentryUrl=URL         Sentry endpoint used by the selected "
                               "uploader\n      --sequential-dual-upload\n"));
  EXPECT_THAT(usage, HasSubstr("      --version               output version information and "
                               "exit\n"));

  // "--database" lacks its argument here, which on its own is refused. --version comes first and
  // ends the parse at once, so the run still exits with 0.
  ChildRun version = runHandlerMain({"--version", "--database"});
  EXPECT_EQ(exitCode(version), 0);
  EXPECT_EQ(version.output, VersionText("ZorvatCrashHandler"));
}

// Hook 3 runs only for the exact value "true", before the checks, with the
// "PID" annotation, inserted empty when absent.
TEST(HandlerMainTest, SessionStartNeedsExactTrue) {
  auto withHook = [] { SetSessionStartHook(startHook); };
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "" for no call
  };
  // No row names a connection option, so each run ends with the refusal looked for below. A hook
  // line in the output therefore shows that the hook runs even for a command line that is refused
  // afterwards. The first two rows differ from "true" only by a capital and by a trailing space.
  const Case cases[] = {
      {{"--annotation=EnableSessionStartCallback=True"}, ""},
      {{"--annotation=EnableSessionStartCallback=true "}, ""},
      {{"--annotation=EnableSessionStartCallback=true"}, "hook3:[]\n"},
      {{"--annotation=EnableSessionStartCallback=true", "--annotation=PID=4321"}, "hook3:[4321]\n"},
  };
  for (const Case& c : cases) {
    ChildRun run = runHandlerMain(c.args, withHook);
    EXPECT_EQ(exitCode(run), 1) << "refused after the hook: no connection option";
    if (c.expected.empty()) {
      EXPECT_THAT(run.output, Not(HasSubstr("hook3"))) << c.args[0];
    } else {
      EXPECT_THAT(run.output, HasSubstr(c.expected)) << c.args[0];
    }
    EXPECT_THAT(run.output, HasSubstr("--handshake-fd or --mach-service is required"));
  }
}

// A served handshake: --monitor-self with --monitor-self-argument=--monitor-self
// starts nothing and only warns; the handler's own annotations hold the
// --monitor-self-annotation values and "file-limits"; the handler ends with
// 0 when its client closes the connection, after hook 4.
TEST(HandlerMainTest, HandshakeServedUntilTheClientLeaves) {
  test::TempFolder folder;
  // `first` becomes the handler's end of the connection and `second` the end of the client, whose
  // part this process plays.
  child::SocketPair ends = child::makeSeqpacketPair();
  ASSERT_TRUE(ends.first.valid());
  const int clientEnd = ends.second.get();
  ChildRun run = runHandlerMain(
      {"--handshake-fd=" + std::to_string(ends.first.get()), "--database=" + folder.path() + "/db",
       "--monitor-self", "--monitor-self-argument=--monitor-self",
       "--monitor-self-annotation=Format=minidump", "--monitor-self-annotation=Mk=Mv",
       "--annotation=EnableSessionEndCallback=true", "--no-periodic-tasks"},
      [clientEnd] {
        // The child inherited the client's end as well. If it kept that copy, the handler would
        // hold its own peer open and never see the client leave.
        child::closeFd(clientEnd);
        SetSessionEndHook(endHook);
      },
      [&](pid_t handler) {
        // Only the handler may hold its end from here on, so that its death would show as a
        // hang-up at the client's end.
        ends.first.reset();
        pid_t ready = 0;
        // The handshake reports the handler's process id, which has to be the one the fork
        // returned.
        EXPECT_TRUE(WaitForHandshake(clientEnd, 20000, &ready));
        EXPECT_EQ(ready, handler);
        // Closes the last copy of the client's end. This is what makes the server return, so
        // without it the run would go on until the time limits.
        ends.second.reset();
      });
  EXPECT_EQ(exitCode(run), 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("--monitor-self-argument=--monitor-self is not supported"));
  EXPECT_THAT(run.output, HasSubstr("WARNING"));
  // No "UniqueId" annotation was given, so the hook gets empty text.
  EXPECT_THAT(run.output, HasSubstr("hook4:[]\n"));
  // The whole line is matched, so it also shows that the --annotation value
  // EnableSessionEndCallback is not in the handler's own dictionary. Capitals sort before small
  // letters, which puts "file-limits" last.
  EXPECT_THAT(run.output, HasSubstr("own:Format=minidump;Mk=Mv;file-limits=*;\n"));
  // runHandlerMain() had put the pipe at descriptor 1, so /dev/null here shows that the handler
  // replaced it. Standard error stays on the pipe, or the hook's lines would not arrive.
  EXPECT_THAT(run.output, HasSubstr("fd0:/dev/null\nfd1:/dev/null\n"));
  EXPECT_TRUE(exists(folder.path() + "/db"));
}

// --mach-service serves a named socket until SIGTERM; the handler then
// calls hook 4 with "UniqueId" and returns 0.
TEST(HandlerMainTest, MachServiceEndsWithZeroOnSigterm) {
  test::TempFolder folder;
  const std::string runtime = folder.path() + "/run";
  ASSERT_EQ(ZVT::platform::makePrivateFolder(runtime.c_str()), 0);
  ChildRun run = runHandlerMain(
      {"--mach-service=zvt-handler-test", "--database=" + folder.path() + "/db",
       "--annotation=EnableSessionEndCallback=true", "--annotation=UniqueId=u-42",
       "--no-periodic-tasks"},
      [runtime] {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        SetSessionEndHook(endHook);
      },
      [&](pid_t handler) {
        // Set in this process too, because the lookup runs here and has to use the same folder as
        // the handler in the child. It is removed again once the lookup is over.
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The ready message comes from the running server, so SIGTERM then
        // finds its handler installed.
        ScopedFd s;
        pid_t ready = 0;
        // The child may not have made its socket yet, so a failed lookup is repeated after 10 ms
        // until 20 seconds have passed. The assignment inside the condition keeps the last result,
        // which is checked after the loop.
        for (long deadline = test::monotonicMs() + 20000;
             !(s = ScopedFd(BootstrapLookUp("zvt-handler-test", 2000, &ready))) &&
             test::monotonicMs() < deadline;)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_TRUE(s.valid());
        EXPECT_EQ(ready, handler);
        s.reset();
        kill(handler, SIGTERM);
      });
  // A server that did not handle SIGTERM would be killed by it, and exitCode() would give -1015
  // for signal 15 instead of 0.
  EXPECT_EQ(exitCode(run), 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("hook4:[u-42]\n"));
  EXPECT_THAT(run.output, HasSubstr("fd1:pipe:")) << "a service keeps its standard output";
}

// Opens the database without creating it, so a missing one yields an empty list and the caller's
// count check fails, rather than a new, empty database appearing.
std::vector<CrashReportDatabase::Report> pendingReports(const std::string& path) {
  std::vector<CrashReportDatabase::Report> reports;
  if (auto database = CrashReportDatabase::InitializeWithoutCreating(path))
    database->GetPendingReports(&reports);
  return reports;
}

// crashme crashes against HandlerMain: one whole report with the process
// annotations (the inserted empty "PID" among them), the client's own
// annotations and the attachment, hooks 1 and 2 around the write, and the
// forwarding the client asked for.
class HandlerMainCrashTest : public ::testing::TestWithParam<bool> {};

// Three processes take part: the handler in a forked child, crashme as the client started by the
// callback, and this process, which waits for both. The parameter being true adds --no-forward to
// the client's arguments.
TEST_P(HandlerMainCrashTest, CrashmeGivesAWholeReport) {
  const bool noForward = GetParam();
  test::TempFolder folder;
  const std::string db = folder.path() + "/db";
  const std::string attachment = folder.path() + "/attached.txt";
  ASSERT_EQ(system(("printf 'attached bytes' > '" + attachment + "'").c_str()), 0);
  child::SocketPair ends = child::makeSeqpacketPair();
  ASSERT_TRUE(ends.first.valid());
  // A second pipe, separate from the handler's output, carries the text crashme writes about
  // itself, such as the core limit compared below.
  child::Pipe marker = child::makePipe();
  ASSERT_TRUE(marker.read.valid());
  const int clientEnd = ends.second.get();
  const int markerWrite = marker.write.get();
  pid_t client = -1;
  int clientStatus = -1;
  std::string markerText;
  ChildRun run = runHandlerMain(
      {"--handshake-fd=" + std::to_string(ends.first.get()), "--database=" + db,
       "--no-periodic-tasks", "--annotation=Format=minidump",
       "--annotation=EnableSessionStartCallback=true", "--annotation=EnableSessionEndCallback=true",
       "--annotation=UniqueId=u-7", "--attachment=attached=" + attachment},
      [clientEnd, markerWrite] {
        // The handler's child drops both inherited ends: the client's, so that the client's death
        // is seen as a hang-up, and the marker's, so that the read of the marker text can reach
        // its end.
        child::closeFd(clientEnd);
        child::closeFd(markerWrite);
        SetSessionStartHook(startHook);
        SetSessionEndHook(endHook);
        SetBeforeMinidumpWriteHook(beforeHook);
        SetAfterMinidumpWriteHook(afterHook);
      },
      [&](pid_t) {
        ends.first.reset();
        test::ChildOptions options;
        options.args = {"--handler-socket=" + std::to_string(clientEnd),
                        "--marker-fd=" + std::to_string(markerWrite),
                        "--annotation=ClientKey=client value"};
        if (noForward) options.args.push_back("--no-forward");
        options.args.push_back("null");
        // The two descriptors must survive into the started program under the same numbers, since
        // its command line names them.
        options.keepFds = {clientEnd, markerWrite};
        client = test::startChild(test::crashmePath(), options);
        // This process lets go of its copies only after the client was started with them. From
        // then on the client holds the last ones, and its death closes both the connection and the
        // marker pipe.
        ends.second.reset();
        marker.write.reset();
        clientStatus = test::waitChild(client, 30000);
        // The client has been waited for, so its text is already in the pipe and a short limit is
        // enough.
        markerText = test::readAll(marker.read.get(), 1000);
        marker.read.reset();
      },
      30000);
  // The client has to die by its own signal even though the handler served the crash; a normal
  // exit would mean that the signal was swallowed.
  ASSERT_TRUE(child::killedBySignal(clientStatus)) << clientStatus << "\n" << run.output;
  EXPECT_EQ(child::signalOf(clientStatus), SIGSEGV);
  // The handler's answer decides the core limit the client re-raises with.
  EXPECT_THAT(markerText, HasSubstr(noForward ? "core=0 " : "core=1 "));

  EXPECT_EQ(exitCode(run), 0) << run.output;
  const std::string& out = run.output;
  // find() returns npos, the largest size_t, for a missing line. It could pass as "later" in the
  // comparisons below, so each position is first checked on its own.
  const size_t start = out.find("hook3:[]\n");
  const size_t before = out.find("hook1:own-info\n");
  const size_t after = out.find("hook2:null\n");
  const size_t end = out.find("hook4:[u-7]\n");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(before, std::string::npos) << out;
  ASSERT_NE(after, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_LT(start, before);
  EXPECT_LT(before, after);
  EXPECT_LT(after, end);
  // The client's annotations were in the handler's dictionary only while
  // its report was written.
  EXPECT_THAT(out, Not(HasSubstr("ClientKey")));
  if (noForward) {
    EXPECT_THAT(out, HasSubstr("The system crash forwarding value is set to 2, skipped "
                               "forwarding exepcetions of type 10 to the system crash "
                               "reporter.\n"));
  }

  // Opened after the handler has ended. The command line named no --url, and the report is
  // expected to be still pending.
  std::vector<CrashReportDatabase::Report> reports = pendingReports(db);
  ASSERT_EQ(reports.size(), 1u) << out;
  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(reports[0].file_path, &error)) << error;
  // The dump has to describe the crashed client, not the handler that wrote it.
  EXPECT_EQ(dump.ProcessID(), static_cast<uint32_t>(client));
  ASSERT_TRUE(dump.Exception().has_value());
  EXPECT_EQ(dump.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  const auto& process = dump.AnnotationsSimpleMap();
  // No "PID" was given on the command line; the empty entry comes from the lookup for the
  // session-start hook. The count is tested before at(), which throws for a missing key.
  EXPECT_EQ(process.count("PID"), 1u);
  if (process.count("PID")) {
    EXPECT_EQ(process.at("PID"), "");
  }
  EXPECT_EQ(process.count("Format"), 1u);
  // The client's own annotations are stored with a module, not in the process map that holds the
  // --annotation values, so every module is searched for the pair.
  bool clientKey = false;
  for (const ModuleSnapshot& module : dump.Modules())
    for (const auto& [key, value] : module.simpleAnnotations)
      if (key == "ClientKey" && value == "client value") clientKey = true;
  EXPECT_TRUE(clientKey);
  // One attachment is listed, under the name from NAME=PATH rather than the file's own name
  // "attached.txt".
  EXPECT_EQ(reports[0].attachment_names, std::vector<std::string>{"attached"});
}

// Bool() runs the test for false and true; the lambda names the runs "Forward" and "NoForward"
// instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Forwarding, HandlerMainCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoForward" : "Forward"; });

}  // namespace
}  // namespace crashpad
