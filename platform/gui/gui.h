// The window toolkit (GTK 3) as the installer uses it: starting it on a
// display, running work on its thread, its event loop, modal alerts,
// measuring text and opening links in the user's browser.
//
// Every toolkit call happens on the thread that started the toolkit;
// runOnGuiThread carries work there from other threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZVT::gui {

// A colour of components 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

// Whether DISPLAY or WAYLAND_DISPLAY names a display.
bool displayConfigured();
// Starts the toolkit on this thread, once: true when it runs (now or from
// an earlier call). False without a display or when the display cannot be
// opened; the toolkit is then never tried again.
bool initialize();
bool initialized();
// Whether this is the toolkit's thread.
bool onGuiThread();

// Runs `work` on the toolkit's thread and waits for it; at once when this
// is that thread. From another thread the toolkit's event loop must be
// running (runMainLoop) for the work to run.
void runOnGuiThread(const std::function<void()>& work);
// Handles the events that are pending, without waiting for more.
void processPendingEvents();
// Runs the event loop until quitMainLoop (from any thread).
void runMainLoop();
void quitMainLoop();

// Where the toolkit finds the images that widgets name (the bundle's
// Resources folder).
void setResourceFolder(const std::string& folder);
std::string resourceFolder();

struct AlertLinkSpec {
  std::string text;
  std::string url;
  int width = 0;
  int height = 0;
};

// Shows a modal message dialog: `title` in bold, `message` below it, the
// link (a link button) below that, and the buttons in order, answering
// 1000, 1001, …; Return presses the first. Only a button ends it: Escape
// and the window's close do nothing.
int runAlert(const std::string& title, const std::string& message,
             const std::vector<std::string>& buttons, const std::optional<AlertLinkSpec>& link);

// The pixel size of `text` in the desktop's interface font, laid out in a
// box `maxWidth` wide of unlimited height, wrapped at words.
void measureText(const std::string& text, int maxWidth, int* width, int* height);

// Opens the URL with the desktop's opener ("xdg-open", found on PATH),
// without waiting. False, with the reason, when it cannot be started.
bool openUri(const std::string& url, std::string* error = nullptr);

}  // namespace ZVT::gui
