#include "crashhandler/vantry_crashpad_handler.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "crashhandler/counter_test_util.h"
#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/handler_main.h"
#include "crashhandler/sentry_upload_parameters.h"
#include "crashhandler/vantry_instance_counter.h"
#include "crashreport/client_handshake.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "base/runtime/memory.h"
#include "engine/components/tasks.h"
#include "engine/reflection/name.h"
#include "engine/reflection/normal_id.h"
#include "engine/reflection/serialisation_names.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/files/shared_memory.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "telemetry/telemetry_module.h"

namespace ZVT {
namespace {

namespace child = platform::testing;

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
      {"value taken, the rest keep their order",
       {"prog", "--a", "1", "--channel", "beta", "--b"},
       "--channel",
       kWhole,
       "beta",
       {"prog", "--a", "1", "--b"}},
      {"absent: default, nothing changed",
       {"prog", "--url", "u"},
       "--channel",
       kWhole,
       "dflt",
       {"prog", "--url", "u"}},
      {"last occurrence wins, every one removed",
       {"prog", "--channel", "one", "--url", "u", "--channel", "two"},
       "--channel",
       kWhole,
       "two",
       {"prog", "--url", "u"}},
      {"option as the last argument: removed, default kept",
       {"prog", "--url", "u", "--channel"},
       "--channel",
       kWhole,
       "dflt",
       {"prog", "--url", "u"}},
      {"a value from an earlier occurrence survives a trailing one",
       {"prog", "--channel", "one", "--channel"},
       "--channel",
       kWhole,
       "one",
       {"prog"}},
      {"prefix match: a longer argument matches",
       {"prog", "--channelX", "v", "--url", "u"},
       "--channel",
       kWhole,
       "v",
       {"prog", "--url", "u"}},
      {"the value is never examined",
       {"prog", "--channel", "--url", "u"},
       "--channel",
       kWhole,
       "--url",
       {"prog", "u"}},
      {"NAME=VALUE takes the following argument",
       {"prog", "--sentryUrl=https://s/", "--url", "https://u/"},
       "--sentryUrl",
       kWhole,
       "--url",
       {"prog", "https://u/"}},
      {"the compare length shortens the option",
       {"prog", "--chan", "v", "--channel", "w"},
       "--channel",
       6,
       "w",
       {"prog"}},
      {"the program path takes part in the walk",
       {"--channel", "v", "--url", "u"},
       "--channel",
       kWhole,
       "v",
       {"--url", "u"}},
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
       "https://s/1",
       true,
       "",
       ""},
      {"routing flag without a URL forwards nothing",
       {"prog", "--sentry-upload-via-crashpad", "--url", "u"},
       {"prog", "--url", "u"},
       "",
       false,
       "",
       ""},
      {"URL without either flag is removed",
       {"prog", "--sentryUrl", "https://s", "--url", "u"},
       {"prog", "--url", "u"},
       "https://s",
       false,
       "",
       ""},
      {"db and log paths are always removed",
       {"prog", "--sentryDbPath", "/db", "--url", "u", "--sentryLogPath", "/log"},
       {"prog", "--url", "u"},
       "",
       false,
       "/db",
       "/log"},
      {"both flags, in the order URL, routing, sequential",
       {"prog", "--sequential-dual-upload", "--sentryDbPath", "/db", "--sentry-upload-via-crashpad",
        "--sentryUrl", "https://s", "--sentryLogPath", "/log"},
       {"prog", "--sentryUrl=https://s", "--sentry-upload-via-crashpad",
        "--sequential-dual-upload"},
       "https://s",
       true,
       "/db",
       "/log"},
      {"a longer flag is removed by prefix but is not the flag",
       {"prog", "--sequential-dual-upload-now", "--sentry-upload-via-crashpad", "--sentryUrl", "s"},
       {"prog", "--sentryUrl=s", "--sentry-upload-via-crashpad"},
       "s",
       false,
       "",
       ""},
      {"the --sentryUrl=URL form takes the next argument",
       {"prog", "--sentry-upload-via-crashpad", "--sentryUrl=https://s", "--url", "https://u"},
       {"prog", "https://u", "--sentryUrl=--url", "--sentry-upload-via-crashpad"},
       "--url",
       false,
       "",
       ""},
      {"--sentryUrl as the last argument gives no URL; the sequential flag goes on alone",
       {"prog", "--sequential-dual-upload", "--sentryUrl"},
       {"prog", "--sequential-dual-upload"},
       "",
       true,
       "",
       ""},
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

// What the handler's start-up made before main: the serialisation names
// interned, the memory category "instance/object" registered once, the
// task slot registered and NormalId's enum descriptor built. Each is looked
// for without making it.
TEST(VantryCrashpadHandler, StaticState) {
  for (int number = 1; number <= XmlNames::kCount; ++number)
    EXPECT_FALSE(Name::lookup(XmlNames::text(number)).isNull()) << XmlNames::text(number);

  int objectCategories = 0;
  for (uint32_t index = 1; index < Memory::getCategoryCount(); ++index) {
    if (std::strcmp(Memory::getCategoryName(index), "instance/object") != 0) continue;
    ++objectCategories;
    EXPECT_EQ(Memory::getCategoryFlags(index), 2u);
  }
  EXPECT_EQ(objectCategories, 1);

  EXPECT_GE(Tasks::detail::taskContextSlotIndexAtStart(), 0);

  const Reflection::EnumDescriptor* normalId = Reflection::EnumDescriptor::findEnum("NormalId");
  ASSERT_NE(normalId, nullptr);
  EXPECT_EQ(normalId, &Reflection::EnumDesc<NormalId>::instance());
  EXPECT_EQ(normalId->getItemCount(), 6u);
  EXPECT_EQ(normalId->getItemText(5), "Front");
  // It is a reflection type as well: listed among all types.
  const std::vector<const Reflection::Type*> types = Reflection::Type::getAllTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), normalId), types.end());

  EXPECT_EQ(crashTelemetryUrl, std::string("https://") + ServiceUrlDefaults::kClientTelemetryHost);
  EXPECT_NE(crashTelemetryUrl.back(), '/');
}

// --- The entry, run in a child process ----------------------------------------------

struct EntryRun {
  int exitCode = -1;
  std::string log;                       // the child's standard error
  std::vector<std::string> vectorAfter;  // argv up to its null, after the call
  std::map<std::string, std::string> state;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs CrashpadHandler_Main in a forked child with its standard error in a
// file, after `before` (when set); the child reports what the call left
// behind.
EntryRun runEntry(const Args& args, bool verbose, const std::function<void()>& before = {}) {
  const ZVT::test::TempFolder folder("entry_test");
  const std::string& dir = folder.path();
  const std::string logPath = dir + "/stderr";
  const std::string reportPath = dir + "/report";

  const int pid = child::forkChild([&] {
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const platform::ScopedFd log =
        platform::openOwnerOnly(logPath.c_str(), platform::CreateMode::kTruncate);
    if (!log || !child::duplicateOnto(log.get(), platform::StandardStream::kError)) return 100;
    if (before) before();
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
    return code;
  });
  EntryRun run;
  // A child that has not ended in time is killed: its status then tells
  // no exit.
  const int status = child::waitChild(pid, 20000);
  EXPECT_TRUE(child::exitedNormally(status)) << "status " << status;
  if (child::exitedNormally(status)) run.exitCode = child::exitCodeOf(status);
  run.log = readFile(logPath);
  std::istringstream report(readFile(reportPath));
  for (std::string line; std::getline(report, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (line.compare(0, tab, "arg") == 0)
      run.vectorAfter.push_back(line.substr(tab + 1));
    else
      run.state[line.substr(0, tab)] = line.substr(tab + 1);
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

// Telemetry still at work when the handler's main function has returned
// (here a reference to the router that is never given back, as a send
// whose completion never comes holds it) is logged and left alone: the
// process ends with the handler's status at once, without the teardown
// after the entry or the statics' destructors, which that work may still
// use. The instance counter is given back all the same: the served
// process is taken off the list and the handler's reference goes.
TEST(CrashpadHandlerMain, TelemetryStillAtWorkIsLoggedAndLeftRunningAtTheEnd) {
  // Two live processes of one name in the test installation's counter; the
  // handler serves the first.
  Vantry::testing::SleepProcess served, other;
  ASSERT_GT(served.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  const std::string counter = Vantry::testing::counterObjectName();
  Vantry::testing::writeCounter(counter, 0, 2, {served.pid(), other.pid()});
  const auto start = std::chrono::steady_clock::now();
  const EntryRun run =
      runEntry({"prog", "--crashCounter", "C", "--baseUrl", Vantry::testing::testInstallation(),
                "--vantryPid", std::to_string(served.pid()), "--help"},
               false, [] { Telemetry::startupZorvatTelemetry(); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "the entry ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(run.exitCode, 0) << run.log;
  EXPECT_NE(run.log.find("] the crash telemetry did not end within 5000 ms; the handler ends with "
                         "it still at work\n"),
            std::string::npos)
      << run.log;
  EXPECT_TRUE(run.state.empty()) << "the entry returned into the teardown";
  for (const char* finding : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(run.log.find(finding), std::string::npos) << run.log;
  const Vantry::testing::CounterView view = Vantry::testing::viewCounter(counter);
  EXPECT_EQ(view.refCount, 0) << "the handler's reference stayed";
  EXPECT_EQ(view.pids, std::vector<int32_t>{other.pid()});
  platform::unlinkSharedMemory(counter.c_str());
}

TEST(CrashpadHandlerMain, SevenArgumentsLeaveThree) {
  const EntryRun run =
      runEntry({"prog", "--crashCounter", "Crashes", "--baseUrl", "https://www.example.test/",
                "--url", "https://collect.example.test/"},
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
                     "4242",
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
            "db_password=<redacted> --annotation=Format=minidump --vantryPid 4242 --url "
            "https://collect.example.test/post?format=<redacted>&token=<redacted> --sentryUrl "
            "https://sentry.example.test/api/1/minidump/?sentry_key=<redacted> "
            "--sentry-upload-via-crashpad --channel zbeta --database /tmp/db");
  const std::string secondHeader = std::string(kSecondLinePrefix) + "11 arguments:\n";
  EXPECT_EQ(messageAfter(run.log, secondHeader),
            "prog --annotation=Token=<redacted> --annotation db_password=<redacted> "
            "--annotation=Format=minidump --url "
            "https://collect.example.test/post?format=<redacted>&token=<redacted> "
            "--database /tmp/db "
            "--sentryUrl=https://sentry.example.test/api/1/minidump/?sentry_key=<redacted> "
            "--sentry-upload-via-crashpad");
  for (const char* secret : {"s3cret", "hunter2", "t0ken", "k3y"})
    EXPECT_EQ(run.log.find(secret), std::string::npos) << secret << " in\n" << run.log;

  // The arguments handed on keep their secrets: only the log text changes.
  EXPECT_EQ(run.vectorAfter, (Args{"prog", "--annotation=Token=s3cret", "--annotation",
                                   "db_password=hunter2", "--annotation=Format=minidump", "--url",
                                   "https://collect.example.test/post?format=minidump&token=t0ken",
                                   "--database", "/tmp/db", "(appended)", "(appended)"}));
  EXPECT_EQ(run.state.at("channel"), "zbeta");
}

TEST(CrashpadHandlerMain, VerboseLinesHideUserPartsAndFurtherKeyWords) {
  const Args args = {"prog",
                     "--crashCounter",
                     "Crashes",
                     "--url=http://uploader:upl0adpw@collect.example.test/post",
                     "--sentryUrl",
                     "https://sentrykey:s3ntrypw@sentry.example.test/api/1/minidump/",
                     "--sentry-upload-via-crashpad",
                     "--baseUrl",
                     "https://base:b4sepw@www.example.test/",
                     "--annotation=Authorization=Bearer auth0rz",
                     "--annotation",
                     "Cookie=sid=c00kie",
                     "--annotation=aws_credential=cr3dential",
                     "--database=/tmp/user:pw@db",
                     "--attachment=Ticket=/tmp/ticket.txt"};
  const EntryRun run = runEntry(args, true);
  EXPECT_EQ(messageAfter(run.log, kFirstLine),
            "prog --crashCounter Crashes --url=http://<redacted>@collect.example.test/post "
            "--sentryUrl https://<redacted>@sentry.example.test/api/1/minidump/ "
            "--sentry-upload-via-crashpad --baseUrl https://<redacted>@www.example.test/ "
            "--annotation=Authorization=<redacted> --annotation Cookie=<redacted> "
            "--annotation=aws_credential=<redacted> --database=/tmp/user:pw@db "
            "--attachment=Ticket=/tmp/ticket.txt");
  EXPECT_EQ(messageAfter(run.log, std::string(kSecondLinePrefix) + "10 arguments:\n"),
            "prog --url=http://<redacted>@collect.example.test/post "
            "--annotation=Authorization=<redacted> --annotation Cookie=<redacted> "
            "--annotation=aws_credential=<redacted> --database=/tmp/user:pw@db "
            "--attachment=Ticket=/tmp/ticket.txt "
            "--sentryUrl=https://<redacted>@sentry.example.test/api/1/minidump/ "
            "--sentry-upload-via-crashpad");
  for (const char* secret : {"upl0adpw", "uploader", "s3ntrypw", "sentrykey", "b4sepw", "auth0rz",
                             "c00kie", "cr3dential"})
    EXPECT_EQ(run.log.find(secret), std::string::npos) << secret << " in\n" << run.log;
  EXPECT_EQ(run.state.at("baseUrl"), "https://base:b4sepw@www.example.test/");
}

// --- The program with its second handler ------------------------------------------

std::string handlerProgramPath() {
  return std::string(ZVT_BINARY_DIR) + "/crashhandler/ZorvatCrashHandler";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ZorvatCrashHandler with --monitor-self: both handlers log their command
// lines, the second one's made by the first from its own options and the
// --monitor-self-argument values, and neither shows a secret.
TEST(CrashpadHandlerProgram, TheSecondHandlersLinesHideSecretsToo) {
  const ZVT::test::TempFolder folder("second_handler_test");
  child::SocketPair ends = child::makeSeqpacketPair();
  ASSERT_TRUE(ends.first.valid());
  child::Pipe err = child::makePipe();
  ASSERT_TRUE(err.read.valid());

  Args args = {handlerProgramPath(),
               "--crashCounter",
               "First",
               "--handshake-fd=" + std::to_string(ends.first.get()),
               "--database=" + folder.path() + "/db",
               "--no-periodic-tasks",
               "--url=http://uploader:upl0adpw@127.0.0.1:9/post?token=t0ken",
               "--sentryUrl",
               "http://sentrykey:s3ntrypw@127.0.0.1:9/api/1/minidump/",
               "--sentry-upload-via-crashpad",
               "--baseUrl",
               "https://base:b4sepw@www.example.test/",
               "--annotation=Authorization=Bearer auth0rz",
               "--annotation",
               "Cookie=sid=c00kie",
               "--monitor-self",
               "--monitor-self-argument=--crashCounter",
               "--monitor-self-argument=Second",
               "--monitor-self-argument=--baseUrl",
               "--monitor-self-argument=https://base:b4sepw@www.example.test/",
               "--monitor-self-annotation=credential=cr3dential"};
  child::ChildOptions options;
  // The test's own homes replace those of the environment (a program reads
  // the first entry of a name).
  const char* const homes[] = {"XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                               "XDG_DATA_HOME"};
  for (const std::string& entry : child::currentEnvironment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(homes), std::end(homes), name) == std::end(homes))
      options.env.push_back(entry);
  }
  for (const char* name : homes) options.env.push_back(std::string(name) + "=" + folder.path());
  options.stderrFd = err.write.get();
  options.keepFds = {ends.first.get()};

  const int pid = child::startProcess(args, options);
  ASSERT_GT(pid, 0);
  err.write.reset();
  ends.first.reset();
  pid_t ready = 0;
  // The second handler is started, and has logged its lines, before the
  // first one answers its client.
  EXPECT_TRUE(crashpad::WaitForHandshake(ends.second.get(), 60000, &ready));
  EXPECT_EQ(ready, pid);
  ends.second.reset();
  // The first handler ends with its client, the second with the first; the
  // pipe closes when both are gone.
  const std::string log = child::readUntilClosed(err.read.get(), 60000);
  err.read.reset();
  int status = 0;
  if (child::reapIfEnded(pid, &status) != pid) {
    kill(pid, SIGKILL);
    child::waitChild(pid);
    ADD_FAILURE() << "the handler did not end with its client\n" << log;
  }

  EXPECT_EQ(occurrences(log, kFirstLine), 2u) << log;
  EXPECT_EQ(occurrences(log, kSecondLinePrefix), 2u) << log;
  EXPECT_NE(log.find("--monitor-self-argument=--baseUrl "
                     "--monitor-self-argument=https://<redacted>@www.example.test/"),
            std::string::npos)
      << log;
  // The second handler's own lines: its URLs and annotations as the first
  // one handed them over.
  EXPECT_NE(log.find(" --url=http://<redacted>@127.0.0.1:9/post?token=<redacted> "
                     "--annotation=Authorization=<redacted> --annotation=Cookie=<redacted> "
                     "--crashCounter Second --baseUrl https://<redacted>@www.example.test/ "
                     "--no-periodic-tasks --sentry-upload-via-crashpad "
                     "--sentryUrl http://<redacted>@127.0.0.1:9/api/1/minidump/ "
                     "--monitor-self-annotation=credential=<redacted>\n"),
            std::string::npos)
      << log;
  // Its entry took its own options out and handed the Sentry URL on whole.
  EXPECT_NE(log.find(" --no-periodic-tasks --monitor-self-annotation=credential=<redacted> "
                     "--sentryUrl=http://<redacted>@127.0.0.1:9/api/1/minidump/ "
                     "--sentry-upload-via-crashpad\n"),
            std::string::npos)
      << log;
  for (const char* secret : {"upl0adpw", "uploader", "t0ken", "s3ntrypw", "sentrykey", "b4sepw",
                             "auth0rz", "c00kie", "cr3dential"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  // Every hidden value, a query's as much as an annotation's, reads one mark.
  EXPECT_EQ(log.find("<REDACTED>"), std::string::npos) << log;
}

}  // namespace
}  // namespace ZVT
