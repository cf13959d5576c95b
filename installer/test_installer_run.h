// Test support of the installer's flow: a run whose exits come back to the
// test instead of ending the process, and the points the run left.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installer/installer.h"
#include "installer/reporter.h"
#include "platform/gui/main_queue.h"

namespace installer::test {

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
