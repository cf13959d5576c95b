// What the tests of the session metric files share: a fixture with a
// private session folder, an ended process to name a previous session by,
// and a bounded wait for a storage's load.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "analytics/client_session_metric_storage.h"
#include "analytics/mem_prof_storage.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"

namespace ZVT::test {

// A private $XDG_DATA_HOME (the session folder in it) and the production
// naming, both put back afterwards; flags count as loaded, and the mapped
// form is decided afresh before and after.
class SessionFolderTest : public ::testing::Test {
 protected:
  explicit SessionFolderTest(const char* name = "zvt-session-folder")
      : home_(name), env_("XDG_DATA_HOME", home_.path()), savedBaseUrl_(GlobalState::getBaseUrl()) {
    Flag::setFlagsLoaded();
    GlobalState::setBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
    MemProfStorage::resetMappedFileDecisionForTest();
  }
  ~SessionFolderTest() override {
    GlobalState::setBaseUrl(savedBaseUrl_);
    MemProfStorage::resetMappedFileDecisionForTest();
  }

  std::string folder() const { return home_.path() + "/Zorvat/LocalStorage"; }
  std::string at(const std::string& name) const { return folder() + "/" + name; }
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(platform::testing::writeTextFile(at(name), bytes));
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder(), error), end; !error && it != end;
         it.increment(error))
      found.insert(it->path().filename().string());
    return found;
  }

  TempFolder home_;
  platform::testing::ScopedEnv env_;
  const std::string savedBaseUrl_;
};

// A process id that has just ended (and was this process's child).
inline int32_t endedProcessId() {
  const int pid = platform::testing::startProcess({"/bin/true"});
  EXPECT_GT(pid, 0);
  platform::testing::waitChild(pid, 10000);
  return pid;
}

// Waits (20 s at most) for the storage's load to end: whether it loaded,
// nothing when it did not end in time (a failure of the test).
inline std::optional<bool> loadOutcomeWithin(IClientSessionMetricStorage& storage) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> loaded = done->get_future();
  storage.whenLoaded([done](bool ok) { done->set_value(ok); });
  if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no load in 20 s";
    return std::nullopt;
  }
  return loaded.get();
}
inline bool loadedWithin(IClientSessionMetricStorage& storage) {
  return loadOutcomeWithin(storage).value_or(false);
}

}  // namespace ZVT::test
