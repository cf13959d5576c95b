/*
 * Shows the installer's progress panel and dialogs through the GUI layer and chooses between this
 * view and the terminal one. Loading a nib hands its widgets to connectOutlet, which fills the
 * members that the setters then work on. Widget work is passed to the toolkit's thread as a
 * lambda; several methods return values that the lambda writes through captured references, so
 * they rely on it having finished when runOnGuiThread returns. The cancel handler is the one
 * member guarded by a mutex instead.
 */
#include "installer/gtk_view.h"

#include <libintl.h>

#include <cmath>

#include "installer/custom_ui.h"
#include "installer/terminal_view.h"
#include "platform/gui/gui.h"

namespace {

ZVT::gui::Color toGui(const InstallerColor& c) {
  return ZVT::gui::Color{c.red, c.green, c.blue, c.alpha};
}

}  // namespace

GtkView::~GtkView() {
  // The widget references are emptied on the toolkit's thread too, so the member destructors,
  // which run on whichever thread deletes the view, find nothing left to release.
  ZVT::gui::runOnGuiThread([this] {
    if (progressPanel_) progressPanel_.close();
    progressPanel_ = {};
    progressBar_ = {};
    cancelButton_ = {};
    progressView_ = {};
  });
}

void GtkView::connectOutlet(const std::string& name, const ZVT::gui::ObjectRef& object) {
  if (name == "progressPanel") {
    progressPanel_ = ZVT::gui::Panel(object);
  } else if (name == "progressBar") {
    progressBar_ = ZVT::gui::Bar(object);
  } else if (name == "progressView") {
    progressView_ = object;
  } else if (name == "cancelButton") {
    cancelButton_ = ZVT::gui::ImageButton(object);
    // The button calls back into the view, which looks up the handler at click time, so
    // setCancelHandler works before and after the nib is loaded.
    cancelButton_.setClickHandler([this] { onCancelClicked(); });
  }
}

void GtkView::onCancelClicked() {
  std::function<void()> handler;
  {
    // Only the copy is made under the lock. The handler may itself call setCancelHandler, which
    // would deadlock if the mutex were still held.
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler = cancelHandler_;
  }
  if (handler) handler();
}

bool GtkView::showProgressPanel(const std::string& nibName) {
  // The old panel goes first, because loading the nib overwrites progressPanel_ through
  // connectOutlet and nothing here could close it afterwards.
  closeProgressPanel();
  const ZVT::gui::ObjectRef panel = MacUtil::loadNibNamed(nibName, "CustomPanel", this);
  if (!panel) return false;
  // Stays false when the loaded object turns out not to be a panel.
  bool shown = false;
  ZVT::gui::runOnGuiThread([&] {
    progressPanel_ = ZVT::gui::Panel(panel);
    if (!progressPanel_) return;
    progressPanel_.show();
    shown = true;
  });
  return shown;
}

void GtkView::presentProgressPanel() {
  ZVT::gui::runOnGuiThread([this] {
    if (progressPanel_) progressPanel_.present();
  });
}

void GtkView::closeProgressPanel() {
  ZVT::gui::runOnGuiThread([this] {
    if (progressPanel_) progressPanel_.close();
    progressPanel_ = {};
  });
}

void GtkView::setProgress(double percent) {
  ZVT::gui::runOnGuiThread([&] { progressBar_.setProgress(percent); });
}

void GtkView::setIndeterminate(bool indeterminate) {
  ZVT::gui::runOnGuiThread([&] { progressBar_.setIndeterminate(indeterminate); });
}

void GtkView::setProgressColors(const InstallerColor& fill, const InstallerColor& background) {
  ZVT::gui::runOnGuiThread([&] {
    progressBar_.setFillColor(toGui(fill));
    progressBar_.setBackgroundColor(toGui(background));
  });
}

void GtkView::setPanelColor(const InstallerColor& color) {
  ZVT::gui::runOnGuiThread([&] { progressPanel_.setColor(toGui(color)); });
}

void GtkView::setCancelButtonImageName(const std::string& name) {
  ZVT::gui::runOnGuiThread([&] { cancelButton_.setImageName(name); });
}

void GtkView::setCancelButtonTitle(const std::string& title) {
  ZVT::gui::runOnGuiThread([&] { cancelButton_.setTitle(title); });
}

void GtkView::setPanelNormalLevel() {
  ZVT::gui::runOnGuiThread([this] {
    if (progressPanel_) progressPanel_.setNormalLevel();
  });
}

void GtkView::setCancelButtonHidden(bool hidden) {
  ZVT::gui::runOnGuiThread([&] { cancelButton_.setHidden(hidden); });
}

void GtkView::setCancelHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  cancelHandler_ = std::move(handler);
}

int GtkView::runAlert(const AlertRequest& alert) {
  int response = kAlertFirstButtonReturn;
  ZVT::gui::runOnGuiThread([&] {
    std::optional<ZVT::gui::AlertLinkSpec> link;
    if (alert.link) {
      // Sizes are rounded to whole pixels, halves away from zero: 70.5 becomes 71.
      link = ZVT::gui::AlertLinkSpec{alert.link->text, alert.link->url,
                                     static_cast<int>(std::lround(alert.link->width)),
                                     static_cast<int>(std::lround(alert.link->height))};
    }
    response = ZVT::gui::runAlert(alert.title, alert.message, alert.buttons, link);
  });
  return response;
}

void GtkView::openUrl(const std::string& url) {
  std::string error;
  if (!ZVT::gui::openUri(url, &error))
    MacUtil::logLine("WARNING", "GtkView::openUrl", __LINE__,
                     "Failed to open " + url + ": " + error);
}

InstallerSize GtkView::measureText(const std::string& text, double maxWidth) {
  int width = 0, height = 0;
  // The limit is cut to whole pixels, so 200.9 measures as 200.
  ZVT::gui::runOnGuiThread(
      [&] { ZVT::gui::measureText(text, static_cast<int>(maxWidth), &width, &height); });
  return {static_cast<double>(width), static_cast<double>(height)};
}

void GtkView::runMainLoop() { ZVT::gui::runMainLoop(); }

void GtkView::quitMainLoop() { ZVT::gui::quitMainLoop(); }

// The text domain is bound before the choice, so it holds for either view. GTK expects UTF-8
// whatever the locale's own encoding, hence the codeset.
std::unique_ptr<InstallerView> makeInstallerView() {
  // Translations lie among the resources, as "locale/<lang>/LC_MESSAGES/".
  const std::string locale = MacUtil::nibFolder() + "/locale";
  ::bindtextdomain(kInstallerTextDomain, locale.c_str());
  ::bind_textdomain_codeset(kInstallerTextDomain, "UTF-8");
  // Said in the log, so that a run that showed no window tells why.
  if (ZVT::gui::initialize()) {
    MacUtil::logLine("INFO", "makeInstallerView", __LINE__, "Showing the window view");
    return std::make_unique<GtkView>();
  }
  MacUtil::logLine("INFO", "makeInstallerView", __LINE__,
                   "No display could be opened: showing the terminal view");
  return std::make_unique<TerminalView>();
}
