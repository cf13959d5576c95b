// The percentile report driven as a host's benchmark loop drives it: known
// frame times, a path provider under a test folder, the phase through the
// client phase tracker. Its CSV files are read back by python3's csv
// module, its points land in a time-series server started here. A unit of
// its own: the server's test support brings a namespace ZVT::testing.
#include "profiler/telemetry/percentile_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analytics/client_phase_tracker.h"
#include "analytics/points_capture_test_util.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/telemetry/profile_telemetry_service.h"
#include "profiler/telemetry/telemetry_data.h"
#include "testsupport/certificates.h"
#include "testsupport/influxd_peer.h"

namespace ZVT {
namespace {

using Analytics::testing::CapturedPoint;
using Analytics::testing::PointsCapture;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
namespace fs = std::filesystem;

std::atomic<double> g_percentileTestNow{5000.0};
double percentileTestNow() { return g_percentileTestNow.load(); }

// The flags of a gathering run: frames from the first one on, the phase
// tracker on, both kinds of points and every log line.
struct GatheringRun {
  explicit GatheringRun(bool logLines = true)
      : log(DFLog::PercentileReportStats, logLines ? 6 : 0, 6) {
    Flag::setFlagsLoaded();
    PercentileReportStats::setClockForTest(&percentileTestNow);
  }
  ~GatheringRun() { PercentileReportStats::setClockForTest(nullptr); }
  ScopedFlag gather{DFFlag::GatherStatsPerFrame, true};
  ScopedInt delay{DFInt::ReportPercentileInitialDelaySec, 0};
  ScopedFlag tracking{DFFlag::DebugEnablePhaseTracking, true};
  ScopedFlag percentiles{DFFlag::EnablePercentileTelemetry, true};
  ScopedFlag memory{DFFlag::DebugKestrumPhaseMemory, true};
  ScopedChannel log;
};

// One frame `ms` milliseconds after the last.
void stepFrame(PercentileReportStats& report, double ms, uint32_t players = 1) {
  g_percentileTestNow.store(g_percentileTestNow.load() + ms / 1000.0);
  report.sampleFrame(players);
}

// The frame times of a measured phase, in milliseconds: 301 distinct times
// from 12 to 28, in a scrambled order.
std::vector<double> knownFrameTimes() {
  std::vector<double> ms;
  for (int i = 0; i < 301; ++i) ms.push_back(12.0 + 16.0 * ((i * 7919) % 301) / 300.0);
  return ms;
}

// The exact q-quantile (nearest rank) of `values`.
double exactQuantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

// Sets up the run, enters `phase` (settling in between) and records
// `frames`; the report's first frame comes first.
void runPhase(PercentileReportStats& report, uint32_t phase, const char* name, bool checkpoints,
              const std::vector<double>& frames, bool throughTracker) {
  stepFrame(report, 16);  // configures
  if (throughTracker) {
    KestrumClientPhaseTracker tracker;
    ASSERT_EQ(tracker.listenerCount(), 1u);
    tracker.changePhase(phase);
  } else {
    report.requestPhase(phase, name, checkpoints);
  }
  // The frame that starts the (empty) report of phase 0, then the settling
  // frames, the last of which enters the phase.
  for (int i = 0; i < 5; ++i) stepFrame(report, 16);
  ASSERT_EQ(report.phaseState().currentPhase, static_cast<int32_t>(phase));
  for (double ms : frames) stepFrame(report, ms);
}

// The path provider of a host: the folder made under `root`.
PercentileReportStats::PathProvider providerUnder(const std::string& root) {
  return [root](const std::string& folder, const std::string& file) {
    std::error_code ignored;
    fs::create_directories(fs::path(root) / folder, ignored);
    return (fs::path(root) / folder / file).string();
  };
}

// Every row of the CSV files, as python3's csv module reads them: one line
// per row, "file|cell|cell|...".
std::vector<std::vector<std::string>> readCsvRows(const std::vector<std::string>& files) {
  static const char kScript[] =
      "import csv, sys\n"
      "for name in sys.argv[1:]:\n"
      "    with open(name, newline='') as f:\n"
      "        for row in csv.reader(f):\n"
      "            print('|'.join([name] + row) + '|')\n";
  std::vector<std::string> argv = {"python3", "-c", kScript};
  argv.insert(argv.end(), files.begin(), files.end());
  const platform::testing::ProgramResult result = platform::testing::runProgram(argv, "", 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream parts(line);
    while (std::getline(parts, cell, '|')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

std::vector<std::vector<std::string>> rowsOf(const std::vector<std::vector<std::string>>& rows,
                                             const std::string& file) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows)
    if (!row.empty() && row[0] == file) out.emplace_back(row.begin() + 1, row.end());
  return out;
}

// A point's fields as a line of the server's protocol, at `nanos`: the
// points of one measurement carry no tags, so each gets its own time. The
// server has no unsigned type: unsigned fields are stored as its integers.
std::string toLine(const CapturedPoint& point, int64_t nanos) {
  std::string line = point.measurement + " ";
  bool first = true;
  for (const auto& field : point.record.fields) {
    if (!first) line += ',';
    first = false;
    line += field.key + "=";
    std::visit(
        [&line](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            line += '"';
            for (char c : v) {
              if (c == '"' || c == '\\') line += '\\';
              line += c;
            }
            line += '"';
          } else if constexpr (std::is_same_v<T, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", v);
            line += text;
          } else {
            line += std::to_string(v) + "i";
          }
        },
        field.value);
  }
  return line + " " + std::to_string(nanos);
}

// Keeps the last value of each field, and every write in order.
class RecordingCollector final : public Profiler::IDataCollector {
 public:
  void writeBool(std::string_view name, bool v) override { put(name, v ? "true" : "false"); }
  void writeDouble(std::string_view name, double v) override { put(name, std::to_string(v)); }
  void writeInt32(std::string_view name, int32_t v) override { put(name, std::to_string(v)); }
  void writeInt64(std::string_view name, int64_t v) override { put(name, std::to_string(v)); }
  void writeUInt32(std::string_view name, uint32_t v) override {
    put(name, "u" + std::to_string(v));
  }
  void writeUInt64(std::string_view name, uint64_t v) override { put(name, std::to_string(v)); }
  void writeCString(std::string_view name, const char* v) override {
    put(name, v != nullptr ? v : "");
  }
  void writeText(std::string_view name, std::string_view v) override { put(name, std::string(v)); }
  std::map<std::string, std::string> fields;
  std::vector<std::pair<std::string, std::string>> writes;

 private:
  void put(std::string_view name, std::string value) {
    fields[std::string(name)] = value;
    writes.emplace_back(std::string(name), std::move(value));
  }
};

TEST(SyncEmaHistory, SmoothsRecordsAndWrapsInOrder) {
  struct Case {
    const char* what;
    float alpha;
    uint32_t interval;
    uint64_t capacity;
    std::vector<float> samples;
    std::vector<float> recorded;
  };
  const Case cases[] = {
      {"disabled", -1.0f, 1, 4, {1, 2, 3}, {}},
      {"alpha 1 is outside the range", 1.0f, 1, 4, {1, 2, 3}, {}},
      {"half-life 0 records the latest sample", 0.0f, 1, 8, {5, 7, 9}, {5, 7, 9}},
      {"every second sample", 0.0f, 2, 8, {1, 2, 3, 4, 5}, {2, 4}},
      {"never recorded", 0.0f, 0, 8, {1, 2, 3}, {}},
      {"smoothed", 0.5f, 1, 8, {4, 8, 0}, {4, 6, 3}},
      {"the ring keeps the newest, oldest first", 0.0f, 1, 3, {1, 2, 3, 4, 5}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncEmaHistory<float> history;
    for (float x : c.samples) history.add(x);
    EXPECT_TRUE(history.snapshot().empty()) << "made disabled";
    history.configure(c.capacity, c.alpha, c.interval);
    for (float x : c.samples) history.add(x);
    EXPECT_EQ(history.snapshot(), c.recorded);
    history.reset();
    EXPECT_TRUE(history.snapshot().empty());
  }
  // The unsigned form smooths in float and truncates.
  SyncEmaHistory<uint32_t> counts;
  counts.configure(4, 0.5f, 1);
  for (uint32_t x : {3u, 4u, 10u}) counts.add(x);
  EXPECT_EQ(counts.snapshot(), (std::vector<uint32_t>{3, 3, 6}));
  // The capacity is set once.
  counts.configure(9, 0.5f, 1);
  EXPECT_EQ(counts.capacity(), 4u);
}

TEST(PercentileReport, WithGatheringOffAFrameChangesNothing) {
  Flag::setFlagsLoaded();
  ScopedFlag gather(DFFlag::GatherStatsPerFrame, false);
  PercentileReportStats report;
  report.sampleFrame(1);
  report.sampleFrame(1);
  EXPECT_TRUE(report.outputDirectory().empty());
  EXPECT_EQ(report.digest(0).getTotalWeight(), 0);
}

// The proof of a benchmark phase: the Steady phase set through the phase
// tracker, the report's CSV files read by python3 and its points stored in
// a time-series server.
TEST(PercentileReport, SteadyPhaseFilesAndPointsReachTheirReaders) {
  GatheringRun run;
  test::TempFolder folder("zvt-percentile");
  auto capture = PointsCapture::install();
  // The process's report, as made, and put back so when the test ends: its
  // run folder and checkpoints are not an earlier run's, and its path
  // provider does not outlive the test folder.
  struct FreshProcessReport {
    FreshProcessReport() { PercentileReportStats::instance().resetForTest(); }
    ~FreshProcessReport() { PercentileReportStats::instance().resetForTest(); }
  } fresh;
  PercentileReportStats& report = PercentileReportStats::instance();
  report.setCallbacks({}, {}, {}, providerUnder(folder.path()), [] { return "job-7"; });
  const std::vector<double> frames = knownFrameTimes();
  runPhase(report, kClientPhaseSteady, "Steady", true, frames, true);
  EXPECT_EQ(report.phaseState().currentPhaseName, "Steady");
  EXPECT_EQ(report.digest(0).getTotalWeight(), static_cast<double>(frames.size()));
  report.finishReport();
  PointsCapture::uninstall();
  EXPECT_FALSE(report.reportRunning());

  const std::string run_dir = folder.child(report.outputDirectory());
  ASSERT_EQ(report.outputDirectory().rfind("profiling/", 0), 0u) << report.outputDirectory();
  const std::string phase = run_dir + "/Phase_03/";
  const std::string summary = phase + "MetricsSummary_Checkpoint_01.csv";
  const std::string times = phase + "Summary_Checkpoint_01.csv";
  const std::string detail = phase + "MetricsDetail_Checkpoint_01.csv";
  const std::string runSummary = run_dir + "/Summary.csv";
  const std::string names = run_dir + "/PhaseNames.csv";
  for (const std::string& file : {summary, times, detail, runSummary, names})
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // Phase 0 only settled: it has no report.
  EXPECT_FALSE(fs::exists(run_dir + "/Phase_00"));
  const auto rows = readCsvRows({summary, runSummary, names, detail});

  const auto metrics = rowsOf(rows, summary);
  ASSERT_EQ(metrics.size(), 13u);  // the header and twelve metrics
  EXPECT_EQ(metrics[0],
            (std::vector<std::string>{"Metric", "P5", "P10", "P20", "P50", "P90", "P99"}));
  EXPECT_EQ(metrics[1][0], "HeartbeatFrameTime");
  EXPECT_EQ(metrics[12][0], "Network time");
  ASSERT_EQ(metrics[1].size(), 7u);
  const double p50 = std::stod(metrics[1][4]);
  // Within the digest's rank error (two percent either side at compression
  // 100 for a few hundred values) and the file's two decimals.
  EXPECT_GE(p50, exactQuantile(frames, 0.48) - 0.005);
  EXPECT_LE(p50, exactQuantile(frames, 0.52) + 0.005);
  EXPECT_NEAR(p50, exactQuantile(frames, 0.5), 1.0);
  const double p5 = std::stod(metrics[1][1]);
  const double p99 = std::stod(metrics[1][6]);
  EXPECT_GE(p5, 12.0 - 0.005);
  EXPECT_LE(p99, 28.0 + 0.005);

  const auto run_rows = rowsOf(rows, runSummary);
  ASSERT_EQ(run_rows.size(), 4u);
  EXPECT_EQ(run_rows[0][0], "StartTime");
  EXPECT_EQ(run_rows[2][0], "Duration");
  EXPECT_EQ(run_rows[3], (std::vector<std::string>{"Jobid", "job-7"}));
  EXPECT_EQ(rowsOf(rows, names), (std::vector<std::vector<std::string>>{{"3", "Steady"}}));
  const auto detail_rows = rowsOf(rows, detail);
  ASSERT_FALSE(detail_rows.empty());
  EXPECT_EQ(detail_rows[0], (std::vector<std::string>{"Metric"}));
  // 301 frames at one value per 60 samples: five smoothed frame rates.
  ASSERT_GE(detail_rows.size(), 2u);
  EXPECT_EQ(detail_rows[1][0], "HeartbeatFps");
  EXPECT_EQ(detail_rows[1].size(), 1u + frames.size() / 60);

  // The points: the phase entry, a row per metric, the memory figures.
  const auto transitions = capture->points("PhaseTransitions");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].record.get<std::string>("fromPhaseName"), "Setup");
  EXPECT_EQ(transitions[0].record.get<std::string>("toPhaseName"), "Steady");
  EXPECT_EQ(transitions[0].record.get<uint64_t>("toPhase"), 3u);
  const auto percentiles = capture->points("PhasedPercentileData");
  ASSERT_EQ(percentiles.size(), 12u);
  const auto memory = capture->points("PhasedMemoryData");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_GT(memory[0].record.get<uint64_t>("residentMemoryKB"), 0u);

  if (!testing::influxdInstalled()) GTEST_SKIP() << "influxd or influx is not installed";
  Http::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::InfluxdPeer influxd(certs);
  ASSERT_TRUE(influxd.ok()) << influxd.output();
  ASSERT_TRUE(influxd.createDatabase("percentile"));
  std::string body;
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  for (const auto& points : {transitions, percentiles, memory})
    for (const CapturedPoint& point : points) body += toLine(point, ++nanos) + "\n";
  const auto sent = platform::testing::runProgram(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert",
       certs.caCert(), "-XPOST", influxd.writeUrl("percentile"), "--data-binary", "@-"},
      body, 10000);
  ASSERT_EQ(sent.exitCode, 0) << sent.errors;
  ASSERT_EQ(sent.output, "204") << body;

  const auto stored =
      influxd.query("percentile",
                    "SELECT \"p50\",\"samples\" FROM \"PhasedPercentileData\" WHERE "
                    "\"metricName\" = 'HeartbeatFrameTime'",
                    "csv");
  ASSERT_EQ(stored.exitCode, 0) << stored.errors;
  std::istringstream stored_rows(stored.output);
  std::string header, row;
  std::getline(stored_rows, header);
  ASSERT_TRUE(std::getline(stored_rows, row)) << stored.output;
  // name,time,p50,samples
  std::vector<std::string> cells;
  std::istringstream cell_stream(row);
  for (std::string cell; std::getline(cell_stream, cell, ',');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 4u) << row;
  EXPECT_NEAR(std::stod(cells[2]), p50, 0.006);
  EXPECT_EQ(cells[3], std::to_string(frames.size()));
  for (const char* measurement : {"PhaseTransitions", "PhasedMemoryData"}) {
    const auto count = influxd.query(
        "percentile", std::string("SELECT COUNT(*) FROM \"") + measurement + "\"", "csv");
    ASSERT_EQ(count.exitCode, 0) << count.errors;
    EXPECT_NE(count.output.find(",1"), std::string::npos) << measurement << ": " << count.output;
  }
  const auto phase_name =
      influxd.query("percentile", "SELECT \"toPhaseName\" FROM \"PhaseTransitions\"", "csv");
  EXPECT_NE(phase_name.output.find("Steady"), std::string::npos) << phase_name.output;
}

// Files that cannot be made: one logged line per file with its path and the
// system's reason; the logs and points of the report go out all the same.
TEST(PercentileReport, AnUnwritableFolderGetsOneLinePerFile) {
  GatheringRun run;
  test::TempFolder folder("zvt-percentile");
  // A file where the run folder would go: nothing can be made below it.
  std::ofstream(folder.child("blocked")) << "not a folder";
  const std::string blocked = folder.child("blocked");
  auto capture = PointsCapture::install();
  LogCapture log;
  PercentileReportStats report;
  report.setCallbacks({}, {}, {}, providerUnder(blocked), {});
  runPhase(report, 2, "Loading", false, knownFrameTimes(), false);
  report.finishReport();
  PointsCapture::uninstall();

  const std::string run_dir = blocked + "/" + report.outputDirectory();
  const std::string files[] = {
      run_dir + "/Phase_02/MetricsDetail.csv",
      run_dir + "/Phase_02/Summary.csv",
      run_dir + "/Phase_02/MetricsSummary.csv",
      run_dir + "/Summary.csv",
      run_dir + "/PhaseNames.csv",
  };
  EXPECT_EQ(log.count("Cannot open report file"), std::size(files));
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(log.count("Cannot open report file " + file + ": Not a directory"), 1u);
  }
  EXPECT_EQ(log.count("Cannot write report file"), 0u);
  EXPECT_EQ(log.count("[DFLog::PercentileReportStats] Phase2 Percentile Aggregate "
                      "HeartbeatFrameTime: P0: 12.00"),
            1u);
  EXPECT_EQ(capture->points("PhasedPercentileData").size(), 12u);
  EXPECT_EQ(capture->points("PhaseTransitions").size(), 1u);
}

// Empty callbacks are left out: the run summary's job id is the empty text,
// and the dump and reset callbacks of the capture mode are not called.
TEST(PercentileReport, EmptyCallbacksAreSkippedAndAPhaseWithoutCheckpointsHasNoSuffix) {
  GatheringRun run;
  ScopedFlag captures(DFFlag::TKZMicroprofilingKestrumMode, true);
  test::TempFolder folder("zvt-percentile");
  PercentileReportStats report;
  std::vector<std::string> phaseReports;
  report.setCallbacks({}, {}, [&](const std::string& dir) { phaseReports.push_back(dir); },
                      providerUnder(folder.path()), {});
  runPhase(report, 2, "Loading", false, knownFrameTimes(), false);
  EXPECT_NO_THROW(report.finishReport());
  const std::string run_dir = folder.child(report.outputDirectory());
  EXPECT_EQ(phaseReports, (std::vector<std::string>{report.outputDirectory() + "/Phase_02"}));
  EXPECT_TRUE(fs::is_regular_file(run_dir + "/Phase_02/MetricsSummary.csv"));
  EXPECT_FALSE(fs::exists(run_dir + "/Phase_02/MetricsSummary_Checkpoint_01.csv"));
  const auto rows = readCsvRows({run_dir + "/Summary.csv"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], (std::vector<std::string>{run_dir + "/Summary.csv", "Jobid", ""}));
}

// A phase's final report whose thread cannot be made is asked for again at
// the next frame, so the phase that was set is still entered.
TEST(PercentileReport, AReportThreadThatCannotBeMadeIsTriedAgain) {
  GatheringRun run(false);
  PercentileReportStats report;
  runPhase(report, 1, "Joining", false, {16, 17, 18}, false);
  PercentileReportStats::setReportThreadsFailForTest(true);
  report.requestPhase(2, "Loading", false);
  stepFrame(report, 16);
  PercentileReportStats::setReportThreadsFailForTest(false);
  EXPECT_FALSE(report.reportRunning());
  EXPECT_TRUE(report.phaseState().phaseChangeRequested);
  // The report, its join and the settling frames; each report is waited
  // for (at most 10 s).
  for (int i = 0; i < 20 && report.phaseState().currentPhase != 2; ++i) {
    stepFrame(report, 16);
    for (int waited = 0; report.reportRunning() && !report.reportDone() && waited < 10000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(report.phaseState().currentPhase, 2);
  EXPECT_EQ(report.phaseState().currentPhaseName, "Loading");
}

// A phase with checkpoints reports every interval, each report with the
// next number, and its final report takes the number after them.
TEST(PercentileReport, CheckpointsAreNumberedAndTheFinalReportTakesTheNext) {
  GatheringRun run(false);
  ScopedInt interval(DFInt::ReportPercentileIntervalSec, 1);
  test::TempFolder folder("zvt-percentile");
  PercentileReportStats report;
  report.setCallbacks({}, {}, {}, providerUnder(folder.path()), {});
  runPhase(report, kClientPhaseSteady, "Steady", true, {}, false);
  int reports = 0;
  // A report counts at the first frame after which its thread exists, done
  // already or not (a report thread may finish before the frame returns);
  // the frame after it is done joins it.
  bool counted = false;
  // 3.5 s of frames; while a report runs, the loop waits for it (at most
  // 10 s), as a host's frames would go on meanwhile.
  for (double elapsed = 0; elapsed < 3500; elapsed += 16) {
    stepFrame(report, 16);
    if (!report.reportRunning()) {
      counted = false;
      continue;
    }
    if (!counted) ++reports;
    counted = true;
    for (int waited = 0; !report.reportDone() && waited < 10000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(report.reportDone());
  }
  EXPECT_EQ(reports, 3);
  report.finishReport();
  const std::string phase = folder.child(report.outputDirectory()) + "/Phase_03/";
  for (int n = 1; n <= 4; ++n) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_Checkpoint_%02d", n);
    EXPECT_TRUE(fs::is_regular_file(phase + "MetricsSummary" + suffix + ".csv")) << suffix;
    EXPECT_TRUE(fs::is_regular_file(phase + "Summary" + suffix + ".csv")) << suffix;
  }
  EXPECT_FALSE(fs::exists(phase + "MetricsSummary_Checkpoint_05.csv"));
  EXPECT_FALSE(fs::exists(phase + "MetricsSummary.csv"));
}

// Every report the telemetry service sends carries the current phase.
TEST(PercentileReport, SendSignalListenersGetThePhase) {
  GatheringRun run;
  Profiler::ProfileTelemetryService::installCreator();
  Profiler::ProfileTelemetryService* service = nullptr;
  SubsystemHandle<Profiler::ProfileTelemetry> held = Profiler::ProfileTelemetry::get();
  service = dynamic_cast<Profiler::ProfileTelemetryService*>(held.get());
  if (service == nullptr) GTEST_SKIP() << "the least form of the service was made";
  PercentileReportStats report;
  RecordingCollector collector;
  Profiler::ProfileTelemetrySendContext context;
  context.collector = &collector;
  context.flags = 0;  // not sending now
  service->getSendSignal()(&context);
  EXPECT_TRUE(collector.writes.empty());
  // Other reports of the process (the process's own) may listen too: this
  // one's two fields are written one after the other.
  const auto wrote = [&collector](const char* phase, const char* name) {
    const std::pair<std::string, std::string> first{"kestrum/phase", phase};
    const std::pair<std::string, std::string> second{"kestrum/phasename", name};
    for (size_t i = 0; i + 1 < collector.writes.size(); ++i)
      if (collector.writes[i] == first && collector.writes[i + 1] == second) return true;
    return false;
  };
  context.flags = 1;
  service->getSendSignal()(&context);
  EXPECT_TRUE(wrote("u0", "unknown"));
  runPhase(report, kClientPhaseSteady, "Steady", true, {16, 16}, false);
  collector.writes.clear();
  service->getSendSignal()(&context);
  EXPECT_TRUE(wrote("u3", "Steady"));
  // Only the send-now byte counts.
  collector.writes.clear();
  context.flags = 0x0100;
  service->getSendSignal()(&context);
  EXPECT_TRUE(collector.writes.empty());
}

// The phase is set on the tracker's thread while the frame loop samples
// and the telemetry worker reads it: index and name always belong together.
TEST(PercentileReport, PhaseFieldsStayTogetherAcrossThreads) {
  GatheringRun run(false);
  PercentileReportStats report;
  stepFrame(report, 16);
  std::atomic<bool> stop{false};
  std::thread tracker([&] {
    static const char* const kNames[] = {"Setup", "Joining", "Loading", "Steady", "Disconnected"};
    for (uint32_t i = 0; !stop.load(); i = (i + 1) % 5) report.requestPhase(i, kNames[i], i >= 3);
  });
  std::thread worker([&] {
    RecordingCollector collector;
    const std::map<std::string, std::string> names = {
        {"u1", "Joining"}, {"u2", "Loading"}, {"u3", "Steady"}, {"u4", "Disconnected"}};
    while (!stop.load()) {
      report.addPhaseFields(true, collector);
      const std::string& index = collector.fields["kestrum/phase"];
      const std::string& name = collector.fields["kestrum/phasename"];
      if (index == "u0") continue;
      const auto expected = names.find(index);
      ASSERT_NE(expected, names.end()) << index;
      ASSERT_EQ(name, expected->second);
    }
  });
  for (int i = 0; i < 2000; ++i) stepFrame(report, 16);
  stop.store(true);
  tracker.join();
  worker.join();
  report.finishReport();
}

}  // namespace
}  // namespace ZVT
