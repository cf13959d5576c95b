// A window that shows a picture of 32-bit ARGB pixels one to one and hands
// the user's input on: pointer moves, button presses and releases, wheel
// turns and keys with their text, each to one callback on the toolkit's
// thread. A program that draws its own picture in memory (the on-screen
// profiler's raster) shows it through this and feeds the input back to
// whatever drew it.
//
// Every member may be called from any thread once the toolkit runs
// (gui.h's initialize); from another thread than the toolkit's, the
// toolkit's loop must be running, as for runOnGuiThread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZVT::gui {

struct ImageWindowEvent {
  enum class Kind {
    kPointerMove,  // also when the pointer enters the window
    kButtonDown,
    kButtonUp,
    kWheel,
    kKeyDown,
    kKeyUp,
    kClosed,  // the user closed the window (it stays until destroyed)
  };
  // Modifier bits.
  static constexpr uint32_t kShift = 1;
  static constexpr uint32_t kControl = 2;
  static constexpr uint32_t kAlt = 4;

  Kind kind = Kind::kPointerMove;
  // The pointer, in the picture's pixels (window coordinates); for keys
  // where the pointer was last seen.
  int x = 0;
  int y = 0;
  // Buttons: 0 left, 1 right, 2 middle, further buttons 3 on.
  int button = 0;
  // Wheel: +1 for each step away from the user (up), -1 towards (down).
  int wheel = 0;
  // Keys: the toolkit's key value (GDK_KEY_*), and the modifiers held, the
  // key itself counted for a modifier key (Control down is already held).
  uint32_t keyval = 0;
  uint32_t modifiers = 0;
  // The key's text in UTF-8 for a key down that types a character (none
  // for control characters, or while Control or Alt is held).
  std::string text;
};

class ImageWindow {
 public:
  using EventHandler = std::function<void(const ImageWindowEvent&)>;

  // A window of `width` by `height` at (0, 0), black, not yet shown. Null
  // when the toolkit does not run. `handler` is called on the toolkit's
  // thread for every event, until the window is destroyed.
  static std::unique_ptr<ImageWindow> create(const std::string& title, int width, int height,
                                             EventHandler handler);
  ~ImageWindow();
  ImageWindow(const ImageWindow&) = delete;
  ImageWindow& operator=(const ImageWindow&) = delete;

  // Maps the window and gives it the keyboard focus.
  void show();
  // Copies `width` by `height` pixels (rows of `stride` pixels) and shows
  // them at the window's top left, as opaque (the alpha byte is not used);
  // the window keeps the size it was made with, what lies outside the
  // picture stays black. The screen shows them by the next iteration of
  // the toolkit's loop.
  void setImage(const uint32_t* pixels, int width, int height, int stride);
  // The X window of the picture (0 before the window is shown, or off X).
  unsigned long xid() const;
  int width() const { return width_; }
  int height() const { return height_; }

  // The toolkit's side of the window, opaque to callers.
  struct Impl;

 private:
  ImageWindow(int width, int height);

  int width_;
  int height_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZVT::gui
