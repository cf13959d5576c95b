/*
 * Checks the panels through a view that records each alert, opened URL and measurement and answers
 * with a preset response. The fixture registers that view before a test and clears it afterwards,
 * because the registration is process-wide and would otherwise outlive the object. The failure
 * panels run from one table in a single loop; the other tests take the closed window, the plain
 * alert, the confirmation, the missing view, the filling of marks and the styled link. Expected
 * texts are the English keys, so they hold where no translation is found.
 */
#include "installer/custom_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/installer_run_test_util.h"

namespace {

// Records what the panels ask of the view and answers with `response`.
class RecordingView : public installer::test::QuietView {
 public:
  // Set before a panel is shown to choose its answer. The default is the first button, the one
  // that leads to the article being opened.
  int response = kAlertFirstButtonReturn;
  std::vector<AlertRequest> alerts;
  std::vector<std::string> openedUrls;
  std::vector<std::string> measured;

  int runAlert(const AlertRequest& alert) override {
    // Kept as a copy, since the request does not outlive the panel call.
    alerts.push_back(alert);
    return response;
  }
  void openUrl(const std::string& url) override { openedUrls.push_back(url); }
  InstallerSize measureText(const std::string& text, double maxWidth) override {
    // Text and limit go into one string, such as "Learn More@200", so a single comparison checks
    // both. The cast avoids the decimals that to_string prints for a double.
    measured.push_back(text + "@" + std::to_string(static_cast<int>(maxWidth)));
    return {61, 17};
  }
};

class CustomUITest : public ::testing::Test {
 protected:
  void SetUp() override { CustomUI::setView(&view_); }
  void TearDown() override { CustomUI::setView(nullptr); }
  // The framework builds a new fixture object for each test, so no recorded call carries over from
  // one test to the next.
  RecordingView view_;
};

struct FailurePanelCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; a folder argument is
  // written inside the lambda.
  int (*show)();
  const char* title;
  const char* message;
  const char* button;
  const char* article;  // empty: none
};

// The two permission rows differ only in the folder: one is given, the other is absent and has to
// read "/Applications".
const FailurePanelCase kFailurePanels[] = {
    {"network", [] { return CustomUI::showNetworkErrorPanel(); }, "Unable to connect",
     "Installer cannot connect to the Internet.", "Close", "/hc/articles/203312880"},
    {"diskSpace", [] { return CustomUI::showDiskSpaceErrorPanel(); }, "Unable to install",
     "Not enough space left on the device. Please free up more space and try again.", "Close",
     "/hc/articles/203312800"},
    {"existingInstall",
     [] { return CustomUI::showExistingInstallErrorPanel("/home/u/Applications"); },
     "Unable to install",
     "Copying files to /home/u/Applications failed.\n\nPlease make sure you have write access to "
     "this directory.\n\nIf Zorvat is already installed to this directory please delete it and "
     "download a new version.",
     "Close", "/hc/articles/203312980"},
    {"permission", [] { return CustomUI::showPermissionErrorPanel("/opt/apps"); },
     "Unable to update",
     "This account does not have permission to update Zorvat at /opt/apps.\n\nAsk an "
     "administrator to run the installer, or move Zorvat to ~/Applications and try again.",
     "Close", ""},
    {"permissionWithoutFolder", [] { return CustomUI::showPermissionErrorPanel(std::nullopt); },
     "Unable to update",
     "This account does not have permission to update Zorvat at /Applications.\n\nAsk an "
     "administrator to run the installer, or move Zorvat to ~/Applications and try again.",
     "Close", ""},
    {"generic", [] { return CustomUI::showGenericErrorPanel(); },
     "Zorvat installer cannot continue",
     "An error occured and Installer cannot continue.\nIf problem persists please download a new "
     "version.",
     "Ok", "/hc/articles/203312910"},
};

TEST_F(CustomUITest, FailurePanelsShowTheirTextsAndOpenTheirArticleOnTheirButton) {
  for (const FailurePanelCase& c : kFailurePanels) {
    SCOPED_TRACE(c.name);
    // The rows share one view, so these lists are emptied for each row to keep the counts below
    // per panel. `measured` keeps growing and is checked after the loop.
    view_.alerts.clear();
    view_.openedUrls.clear();
    EXPECT_EQ(c.show(), kAlertFirstButtonReturn);
    // Asserted rather than expected, because the next line indexes the first element.
    ASSERT_EQ(view_.alerts.size(), 1u);
    const AlertRequest& alert = view_.alerts[0];
    EXPECT_EQ(alert.title, c.title);
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.buttons, std::vector<std::string>{c.button});
    // Rows without an article were answered with the first button too, so this shows that the
    // answer alone opens nothing.
    if (std::string(c.article).empty()) {
      EXPECT_FALSE(alert.link.has_value());
      EXPECT_TRUE(view_.openedUrls.empty());
      continue;
    }
    // Written out instead of taken from helpArticleUrl, so a changed base address makes the test
    // fail.
    const std::string url = std::string("https://help.zorvat.com") + c.article;
    ASSERT_TRUE(alert.link.has_value());
    EXPECT_EQ(alert.link->text, "Learn More");
    EXPECT_EQ(alert.link->url, url);
    // Measured 200 points wide; the box is 8 points wider than the text.
    EXPECT_EQ(alert.link->width, 61 + 8);
    EXPECT_EQ(alert.link->height, 17);
    EXPECT_EQ(view_.openedUrls, std::vector<std::string>{url});
  }
  // The last entry comes from the generic panel, as the permission rows have no link to measure.
  EXPECT_EQ(view_.measured.back(), "Learn More@200");
}

TEST_F(CustomUITest, APanelClosedOtherwiseOpensNoArticle) {
  // A window closed by the window system answers neither button.
  view_.response = -1000;
  // The view's answer reaches the caller unchanged, and the article stays closed although this
  // panel has one.
  EXPECT_EQ(CustomUI::showNetworkErrorPanel(), -1000);
  EXPECT_TRUE(view_.openedUrls.empty());
}

TEST_F(CustomUITest, AlertPanelsPassTitleMessageButtonsAndLinkInOrder) {
  // Differs from the view's default, so an answer that is not passed through would show.
  view_.response = kAlertSecondButtonReturn;
  EXPECT_EQ(
      CustomUI::showAlertPanel("msg", "title", "A", "B", "link", "https://x.example/p", 90, 20),
      kAlertSecondButtonReturn);
  ASSERT_EQ(view_.alerts.size(), 1u);
  const AlertRequest& alert = view_.alerts[0];
  // Title and message have distinct values because the call and the request take them in opposite
  // order.
  EXPECT_EQ(alert.title, "title");
  EXPECT_EQ(alert.message, "msg");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(alert.link.has_value());
  EXPECT_EQ(alert.link->url, "https://x.example/p");
  // The width arrives as 90, not 98: no margin is added to a size the caller gives.
  EXPECT_EQ(alert.link->width, 90);
  EXPECT_EQ(alert.link->height, 20);
  // A plain alert never opens anything, whatever it answers.
  EXPECT_TRUE(view_.openedUrls.empty());
}

TEST_F(CustomUITest, ConfirmKillAndInstallAsksOkThenCancel) {
  EXPECT_TRUE(CustomUI::confirmKillAndInstall("Zorvat Player"));
  ASSERT_EQ(view_.alerts.size(), 1u);
  EXPECT_EQ(view_.alerts[0].title, "Confirm to terminate Zorvat Player");
  EXPECT_EQ(view_.alerts[0].message,
            "Click Ok to terminate Zorvat Player and continue installation, you may lose unsaved "
            "data. Click Cancel to quit current installation.");
  EXPECT_EQ(view_.alerts[0].buttons, (std::vector<std::string>{"Ok", "Cancel"}));
  // Same view and same question, now answered with the second button.
  view_.response = kAlertSecondButtonReturn;
  EXPECT_FALSE(CustomUI::confirmKillAndInstall("Zorvat Player"));
}

TEST(CustomUIWithoutView, PanelsAnswerTheirFirstButton) {
  // Set explicitly, so the result does not depend on which tests ran before in the process.
  CustomUI::setView(nullptr);
  EXPECT_EQ(CustomUI::showGenericErrorPanel(), kAlertFirstButtonReturn);
  EXPECT_TRUE(CustomUI::confirmKillAndInstall("App"));
}

TEST(LocalizedText, FillsEachMarkInOrderAndTakesNoTextAsAFormat) {
  EXPECT_EQ(localizedText("%@ is installing...\nIf you cancel %@ may not work properly.",
                          {"Zorvat", "Zorvat"}),
            "Zorvat is installing...\nIf you cancel Zorvat may not work properly.");
  // Braces of a text or a value, and marks inside a value, stay as they are.
  EXPECT_EQ(localizedText("{0} %@ and %@ {}", {"{}", "%@"}), "{0} {} and %@ {}");
  // A mark without its value stays too.
  EXPECT_EQ(localizedText("%@ and %@", {"one"}), "one and %@");
}

TEST(Hyperlink, CarriesTheUrlsAbsoluteStringInBlueUnderlinedAndCentred) {
  const Hyperlink link = Hyperlink::hyperlinkFromString("Learn More", "HTTPS://Help.Zorvat.com/a");
  EXPECT_EQ(link.text, "Learn More");
  // The lower-case scheme and host show that the target was parsed and written out again, not
  // copied.
  EXPECT_EQ(link.link, "https://help.zorvat.com/a");
  EXPECT_EQ(link.color, (InstallerColor{0, 0, 1, 1}));
  EXPECT_EQ(link.underline, Hyperlink::Underline::kSingle);
  EXPECT_EQ(link.alignment, Hyperlink::Alignment::kCentered);
}

}  // namespace
