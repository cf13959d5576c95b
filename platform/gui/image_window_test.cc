/*
 * Tests ImageWindow against a real X display: screenshots check what it shows, and input made by
 * xdotool checks what it reports. The fixture starts the toolkit once, opens one window per test
 * and collects its events in a vector. The tests run the toolkit's loop by hand through
 * settleWindow, so each wait has to keep calling it for drawing and input to get through. waitFor
 * then walks the collected events in order with a cursor that the test holds.
 */
#include "platform/gui/image_window.h"

#include <gtest/gtest.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventually_test_util.h"
#include "platform/gui/gui.h"
#include "platform/gui/xvfb_test_util.h"

namespace {

namespace igt = ZVT::gui::testing;
using ZVT::gui::ImageWindow;
using ZVT::gui::ImageWindowEvent;
using Kind = ImageWindowEvent::Kind;

// Owns the window and the events of one test; the server and the toolkit's state are static and
// shared by the whole suite.
class ImageWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server for the program: the toolkit stays on the display it
    // started on, so a suite that ran before keeps its server for us.
    if (!ZVT::gui::initialized()) server_ = new igt::Xvfb();
    // Comes after the server, because the toolkit needs a display to connect to when it starts.
    ready_ = ZVT::gui::initialize();
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "Xvfb or the toolkit did not start"; }
  void TearDown() override {
    // Members are destroyed in reverse order, which would take events_ away before the window
    // whose handler writes to it. The reset here puts the window first, and the settling lets its
    // removal reach the server before the next test.
    window_.reset();
    settleWindow(30);
  }

  // Runs the loop for about `ms` milliseconds. The sync makes the server work through the requests
  // sent so far, and the short sleep leaves time for replies and input to arrive between rounds.
  static void settleWindow(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ZVT::gui::processPendingEvents();
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void open(int width, int height) {
    window_ = ImageWindow::create("image", width, height,
                                  [this](const ImageWindowEvent& e) { events_.push_back(e); });
    ASSERT_NE(window_, nullptr);
    window_->show();
    // Mapping takes a few rounds with the server, so the window counts as open once it has an id
    // and a screenshot of it succeeds.
    ASSERT_TRUE(ZVT::test::eventually([&] {
      settleWindow(10);
      return window_->xid() != 0 && igt::Screenshot::ofWindow(window_->xid()).valid();
    }));
  }

  // The first event of `kind` from `from` on, once it came (5 s at most).
  const ImageWindowEvent* waitFor(Kind kind, size_t* from) {
    const ImageWindowEvent* found = nullptr;
    ZVT::test::eventually([&] {
      settleWindow(10);
      // Starts at the cursor and leaves it just past the match, so events of other kinds on the
      // way are skipped for later calls too. Waiting for a button up after its button down
      // therefore checks their order.
      for (size_t i = *from; i < events_.size(); ++i) {
        if (events_[i].kind == kind) {
          // Points into events_, which may move its elements when it grows. Callers read the event
          // before they run the loop again, which the next waitFor does.
          found = &events_[i];
          *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Stays null when the toolkit was already running before this suite.
  static igt::Xvfb* server_;
  static bool ready_;
  std::unique_ptr<ImageWindow> window_;
  // In order of arrival; filled by the handler that open installs.
  std::vector<ImageWindowEvent> events_;
};

igt::Xvfb* ImageWindowTest::server_ = nullptr;
bool ImageWindowTest::ready_ = false;

TEST_F(ImageWindowTest, ShowsThePicturePixelForPixel) {
  // Ten pixels wider and higher than the picture, which leaves a margin to check for black.
  open(160, 100);
  // Each pixel of its own colour: any shift, scaling or channel swap shows.
  const int w = 150, h = 90;
  // Red steps by 17 per column and green by 29 per row. Both are odd, so modulo 256 no value
  // repeats within 150 columns or 90 rows. Pixel (1, 1) has red 17, green 29 and blue 14.
  std::vector<uint32_t> picture(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      picture[static_cast<size_t>(y) * w + x] =
          0xff000000u | static_cast<uint32_t>(x * 17 % 256) << 16 |
          static_cast<uint32_t>(y * 29 % 256) << 8 | static_cast<uint32_t>((x + y) * 7 % 256);
  // A pixel of half alpha shows its colour as opaque.
  picture[0] = 0x80ff8040u;
  window_->setImage(picture.data(), w, h, w);
  igt::Screenshot shot;
  ASSERT_TRUE(ZVT::test::eventually([&] {
    settleWindow(10);
    shot = igt::Screenshot::ofWindow(window_->xid());
    // Looks at the picture's last pixel, whose blue is 238 * 7 % 256 = 130, and at one near its
    // start, so a screenshot taken before the picture was drawn is not compared.
    return shot.valid() && shot.at(w - 1, h - 1).blue == ((w - 1 + h - 1) * 7 % 256) &&
           shot.at(1, 1).red == 17;
  }));
  ASSERT_EQ(shot.width(), 160);
  ASSERT_EQ(shot.height(), 100);
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = picture[static_cast<size_t>(y) * w + x];
      // Alpha is left out: what counts is that the colour comes through unblended, also for the
      // half transparent pixel 0.
      const igt::Pixel want{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                            static_cast<int>(p & 0xff)};
      // Counts each wrong pixel but reports the first five, so a shifted picture doesn't flood the
      // log.
      if (shot.at(x, y) != want && wrong++ < 5)
        ADD_FAILURE() << "at " << x << "," << y << ": " << shot.at(x, y) << " not " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
  // Beyond the picture the window is black.
  EXPECT_EQ(shot.at(155, 95), (igt::Pixel{0, 0, 0}));
  // Right of the picture but level with its rows; the point before lies beyond both its edges.
  EXPECT_EQ(shot.at(155, 10), (igt::Pixel{0, 0, 0}));
}

TEST_F(ImageWindowTest, PassesPointerButtonsWheelAndKeysOn) {
  open(200, 150);
  // One cursor for the whole test, so each event has to come after those already checked.
  size_t at = 0;
  ASSERT_TRUE(igt::xdotool({"mousemove", "30", "40"}));
  const ImageWindowEvent* move = waitFor(Kind::kPointerMove, &at);
  ASSERT_NE(move, nullptr);
  // The pointer may pass through on its way: the last move is where it is.
  ZVT::test::eventually([&] {
    settleWindow(10);
    // events_ can't be empty here, since the wait above found a move in it.
    return events_.back().x == 30 && events_.back().y == 40;
  });
  EXPECT_EQ(events_.back().x, 30);
  EXPECT_EQ(events_.back().y, 40);

  struct ButtonCase {
    const char* xdotoolButton;
    int button;
  };
  // X numbers the middle button 2 and the right one 3; the event has them the other way round.
  for (const ButtonCase& c : {ButtonCase{"1", 0}, ButtonCase{"3", 1}, ButtonCase{"2", 2}}) {
    SCOPED_TRACE(c.xdotoolButton);
    ASSERT_TRUE(igt::xdotool({"click", c.xdotoolButton}));
    const ImageWindowEvent* down = waitFor(Kind::kButtonDown, &at);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->button, c.button);
    EXPECT_EQ(down->x, 30);
    EXPECT_EQ(down->y, 40);
    const ImageWindowEvent* up = waitFor(Kind::kButtonUp, &at);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->button, c.button);
  }

  // X's buttons 4 and 5 are the wheel, up and down.
  ASSERT_TRUE(igt::xdotool({"click", "4"}));
  // GDK delivers these two as scroll events, so the wait is for kWheel and not for a button.
  const ImageWindowEvent* up = waitFor(Kind::kWheel, &at);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->wheel, 1);
  EXPECT_EQ(up->x, 30);
  ASSERT_TRUE(igt::xdotool({"click", "5"}));
  const ImageWindowEvent* down = waitFor(Kind::kWheel, &at);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->wheel, -1);

  // Keys go to the window with the focus, so xdotool gives it the focus and waits for that before
  // it types.
  ASSERT_TRUE(igt::xdotool({"windowfocus", "--sync", std::to_string(window_->xid()), "key", "s"}));
  const ImageWindowEvent* s = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->keyval, static_cast<uint32_t>(GDK_KEY_s));
  EXPECT_EQ(s->text, "s");
  EXPECT_EQ(s->modifiers, 0u);
  const ImageWindowEvent* sUp = waitFor(Kind::kKeyUp, &at);
  ASSERT_NE(sUp, nullptr);
  EXPECT_EQ(sUp->keyval, static_cast<uint32_t>(GDK_KEY_s));
  EXPECT_TRUE(sUp->text.empty());

  // Control counts held from its own press; a key with it types nothing.
  ASSERT_TRUE(igt::xdotool({"key", "ctrl+f"}));
  const ImageWindowEvent* control = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->keyval, static_cast<uint32_t>(GDK_KEY_Control_L));
  EXPECT_EQ(control->modifiers, ImageWindowEvent::kControl);
  const ImageWindowEvent* f = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->keyval, static_cast<uint32_t>(GDK_KEY_f));
  EXPECT_EQ(f->modifiers, ImageWindowEvent::kControl);
  EXPECT_TRUE(f->text.empty());

  // Shift gives the capital's text; Return types none.
  ASSERT_TRUE(igt::xdotool({"key", "shift+s", "Return"}));
  const ImageWindowEvent* shift = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(shift, nullptr);
  // The Shift key's own press comes first as a key down, so the search goes on to the capital S.
  while (shift != nullptr && shift->keyval != static_cast<uint32_t>(GDK_KEY_S))
    shift = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(shift, nullptr);
  EXPECT_EQ(shift->text, "S");
  EXPECT_EQ(shift->modifiers, ImageWindowEvent::kShift);
  const ImageWindowEvent* enter = waitFor(Kind::kKeyDown, &at);
  ASSERT_NE(enter, nullptr);
  EXPECT_EQ(enter->keyval, static_cast<uint32_t>(GDK_KEY_Return));
  EXPECT_TRUE(enter->text.empty());
}

TEST_F(ImageWindowTest, NoEventReachesTheHandlerOnceTheWindowIsGone) {
  open(100, 100);
  ASSERT_TRUE(igt::xdotool({"mousemove", "10", "10"}));
  size_t at = 0;
  // Shows that events do arrive while the window lives; without this the silence afterwards would
  // prove nothing.
  ASSERT_NE(waitFor(Kind::kPointerMove, &at), nullptr);
  window_.reset();
  const size_t seen = events_.size();
  ASSERT_TRUE(igt::xdotool({"mousemove", "20", "20", "click", "1"}));
  // There is no condition to wait for when nothing should come, so the loop simply runs for a set
  // time.
  settleWindow(200);
  EXPECT_EQ(events_.size(), seen);
}

}  // namespace
