/*
 * Exercises the window view on a virtual X display, with the nibs and images from the source tree.
 * One Xvfb and one toolkit start serve the whole fixture, and the tests pump events themselves
 * unless they run the main loop. Results are read from captured log lines, widget state and
 * screenshot pixels, while xdotool supplies real pointer input. The case without a display needs a
 * process of its own, so the test program starts itself again with the display variables removed.
 */
#include "installer/gtk_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "installer/custom_ui.h"
#include "installer/system_services.h"
#include "installer/terminal_view.h"
#include "platform/gui/gui.h"
#include "platform/gui/lsan_test_util.h"
#include "platform/gui/xvfb_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace gt = ZVT::gui::testing;
namespace pt = ZVT::platform::testing;
using gt::Pixel;

const std::string kResources = std::string(ZVT_SOURCE_DIR) + "/installer/resources";

// Records the outlets it is given.
class RecordingOwner : public MacUtil::NibOwner {
 public:
  std::vector<std::string> outlets;
  // This name turns up in the expected messages as "for instance of Installer".
  std::string nibOwnerClassName() const override { return "Installer"; }
  void connectOutlet(const std::string& name, const ZVT::gui::ObjectRef&) override {
    outlets.push_back(name);
  }
};

class GtkViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new gt::Xvfb();
    // Only recorded here; SetUp asserts it, so that each test of the fixture fails with a clear
    // message when the display or toolkit is absent.
    ready_ = xvfb_->running() && ZVT::gui::initialize();
  }
  static void TearDownTestSuite() { delete xvfb_; }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "Xvfb or the toolkit did not start";
    // Set anew for each test, since the nib loading test points it at a temporary folder.
    MacUtil::setNibFolder(kResources);
  }

  // Handles events for the whole time given, even when none are pending. No main loop runs in most
  // tests, so without this nothing would be drawn and no input would arrive.
  static void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ZVT::gui::processPendingEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static gt::Xvfb* xvfb_;
  static bool ready_;
};

gt::Xvfb* GtkViewTest::xvfb_ = nullptr;
bool GtkViewTest::ready_ = false;

// "LEVEL MacUtil::loadNibNamed [Line n] text" with any line number.
::testing::AssertionResult logged(const std::string& log, const std::string& level,
                                  const std::string& text) {
  const std::string prefix = level + " MacUtil::loadNibNamed [Line ";
  // The same prefix can occur many times, so each occurrence is tried until one has a purely
  // numeric line number and the wanted text. The newline is part of the comparison, so a longer
  // message that merely starts with the text doesn't match.
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t close = log.find("] ", at);
    const std::string number = log.substr(at + prefix.size(), close - at - prefix.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
        log.compare(close + 2, text.size() + 1, text + "\n") == 0)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no \"" << level << " … " << text << "\" in:\n" << log;
}

TEST_F(GtkViewTest, NibLoadingConnectsOutletsAndLogsEachOutcome) {
  const ZVT::test::TempFolder folder("zvt-nib");
  ASSERT_TRUE(
      pt::writeTextFile(folder.child("Other.ui"),
                        "<interface><object class=\"GtkLabel\" id=\"label\"/></interface>"));
  // A class the toolkit does not know fails the whole file.
  ASSERT_TRUE(
      pt::writeTextFile(folder.child("Broken.ui"),
                        "<interface><object class=\"NoSuchWidget\" id=\"x\"/></interface>"));
  // Collects the outlets of all the loads below. Only the two shipped nibs supply the four names
  // checked at the end, hence a count of 2 for each.
  RecordingOwner owner;

  ::testing::internal::CaptureStderr();
  const ZVT::gui::ObjectRef panel = MacUtil::loadNibNamed("PlayerInstaller", "CustomPanel", &owner);
  const ZVT::gui::ObjectRef asWindow =
      MacUtil::loadNibNamed("VantryInstaller", "GtkWindow", &owner);
  EXPECT_FALSE(MacUtil::loadNibNamed("PlayerInstaller", "CustomPanel", nullptr));
  EXPECT_FALSE(MacUtil::loadNibNamed("Missing", "CustomPanel", &owner));
  // The path would lead back to an existing nib, so the refusal is due to the form of the name and
  // not to a missing file.
  EXPECT_FALSE(MacUtil::loadNibNamed("../resources/PlayerInstaller", "CustomPanel", &owner));
  MacUtil::setNibFolder(folder.path());
  EXPECT_FALSE(MacUtil::loadNibNamed("Broken", "CustomPanel", &owner));
  // This file loads, but holds just a label, so the message differs from that of a file that fails
  // to load.
  EXPECT_FALSE(MacUtil::loadNibNamed("Other", "CustomPanel", &owner));
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(panel);
  EXPECT_EQ(panel.className(), "CustomPanel");
  // A subclass counts as the class asked for.
  EXPECT_EQ(asWindow.className(), "CustomPanel");
  EXPECT_TRUE(logged(log, "INFO", "found the object with class name CustomPanel"));
  EXPECT_TRUE(logged(log, "ERROR", "The owner instance of the NIB CANNOT be nil."));
  EXPECT_TRUE(logged(log, "ERROR", "Failed to load NIB Missing for instance of Installer."));
  EXPECT_TRUE(logged(log, "ERROR",
                     "Failed to load NIB ../resources/PlayerInstaller for instance of Installer."));
  EXPECT_TRUE(logged(log, "ERROR", "Failed to load NIB Broken for instance of Installer."));
  EXPECT_TRUE(logged(log, "ERROR", "Failed to find objects of CustomPanel in NIB Other."));
  // Both shipped nibs give the flow its four outlets.
  for (const char* outlet : {"progressPanel", "progressBar", "progressView", "cancelButton"})
    EXPECT_EQ(std::count(owner.outlets.begin(), owner.outlets.end(), outlet), 2) << outlet;
  // No GtkView owns these two panels, so the test has to close them itself.
  ZVT::gui::runOnGuiThread([&] {
    ZVT::gui::Panel(panel).close();
    ZVT::gui::Panel(asWindow).close();
  });
}

// The shipped panels in the colours the flow gives them.
struct PanelCase {
  const char* nib;
  InstallerColor panel;
  Pixel panelPixel;
};

TEST_F(GtkViewTest, TheShippedPanelsShowTheirColoursAndTheBar) {
  // The colour fractions are chosen to land on whole bytes: 0.2 of 255 is 51, and 95 / 255.0 gives
  // 95 again.
  const PanelCase cases[] = {
      {"PlayerInstaller", {0.2, 95 / 255.0, 1.0, 1.0}, {51, 95, 255}},
      {"VantryInstaller", {0, 0, 0, 1}, {0, 0, 0}},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.nib);
    GtkView view;
    ASSERT_TRUE(view.showProgressPanel(c.nib));
    view.setPanelColor(c.panel);
    view.setProgressColors({1, 1, 1, 1}, {48 / 255.0, 50 / 255.0, 59 / 255.0, 1});
    view.setProgress(50);
    settle(300);
    const gt::Screenshot shot = gt::Screenshot::ofWindow(view.progressPanel().xid());
    ASSERT_TRUE(shot.valid());
    EXPECT_EQ(shot.width(), 420);
    EXPECT_EQ(shot.at(5, 5), c.panelPixel);
    // The bar: 320 by 8 at (30, 56); the left half white.
    EXPECT_EQ(shot.at(31, 60), (Pixel{255, 255, 255}));
    // Half of 320 is 160, so the fill ends at x = 190. The samples at 188 and 192 lie two pixels
    // to either side, clear of the edge itself.
    EXPECT_EQ(shot.at(188, 60), (Pixel{255, 255, 255}));
    EXPECT_EQ(shot.at(192, 60), (Pixel{48, 50, 59}));
    EXPECT_EQ(shot.at(348, 60), (Pixel{48, 50, 59}));
    view.closeProgressPanel();
    settle(50);
  }
}

TEST_F(GtkViewTest, TheCancelButtonCallsTheHandlerAndHoversWithItsOnImage) {
  GtkView view;
  ASSERT_TRUE(view.showProgressPanel("PlayerInstaller"));
  int cancels = 0;
  view.setCancelHandler([&] { ++cancels; });
  view.setCancelButtonImageName("cancel");
  settle(300);
  EXPECT_EQ(view.cancelButton().shownImage(), "cancel.png");
  const unsigned long xid = view.progressPanel().xid();
  // Relative to the panel's window: the button starts at (370, 48), so this is 12 pixels inside it
  // both ways.
  ASSERT_TRUE(gt::xdotool({"mousemove", "--window", std::to_string(xid), "382", "60"}));
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return view.cancelButton().shownImage() == "cancel-ON.png";
  }));
  // Clicks where the pointer already is, so the move above has to come first.
  ASSERT_TRUE(gt::xdotool({"click", "1"}));
  // The click arrives through the X server at some later moment; settle handles it on this thread,
  // which is why a plain int is enough for the counter.
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return cancels == 1;
  }));
  // Takes the pointer off the panel, so that a later one doesn't open in its hover state.
  ASSERT_TRUE(gt::xdotool({"mousemove", "700", "550"}));
}

// A process's first panel: the toolkit's image folder is not the bundle's
// yet. The button's own image shows from the first frame, before the
// pointer ever passes over it.
TEST_F(GtkViewTest, TheCancelButtonShowsItsImageBeforeAnyPointerMotion) {
  const PanelCase cases[] = {
      {"PlayerInstaller", {0.2, 95 / 255.0, 1.0, 1.0}, {51, 95, 255}},
      {"VantryInstaller", {0, 0, 0, 1}, {0, 0, 0}},
  };
  // A folder without images: the button's picture can appear only if showing the panel brings the
  // toolkit to the right folder.
  const ZVT::test::TempFolder elsewhere("zvt-no-images");
  ASSERT_TRUE(gt::xdotool({"mousemove", "700", "550"}));
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.nib);
    // Repeated for each nib, because showing the previous panel may have changed the folder.
    ZVT::gui::setResourceFolder(elsewhere.path());
    GtkView view;
    ASSERT_TRUE(view.showProgressPanel(c.nib));
    view.setPanelColor(c.panel);
    settle(300);
    const gt::Screenshot shot = gt::Screenshot::ofWindow(view.progressPanel().xid());
    ASSERT_TRUE(shot.valid());
    EXPECT_EQ(view.cancelButton().shownImage(), "cancel.png");
    // The button sits at (370, 48) in the panel.
    EXPECT_LE(gt::differenceFromPng(shot, 370, 48, kResources + "/cancel.png", c.panelPixel), 8);
    view.closeProgressPanel();
    settle(50);
  }
}

TEST_F(GtkViewTest, CallsFromAnotherThreadRunOnTheToolkitsThread) {
  GtkView view;
  ASSERT_TRUE(view.showProgressPanel("VantryInstaller"));
  std::thread worker([&] {
    view.setIndeterminate(true);
    view.setProgress(30);  // ignored while indeterminate
    view.quitMainLoop();
  });
  // The loop has to run before the join: this is the toolkit's thread, and the worker's calls are
  // carried out here. The worker asks for the end last, after both changes to the bar.
  view.runMainLoop();
  worker.join();
  EXPECT_TRUE(view.progressBar().indeterminate());
  EXPECT_TRUE(view.progressBar().animating());
  // Percent goes in and a fraction comes out: 30 reads back as 0.3, although the bar stays
  // indeterminate.
  EXPECT_EQ(view.progressBar().progress(), 0.3);
}

TEST_F(GtkViewTest, TheLearnMoreLinkIsMeasuredInTheInterfaceFont) {
  GtkView view;
  const InstallerSize size = view.measureText("Learn More", 200);
  // The bounds are loose because the interface font differs between machines; the upper one is the
  // width limit passed in.
  EXPECT_GT(size.width, 20);
  EXPECT_LT(size.width, 200);
  EXPECT_GT(size.height, 5);
}

TEST_F(GtkViewTest, WithADisplayTheFactoryMakesTheWindowView) {
  const std::unique_ptr<InstallerView> view = makeInstallerView();
  EXPECT_NE(dynamic_cast<GtkView*>(view.get()), nullptr);
}

// Run as a program of its own, without a display.
TEST(InstallerViewChild, DISABLED_FactoryWithoutDisplay) {
  // The DISABLED_ prefix keeps this out of normal runs, where a display may exist. The test below
  // enables it by flag in a child process.
  const std::unique_ptr<InstallerView> view = makeInstallerView();
  EXPECT_NE(dynamic_cast<TerminalView*>(view.get()), nullptr);
}

TEST(InstallerViewFactory, WithoutADisplayTheFactoryMakesTheTerminalView) {
  // The link is resolved here, in the parent, because "/proc/self/exe" would name another program
  // once env runs.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pt::ProgramResult result =
      pt::runProgram({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", self,
                      "--gtest_filter=InstallerViewChild.DISABLED_FactoryWithoutDisplay",
                      "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  // The exit code alone is not enough: a filter that matches no test can also end with 0, so the
  // summary has to show that one test ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
