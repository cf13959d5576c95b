#include "analytics/local_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "platform/files/file_open.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

ZVT_DECLARE_FLOG(LocalStorage)

namespace ZVT {
namespace {

namespace pt = ZVT::platform::testing;
using State = LocalStorage::LoadState;

// The keys of the test store: "a" and "b", both defaulting to "default-".
std::shared_ptr<LocalStorage::ItemMap> testDefaults() {
  static auto* map =
      new std::shared_ptr<LocalStorage::ItemMap>(std::make_shared<LocalStorage::ItemMap>(
          LocalStorage::ItemMap{{"a", "default-a"}, {"b", "default-b"}}));
  return *map;
}

// A store in its own sub-folder that records what its load reported, and
// can hold its load at the path look-up until released.
class TestStore : public LocalStorage {
 public:
  explicit TestStore(std::string sub = "test") : sub_(std::move(sub)) {}

  std::optional<std::string> getSubdirectory() override { return sub_; }
  std::string getFileName() override { return "store.json"; }
  std::shared_ptr<const ItemMap> getDefaults() override { return testDefaults(); }
  std::string getFilePath() override {
    ++pathLookups;
    if (hold) {
      entered.set_value();
      release.get_future().wait_for(std::chrono::seconds(10));
    }
    return LocalStorage::getFilePath();
  }
  void onFileLoaded(std::string_view result, std::string_view detail) override {
    ++loadedCalls;
    lastResult = result;
    lastDetail = detail;
  }

  std::atomic<int> pathLookups{0};
  std::atomic<int> loadedCalls{0};
  std::string lastResult;
  std::string lastDetail;
  bool hold = false;
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::string sub_;
};

// A private $XDG_DATA_HOME and a base URL, both put back afterwards.
class LocalStorageTest : public ::testing::Test {
 protected:
  LocalStorageTest()
      : env_("XDG_DATA_HOME", home_.path()), savedBaseUrl_(GlobalState::getBaseUrl()) {}
  ~LocalStorageTest() override { GlobalState::setBaseUrl(savedBaseUrl_); }

  void useBaseUrl(const std::string& url) { GlobalState::setBaseUrl(url); }
  std::string storeFolder() const { return home_.path() + "/Zorvat/LocalStorage/test"; }
  // Writes the store's file under the prefix of the current base domain.
  void writeStoreFile(const std::string& bytes) {
    std::filesystem::create_directories(storeFolder());
    ASSERT_TRUE(pt::writeTextFile(
        storeFolder() + "/" + LocalStorage::getEnvironmentPrefix() + "store.json", bytes));
  }

  test::TempFolder home_{"zvt-localstorage"};
  pt::ScopedEnv env_;
  std::string savedBaseUrl_;
};

TEST_F(LocalStorageTest, FileNameCarriesTheEnvironmentPrefixOffProduction) {
  struct Case {
    const char* baseUrl;
    const char* fileName;
  };
  const Case cases[] = {
      {ServiceUrlDefaults::kDefaultBaseUrl, "store.json"},
      {"https://www.zbeta.example.test", "zbeta.example.test_store.json"},
      {"", "_store.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseUrl);
    useBaseUrl(c.baseUrl);
    auto store = std::make_shared<TestStore>();
    EXPECT_EQ(store->getFilePath(), storeFolder() + "/" + c.fileName);
  }
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(storeFolder().c_str(), &info), 0);
  EXPECT_EQ(info.kind, ZVT::platform::FileKind::kFolder);
  EXPECT_EQ(info.permissions & 0777, 0700u);
}

TEST_F(LocalStorageTest, ProductionAndTestEnvironmentsReadDifferentFiles) {
  useBaseUrl("https://www.zbeta.example.test");
  writeStoreFile(R"({"a":"beta"})");
  useBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
  writeStoreFile(R"({"a":"production"})");

  auto production = std::make_shared<TestStore>();
  production->loadBlocking();
  EXPECT_EQ(production->getItem("a"), "production");

  useBaseUrl("https://www.zbeta.example.test");
  auto beta = std::make_shared<TestStore>();
  beta->loadBlocking();
  EXPECT_EQ(beta->getItem("a"), "beta");
}

TEST_F(LocalStorageTest, LoadOutcomes) {
  useBaseUrl("https://www.zbeta.example.test");
  struct Case {
    const char* name;
    std::string bytes;  // nothing written when "<none>"
    State state;
    const char* result;
    const char* a;  // getItem("a") afterwards
  };
  const Case cases[] = {
      {"missing", "<none>", State::Failed, "no_file", "default-a"},
      {"empty", "", State::Failed, "length_0", "default-a"},
      {"array", "[\"a\",\"1\"]", State::Failed, "json_not_object", "default-a"},
      {"open brace", "{", State::Failed, "json_parse_failure", "default-a"},
      {"object", R"({"a":"1"})", State::Loaded, "success", "1"},
      {"non-string member", R"({"a":"1","b":2})", State::Loaded, "success_with_json_invalid_member",
       "1"},
      {"zero padding", std::string(R"({"a":"padded"})") + std::string(64, '\0'), State::Loaded,
       "success", "padded"},
      {"only zero bytes", std::string(16, '\0'), State::Failed, "json_parse_failure", "default-a"},
      {"key twice", R"({"a":"first","a":"second"})", State::Loaded, "success", "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(storeFolder());
    if (c.bytes != "<none>") writeStoreFile(c.bytes);
    auto store = std::make_shared<TestStore>();
    store->loadBlocking();
    EXPECT_EQ(store->getLoadState(), c.state);
    EXPECT_EQ(store->getLoadResult(), c.result);
    EXPECT_EQ(store->loadedCalls.load(), 1);
    EXPECT_EQ(store->lastResult, c.result);
    EXPECT_EQ(store->getItem("a"), c.a);
    EXPECT_EQ(store->getItem("b"), "default-b");
    // Neither a missing file nor an empty one has a system error to tell.
    if (std::string(c.result) == "no_file" || std::string(c.result) == "length_0") {
      EXPECT_EQ(store->lastDetail, "");
    }
    if (std::string(c.result) == "json_parse_failure") {
      EXPECT_NE(store->lastDetail, "");
    }
  }
}

TEST_F(LocalStorageTest, AFolderInPlaceOfTheFileFailsItsRead) {
  std::filesystem::create_directories(storeFolder() + "/" + LocalStorage::getEnvironmentPrefix() +
                                      "store.json");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Failed);
  EXPECT_EQ(store->getLoadResult(), "file_read_failed");
  EXPECT_NE(store->lastDetail, "");
}

TEST_F(LocalStorageTest, WithoutReportingNoResultIsRecorded) {
  FLog::testing::ScopedFlag off(FFlag::EnableCookieStorageReportLoadResult, false);
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Failed);
  EXPECT_EQ(store->getLoadResult(), "");
  EXPECT_EQ(store->loadedCalls.load(), 0);
}

TEST_F(LocalStorageTest, UnregisteredKeysLoadAndStayButCannotBeUsed) {
  writeStoreFile(R"({"a":"1","stranger":"kept"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_EQ(store->getItems().at("stranger"), "kept");

  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(store.get()));
  try {
    store->getItem("stranger");
    FAIL() << "getItem raised nothing";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              std::string("LocalStorage::getItem - [") + address +
                  "] Key \"stranger\" was not registered for this local storage object");
  }
  try {
    store->setItem("stranger", "x");
    FAIL() << "setItem raised nothing";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              std::string("LocalStorage::setItem - [") + address +
                  "] Key \"stranger\" was not registered for this local storage object");
  }
  EXPECT_EQ(store->getItems().at("stranger"), "kept");
}

TEST_F(LocalStorageTest, SetItemSignalsOnlyChangesAndAfterReleasingTheItems) {
  auto store = std::make_shared<TestStore>();
  std::vector<std::string> seen;
  auto connection = store->onItemChanged.connect([&](const std::string& key, const std::string&) {
    // Reading the items from the slot needs the items' guard free.
    seen.push_back(key + "=" + store->getItem(key));
  });
  store->setItem("a", "1");
  store->setItem("a", "1");
  store->setItem("a", "2");
  store->setItem("b", "default-b");  // an insertion is a change, even of the default
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "a=2", "b=default-b"}));

  int cleared = 0;
  auto clearConnection = store->onCleared.connect([&] { ++cleared; });
  store->clear();
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(store->getItem("a"), "default-a");
  EXPECT_TRUE(store->getItems().empty());
}

TEST_F(LocalStorageTest, BackgroundLoadIsJoinedByLoadBlocking) {
  writeStoreFile(R"({"a":"background"})");
  auto store = std::make_shared<TestStore>();
  store->hold = true;
  std::vector<bool> early;
  store->whenLoaded([&](bool loaded) { early.push_back(loaded); });
  store->loadAsync();
  ASSERT_EQ(store->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);

  // The load now runs on its thread and waits to be released.
  auto blocking = std::async(std::launch::async, [&] { store->loadBlocking(); });
  EXPECT_EQ(blocking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(store->getLoadState(), State::Pending);
  store->release.set_value();
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(store->getLoadState(), State::Loaded);
  EXPECT_EQ(store->getItem("a"), "background");
  EXPECT_EQ(early, std::vector<bool>{true});
  EXPECT_EQ(store->pathLookups.load(), 1);

  std::vector<bool> late;
  store->whenLoaded([&](bool loaded) { late.push_back(loaded); });
  EXPECT_EQ(late, std::vector<bool>{true});
}

TEST_F(LocalStorageTest, LoadBlockingFirstLeavesNothingToTheBackgroundTask) {
  writeStoreFile(R"({"a":"1"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  store->loadAsync();
  store->loadBlocking();  // joins the background thread
  EXPECT_EQ(store->pathLookups.load(), 1);
  EXPECT_EQ(store->loadedCalls.load(), 1);

  std::vector<bool> seen;
  auto failed = std::make_shared<TestStore>("other");
  failed->loadBlocking();
  failed->whenLoaded([&](bool loaded) { seen.push_back(loaded); });
  EXPECT_EQ(seen, std::vector<bool>{false});
}

TEST_F(LocalStorageTest, ReloadReadsTheFileAgainAndKeepsItemsTheFileLacks) {
  writeStoreFile(R"({"a":"1","b":"2"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  writeStoreFile(R"({"a":"3"})");
  store->reload();
  store->loadBlocking();
  EXPECT_EQ(store->getItem("a"), "3");
  EXPECT_EQ(store->getItem("b"), "2");
  EXPECT_EQ(store->pathLookups.load(), 2);

  // A failing load keeps what an earlier load brought.
  writeStoreFile("[]");
  store->reload();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Failed);
  EXPECT_EQ(store->getItem("a"), "3");
}

TEST_F(LocalStorageTest, AStoreCanEndOnItsOwnLoadThread) {
  writeStoreFile(R"({"a":"1"})");
  auto store = std::make_shared<TestStore>();
  store->hold = true;
  store->loadAsync();
  ASSERT_EQ(store->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  std::weak_ptr<TestStore> weak = store;
  // The load thread holds the last reference once this one goes: the store
  // ends on that thread when its load returns.
  store->release.set_value();
  store.reset();
  for (int i = 0; i < 1000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(LocalStorageTest, TheLoadLogsTheFilesSizeNeverItsValues) {
  writeStoreFile(R"({"a":"secret-token"})");
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 3);
  FLog::testing::LogCapture capture;
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_TRUE(capture.contains("[FLog::LocalStorage] LocalStorage loading from path: "));
  EXPECT_TRUE(capture.contains("[FLog::LocalStorage] LocalStorage loading data: 20 bytes"));
  EXPECT_FALSE(capture.contains("secret-token"));
}

TEST_F(LocalStorageTest, SerializedItemsAreTheFilesObject) {
  FLog::testing::ScopedFlag reserve(FFlag::LocalStorageReserveStoreJsonCapacity, true);
  auto store = std::make_shared<TestStore>();
  EXPECT_EQ(store->serializeItems().toString(), "{}");
  store->setItem("a", "quote \" and \\");
  EXPECT_EQ(store->serializeItems().toString(), R"({"a":"quote \" and \\"})");
}

}  // namespace
}  // namespace ZVT
