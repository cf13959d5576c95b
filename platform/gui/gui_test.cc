#include "platform/gui/gui.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/builder_file.h"
#include "platform/gui/lsan_test_util.h"
#include "platform/gui/xvfb_test_util.h"
#include "platform/gui/widgets.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace gt = ZVT::gui::testing;
namespace pt = ZVT::platform::testing;
using gt::Pixel;
using gt::Screenshot;

// The panel of the tests: 400 by 100 at the screen's corner, a bar of 300
// by 20 at (20, 20) and the button (24 by 24) at (340, 20).
constexpr char kPanelUi[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <object class="CustomPanel" id="progressPanel">
    <property name="default-width">400</property>
    <property name="default-height">100</property>
    <child>
      <object class="GtkFixed" id="progressView">
        <child>
          <object class="ProgressBar" id="progressBar">
            <property name="width-request">300</property>
            <property name="height-request">20</property>
          </object>
          <packing><property name="x">20</property><property name="y">20</property></packing>
        </child>
        <child>
          <object class="CustomImageButton" id="cancelButton">
            <property name="image-name">Close</property>
          </object>
          <packing><property name="x">340</property><property name="y">20</property></packing>
        </child>
      </object>
    </child>
  </object>
  <object class="GtkLabel" id="spare"><property name="label">x</property></object>
</interface>
)";

const Pixel kRed{255, 0, 0}, kGreen{0, 255, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new gt::Xvfb();
    folder_ = new ZVT::test::TempFolder("zvt-gui");
    ready_ = xvfb_->running() && ZVT::gui::initialize() &&
             gt::makeSolidPng(folder_->child("Close.png"), "#ff0000", 24, 24) &&
             gt::makeSolidPng(folder_->child("Close-ON.png"), "#00ff00", 24, 24) &&
             pt::writeTextFile(folder_->child("panel.ui"), kPanelUi);
    ZVT::gui::setResourceFolder(folder_->path());
  }
  static void TearDownTestSuite() {
    // The server stays for the rest of the process: the toolkit keeps its
    // connection to the end, and the loop that the next suite runs would
    // end the process on finding the server gone. It is killed with the
    // program.
    delete folder_;
  }

  void SetUp() override {
    // Xvfb is installed: not starting it is a failure, never a skip.
    ASSERT_TRUE(ready_) << "Xvfb or the toolkit did not start";
  }
  void TearDown() override {
    if (panel_) panel_.close();
    settle(50);
  }

  // Loads the test panel and shows it at (0, 0), painted black.
  void showPanel() {
    std::string error;
    nib_ = ZVT::gui::Nib::load(folder_->child("panel.ui"), &error);
    ASSERT_NE(nib_, nullptr) << error;
    panel_ = ZVT::gui::Panel(nib_->object("progressPanel"));
    bar_ = ZVT::gui::Bar(nib_->object("progressBar"));
    button_ = ZVT::gui::ImageButton(nib_->object("cancelButton"));
    ASSERT_TRUE(panel_ && bar_ && button_);
    gtk_window_move(GTK_WINDOW(nib_->object("progressPanel").get()), 0, 0);
    panel_.setColor({0, 0, 0, 1});
    bar_.setFillColor({1, 1, 1, 1});
    bar_.setBackgroundColor({1, 0, 0, 1});
    panel_.show();
    settle(300);
  }

  // Lets the toolkit draw and the server catch up.
  static void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ZVT::gui::processPendingEvents();
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Screenshot shot() const { return Screenshot::ofWindow(panel_.xid()); }

  // A shot once `drawn` holds for it, or the last one after 5 s: a change
  // reaches the screen a frame or more later, however busy the machine.
  template <class Drawn>
  Screenshot shotWhen(Drawn&& drawn) const {
    Screenshot s;
    ZVT::test::eventually([&] {
      settle(20);
      s = shot();
      return s.valid() && drawn(s);
    });
    return s;
  }

  // The runs of white along the bar's middle row: (first x, width) each.
  static std::vector<std::pair<int, int>> whiteRuns(const Screenshot& s) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 20; x < 320; ++x) {
      if (s.at(x, 30) != kWhite) continue;
      if (runs.empty() || runs.back().first + runs.back().second != x) runs.push_back({x, 0});
      ++runs.back().second;
    }
    return runs;
  }

  static gt::Xvfb* xvfb_;
  static ZVT::test::TempFolder* folder_;
  static bool ready_;
  std::unique_ptr<ZVT::gui::Nib> nib_;
  ZVT::gui::Panel panel_;
  ZVT::gui::Bar bar_;
  ZVT::gui::ImageButton button_;
};

gt::Xvfb* GuiTest::xvfb_ = nullptr;
ZVT::test::TempFolder* GuiTest::folder_ = nullptr;
bool GuiTest::ready_ = false;

TEST_F(GuiTest, TheInterfaceFileMakesTheInstallersClassesWithTheirIds) {
  showPanel();
  const std::vector<ZVT::gui::ObjectRef> tops = nib_->topLevelObjects();
  ASSERT_EQ(tops.size(), 2u);
  EXPECT_EQ(tops[0].className(), "CustomPanel");
  EXPECT_TRUE(tops[0].isA("GtkWindow"));
  EXPECT_EQ(tops[1].className(), "GtkLabel");
  EXPECT_EQ(nib_->object("progressBar").className(), "ProgressBar");
  EXPECT_EQ(nib_->object("cancelButton").className(), "CustomImageButton");
  std::vector<std::string> ids;
  for (const auto& [id, object] : nib_->namedObjects()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"progressPanel", "progressView", "progressBar",
                                           "cancelButton", "spare"}));
  // A handle of the wrong class is empty.
  EXPECT_FALSE(ZVT::gui::Bar(nib_->object("progressPanel")));
  std::string error;
  EXPECT_EQ(ZVT::gui::Nib::load(folder_->child("missing.ui"), &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(GuiTest, TheBarFillsItsShareAndThePanelItsColour) {
  showPanel();
  struct Case {
    double percent;
    Pixel left, middleLeft, middleRight, right;
  };
  const Case cases[] = {
      {50, kWhite, kWhite, kRed, kRed},
      {250, kWhite, kWhite, kWhite, kWhite},
      {-5, kRed, kRed, kRed, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    bar_.setProgress(c.percent);
    const Screenshot s = shotWhen([&](const Screenshot& s) {
      return s.at(21, 30) == c.left && s.at(168, 30) == c.middleLeft &&
             s.at(172, 30) == c.middleRight && s.at(318, 30) == c.right;
    });
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.at(21, 30), c.left);
    EXPECT_EQ(s.at(168, 30), c.middleLeft);
    EXPECT_EQ(s.at(172, 30), c.middleRight);
    EXPECT_EQ(s.at(318, 30), c.right);
    EXPECT_EQ(s.at(5, 80), kBlack);  // the panel's own colour
  }
  panel_.setColor({51 / 255.0, 95 / 255.0, 1, 1});
  const Pixel blue{51, 95, 255};
  EXPECT_EQ(shotWhen([&](const Screenshot& s) { return s.at(5, 80) == blue; }).at(5, 80), blue);
}

TEST_F(GuiTest, TheIndeterminateBlockMovesAndThereIsOnlyOne) {
  showPanel();
  bar_.setProgress(70);
  bar_.setIndeterminate(true);
  bar_.setIndeterminate(true);  // again: no second block
  EXPECT_EQ(bar_.progress(), 0);
  EXPECT_TRUE(bar_.animating());
  std::vector<int> starts;
  for (int i = 0; i < 8; ++i) {
    settle(130);
    const auto runs = whiteRuns(shot());
    ASSERT_LE(runs.size(), 1u);
    if (runs.empty()) continue;
    // A tenth of the bar, less where it enters or leaves.
    EXPECT_LE(runs[0].second, 31);
    starts.push_back(runs[0].first);
  }
  // Seen in two places at least. Not the first shot against the last: eight
  // shots can span one whole sweep, and then both show the block in one place.
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(std::set<int>(starts.begin(), starts.end()).size(), 2u);
  // Back to determinate: the bar at 0, nothing moving.
  bar_.setIndeterminate(false);
  EXPECT_FALSE(bar_.animating());
  const auto still = [](const Screenshot& s) { return whiteRuns(s).empty(); };
  EXPECT_TRUE(still(shotWhen(still)));
}

TEST_F(GuiTest, TheAnimationStopsWhenTheBarLeavesTheScreen) {
  showPanel();
  bar_.setIndeterminate(true);
  EXPECT_TRUE(bar_.animating());
  gtk_widget_hide(GTK_WIDGET(nib_->object("progressPanel").get()));
  settle(50);
  EXPECT_FALSE(bar_.animating());
  panel_.show();
  settle(50);
  EXPECT_TRUE(bar_.animating());
}

TEST_F(GuiTest, TheButtonShowsItsHoverImageWhileThePointerIsOverIt) {
  showPanel();
  int clicks = 0;
  button_.setClickHandler([&] { ++clicks; });
  EXPECT_EQ(button_.shownImage(), "Close.png");
  const auto buttonIs = [](Pixel colour) {
    return [colour](const Screenshot& s) { return s.at(352, 32) == colour; };
  };
  EXPECT_EQ(shotWhen(buttonIs(kRed)).at(352, 32), kRed);
  ASSERT_TRUE(gt::xdotool({"mousemove", "352", "32"}));
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return button_.shownImage() == "Close-ON.png";
  }));
  EXPECT_EQ(shotWhen(buttonIs(kGreen)).at(352, 32), kGreen);
  // A press clicks at once and shows the normal image; the release the
  // hover image again.
  ASSERT_TRUE(gt::xdotool({"mousedown", "1"}));
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return clicks == 1;
  }));
  EXPECT_EQ(button_.shownImage(), "Close.png");
  ASSERT_TRUE(gt::xdotool({"mouseup", "1"}));
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return button_.shownImage() == "Close-ON.png";
  }));
  EXPECT_EQ(clicks, 1);
  ASSERT_TRUE(gt::xdotool({"mousemove", "600", "500"}));
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    return button_.shownImage() == "Close.png";
  }));
  EXPECT_EQ(shotWhen(buttonIs(kRed)).at(352, 32), kRed);
}

// The states the window asks of the window manager (_NET_WM_STATE).
std::vector<std::string> windowStates(GtkWidget* window) {
  std::vector<std::string> states;
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(
          gtk_widget_get_window(window), gdk_atom_intern_static_string("_NET_WM_STATE"),
          gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format, &length, &data)) {
    const GdkAtom* atoms = reinterpret_cast<const GdkAtom*>(data);
    for (size_t i = 0; i < length / sizeof(GdkAtom); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      states.emplace_back(name);
      g_free(name);
    }
    g_free(data);
  }
  return states;
}

TEST_F(GuiTest, ThePanelStaysAmongTheOtherWindows) {
  showPanel();
  GtkWidget* window = GTK_WIDGET(nib_->object("progressPanel").get());
  const std::vector<std::string> states = windowStates(window);
  EXPECT_EQ(std::count(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), 0)
      << ::testing::PrintToString(states);
  panel_.setNormalLevel();
  settle(50);
  EXPECT_EQ(std::count(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), 0);
}

// The title names the button; it is drawn, in its colour, only when the
// button has no image.
TEST_F(GuiTest, TheButtonsTitleNamesItAndShowsInItsColourWithoutAnImage) {
  showPanel();
  GtkWidget* widget = GTK_WIDGET(nib_->object("cancelButton").get());
  button_.setTitle("Cancel");
  EXPECT_EQ(button_.title(), "Cancel");
  gchar* tooltip = gtk_widget_get_tooltip_text(widget);
  EXPECT_STREQ(tooltip, "Cancel");
  g_free(tooltip);
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(widget)), "Cancel");
  EXPECT_FALSE(button_.titleColor(nullptr));

  button_.setTitleColor({0, 1, 0, 1});
  ZVT::gui::Color colour;
  ASSERT_TRUE(button_.titleColor(&colour));
  EXPECT_EQ(colour.green, 1.0);
  EXPECT_EQ(colour.red, 0.0);
  const auto greenInButton = [](const Screenshot& s) {
    for (int y = 20; y < 60; ++y)
      for (int x = 340; x < 400; ++x)
        if (s.at(x, y) == kGreen) return true;
    return false;
  };
  // The image shows, not the title.
  EXPECT_FALSE(greenInButton(shotWhen([](const Screenshot& s) { return s.at(352, 32) == kRed; })));
  button_.setImageName("");
  EXPECT_TRUE(greenInButton(shotWhen(greenInButton))) << "the title is drawn in its colour";

  // A new title is plain again.
  button_.setTitle("Stop");
  EXPECT_FALSE(button_.titleColor(nullptr));
}

TEST_F(GuiTest, ThePanelIsDraggedByItsBackground) {
  showPanel();
  GtkWindow* window = GTK_WINDOW(nib_->object("progressPanel").get());
  EXPECT_FALSE(gtk_window_get_decorated(window));
  ASSERT_TRUE(gt::xdotool({"mousemove", "10", "80", "mousedown", "1"}));
  // Without a window manager the toolkit moves the window itself, under a
  // pointer grab it takes on the press: the pointer moves once it holds,
  // or the server would hand the moves and the release to no drag.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  ASSERT_TRUE(ZVT::test::eventually([&] {
    settle(10);
    return gdk_display_device_is_grabbed(display, pointer) == TRUE;
  }));
  ASSERT_TRUE(gt::xdotool({"mousemove", "60", "110"}));
  settle(100);
  ASSERT_TRUE(gt::xdotool({"mousemove", "110", "140", "mouseup", "1"}));
  int x = 0, y = 0;
  EXPECT_TRUE(ZVT::test::eventually([&] {
    settle(20);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    return x == 100 && y == 60;
  })) << x
      << "," << y;
}

// While the alert runs, `answer` (on a thread of its own) plays the user
// on the dialog once it is on screen.
int runAlertAnswered(const std::string& title, const std::vector<std::string>& buttons,
                     const std::optional<ZVT::gui::AlertLinkSpec>& link,
                     std::function<void(GtkDialog*)> answer) {
  struct Driver {
    std::function<void(GtkDialog*)> answer;
    bool done = false;
  } driver{std::move(answer), false};
  const guint source = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        Driver* d = static_cast<Driver*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkDialog* dialog = nullptr;
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            dialog = GTK_DIALOG(w->data);
        }
        g_list_free(windows);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        d->answer(dialog);
        d->done = true;
        return G_SOURCE_REMOVE;
      },
      &driver);
  const int response = ZVT::gui::runAlert(title, "The message.", buttons, link);
  if (!driver.done) g_source_remove(source);
  return response;
}

// The centre of `widget` in root coordinates.
std::pair<int, int> centreOf(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &x, &y);
  int wx = 0, wy = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &wx, &wy);
  return {x + wx + gtk_widget_get_allocated_width(widget) / 2,
          y + wy + gtk_widget_get_allocated_height(widget) / 2};
}

void clickAt(std::pair<int, int> at) {
  gt::xdotool({"mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"});
}

TEST_F(GuiTest, AnAlertAnswersByButtonOrderAndReturnPressesTheFirst) {
  std::thread user;
  EXPECT_EQ(runAlertAnswered("Pick one", {"Close", "Retry"}, std::nullopt,
                             [&](GtkDialog* dialog) {
                               const auto at =
                                   centreOf(gtk_dialog_get_widget_for_response(dialog, 1001));
                               user = std::thread([at] { clickAt(at); });
                             }),
            1001);
  user.join();
  EXPECT_EQ(runAlertAnswered(
                "Pick again", {"Close", "Retry"}, std::nullopt,
                [&](GtkDialog* dialog) {
                  const unsigned long xid =
                      gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog)));
                  user = std::thread([xid] {
                    gt::xdotool({"windowfocus", "--sync", std::to_string(xid), "key", "Return"});
                  });
                }),
            1000);
  user.join();
  // Escape does not end it (a closed one-button panel would read as its
  // button): only the Return after it does.
  EXPECT_EQ(runAlertAnswered(
                "Pick once more", {"Ok", "Cancel"}, std::nullopt,
                [&](GtkDialog* dialog) {
                  const unsigned long xid =
                      gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog)));
                  user = std::thread([xid] {
                    gt::xdotool({"windowfocus", "--sync", std::to_string(xid), "key", "Escape"});
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    gt::xdotool({"key", "Return"});
                  });
                }),
            1000);
  user.join();
}

TEST_F(GuiTest, TheAlertsLinkOpensItsUrlWithTheDesktopsOpener) {
  // An opener of the test's own on PATH records what it was asked.
  const std::string opened = folder_->child("opened");
  const std::string opener = folder_->child("xdg-open");
  ASSERT_TRUE(pt::writeTextFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n"));
  ::chmod(opener.c_str(), 0700);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder_->path() + ":" + savedPath).c_str(), 1);
  std::thread user;
  const int response = runAlertAnswered(
      "Unable to connect", {"Close"},
      ZVT::gui::AlertLinkSpec{"Learn More", "https://help.zorvat.com/hc/articles/203312880", 90,
                              20},
      [&](GtkDialog* dialog) {
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        GtkWidget* link = nullptr;
        for (GList* c = children; c != nullptr; c = c->next)
          if (GTK_IS_LINK_BUTTON(c->data)) link = GTK_WIDGET(c->data);
        g_list_free(children);
        ASSERT_NE(link, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(link)), "Learn More");
        const auto linkAt = centreOf(link);
        const auto closeAt = centreOf(gtk_dialog_get_widget_for_response(dialog, 1000));
        user = std::thread([=] {
          clickAt(linkAt);
          ZVT::test::eventually([&] { return !pt::readTextFile(opened).empty(); }, 5.0, 10);
          clickAt(closeAt);
        });
      });
  user.join();
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(response, 1000);
  EXPECT_EQ(pt::readTextFile(opened), "https://help.zorvat.com/hc/articles/203312880");
  // Something that is no URL never reaches the opener as an option.
  std::string error;
  EXPECT_FALSE(ZVT::gui::openUri("--help", &error));
}

TEST_F(GuiTest, WorkFromAnotherThreadWaitsForTheLoopAndRunsOnTheToolkitsThread) {
  const std::thread::id toolkit = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  std::thread caller([&] {
    ZVT::gui::runOnGuiThread([&] { ranOn = std::this_thread::get_id(); });
    done.store(true);
  });
  // The toolkit's thread stays out of its loop a while: the work waits for
  // it rather than running on the caller's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(ZVT::test::eventually([&] {
    ZVT::gui::processPendingEvents();
    return done.load();
  }));
  // Queued on the loop, the work runs with the next iteration at the latest.
  while (!done.load()) ZVT::gui::processPendingEvents();
  caller.join();
  EXPECT_EQ(ranOn, toolkit);
}

TEST_F(GuiTest, TextIsMeasuredWrappedInTheGivenWidth) {
  int width = 0, height = 0;
  ZVT::gui::measureText("Learn More", 200, &width, &height);
  EXPECT_GT(width, 20);
  EXPECT_LT(width, 200);
  EXPECT_GT(height, 5);
  int longWidth = 0, longHeight = 0;
  std::string words;
  for (int i = 0; i < 10; ++i) words += "Learn More ";
  ZVT::gui::measureText(words, 200, &longWidth, &longHeight);
  EXPECT_LE(longWidth, 200);
  EXPECT_GE(longHeight, 2 * height);
}

// The test server never resets. An X server that resets when its last
// client leaves clears what that client left on the root window, and closes
// the connections still being set up at that moment: a program opening the
// display just then finds none.
TEST(TestXServer, ItKeepsWhatItsLastClientLeftAndGivesBackTheDisplayItReplaced) {
  const char* outer = std::getenv("DISPLAY");
  const std::string before = outer ? outer : "(unset)";
  {
    gt::Xvfb server;
    ASSERT_TRUE(server.running());
    EXPECT_STREQ(std::getenv("DISPLAY"), server.display().c_str());
    ASSERT_EQ(pt::runProgram({"xprop", "-root", "-f", "ZVT_MARK", "8s", "-set", "ZVT_MARK", "kept"},
                             "", 10000)
                  .exitCode,
              0);
    // xprop was the only client: a resetting server drops the mark within
    // moments of its leaving.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    do {
      const pt::ProgramResult mark = pt::runProgram({"xprop", "-root", "ZVT_MARK"}, "", 10000);
      ASSERT_NE(mark.output.find("\"kept\""), std::string::npos) << mark.output;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
  }
  const char* after = std::getenv("DISPLAY");
  EXPECT_EQ(after ? std::string(after) : "(unset)", before);
}

}  // namespace
