// The installer's view in GTK 3 windows: the progress panel loaded from
// its nib (outlets "progressPanel", "progressBar", "progressView",
// "cancelButton"), alerts as modal message dialogs and links opened by the
// desktop's opener. Made only once the toolkit runs (ZVT::gui::initialize);
// its methods may be called from any thread and run on the toolkit's.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "installer/installer_view.h"
#include "installer/system_services.h"
#include "platform/gui/widgets.h"

class GtkView : public InstallerView, public MacUtil::NibOwner {
 public:
  GtkView() = default;
  ~GtkView() override;

  bool showProgressPanel(const std::string& nibName) override;
  void closeProgressPanel() override;
  void presentProgressPanel() override;
  void setProgress(double percent) override;
  void setIndeterminate(bool indeterminate) override;
  void setProgressColors(const InstallerColor& fill, const InstallerColor& background) override;
  void setPanelColor(const InstallerColor& color) override;
  void setCancelButtonImageName(const std::string& name) override;
  void setCancelButtonTitle(const std::string& title) override;
  void setPanelNormalLevel() override;
  void setCancelButtonHidden(bool hidden) override;
  void setCancelHandler(std::function<void()> handler) override;
  int runAlert(const AlertRequest& alert) override;
  void openUrl(const std::string& url) override;
  // In pixels of the desktop's interface font.
  InstallerSize measureText(const std::string& text, double maxWidth) override;
  void runMainLoop() override;
  void quitMainLoop() override;

  std::string nibOwnerClassName() const override { return "GtkView"; }
  void connectOutlet(const std::string& name, const ZVT::gui::ObjectRef& object) override;

  // The outlets, for the toolkit's thread.
  const ZVT::gui::Panel& progressPanel() const { return progressPanel_; }
  const ZVT::gui::Bar& progressBar() const { return progressBar_; }
  const ZVT::gui::ImageButton& cancelButton() const { return cancelButton_; }
  const ZVT::gui::ObjectRef& progressView() const { return progressView_; }

 private:
  void onCancelClicked();

  ZVT::gui::Panel progressPanel_;
  ZVT::gui::Bar progressBar_;
  ZVT::gui::ImageButton cancelButton_;
  ZVT::gui::ObjectRef progressView_;
  std::mutex handlerMutex_;
  std::function<void()> cancelHandler_;
};
