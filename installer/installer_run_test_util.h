// Test support of the installer's flow: a run whose exits come back to the
// test instead of ending the process, and the points the run left; the
// Info.plist a configuration reads, a view that answers every request
// quietly, and the sessions a test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/configuration.h"
#include "installer/installer.h"
#include "installer/installer_view.h"
#include "installer/remote_session.h"
#include "installer/reporter.h"
#include "platform/gui/main_queue.h"
#include "platform/process/program_test_util.h"

namespace installer::test {

// An Info.plist's values, and the lookup a Configuration reads them by.
using Plist = std::map<std::string, std::string, std::less<>>;

inline Configuration::PlistLookup plistLookup(Plist plist) {
  return [plist = std::move(plist)](std::string_view key) -> std::optional<std::string> {
    const auto it = plist.find(key);
    if (it == plist.end()) return std::nullopt;
    return it->second;
  };
}

// A bundle folder "<parent>/<name>.app" whose Info.plist names the
// identifier and the executable; `programs` are copied into Contents/MacOS
// (as file name → source program). Its path.
inline std::string makeBundle(const std::string& parent, const std::string& name,
                              const std::string& identifier, const std::string& executable,
                              const std::vector<std::pair<std::string, std::string>>& programs) {
  namespace fs = std::filesystem;
  const std::string bundle = parent + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  EXPECT_TRUE(ZVT::platform::testing::writeTextFile(bundle + "/Contents/Info.plist",
                                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                    "<plist version=\"1.0\"><dict>"
                                                    "<key>CFBundleIdentifier</key><string>" +
                                                        identifier +
                                                        "</string>"
                                                        "<key>CFBundleExecutable</key><string>" +
                                                        executable + "</string></dict></plist>\n"));
  for (const auto& [file, source] : programs)
    fs::copy_file(source, bundle + "/Contents/MacOS/" + file, fs::copy_options::overwrite_existing);
  return bundle;
}

// A view that shows every panel, draws nothing and answers every alert
// with its first button; tests override what they record.
class QuietView : public InstallerView {
 public:
  bool showProgressPanel(const std::string&) override { return true; }
  void closeProgressPanel() override {}
  void setProgress(double) override {}
  void setIndeterminate(bool) override {}
  void setProgressColors(const InstallerColor&, const InstallerColor&) override {}
  void setPanelColor(const InstallerColor&) override {}
  void setCancelButtonImageName(const std::string&) override {}
  void setCancelHandler(std::function<void()>) override {}
  int runAlert(const AlertRequest&) override { return kAlertFirstButtonReturn; }
  void openUrl(const std::string&) override {}
  InstallerSize measureText(const std::string&, double) override { return {}; }
  void runMainLoop() override {}
  void quitMainLoop() override {}
};

// Ends the session's foreground and background sessions, each waited for
// at most `boundMs`.
inline void endSessions(const std::shared_ptr<RemoteSession>& session, int boundMs = 10000) {
  if (!session) return;
  for (const auto& s : {session->foregroundSession(), session->backgroundSession()}) {
    if (!s) continue;
    s->invalidateAndCancel();
    EXPECT_TRUE(s->waitUntilInvalidated(boundMs));
  }
}

// What an exit throws while a ScopedInstallerRun lives: the run's kind.
struct Ended {
  int kind;
};

// For its life: the calling thread is the main thread, exits show no panel
// and throw Ended, the run started at `startTime`, and its points go to a
// reporter of the test.
class ScopedInstallerRun {
 public:
  explicit ScopedInstallerRun(double startTime) {
    ZVT::gui::markMainThread();
    Installer::setBackgroundMode(true);
    Installer::setStartTime(startTime);
    newReporter();
    Installer::setTerminationHandler([](int kind) { throw Ended{kind}; });
  }
  ~ScopedInstallerRun() {
    Installer::setTerminationHandler(nullptr);
    Installer::setReporter(nullptr);
  }
  ScopedInstallerRun(const ScopedInstallerRun&) = delete;
  ScopedInstallerRun& operator=(const ScopedInstallerRun&) = delete;

  // A fresh reporter, without the points of the one before.
  void newReporter() {
    reporter_ = std::make_shared<Reporter>();
    Installer::setReporter(reporter_);
  }
  const std::shared_ptr<Reporter>& reporter() const { return reporter_; }

  // The point's text; "<none>" when absent, "<number>" for a number.
  std::string textPoint(std::string_view key) const {
    const InstallerDictionary fields = reporter_->fields();
    const auto it = fields.find(key);
    if (it == fields.end()) return "<none>";
    const std::string* text = std::get_if<std::string>(&it->second);
    return text ? *text : "<number>";
  }
  // The point's number; none when absent or a text.
  std::optional<double> numberPoint(std::string_view key) const {
    const InstallerDictionary fields = reporter_->fields();
    const auto it = fields.find(key);
    if (it == fields.end() || !std::holds_alternative<double>(it->second)) return std::nullopt;
    return std::get<double>(it->second);
  }

 private:
  std::shared_ptr<Reporter> reporter_;
};

// The kind `step` ended the run with; `returned` when it returned.
inline int exitKindOf(const std::function<void()>& step, int returned = -100) {
  try {
    step();
  } catch (const Ended& ended) {
    return ended.kind;
  }
  return returned;
}

}  // namespace installer::test
