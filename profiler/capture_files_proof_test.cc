// The capture files as a program writes them: four threads nest scopes,
// label them and count them once a frame of the real task scheduler's
// loop for 600 frames while a Macroprofile stream runs. With the frames
// still, the dumps then write the .raw image, the .html page and the .csv
// export into the test's logs folder, and independent readers (python3
// struct, csv, base64 and zlib) check them against the workload and
// against one another.
//
// The scheduler runs once per process: the proof runs in a process of its
// own.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/test_browser.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/legacy_html.h"
#include "profiler/export/write_callbacks.h"
#include "profiler/export/macroprofile.h"
#include "profiler/export/raw_capture_reader.h"
#include "profiler/export/viewer_page.h"
#include "profiler/profiler.h"
#include "profiler/proof_child_test_util.h"

ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw)

namespace ZVT::Profiler::capture_files_proof {
namespace {

using Export::RawCaptureReader;
using Export::RawTimerRecord;

constexpr int kThreads = 4;
constexpr uint64_t kFrames = 600;
constexpr char kGroup[] = "FileProof";
constexpr char kOddTimer[] = "a,b\"c";
constexpr char kScriptLabel[] = "</script><b>x";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Tokens {
  MicroProfileTimerToken outer = getToken(kGroup, "Outer", -1, 0);
  MicroProfileTimerToken inner = getToken(kGroup, "Inner", -1, 0);
  MicroProfileTimerToken odd = getToken(kGroup, kOddTimer, -1, 0);
  MicroProfileCounterToken counter = getCounterToken("fileproof/nests");
};

// Once in each scheduler frame: Outer ⊃ (Inner, then the oddly named
// timer), Outer labelled with the script-closing text, one counter add.
void work(const Tokens& tokens, int id, std::atomic<uint64_t>* nests, std::atomic<bool>* stop) {
  const std::string name = "FileProofWorker" + std::to_string(id);
  registerThread(name.c_str(), Core::kThreadLogNormal);
  uint64_t frame = TaskScheduler::getFrameCount();
  while (nests->load() < kFrames && !stop->load()) {
    if (TaskScheduler::getFrameCount() == frame) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    frame = TaskScheduler::getFrameCount();
    {
      ScopedTimer outer(tokens.outer);
      label(tokens.outer, kScriptLabel);
      { ScopedTimer inner(tokens.inner); }
      { ScopedTimer odd(tokens.odd); }
    }
    addCounter(tokens.counter, 1);
    nests->fetch_add(1);
  }
}

// The value of the first attribute `name` in the DOM text.
std::string domAttribute(const std::string& dom, const std::string& name) {
  const size_t at = dom.find(" " + name + "=\"");
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + name.size() + 3;
  return dom.substr(start, dom.find('"', start) - start);
}

platform::testing::ProgramResult python(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"python3"};
  full.insert(full.end(), argv.begin(), argv.end());
  return platform::testing::runProgram(full, "", 60000);
}

std::string testdata(const char* name) {
  return std::string(ZVT_SOURCE_DIR) + "/profiler/export/testdata/" + name;
}

void runProof() {
  test::TempFolder folder("zvt-capture-files");
  platform::testing::ScopedEnv state("XDG_STATE_HOME", folder.path());
  Flag::setFlagsLoaded();
  DFInt::TaskSchedulerTargetFps.value = 240;
  const Tokens tokens;
  MicroProfileForceEnableGroup(kGroup, Core::kCpu);
  publishActiveGroups();
  const std::string captures = MicroProfileCaptureDirectory();
  ASSERT_EQ(captures, folder.path() + "/Zorvat/Logs/ProfilerCaptures");
  const std::string mad5 = captures + "/proof.mad5";
  TaskScheduler::ensureStarted();
  ASSERT_TRUE(MicroProfileStartMacroprofile(mad5.c_str()));

  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> nests(kThreads);
  std::vector<std::thread> threads;
  const uint64_t firstFrame = TaskScheduler::getFrameCount();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(work, std::cref(tokens), i, &nests[i], &stop);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto finished = [&] {
    for (const auto& n : nests) {
      if (n.load() < kFrames) return false;
    }
    return true;
  };
  while (!finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(finished()) << "every worker ran its 600 frames within the bound";
  // A few more frames close the last nests; then the loop stops, and with
  // it the frames: every file below is written from the same frames.
  const uint64_t last = TaskScheduler::getFrameCount();
  while (TaskScheduler::getFrameCount() < last + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  MicroProfileStopMacroprofile();
  TaskScheduler::shutdown();
  EXPECT_GE(TaskScheduler::getFrameCount(), firstFrame + kFrames);

  // The .raw image, through the flip-independent immediate dump.
  const std::string rawPath = captures + "/proof.raw";
  {
    FLog::testing::ScopedFlag raw(DFFlag::DebugMicroprofilerOutputRaw, true);
    MicroProfileSetRawDumpForm(true);
    ASSERT_TRUE(MicroProfileDumpFileImmediately(rawPath.c_str(), 506));
    MicroProfileSetRawDumpForm(false);
  }
  // The compressed page of the same frames, with the tests' viewer and
  // tools scripts as the assets.
  const std::string viewer = readFile(testdata("pelmeter.js"));
  const std::string tools = readFile(testdata("pelmeter.tools.js"));
  ASSERT_FALSE(viewer.empty());
  MicroProfileResetViewerAssetsForTesting();
  ASSERT_TRUE(MicroProfileSetAssetReader([&](const char* path, std::string& out) {
    if (std::strcmp(path, kMicroProfileViewerAsset) == 0)
      out = viewer;
    else if (std::strcmp(path, kMicroProfileViewerToolsAsset) == 0)
      out = tools;
    else
      return false;
    return true;
  }));
  const std::string htmlPath = captures + "/proof.html";
  ASSERT_TRUE(MicroProfileDumpFileImmediately(htmlPath.c_str(), 506));
  MicroProfileResetViewerAssetsForTesting();
  const std::string csvPath = captures + "/proof.csv";
  {
    std::ofstream csv(csvPath, std::ios::binary);
    ASSERT_TRUE(MicroProfileDumpCsvToStream(csv, 506, 0));
  }

  // The raw image: its frames, the four workers, the three timers with a
  // call a thread and frame.
  const std::string image = readFile(rawPath);
  RawCaptureReader reader;
  ASSERT_TRUE(reader.open({reinterpret_cast<const uint8_t*>(image.data()), image.size()}));
  EXPECT_EQ(image.substr(4, 4), "P3LM");
  const uint32_t frames = reader.frameCount();
  EXPECT_GE(frames, 400u);
  EXPECT_LE(frames, 506u);
  std::map<std::string, uint32_t> calls;
  for (uint32_t i = 0; i < reader.timerCount(); ++i) {
    const RawTimerRecord timer = reader.timer(i);
    calls[reader.string(timer.name) != nullptr ? reader.string(timer.name) : ""] = timer.calls;
  }
  for (const char* name : {"Outer", "Inner", kOddTimer}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(calls.count(name));
  }
  int workers = 0;
  for (uint32_t i = 0; i < reader.threadCount(); ++i) {
    const char* name = reader.string(reader.thread(i).name);
    if (name != nullptr && std::string(name).rfind("FileProofWorker", 0) == 0) ++workers;
  }
  EXPECT_EQ(workers, kThreads);

  // The MAD5 stream holds every worker's nests of the frames it was handed.
  const auto mad5Result = python({testdata("mad5_reader.py"), mad5});
  ASSERT_EQ(mad5Result.exitCode, 0) << mad5Result.output << mad5Result.errors;
  rapidjson::Document stream;
  stream.Parse(mad5Result.output.c_str());
  ASSERT_TRUE(stream.IsObject() && !stream.HasMember("error")) << mad5Result.output;
  EXPECT_GE(stream["blocks"].GetInt(), static_cast<int>(kFrames));
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "FileProofWorker" + std::to_string(i);
    SCOPED_TRACE(name);
    ASSERT_TRUE(stream["calls"].HasMember(name.c_str()));
    const auto& perTimer = stream["calls"][name.c_str()];
    ASSERT_TRUE(perTimer.HasMember("Outer"));
    // [enters, leaves]: every nest was handed over whole.
    EXPECT_EQ(perTimer["Outer"][0].GetInt(), static_cast<int>(kFrames));
    EXPECT_EQ(perTimer["Outer"][1].GetInt(), static_cast<int>(kFrames));
    EXPECT_EQ(perTimer[kOddTimer][0].GetInt(), static_cast<int>(kFrames));
  }

  // The CSV: the odd name stays one field.
  const auto csvResult = python({testdata("csv_reader.py"), "summary", csvPath});
  ASSERT_EQ(csvResult.exitCode, 0) << csvResult.output << csvResult.errors;
  EXPECT_NE(csvResult.output.find(std::string("timer\t") + kOddTimer + "\t" + kGroup + "\t"),
            std::string::npos)
      << csvResult.output;

  // The page, decoded by python3's base64 and zlib, is the .raw file byte
  // for byte, its first four bytes zero; only the header's two dump times
  // tell the two dumps apart: offset 24, milliseconds since the aggregation
  // began, and offset 32, the wall-clock second, which differs when the
  // dumps fall on either side of a second.
  const std::string check = folder.child("page_check.py");
  {
    std::ofstream script(check);
    script << "import base64, struct, sys, zlib\n"
              "page = open(sys.argv[1], 'rb').read()\n"
              "raw = open(sys.argv[2], 'rb').read()\n"
              "assert page[:8] == b'<!--P3LM', page[:8]\n"
              "block = base64.b64decode(page[8:page.index(b'-->')], validate=True)\n"
              "size, length = struct.unpack_from('<II', block)\n"
              "rest = zlib.decompress(block[8:8 + length])\n"
              "assert len(rest) == size, (len(rest), size)\n"
              "image = b'\\0' * 4 + page[4:8] + rest\n"
              "assert len(image) == len(raw), (len(image), len(raw))\n"
              "differ = [i for i in range(len(raw)) if image[i] != raw[i] and not 24 <= i < 28 and "
              "not 32 <= i < 40]\n"
              "print(len(image), image[:4] == b'\\0' * 4, differ[:16])\n";
  }
  const auto pageResult = python({check, htmlPath, rawPath});
  ASSERT_EQ(pageResult.exitCode, 0) << pageResult.output << pageResult.errors;
  EXPECT_EQ(pageResult.output, std::to_string(image.size()) + " True []\n");

  // In a real browser the tests' viewer inflates the image from the first
  // comment and runs the tools script from the second, without a script
  // error.
  if (LibKZ::testing::BrowserAvailable()) {
    const auto browser = LibKZ::testing::DumpDom(htmlPath, folder.child("browser-profile"));
    ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
    EXPECT_EQ(domAttribute(browser.dom, "data-script-error"), "&lt;none&gt;") << browser.dom;
    EXPECT_EQ(domAttribute(browser.dom, "data-magic"), "P3LM");
    EXPECT_EQ(domAttribute(browser.dom, "data-size"), std::to_string(image.size()));
    EXPECT_EQ(domAttribute(browser.dom, "data-frames"), std::to_string(frames));
    EXPECT_EQ(domAttribute(browser.dom, "data-tools"), "pelmeter-tools-ran");
  }

  // The legacy page works alone: one row per timer with the calls of the
  // .raw dump of the same frames, their frame count, and no element made
  // from a label (the last frames, whose labels it lists, have none).
  // (Of 32 frames, so that the browser's DOM dump stays small; a .raw of
  // the same 32 frames gives the figures to compare.)
  const std::string legacyPath = captures + "/proof-legacy.html";
  ASSERT_TRUE(MicroProfileWriteCaptureFile(legacyPath, [](FILE* file) {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    MicroProfileDumpLegacyHtml(&MicroProfileWriteToFile, file, 32, nullptr, 0);
    return std::ferror(file) == 0;
  }));
  const std::string raw32Path = captures + "/proof-32.raw";
  ASSERT_TRUE(MicroProfileWriteRawFile(raw32Path.c_str(), 32));
  const std::string image32 = readFile(raw32Path);
  RawCaptureReader reader32;
  ASSERT_TRUE(reader32.open({reinterpret_cast<const uint8_t*>(image32.data()), image32.size()}));
  std::map<std::string, uint32_t> calls32;
  for (uint32_t i = 0; i < reader32.timerCount(); ++i) {
    const RawTimerRecord timer = reader32.timer(i);
    if (reader32.string(timer.name) != nullptr) calls32[reader32.string(timer.name)] = timer.calls;
  }
  if (LibKZ::testing::BrowserAvailable()) {
    const auto browser = LibKZ::testing::DumpDom(legacyPath, folder.child("legacy-profile"));
    ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
    const std::string& dom = browser.dom;
    EXPECT_EQ(dom.find("<pre class=\"script-error\">"), std::string::npos) << dom.substr(0, 4000);
    EXPECT_NE(dom.find("data-frames=\"" + std::to_string(reader32.frameCount()) + "\""),
              std::string::npos);
    EXPECT_EQ(dom.find("<b>"), std::string::npos);
    EXPECT_EQ(dom.find("<b "), std::string::npos);
    const std::regex row(
        "<tr class=\"timer\" data-average=\"([^\"]*)\" data-calls=\"([^\"]*)\"><td "
        "class=\"name\">FileProof</td><td class=\"name\">([^<]*)</td>");
    std::map<std::string, int> rows;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
         ++it) {
      rows[(*it)[3]] = std::stoi((*it)[2]);
    }
    EXPECT_EQ(rows.size(), 3u) << dom.substr(dom.size() > 3000 ? dom.size() - 3000 : 0);
    EXPECT_EQ(rows["Outer"], static_cast<int>(calls32["Outer"]));
    EXPECT_EQ(rows["Inner"], static_cast<int>(calls32["Inner"]));
    EXPECT_EQ(rows["a,b&quot;c"] + rows["a,b\"c"], static_cast<int>(calls32[kOddTimer]));
  }

  // Every dump joined the recent-dump list, newest first.
  EXPECT_EQ(MicroProfileGetRecentDump(0).path, htmlPath);
  EXPECT_EQ(MicroProfileGetRecentDump(1).path, rawPath);
}

TEST(CaptureFilesProofDeathTest, SixHundredSchedulerFramesOfFourThreadsReachEveryFileForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runProof();
        std::_Exit(testing::reportChildFailures());
      },
      ::testing::ExitedWithCode(0), "");
}

// The program a user runs to see a capture: taskdemo's own run, written
// with --capture, opens in a browser without a script error and lists its
// timers. Its workload logs what the synthetic one above does not (the
// scheduler's and kernel's scopes, memory entries with raw 64-bit values,
// ticks a little before their thread's first frame).
TEST(TaskdemoCapture, TheProgramsOwnCaptureOpensInABrowser) {
  const test::TempFolder folder("zvt-taskdemo-capture");
  const std::string program = std::string(ZVT_BINARY_DIR) + "/tools/taskdemo/taskdemo";
  // 2,000 kernel threads: the run takes seconds, also under the thread
  // sanitizer, whose tree runs this test too.
  const auto run =
      ZVT::platform::testing::runProgram({program, "2000", "--capture", folder.path()}, "", 120000);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string raw = readFile(folder.child("taskdemo.raw"));
  RawCaptureReader reader;
  ASSERT_TRUE(reader.open({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}));
  ASSERT_GT(reader.frameCount(), 0u);
  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no chromium";
  const auto browser =
      LibKZ::testing::DumpDom(folder.child("taskdemo.html"), folder.child("browser-profile"));
  ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
  EXPECT_EQ(browser.dom.find("<pre class=\"script-error\">"), std::string::npos)
      << browser.dom.substr(0, 2000);
  EXPECT_NE(browser.dom.find("<tr class=\"timer\""), std::string::npos)
      << browser.dom.substr(0, 2000);
}

}  // namespace
}  // namespace ZVT::Profiler::capture_files_proof
