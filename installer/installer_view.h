// InstallerView: what the installation flow shows the user, behind one
// interface with two forms: GTK 3 windows when a display is there, and a
// progress line with numbered alert buttons on the terminal otherwise.
//
// The flow shows one progress panel (loaded by its nib name), drives its
// bar (percentages, the indeterminate mode, colours) and its cancel button,
// and asks the user through modal alerts whose buttons answer 1000, 1001
// in the order given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A colour of components 0 to 1.
struct InstallerColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const InstallerColor&) const = default;
};

// A box's width and height in points (terminal: characters and lines).
struct InstallerSize {
  double width = 0;
  double height = 0;
};

// A link shown below an alert's message, `width` by `height` points.
struct AlertLink {
  std::string text;
  std::string url;
  double width = 0;
  double height = 0;
};

struct AlertRequest {
  std::string title;                 // the alert's message text
  std::string message;               // its informative text
  std::vector<std::string> buttons;  // in order: the first answers 1000
  std::optional<AlertLink> link;
};

// Responses of an alert's buttons, by position.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

class InstallerView {
 public:
  virtual ~InstallerView() = default;

  // Shows the progress panel of the nib `nibName` ("PlayerInstaller",
  // "VantryInstaller"); false when it cannot be loaded.
  virtual bool showProgressPanel(const std::string& nibName) = 0;
  virtual void closeProgressPanel() = 0;
  // Brings the progress panel to the front (another installer asked).
  virtual void presentProgressPanel() {}

  // The bar's fraction is percent / 100, clamped to 0..1.
  virtual void setProgress(double percent) = 0;
  // Switching the mode sets the progress to 0; the same mode again does
  // nothing.
  virtual void setIndeterminate(bool indeterminate) = 0;
  virtual void setProgressColors(const InstallerColor& fill, const InstallerColor& background) = 0;
  virtual void setPanelColor(const InstallerColor& color) = 0;
  virtual void setCancelButtonImageName(const std::string& name) = 0;
  virtual void setCancelButtonTitle(const std::string& /*title*/) {}
  // The panel stays among the user's other windows, not above them.
  virtual void setPanelNormalLevel() {}
  // A hidden cancel button cannot be pressed (once the install can no
  // longer be cancelled).
  virtual void setCancelButtonHidden(bool /*hidden*/) {}
  // Called when the user cancels: the panel's cancel button (on the
  // toolkit's thread), or Ctrl-C on the terminal (on a thread of the view).
  virtual void setCancelHandler(std::function<void()> handler) = 0;

  // Shows the alert modally; the pressed button's response.
  virtual int runAlert(const AlertRequest& alert) = 0;
  // Opens the URL in the user's browser.
  virtual void openUrl(const std::string& url) = 0;
  // The size of `text` laid out in a box `maxWidth` wide, of unlimited
  // height, in the alert's font.
  virtual InstallerSize measureText(const std::string& text, double maxWidth) = 0;

  // Runs the view's event loop on this thread until quitMainLoop().
  virtual void runMainLoop() = 0;
  // Safe from any thread.
  virtual void quitMainLoop() = 0;
};

// GTK when DISPLAY or WAYLAND_DISPLAY is set and the toolkit starts on it,
// the terminal view otherwise.
std::unique_ptr<InstallerView> makeInstallerView();
