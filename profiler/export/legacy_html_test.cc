#include "profiler/export/legacy_html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/test_browser.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/export_workload_test_util.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/raw_capture_reader.h"

namespace ZVT::Profiler::legacy_html_test {
namespace {

using namespace ZVT::Profiler::Export;

void MicroProfileWriteToStringForTest(void* handle, size_t size, const char* data) {
  static_cast<std::string*>(handle)->append(data, size);
}

constexpr char kGroup[] = "LegacyPage";
constexpr char kOddTimer[] = "a,b\"c";
// A label that would end the page's script and open an element if it
// reached the page as it stands.
constexpr char kLabel[] = "</script><b>x";
constexpr char kHost[] = "host</script>'\"\xE2\x80\xA8";
constexpr int kFrames = 8;
// Four threads call each timer once a frame; the window holds 10 frames.
constexpr int kWindowCalls = 40;

using Fields = std::vector<std::string>;

// Counters and the bar fractions the page gives them: the share of the
// limit (at most 1), and the box fraction limit / value once over it.
struct CounterCase {
  const char* path;
  const char* name;
  int64_t limit;
  int64_t value;
  double counterPrc;
  double boxPrc;
};
constexpr CounterCase kCounters[] = {
    {"legacypage/nolimit", "nolimit", 0, 5, 0.0, 1.0},
    {"legacypage/half", "half", 10, 5, 0.5, 1.0},
    {"legacypage/over", "over", 10, 25, 1.0, 0.4},
};

std::vector<Fields> splitRecords(const std::string& text) {
  std::vector<Fields> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Fields fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    records.push_back(fields);
  }
  return records;
}

struct Expected {
  std::map<std::string, double> average;  // by timer name, of our group
  std::map<std::string, int> calls;
  uint32_t frames = 0;  // in the raw image
};

class LegacyHtml : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    previousAggregate_ = Core::MicroProfileGetAggregateFrames();
    Core::MicroProfileSetAggregateFrames(10);
    workload_ = new ExportTest::Workload(kGroup, kOddTimer, kLabel);
    for (const CounterCase& c : kCounters) {
      MicroProfileCounterConfig(c.path, 0, c.limit, 0);
      MicroProfileCounterSet(MicroProfileGetCounterToken(c.path), c.value);
    }
    ASSERT_TRUE(workload_->runFrames(35));
  }
  static void TearDownTestSuite() {
    delete workload_;
    workload_ = nullptr;
    Core::MicroProfileSetAggregateFrames(previousAggregate_);
    MicroProfileSetScreenshotCallback(nullptr);
  }

  // The page of the last kFrames frames in `folder`, and the figures the
  // profiler holds for the timers of our group at the time.
  static std::string writePage(const test::TempFolder& folder, Expected* expected) {
    const std::string path = folder.child("capture.html");
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return path;
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileDumpLegacyHtml(MicroProfileWriteToFile, file, kFrames, kHost, 0);
    EXPECT_EQ(std::ferror(file), 0);
    EXPECT_EQ(std::fclose(file), 0);
    // The .raw dump of the same paused frames: each timer's average per
    // frame of the window and its calls.
    MicroProfileDumpContext raw;
    MicroProfileDumpRaw(&raw, kFrames, kHost, 0);
    RawCaptureReader reader;
    EXPECT_TRUE(reader.open(raw.image()));
    const uint64_t windowFrames = std::max<uint32_t>(reader.u32(kRawAggregateFrames), 1);
    const double msPerTick = 1000.0 / static_cast<double>(reader.u64(kRawCpuTicksPerSecond));
    expected->frames = reader.u32(kRawFrameCount);
    for (uint32_t i = 0; i < reader.timerCount(); ++i) {
      const RawTimerRecord timer = reader.timer(i);
      if (reader.stringView(reader.group(timer.groupIndex).name) != kGroup) continue;
      const std::string name(reader.stringView(timer.name));
      expected->average[name] = static_cast<double>(timer.totalTicks / windowFrames) * msPerTick;
      expected->calls[name] = static_cast<int>(timer.calls);
    }
    return path;
  }

  static ExportTest::Workload* workload_;
  static uint32_t previousAggregate_;
};

ExportTest::Workload* LegacyHtml::workload_ = nullptr;
uint32_t LegacyHtml::previousAggregate_ = 0;

// node runs the page's data script with constructors of its own: the
// timers carry the profiler's averages and window calls, every frame
// holds each worker's three enters in its arrays of equal length, and the
// texts (host, names, labels) come back exactly as the profiler had them.
TEST_F(LegacyHtml, DataScriptCarriesTheProfilersFiguresToStubConstructors) {
  const test::TempFolder folder("zvt-legacy");
  Expected expected;
  const std::string page = writePage(folder, &expected);
  const auto run = platform::testing::runProgram(
      {"node", std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/legacy_page_data.js", page},
      "", 60000);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  std::map<std::string, Fields> timers;
  std::map<std::string, int> enters;  // by thread and timer
  std::map<std::string, int> labels;  // by text
  std::string frames;
  std::string host;
  std::map<std::string, Fields> counters;
  for (const Fields& r : splitRecords(run.output)) {
    if (r[0] == "counter") counters[r[2]] = r;
    ASSERT_NE(r[0], "error") << r[1];
    if (r[0] == "host") host = r[1];
    if (r[0] == "frames") frames = r[1];
    if (r[0] == "timer" && r[3] == kGroup) timers[r[2]] = r;
    if (r[0] == "enter") enters[r[2] + "/" + r[3]] += 1;
    if (r[0] == "label") labels[r[3]] += 1;
  }
  EXPECT_EQ(host, kHost);
  EXPECT_EQ(frames, std::to_string(kFrames));
  ASSERT_EQ(timers.size(), 3u);
  for (const auto& [name, r] : timers) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(std::stod(r[4]), expected.average.at(name), 1e-3);
    EXPECT_EQ(std::stoi(r[8]), expected.calls.at(name));
    EXPECT_EQ(std::stoi(r[8]), kWindowCalls);
  }
  for (const std::string& thread : workload_->threadNames)
    for (const char* timer : {"Outer", "Inner", kOddTimer})
      EXPECT_EQ(enters[thread + "/" + timer], kFrames) << thread << " " << timer;
  EXPECT_EQ(labels[kLabel], ExportTest::Workload::kThreads * kFrames);
  EXPECT_EQ(labels["thread 0"], kFrames);
  // counter, id, name, value, formatted, counterprc, boxprc, history
  for (const CounterCase& c : kCounters) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(counters.count(c.name));
    const Fields& r = counters.at(c.name);
    EXPECT_EQ(std::stoll(r[3]), c.value);
    EXPECT_EQ(r[4], std::to_string(c.value));
    EXPECT_NEAR(std::stod(r[5]), c.counterPrc, 1e-6);
    EXPECT_NEAR(std::stod(r[6]), c.boxPrc, 1e-6);
  }
}

// A page of no frames still declares its frame array, empty, and holds no
// per-frame arrays.
TEST_F(LegacyHtml, PageOfNoFramesDeclaresAnEmptyFrameArray) {
  std::string page;
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileDumpLegacyHtml(MicroProfileWriteToStringForTest, &page, 0, nullptr, 0);
  }
  EXPECT_NE(page.find("var Frames = Array(0);\n"), std::string::npos);
  EXPECT_EQ(page.find("var tt0"), std::string::npos);
  EXPECT_NE(page.find("var DumpHost = '';\n"), std::string::npos);
  EXPECT_NE(page.find("</script>\n</body>\n</html>\n"), std::string::npos);
}

// The page opened in chromium by itself: no script error, one row per
// timer of the workload with its average and calls, the frame count, and
// the label that holds "</script><b>" shown as text with no element made.
TEST_F(LegacyHtml, PageShowsTheTimersFramesAndLabelsInABrowser) {
  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no chromium";
  const test::TempFolder folder("zvt-legacy");
  Expected expected;
  const std::string page = writePage(folder, &expected);
  const auto result = LibKZ::testing::DumpDom(page, folder.child("browser"));
  ASSERT_TRUE(result.ok) << result.exitCode << result.errors;
  const std::string& dom = result.dom;
  EXPECT_EQ(dom.find("<pre class=\"script-error\">"), std::string::npos)
      << dom.substr(dom.find("<body>"), 4000);
  EXPECT_EQ(expected.frames, static_cast<uint32_t>(kFrames));
  EXPECT_NE(dom.find("data-frames=\"" + std::to_string(expected.frames) + "\""), std::string::npos);
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_EQ(dom.find("<b "), std::string::npos);
  EXPECT_NE(dom.find("<li>" + workload_->threadNames[0] + ": &lt;/script&gt;&lt;b&gt;x</li>"),
            std::string::npos);
  const std::regex row(
      "<tr class=\"timer\" data-average=\"([^\"]*)\" data-calls=\"([^\"]*)\"><td "
      "class=\"name\">LegacyPage</td><td class=\"name\">([^<]*)</td>");
  std::map<std::string, std::pair<double, int>> rows;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    rows[(*it)[3]] = {std::stod((*it)[1]), std::stoi((*it)[2])};
  ASSERT_EQ(rows.size(), 3u) << dom.substr(0, 4000);
  for (const auto& [name, figures] : rows) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.average.count(name));
    EXPECT_NEAR(figures.first, expected.average.at(name), 0.01);
    EXPECT_EQ(figures.second, expected.calls.at(name));
  }
}

// The screenshot hook runs once the page is written, with the path of the
// file dump request, after the two "Output" lines and while the dump is
// still marked; the profiler records again afterwards.
TEST_F(LegacyHtml, RestoresCollectingAndCallsTheScreenshotHook) {
  static int calls;
  static std::string seenPath;
  static bool dumpMarked;
  calls = 0;
  seenPath.clear();
  dumpMarked = false;
  MicroProfileSetScreenshotCallback([](const char* path) {
    ++calls;
    seenPath = path;
    dumpMarked = MicroProfileIsDumpInProgress();
  });
  // A request into a folder that does not exist, so that no flip writes it.
  MicroProfileRequestDump("/nonexistent-folder-zvt/legacy.html", 1, 8);
  const MicroProfileState& s = *MicroProfileGetState();
  const uint32_t collecting = s.collecting.load();
  const uint64_t mask = s.activeGroupMask.load();
  const FLog::testing::LogCapture log;
  const FLog::testing::ScopedChannel output(FLog::Output, 6, 3);
  const test::TempFolder folder("zvt-legacy");
  Expected expected;
  writePage(folder, &expected);
  MicroProfileSetScreenshotCallback(nullptr);
  // The request goes nowhere: its write fails and clears it.
  MicroProfileRunPendingFileDump();
  EXPECT_FALSE(MicroProfileIsFileDumpPending());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenPath, "/nonexistent-folder-zvt/legacy.html");
  EXPECT_TRUE(dumpMarked) << "the flip stays away until the hook has run";
  EXPECT_TRUE(log.contains(
      "[FLog::Output] Generated MicroProfiler HTML Dump: /nonexistent-folder-zvt/legacy.html"));
  EXPECT_TRUE(log.contains("[FLog::Output] Executing MicroProfiler Screenshot Callback"));
  EXPECT_EQ(s.collecting.load(), collecting);
  EXPECT_EQ(s.activeGroupMask.load(), mask);
  EXPECT_FALSE(MicroProfileIsDumpInProgress());
}

}  // namespace
}  // namespace ZVT::Profiler::legacy_html_test
