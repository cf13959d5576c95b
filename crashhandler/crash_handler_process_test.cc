// ZorvatCrashHandler as its clients and its neighbours meet it: the shipped
// program started on a named socket, crashme clients crashing against it,
// the handler killed while it writes, peers that flood or hoard its socket,
// attachments that would hold a client forever or do not fit the disk, and
// clients that another tracer holds.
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

#include "crashhandler/shipped_handler_test_util.h"
#include "crashreport/process_suspender.h"
#include "crashreport/report_handler.h"
#include "platform/files/file_open.h"
#include "platform/process/pipe.h"
#include "platform/sanitizer_fiber.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/process/program_test_util.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// lldb's backtrace of the crashing thread of `dump`, with crashme's symbols
// (frames shown by their symbols' names: with debug information lldb 14
// loses the name of a function that gcc cloned).
std::string lldbBacktrace(const std::string& dump) {
  const child::ProgramResult run = child::runProgram(
      {"lldb", "--no-lldbinit", "--batch", "-c", dump, test::crashmePath(), "-o",
       "settings set frame-format \"frame #${frame.index}: ${function.mangled-name}\\n\"", "-o",
       "bt 12"},
      "", 300000);
  const size_t bt = run.output.find("(lldb) bt");
  return bt == std::string::npos ? run.output + run.errors : run.output.substr(bt);
}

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

// libcurl and OpenSSL come with the first crash, never with the start: a
// handler that serves, with an upload URL and uploads enabled but nothing
// to send, has mapped none of them; the first crash's report is uploaded
// all the same, and only then are they mapped. The WebSocket framing
// library and the linked profiler's capture libraries (liblz4, the C++
// flatbuffers library) are never mapped.
TEST_F(ShippedHandlerTest, TransferAndTlsLibrariesAreMappedOnlyOnceACrashNeedsThem) {
  {
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }
  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  const pid_t handler = startHandler({"--url=" + collector.url(), "--no-rate-limit"});
  const std::string maps = "/proc/" + std::to_string(handler) + "/maps";
  const auto mapped = [&](const char* library) {
    return test::readFile(maps).find(library) != std::string::npos;
  };
  const auto anyMapped = [&] {
    return mapped("/libcurl") || mapped("/libcrypto") || mapped("/libssl") || mapped("/libwslay") ||
           mapped("/liblz4") || mapped("/libflatbuffers");
  };
  // Its upload thread's first look at the database comes right after the
  // start: a load it made would show within this half second.
  EXPECT_FALSE(test::waitUntil(anyMapped, 500)) << test::readFile(maps);

  EXPECT_TRUE(crashedInTime(startClient()));
  EXPECT_TRUE(test::WaitFor([&] { return collector.Uploads().size() == 1; }, 60))
      << collector.Uploads().size() << " uploads";
  EXPECT_TRUE(mapped("/libcurl"));
  EXPECT_TRUE(mapped("/libcrypto"));
  // No crash path opens a WebSocket or writes a capture.
  EXPECT_FALSE(mapped("/libwslay"));
  EXPECT_FALSE(mapped("/liblz4"));
  EXPECT_FALSE(mapped("/libflatbuffers"));
  // The collector keeps an upload before it answers, and SIGTERM aborts a
  // transfer still waiting for that answer, leaving its report pending.
  EXPECT_TRUE(test::WaitFor([&] { return reports(false).size() == 1u; }, 60));
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  EXPECT_EQ(reports(false).size(), 1u);
}

// A client that another tracer holds, as strace attached by a user who
// debugs it: the handler cannot stop the threads strace traces.
struct TracedClient {
  const char* name;
  bool everyThread;  // strace -f: the client's threads as well, else its first only
  int idleThreads;
  size_t reportedThreads;
  const char* suspended;  // how the annotation's value starts
};

class ShippedHandlerTracedClientTest : public ShippedHandlerTest,
                                       public ::testing::WithParamInterface<TracedClient> {};

// The client's report is written from what can be read while it runs: the
// crashing thread from the context the client sent, with its stack, the
// threads the handler could stop, the maps and the modules. The report
// says how many threads were stopped and who traces the others, the log
// says why, and lldb's backtrace of the crashing thread names the crashing
// function.
TEST_P(ShippedHandlerTracedClientTest, IsReportedFromWhatCanBeReadWhileItRuns) {
  const TracedClient& traced = GetParam();
  if (ZVT::platform::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer runs a thread of its own in the client, off the counts";
  const std::string strace = child::findSystemTool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh has it)";

  const pid_t handler = startHandler({"--no-periodic-tasks"});
  ZVT::platform::PipeEnds trigger = ZVT::platform::makePipe();
  ASSERT_TRUE(trigger.read.valid());
  const pid_t client = startClient({"--wait-fd=" + std::to_string(trigger.read.get()),
                                    "--idle-threads=" + std::to_string(traced.idleThreads)},
                                   {trigger.read.get()});
  trigger.read.reset();
  test::ChildOptions options;
  options.args = {"-qq", "-o", "/dev/null", "-p", std::to_string(client)};
  if (traced.everyThread) options.args.insert(options.args.begin(), "-f");
  const pid_t tracer = test::startChild(strace, options);
  const bool attached =
      test::waitUntil([&] { return ProcessSuspender::tracerOf(client, client) == tracer; }, 20000);
  trigger.write.reset();
  ASSERT_TRUE(attached) << "strace did not attach to " << client;
  EXPECT_TRUE(crashedInTime(client));
  EXPECT_NE(test::waitChild(tracer, 20000), -1) << "strace did not end with its tracee";
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> pending = reports(true);
  ASSERT_EQ(pending.size(), 1u);
  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(pending[0].file_path, &error)) << error;
  EXPECT_EQ(dump.ProcessID(), static_cast<uint32_t>(client));
  ASSERT_TRUE(dump.Exception().has_value());
  EXPECT_EQ(dump.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.Exception()->threadId, static_cast<uint32_t>(client));
  EXPECT_EQ(dump.Threads().size(), traced.reportedThreads);
  EXPECT_FALSE(dump.Modules().empty());
  const auto& annotations = dump.AnnotationsSimpleMap();
  ASSERT_EQ(annotations.count(kThreadsSuspendedAnnotation), 1u);
  const std::string& suspended = annotations.at(kThreadsSuspendedAnnotation);
  EXPECT_THAT(suspended, StartsWith(traced.suspended));
  EXPECT_THAT(suspended, HasSubstr("thread " + std::to_string(client) + " is traced by pid " +
                                   std::to_string(tracer)));
  EXPECT_EQ(annotations.at("Format"), "minidump");
  EXPECT_THAT(test::readFile(logPath()), HasSubstr("cannot suspend pid " + std::to_string(client) +
                                                   " (threads suspended: " + suspended + ")"));

  const std::string backtrace = lldbBacktrace(pending[0].file_path);
  SCOPED_TRACE(backtrace);
  EXPECT_THAT(backtrace, HasSubstr("crashNullWrite"));
  EXPECT_THAT(backtrace, HasSubstr(": main\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Tracers, ShippedHandlerTracedClientTest,
    ::testing::Values(TracedClient{"OneThread", false, 0, 1, "0 of 1: "},
                      TracedClient{"EveryThread", true, 2, 1, "0 of 3: "},
                      TracedClient{"FirstThreadOnly", false, 2, 3, "2 of 3: "}),
    [](const ::testing::TestParamInfo<TracedClient>& info) { return info.param.name; });

// A database on a nearly full volume (a small tmpfs): an attachment bigger
// than the room left is left out, and the report keeps its minidump, its
// metadata and the attachment that fits; its annotation says which was
// left out and why, and it is uploaded as usual.
TEST_F(ShippedHandlerTest, AnAttachmentThatDoesNotFitTheDiskIsLeftOutOfAWholeReport) {
  const std::string mountPoint = folder_.path() + "/volume";
  child::SmallTmpfs volume(mountPoint, 2 << 20);
  if (!volume.ok()) GTEST_SKIP() << "no small file system to fill: " << volume.skipReason();
  db_ = mountPoint + "/db";
  {
    auto database = CrashReportDatabase::Initialize(db_);
    ASSERT_TRUE(database && database->GetSettings()->SetUploadsEnabled(true));
  }
  // Bigger than the whole volume, in bytes that compress (the upload is
  // gzipped) but are written out, not a sparse hole.
  const std::string huge = folder_.path() + "/huge.log";
  const std::string notes = folder_.path() + "/notes.txt";
  {
    const ScopedFd file =
        ZVT::platform::openOwnerOnly(huge.c_str(), ZVT::platform::CreateMode::kExclusive);
    ASSERT_TRUE(file.valid());
    const std::string line(4096, 'x');
    for (int i = 0; i < 2048; ++i)
      ASSERT_TRUE(ZVT::platform::writeAll(file.get(), line.data(), line.size()));
  }
  const std::string notesText = "a note that fits\n";
  {
    const ScopedFd file =
        ZVT::platform::openOwnerOnly(notes.c_str(), ZVT::platform::CreateMode::kExclusive);
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(ZVT::platform::writeAll(file.get(), notesText.data(), notesText.size()));
  }

  test::Collector collector;
  ASSERT_TRUE(collector.ok());
  const pid_t handler = startHandler({"--url=" + collector.url(), "--no-rate-limit",
                                      "--attachment=huge=" + huge, "--attachment=notes=" + notes});
  const pid_t client = startClient();
  EXPECT_TRUE(crashedInTime(client));
  // The report is finished before the client is answered.
  ASSERT_EQ(reports(true).size() + reports(false).size(), 1u);
  EXPECT_TRUE(test::WaitFor([&] { return reports(false).size() == 1; }, 60))
      << reports(true).size() << " pending, " << reports(false).size() << " completed";
  EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);

  const std::vector<CrashReportDatabase::Report> completed = reports(false);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].attachment_names, std::vector<std::string>{"notes"});
  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(completed[0].file_path, &error)) << error;
  EXPECT_EQ(dump.ProcessID(), static_cast<uint32_t>(client));
  EXPECT_TRUE(dump.Exception().has_value());
  const auto& annotations = dump.AnnotationsSimpleMap();
  ASSERT_EQ(annotations.count(kAttachmentsLeftOutAnnotation), 1u);
  const std::string& leftOut = annotations.at(kAttachmentsLeftOutAnnotation);
  EXPECT_THAT(leftOut, StartsWith("huge: write failed after "));
  EXPECT_THAT(leftOut, HasSubstr(" of 8388608 bytes: No space left on device"));
  EXPECT_THAT(leftOut, Not(HasSubstr("notes")));
  EXPECT_THAT(test::readFile(logPath()), HasSubstr("attachment huge left out of the report"));

  test::Collector::Upload upload;
  ASSERT_TRUE(test::FindUploadOf(collector, completed[0].uuid, &upload));
  EXPECT_EQ(upload.part("huge"), nullptr);
  ASSERT_NE(upload.part("notes"), nullptr);
  EXPECT_EQ(upload.part("notes")->data, notesText);
  ASSERT_NE(upload.part(kAttachmentsLeftOutAnnotation), nullptr);
  EXPECT_EQ(upload.part(kAttachmentsLeftOutAnnotation)->data, leftOut);
  EXPECT_EQ(upload.part("upload_file_minidump")->data, test::readFile(completed[0].file_path));
}

}  // namespace
}  // namespace crashpad
