// The installer's view on the terminal, for runs without a display: the
// progress panel is one line redrawn in place ("[#####.....]  50%", a
// moving block when indeterminate), an alert is its title, message and link
// followed by numbered buttons answered by a digit key, and Ctrl-C is the
// cancel button. Everything goes to the terminal itself, never to standard
// output or standard error (the log). Without a terminal nothing is shown
// and every alert answers its first button.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "installer/installer_view.h"
#include "platform/process/terminal.h"

class TerminalView : public InstallerView {
 public:
  // The width of the bar between its brackets, in characters.
  static constexpr int kBarWidth = 30;

  explicit TerminalView(const char* terminalPath = "/dev/tty");
  ~TerminalView() override;

  // Whether a terminal was opened.
  bool hasTerminal() const { return terminal_ != nullptr; }

  bool showProgressPanel(const std::string& nibName) override;
  void closeProgressPanel() override;
  void setProgress(double percent) override;
  void setIndeterminate(bool indeterminate) override;
  void setProgressColors(const InstallerColor& fill, const InstallerColor& background) override;
  void setPanelColor(const InstallerColor& color) override;
  void setCancelButtonImageName(const std::string& name) override;
  void setCancelButtonHidden(bool hidden) override;
  void setCancelHandler(std::function<void()> handler) override;
  // A digit key picks its button, Return the first; Ctrl-C cancels and
  // answers the last button.
  int runAlert(const AlertRequest& alert) override;
  // Shows the URL for the user to open.
  void openUrl(const std::string& url) override;
  // Characters wide (at most `maxWidth`, wrapped into lines beyond).
  InstallerSize measureText(const std::string& text, double maxWidth) override;
  void runMainLoop() override;
  void quitMainLoop() override;

  // The progress line as drawn at `elapsed` since the indeterminate mode
  // began (the bar and the percentage, or the moving block).
  std::string progressLine(std::chrono::duration<double> elapsed) const;

 private:
  void redrawLocked();
  void animate();
  void onInterrupt();

  std::unique_ptr<ZVT::platform::Terminal> terminal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool panelShown_ = false;
  bool indeterminate_ = false;
  bool inAlert_ = false;
  bool interrupted_ = false;
  bool stopping_ = false;
  bool quit_ = false;
  bool cancelHidden_ = false;
  double progress_ = 0;
  std::chrono::steady_clock::time_point indeterminateSince_;
  std::function<void()> cancelHandler_;
  std::unique_ptr<ZVT::platform::InterruptWatch> interruptWatch_;
  std::thread animator_;
};
