#include "profiler/export/csv_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/export_workload_test_util.h"

namespace ZVT::Profiler::csv_export_test {
namespace {

constexpr char kOddTimer[] = "a,b\"c";
constexpr char kGroup[] = "Csv,\"Work";
constexpr char kLabel[] = "at 1,2 \"quoted\"";
constexpr char kUserGroup[] = "CsvUser";

using Fields = std::vector<std::string>;

// The records python3's csv module read from `path`, each split at tabs.
std::vector<Fields> readWithPython(const char* form, const std::string& path) {
  const auto run = platform::testing::runProgram(
      {"python3", std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/csv_reader.py", form,
       path},
      "", 60000);
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  std::vector<Fields> records;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    Fields fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    records.push_back(fields);
  }
  return records;
}

std::string dumpToFile(const test::TempFolder& folder, const char* name, int frames, int detailed) {
  const std::string path = folder.child(name);
  FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return path;
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileDumpCsv(MicroProfileWriteToFile, file, frames, detailed);
  }
  EXPECT_EQ(std::ferror(file), 0);
  EXPECT_EQ(std::fclose(file), 0);
  return path;
}

class CsvExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    previousAggregate_ = Core::MicroProfileGetAggregateFrames();
    Core::MicroProfileSetAggregateFrames(10);
    workload_ = new ExportTest::Workload(kGroup, kOddTimer, kLabel);
    // Thread 0 also runs two user-token scopes, the first named by the
    // label that follows its enter.
    MicroProfileForceEnableGroup(kUserGroup, Core::kCpu);
    const MicroProfileTimerToken labelled =
        MicroProfileGetToken(kUserGroup, "$UserToken_Labelled", -1, Core::kCpu, 0);
    const MicroProfileTimerToken plain =
        MicroProfileGetToken(kUserGroup, "$UserToken_Plain", -1, Core::kCpu, 0);
    workload_->insideOuter = [labelled, plain](int thread) {
      if (thread != 0) return;
      const int64_t a = MicroProfileEnter(labelled, -1);
      MicroProfileLabel(labelled, "named by its label");
      MicroProfileLeave(labelled, a, -1);
      const int64_t b = MicroProfileEnter(plain, -1);
      MicroProfileLeave(plain, b, -1);
    };
    ASSERT_TRUE(workload_->runFrames(25));
  }
  static void TearDownTestSuite() {
    delete workload_;
    workload_ = nullptr;
    Core::MicroProfileSetAggregateFrames(previousAggregate_);
  }

  static ExportTest::Workload* workload_;
  static uint32_t previousAggregate_;
};

ExportTest::Workload* CsvExport::workload_ = nullptr;
uint32_t CsvExport::previousAggregate_ = 0;

// The summary read back by python3's csv module: every table keeps its
// columns although a timer and its group hold commas and quotes, the timer
// called once a frame by each of the four threads shows four calls a
// frame, and every worker thread has its group line.
TEST_F(CsvExport, SummaryReadsBackWithTheColumnsOfEveryTable) {
  const test::TempFolder folder("zvt-csv");
  const auto records = readWithPython("summary", dumpToFile(folder, "summary.csv", 0, 0));
  std::map<std::string, Fields> timers;
  std::map<std::string, int> threadsOfOurGroup;
  uint32_t series = 0;
  std::string frames;
  for (const Fields& r : records) {
    if (r[0] == "frames") frames = r[1];
    if (r[0] == "timer" && r[2] == kGroup) timers[r[1]] = r;
    if (r[0] == "groupthread" && r[1] == kGroup) threadsOfOurGroup[r[2]] += 1;
    if (r[0] == "series") {
      EXPECT_EQ(r[2], "506") << r[1];
      ++series;
    }
  }
  EXPECT_EQ(frames, "10");
  EXPECT_EQ(series, 2u);
  ASSERT_EQ(timers.size(), 3u);
  const Fields& odd = timers.at(kOddTimer);
  const double average = std::stod(odd[3]);
  const double callAverage = std::stod(odd[5]);
  ASSERT_GT(callAverage, 0.0);
  EXPECT_NEAR(average / callAverage, 4.0, 0.01) << "four calls a frame";
  EXPECT_GE(std::stod(timers.at("Outer")[3]), std::stod(timers.at("Inner")[3]) + average);
  for (const std::string& name : workload_->threadNames)
    EXPECT_EQ(threadsOfOurGroup[name], 1) << name;
}

// The listing of the last 8 frames: every frame lists the four workers,
// each with Outer at the top holding its two labels as fields of their own
// and Inner and the odd timer inside it, in the order they started.
TEST_F(CsvExport, DetailedListingNestsEveryScopeOfEveryWorker) {
  const test::TempFolder folder("zvt-csv");
  const auto records = readWithPython("detailed", dumpToFile(folder, "detailed.csv", 8, 1));
  std::map<std::string, std::map<std::string, std::vector<Fields>>> byFrame;
  std::map<std::string, int> userScopes;
  uint32_t frames = 0;
  for (const Fields& r : records) {
    if (r[0] == "frame") ++frames;
    if (r[0] == "scope" && r[4] == kUserGroup) userScopes[r[2] + ":" + r[5]] += 1;
    if (r[0] == "scope" && r[4] == kGroup) byFrame[r[1]][r[2]].push_back(r);
  }
  // The window reaches back from the last processed frame, three behind
  // the one being recorded.
  EXPECT_EQ(frames, 8u);
  ASSERT_EQ(byFrame.size(), 8u);
  // A user-token scope takes the text of the label after its enter, and
  // keeps the timer's name without one.
  const std::string first = workload_->threadNames[0];
  EXPECT_EQ(userScopes, (std::map<std::string, int>{{first + ":named by its label", 8},
                                                    {first + ":$UserToken_Plain", 8}}));
  for (const auto& [frame, threads] : byFrame) {
    SCOPED_TRACE("frame " + frame);
    ASSERT_EQ(threads.size(), 4u);
    for (const auto& [thread, scopes] : threads) {
      SCOPED_TRACE(thread);
      ASSERT_EQ(scopes.size(), 3u);
      // scope, frame, thread, id, group, name, unique id, parent, begin, end, labels...
      const Fields& outer = scopes[0];
      EXPECT_EQ(outer[5], "Outer");
      EXPECT_EQ(outer[7], "-1");
      ASSERT_EQ(outer.size(), 12u);
      EXPECT_EQ(outer[10], kLabel);
      EXPECT_EQ(outer[11], "thread " + thread.substr(thread.size() - 1));
      EXPECT_EQ(scopes[1][5], "Inner");
      EXPECT_EQ(scopes[2][5], kOddTimer);
      for (size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(scopes[k][7], outer[6]) << "parent is Outer";
        EXPECT_EQ(scopes[k].size(), 10u) << "no labels";
        EXPECT_LE(std::stod(outer[8]), std::stod(scopes[k][8]));
        EXPECT_LE(std::stod(scopes[k][8]), std::stod(scopes[k][9]));
        EXPECT_LE(std::stod(scopes[k][9]), std::stod(outer[9]));
      }
    }
  }
}

void appendToString(void* handle, size_t size, const char* data) {
  static_cast<std::string*>(handle)->append(data, size);
}

// Frames whose log data some ring has overwritten are left out of the
// listing without a gap in the frame numbers; an aggregate window of no
// frames is reported as one, so that no figure divides by zero.
TEST_F(CsvExport, LeavesOutIncompleteFramesAndCountsAnEmptyWindowAsOne) {
  std::string listing;
  std::string summary;
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    Core::FrameState& f = Core::MicroProfileFrames();
    const uint32_t last = f.lastProcessed.load();
    Core::FrameRecord& damaged = f.frames[(last + Core::kMaxFrames - 3) % Core::kMaxFrames];
    const uint8_t incomplete = damaged.incomplete;
    damaged.incomplete = 1;
    MicroProfileDumpCsv(appendToString, &listing, 8, 1);
    damaged.incomplete = incomplete;

    MicroProfileState& s = *MicroProfileGetState();
    const uint32_t window = s.framesInLastAggregate;
    s.framesInLastAggregate = 0;
    MicroProfileDumpCsv(appendToString, &summary, 0, 0);
    s.framesInLastAggregate = window;
  }
  std::vector<int> numbers;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Frame,", 0) == 0 && std::getline(lines, line))
      numbers.push_back(std::stoi(line.substr(0, line.find(','))));
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(summary.rfind("frames,1\n", 0), 0u) << summary.substr(0, 40);
}

// The "Jobs" figures come as values: only timers of groups whose name
// begins with "Jobs", spaces in names turned into '_', and the window's
// frame count.
TEST_F(CsvExport, JobsTimerStatsTakeOnlyJobsGroupsWithSpacesReplaced) {
  const MicroProfileTimerToken job = MicroProfileGetToken("JobsCsv", "run a job", -1, 0, 0);
  MicroProfileGetToken("JobCsv", "not a job", -1, 0, 0);
  ASSERT_NE(job, 0u);
  std::vector<MicroProfileJobsTimerStat> stats;
  uint32_t frames = 0;
  {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileCollectJobsTimerStats(stats, &frames);
  }
  EXPECT_EQ(frames, 10u);
  bool found = false;
  for (const MicroProfileJobsTimerStat& stat : stats) {
    EXPECT_NE(stat.name, "not_a_job");
    if (stat.name == "run_a_job") found = true;
  }
  EXPECT_TRUE(found);
}

TEST(CsvQuote, QuotesEveryFieldAndDoublesItsQuotes) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a,b\"c", "\"a,b\"\"c\""},
      {"\"\"", "\"\"\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(MicroProfileCsvQuote(c.text), c.field) << c.text;
  EXPECT_EQ(MicroProfileCsvQuote(nullptr), "\"\"");
}

}  // namespace
}  // namespace ZVT::Profiler::csv_export_test
