#include "crashhandler/vantry_crashpad_handler.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/handler_main.h"
#include "crashhandler/sentry_upload_parameters.h"
#include "crashhandler/vantry_instance_counter.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "engine/normal_id.h"
#include "platform/test_temp_folder.h"

namespace ZVT {
namespace {

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

// An argument vector as main receives it: writable texts, a null after the
// last, and a canary slot after that which nothing may touch.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    for (std::string& text : storage_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    pointers_.push_back(canary_);
    argc_ = static_cast<int>(storage_.size());
  }
  int* argc() { return &argc_; }
  char** argv() { return pointers_.data(); }
  std::vector<std::string> remaining() const {
    std::vector<std::string> out;
    for (int i = 0; i < argc_; ++i) out.emplace_back(pointers_[i] ? pointers_[i] : "(null)");
    return out;
  }
  bool terminated() const { return pointers_[argc_] == nullptr && pointers_.back() == canary_; }
  // Whether `text` is one of the texts this vector was made with.
  bool owns(const char* text) const {
    for (const std::string& s : storage_)
      if (text == s.data()) return true;
    return false;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
  char canary_[8] = "canary";
  int argc_;
};

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// --- The prefix walk ---------------------------------------------------------

TEST(TakeArgumentValue, Walk) {
  struct Case {
    const char* what;
    Args args;
    const char* option;
    size_t maxCompare;
    std::string expected;
    Args left;
  };
  const Case cases[] = {
      {"value taken, the rest keep their order", {"prog", "--a", "1", "--channel", "beta", "--b"},
       "--channel", kWhole, "beta", {"prog", "--a", "1", "--b"}},
      {"absent: default, nothing changed", {"prog", "--url", "u"}, "--channel", kWhole, "dflt",
       {"prog", "--url", "u"}},
      {"last occurrence wins, every one removed",
       {"prog", "--channel", "one", "--url", "u", "--channel", "two"}, "--channel", kWhole, "two",
       {"prog", "--url", "u"}},
      {"option as the last argument: removed, default kept", {"prog", "--url", "u", "--channel"},
       "--channel", kWhole, "dflt", {"prog", "--url", "u"}},
      {"a value from an earlier occurrence survives a trailing one",
       {"prog", "--channel", "one", "--channel"}, "--channel", kWhole, "one", {"prog"}},
      {"prefix match: a longer argument matches", {"prog", "--channelX", "v", "--url", "u"},
       "--channel", kWhole, "v", {"prog", "--url", "u"}},
      {"the value is never examined", {"prog", "--channel", "--url", "u"}, "--channel", kWhole,
       "--url", {"prog", "u"}},
      {"NAME=VALUE takes the following argument",
       {"prog", "--sentryUrl=https://s/", "--url", "https://u/"}, "--sentryUrl", kWhole, "--url",
       {"prog", "https://u/"}},
      {"the compare length shortens the option", {"prog", "--chan", "v", "--channel", "w"},
       "--channel", 6, "w", {"prog"}},
      {"the program path takes part in the walk", {"--channel", "v", "--url", "u"}, "--channel",
       kWhole, "v", {"--url", "u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Argv argv(c.args);
    EXPECT_EQ(takeArgumentValue(argv.argc(), argv.argv(), c.option, "dflt", c.maxCompare),
              c.expected);
    EXPECT_EQ(argv.remaining(), c.left);
    EXPECT_TRUE(argv.terminated());
  }
}

TEST(TakeArgumentValue, NothingToWalk) {
  Argv argv({"prog", "--channel", "v"});
  EXPECT_EQ(takeArgumentValue(argv.argc(), argv.argv(), nullptr, "d", kWhole), "d");
  EXPECT_EQ(takeArgumentValue(argv.argc(), argv.argv(), "", "d", kWhole), "d");
  EXPECT_EQ(takeArgumentValue(argv.argc(), nullptr, "--channel", "d", kWhole), "d");
  int zero = 0;
  EXPECT_EQ(takeArgumentValue(&zero, argv.argv(), "--channel", "d", kWhole), "d");
  EXPECT_EQ(takeArgumentValue(argv.argc(), argv.argv(), "--url", nullptr, kWhole), "");
  EXPECT_EQ(argv.remaining(), (Args{"prog", "--channel", "v"}));
}

TEST(TakeArgumentNumber, ConvertsEachValueWithAtol) {
  struct Case {
    Args args;
    long expected;
    Args left;
  };
  const Case cases[] = {
      {{"prog", "--vantryPid", "4242"}, 4242, {"prog"}},
      {{"prog", "--vantryPid", "12abc"}, 12, {"prog"}},
      {{"prog", "--vantryPid", "abc"}, 0, {"prog"}},
      {{"prog", "--vantryPid", "-7", "--url", "u"}, -7, {"prog", "--url", "u"}},
      {{"prog", "--vantryPid", "1", "--vantryPid", "2"}, 2, {"prog"}},
      {{"prog", "--url", "u"}, 99, {"prog", "--url", "u"}},
      {{"prog", "--vantryPid"}, 99, {"prog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Argv argv(c.args);
    EXPECT_EQ(takeArgumentNumber(argv.argc(), argv.argv(), "--vantryPid", 99, kWhole), c.expected);
    EXPECT_EQ(argv.remaining(), c.left);
    EXPECT_TRUE(argv.terminated());
  }
}

// --- Sentry options ----------------------------------------------------------

TEST(TakeSentryOptions, Cases) {
  struct Case {
    const char* what;
    Args args;
    Args left;
    std::string sentryUrl;
    bool sequential;
    std::string dbPath;
    std::string logPath;
  };
  const Case cases[] = {
      {"sequential flag with a URL forwards both, at the end",
       {"prog", "--sequential-dual-upload", "--sentryUrl", "https://s/1", "--url", "u"},
       {"prog", "--url", "u", "--sentryUrl=https://s/1", "--sequential-dual-upload"},
       "https://s/1", true, "", ""},
      {"routing flag without a URL forwards nothing",
       {"prog", "--sentry-upload-via-crashpad", "--url", "u"}, {"prog", "--url", "u"}, "", false,
       "", ""},
      {"URL without either flag is removed", {"prog", "--sentryUrl", "https://s", "--url", "u"},
       {"prog", "--url", "u"}, "https://s", false, "", ""},
      {"db and log paths are always removed",
       {"prog", "--sentryDbPath", "/db", "--url", "u", "--sentryLogPath", "/log"},
       {"prog", "--url", "u"}, "", false, "/db", "/log"},
      {"both flags, in the order URL, routing, sequential",
       {"prog", "--sequential-dual-upload", "--sentryDbPath", "/db", "--sentry-upload-via-crashpad",
        "--sentryUrl", "https://s", "--sentryLogPath", "/log"},
       {"prog", "--sentryUrl=https://s", "--sentry-upload-via-crashpad", "--sequential-dual-upload"},
       "https://s", true, "/db", "/log"},
      {"a longer flag is removed by prefix but is not the flag",
       {"prog", "--sequential-dual-upload-now", "--sentry-upload-via-crashpad", "--sentryUrl", "s"},
       {"prog", "--sentryUrl=s", "--sentry-upload-via-crashpad"}, "s", false, "", ""},
      {"the --sentryUrl=URL form takes the next argument",
       {"prog", "--sentry-upload-via-crashpad", "--sentryUrl=https://s", "--url", "https://u"},
       {"prog", "https://u", "--sentryUrl=--url", "--sentry-upload-via-crashpad"}, "--url", false,
       "", ""},
      {"--sentryUrl as the last argument gives no URL",
       {"prog", "--sequential-dual-upload", "--sentryUrl"}, {"prog"}, "", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Argv argv(c.args);
    SentryOptions options;
    takeSentryOptions(argv.argc(), argv.argv(), &options);
    EXPECT_EQ(argv.remaining(), c.left);
    EXPECT_TRUE(argv.terminated());
    EXPECT_EQ(options.sentryUrl, c.sentryUrl);
    EXPECT_EQ(options.sequentialDualUpload, c.sequential);
    EXPECT_EQ(options.sentryDbPath, c.dbPath);
    EXPECT_EQ(options.sentryLogPath, c.logPath);
    if (argv.remaining().size() > 1 && argv.remaining()[1].rfind("--sentryUrl=", 0) == 0) {
      // The forwarded argument's characters are the options' own.
      EXPECT_EQ(argv.argv()[1], options.forwardedUrlArgument.data());
    }
  }
}

// --- What the log shows of a command line --------------------------------------

TEST(CommandLineForLog, RedactsSecretAnnotationsAndUrlQueries) {
  struct Case {
    Args args;
    std::string expected;
  };
  const Case cases[] = {
      {{"prog", "--annotation=Token=abc"}, "prog --annotation=Token=<redacted>"},
      {{"prog", "--annotation", "Token=abc"}, "prog --annotation Token=<redacted>"},
      {{"prog", "--monitor-self-annotation=db_password=x"},
       "prog --monitor-self-annotation=db_password=<redacted>"},
      {{"prog", "--monitor-self-annotation", "ClientSecret=x"},
       "prog --monitor-self-annotation ClientSecret=<redacted>"},
      {{"prog", "--annotation=ApiKey=k", "--annotation=AUTH_TOKEN=t", "--annotation=PASSWORD=p"},
       "prog --annotation=ApiKey=<redacted> --annotation=AUTH_TOKEN=<redacted> "
       "--annotation=PASSWORD=<redacted>"},
      {{"prog", "--annotation=Token=", "--annotation=Token=a=b"},
       "prog --annotation=Token=<redacted> --annotation=Token=<redacted>"},
      {{"prog", "--annotation=Format=minidump", "--annotation", "UniqueId=7", "--annotation=Tok=1"},
       "prog --annotation=Format=minidump --annotation UniqueId=7 --annotation=Tok=1"},
      {{"prog", "--annotation=NoValue", "--annotation"}, "prog --annotation=NoValue --annotation"},
      {{"prog", "--url=https://h/p?token=1&x=2", "--url", "https://h/p?q"},
       "prog --url=https://h/p?<redacted> --url https://h/p?<redacted>"},
      {{"prog", "--sentryUrl=https://s/?sentry_key=k", "--baseUrl", "https://b/?x", "--baseUrl=https://b/"},
       "prog --sentryUrl=https://s/?<redacted> --baseUrl https://b/?<redacted> --baseUrl=https://b/"},
      {{"prog", "--url", "https://h/p?"}, "prog --url https://h/p?<redacted>"},
      // Only the named options' values are touched; the walk's own prefix
      // matching plays no part in what the log shows.
      {{"prog", "--database", "/d?x", "--urls=https://h?q", "--attachment=Token=/p", "Token=v"},
       "prog --database /d?x --urls=https://h?q --attachment=Token=/p Token=v"},
      {{"/opt/app?/prog", "--crashCounter", "C"}, "/opt/app?/prog --crashCounter C"},
      // The second handler's arguments read as its own command line would.
      {{"prog", "--monitor-self-argument=--annotation=Token=x", "--monitor-self-argument",
        "--url=https://h?q"},
       "prog --monitor-self-argument=--annotation=Token=<redacted> --monitor-self-argument "
       "--url=https://h?<redacted>"},
      {{"prog", "--monitor-self-argument=--annotation", "--monitor-self-argument=ApiKey=k",
        "--annotation", "Plain=p"},
       "prog --monitor-self-argument=--annotation --monitor-self-argument=ApiKey=<redacted> "
       "--annotation Plain=p"},
      {{"prog", "--monitor-self-argument=--monitor-self-argument=--annotation=Token=x",
        "--monitor-self-argument", "--monitor-self-argument=--url", "--monitor-self-argument",
        "https://h?q"},
       "prog --monitor-self-argument=--monitor-self-argument=--annotation=Token=<redacted> "
       "--monitor-self-argument --monitor-self-argument=--url --monitor-self-argument "
       "https://h?<redacted>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    std::vector<const char*> texts;
    for (const std::string& a : c.args) texts.push_back(a.c_str());
    EXPECT_EQ(commandLineForLog(static_cast<int>(texts.size()), texts.data()), c.expected);
  }
  EXPECT_EQ(commandLineForLog(0, nullptr), "");
}

// --- The upload-parameter hook ----------------------------------------------------

TEST(UploadParametersHook, SentryDestinationOnly) {
  const crashpad::CrashUploadParameters parameters = {
      {"SentryEnvironment", "production"}, {"Foo", "bar"}, {"Token", "t"}, {"AppVersion", "1.2"}};
  crashpad::CrashUploadParameters direct;
  const bool directResult = buildSentryUploadParameters(parameters, &direct);

  crashpad::CrashUploadParameters viaHook = {{"stale", "x"}};
  EXPECT_EQ(uploadParametersHook(crashpad::kCrashUploadDestinationSentry, parameters, &viaHook),
            directResult);
  EXPECT_EQ(viaHook, direct);
  EXPECT_EQ(viaHook.count("sentry[environment]"), 1u);

  for (int destination : {static_cast<int>(crashpad::kCrashUploadDestinationBacktrace), 2, -1}) {
    SCOPED_TRACE(destination);
    crashpad::CrashUploadParameters output = {{"kept", "1"}};
    EXPECT_FALSE(uploadParametersHook(destination, parameters, &output));
    EXPECT_EQ(output, (crashpad::CrashUploadParameters{{"kept", "1"}}));
  }
}

// --- Static state of the unit -----------------------------------------------------

TEST(VantryCrashpadHandler, StaticState) {
  const Reflection::EnumDescriptor* normalId = Reflection::EnumDescriptor::find("NormalId");
  ASSERT_NE(normalId, nullptr);
  EXPECT_EQ(normalId->count(), 6u);
  ASSERT_NE(normalId->itemByValue(5), nullptr);
  EXPECT_STREQ(normalId->itemByValue(5)->name, "Front");

  EXPECT_EQ(crashTelemetryUrl, std::string("https://") + ServiceUrlDefaults::kClientTelemetryHost);
  EXPECT_NE(crashTelemetryUrl.back(), '/');
}

// --- The entry, run in a child process ----------------------------------------------

struct EntryRun {
  int exitCode = -1;
  std::string log;                        // the child's standard error
  std::vector<std::string> vectorAfter;   // argv up to its null, after the call
  std::map<std::string, std::string> state;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs CrashpadHandler_Main in a forked child with its standard error in a
// file; the child reports what the call left behind.
EntryRun runEntry(const Args& args, bool verbose) {
  const ZVT::test::TempFolder folder("entry_test");
  const std::string& dir = folder.path();
  const std::string logPath = dir + "/stderr";
  const std::string reportPath = dir + "/report";

  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(100);
    Argv argv(args);
    const int code = CrashpadHandler_Main(*argv.argc(), argv.argv(), verbose);
    std::string report;
    // Arguments the entry appended lived in its own run and are gone now.
    for (char** p = argv.argv(); *p != nullptr; ++p)
      report += std::string("arg\t") + (argv.owns(*p) ? *p : "(appended)") + "\n";
    crashpad::CrashUploadParameters output;
    report += "hook0\t" + std::to_string(crashpad::RunUploadParametersHook(0, {}, &output)) + "\n";
    report += "hook1\t" + std::to_string(crashpad::RunUploadParametersHook(1, {}, &output)) + "\n";
    report += "counter\t" + crashCounterName + "\n";
    report += "channel\t" + GlobalState::getChannelAsSet() + "\n";
    report += "baseUrl\t" + GlobalState::getBaseUrl() + "\n";
    std::ofstream(reportPath) << report;
    _exit(code);
  }
  EntryRun run;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.log = readFile(logPath);
  std::istringstream report(readFile(reportPath));
  for (std::string line; std::getline(report, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (line.compare(0, tab, "arg") == 0) run.vectorAfter.push_back(line.substr(tab + 1));
    else run.state[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return run;
}

// The text of the log message that starts with `header`, up to the end of
// its line after the header's own line break; npos-safe.
std::string messageAfter(const std::string& log, const std::string& header) {
  const size_t at = log.find(header);
  if (at == std::string::npos) return "(absent)";
  const size_t start = at + header.size();
  return log.substr(start, log.find('\n', start) - start);
}

constexpr char kFirstLine[] = "Handler executable command line:\n";
constexpr char kSecondLinePrefix[] = "Running the crashpad handler main function with ";

TEST(CrashpadHandlerMain, MissingOrBlankCrashCounterRefuses) {
  const Args cases[] = {
      {"prog", "--crashCounter", "   ", "--url", "u"},
      {"prog", "--crashCounter", " \t\n", "--url", "u"},
      {"prog", "--crashCounter", "", "--url", "u"},
      {"prog", "--url", "u"},
      {"prog", "--url", "u", "--crashCounter"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(joined(args));
    const EntryRun run = runEntry(args, true);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.log.find(":ERROR:"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("] --crashCounter must be specified\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(kFirstLine), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(kSecondLinePrefix), std::string::npos) << run.log;
    // Nothing after the refusal: no hook installed.
    EXPECT_EQ(run.state.at("hook1"), "0");
  }
}

TEST(CrashpadHandlerMain, SevenArgumentsLeaveThree) {
  const EntryRun run = runEntry(
      {"prog", "--crashCounter", "Crashes", "--baseUrl", "https://www.example.test/", "--url",
       "https://collect.example.test/"},
      true);
  EXPECT_EQ(run.vectorAfter, (Args{"prog", "--url", "https://collect.example.test/"}));
  EXPECT_EQ(messageAfter(run.log, kSecondLinePrefix), "3 arguments:");
  EXPECT_NE(run.log.find("3 arguments:\nprog --url https://collect.example.test/\n"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.state.at("counter"), "Crashes");
  EXPECT_EQ(run.state.at("baseUrl"), "https://www.example.test/");
  EXPECT_EQ(run.state.at("hook0"), "0");
  EXPECT_EQ(run.state.at("hook1"), "1");
}

TEST(CrashpadHandlerMain, ChannelTwiceAndDefaults) {
  const EntryRun run = runEntry(
      {"prog", "--channel", "zfirst", "--crashCounter", "C", "--channel", "zsecond", "--url", "u"},
      false);
  EXPECT_EQ(run.vectorAfter, (Args{"prog", "--url", "u"}));
  EXPECT_EQ(run.state.at("channel"), "zsecond");
  EXPECT_EQ(run.state.at("baseUrl"), std::string(ServiceUrlDefaults::kDefaultBaseUrl) + "/");
  // Without verbose logging neither command line is logged.
  EXPECT_EQ(run.log.find(kFirstLine), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(kSecondLinePrefix), std::string::npos) << run.log;
}

TEST(CrashpadHandlerMain, VerboseLinesBeforeAndAfterWithSecretsRedacted) {
  const Args args = {"prog",
                     "--crashCounter",
                     "Crashes",
                     "--annotation=Token=s3cret",
                     "--annotation",
                     "db_password=hunter2",
                     "--annotation=Format=minidump",
                     "--vantryPid",
                     "0",
                     "--url",
                     "https://collect.example.test/post?format=minidump&token=t0ken",
                     "--sentryUrl",
                     "https://sentry.example.test/api/1/minidump/?sentry_key=k3y",
                     "--sentry-upload-via-crashpad",
                     "--channel",
                     "zbeta",
                     "--database",
                     "/tmp/db"};
  const EntryRun run = runEntry(args, true);
  EXPECT_EQ(messageAfter(run.log, kFirstLine),
            "prog --crashCounter Crashes --annotation=Token=<redacted> --annotation "
            "db_password=<redacted> --annotation=Format=minidump --vantryPid 0 --url "
            "https://collect.example.test/post?<redacted> --sentryUrl "
            "https://sentry.example.test/api/1/minidump/?<redacted> "
            "--sentry-upload-via-crashpad --channel zbeta --database /tmp/db");
  const std::string secondHeader = std::string(kSecondLinePrefix) + "11 arguments:\n";
  EXPECT_EQ(messageAfter(run.log, secondHeader),
            "prog --annotation=Token=<redacted> --annotation db_password=<redacted> "
            "--annotation=Format=minidump --url https://collect.example.test/post?<redacted> "
            "--database /tmp/db --sentryUrl=https://sentry.example.test/api/1/minidump/?<redacted> "
            "--sentry-upload-via-crashpad");
  for (const char* secret : {"s3cret", "hunter2", "t0ken", "k3y"})
    EXPECT_EQ(run.log.find(secret), std::string::npos) << secret << " in\n" << run.log;

  // The arguments handed on keep their secrets: only the log text changes.
  EXPECT_EQ(run.vectorAfter,
            (Args{"prog", "--annotation=Token=s3cret", "--annotation", "db_password=hunter2",
                  "--annotation=Format=minidump", "--url",
                  "https://collect.example.test/post?format=minidump&token=t0ken", "--database",
                  "/tmp/db", "(appended)", "(appended)"}));
  EXPECT_EQ(run.state.at("channel"), "zbeta");
}

}  // namespace
}  // namespace ZVT
