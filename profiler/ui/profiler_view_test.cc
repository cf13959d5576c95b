// tools/profiler-view end to end: its scripted PNG shots read back by an
// independent image reader, and its window under a virtual X server driven
// by real X input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/eventually_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/gui/xvfb_test_util.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"

namespace {

namespace vpt = ZVT::platform::testing;
namespace vgt = ZVT::gui::testing;

const std::string kProfilerView =
    std::string(ZVT_BINARY_DIR) + "/tools/profiler-view/profiler-view";
const std::string kPictureChecker =
    std::string(ZVT_SOURCE_DIR) + "/tools/profiler-view/check_pictures.py";

// One shot per display mode, the frame strip of 40 frames at two pixels a
// bar, a graphed timer shown alone in the Hidden mode, and the Detailed
// mode's search bar opened with Ctrl+F and typed into.
constexpr char kShotsScript[] = R"(# the frame strip after 40 frames
0 mode 4
40 shot frame-strip
41 mode 0
42 shot mode-0
43 mode 1
44 shot mode-1
45 mode 2
46 shot mode-2
47 mode 3
48 shot mode-3
49 mode 4
50 shot mode-4
51 mode 5
52 shot mode-5
53 mode 6
54 shot mode-6
55 mode 7
56 shot mode-7
57 mode 5
57 graph Workload Physics Step
80 shot graph
81 mode 2
82 key f ctrl
83 text Step
86 shot search
)";

TEST(ProfilerViewTest, ScriptedShotsReadBackInAnIndependentReader) {
  const ZVT::test::TempFolder folder("zvt-profiler-view");
  const std::string script = folder.child("shots.txt");
  ASSERT_TRUE(vpt::writeTextFile(script, kShotsScript));
  const std::string out = folder.child("out");
  const vpt::ProgramResult run = vpt::runProgram(
      {kProfilerView, "--out", out, "--frames", "87", "--script", script, "--size", "1066x600"}, "",
      60000);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // Debian's interpreter, which has Debian's image module.
  const vpt::ProgramResult check =
      vpt::runProgram({"/usr/bin/python3", kPictureChecker, out}, "", 60000);
  EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;
  EXPECT_EQ(check.output.find("FAIL"), std::string::npos) << check.output;
  for (const char* seen : {"mode 7: the menu bar", "frame-strip bars follow", "is in the graph box",
                           "the search text is drawn"})
    EXPECT_NE(check.output.find(seen), std::string::npos) << seen << "\n" << check.output;
}

TEST(ProfilerViewTest, AScriptThatCannotBeReadIsRefusedWithTheLine) {
  const ZVT::test::TempFolder folder("zvt-profiler-view");
  const std::string script = folder.child("bad.txt");
  ASSERT_TRUE(vpt::writeTextFile(script, "0 move 1 2\n3 juggle 4\n"));
  const vpt::ProgramResult run = vpt::runProgram(
      {kProfilerView, "--out", folder.child("out"), "--frames", "2", "--script", script}, "",
      30000);
  EXPECT_EQ(run.exitCode, 64);
  EXPECT_NE(run.errors.find("bad.txt:2"), std::string::npos) << run.errors;
  // Without frames or a folder there is nothing to do.
  EXPECT_EQ(vpt::runProgram({kProfilerView, "--frames", "2"}, "", 30000).exitCode, 64);
}

// The tool in a window of its own X server, its output read line by line.
class ProfilerViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "Xvfb did not start";
    vpt::Pipe pipe = vpt::makePipe();
    ASSERT_TRUE(pipe.read);
    vpt::ChildOptions options;
    options.stdoutFd = pipe.write.get();
    options.killWithParent = true;
    pid_ = vpt::startProcess({kProfilerView, "--window", "--out", folder_.path()}, options);
    pipe.write.reset();
    ASSERT_GT(pid_, 0);
    output_ = std::move(pipe.read);
    const std::string line = vpt::readLineWithin(output_.get(), 20000);
    ASSERT_EQ(line.rfind("window ", 0), 0u) << line;
    xid_ = std::stoul(line.substr(7));
    ASSERT_NE(xid_, 0u);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      EXPECT_EQ(vpt::waitChild(pid_, 10000), 0) << "the tool did not end on SIGTERM";
    }
  }

  vgt::Screenshot shot() const { return vgt::Screenshot::ofWindow(xid_); }

  // A shot once `seen` holds for it (10 s at most), else the last one.
  template <class Seen>
  vgt::Screenshot shotWhen(Seen&& seen) const {
    vgt::Screenshot s;
    ZVT::test::eventually(
        [&] {
          s = shot();
          return s.valid() && seen(s);
        },
        10.0, 50);
    return s;
  }

  static std::vector<vgt::Pixel> row(const vgt::Screenshot& s, int y) {
    std::vector<vgt::Pixel> pixels;
    for (int x = 0; x < s.width(); ++x) pixels.push_back(s.at(x, y));
    return pixels;
  }

  vgt::Xvfb server_;
  ZVT::test::TempFolder folder_{"zvt-profiler-view"};
  int pid_ = -1;
  ZVT::platform::ScopedFd output_;
  unsigned long xid_ = 0;
};

TEST_F(ProfilerViewWindowTest, RealInputReachesTheProfilerAndTheScreenShowsItsPicture) {
  const vgt::Pixel bar{0x31, 0x31, 0x31};
  // The first frames are on screen: the menu bar between its title and
  // the first menu.
  const auto barShown = [&](const vgt::Screenshot& s) { return s.at(85, 5) == bar; };
  ASSERT_TRUE(barShown(shotWhen(barShown))) << "no menu bar on screen";
  // The Mode menu's list (titles from x 96, items 9 pixels apart from y 9)
  // opens under the pointer: its box covers the frame strip there.
  ASSERT_TRUE(vgt::xdotool({"mousemove", "100", "4"}));
  const auto listOpen = [&](const vgt::Screenshot& s) { return s.at(170, 50) == bar; };
  const vgt::Screenshot open = shotWhen(listOpen);
  EXPECT_TRUE(listOpen(open)) << "the Mode list did not open: " << open.valid() << " "
                              << open.at(170, 50);
  ASSERT_TRUE(vgt::xdotool({"mousemove", "100", "13"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(vgt::xdotool({"click", "1"}));
  // Detailed: below the strip the time grid's alternating bands.
  ASSERT_TRUE(vgt::xdotool({"mousemove", "400", "300"}));
  const auto gridShown = [&](const vgt::Screenshot& s) {
    std::set<std::tuple<int, int, int>> seen;
    for (const vgt::Pixel& p : row(s, 580)) seen.insert({p.red, p.green, p.blue});
    return seen.size() >= 2;
  };
  const vgt::Screenshot before = shotWhen(gridShown);
  ASSERT_TRUE(gridShown(before)) << "no grid in the Detailed mode";
  // The grid is laid out from the newest frame: it stands still while the
  // frames go on, and moves when the wheel zooms.
  const std::vector<vgt::Pixel> grid = row(before, 580);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vgt::xdotool({"click", "5"}));
  const vgt::Screenshot zoomed =
      shotWhen([&](const vgt::Screenshot& s) { return row(s, 580) != grid; });
  EXPECT_NE(row(zoomed, 580), grid) << "the wheel did not move the grid";

  // Ctrl+F opens the search bar at (10, 63); the typed text shows in it.
  ASSERT_TRUE(vgt::xdotool({"windowfocus", "--sync", std::to_string(xid_), "key", "ctrl+f"}));
  ASSERT_TRUE(vgt::xdotool({"type", "--delay", "50", "Step"}));
  const auto searchShown = [](const vgt::Screenshot& s) {
    int yellow = 0;
    for (int y = 63; y < 79; ++y)
      for (int x = 10; x < 10 + 14 * 6 + 8; ++x)
        if (s.at(x, y) == vgt::Pixel{255, 255, 0}) ++yellow;
    // "Search: Step_" is 13 characters of yellow text.
    return yellow > 13 * 8;
  };
  EXPECT_TRUE(searchShown(shotWhen(searchShown))) << "no search text at (10, 63)";

  // Held, the picture on screen is the one the tool writes, pixel for pixel.
  ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  const std::string held = vpt::readLineWithin(output_.get(), 10000);
  ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
  std::string path = held.substr(5);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  int difference = 256;
  ZVT::test::eventually(
      [&] {
        difference = vgt::differenceFromPng(shot(), 0, 0, path, vgt::Pixel{0, 0, 0});
        return difference == 0;
      },
      10.0, 100);
  EXPECT_EQ(difference, 0) << "the screen differs from " << path;
}

}  // namespace
