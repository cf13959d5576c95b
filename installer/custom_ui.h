// CustomUI: the installer's alert panels (the failure panels with their
// help articles and the confirmation to end a running client) over the
// current InstallerView, and Hyperlink, the styled text of a link.
//
// Every text is looked up in the text domain "zorvat-installer" with the
// English text as its key, so an untranslated text shows as written.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "installer/installer_view.h"

// The installer's message catalogue.
inline constexpr char kInstallerTextDomain[] = "zorvat-installer";

// The translation of `text` in the installer's text domain (the text
// itself when there is none).
std::string localizedText(const char* text);
// The same with each "%@" of the translation filled in with `values`, in
// order.
std::string localizedText(const char* text, std::initializer_list<std::string_view> values);

// A link's text as shown: the link's target is the URL's absolute string,
// shown in blue, singly underlined and centred.
struct Hyperlink {
  enum class Underline { kNone, kSingle };
  enum class Alignment { kNatural, kCentered };

  std::string text;
  std::string link;
  InstallerColor color;
  Underline underline = Underline::kNone;
  Alignment alignment = Alignment::kNatural;

  static Hyperlink hyperlinkFromString(const std::string& text, const std::string& url);
};

class CustomUI {
 public:
  CustomUI() = delete;

  // The view the panels are shown on; none (the default) answers every
  // panel with its first button and shows nothing. Not owned.
  static void setView(InstallerView* view);
  static InstallerView* view();

  // A modal alert: `title` is its message text, `message` its informative
  // text. The first button answers 1000, the second 1001.
  static int showAlertPanel(const std::string& message, const std::string& title,
                            const std::string& buttonText);
  static int showAlertPanel(const std::string& message, const std::string& title,
                            const std::string& button1Text, const std::string& button2Text);
  // The same with a link of `linkText` to `linkUrl` below the message,
  // `linkWidth` by `linkHeight` points.
  static int showAlertPanel(const std::string& message, const std::string& title,
                            const std::string& buttonText, const std::string& linkText,
                            const std::string& linkUrl, double linkWidth, double linkHeight);
  static int showAlertPanel(const std::string& message, const std::string& title,
                            const std::string& button1Text, const std::string& button2Text,
                            const std::string& linkText, const std::string& linkUrl,
                            double linkWidth, double linkHeight);

  // The failure panels. Each answers its button's response; when that is
  // 1000, the panel's help article (if any) is opened in the browser.
  static int showNetworkErrorPanel();
  static int showDiskSpaceErrorPanel();
  static int showExistingInstallErrorPanel(const std::string& installFolder);
  // Without a folder the panel names "/Applications".
  static int showPermissionErrorPanel(const std::optional<std::string>& installFolder);
  static int showGenericErrorPanel();

  // Asks whether to end the running `appName` and go on; true for "Ok".
  static bool confirmKillAndInstall(const std::string& appName);

  // The full URL of a help-centre article path ("/hc/articles/…").
  static std::string helpArticleUrl(const std::string& articlePath);
};
