// The single exit of a run, its panels, the status-file milestones and the
// cancel button.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/platform_error.h"
#include "installer/reporter.h"
#include "platform/gui/main_queue.h"

namespace {

// "ErrorCode" read as an integer, as strtol reads it (0 when it is no
// number).
long metadataCode(const InstallerDictionary& metadata) {
  const auto it = metadata.find("ErrorCode");
  if (it == metadata.end()) return 0;
  if (const double* number = std::get_if<double>(&it->second)) return static_cast<long>(*number);
  return std::strtol(std::get<std::string>(it->second).c_str(), nullptr, 10);
}

void showMinimumRequirementsPanel() {
  const std::string linkText = localizedText("Learn More");
  InstallerSize size;
  if (InstallerView* view = CustomUI::view()) size = view->measureText(linkText, 200);
  const int answer = CustomUI::showAlertPanel(
      localizedText("Please upgrade or install on a different device."),
      localizedText("This system does not meet the minimum requirements to install Zorvat Vantry"),
      localizedText("Visit Forgehall"), localizedText("Close"), linkText,
      FString::VantryInstallerMinSpecLearnMoreLink.value(), size.width + 8, size.height);
  if (answer == kAlertFirstButtonReturn) {
    if (InstallerView* view = CustomUI::view())
      view->openUrl(FString::VantryInstallerMinSpecForgehallLink.value());
  }
}

void showPanel(ExitPanel panel, const std::optional<InstallerError>& error) {
  const InstallerDictionary metadata = error ? error->metadata() : InstallerDictionary();
  const std::optional<std::string> installPath = metadataText(metadata, "InstallPath");
  switch (panel) {
    case ExitPanel::kNone:
      return;
    case ExitPanel::kGeneric:
      CustomUI::showGenericErrorPanel();
      return;
    case ExitPanel::kNetwork:
      CustomUI::showNetworkErrorPanel();
      return;
    case ExitPanel::kExistingInstall:
      CustomUI::showExistingInstallErrorPanel(installPath.value_or(std::string()));
      return;
    case ExitPanel::kPermission:
      CustomUI::showPermissionErrorPanel(installPath);
      return;
    case ExitPanel::kDiskSpace:
      CustomUI::showDiskSpaceErrorPanel();
      return;
    case ExitPanel::kAnotherInstaller:
      CustomUI::showAlertPanel(
          localizedText("Please wait for the Installer to finish installing, or force quit the "
                        "running instance to start a new install."),
          localizedText("Another Installer is already running."), localizedText("Close"));
      return;
    case ExitPanel::kMinimumRequirements:
      showMinimumRequirementsPanel();
      return;
  }
}

[[noreturn]] void waitForTheEnd() {
  // The main queue ends the process; this thread only waits for it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

ExitPanel exitPanelFor(int kind, const std::optional<InstallerError>& error) {
  if (kind == kInstallerExitAnotherInstaller) return ExitPanel::kAnotherInstaller;
  if (kind == kInstallerExitBelowMinimumRequirements) return ExitPanel::kMinimumRequirements;
  if (kind >= 0) return ExitPanel::kNone;
  if (!error) return ExitPanel::kGeneric;
  const InstallerDictionary metadata = error->metadata();
  const std::string domain = metadataText(metadata, "Domain").value_or(std::string());
  if (domain.empty()) return ExitPanel::kGeneric;
  if (domain == kUrlErrorDomain) return ExitPanel::kNetwork;
  if (domain == kCocoaErrorDomain) {
    const long code = metadataCode(metadata);
    if (code == 0) return ExitPanel::kExistingInstall;
    if (code == CocoaErrorCode::kFileWriteNoPermission) return ExitPanel::kPermission;
    return ExitPanel::kGeneric;
  }
  if (domain == kPosixErrorDomain) {
    const long code = metadataCode(metadata);
    return code == 1 || code == 13 ? ExitPanel::kPermission : ExitPanel::kDiskSpace;
  }
  return ExitPanel::kGeneric;
}

void Installer::exitApplication(int kind, const std::optional<InstallerError>& error) {
  if (!ZVT::gui::onMainThread()) {
    ZVT::gui::dispatchSyncMain([kind, error] { exitApplication(kind, error); });
    waitForTheEnd();
  }
  constexpr const char* kMethod = "Installer::exitApplication";
  // After a signal, whatever failed failed because the signal cancelled
  // it: no panel and no failing error; the termination tells of the
  // signal.
  if (endingSignal() == 0) {
    if (error) logFailingError(*error);
    if (kind == kInstallerExitSuccess) {
      logLine("INFO", kMethod, __LINE__, "Installation succeed!");
    } else if (kind == kInstallerExitCancelled) {
      addPoint("InfoInstallerCancel", MacUtil::currentSecondsSince(startTime()));
      logLine("WARNING", kMethod, __LINE__, "Installation cancelled.");
    }
    if (!isBackgroundMode()) showPanel(exitPanelFor(kind, error), error);
  }

  if (TerminationHandler terminate = terminationHandler()) terminate(kind);
  // Without a delegate there is nothing to tidy up: end as the delegate
  // would, with the kind as the exit status.
  std::fflush(nullptr);
  std::_Exit(kind & 0xff);
}

namespace {
std::atomic<int> g_endingSignal{0};
}  // namespace

int Installer::endingSignal() { return g_endingSignal.load(); }
void Installer::setEndingSignal(int signo) { g_endingSignal.store(signo); }

void Installer::quit(int kind) { quit(kind, std::nullopt); }

void Installer::quit(int kind, const std::optional<InstallerError>& error) {
  // Cancelling is recorded as a failure too: the run did not install.
  recordStatus(InstallerStatus::Failed, "Installer failed", "install_error");
  std::shared_ptr<Installer> self = shared_from_this();
  auto finish = [self, kind, error] {
    if (self->progressPanelShown_) {
      if (InstallerView* view = CustomUI::view()) view->closeProgressPanel();
      self->progressPanelShown_ = false;
    }
    exitApplication(kind, error);
  };
  if (ZVT::gui::onMainThread()) finish();
  ZVT::gui::dispatchSyncMain(finish);
  waitForTheEnd();
}

void Installer::logFailingError(const InstallerError& error) {
  const std::string name = error.name();
  addPoint("FailingError", name);
  const std::string message = error.message();
  if (!message.empty()) addPoint(name, message);
  for (const auto& [key, value] : error.metadata()) {
    if (const std::string* text = std::get_if<std::string>(&value))
      addPoint(key, *text);
    else
      addPoint(key, std::get<double>(value));
  }
}

void Installer::recordStatus(InstallerStatus status, const std::string& message,
                             const std::string& milestone) {
  // Held while writing: the end's last line comes after any line under
  // way, and no line of a thread still running comes after it.
  std::lock_guard<std::mutex> lock(endMutex_);
  if (ending_) {
    logLine("INFO", "Installer::recordStatus", __LINE__,
            fmt::format("The run is ending: status at milestone {} not recorded", milestone));
    return;
  }
  writeStatus(status, message, milestone);
}

void Installer::writeStatus(InstallerStatus status, const std::string& message,
                            const std::string& milestone) {
  std::string error;
  const bool recorded = StatusFileManager::instance(!isVantry()).record(status, message, &error);
  if (!recorded) {
    logLine(
        "WARNING", "Installer::recordStatus", __LINE__,
        fmt::format("Failed to record status at milestone {} with error: {}", milestone, error));
  }
  if (status == InstallerStatus::Success || status == InstallerStatus::Failed)
    outcomeRecorded_ = true;
  addPoint(fmt::format("recordStatus_{}", milestone), recorded ? std::string("success") : error);
}

bool Installer::beginBundleReplacement() {
  std::lock_guard<std::mutex> lock(endMutex_);
  // A signal's end begins at the signal, not when endRun gets the lock:
  // the main thread may still be busy (closing a client, say), and a
  // replacement begun in between would outlive the signal and record a
  // success the run was told to give up.
  if (ending_ || endingSignal() != 0) return false;
  replacing_ = true;
  return true;
}

void Installer::endBundleReplacement(bool replaced) {
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    replacing_ = false;
    replaced_ = replaced_ || replaced;
  }
  endChanged_.notify_all();
}

void Installer::endRun(int waitMs, bool recordLast) {
  constexpr const char* kMethod = "Installer::endRun";
  std::unique_lock<std::mutex> lock(endMutex_);
  if (ending_) return;
  if (!endChanged_.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                            [&] { return !replacing_; }))
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("The client bundle's replacement did not end within {} ms", waitMs));
  if (recordLast && !outcomeRecorded_) {
    if (replaced_ && !replacing_)
      writeStatus(InstallerStatus::Success, "Install success", "install_complete");
    else
      writeStatus(InstallerStatus::Failed, "Installer failed", "install_error");
  }
  ending_ = true;
}

void Installer::onButtonClicked() {
  logLine("WARNING", "Installer::onButtonClicked", __LINE__, "User clicked the 'Cancel' Button");
  showCancelDialog();
}

void Installer::showCancelDialog() {
  const std::shared_ptr<std::binary_semaphore> checked = isCancelChecked_;
  // Taken: a dialog is open, or the download has completed and keeps it.
  if (!checked || !checked->try_acquire()) return;
  const std::string name = clientName_;
  // The translation fills in its own "%@" marks: no text of a catalogue is
  // ever taken as a format.
  const int answer = CustomUI::showAlertPanel(
      localizedText("%@ is installing...\nIf you cancel %@ may not work properly.", {name, name}),
      localizedText("Installation in progress"), localizedText("Continue"),
      localizedText("Cancel"));
  if (answer == kAlertSecondButtonReturn) {
    // Marked before the task is cancelled: the task's error callback may run
    // at once on the session's thread and must read it as a cancellation.
    isCancelled_.store(true);
    if (SessionTaskPtr task = downloadTask()) task->cancel();
  }
  checked->release();
}
