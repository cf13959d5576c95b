/*
 * Exercises a file-backed key/value store through a test subclass: path choice, loading,
 * registered keys, change signals, flushing, and the sweep of left-over temporaries. The fixture
 * points the data folder at a private temporary directory, so a case writes a file by hand, lets a
 * store load it, or flushes a store and reads the bytes back. Loads and flushes may run on other
 * threads, so tests meet them through promises, bounded waits and blocking calls, not through
 * assumed timing. The base URL and the flags are state of the whole process; they are set before a
 * store uses them and put back afterwards. The last cases use child processes and competing
 * threads to check that a reader finds whole files whatever moment a writer stops at.
 */
#include "analytics/local_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "base/flags/flags_test_util.h"
#include "base/tasks/profiler.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "platform/files/file_open.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

ZVT_DECLARE_FLOG(LocalStorage)
ZVT_DECLARE_FLOG(Warning)

namespace ZVT {
namespace {

namespace pt = ZVT::platform::testing;
using State = LocalStorage::LoadState;

// The keys of the test store: "a" and "b", both defaulting to "default-".
std::shared_ptr<LocalStorage::ItemMap> testDefaults() {
  // The pointer is allocated once and never deleted, so the map is not destroyed at process exit
  // while some thread might still hold a store.
  static auto* map =
      new std::shared_ptr<LocalStorage::ItemMap>(std::make_shared<LocalStorage::ItemMap>(
          LocalStorage::ItemMap{{"a", "default-a"}, {"b", "default-b"}}));
  // Returns a copy of the shared pointer, so the stores share one map and must treat it as
  // read-only.
  return *map;
}

// A store in its own sub-folder that records what its load reported, and
// can hold its load at the path look-up until released.
class TestStore : public LocalStorage {
 public:
  // The default "test" has to match the last part of the fixture's storeFolder(). Another name
  // gives a store whose file no test has written.
  explicit TestStore(std::string sub = "test") : sub_(std::move(sub)) {}

  std::optional<std::string> getSubdirectory() override { return sub_; }
  std::string getFileName() override { return "store.json"; }
  std::shared_ptr<const ItemMap> getDefaults() override { return testDefaults(); }
  // Each load looks its path up here, so the counter tells how many loads really ran. The override
  // returns before the hold is tested, so a store with a pathOverride does not stop at the
  // promises.
  std::string getFilePath() override {
    ++pathLookups;
    if (!pathOverride.empty()) return pathOverride;
    // Holds once: the next look-up runs on.
    if (hold.exchange(false)) {
      // Tells the test that the load has reached this point. A promise takes a value only once and
      // gives its future only once, which is why the exchange above lets a single call in.
      entered.set_value();
      // The bound lets the load go on when a test returns early from a failed assertion and never
      // releases it.
      release.get_future().wait_for(std::chrono::seconds(10));
    }
    return LocalStorage::getFilePath();
  }
  // The views are copied into strings because the text behind them need not outlive the call. The
  // strings have no lock, so tests read them only after loadBlocking has returned.
  void onFileLoaded(std::string_view result, std::string_view detail) override {
    ++loadedCalls;
    lastResult = result;
    lastDetail = detail;
  }

  // The counters and the hold flag are atomic because the load thread and the test thread both
  // touch them.
  std::atomic<int> pathLookups{0};
  std::atomic<int> loadedCalls{0};
  std::string lastResult;
  std::string lastDetail;
  std::atomic<bool> hold{false};
  // A path used instead of the store's own (set before any flush).
  std::string pathOverride;
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::string sub_;
};

// A private $XDG_DATA_HOME and a base URL, both put back afterwards.
class LocalStorageTest : public ::testing::Test {
 protected:
  // env_ is built from home_.path(), so home_ must stay declared before it. The base URL is saved
  // here, before a test body can change it.
  LocalStorageTest()
      : env_("XDG_DATA_HOME", home_.path()), savedBaseUrl_(GlobalState::getBaseUrl()) {}
  // Runs after failed assertions as well, so a test that returns early does not leave its base URL
  // to the next one.
  ~LocalStorageTest() override { GlobalState::setBaseUrl(savedBaseUrl_); }

  void useBaseUrl(const std::string& url) { GlobalState::setBaseUrl(url); }
  // Spells out the folder that the store derives from XDG_DATA_HOME and its sub-folder name. The
  // two must agree, or files written by hand are never found.
  std::string storeFolder() const { return home_.path() + "/Zorvat/LocalStorage/test"; }
  // Writes the store's file under the prefix of the current base domain.
  void writeStoreFile(const std::string& bytes) {
    std::filesystem::create_directories(storeFolder());
    // A failed ASSERT here leaves only this helper, and the calling test runs on. The prefix is
    // taken at the moment of the call, so useBaseUrl has to come first.
    ASSERT_TRUE(pt::writeTextFile(
        storeFolder() + "/" + LocalStorage::getEnvironmentPrefix() + "store.json", bytes));
  }

  // Members are destroyed in reverse order, so the environment variable is put back before the
  // folder it names goes away.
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
  // Nothing has been written by now, so finding the folder shows that the path look-up creates it,
  // open to its owner only.
  ZVT::platform::FileInfo info;
  ASSERT_EQ(ZVT::platform::describePath(storeFolder().c_str(), &info), 0);
  EXPECT_EQ(info.kind, ZVT::platform::FileKind::kFolder);
  EXPECT_EQ(info.permissions & 0777, 0700u);
}

// Both files exist in the same folder before either store loads, so the value read tells which
// name was chosen. The base URL must be set before each load, since the name follows the current
// one.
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
    // An empty string is a row of its own, a file of no bytes, so a missing file needs the marker
    // instead.
    std::string bytes;  // nothing written when "<none>"
    State state;
    const char* result;
    const char* a;  // getItem("a") afterwards
  };
  // A member that is not a string is dropped and the load still succeeds: {"a":"1","b":2} gives
  // "a" as "1" and leaves "b" at its default. Trailing zero bytes are ignored, but a file of
  // nothing else is a parse failure, not length_0. Of two equal keys the last one wins. The zero
  // bytes are appended as counted strings because a C literal would end at the first one.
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
    // Each row starts without a file, so no result can come from the bytes of the row before.
    std::filesystem::remove_all(storeFolder());
    if (c.bytes != "<none>") writeStoreFile(c.bytes);
    auto store = std::make_shared<TestStore>();
    store->loadBlocking();
    EXPECT_EQ(store->getLoadState(), c.state);
    EXPECT_EQ(store->getLoadResult(), c.result);
    EXPECT_EQ(store->loadedCalls.load(), 1);
    EXPECT_EQ(store->lastResult, c.result);
    EXPECT_EQ(store->getItem("a"), c.a);
    // No row gives "b" a usable value, so it shows its default after successful and failed loads
    // alike.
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

// The results no other test reaches, from real files, and every outcome
// again without reporting: the same state and items, no result, no hook.
TEST_F(LocalStorageTest, LoadOutcomesOfPathsThatCannotBeReadWithAndWithoutReporting) {
  // A regular file used as a parent folder makes the open fail with an error other than "not
  // found", which separates file_open_failed from no_file.
  const std::string regular = home_.path() + "/regular";
  ASSERT_TRUE(pt::writeTextFile(regular, "x"));
  std::filesystem::create_directories(home_.path() + "/folder.json");
  const std::string good = home_.path() + "/good.json";
  ASSERT_TRUE(pt::writeTextFile(good, R"({"a":"1","b":2})"));
  const std::string empty = home_.path() + "/empty.json";
  ASSERT_TRUE(pt::writeTextFile(empty, ""));
  const struct {
    std::string path;
    State state;
    const char* result;
    const char* a;
  } cases[] = {
      // Not a folder on the way: the test cannot tell, so the read is tried.
      {regular + "/store.json", State::Failed, "file_open_failed", "default-a"},
      {home_.path() + "/folder.json", State::Failed, "file_read_failed", "default-a"},
      {home_.path() + "/missing.json", State::Failed, "no_file", "default-a"},
      {empty, State::Failed, "length_0", "default-a"},
      {good, State::Loaded, "success_with_json_invalid_member", "1"},
  };
  for (const bool reporting : {true, false}) {
    // The flag holds for one pass of the outer loop. It has to be set before the load, as it
    // decides whether the result is recorded and the hook called.
    FLog::testing::ScopedFlag report(FFlag::EnableCookieStorageReportLoadResult, reporting);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (reporting ? " reporting" : " not reporting"));
      auto store = std::make_shared<TestStore>();
      store->pathOverride = c.path;
      store->loadBlocking();
      EXPECT_EQ(store->getLoadState(), c.state);
      // Turning reporting off must change only what is reported. State and items are compared
      // against the same table values in both passes.
      EXPECT_EQ(store->getLoadResult(), reporting ? c.result : "");
      EXPECT_EQ(store->loadedCalls.load(), reporting ? 1 : 0);
      EXPECT_EQ(store->getItem("a"), c.a);
    }
  }
}

// The last path component, prefix included, is itself created as a folder. Linux opens a folder
// for reading but refuses to read from it, so the failure appears at the read and carries a system
// error text.
TEST_F(LocalStorageTest, AFolderInPlaceOfTheFileFailsItsRead) {
  std::filesystem::create_directories(storeFolder() + "/" + LocalStorage::getEnvironmentPrefix() +
                                      "store.json");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Failed);
  EXPECT_EQ(store->getLoadResult(), "file_read_failed");
  EXPECT_NE(store->lastDetail, "");
}

// No file exists here, so the state is Failed just as with reporting on. Only the result text and
// the hook call are absent.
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
  // Loading does not filter by the registered keys, so getItems still shows the stranger and its
  // value is not lost.
  EXPECT_EQ(store->getItems().at("stranger"), "kept");

  char address[32];
  // The message names the store by its address, so the expected text is built from the same
  // pointer. 32 bytes hold "0x", 16 hex digits and the terminator.
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(store.get()));
  try {
    store->getItem("stranger");
    // Reached only if nothing was thrown. FAIL returns from the test, and an exception of another
    // type would escape the catch and fail the test too.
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
  // The refused setItem must have thrown before touching the items.
  EXPECT_EQ(store->getItems().at("stranger"), "kept");
}

TEST_F(LocalStorageTest, AReadOfSeveralKeysGivesWhatEachGetItemGives) {
  writeStoreFile(R"({"a":"from-file","stranger":"kept"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  store->setItem("b", "set");
  // "b" is asked for twice to show that values are matched to keys by position and that repeats
  // are allowed.
  const std::vector<std::string_view> keys = {"b", "a", "b"};
  // The old entry must vanish: the call replaces the vector's contents and does not append to
  // them.
  std::vector<std::string> values = {"left over"};
  store->getItems(keys, values);
  EXPECT_EQ(values, (std::vector<std::string>{"set", "from-file", "set"}));
  // After clear the same read falls back to the registered defaults, one for each position.
  store->clear();
  store->getItems(keys, values);
  EXPECT_EQ(values, (std::vector<std::string>{"default-b", "default-a", "default-b"}));

  // One unregistered key refuses the whole read, as getItem does, and
  // leaves the caller's texts as they were.
  const std::vector<std::string_view> withStranger = {"a", "stranger"};
  // The valid "a" comes first on purpose. A read that stored values while still checking keys
  // would already have changed the vector when "stranger" is refused.
  try {
    store->getItems(withStranger, values);
    FAIL() << "getItems raised nothing";
  } catch (const std::runtime_error& error) {
    // The message carries getItem's name even though getItems was called.
    EXPECT_NE(std::string(error.what()).find("LocalStorage::getItem - ["), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("Key \"stranger\" was not registered"),
              std::string::npos);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"default-b", "default-a", "default-b"}));
}

TEST_F(LocalStorageTest, SetItemSignalsOnlyChangesAndAfterReleasingTheItems) {
  auto store = std::make_shared<TestStore>();
  std::vector<std::string> seen;
  // The slot runs inside setItem, so getItem must already return the new value when the signal
  // fires.
  auto connection = store->onItemChanged.connect([&](const std::string& key, const std::string&) {
    // Reading the items from the slot needs the items' guard free.
    seen.push_back(key + "=" + store->getItem(key));
  });
  store->setItem("a", "1");
  store->setItem("a", "1");
  store->setItem("a", "2");
  store->setItem("b", "default-b");  // an insertion is a change, even of the default
  // Four calls give three signals: the second "1" equals the stored value and is silent.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "a=2", "b=default-b"}));

  int cleared = 0;
  auto clearConnection = store->onCleared.connect([&] { ++cleared; });
  store->clear();
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(store->getItem("a"), "default-a");
  // getItems holds only what was set or loaded. Defaults are not in it, which is why it is empty
  // while getItem still answers.
  EXPECT_TRUE(store->getItems().empty());
}

TEST_F(LocalStorageTest, BackgroundLoadIsJoinedByLoadBlocking) {
  writeStoreFile(R"({"a":"background"})");
  auto store = std::make_shared<TestStore>();
  // The hold must be set before loadAsync, or the load could pass the look-up before the test is
  // ready for it.
  store->hold = true;
  std::vector<bool> early;
  // Registered while nothing has loaded yet, so the callback is kept until the load ends.
  store->whenLoaded([&](bool loaded) { early.push_back(loaded); });
  store->loadAsync();
  ASSERT_EQ(store->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);

  // The load now runs on its thread and waits to be released.
  auto blocking = std::async(std::launch::async, [&] { store->loadBlocking(); });
  // A timeout is the expected outcome: loadBlocking has to wait for the running load and not
  // return early or start a second one.
  EXPECT_EQ(blocking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(store->getLoadState(), State::Pending);
  store->release.set_value();
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(store->getLoadState(), State::Loaded);
  EXPECT_EQ(store->getItem("a"), "background");
  // The vector is read without a lock, so the callbacks must have finished by the time
  // loadBlocking returns.
  EXPECT_EQ(early, std::vector<bool>{true});
  // One look-up for loadAsync and loadBlocking together proves that they shared one load.
  EXPECT_EQ(store->pathLookups.load(), 1);

  std::vector<bool> late;
  // With the load already over, the callback is called before whenLoaded returns, so its result
  // can be read on the next line.
  store->whenLoaded([&](bool loaded) { late.push_back(loaded); });
  EXPECT_EQ(late, std::vector<bool>{true});
}

TEST_F(LocalStorageTest, LoadBlockingFirstLeavesNothingToTheBackgroundTask) {
  writeStoreFile(R"({"a":"1"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  // A load that has finished makes a later loadAsync do nothing; both counters stay at one.
  store->loadAsync();
  store->loadBlocking();  // joins the background thread
  EXPECT_EQ(store->pathLookups.load(), 1);
  EXPECT_EQ(store->loadedCalls.load(), 1);

  std::vector<bool> seen;
  // No file is ever written for "other", so this load fails. Callbacks still run after a failure
  // and receive false.
  auto failed = std::make_shared<TestStore>("other");
  failed->loadBlocking();
  failed->whenLoaded([&](bool loaded) { seen.push_back(loaded); });
  EXPECT_EQ(seen, std::vector<bool>{false});
}

TEST_F(LocalStorageTest, ReloadReadsTheFileAgainAndKeepsItemsTheFileLacks) {
  writeStoreFile(R"({"a":"1","b":"2"})");
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  // The new file lacks "b". A reload merges the file into the items, so "a" goes from "1" to "3"
  // while "b" stays "2".
  writeStoreFile(R"({"a":"3"})");
  store->reload();
  store->loadBlocking();
  EXPECT_EQ(store->getItem("a"), "3");
  EXPECT_EQ(store->getItem("b"), "2");
  // The first load and the reload make two look-ups. The loadBlocking after reload adds none of
  // its own.
  EXPECT_EQ(store->pathLookups.load(), 2);

  // A failing load keeps what an earlier load brought.
  writeStoreFile("[]");
  // "[]" is valid JSON but not an object, so the load fails before any item is touched.
  store->reload();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Failed);
  EXPECT_EQ(store->getItem("a"), "3");
}

TEST_F(LocalStorageTest, AStoreCanEndOnItsOwnLoadThread) {
  writeStoreFile(R"({"a":"1"})");
  auto store = std::make_shared<TestStore>();
  store->hold = true;
  // The load has to own a reference of its own, because the test gives up its reference while the
  // load may still be running.
  store->loadAsync();
  ASSERT_EQ(store->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  std::weak_ptr<TestStore> weak = store;
  // The load thread holds the last reference once this one goes: the store
  // ends on that thread when its load returns.
  store->release.set_value();
  // The release goes through this pointer, so it had to come first. Nothing below may use the
  // store except through the weak pointer.
  store.reset();
  // Polls for about ten seconds at most, since no call is left that could wait for the load
  // thread.
  for (int i = 0; i < 1000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(LocalStorageTest, TheLoadLogsTheFilesSizeNeverItsValues) {
  writeStoreFile(R"({"a":"secret-token"})");
  // The channel must be open and the capture in place before the load starts, or the negative
  // check at the end would prove nothing.
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 3);
  FLog::testing::LogCapture capture;
  auto store = std::make_shared<TestStore>();
  store->loadBlocking();
  EXPECT_TRUE(capture.contains("[FLog::LocalStorage] LocalStorage loading from path: "));
  // {"a":"secret-token"} is 20 bytes long, so the log states the size of the file without its
  // text.
  EXPECT_TRUE(capture.contains("[FLog::LocalStorage] LocalStorage loading data: 20 bytes"));
  EXPECT_FALSE(capture.contains("secret-token"));
}

TEST_F(LocalStorageTest, SerializedItemsAreTheFilesObject) {
  FLog::testing::ScopedFlag reserve(FFlag::LocalStorageReserveStoreJsonCapacity, true);
  auto store = std::make_shared<TestStore>();
  // Only set or loaded items are serialized. The defaults of "a" and "b" are not, so a new store
  // gives an empty object.
  EXPECT_EQ(store->serializeItems().toString(), "{}");
  store->setItem("a", "quote \" and \\");
  EXPECT_EQ(store->serializeItems().toString(), R"({"a":"quote \" and \\"})");
}

TEST_F(LocalStorageTest, AKeySetWhileTheFileLoadsKeepsItsValue) {
  writeStoreFile(R"({"a":"from-file","b":"from-file"})");
  auto store = std::make_shared<TestStore>();
  store->hold = true;
  store->loadAsync();
  ASSERT_EQ(store->entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  // The load is held before it reads the file, so this value is older than the read yet must win
  // over it. "b" was not set and takes the file's value.
  store->setItem("a", "set-while-loading");
  store->release.set_value();
  store->loadBlocking();
  EXPECT_EQ(store->getLoadState(), State::Loaded);
  EXPECT_EQ(store->getItem("a"), "set-while-loading");
  EXPECT_EQ(store->getItem("b"), "from-file");

  // Once the load has ended the next load takes the file's values again.
  store->reload();
  // The protection of "a" lasts for one load only: the reload replaces "set-while-loading" with
  // the file's value.
  store->loadBlocking();
  EXPECT_EQ(store->getItem("a"), "from-file");
}

// --- Flushing ------------------------------------------------------------------

using Flush = LocalStorage::FlushResult;

// The results a flush's callback received, waited for within a bound.
struct FlushResults {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Flush> results;  // under mutex

  // The returned function keeps a pointer to this object, which must therefore outlive the flush;
  // tests wait for the result before it goes out of scope. Notifying under the lock keeps a waiter
  // from returning and destroying the condition variable during the notification.
  TVQ::function<void(Flush)> callback() {
    return [this](Flush result) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(result);
      changed.notify_all();
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
  // On a timeout it returns what has arrived, so a missing result shows up as an unequal vector
  // and not as a hang. All results are returned, so a surplus one is seen too.
  std::vector<Flush> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return results.size() >= count; });
    return results;
  }
};

// The prefix is that of the current base URL, so the path is only valid until the URL changes.
std::string storeFile(const std::string& folder) {
  return folder + "/" + LocalStorage::getEnvironmentPrefix() + "store.json";
}

// Counts writes by their log line, so the channel has to be open for the count to mean anything.
size_t writesIn(const FLog::testing::LogCapture& capture) {
  return capture.count("[FLog::LocalStorage] LocalStorage: Wrote ");
}

TEST_F(LocalStorageTest, FlushRequestsBeforeAWriteShareItAndItsResult) {
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 5);
  FLog::testing::LogCapture capture;
  // Two requests in a row join one batch unless the first one's task claims
  // and writes it before the second appends (then there are two writes).
  // Every round gives each callback one Written; some round shows the two
  // sharing one write.
  bool shared = false;
  for (int round = 0; round < 20 && !shared; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The counts below are for one round only, so lines of earlier rounds must go.
    capture.clear();
    auto store = std::make_shared<TestStore>();
    store->setItem("a", std::to_string(round));
    FlushResults first, second;
    store->flush(first.callback());
    store->flush(second.callback());
    EXPECT_EQ(first.waitFor(1), std::vector<Flush>{Flush::Written});
    EXPECT_EQ(second.waitFor(1), std::vector<Flush>{Flush::Written});
    // Each request logs a line of its own even when both end up in one write.
    EXPECT_EQ(capture.count("[FLog::LocalStorage] LocalStorage flushing"), 2u);
    EXPECT_EQ(pt::readTextFile(storeFile(storeFolder())),
              R"({"a":")" + std::to_string(round) + R"("})");
    // Nothing more is written later, and no callback is called again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t writes = writesIn(capture);
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, 2u);
    // One write for two answered requests is the proof of sharing. The loop ends there, and only
    // twenty rounds without it fail the test.
    shared = writes == 1;
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
  }
  EXPECT_TRUE(shared) << "two requests in a row never shared a write";
}

TEST_F(LocalStorageTest, ABlockingFlushAndAFlushTaskWriteEachBatchOnce) {
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 5);
  auto store = std::make_shared<TestStore>();
  // Whichever of the two claims the batch writes it; the other waits for
  // that write or finds the next batch, never writes the same batch twice.
  // Every other round the task has no callback: its batch is completed
  // without a completion task, and a blocking flush that waits for it must
  // still return only once the file holds the batch.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool withCallback = round % 2 == 0;
    FLog::testing::LogCapture capture;
    store->setItem("a", std::to_string(round));
    FlushResults task;
    // An empty function stands for a request without a callback, so in odd rounds there is nothing
    // to wait for except the blocking flush.
    store->flush(withCallback ? task.callback() : TVQ::function<void(Flush)>());
    const Flush blocking = store->flushBlocking();
    EXPECT_EQ(blocking, Flush::Written);
    // Read straight after flushBlocking returns: by then the file must hold this round's value,
    // whichever of the two wrote it.
    EXPECT_EQ(pt::readTextFile(storeFile(storeFolder())),
              R"({"a":")" + std::to_string(round) + R"("})");
    if (withCallback) {
      EXPECT_EQ(task.waitFor(1), std::vector<Flush>{Flush::Written});
    }
    EXPECT_GE(writesIn(capture), 1u);
    // One write when both served the same batch, two when the blocking call came after the task's
    // write and wrote again.
    EXPECT_LE(writesIn(capture), 2u);
  }
}

TEST_F(LocalStorageTest, AProfiledFlushIsMeasuredAsTheAsyncFlushTimer) {
  const MicroProfileTimerToken token =
      Profiler::getToken("LocalStorage", "asyncFlushTask", -1, 255);
  // Frame-time scopes measure once collection is on.
  Profiler::ProfileFrameTime::enable();
  // Scope counts belong to the process and may already be above zero, so the checks compare
  // against this starting value.
  const uint64_t before = Profiler::ProfileFrameTime::scopeCount(token);
  auto store = std::make_shared<TestStore>();
  store->setItem("a", "1");
  FlushResults plain, profiled;
  store->flush(plain.callback(), false);
  EXPECT_EQ(plain.waitFor(1), std::vector<Flush>{Flush::Written});
  // The first flush passed false, so it must leave the count alone even though collection is on.
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(token), before);
  store->setItem("a", "2");
  store->flush(profiled.callback(), true);
  EXPECT_EQ(profiled.waitFor(1), std::vector<Flush>{Flush::Written});
  // The scope ends once the write returns, which may be after its
  // completion task ran.
  for (int i = 0; i < 500 && Profiler::ProfileFrameTime::scopeCount(token) == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Profiler::ProfileFrameTime::scopeCount(token), before + 1);
  // The timer is registered once, however many flushes are measured.
  const uint64_t timers = Profiler::ProfileFrameTime::timerCount();
  // Adding a token that is already registered must leave the number of timers unchanged.
  Profiler::ProfileFrameTime::addTimer(token);
  EXPECT_EQ(Profiler::ProfileFrameTime::timerCount(), timers);
}

TEST_F(LocalStorageTest, DisabledFlushingAnswersAtOnceAndWritesNothing) {
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 5);
  FLog::testing::LogCapture capture;
  auto store = std::make_shared<TestStore>();
  store->setItem("a", "1");
  store->disableFlush();
  EXPECT_TRUE(store->isFlushDisabled());
  std::vector<Flush> results;
  store->flush([&results](Flush result) { results.push_back(result); });
  // Called on this thread before flush returned.
  EXPECT_EQ(results, std::vector<Flush>{Flush::Disabled});
  EXPECT_EQ(store->flushBlocking(), Flush::Disabled);
  EXPECT_TRUE(capture.contains(
      "[FLog::LocalStorage] LocalStorage flushing (blocking) failed: flushing disabled"));
  EXPECT_EQ(writesIn(capture), 0u);
  EXPECT_FALSE(std::filesystem::exists(storeFile(storeFolder())));
  store->enableFlush();
  // Disabling drops the requests, not the items: the "a" set before is still there and is written
  // once flushing is enabled again.
  EXPECT_EQ(store->flushBlocking(), Flush::Written);
  EXPECT_EQ(writesIn(capture), 1u);
}

TEST_F(LocalStorageTest, AnUnwritablePathFailsEveryCallbackAndALaterGoodPathIsWritten) {
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 5);
  FLog::testing::LogCapture capture;
  const std::string regular = home_.path() + "/regular";
  ASSERT_TRUE(pt::writeTextFile(regular, "x"));
  auto store = std::make_shared<TestStore>();
  // The parent of this path is a regular file, so no file can be created below it, whatever the
  // permissions.
  store->pathOverride = regular + "/store.json";
  store->setItem("a", "kept");
  FlushResults first, second;
  store->flush(first.callback());
  store->flush(second.callback());
  EXPECT_EQ(first.waitFor(1), std::vector<Flush>{Flush::Failed});
  EXPECT_EQ(second.waitFor(1), std::vector<Flush>{Flush::Failed});
  EXPECT_EQ(store->flushBlocking(), Flush::Failed);
  EXPECT_TRUE(capture.contains(
      "[FLog::LocalStorage] LocalStorage failed to open file for flushing: " + regular));
  EXPECT_EQ(writesIn(capture), 0u);
  EXPECT_EQ(pt::readTextFile(regular), "x");

  // The override is a plain string that a flush reads, so it is changed only after all three
  // earlier flushes have answered.
  store->pathOverride = home_.path() + "/good.json";
  FlushResults later;
  store->flush(later.callback());
  EXPECT_EQ(later.waitFor(1), std::vector<Flush>{Flush::Written});
  // Failed flushes leave the items in memory, so the later flush writes "kept" without a new
  // setItem.
  EXPECT_EQ(pt::readTextFile(home_.path() + "/good.json"), R"({"a":"kept"})");
}

TEST_F(LocalStorageTest, TheFileIsOwnerOnlyAndALinkAtItsNameIsReplacedNeverWrittenThrough) {
  const std::string target = home_.path() + "/elsewhere";
  ASSERT_TRUE(pt::writeTextFile(target, "untouched"));
  std::filesystem::create_directories(storeFolder());
  const std::string file = storeFile(storeFolder());
  // Opening this name for writing would follow the link and change the target. Replacing the name
  // itself, as a rename does, leaves the target alone, which the checks below tell apart.
  std::filesystem::create_symlink(target, file);
  auto store = std::make_shared<TestStore>();
  store->setItem("a", "1");
  EXPECT_EQ(store->flushBlocking(), Flush::Written);
  EXPECT_EQ(pt::readTextFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(pt::readTextFile(file), R"({"a":"1"})");
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(storeFolder()))
    EXPECT_EQ(entry.path().string(), file);
}

TEST_F(LocalStorageTest, TheArenaSerialisationOfMoreThanTheRegionEqualsThePlainOne) {
  FLog::testing::ScopedChannel open(FLog::LocalStorage, 6, 5);
  auto store = std::make_shared<TestStore>();
  // Values with escapes and multi-byte text, 700 KiB in all.
  std::string value;
  // The text reaches 700 KiB before escaping, and escapes only make it longer, so the file is
  // certain to pass the 512 KiB checked below.
  for (int i = 0; value.size() < 700 * 1024; ++i)
    value += "line " + std::to_string(i) + "\t\"quoted\" \\ caf\xc3\xa9 \x01\n";
  store->setItem("a", value);
  store->setItem("b", "short");
  const std::string file = storeFile(storeFolder());
  const std::string plainCopy = home_.path() + "/plain.json";
  {
    FLog::testing::ScopedFlag off(DFFlag::LocalStorageArenaOptimization, false);
    ASSERT_EQ(store->flushBlocking(), Flush::Written);
  }
  // The plain result is copied aside because the next flush replaces the file.
  std::filesystem::copy_file(file, plainCopy);
  ASSERT_GT(std::filesystem::file_size(plainCopy), 512u * 1024);
  {
    FLog::testing::ScopedFlag on(DFFlag::LocalStorageArenaOptimization, true);
    FLog::testing::LogCapture capture;
    ASSERT_EQ(store->flushBlocking(), Flush::Written);
    EXPECT_TRUE(capture.contains("[FLog::LocalStorage] LocalStorage flush: 2 entries, "));
    FlushResults task;
    // Sends a background flush through the arena path as well. "b" is then set back to "short" and
    // flushed again, so that the final file can be compared with the plain copy.
    store->setItem("b", "after");
    store->flush(task.callback());
    EXPECT_EQ(task.waitFor(1), std::vector<Flush>{Flush::Written});
    store->setItem("b", "short");
    ASSERT_EQ(store->flushBlocking(), Flush::Written);
  }
  // cmp exits with 0 only for identical files. On a difference it prints the position, which is
  // easier to read than two texts of this size.
  const pt::ProgramResult cmp = pt::runProgram({"cmp", plainCopy, file}, "", 30000);
  EXPECT_EQ(cmp.exitCode, 0) << cmp.output << cmp.errors;
}

TEST_F(LocalStorageTest, Python3ReadsTheFilesWrittenHereAndTheseLoadWhatPythonWrites) {
  auto store = std::make_shared<TestStore>();
  // Mixes characters that JSON must escape, a control character, two-byte and four-byte UTF-8, and
  // a slash.
  const std::string tricky =
      "quote \" back \\ tab \t nl \n ctl \x01 caf\xc3\xa9 \xf0\x9f\x98\x80 </";
  store->setItem("a", tricky);
  store->setItem("b", "");
  ASSERT_EQ(store->flushBlocking(), LocalStorage::FlushResult::Written);
  const std::string file = storeFile(storeFolder());
  // Python prints the values' UTF-8 bytes as hex, so no text is re-encoded.
  const pt::ProgramResult read =
      pt::runProgram({"python3", "-c",
                      "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                      "print(sorted(d)==['a','b'], d['a'].encode().hex(), repr(d['b']))",
                      file},
                     "", 30000);
  ASSERT_EQ(read.exitCode, 0) << read.errors;
  std::string hex;
  // The byte must be unsigned: 0xc3 gives 12 and 3, so "c3", while a negative char would give a
  // negative index.
  for (unsigned char c : tricky) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  EXPECT_EQ(read.output, "True " + hex + " ''\n");

  // What python writes, escapes kept as escapes, with and without zero
  // padding, loads equal.
  for (const char* padding : {"",
                              "\\0"
                              "\\0"
                              "\\0"}) {
    SCOPED_TRACE(std::string("padding ") + padding);
    const std::string script =
        std::string("import json,sys\nv=bytes.fromhex(sys.argv[2]).decode()\n") +
        "t=json.dumps({'a':v,'b':'\\u00e9\\x7f'},ensure_ascii=False)\n"
        "open(sys.argv[1],'wb').write(t.encode()+b'" +
        padding + "')\n";
    const pt::ProgramResult write = pt::runProgram({"python3", "-c", script, file, hex}, "", 30000);
    ASSERT_EQ(write.exitCode, 0) << write.errors;
    // A new store is needed, since the first one already holds "a" in memory and could not show
    // what the file gave.
    auto loaded = std::make_shared<TestStore>();
    loaded->loadBlocking();
    EXPECT_EQ(loaded->getLoadResult(), "success");
    EXPECT_EQ(loaded->getItem("a"), tricky);
    EXPECT_EQ(loaded->getItem("b"), "\xc3\xa9\x7f");
  }
}

// The crash-safety child: writes numbered states until it is killed.
constexpr const char* kFlushChildRun = "ZVT_LOCAL_STORAGE_FLUSH_CHILD";

// Uses no fixture, since a fixture would move XDG_DATA_HOME to a new folder. The child has to
// write into the folder it inherits from the parent test. It is disabled so that ordinary runs
// pass it by.
TEST(LocalStorageFlushChild, DISABLED_FlushUntilKilled) {
  const char* run = std::getenv(kFlushChildRun);
  // Without the variable nobody would kill the endless loop, so running the disabled tests by hand
  // must skip it.
  if (run == nullptr) GTEST_SKIP();
  auto store = std::make_shared<TestStore>();
  for (long i = 0;; ++i) {
    // "a" and "b" carry state i ("b" as its prefix, then i % 4096 x's, so
    // that the writes differ in length). A background flush may copy the
    // items between the two writes: "a" at i and "b" still at i - 1.
    const std::string state = std::string(run) + "-" + std::to_string(i);
    store->setItem("a", state);
    store->setItem("b", state + std::string(static_cast<size_t>(i % 4096), 'x'));
    // Even states wait for their write, odd ones leave it to a background task that races with the
    // next setItem calls.
    if (i % 2 == 0)
      ASSERT_EQ(store->flushBlocking(), LocalStorage::FlushResult::Written);
    else
      store->flush();
  }
}

TEST_F(LocalStorageTest, AWriterKilledAtAnyMomentLeavesAWholeStateItWrote) {
  std::filesystem::create_directories(storeFolder());
  const std::string file = storeFile(storeFolder());
  // Gives a whole state to find when the first child is killed before it has written anything. The
  // base URL is left alone here, because a new process would not see a change and would use
  // another file name.
  ASSERT_TRUE(pt::writeTextFile(file, R"({"a":"start-0","b":"start-0"})"));
  // A temporary of a writer that still runs (another process) is kept.
  const int writer = pt::startProcess({"sleep", "60"});
  ASSERT_GT(writer, 0);
  const std::string live = storeFolder() + "/store.json." + std::to_string(writer) + ".7.tmp";
  ASSERT_TRUE(pt::writeTextFile(live, "{"));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(50, 350);
  // On Linux this link names the running test binary, which is started again as the writer.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Must come before startProcess, because the child takes its environment at the start.
    pt::ScopedEnv which(kFlushChildRun, "run" + std::to_string(run));
    const int pid = pt::startProcess(
        {self, "--gtest_filter=LocalStorageFlushChild.*", "--gtest_also_run_disabled_tests"});
    ASSERT_GT(pid, 0);
    // Killed (SIGKILL) once the moment has passed.
    const int status = pt::waitChild(pid, moment(random));
    EXPECT_EQ(status, -1) << "the child ended by itself";
    const std::string bytes = pt::readTextFile(file);
    json::Document document(bytes.data(), bytes.size());
    if (document.hasParseError() || !document.isObject()) {
      ADD_FAILURE() << "not a whole object: " << bytes.substr(0, 80);
      // Without a whole object there are no members to compare, but the remaining runs are still
      // worth making.
      continue;
    }
    const std::string a = document["a"].getString("?");
    const std::string b = document["b"].getString("?");
    EXPECT_EQ(document.memberCount(), 2u);
    // Killed before its first write.
    if (a == "start-0" && b == "start-0") continue;
    // The newest state may be an earlier run's, when this run's child died
    // before its first write: "run<k>-<state>", with k up to this run.
    const size_t xs = b.find('x');
    // Neither "run", digits nor the dash contain an x, so the first x starts the padding:
    // "run4-3xxx" gives "run4-3". Where i is a multiple of 4096 there is no x, and substr up to
    // npos takes the whole text.
    const std::string bState = b.substr(0, xs);
    // Splits "run4-3" into "run4" and 3. Text without the "run" start, without a dash, or with
    // anything but digits after it gives an empty name and -1, so std::stol is not called on text
    // it would refuse.
    auto split = [](const std::string& text) -> std::pair<std::string, long> {
      const size_t dash = text.rfind('-');
      if (text.rfind("run", 0) != 0 || dash == std::string::npos || dash + 1 == text.size())
        return {"", -1};
      const std::string digits = text.substr(dash + 1);
      if (digits.find_first_not_of("0123456789") != std::string::npos) return {"", -1};
      return {text.substr(0, dash), std::stol(digits)};
    };
    const auto [aRun, i] = split(a);
    const auto [bRun, j] = split(bState);
    EXPECT_GE(i, 0) << "a state the child never wrote: " << a;
    // Each child starts with an empty store and does not load the file, so no written state can
    // mix two runs.
    EXPECT_EQ(aRun, bRun) << "a: " << a << ", b: " << bState;
    EXPECT_TRUE(j == i || j == i - 1) << "a: " << a << ", b: " << bState;
    const size_t tail = xs == std::string::npos ? 0 : b.size() - xs;
    // The length follows from the number in "b", not the one in "a": state 3 must carry three x's
    // and state 4097 one. A shorter tail would mean a value that was cut off.
    EXPECT_EQ(tail, static_cast<size_t>(j < 0 ? 0 : j % 4096)) << "b cut short";
    EXPECT_EQ(b.find_first_not_of('x', bState.size()), std::string::npos);
  }
  // Killed children may have left temporaries behind. Their ids are not in the list, so those go,
  // while the id of the sleeping writer spares its file.
  LocalStorage::removeStaleTemporaries(storeFolder(), {static_cast<int>(pt::processId()), writer});
  pt::waitChild(writer, 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(storeFolder()))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::filesystem::path(file).filename().string(),
                                            std::filesystem::path(live).filename().string()}));
}

TEST_F(LocalStorageTest, StaleTemporariesAreThoseOfWritersNoLongerRunning) {
  std::filesystem::create_directories(storeFolder());
  // A temporary is a non-empty name, a process id, a number and "tmp", joined by dots. Names that
  // miss a part, continue after it or have an id too large for an int are left alone.
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"store.json.4242.0.tmp", true},
      {"store.json.4242.17.tmp", true},
      {"other.json.1.3.tmp", true},
      {"store.json.100.2.tmp", false},  // a running writer
      {"store.json.tmp", false},
      {"store.json.x.1.tmp", false},
      {".1.2.tmp", false},
      {"store.json.4242.0.tmp.bak", false},
      {"store.json", false},
      {"store.json.99999999999.1.tmp", false},  // no process id
      // This process's id, but no write of this process: an earlier process
      // of the id left it.
      {nullptr, true},
  };
  const std::string ownId = "store.json." + std::to_string(pt::processId()) + ".5.tmp";
  // The name with this process's id is known only at run time, so a null name in the table stands
  // for it.
  auto nameOf = [&](const char* name) { return name != nullptr ? std::string(name) : ownId; };
  for (const auto& c : cases)
    ASSERT_TRUE(pt::writeTextFile(storeFolder() + "/" + nameOf(c.name), "x"));
  const int self = static_cast<int>(pt::processId());
  // Four files go: two of 4242, one of 1 and the one with this process's own id. Process 1 does
  // run on a Linux system, but it is not in the list, and the list decides.
  EXPECT_EQ(LocalStorage::removeStaleTemporaries(storeFolder(), {100, 7, self}), 4u);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(storeFolder() + "/" + nameOf(c.name)), !c.removed)
        << nameOf(c.name);
}

// A load that starts only after the process wrote its file (its task
// started late) reads that file back: a value set after the write and
// before the load began is still the newer one.
TEST_F(LocalStorageTest, AValueSetBeforeALateLoadBeganOutlivesTheFileItReads) {
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    // Otherwise an early load could read the file of the round before.
    std::filesystem::remove_all(storeFolder());
    auto store = std::make_shared<TestStore>();
    store->loadAsync();
    store->setItem("a", "written");
    store->flushBlocking();
    // The background load may begin before, between or after these steps. If it starts after the
    // flush it reads "written" and must still leave "newer" in place.
    store->setItem("a", "newer");
    std::promise<void> done;
    // The callback runs whether the load found a file or not, so the flag it receives is ignored.
    // The promise lives until the wait below has ended.
    store->whenLoaded([&done](bool) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (store->getItem("a") != "newer") ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// The sweep runs while this process writes: a temporary of its own that a
// write has made and not yet renamed stays, so that no write loses it.
TEST_F(LocalStorageTest, ASweepDuringThisProcesssWritesKeepsTheirTemporaries) {
  std::filesystem::create_directories(storeFolder());
  const std::string file = storeFile(storeFolder());
  // The value is 65536 characters long, so each write has real work to do while the sweeper runs.
  const std::string bytes = "{\"a\":\"" + std::string(1 << 16, 'x') + "\"}";
  std::atomic<bool> writing{true};
  std::thread sweeper([&] {
    // The own id in the list is not what protects these files, as the stale-temporaries test
    // shows. The sweep has to know which writes of this process are still under way.
    const std::vector<int> running = {static_cast<int>(pt::processId())};
    while (writing.load()) LocalStorage::removeStaleTemporaries(storeFolder(), running);
  });
  // Failures are counted and not asserted, because an early return would destroy a thread that has
  // not been joined and end the program.
  int failed = 0;
  for (int i = 0; i < 2000; ++i)
    if (LocalStorage::writeJsonFile(bytes.data(), bytes.size(), file) !=
        LocalStorage::FlushResult::Written)
      ++failed;
  // The sweeper loops until this flag is cleared, so it must be cleared before the join.
  writing.store(false);
  sweeper.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(pt::readTextFile(file), bytes);
}

}  // namespace
}  // namespace ZVT
