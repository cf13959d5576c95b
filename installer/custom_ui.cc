/*
 * Builds the installer's modal panels as AlertRequest values and hands them to whichever
 * InstallerView is registered at that moment. Texts are translated first and have their "%@" marks
 * filled afterwards, so the catalogue keys stay free of run-time values. The failure panels share
 * one path that adds a measured link and opens its URL once the alert has answered; the
 * showAlertPanel overloads go straight to runAlert and open nothing. The registered view is the
 * one piece of changing state, so setView has to come before a panel that is meant to be seen.
 */
#include "installer/custom_ui.h"

#include <libintl.h>

#include <atomic>
#include <initializer_list>
#include <string_view>

#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/url.h"

namespace {

// Atomic, so the pointer can be set and read from different threads. It does not keep the view
// alive: a view has to be unregistered before it is destroyed.
std::atomic<InstallerView*> currentView{nullptr};

// The translated texts carry "%@" where the values go, in order.
std::string fillIn(const std::string& format, std::initializer_list<std::string_view> values) {
  std::string out;
  size_t from = 0;
  auto next = values.begin();
  for (;;) {
    const size_t at = format.find("%@", from);
    // Stops at whichever runs out first. Surplus values are dropped, and marks without a value
    // stay in the text.
    if (at == std::string::npos || next == values.end()) break;
    out.append(format, from, at - from);
    out.append(*next++);
    // The search goes on behind the mark in `format`, not in `out`, so a "%@" inside a value is
    // never filled in turn.
    from = at + 2;
  }
  out.append(format, from, std::string::npos);
  return out;
}

int runAlert(AlertRequest alert) {
  InstallerView* view = currentView.load();
  // Without a view this counts as consent: confirmKillAndInstall then returns true without having
  // asked.
  if (view == nullptr) return kAlertFirstButtonReturn;
  return view->runAlert(alert);
}

// The link box of "Learn More": the text measured 200 points wide, plus 8
// points so that it is never cut.
AlertLink learnMoreLink(const std::string& url) {
  AlertLink link;
  link.text = localizedText("Learn More");
  link.url = url;
  InstallerView* view = currentView.load();
  const InstallerSize size = view != nullptr ? view->measureText(link.text, 200) : InstallerSize{};
  // Only the width gets the margin: a text measured 61 by 17 makes a box of 69 by 17.
  link.width = size.width + 8;
  link.height = size.height;
  return link;
}

// A failure panel with one button and, when it has one, its help article,
// opened as well when the button is pressed.
int showFailurePanel(const std::string& title, const std::string& message,
                     const std::string& button, const char* articlePath) {
  AlertRequest alert;
  alert.title = title;
  alert.message = message;
  alert.buttons = {button};
  // Stays empty for a panel without an article, which is what keeps openUrl from being called
  // below.
  std::string url;
  if (articlePath != nullptr) {
    url = CustomUI::helpArticleUrl(articlePath);
    alert.link = learnMoreLink(url);
  }
  const int response = runAlert(std::move(alert));
  // Loaded again because setView may have changed the view while the modal alert was up. If it was
  // cleared meanwhile, the article is not opened.
  InstallerView* view = currentView.load();
  if (response == kAlertFirstButtonReturn && !url.empty() && view != nullptr) view->openUrl(url);
  return response;
}

// Also a catalogue key: the panels look the name up before putting it into a text.
const std::string kInstallerName = "Installer";

}  // namespace

std::string localizedText(const char* text) { return ::dgettext(kInstallerTextDomain, text); }

// Looks the pattern up before filling it, since a text with its values already in place would
// match no key.
std::string localizedText(const char* text, std::initializer_list<std::string_view> values) {
  return fillIn(localizedText(text), values);
}

Hyperlink Hyperlink::hyperlinkFromString(const std::string& text, const std::string& url) {
  Hyperlink link;
  link.text = text;
  // The target is the parsed URL written out again, so its spelling can differ from `url`, for
  // example in the case of the host.
  link.link = ZVT::Url(url).toString();
  link.color = InstallerColor{0, 0, 1, 1};
  link.underline = Underline::kSingle;
  link.alignment = Alignment::kCentered;
  return link;
}

void CustomUI::setView(InstallerView* view) { currentView.store(view); }

InstallerView* CustomUI::view() { return currentView.load(); }

std::string CustomUI::helpArticleUrl(const std::string& articlePath) {
  // Plain concatenation, so `articlePath` has to bring its own leading "/".
  return std::string(ZVT::ServiceUrlDefaults::kInstallerHelpCenterUrl) + articlePath;
}

int CustomUI::showAlertPanel(const std::string& message, const std::string& title,
                             const std::string& buttonText) {
  // The parameters take the message first, the request takes the title first. Both are strings, so
  // a swap would still compile.
  return runAlert(AlertRequest{title, message, {buttonText}, std::nullopt});
}

int CustomUI::showAlertPanel(const std::string& message, const std::string& title,
                             const std::string& button1Text, const std::string& button2Text) {
  return runAlert(AlertRequest{title, message, {button1Text, button2Text}, std::nullopt});
}

int CustomUI::showAlertPanel(const std::string& message, const std::string& title,
                             const std::string& buttonText, const std::string& linkText,
                             const std::string& linkUrl, double linkWidth, double linkHeight) {
  // The link box is used as given; the measuring and the 8-point margin belong to the failure
  // panels.
  return runAlert(AlertRequest{
      title, message, {buttonText}, AlertLink{linkText, linkUrl, linkWidth, linkHeight}});
}

int CustomUI::showAlertPanel(const std::string& message, const std::string& title,
                             const std::string& button1Text, const std::string& button2Text,
                             const std::string& linkText, const std::string& linkUrl,
                             double linkWidth, double linkHeight) {
  return runAlert(AlertRequest{title,
                               message,
                               {button1Text, button2Text},
                               AlertLink{linkText, linkUrl, linkWidth, linkHeight}});
}

int CustomUI::showNetworkErrorPanel() {
  return showFailurePanel(localizedText("Unable to connect"),
                          fillIn(localizedText("%@ cannot connect to the Internet."),
                                 {localizedText(kInstallerName.c_str())}),
                          localizedText("Close"), "/hc/articles/203312880");
}

int CustomUI::showDiskSpaceErrorPanel() {
  return showFailurePanel(
      localizedText("Unable to install"),
      localizedText(
          "Not enough space left on the device. Please free up more space and try again."),
      localizedText("Close"), "/hc/articles/203312800");
}

int CustomUI::showExistingInstallErrorPanel(const std::string& installFolder) {
  return showFailurePanel(
      localizedText("Unable to install"),
      fillIn(localizedText("Copying files to %@ failed.\n\nPlease make sure you have write access "
                           "to this directory.\n\nIf Zorvat is already installed to this "
                           "directory please delete it and download a new version."),
             {installFolder}),
      localizedText("Close"), "/hc/articles/203312980");
}

int CustomUI::showPermissionErrorPanel(const std::optional<std::string>& installFolder) {
  // The null article path leaves this panel without a link, and its button opens nothing.
  return showFailurePanel(
      localizedText("Unable to update"),
      fillIn(localizedText("This account does not have permission to update Zorvat at %@.\n\nAsk "
                           "an administrator to run the installer, or move Zorvat to "
                           "~/Applications and try again."),
             {installFolder.value_or("/Applications")}),
      localizedText("Close"), nullptr);
}

int CustomUI::showGenericErrorPanel() {
  return showFailurePanel(
      localizedText("Zorvat installer cannot continue"),
      fillIn(localizedText("An error occured and %@ cannot continue.\nIf problem persists please "
                           "download a new version."),
             {localizedText(kInstallerName.c_str())}),
      localizedText("Ok"), "/hc/articles/203312910");
}

bool CustomUI::confirmKillAndInstall(const std::string& appName) {
  // The captions are translated once and used both in the message and on the buttons, so the
  // message names the buttons exactly as they read.
  const std::string ok = localizedText("Ok");
  const std::string cancel = localizedText("Cancel");
  const std::string title = fillIn(localizedText("Confirm to terminate %@"), {appName});
  // The marks carry no position, so a translation has to keep this order: confirm caption,
  // application, cancel caption.
  const std::string message =
      fillIn(localizedText("Click %@ to terminate %@ and continue installation, you may lose "
                           "unsaved data. Click %@ to quit current installation."),
             {ok, appName, cancel});
  // Any answer but the first button's counts as a refusal, including a window closed without a
  // button.
  return showAlertPanel(message, title, ok, cancel) == kAlertFirstButtonReturn;
}
