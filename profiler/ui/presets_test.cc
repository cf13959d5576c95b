#include "profiler/ui/presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/ui_test_util.h"
#include "profiler/ui/ui_views.h"

namespace ZVT::Profiler::UiTest {
namespace {

namespace fs = std::filesystem;

// Runs a test in a folder of its own: preset files live in the working
// folder.
class PresetFolder {
 public:
  PresetFolder() : folder_("zvt-presets"), saved_(fs::current_path()) {
    fs::current_path(folder_.path());
  }
  ~PresetFolder() { fs::current_path(saved_); }
  std::string file(const char* name) const {
    return folder_.child(MicroProfilePresetFileName(name));
  }

 private:
  ZVT::test::TempFolder folder_;
  fs::path saved_;
};

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t wordOf(const std::string& file, uint32_t word) {
  uint32_t value;
  std::memcpy(&value, file.data() + word * 4, 4);
  return value;
}

void setWord(std::string& file, uint32_t word, uint32_t value) {
  std::memcpy(file.data() + word * 4, &value, 4);
}

// Everything a preset load may change, to see that a bad file changed
// nothing.
struct PresetSettings {
  uint32_t aggregateFrames, allGroups, companion, columns, mode, background, foreground;
  float reference, inverse;
  uint8_t spike;
  uint64_t groups;
  int32_t graphs[Core::kTimerGraphs];
  std::vector<uint8_t> marks;
  std::vector<uint8_t> threadFlags;

  static PresetSettings now() {
    const MicroProfileState& s = *MicroProfileGetState();
    const MicroProfileUiState& ui = MicroProfileGetUiState();
    PresetSettings out{};
    out.aggregateFrames = s.aggregateFrames;
    out.allGroups = s.allGroups.load();
    out.companion = s.allGroupsCompanion;
    out.columns = s.requestedColumnFlags.load();
    out.mode = s.displayMode.load();
    out.background = ui.backgroundAlpha;
    out.foreground = ui.foregroundAlpha;
    out.reference = s.referenceTimeMs;
    out.inverse = s.referenceTimeMsInverse;
    out.spike = ui.spikeDisplay;
    out.groups = s.categoryGroupMask.load();
    for (uint32_t i = 0; i < Core::kTimerGraphs; ++i)
      out.graphs[i] = Core::MicroProfileAggregates().graphs[i].timerIndex;
    for (uint32_t t = 0; t < s.timerCount; ++t) out.marks.push_back(s.timers[t].viewMark);
    const uint8_t* flags = MicroProfileThreadPresetFlags();
    out.threadFlags.assign(flags, flags + Core::kMaxThreadLogs);
    return out;
  }
  bool operator==(const PresetSettings& other) const {
    return aggregateFrames == other.aggregateFrames && allGroups == other.allGroups &&
           companion == other.companion && columns == other.columns && mode == other.mode &&
           background == other.background && foreground == other.foreground &&
           reference == other.reference && inverse == other.inverse && spike == other.spike &&
           groups == other.groups &&
           std::equal(graphs, graphs + Core::kTimerGraphs, other.graphs) && marks == other.marks &&
           threadFlags == other.threadFlags;
  }
};

class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().resetView();
    MicroProfileInitUi();
  }
  static SyntheticCapture& capture() { return SyntheticCapture::get(); }
  static MicroProfileState& state() { return *MicroProfileGetState(); }
  static MicroProfileUiState& ui() { return MicroProfileGetUiState(); }
  static uint32_t timer(MicroProfileTimerToken token) { return Core::tokenTimerIndex(token); }
  static Core::TimerGraph& graph(uint32_t slot) {
    return Core::MicroProfileAggregates().graphs[slot];
  }
  // Timer `token` in graph slot `slot`, marked, as the table's click puts
  // it there.
  static void graphTimer(uint32_t slot, MicroProfileTimerToken token) {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    graph(slot).timerIndex = static_cast<int32_t>(timer(token));
    graph(slot).key = slot + 1;
    state().timers[timer(token)].viewMark = 1;
  }

  // Settings unlike a new profiler's in every field a preset holds.
  void chooseRenderSettings() {
    MicroProfileState& s = state();
    s.displayMode.store(kMicroProfileModeTimers);
    s.requestedColumnFlags.store(0x1 | 0x4 | 0x100);
    s.categoryGroupMask.store(uint64_t{1} << capture().renderGroup | uint64_t{1}
                                                                         << capture().physicsGroup);
    s.allGroups.store(0);
    s.aggregateFrames = 60;
    s.referenceTimeMs = 66.66f;
    s.referenceTimeMsInverse = 1.0f / 66.66f;
    ui().backgroundAlpha = 0x80000000;
    ui().foregroundAlpha = 0xc0000000;
    ui().spikeDisplay = 1;
    MicroProfileThreadPresetFlags()[capture().workerLog->slot] = 1;
    graphTimer(1, capture().drawScene);
    graphTimer(3, capture().integrate);
  }
};

// Saving "Render" and loading it back brings back the mode, the columns,
// the groups, the graphs, the alphas, the reference and the spike display.
TEST_F(Presets, SavingAndLoadingRestoresTheSettings) {
  const PresetFolder folder;
  chooseRenderSettings();
  const PresetSettings chosen = PresetSettings::now();
  MicroProfileSavePreset("Render");

  const fs::perms perms = fs::status(folder.file("Render")).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Everything else, then back.
  capture().resetView();
  MicroProfileInitUi();
  MicroProfileThreadPresetFlags()[capture().workerLog->slot] = 0;
  MicroProfileThreadPresetFlags()[capture().mainLog->slot] = 1;
  graphTimer(0, capture().collide);
  state().aggregateFrames = 10;
  ASSERT_FALSE(PresetSettings::now() == chosen);

  MicroProfileLoadPreset("Render");
  const PresetSettings loaded = PresetSettings::now();
  EXPECT_EQ(loaded.mode, kMicroProfileModeTimers);
  EXPECT_EQ(loaded.columns, 0x105u);
  EXPECT_EQ(loaded.groups, chosen.groups);
  EXPECT_EQ(loaded.reference, 66.66f);
  EXPECT_FLOAT_EQ(loaded.inverse, 1.0f / 66.66f);
  EXPECT_EQ(loaded.background, 0x80000000u);
  EXPECT_EQ(loaded.foreground, 0xc0000000u);
  EXPECT_EQ(loaded.spike, 1);
  EXPECT_EQ(loaded.aggregateFrames, 60u);
  // The slots hold the same timers, marked; the timer graphed in between
  // lost its slot and its mark.
  EXPECT_TRUE(loaded == chosen);
  EXPECT_EQ(state().timers[timer(capture().collide)].viewMark, 0);
  EXPECT_EQ(state().timers[timer(capture().drawScene)].viewMark, 1);
  EXPECT_EQ(MicroProfileThreadPresetFlags()[capture().mainLog->slot], 0);
  EXPECT_EQ(MicroProfileThreadPresetFlags()[capture().workerLog->slot], 1);
}

// The header and its names as an independent reader written from the
// file's layout table reads them.
TEST_F(Presets, AReaderOfTheLayoutTableReadsTheSavedFile) {
  const PresetFolder folder;
  chooseRenderSettings();
  MicroProfileSavePreset("Render");
  const std::string reader = std::string(ZVT_SOURCE_DIR) + "/profiler/ui/testdata/preset_reader.py";
  const platform::testing::ProgramResult result =
      platform::testing::runProgram({"python3", reader, folder.file("Render")}, "", 60000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  const MicroProfileState& s = state();
  const std::string& render = s.groups[capture().renderGroup].name;
  const std::string& physics = s.groups[capture().physicsGroup].name;
  char expected[1024];
  std::snprintf(
      expected, sizeof expected,
      "{\"aggregateFrames\": 60, \"allGroups\": 0, \"allGroupsWord\": %llu, "
      "\"backgroundAlpha\": 2147483648, \"columnFlags\": 261, \"displayMode\": 1, "
      "\"foregroundAlpha\": 3221225472, \"graphs\": {\"1\": [\"Render\", \"Draw Scene\"], "
      "\"3\": [\"Physics\", \"Integrate Step\"]}, \"groups\": {\"%u\": \"%s\", \"%u\": \"%s\"}, "
      "\"referenceMs\": %s, \"spikeDisplay\": 1, \"threads\": {\"%u\": \"Worker\"}}\n",
      static_cast<unsigned long long>(uint64_t{s.allGroupsCompanion} << 32), capture().renderGroup,
      render.c_str(), capture().physicsGroup, physics.c_str(), "66.66000366210938",
      capture().workerLog->slot);
  EXPECT_EQ(result.output, expected);
}

// Bad files: each is left alone, and nothing outside its bytes is read
// (the bytes are also handed over in a buffer of exactly their size, so
// that AddressSanitizer sees a read past the end).
TEST_F(Presets, ABadFileChangesNothingAndIsReadOnlyInside) {
  const PresetFolder folder;
  chooseRenderSettings();
  MicroProfileSavePreset("Render");
  const std::string good = readBytes(folder.file("Render"));
  ASSERT_GT(good.size(), kMicroProfilePresetHeaderBytes);
  const uint32_t lastTimerWord = kMicroProfilePresetGraphTimerWords + 3;

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated header", good.substr(0, kMicroProfilePresetHeaderBytes - 1)});
  cases.push_back({"truncated names", good.substr(0, good.size() - 3)});
  std::string garbled(good.size(), '\0');
  for (size_t i = 0; i < garbled.size(); ++i) garbled[i] = static_cast<char>((i * 131 + 7) ^ 0x5a);
  cases.push_back({"garbled", garbled});
  std::string version = good;
  setWord(version, 1, 257);
  cases.push_back({"version 257", version});
  std::string pastEnd = good;
  setWord(pastEnd, kMicroProfilePresetGroupWords + capture().physicsGroup,
          static_cast<uint32_t>(good.size()));
  cases.push_back({"an offset past the end", pastEnd});
  std::string farPastEnd = good;
  setWord(farPastEnd, lastTimerWord, 0xfffffff0u);
  cases.push_back({"an offset far past the end", farPastEnd});
  std::string noNul = good;
  noNul.pop_back();  // the last name's NUL
  cases.push_back({"a name without its NUL", noNul});
  std::string tooLarge = good;
  tooLarge.resize(kMicroProfilePresetMaxFileBytes + 1, 'x');
  cases.push_back({"64 KiB + 1", tooLarge});
  std::string mode = good;
  setWord(mode, kMicroProfilePresetDisplayModeWord, 8);
  cases.push_back({"display mode 8", mode});
  std::string reference = good;
  setWord(reference, kMicroProfilePresetReferenceWord, 0x7fc00000u);  // NaN
  cases.push_back({"a reference that is no number", reference});

  capture().resetView();
  MicroProfileInitUi();
  graphTimer(2, capture().collide);
  state().displayMode.store(kMicroProfileModeDetailed);
  const PresetSettings before = PresetSettings::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(folder.file("Lighting"), c.bytes);
    MicroProfileLoadPreset("Lighting");
    EXPECT_TRUE(PresetSettings::now() == before);
    std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(MicroProfileApplyPreset(exact.get(), c.bytes.size()));
    EXPECT_TRUE(PresetSettings::now() == before);
  }

  // The bound is 64 KiB: a file of exactly that is read.
  std::string atBound = good;
  atBound.resize(kMicroProfilePresetMaxFileBytes, '\0');
  writeBytes(folder.file("Lighting"), atBound);
  MicroProfileLoadPreset("Lighting");
  EXPECT_EQ(state().displayMode.load(), kMicroProfileModeTimers);
}

// A missing file changes nothing either, and neither do a folder or a
// pipe at the name; the pipe is not waited on.
TEST_F(Presets, AMissingFileOrOneThatIsNoFileChangesNothing) {
  const PresetFolder folder;
  const PresetSettings before = PresetSettings::now();
  MicroProfileLoadPreset("Sound");
  EXPECT_TRUE(PresetSettings::now() == before);
  fs::create_directory(folder.file("Visibility"));
  MicroProfileLoadPreset("Visibility");
  ASSERT_TRUE(platform::testing::makeFifo(folder.file("AI")));
  MicroProfileLoadPreset("AI");
  EXPECT_TRUE(PresetSettings::now() == before);
}

// A thread name that two logs carry sets both flags; a graph slot naming
// a timer that does not exist stays empty and its earlier timer unmarked.
TEST_F(Presets, NamesMatchEveryLogAndOnlyExistingTimers) {
  const PresetFolder folder;
  MicroProfileThreadLog* twins[2];
  {
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    twins[0] = MicroProfileCreateThreadLog("Twin", Core::kThreadLogSmall);
    twins[1] = MicroProfileCreateThreadLog("twin", Core::kThreadLogSmall);
  }
  ASSERT_NE(twins[0], nullptr);
  ASSERT_NE(twins[1], nullptr);
  MicroProfileThreadPresetFlags()[twins[0]->slot] = 1;
  const uint32_t presentSlot = 2;
  graphTimer(presentSlot, capture().present);
  MicroProfileSavePreset("AI");
  std::string file = readBytes(folder.file("AI"));
  // The saved timer name becomes one no timer has ("Present" -> "Presenx").
  const uint32_t nameAt = wordOf(file, kMicroProfilePresetGraphTimerWords + presentSlot);
  ASSERT_EQ(file.compare(nameAt, 8, std::string("Present\0", 8)), 0);
  file[nameAt + 6] = 'x';
  writeBytes(folder.file("AI"), file);

  MicroProfileThreadPresetFlags()[twins[0]->slot] = 0;
  MicroProfileLoadPreset("AI");
  EXPECT_EQ(MicroProfileThreadPresetFlags()[twins[0]->slot], 1);
  EXPECT_EQ(MicroProfileThreadPresetFlags()[twins[1]->slot], 1);
  EXPECT_EQ(graph(presentSlot).timerIndex, -1);
  EXPECT_EQ(state().timers[timer(capture().present)].viewMark, 0);
}

// Saving replaces a link planted at the name; it never writes through it.
TEST_F(Presets, SavingReplacesALinkInsteadOfWritingThroughIt) {
  const PresetFolder folder;
  const ZVT::test::TempFolder elsewhere("zvt-presets-target");
  const std::string target = elsewhere.child("victim");
  writeBytes(target, "keep me");
  fs::create_symlink(target, folder.file("GPU"));
  MicroProfileSavePreset("GPU");
  EXPECT_EQ(readBytes(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder.file("GPU")));
  EXPECT_EQ(wordOf(readBytes(folder.file("GPU")), 0), kMicroProfilePresetMagic);
}

// --- Custom presets --------------------------------------------------------------------

class CustomPresets : public Presets {};

// The limits the callers were left to keep: a ninth preset, a token area
// past the store of 64 and a timer past a preset's capacity are refused.
TEST_F(CustomPresets, TheLimitsAreKeptByTheCalls) {
  char name[16];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(name, sizeof name, "set%d", i);
    EXPECT_EQ(MicroProfileGetCustomPreset(name), i);
  }
  EXPECT_EQ(MicroProfileGetCustomPreset("ninth"), -1);
  EXPECT_EQ(ui().customPresetCount, 8u);
  EXPECT_EQ(MicroProfileGetCustomPreset("SET3"), 3);  // found, case-insensitively

  MicroProfileCustomPresetBegin("set0", 40, 30, 1, 16.0f);
  MicroProfileCustomPresetBegin("set1", 25, 30, 1, 16.0f);  // 65 > 64
  EXPECT_EQ(ui().customTokensUsed, 40u);
  EXPECT_EQ(ui().customPresets[1].capacity, 0u);
  MicroProfileCustomPresetBegin("set1", 24, 30, 1, 16.0f);  // exactly full
  EXPECT_EQ(ui().customTokensUsed, 64u);
  MicroProfileCustomPresetBegin("set2", 1, 30, 1, 16.0f);
  EXPECT_EQ(ui().customPresets[2].tokens, nullptr);
  // Nor is a preset begun whose reference is no positive number.
  ui().customTokensUsed = 60;
  MicroProfileCustomPresetBegin("set3", 1, 30, 1, 0.0f);
  MicroProfileCustomPresetBegin("set3", 1, 30, 1, std::nanf(""));
  EXPECT_EQ(ui().customTokensUsed, 60u);
  EXPECT_EQ(ui().customPresets[3].tokens, nullptr);
  ui().customTokensUsed = 64;

  // A preset without an area takes no timer; one with an area as many as
  // it holds.
  MicroProfileCustomPresetAddTimer("set2", "Render", "Frame");
  EXPECT_EQ(ui().customPresets[2].timerCount, 0u);
  for (uint32_t i = 0; i < 30; ++i) MicroProfileCustomPresetAddTimer("set1", "Render", "Frame");
  EXPECT_EQ(ui().customPresets[1].timerCount, 24u);
  // set1's area ends the store: nothing was written past it.
  EXPECT_EQ(ui().customPresets[1].tokens + 24,
            ui().customTokenStore + kMicroProfileCustomTokenStore);
}

// A second Begin gives a new area, which holds no timers yet.
TEST_F(CustomPresets, ANewAreaStartsEmpty) {
  MicroProfileCustomPresetBegin("again", 4, 30, 1, 16.0f);
  for (int i = 0; i < 4; ++i) MicroProfileCustomPresetAddTimer("again", "Render", "Frame");
  MicroProfileCustomPresetBegin("again", 2, 30, 1, 16.0f);
  const MicroProfileCustomPreset& preset = ui().customPresets[0];
  EXPECT_EQ(preset.timerCount, 0u);
  EXPECT_EQ(preset.capacity, 2u);
  EXPECT_EQ(preset.tokens, ui().customTokenStore + 4);
  EXPECT_EQ(ui().customTokensUsed, 6u);
}

// Applying: the custom group mask, the aggregate, the reference and the
// first five timers in the graph slots with keys 0, 1, ...; an unknown
// timer is timer 0. Toggling twice leaves no preset active.
TEST_F(CustomPresets, ApplyingGraphsTheFirstFiveTimers) {
  graphTimer(4, capture().collide);
  MicroProfileCustomPresetBegin("Frame set", 8, 120, 5, 20.0f);
  MicroProfileCustomPresetAddTimer("frame SET", "Render", "Draw Scene");
  MicroProfileCustomPresetAddTimer("Frame set", "Physics", "Integrate Step");
  MicroProfileCustomPresetAddTimer("Frame set", "Render", "No Such Timer");
  MicroProfileCustomPresetAddTimer("Unknown set", "Render", "Frame");
  const MicroProfileCustomPreset& preset = ui().customPresets[0];
  ASSERT_EQ(preset.timerCount, 3u);
  EXPECT_EQ(preset.tokens[2], 0u);
  EXPECT_EQ(preset.groupMask,
            uint64_t{1} << capture().renderGroup | uint64_t{1} << capture().physicsGroup);

  MicroProfileToggleCustomPreset("Frame Set");
  EXPECT_EQ(ui().activeCustomPreset, 0);
  EXPECT_EQ(state().customGroupMask.load(), preset.groupMask);
  EXPECT_EQ(state().aggregateFrames, 120u);
  EXPECT_EQ(state().referenceTimeMs, 20.0f);
  EXPECT_FLOAT_EQ(state().referenceTimeMsInverse, 0.05f);
  EXPECT_EQ(graph(0).timerIndex, static_cast<int32_t>(timer(capture().drawScene)));
  EXPECT_EQ(graph(1).timerIndex, static_cast<int32_t>(timer(capture().integrate)));
  EXPECT_EQ(graph(2).timerIndex, 0);
  for (uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(graph(slot).key, slot);
  EXPECT_EQ(graph(3).timerIndex, -1);
  EXPECT_EQ(graph(4).timerIndex, -1);
  EXPECT_EQ(state().timers[timer(capture().collide)].viewMark, 0);
  EXPECT_EQ(state().timers[timer(capture().drawScene)].viewMark, 1);

  MicroProfileToggleCustomPreset("frame set");
  EXPECT_EQ(ui().activeCustomPreset, -1);
  EXPECT_EQ(state().customGroupMask.load(), 0u);
  MicroProfileEnableCustomPreset("Frame set");
  EXPECT_EQ(ui().activeCustomPreset, 0);
  MicroProfileToggleCustomPreset("not there");
  EXPECT_EQ(ui().activeCustomPreset, -1);
}

// Names are kept to 63 characters, and a longer name finds what was kept.
TEST_F(CustomPresets, LongNamesFindTheirCutName) {
  const std::string longName(80, 'n');
  const int32_t index = MicroProfileGetCustomPreset(longName.c_str());
  ASSERT_EQ(index, 0);
  EXPECT_EQ(std::strlen(ui().customPresets[0].name), 63u);
  EXPECT_EQ(MicroProfileFindCustomPreset(longName.c_str()), 0);
  EXPECT_EQ(MicroProfileGetCustomPreset(longName.c_str()), 0);
  EXPECT_EQ(ui().customPresetCount, 1u);
}

}  // namespace
}  // namespace ZVT::Profiler::UiTest
