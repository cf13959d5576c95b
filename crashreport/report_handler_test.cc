// The library end to end: crashme crashing under the crashreport-handler
// program, the reports it writes, lldb on their minidumps, and their upload
// to the local collector; and the uploader's outcomes on its own.
#include "crashreport/report_handler.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashreport/client_test_util.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/database_test_util.h"
#include "crashreport/file_io.h"
#include "crashreport/file_limits.h"
#include "crashreport/handler_test_util.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/process_snapshot_minidump.h"
#include "crashreport/process_snapshot_test_util.h"
#include "crashreport/upload_test_util.h"

namespace crashpad {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string handlerPath() {
  return std::string(ZVT_BINARY_DIR) + "/tools/crashreport-handler/crashreport-handler";
}

std::vector<CrashReportDatabase::Report> pendingReports(const std::string& path) {
  std::vector<CrashReportDatabase::Report> reports;
  if (auto database = CrashReportDatabase::InitializeWithoutCreating(path))
    database->GetPendingReports(&reports);
  return reports;
}

// Waits at most `timeoutMs` for `count` pending reports; the reports then.
std::vector<CrashReportDatabase::Report> waitForPending(const std::string& path, size_t count,
                                                        int timeoutMs) {
  std::vector<CrashReportDatabase::Report> reports;
  for (long deadline = test::monotonicMs() + timeoutMs;
       (reports = pendingReports(path)).size() < count && test::monotonicMs() < deadline;)
    usleep(20000);
  return reports;
}

std::string lldb(const std::string& dump, const std::string& commands) {
  return test::runProgram("timeout 300 lldb --no-lldbinit --batch -c '" + dump + "' '" +
                          test::crashmePath() + "' " + commands);
}

// The annotations crashme is asked to set, and what the handler adds.
const std::vector<std::string> kAnnotationArguments = {
    "--annotation=Format=minidump",           "--annotation=empty=",
    "--annotation=space key=a value",         "--annotation-text=first text",
    "--annotation-text=second text",          "--annotation-object=RolloutFlags=x,y",
    "--handler-annotation=prod=crashme-test", "--handler-annotation=ver=1.2.3"};

struct CrashKind {
  const char* argument;
  int signo;
  const char* function;
  // Whether the backtrace's first frames reach main; a stack overflow's
  // are all the recursing function.
  bool reachesMain = true;
};

class ReportHandlerCrashKind : public ::testing::TestWithParam<CrashKind> {};

// Each kind of crash ends crashme by its own signal and leaves one report
// whose minidump lldb opens with every thread, the crashing thread's
// backtrace naming the crashing function, and whose annotations all come
// back through the reader.
TEST_P(ReportHandlerCrashKind, ReportOpensInLldbWithEveryAnnotation) {
  const CrashKind& kind = GetParam();
  test::TempFolder folder;
  test::ChildOptions options;
  options.args = {"--handler=" + handlerPath(), "--database=" + folder.path(), "--no-forward",
                  "--idle-threads=2"};
  options.args.insert(options.args.end(), kAnnotationArguments.begin(), kAnnotationArguments.end());
  options.args.push_back(kind.argument);
  const pid_t pid = test::startChild(test::crashmePath(), options);
  const int status = test::waitChild(pid, 120000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), kind.signo);

  // The report is finished before the client gets its answer.
  const auto reports = pendingReports(folder.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string& dump = reports[0].file_path;

  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.InitializeFromFile(dump, &error)) << error;
  EXPECT_EQ(read.ProcessID(), static_cast<uint32_t>(pid));
  EXPECT_EQ(read.Threads().size(), 3u);
  ASSERT_TRUE(read.Exception().has_value());
  EXPECT_EQ(read.Exception()->signo, static_cast<uint32_t>(kind.signo));
  EXPECT_EQ(read.Exception()->threadId, static_cast<uint32_t>(pid));
  EXPECT_EQ(read.ReportID().ToString(), reports[0].uuid.ToString());
  UUID clientId;
  ASSERT_TRUE(CrashReportDatabase::InitializeWithoutCreating(folder.path())
                  ->GetSettings()
                  ->GetClientID(&clientId));
  EXPECT_EQ(read.ClientID().ToString(), clientId.ToString());
  EXPECT_EQ(read.AnnotationsSimpleMap(),
            (std::map<std::string, std::string>{{"prod", "crashme-test"}, {"ver", "1.2.3"}}));
  std::map<std::string, std::string> simple;
  std::vector<std::string> texts;
  std::vector<AnnotationObjectSnapshot> objects;
  for (const ModuleSnapshot& module : read.Modules()) {
    simple.insert(module.simpleAnnotations.begin(), module.simpleAnnotations.end());
    texts.insert(texts.end(), module.annotationsList.begin(), module.annotationsList.end());
    objects.insert(objects.end(), module.annotationObjects.begin(), module.annotationObjects.end());
  }
  EXPECT_EQ(simple, (std::map<std::string, std::string>{
                        {"Format", "minidump"}, {"empty", ""}, {"space key", "a value"}}));
  EXPECT_EQ(texts, (std::vector<std::string>{"first text", "second text"}));
  EXPECT_THAT(objects,
              Contains(AnnotationObjectSnapshot{"RolloutFlags", kAnnotationTypeString, "x,y"}));
  // The same values stand in the file itself, not only in what the reader
  // makes of it.
  const std::string bytes = test::readFile(dump);
  for (const char* value : {"minidump", "a value", "second text", "x,y", "crashme-test"})
    EXPECT_THAT(bytes, HasSubstr(value));

  // With debug information lldb 14 loses the name of a function that gcc
  // cloned (".isra"), printing "(anonymous namespace)::(depth=1)(int)";
  // the frames are shown by their symbols' names instead.
  const std::string out = lldb(dump,
                               "-o 'thread list' -o 'settings set frame-format \"frame "
                               "#${frame.index}: ${function.mangled-name}\\n\"' -o 'bt 12'");
  SCOPED_TRACE(out);
  for (int i = 1; i <= 3; ++i) EXPECT_THAT(out, HasSubstr("thread #" + std::to_string(i) + ":"));
  EXPECT_THAT(out, Not(HasSubstr("thread #4:")));
  const size_t bt = out.find("(lldb) bt");
  ASSERT_NE(bt, std::string::npos);
  // The stack was captured, so lldb unwinds past the crashing frame.
  const std::string backtrace = out.substr(bt);
  EXPECT_THAT(backtrace, HasSubstr(kind.function));
  EXPECT_THAT(backtrace, HasSubstr("frame #1: "));
  if (kind.reachesMain) {
    EXPECT_THAT(backtrace, HasSubstr(": main\n"));
  }
  EXPECT_THAT(out.substr(bt), Not(HasSubstr("signalHandler")));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportHandlerCrashKind,
    ::testing::Values(CrashKind{"null", SIGSEGV, "crashNullWrite"},
                      CrashKind{"abort", SIGABRT, "crashAbort"},
                      CrashKind{"stack-overflow", SIGSEGV, "crashStackOverflow", false},
                      CrashKind{"illegal", SIGILL, "crashIllegalInstruction"},
                      CrashKind{"divide-by-zero", SIGFPE, "crashDivideByZero"}),
    [](const ::testing::TestParamInfo<CrashKind>& info) {
      std::string name = info.param.argument;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Eight threads crashing at once: the first request is the crash; the
// others wait in their signal handlers, and the process ends with it.
TEST(ReportHandlerTest, ThreadsCrashingAtOnceGiveOneReport) {
  test::TempFolder folder;
  test::ChildOptions options;
  options.args = {"--handler=" + handlerPath(), "--database=" + folder.path(), "--no-forward",
                  "--threads=8", "null"};
  const pid_t pid = test::startChild(test::crashmePath(), options);
  const int status = test::waitChild(pid, 120000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The handler ends when the client's end closes; a second report would
  // be written by then.
  usleep(500000);
  const auto reports = pendingReports(folder.path());
  ASSERT_EQ(reports.size(), 1u);
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.InitializeFromFile(reports[0].file_path, &error)) << error;
  EXPECT_EQ(read.Threads().size(), 9u);
  ASSERT_TRUE(read.Exception().has_value());
  std::set<uint32_t> tids;
  for (const ThreadSnapshot& thread : read.Threads()) tids.insert(thread.threadId);
  EXPECT_TRUE(tids.count(read.Exception()->threadId));
  EXPECT_NE(read.Exception()->threadId, static_cast<uint32_t>(pid));
}

// A named handler serving twenty clients that crash at once writes twenty
// reports, one of each process, and ends on SIGTERM.
TEST(ReportHandlerTest, ClientsCrashingAtOnceGiveOneReportEach) {
  test::TempFolder folder;
  const std::string runtime = folder.path() + "/run", database = folder.path() + "/database";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  test::ChildOptions handlerOptions;
  handlerOptions.env = {"XDG_RUNTIME_DIR=" + runtime};
  handlerOptions.args = {"--database=" + database, "--mach-service=crash-test"};
  const pid_t handler = test::startChild(handlerPath(), handlerOptions);
  struct stat st {};
  const std::string socket = runtime + "/crashpad/crash-test";
  for (long deadline = test::monotonicMs() + 30000;
       stat(socket.c_str(), &st) != 0 && test::monotonicMs() < deadline;)
    usleep(10000);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  constexpr int kClients = 20;
  test::ChildOptions clientOptions;
  clientOptions.env = handlerOptions.env;
  clientOptions.args = {"--mach-service=crash-test", "--answer-timeout-ms=120000", "--no-forward",
                        "abort"};
  std::set<uint32_t> pids;
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(test::startChild(test::crashmePath(), clientOptions));
    pids.insert(static_cast<uint32_t>(clients.back()));
  }
  for (pid_t client : clients) {
    const int status = test::waitChild(client, 180000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  }
  const auto reports = waitForPending(database, kClients, 10000);
  ASSERT_EQ(reports.size(), static_cast<size_t>(kClients));
  std::set<uint32_t> reported;
  for (const auto& report : reports) {
    ProcessSnapshotMinidump read;
    std::string error;
    ASSERT_TRUE(read.InitializeFromFile(report.file_path, &error)) << error;
    reported.insert(read.ProcessID());
  }
  EXPECT_EQ(reported, pids);

  kill(handler, SIGTERM);
  const int status = test::waitChild(handler, 30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The upload reaches the collector as a gzip-encoded form; with the gzip
// undone its minidump part is the report's file byte for byte, its
// attachment the attached file, and its fields the report's annotations.
// The report is then completed with the collector's id.
TEST(ReportHandlerTest, UploadArrivesWholeAtTheCollector) {
  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  test::TempFolder folder;
  const std::string attachment = folder.path() + "/log.txt";
  std::string log;
  for (int i = 0; i < 5000; ++i) log += "log line " + std::to_string(i) + "\n";
  log += std::string("\0\x1f\x8b binary tail", 16);
  ASSERT_TRUE(test::WriteTestFile(attachment, log));
  const std::string database = folder.path() + "/database";
  test::ChildOptions options;
  options.args = {"--handler=" + handlerPath(),
                  "--database=" + database,
                  "--url=" + collector.url("/submit"),
                  "--handler-attachment=log=" + attachment,
                  "--annotation=Format=minidump",
                  "--annotation-text=one",
                  "--annotation-text=two",
                  "--annotation-object=obj=val",
                  "--handler-annotation=prod=crashme-test",
                  "--no-forward",
                  "illegal"};
  const pid_t pid = test::startChild(test::crashmePath(), options);
  const int status = test::waitChild(pid, 120000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGILL);

  std::vector<CrashReportDatabase::Report> completed;
  for (long deadline = test::monotonicMs() + 60000; test::monotonicMs() < deadline; usleep(20000)) {
    auto db = CrashReportDatabase::InitializeWithoutCreating(database);
    completed.clear();
    if (db) db->GetCompletedReports(&completed);
    if (!completed.empty()) break;
  }
  ASSERT_EQ(completed.size(), 1u);
  const CrashReportDatabase::Report& report = completed[0];
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_TRUE(pendingReports(database).empty());

  ASSERT_EQ(collector.Uploads(), std::vector<std::string>{report.id});
  test::Collector::Upload upload;
  ASSERT_TRUE(collector.Read(report.id, &upload));
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/submit");
  EXPECT_EQ(upload.header("Content-Encoding"), "gzip");
  EXPECT_THAT(upload.header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  EXPECT_THAT(upload.header("User-Agent"), HasSubstr("crashreport/"));

  const test::Collector::Part* minidump = upload.part("upload_file_minidump");
  ASSERT_NE(minidump, nullptr);
  EXPECT_EQ(minidump->filename, report.uuid.ToString() + ".dmp");
  EXPECT_EQ(minidump->content_type, "application/octet-stream");
  std::string stored;
  ASSERT_TRUE(test::ReadTestFile(report.file_path, &stored));
  EXPECT_TRUE(minidump->data == stored) << minidump->data.size() << " bytes vs " << stored.size();
  const test::Collector::Part* logPart = upload.part("log");
  ASSERT_NE(logPart, nullptr);
  EXPECT_EQ(logPart->filename, "log");
  EXPECT_TRUE(logPart->data == log);

  UUID clientId;
  ASSERT_TRUE(CrashReportDatabase::InitializeWithoutCreating(database)->GetSettings()->GetClientID(
      &clientId));
  std::map<std::string, std::string> fields;
  for (const auto& part : upload.parts)
    if (part.filename.empty()) fields[part.name] = part.data;
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"Format", "minidump"},
                                                        {"guid", clientId.ToString()},
                                                        {"list_annotations", "one\ntwo"},
                                                        {"obj", "val"},
                                                        {"prod", "crashme-test"}}));
}

// The minimal handler reads attachments by the same rules as the full
// one: only regular files, never through a link, at most
// kAttachmentByteLimit bytes; the rest are left empty with a warning, the
// report is whole and the client is answered well within the hold
// deadline.
TEST(ReportWritingDelegateTest, AttachmentsAreReadOnlyFromRegularFilesUpToTheLimit) {
  // The deadline is set far off: on a loaded machine copying 100 MiB can
  // take longer than the real one, and only the size limit is looked at
  // here (the deadline's own cut has its test below). Neither the FIFO nor
  // the sparse file holds the client anywhere near it.
  test::ScopedClientHoldDeadline hold(test::kGenerousHoldMs);
  using Files = test::AttachmentFiles;
  test::TempFolder folder;
  Files files(folder.path());
  ASSERT_TRUE(files.ok());
  auto database = CrashReportDatabase::Initialize(folder.path() + "/db");
  ASSERT_TRUE(database);
  const test::ExpectedAttachments expected{
      {"fifo", {files.fifo, "", {"FIFO"}}},
      {"sparse",
       {files.sparse,
        std::string(kAttachmentByteLimit, '\0'),
        {std::to_string(Files::kSparseSize), std::to_string(kAttachmentByteLimit)}}},
      {"link", {files.link, "", {"link"}}},
      {"directory", {files.directory, "", {"directory"}}},
      {"device", {"/dev/zero", "", {"device"}}},
      {"small", {files.small, Files::kSmallContent, {}}},
  };
  test::LogCapture log;
  ReportWritingDelegate delegate(database.get(), {}, test::pathsOf(expected), {});
  const test::ServedCrash c = test::crashServed(&delegate, {"null"});
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, 0);
  EXPECT_LT(c.holdMs[0], test::kGenerousHoldMs / 2) << "held by an attachment";

  const std::string text = log.text();
  EXPECT_THAT(text, Not(HasSubstr("deadline"))) << text;
  const auto reports = pendingReports(folder.path() + "/db");
  ASSERT_EQ(reports.size(), 1u) << text;
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.InitializeFromFile(reports[0].file_path, &error)) << error;
  ASSERT_TRUE(read.Exception().has_value());
  test::ExpectAttachments(test::attachmentsOf(database.get(), reports[0]), text, expected);
}

// Past the hold deadline (shortened here, and passed while the first data
// source sleeps) the minimal handler skips the later source and leaves the
// attachment empty, answers the client at once and finishes the report
// with its minidump.
TEST(ReportWritingDelegateTest, GatheringEndsAtTheHoldDeadline) {
  constexpr int kDeadlineMs = 1000;
  constexpr int kSleepMs = 1300;
  test::ScopedClientHoldDeadline hold(kDeadlineMs);
  test::TempFolder folder;
  const std::string small = folder.path() + "/small.txt";
  ASSERT_TRUE(test::AttachmentFiles::write(small, "attached bytes"));
  auto database = CrashReportDatabase::Initialize(folder.path() + "/db");
  ASSERT_TRUE(database);
  std::atomic<int> slowCalls{0}, laterCalls{0};
  test::LogCapture log;
  ReportWritingDelegate delegate(database.get(), {}, {{"small", small}}, {});
  delegate.AddUserStreamDataSource(std::make_unique<test::CountingSource>(kSleepMs, &slowCalls));
  delegate.AddUserStreamDataSource(std::make_unique<test::CountingSource>(0, &laterCalls));

  const test::ServedCrash c = test::crashServed(&delegate, {"null"});
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, 0);
  EXPECT_GE(c.holdMs[0], kSleepMs);
  EXPECT_LT(c.holdMs[0], kSleepMs + 3000);
  EXPECT_EQ(slowCalls.load(), 1);
  EXPECT_EQ(laterCalls.load(), 0);

  const std::string text = log.text();
  EXPECT_EQ(test::linesWith(text, "] 1 user-stream data sources skipped: the hold deadline passed")
                .size(),
            1u)
      << text;
  EXPECT_EQ(
      test::linesWith(text, "attachment small: " + small + " left empty: the hold deadline passed")
          .size(),
      1u)
      << text;
  const auto reports = pendingReports(folder.path() + "/db");
  ASSERT_EQ(reports.size(), 1u) << text;
  EXPECT_EQ(test::attachmentsOf(database.get(), reports[0]),
            (std::map<std::string, std::string>{{"small", ""}}));
  ProcessSnapshotMinidump read;
  std::string error;
  ASSERT_TRUE(read.InitializeFromFile(reports[0].file_path, &error)) << error;
  ASSERT_TRUE(read.Exception().has_value());
  EXPECT_FALSE(read.Threads().empty());
}

// A wrong command line is refused with status 2 before anything is
// opened; --version and --help answer and end.
TEST(ReportHandlerTest, CommandLine) {
  test::TempFolder folder;
  const std::string database = "--database=" + folder.path() + "/db";
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--handshake-fd=3"}, 2},                                // no database
      {{database}, 2},                                          // nothing to serve
      {{database, "--handshake-fd=3", "--mach-service=x"}, 2},  // both
      {{database, "--handshake-fd=three"}, 2},
      {{database, "--mach-service=x", "--annotation=novalue"}, 2},
      {{database, "--mach-service=x", "--attachment==path"}, 2},
      {{database, "--mach-service=x", "--upload-interval=0"}, 2},
      {{database, "--mach-service=x", "stray"}, 2},
      {{"--version"}, 0},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{handlerPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(test::RunProgram(argv, "", &out), c.status) << ::testing::PrintToString(c.args);
  }
  struct stat st {};
  EXPECT_NE(stat((folder.path() + "/db").c_str(), &st), 0) << "a refused run made the database";
  std::string version;
  ASSERT_EQ(test::RunProgram({handlerPath(), "--version"}, "", &version), 0);
  EXPECT_EQ(version, "crashreport-handler (crash-report library) 1.0.0\n");
}

// A snapshot made by hand, for the uploader and the form fields.
class HandMadeReportSnapshot : public ProcessSnapshot {
 public:
  explicit HandMadeReportSnapshot(std::vector<ModuleSnapshot> modules) {
    pid_ = 77;
    modules_ = std::move(modules);
    threads_.push_back(ThreadSnapshot{77, {}, 0, {}});
    exception_ = ExceptionSnapshot{77, SIGSEGV, 1, 0};
  }
};

// The open count follows the descriptors this process opens and closes.
TEST(FileLimitsTest, OpenCountFollowsTheDescriptors) {
  auto openCount = [] {
    const std::string text = FileLimitsText();
    return std::atoi(text.c_str() + text.rfind("open=") + 5);
  };
  const int before = openCount();
  int fds[4];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(fds + 2), 0);
  EXPECT_EQ(openCount(), before + 4);
  for (int fd : fds) close(fd);
  EXPECT_EQ(openCount(), before);
}

TEST(UploadFormFieldsTest, FirstValueWinsAndFilePartNamesStayOut) {
  ModuleSnapshot first, second;
  first.simpleAnnotations = {{"a", "first"}, {"upload_file_minidump", "x"}, {"log", "y"}};
  first.annotationsList = {"one"};
  first.annotationObjects = {{"obj", kAnnotationTypeString, "o1"}, {"blob", 0x8001, "raw"}};
  second.simpleAnnotations = {{"a", "second"}, {"b", "2"}, {"guid", "stale"}};
  second.annotationsList = {"two"};
  second.annotationObjects = {{"obj", kAnnotationTypeString, "o2"}};
  HandMadeReportSnapshot snapshot({first, second});
  snapshot.SetAnnotationsSimpleMap({{"a", "process"}, {"upload_file_backtrace", "z"}});
  UUID clientId;
  ASSERT_TRUE(clientId.InitializeFromString("00112233-4455-6677-8899-aabbccddeeff"));
  snapshot.SetClientID(clientId);
  EXPECT_EQ(UploadFormFields(snapshot, {"log"}),
            (std::map<std::string, std::string>{{"a", "process"},
                                                {"b", "2"},
                                                {"guid", "00112233-4455-6677-8899-aabbccddeeff"},
                                                {"list_annotations", "one\ntwo"},
                                                {"obj", "o1"}}));
}

// Writes one report with the given minidump bytes straight into the
// database; its id.
UUID addReport(CrashReportDatabase* database, const std::string& minidump) {
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  EXPECT_EQ(database->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
  EXPECT_TRUE(report->Writer()->Write(minidump));
  UUID uuid;
  EXPECT_EQ(database->FinishedWritingCrashReport(std::move(report), &uuid),
            CrashReportDatabase::kNoError);
  return uuid;
}

// Every way an upload ends: disabled uploads and an unreadable minidump
// skip the report at once; failed uploads keep it pending until the last
// attempt skips it; a working collector completes it.
TEST(ReportUploaderTest, OutcomesAreRecordedInTheDatabase) {
  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  test::TempFolder folder;
  auto database = CrashReportDatabase::Initialize(folder.path());
  ASSERT_TRUE(database);
  HandMadeReportSnapshot snapshot({});
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  const std::string minidump = *writer.Serialize();

  std::vector<std::tuple<std::string, bool, std::string>> seen;
  ReportUploader uploader(database.get(), collector.url("/submit"), 30, 2);
  uploader.SetUploadCallback([&](const UUID& uuid, bool uploaded, const std::string& detail) {
    seen.emplace_back(uuid.ToString(), uploaded, detail);
  });
  auto lookUp = [&](const UUID& uuid) {
    CrashReportDatabase::Report report;
    EXPECT_EQ(database->LookUpCrashReport(uuid, &report), CrashReportDatabase::kNoError);
    return report;
  };

  // New settings have uploads disabled.
  const UUID disabled = addReport(database.get(), minidump);
  EXPECT_FALSE(uploader.UploadOne(disabled));
  EXPECT_EQ(lookUp(disabled).skip_reason, CrashSkippedReason::kUploadsDisabled);
  ASSERT_TRUE(database->GetSettings()->SetUploadsEnabled(true));

  const UUID garbage = addReport(database.get(), "not a minidump");
  EXPECT_FALSE(uploader.UploadOne(garbage));
  EXPECT_EQ(lookUp(garbage).skip_reason, CrashSkippedReason::kPrepareForUploadFailed);

  ASSERT_TRUE(collector.SetFailMode("500"));
  const UUID failing = addReport(database.get(), minidump);
  EXPECT_FALSE(uploader.UploadOne(failing));
  EXPECT_FALSE(lookUp(failing).completed);
  EXPECT_EQ(lookUp(failing).upload_attempts, 1);
  EXPECT_FALSE(uploader.UploadOne(failing));
  EXPECT_TRUE(lookUp(failing).completed);
  EXPECT_EQ(lookUp(failing).skip_reason, CrashSkippedReason::kUploadFailed);
  EXPECT_TRUE(collector.Uploads().empty());

  ASSERT_TRUE(collector.SetFailMode("none"));
  const UUID good = addReport(database.get(), minidump);
  uploader.DoWork(nullptr);
  const CrashReportDatabase::Report done = lookUp(good);
  EXPECT_TRUE(done.uploaded);
  EXPECT_EQ(collector.Uploads(), std::vector<std::string>{done.id});
  ASSERT_EQ(seen.size(), 5u);
  // Each report's processing recorded the handler's file limits in its own
  // record.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::optional<std::string> limits =
      CrashpadInfo::instance()->simpleAnnotation("file-limits");
  ASSERT_TRUE(limits.has_value());
  const std::string expected =
      "soft=" + (limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur)) +
      " hard=" + (limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max)) +
      " open=";
  EXPECT_EQ(limits->rfind(expected, 0), 0u) << *limits;
  EXPECT_GE(std::atoi(limits->c_str() + expected.size()), 3) << *limits;
  EXPECT_EQ(seen[4], std::make_tuple(good.ToString(), true, done.id));
  EXPECT_EQ(std::get<2>(seen[0]), "skipped (reason 0)");
  EXPECT_EQ(std::get<2>(seen[2]), "failed (status 500), left pending");
  EXPECT_EQ(std::get<2>(seen[3]), "skipped (reason 4)");
}

// A collector answering with a 64 MiB body: the report is uploaded, its
// record keeps the first 64 KiB of the answer, the upload callback (which
// the minimal handler logs) gets 1 KiB and the whole length, and the peak
// memory stays far below the answer's size.
TEST(ReportUploaderTest, LongAnswerIsKeptCut) {
  constexpr uint64_t kHuge = uint64_t{64} << 20;
  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  // This first exchange also loads libcurl, before the peak is measured.
  ASSERT_TRUE(collector.SetBodyBytes(kHuge));
  test::TempFolder folder;
  auto database = CrashReportDatabase::Initialize(folder.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->GetSettings()->SetUploadsEnabled(true));
  HandMadeReportSnapshot snapshot({});
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  const UUID uuid = addReport(database.get(), *writer.Serialize());

  std::string detail;
  ReportUploader uploader(database.get(), collector.url("/submit"), 30, 2);
  uploader.SetUploadCallback([&](const UUID&, bool, const std::string& text) { detail = text; });
  test::PeakMemoryGrowth peak;
  ASSERT_TRUE(peak.ok());
  ASSERT_TRUE(uploader.UploadOne(uuid));
  const uint64_t growth = peak.bytes();

  CrashReportDatabase::Report report;
  ASSERT_EQ(database->LookUpCrashReport(uuid, &report), CrashReportDatabase::kNoError);
  EXPECT_TRUE(report.uploaded);
  ASSERT_EQ(report.id.size(), HTTPTransport::kMaxResponseBodySize);
  ASSERT_EQ(collector.Uploads().size(), 1u);
  const std::string id = collector.Uploads()[0];
  EXPECT_EQ(report.id.compare(0, id.size(), id), 0);
  EXPECT_EQ(detail, report.id.substr(0, 1024) + "… (67108864 bytes)");
  EXPECT_LT(growth, kHuge / 4) << "peak grew by " << growth << " bytes";
}

}  // namespace
}  // namespace crashpad
