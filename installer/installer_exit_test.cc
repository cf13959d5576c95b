// The exit of a run: which panel each exit shows, the points a failing
// error leaves, the status-file milestones, and the exit itself, observed
// through a termination handler that throws instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "installer/configuration.h"
#include "installer/installer.h"
#include "installer/platform_error.h"
#include "installer/reporter.h"
#include "installer/status_file.h"
#include "installer/installer_run_test_util.h"
#include "platform/gui/gui.h"
#include "platform/gui/main_queue.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

using ZVT::platform::testing::ScopedEnv;

InstallerError errorWith(InstallerDictionary metadata) {
  return InstallerError("ErrorSomething", "it failed", std::move(metadata));
}

TEST(ExitPanelTest, EachExitShowsThePanelOfItsKindAndDomain) {
  struct Case {
    int kind;
    std::optional<InstallerError> error;
    ExitPanel panel;
  };
  const Case cases[] = {
      {0, std::nullopt, ExitPanel::kNone},
      {1, std::nullopt, ExitPanel::kNone},
      {2, std::nullopt, ExitPanel::kMinimumRequirements},
      {3, std::nullopt, ExitPanel::kAnotherInstaller},
      {3, errorWith({{"Domain", std::string(kUrlErrorDomain)}}), ExitPanel::kAnotherInstaller},
      {-1, std::nullopt, ExitPanel::kGeneric},
      {-1, errorWith({}), ExitPanel::kGeneric},
      {-1, errorWith({{"Domain", std::string()}}), ExitPanel::kGeneric},
      {-1, errorWith({{"Domain", std::string(kUrlErrorDomain)}}), ExitPanel::kNetwork},
      {-1, errorWith({{"Domain", std::string(kCocoaErrorDomain)}, {"ErrorCode", std::string("0")}}),
       ExitPanel::kExistingInstall},
      // No code at all reads as 0.
      {-1, errorWith({{"Domain", std::string(kCocoaErrorDomain)}}), ExitPanel::kExistingInstall},
      {-1,
       errorWith({{"Domain", std::string(kCocoaErrorDomain)}, {"ErrorCode", std::string("513")}}),
       ExitPanel::kPermission},
      {-1, errorWith({{"Domain", std::string(kCocoaErrorDomain)}, {"ErrorCode", 513.0}}),
       ExitPanel::kPermission},
      {-1, errorWith({{"Domain", std::string(kCocoaErrorDomain)}, {"ErrorCode", std::string("4")}}),
       ExitPanel::kGeneric},
      {-1,
       errorWith({{"Domain", std::string(kPosixErrorDomain)}, {"ErrorCode", std::string("13")}}),
       ExitPanel::kPermission},
      {-1, errorWith({{"Domain", std::string(kPosixErrorDomain)}, {"ErrorCode", std::string("1")}}),
       ExitPanel::kPermission},
      {-1,
       errorWith({{"Domain", std::string(kPosixErrorDomain)}, {"ErrorCode", std::string("28")}}),
       ExitPanel::kDiskSpace},
      {-1, errorWith({{"Domain", std::string("com.zorvat.fetchZorvatFlags")}}),
       ExitPanel::kGeneric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " metadata "
                                    << (c.error ? c.error->metadata().size() : 0));
    EXPECT_EQ(exitPanelFor(c.kind, c.error), c.panel);
  }
}

// The exit's report goes to a reporter of the test; the termination throws
// the kind back to the test.
class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override { run_.emplace(1000); }
  void TearDown() override { run_.reset(); }

  // The kind the exit ended with; -100 when it returned (it never may).
  static int exitKind(int kind, const std::optional<InstallerError>& error) {
    return installer::test::exitKindOf([&] { Installer::exitApplication(kind, error); });
  }

  std::string textPoint(std::string_view key) const { return run_->textPoint(key); }
  InstallerDictionary fields() const { return run_->reporter()->fields(); }

  std::optional<installer::test::ScopedInstallerRun> run_;
};

TEST_F(ExitTest, AFailingErrorLeavesItsNameMessageAndMetadataAsPoints) {
  const InstallerError error("ErrorDownloadFailure", "the transfer failed",
                             {{"ErrorCode", std::string("-1011")},
                              {"Domain", std::string(kUrlErrorDomain)},
                              {"Attempts", 3.0}});
  EXPECT_EQ(exitKind(-1, error), -1);
  EXPECT_EQ(textPoint("FailingError"), "ErrorDownloadFailure");
  EXPECT_EQ(textPoint("ErrorDownloadFailure"), "the transfer failed");
  EXPECT_EQ(textPoint("ErrorCode"), "-1011");
  EXPECT_EQ(textPoint("Domain"), kUrlErrorDomain);
  EXPECT_EQ(textPoint("Attempts"), "<number>");
}

TEST_F(ExitTest, AnErrorWithoutMessageLeavesNoPointOfItsName) {
  EXPECT_EQ(exitKind(-1, InstallerError("ErrorQuiet")), -1);
  EXPECT_EQ(textPoint("FailingError"), "ErrorQuiet");
  EXPECT_EQ(textPoint("ErrorQuiet"), "<none>");
}

TEST_F(ExitTest, ACancelRecordsItsTimeAndSuccessRecordsNothingOfIt) {
  EXPECT_EQ(exitKind(0, std::nullopt), 0);
  EXPECT_EQ(fields().count("InfoInstallerCancel"), 0u);
  EXPECT_EQ(exitKind(1, std::nullopt), 1);
  ASSERT_EQ(fields().count("InfoInstallerCancel"), 1u);
  EXPECT_GT(std::get<double>(fields().at("InfoInstallerCancel")), 0);
}

TEST_F(ExitTest, AnExitFromAnotherThreadEndsOnTheMainQueue) {
  std::atomic<int> kind{-100};
  std::atomic<bool> ended{false};
  Installer::setTerminationHandler([&](int k) {
    kind.store(ZVT::gui::onMainThread() ? k : -200);
    ended.store(true);
    // The exiting thread waits for good; the test leaves it detached.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  // The handler never returns, so the main queue's work must not run here:
  // it runs in a thread of its own that plays the main thread.
  std::thread main([&] {
    ZVT::gui::markMainThread();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended.load() && std::chrono::steady_clock::now() < end)
      ZVT::gui::processPendingEvents();
  });
  std::thread session([] { Installer::exitApplication(3, std::nullopt); });
  EXPECT_TRUE(ZVT::test::eventually([&] { return ended.load(); }, 10.0, 5));
  EXPECT_EQ(kind.load(), 3);
  main.detach();
  session.detach();
}

// A player's installer whose status file and reporter are the test's own.
class StatusRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The player's manager fixes its paths on first use.
    if (status.folderPath().rfind(data.path(), 0) != 0)
      GTEST_SKIP() << "the player's status file was fixed at " << status.folderPath()
                   << " by an earlier test of this process";
    Installer::setReporter(reporter);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    status.remove();
    Installer::setReporter(nullptr);
  }

  ZVT::test::TempFolder data;
  ScopedEnv xdgData{"XDG_DATA_HOME", data.child("data")};
  ScopedEnv xdgConfig{"XDG_CONFIG_HOME", data.child("config")};
  StatusFileManager& status = StatusFileManager::instance(true);
  std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>();
  std::shared_ptr<RemoteSession> session =
      RemoteSession::newRemoteSession("test", RemoteSession::kEphemeral, data.path());
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>(
      session,
      installer::test::plistLookup({{"TargetBundleIdentifier", Configuration::kPlayerIdentifier},
                                    {"BaseServer", "https://127.0.0.1:1/"}}),
      std::vector<std::string>{});
};

TEST_F(StatusRecordTest, MilestonesGoToTheStatusFileWithTheirPoints) {
  std::shared_ptr<Installer> installer = Installer::create(session, config);
  ASSERT_NE(installer, nullptr);
  EXPECT_EQ(Installer::create(session, nullptr), nullptr);

  ASSERT_TRUE(status.start(nullptr));
  installer->recordStatus(InstallerStatus::InProgress, "Download started", "download_begin");
  StatusFileManager::Record last = status.readLast(nullptr);
  EXPECT_EQ(last.status, InstallerStatus::InProgress);
  EXPECT_EQ(last.message, "Download started");
  InstallerDictionary fields = reporter->fields();
  ASSERT_EQ(fields.count("recordStatus_download_begin"), 1u);
  EXPECT_EQ(std::get<std::string>(fields.at("recordStatus_download_begin")), "success");

  // A status file that cannot be written: its error becomes the point.
  ASSERT_TRUE(status.remove());
  ASSERT_TRUE(std::filesystem::create_directory(status.filePath()));
  installer->recordStatus(InstallerStatus::Failed, "Installer failed", "install_error");
  fields = reporter->fields();
  ASSERT_EQ(fields.count("recordStatus_install_error"), 1u);
  const std::string failure = std::get<std::string>(fields.at("recordStatus_install_error"));
  EXPECT_NE(failure, "success");
  EXPECT_FALSE(failure.empty());
  std::filesystem::remove(status.filePath());
}

// The end of a run against a thread that still installs: the bundle's
// replacement is never cut, nothing is written into the status file after
// the end's own line, and a signal's end leaves the run's outcome there.
TEST_F(StatusRecordTest, TheEndWaitsForTheBundlesReplacementAndHasTheLastLine) {
  enum class Replacement { kNone, kDone, kFailed, kUnderWay };
  struct Case {
    const char* name;
    Replacement replacement;
    std::optional<InstallerStatus> ownOutcome;  // the run's own last line
    bool recordLast;
    InstallerStatus last;
    const char* lastMessage;
  };
  const Case cases[] = {
      {"nothing installed", Replacement::kNone, std::nullopt, true, InstallerStatus::Failed,
       "Installer failed"},
      {"bundle in place", Replacement::kDone, std::nullopt, true, InstallerStatus::Success,
       "Install success"},
      {"replacement failed", Replacement::kFailed, std::nullopt, true, InstallerStatus::Failed,
       "Installer failed"},
      {"replacement under way", Replacement::kUnderWay, std::nullopt, true,
       InstallerStatus::Success, "Install success"},
      {"the run's own success", Replacement::kDone, InstallerStatus::Success, true,
       InstallerStatus::Success, "own outcome"},
      {"the run's own failure", Replacement::kNone, InstallerStatus::Failed, true,
       InstallerStatus::Failed, "own outcome"},
      {"no last line asked", Replacement::kDone, std::nullopt, false, InstallerStatus::InProgress,
       "Unzip Finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status.remove();
    ASSERT_TRUE(status.start(nullptr));
    std::shared_ptr<Installer> installer = Installer::create(session, config);
    ASSERT_NE(installer, nullptr);
    installer->recordStatus(InstallerStatus::InProgress, "Unzip Finished", "unzip_complete");
    if (c.replacement != Replacement::kNone) {
      ASSERT_TRUE(installer->beginBundleReplacement());
      if (c.replacement != Replacement::kUnderWay)
        installer->endBundleReplacement(c.replacement == Replacement::kDone);
    }
    if (c.ownOutcome) installer->recordStatus(*c.ownOutcome, "own outcome", "own");

    std::atomic<bool> ended{false};
    std::thread end([&] {
      installer->endRun(20000, c.recordLast);
      ended.store(true);
    });
    if (c.replacement == Replacement::kUnderWay) {
      // The end waits for the replacement: the status has no end's line yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(ended.load());
      EXPECT_EQ(status.readLast(nullptr).status, InstallerStatus::InProgress);
      installer->endBundleReplacement(true);
    }
    EXPECT_TRUE(ZVT::test::eventually([&] { return ended.load(); }, 10.0, 5));
    end.join();

    // A thread that still runs writes nothing after the end, and starts no
    // replacement.
    installer->recordStatus(InstallerStatus::InProgress, "late", "late");
    EXPECT_FALSE(installer->beginBundleReplacement());
    const StatusFileManager::Record last = status.readLast(nullptr);
    EXPECT_EQ(last.status, c.last);
    EXPECT_EQ(last.message, c.lastMessage);
  }
}

// A signal's end begins at the signal: while the main thread has not yet
// got to endRun (it may wait for a client that will not quit), a thread
// that gets to the bundle's replacement leaves the bundle alone, and the
// end's last line is the failure.
TEST_F(StatusRecordTest, NoReplacementStartsOnceASignalsEndHasBegun) {
  ASSERT_TRUE(status.start(nullptr));
  std::shared_ptr<Installer> installer = Installer::create(session, config);
  ASSERT_NE(installer, nullptr);
  installer->recordStatus(InstallerStatus::InProgress, "Unzip Finished", "unzip_complete");
  Installer::setEndingSignal(SIGTERM);
  const bool began = installer->beginBundleReplacement();
  if (began) installer->endBundleReplacement(true);
  installer->endRun(20000, /*recordLast=*/true);
  Installer::setEndingSignal(0);
  EXPECT_FALSE(began);
  const StatusFileManager::Record last = status.readLast(nullptr);
  EXPECT_EQ(last.status, InstallerStatus::Failed);
  EXPECT_EQ(last.message, "Installer failed");
}
}  // namespace
