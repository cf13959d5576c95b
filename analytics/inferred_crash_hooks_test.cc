// The service's recording hooks over real session files: an error reported
// with its snapshot, and the next process reporting that error again from
// the snapshot and then retiring the session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/inferred_crash_test_util.h"
#include "analytics/influx_points.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/session_folder_test_util.h"
#include "analytics/upward_functions.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;
namespace pt = platform::testing;

struct SeenReport {
  int32_t kind;
  std::string playSessionId;
  std::string history;  // the report's "SessionHistory" field
  bool retried;
  std::shared_ptr<IClientSessionMetricStorage> storage;
};

// Takes every report the service hands over and, when told, delivers it
// through both backends at once.
class HookSink {
 public:
  explicit HookSink(bool deliver) : upward_(UpwardFunctions::get()) {
    upward_->setCallback<UpwardFunctions::ReportSinkFunction>(
        &UpwardFunctions::Table::reportSink, [this, deliver](SessionReport& report) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({report.kind, report.playSessionId,
                             report.points->getField("SessionHistory"),
                             report.points->getField("IsRetried") == "true", report.storage});
          }
          if (!deliver) return;
          auto state = std::make_shared<ReportSendState>();
          state->pending = 2;
          state->storage = report.storage;
          state->playSessionId = report.playSessionId;
          InferredCrash::onReportSendResult(InferredCrash::kPointsBackend,
                                            InferredCrash::kDelivered, state);
          InferredCrash::onReportSendResult(InferredCrash::kEventIngestBackend,
                                            InferredCrash::kDelivered, state);
        });
  }
  ~HookSink() {
    upward_->setCallback(&UpwardFunctions::Table::reportSink,
                         UpwardFunctions::ReportSinkFunction());
  }
  std::vector<SeenReport> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  SubsystemHandle<UpwardFunctions> upward_;
  std::mutex mutex_;
  std::vector<SeenReport> seen_;
};

class InferredCrashHooksFiles : public test::SessionFolderTest {
 protected:
  InferredCrashHooksFiles() : SessionFolderTest("zvt-inferred-hooks") {}
  ~InferredCrashHooksFiles() override {
    CST::setMetricStorage(nullptr);
    InferredCrash::releaseLockFile();
  }
};

int32_t endedProcess() { return test::endedProcessId(); }

TEST_F(InferredCrashHooksFiles, AnErrorIsReportedWithItsSnapshotAndReportedAgainByTheNextStart) {
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  FLog::testing::ScopedFlag noTimer(FFlag::DebugDisableInferredCrashPeriodFlashInUnitTests, true);
  SubsystemHandle<InferredCrash> service = InferredCrash::get();
  // The session of a client that has ended since: its storage is the
  // current one while it runs.
  const int32_t client = endedProcess();
  const std::string sessionFile = MemProfStorage::getFilePathForProcess(client);
  {
    std::shared_ptr<MemProfStorage> session = MemProfStorage::createForProcess(client);
    CST::setMetricStorage(session);
    CST::setValue(CST::kSessionStartTime, 1700000000LL, false);
    CST::setValue(CST::kPlaySessionId, std::string("ps-7"), false);
    CST::setValue(CST::kErrorCode, 277LL, false);
    CST::setValue(CST::kVersion, std::string("3"), false);
    CST::setValue(CST::kSessionHistory, std::string("IAP"), false);
    HookSink sink(/*deliver=*/false);
    int failed = 0;
    Signals::ScopedConnection onFailed = service->onSessionFailed.connect(
        [&](const std::shared_ptr<IClientSessionMetricStorage>&) { ++failed; });
    service->onSessionError();

    const auto seen = sink.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, SessionReport::kSessionError);
    EXPECT_EQ(seen[0].playSessionId, "ps-7");
    EXPECT_FALSE(seen[0].retried);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(CST::getValue(CST::kSessionResultV2), "Error");
    EXPECT_EQ(CST::getValue(CST::kExitReason), "ZVT_ERROR_CONNECTION_LOST");
    EXPECT_TRUE(std::filesystem::exists(folder() + "/memProfSnapshot_ps-7.json"));
    EXPECT_EQ(CST::getValue(CST::kPendingErrors).getMap().count("ps-7"), 1u);

    // The session goes on and ends well: the error stays to be reported.
    CST::setValue(CST::kSessionHistory, std::string("IAPEPS"), false);
    service->onTearDown();
    EXPECT_EQ(CST::getValue(CST::kSessionHistory), "IAPEPST");
    EXPECT_EQ(CST::getValue(CST::kSessionSuccess), true);
    CST::setMetricStorage(nullptr);
  }

  // The next start: its own storage, and an evaluation that finds the
  // session with its pending error.
  std::shared_ptr<MemProfStorage> own = MemProfStorage::create();
  CST::setMetricStorage(own);
  HookSink sink(/*deliver=*/true);
  service->evaluateDeferredInferredCrashes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (std::filesystem::exists(sessionFile) ||
          std::filesystem::exists(folder() + "/inferred_lockfile")))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, SessionReport::kSessionError);
  EXPECT_EQ(seen[0].playSessionId, "ps-7");
  EXPECT_TRUE(seen[0].retried);
  // From the data as it was at the error, not as the session ended.
  EXPECT_EQ(seen[0].history, "\"IAP\"") << "the report's history";
  EXPECT_FALSE(std::filesystem::exists(folder() + "/memProfSnapshot_ps-7.json"));
  EXPECT_FALSE(std::filesystem::exists(sessionFile)) << "retired after the delivered retry";
  own->discard();
}

}  // namespace
}  // namespace ZVT
