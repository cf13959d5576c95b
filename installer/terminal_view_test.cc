/*
 * Exercises the terminal view in three settings: on a real terminal inside tmux, in a forked child
 * that has no terminal, and in this process with a path that does not open. In the tmux tests the
 * session starts this same program again and passes it a role through the environment. The child
 * writes its milestones to a result file, while the test polls that file and the captured screen.
 * Tests must wait for a milestone or a prompt before they send keys, because the child starts on
 * its own time.
 */
#include "installer/terminal_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "installer/custom_ui.h"
#include "platform/process/child_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace pt = ZVT::platform::testing;
using namespace std::chrono_literals;

// --- The view on a terminal of its own, run in tmux --------------------------

constexpr char kRoleVariable[] = "ZVT_TERMINAL_VIEW_ROLE";
// Holds the path of the file the child reports to. The reports need a channel apart from the
// terminal, since the screen itself is what the tests examine.
constexpr char kResultVariable[] = "ZVT_TERMINAL_VIEW_RESULT";

// Opens the file anew for every line in append mode, so earlier milestones stay in place, and the
// line is flushed before the call returns to the child.
void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

// The program tmux runs: this test program again, running only this test,
// told its part by the environment. It reports to the result file.
TEST(TerminalViewChild, DISABLED_Run) {
  // The two variables are set by TmuxSession. A run that enables disabled tests without them stops
  // at the assertions below instead of opening the terminal.
  const char* role = std::getenv(kRoleVariable);
  const char* result = std::getenv(kResultVariable);
  ASSERT_NE(role, nullptr);
  ASSERT_NE(result, nullptr);
  TerminalView view;
  ASSERT_TRUE(view.hasTerminal());
  // Quitting the loop from the handler lets runMainLoop() below return, so a cancelled child
  // writes "cancelled" and then "done".
  view.setCancelHandler([&] {
    appendLine(result, "cancelled");
    view.quitMainLoop();
  });
  view.showProgressPanel("PlayerInstaller");
  view.setProgress(50);
  const std::string part = role;
  if (part == "alert") {
    // CustomUI is given the address of a local, so the view is taken out again before the return
    // destroys it.
    CustomUI::setView(&view);
    const int response =
        CustomUI::showAlertPanel("Something needs you.", "Pick one", "Close", "Retry", "Learn More",
                                 "https://help.zorvat.com/hc/articles/1", 80, 1);
    CustomUI::setView(nullptr);
    appendLine(result, "response " + std::to_string(response));
    return;
  }
  // Comes after setProgress(50), so the child has had a percentage to show before it changes to
  // the moving block.
  if (part == "indeterminate") view.setIndeterminate(true);
  appendLine(result, "ready");
  // Ends the loop after 20 seconds if no cancel did, so that a child nobody stops still finishes.
  // The thread is detached because joining it would hold a cancelled child for the rest of that
  // time.
  std::thread bound([&] {
    std::this_thread::sleep_for(20s);
    view.quitMainLoop();
  });
  bound.detach();
  view.runMainLoop();
  appendLine(result, "done");
}

// A tmux server of its own, 100 by 30, running the child in one role. Its
// socket is in the session's folder (-S), so that tmux makes no folder of
// its own under /tmp.
class TmuxSession {
 public:
  // Initialises folder_ before socket_, in the order they are declared, because the socket's path
  // is derived from the folder.
  explicit TmuxSession(const std::string& role)
      : folder_("zvt-tmux"), socket_(folder_.child("socket")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // tmux hands this one string to a shell, which applies the two assignments and the
    // redirection; exec then replaces the shell with the test program. With both output streams
    // sent to a file, the pane shows what the view writes to the terminal itself and no gtest
    // output. The paths stand in single quotes, so they must not contain one.
    const std::string command = std::string(kRoleVariable) + "=" + role + " " + kResultVariable +
                                "='" + resultPath() + "' exec '" + self +
                                "' --gtest_filter=TerminalViewChild.DISABLED_Run "
                                "--gtest_also_run_disabled_tests >'" +
                                folder_.child("out") + "' 2>&1";
    // An empty configuration keeps the user's own tmux settings out, and -d lets the command
    // return without attaching. Exit code 0 tells that the session was made, not that the child
    // got anywhere, which is why the tests go on to wait for the result file or the screen.
    started_ = pt::runProgram({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                               "100", "-y", "30", command})
                   .exitCode == 0;
  }
  // Runs before the members are destroyed, so the socket's folder still exists when the server is
  // told to stop.
  ~TmuxSession() { pt::runProgram({"tmux", "-S", socket_, "kill-server"}); }

  bool started() const { return started_; }
  std::string resultPath() const { return folder_.child("result"); }
  std::string result() const { return pt::readTextFile(resultPath()); }
  std::string childOutput() const { return pt::readTextFile(folder_.child("out")); }
  std::string screen() const {
    return pt::runProgram({"tmux", "-S", socket_, "capture-pane", "-p"}).output;
  }
  // tmux reads the argument as a key name where it is one, so "C-c" arrives as Ctrl-C and "2" as
  // the digit.
  void sendKeys(const std::string& keys) const {
    pt::runProgram({"tmux", "-S", socket_, "send-keys", keys});
  }
  bool waitForResult(const std::string& text) const {
    return ZVT::test::eventually([&] { return result().find(text) != std::string::npos; }, 15.0,
                                 20);
  }
  // Polls because the child's drawing and the test's capture are not synchronised; one capture
  // could come too early.
  bool waitForScreen(const std::string& text) const {
    return ZVT::test::eventually([&] { return screen().find(text) != std::string::npos; }, 15.0,
                                 20);
  }

 private:
  ZVT::test::TempFolder folder_;
  std::string socket_;
  bool started_ = false;
};

TEST(TerminalViewInTmux, ShowsTheProgressLine) {
  TmuxSession tmux("progress");
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.waitForResult("ready")) << tmux.childOutput();
  // 50 percent of 30 cells gives 15 filled and 15 empty. The number is padded to three places
  // after one space, hence two spaces before 50.
  const std::string line = "[" + std::string(15, '#') + std::string(15, '.') + "]  50%";
  EXPECT_TRUE(tmux.waitForScreen(line)) << tmux.screen();
}

TEST(TerminalViewInTmux, TheBlockMovesWhileIndeterminate) {
  TmuxSession tmux("indeterminate");
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.waitForResult("ready")) << tmux.childOutput();
  // The child had set 50 percent earlier, so a missing percent sign shows that the mode replaced
  // the number. Any later capture that differs from this one then counts as movement.
  const std::string first = tmux.screen();
  EXPECT_EQ(first.find("%"), std::string::npos) << first;
  EXPECT_TRUE(ZVT::test::eventually([&] { return tmux.screen() != first; }, 5.0, 20)) << first;
}

TEST(TerminalViewInTmux, AnAlertIsAnsweredByTheDigitOfItsButton) {
  TmuxSession tmux("alert");
  ASSERT_TRUE(tmux.started());
  // The alert role does not report "ready", so the prompt on the screen is the sign that keys can
  // be sent.
  ASSERT_TRUE(tmux.waitForScreen("Press 1-2")) << tmux.screen() << tmux.childOutput();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("Pick one"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Something needs you."), std::string::npos) << screen;
  // Of the three titles passed, "Learn More" appears with its link and gets no number, which
  // leaves the digits 1 and 2.
  EXPECT_NE(screen.find("Learn More: https://help.zorvat.com/hc/articles/1"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("1) Close"), std::string::npos) << screen;
  EXPECT_NE(screen.find("2) Retry"), std::string::npos) << screen;
  // A key that names no button is ignored.
  tmux.sendKeys("7");
  // Answers with the second button, whose response is 1001. Had the 7 been taken as an answer, a
  // different response would have been reported.
  tmux.sendKeys("2");
  EXPECT_TRUE(tmux.waitForResult("response 1001")) << tmux.result() << tmux.childOutput();
}

TEST(TerminalViewInTmux, CtrlCCallsTheCancelHandler) {
  TmuxSession tmux("cancel");
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.waitForResult("ready")) << tmux.childOutput();
  tmux.sendKeys("C-c");
  EXPECT_TRUE(tmux.waitForResult("cancelled")) << tmux.result() << tmux.childOutput();
  // The process went on: the handler ended its loop, not the signal.
  EXPECT_TRUE(tmux.waitForResult("done")) << tmux.result();
}

// --- Without a terminal ---------------------------------------------------

TEST(TerminalViewWithoutTerminal, ShowsNothingAndAlertsAnswerTheirFirstButton) {
  const ZVT::test::TempFolder folder("zvt-notty");
  const std::string outPath = folder.child("out");
  ASSERT_TRUE(pt::writeTextFile(outPath, ""));
  // Forks so that giving up the terminal affects the child alone. The lambda's return value is the
  // child's exit code: 90, 92, 93 and 94 tell the parent which step failed, and 0 means that all
  // of them passed.
  const int pid = pt::forkChild([&] {
    if (!pt::detachFromTerminalInto(outPath)) return 90;
    TerminalView view;
    if (view.hasTerminal()) return 92;
    view.showProgressPanel("PlayerInstaller");
    view.setProgress(40);
    view.setIndeterminate(true);
    view.openUrl("https://help.zorvat.com/hc/articles/203312880");
    AlertRequest alert{"Title", "Message", {"Close", "Retry"}, std::nullopt};
    if (view.runAlert(alert) != kAlertFirstButtonReturn) return 93;
    CustomUI::setView(&view);
    const int response = CustomUI::showNetworkErrorPanel();
    CustomUI::setView(nullptr);
    view.closeProgressPanel();
    return response == kAlertFirstButtonReturn ? 0 : 94;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 10000)), 0);
  // The child's output file must still be empty after the panel, link and alert calls, since the
  // view keeps out of the standard streams.
  EXPECT_EQ(pt::readTextFile(outPath), "");
}

// --- The line itself ----------------------------------------------------------

TEST(TerminalViewLine, ProgressIsClampedAndTheBlockSweepsInOnePointTwoSeconds) {
  // No terminal is opened here, yet progressLine() still builds its text. The elapsed time is
  // passed in, so the checks depend on no clock.
  TerminalView view("/nonexistent/tty");
  view.setProgress(250);
  EXPECT_EQ(view.progressLine(0s), "[" + std::string(30, '#') + "] 100%");
  view.setProgress(-5);
  EXPECT_EQ(view.progressLine(0s), "[" + std::string(30, '.') + "]   0%");
  view.setIndeterminate(true);
  const std::string start = view.progressLine(0s);
  EXPECT_EQ(start, "[" + std::string(30, '.') + "]     ");  // the block is left of the bar
  const std::string middle = view.progressLine(0.6s);
  // Index 0 is the opening bracket, so index 14 is the fourteenth cell of the bar, halfway through
  // a sweep of 1.2 seconds.
  EXPECT_EQ(middle.find("###"), 14u) << middle;
  // 1.8 is 1.2 + 0.6, so the block is back where it stood at 0.6.
  EXPECT_EQ(view.progressLine(1.8s), middle);  // one sweep later
  // Switching on again changes nothing; off again starts at 0.
  view.setIndeterminate(true);
  EXPECT_EQ(view.progressLine(0.6s), middle);
  // A value set while the block moves does not survive the switch back: the line shows 0%, not
  // 60%.
  view.setProgress(60);
  view.setIndeterminate(false);
  EXPECT_EQ(view.progressLine(0s), "[" + std::string(30, '.') + "]   0%");
}

TEST(TerminalViewLine, TextIsMeasuredInCharacters) {
  TerminalView view("/nonexistent/tty");
  EXPECT_EQ(view.measureText("Learn More", 200).width, 10);
  EXPECT_EQ(view.measureText("Learn More", 200).height, 1);
  // The first letter takes two bytes in UTF-8, so counting bytes would give 12.
  EXPECT_EQ(view.measureText("Überweisung", 200).width, 11);
  // 25 characters at 10 to a line fill two lines and leave 5 for a third.
  EXPECT_EQ(view.measureText(std::string(25, 'x'), 10).height, 3);
}

}  // namespace
