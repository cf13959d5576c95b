/*
 * Drives the session-history operations against in-memory metric storages seeded with name and
 * text pairs, then reads the stored items back to compare them with tables of expected values. One
 * test instead appends from several threads to a file-backed storage and rereads it through a
 * second handle. Flags, the registry's storage, the base URL, the crash-reporter flag and the key
 * flag words are process-wide, so tests that change them use scoped setters or put the old value
 * back by hand. Storages for table cases are built afresh for each case, so no stored item carries
 * over from one case to the next.
 */
#include "analytics/session_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/mem_prof_storage.h"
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
namespace SH = SessionHistory;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedInt;

// Seeds through `setItem`, not through the history functions, so a test can start from states that
// `appendTo` would not produce, such as a history with no matching last symbol.
std::shared_ptr<InMemoryClientSessionMetricStorage> storageWith(
    std::vector<std::pair<std::string, std::string>> items = {}) {
  auto storage = std::make_shared<InMemoryClientSessionMetricStorage>();
  for (auto& [name, text] : items) storage->setItem(name, text);
  return storage;
}

// Turns a stored name list into a set because the tests leave the order of the names open. A set
// alone would hide a name stored twice, so the sizes before and after are compared here.
std::set<std::string> asSet(const std::string& stored) {
  const auto array = ClientSessionArrayFieldContainer::fromText(stored);
  std::set<std::string> names(array.values().begin(), array.values().end());
  EXPECT_EQ(names.size(), array.values().size()) << "each name once: " << stored;
  // An empty text stands for no names, whatever the parse makes of it, so it compares equal to the
  // `{}` of the tables.
  if (stored.empty()) return {};
  return names;
}

// --- The history -------------------------------------------------------------

TEST(SessionHistoryAppend, KeepsTheNewestSymbolsBehindAnEllipsis) {
  ScopedInt maximum(DFInt::SessionHistoryMaximumLength, 100);
  const auto storage = storageWith();
  SH::appendTo('A', storage);
  EXPECT_EQ(storage->getItem("SessionHistory"), "A");

  std::string hundred;
  // The eleven letters repeat, so i = 0, 11, 22 up to 99 give 'A'. The text is exactly as long as
  // the bound, and the next append is the first that has to cut.
  for (int i = 0; i < 100; ++i) hundred.push_back("APEJBFITSC$"[i % 11]);
  storage->setItem("SessionHistory", hundred);
  SH::appendTo('T', storage);
  // 100 letters and the new 'T' make 101, so the oldest goes and the mark appears. `substr(1)` is
  // the 99 letters that stay.
  EXPECT_EQ(storage->getItem("SessionHistory"), "..." + hundred.substr(1) + "T");
  SH::appendTo('B', storage);
  // The existing mark must be taken off before counting and put back once. If it counted as
  // letters, a second cut would eat into the dots or stack another "..." in front.
  EXPECT_EQ(storage->getItem("SessionHistory"), "..." + hundred.substr(2) + "TB");
  // The bound counts letters only: 100 of them plus the three dots.
  EXPECT_EQ(storage->getItem("SessionHistory").size(), 103u);

  // A shorter bound cuts a stored history down at the next append.
  ScopedInt three(DFInt::SessionHistoryMaximumLength, 3);
  // The stored text ends in "TB"; with 'F' the newest three letters are "TBF", and all the older
  // ones go in a single append.
  SH::appendTo('F', storage);
  EXPECT_EQ(storage->getItem("SessionHistory"), "...TBF");
}

TEST(SessionHistoryAppend, ABoundOfZeroOrLessWritesAndFlushesNothing) {
  for (const int bound : {0, -1}) {
    ScopedInt maximum(DFInt::SessionHistoryMaximumLength, bound);
    const auto storage = storageWith({{"SessionHistory", "AP"}});
    // Taken after seeding, since storing "AP" may itself count as a write; only the difference
    // made by `appendTo` matters.
    const int64_t writes = storage->writeCount();
    SH::appendTo('S', storage);
    EXPECT_EQ(storage->getItem("SessionHistory"), "AP") << bound;
    EXPECT_EQ(storage->writeCount(), writes) << bound;
    EXPECT_EQ(storage->flushCount(), 0) << bound;
  }
}

TEST(SessionHistoryAppend, OnlyStartAndResultSymbolsBecomeTheLastSymbolAndEachFlushes) {
  // `last` tells whether the letter must also replace the last start-or-result symbol.
  struct Case {
    char symbol;
    bool last;
  };
  const Case cases[] = {{'A', true},  {'P', true},  {'C', true},  {'E', true},
                        {'S', true},  {'$', false}, {'T', false}, {'B', false},
                        {'F', false}, {'I', false}, {'J', false}};
  for (const Case& c : cases) {
    // "X" is no history letter, so finding it afterwards proves that the key was left alone and
    // not rewritten with some valid symbol.
    const auto storage = storageWith({{"SessionHistoryLastReportingOrSessionSymbol", "X"}});
    SH::appendTo(c.symbol, storage);
    EXPECT_EQ(storage->getItem("SessionHistory"), std::string(1, c.symbol));
    EXPECT_EQ(storage->getItem("SessionHistoryLastReportingOrSessionSymbol"),
              c.last ? std::string(1, c.symbol) : "X")
        << c.symbol;
    EXPECT_EQ(storage->flushCount(), 1) << c.symbol;
    // A blocking flush would make each append wait for the storage, so the count of those must
    // stay at zero.
    EXPECT_EQ(storage->flushBlockingCount(), 0) << c.symbol;
  }
}

TEST(SessionHistoryAppend, TakesOnlyHistoryLetters) {
  // A '.' among the letters would read as the mark of a cut history.
  const auto storage = storageWith({{"SessionHistory", "AP"}});
  // Covers the near misses: 'a' is a valid letter in the wrong case, 'Z' an unused capital, and
  // '\0' a character that could end the text early for a C-style reader.
  for (const char other : {'.', 'x', 'a', '\0', ',', 'Z'}) SH::appendTo(other, storage);
  EXPECT_EQ(storage->getItem("SessionHistory"), "AP");
  EXPECT_EQ(storage->flushCount(), 0);
}

TEST(SessionHistoryAppend, GoesToTheRegistrysCurrentStorage) {
  const auto storage = storageWith({{"SessionHistory", "I"}});
  CST::setMetricStorage(storage);
  // The storage is looked up at each call, so the same function reaches `storage` here and no
  // longer does once the registry has been given null.
  SH::append('P');
  CST::setMetricStorage(nullptr);
  SH::append('E');  // the storage that keeps nothing
  // Neither the history nor the last symbol may show the 'E', which was appended after the switch.
  EXPECT_EQ(storage->getItem("SessionHistory"), "IP");
  EXPECT_EQ(storage->getItem("SessionHistoryLastReportingOrSessionSymbol"), "P");
}

namespace pt = platform::testing;

// Threads that append to one session file at once keep every letter, in
// the file as well as in memory.
TEST(SessionHistoryAppend, ConcurrentAppendsToOneSessionFileKeepEveryLetter) {
  test::TempFolder home("zvt-session-history");
  pt::ScopedEnv env("XDG_DATA_HOME", home.path());
  Flag::setFlagsLoaded();
  // The base URL is global to the process, so the old one is kept for the end of the test.
  const std::string savedBaseUrl = GlobalState::getBaseUrl();
  GlobalState::setBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
  // Comes after the environment, the flags and the base URL are set, so that the decision is made
  // anew from this test's settings and not from those of an earlier one.
  MemProfStorage::resetMappedFileDecisionForTest();
  constexpr int kThreads = 8;
  constexpr int kAppends = 200;
  // 8 threads times 200 appends give 1600 letters. The bound is exactly that, so no cut can remove
  // letters and be mistaken for a lost append.
  ScopedInt maximum(DFInt::SessionHistoryMaximumLength, kThreads * kAppends);

  // Supplies a real process id for naming the session. Waiting for the child means that process
  // has ended before its storage is created.
  const int child = pt::startProcess({"/bin/true"});
  ASSERT_GT(child, 0);
  pt::waitChild(child, 10000);
  {
    const auto storage = MemProfStorage::createForProcess(child);
    // The promise is shared because the callback may outlive this block's wait, and because a
    // promise itself cannot be copied into a copyable callback.
    auto loaded = std::make_shared<std::promise<bool>>();
    std::future<bool> ready = loaded->get_future();
    storage->whenLoaded([loaded](bool) { loaded->set_value(true); });
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    const std::string letters = "ABCEFIJPST$";
    std::vector<std::thread> threads;
    // `t` is captured by value since the loop changes it while threads run. The other captures are
    // references, which stay valid because every thread is joined before they go out of scope.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::shared_ptr<IClientSessionMetricStorage> shared = storage;
        // Reading the history, adding a letter and storing it is one step only if appends are
        // serialised; otherwise two threads could read the same text and one letter would be
        // overwritten. With 8 threads and 11 letters, each thread has a letter of its own.
        for (int i = 0; i < kAppends; ++i) SH::appendTo(letters[t % letters.size()], shared);
      });
    for (std::thread& thread : threads) thread.join();
    // The appends only ask for a flush, so this wait is what makes the file complete before it is
    // reread below.
    storage->flushBlocking();

    const std::string history = storage->getItem("SessionHistory");
    EXPECT_EQ(history.size(), static_cast<size_t>(kThreads * kAppends));
    for (int t = 0; t < kThreads; ++t) {
      const char letter = letters[t % letters.size()];
      // The total could be right while one thread's letters replaced another's, so each letter is
      // counted too. The exact 200 holds only while `kThreads` is at most 11; beyond that two
      // threads would share a letter.
      EXPECT_EQ(std::count(history.begin(), history.end(), letter), kAppends) << letter;
    }
  }
  // Opened after the block has dropped the writer's pointer, and by the same process id, so the
  // letters come from what was stored and not from the first object's memory.
  const auto reread = MemProfStorage::openForProcess(child);
  EXPECT_EQ(reread->getItem("SessionHistory").size(), static_cast<size_t>(kThreads * kAppends));
  GlobalState::setBaseUrl(savedBaseUrl);
  // Drops the decision made under this test's base URL, so that later tests do not inherit it.
  MemProfStorage::resetMappedFileDecisionForTest();
}

// --- Exit reasons ------------------------------------------------------------

TEST(SessionExitReason, NamesErrorCodesFromTheTableAndOthersByNumber) {
  // 289, 302 and 256 lie in or next to the named range but have no table entry, so a range check
  // alone would not do. `INT64_MIN` has no positive counterpart in `int64_t`, so a formatter that
  // negates first would overflow.
  const std::pair<int64_t, const char*> cases[] = {
      {257, "ZVT_ERROR_BADHASH"},
      {260, "ZVT_ERROR_RECEIVE_PACKET_ERROR"},
      {270, "ZVT_ERROR_CLOUD_EDIT_KICK"},
      {277, "ZVT_ERROR_CONNECTION_LOST"},
      {280, "ZVT_ERROR_WRONG_VERSION"},
      {288, "ZVT_ERROR_SERVER_SHUTDOWN"},
      {289, "ZVT_ERROR_289"},
      {290, "ZVT_ERROR_REPLICATION_TIMEOUT"},
      {299, "ZVT_ERROR_NETWORK_MISBEHAVIOR"},
      {300, "ZVT_ERROR_NETWORK_SECURITY_FAILURE"},
      {301, "ZVT_ERROR_DISCONNECT_REPLACEMENT_READY"},
      {302, "ZVT_ERROR_302"},
      {256, "ZVT_ERROR_256"},
      {0, "ZVT_ERROR_0"},
      {-5, "ZVT_ERROR_-5"},
      {INT64_MIN, "ZVT_ERROR_-9223372036854775808"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(SH::errorCodeName(code), name) << code;
}

TEST(SessionExitReason, PlatformTextsMapExactlyAndMarkersGiveNothing) {
  // A text without an entry is appended unchanged to "ZVT_EXIT_". That is why "EXCESSIVE RESOURCE
  // USAGE" keeps its spaces while the listed "EXCESSIVE RESOURCEUSAGE" gets underscores. The four
  // "ZVT_" markers and the empty text give no name, which lets the exit-reason checks move on.
  const std::pair<const char*, const char*> cases[] = {
      {"REASON_ANR", "ZVT_EXIT_HANG"},
      {"APPLE_WATCHDOG", "ZVT_EXIT_HANG"},
      {"APP CRASH(EXCEPTION)", "ZVT_EXIT_CRASH_EXCEPTION"},
      {"APPLE_CRASH", "ZVT_EXIT_CRASH_NATIVE"},
      {"OTHER KILLS BY SYSTEM", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"APPLE_KILLED_BY_SYSTEM", "ZVT_EXIT_KILLS_BY_SYSTEM"},
      {"UNKNOWN", "ZVT_EXIT_UNCATEGORIZED"},
      {"EXCESSIVE RESOURCEUSAGE", "ZVT_EXIT_EXCESSIVE_RESOURCE_USAGE"},
      {"EXCESSIVE RESOURCE USAGE", "ZVT_EXIT_EXCESSIVE RESOURCE USAGE"},
      {"INITIALIZATION FAILURE", "ZVT_EXIT_INITIALIZATION"},
      {"LOW_MEMORY", "ZVT_EXIT_OOM_LMK"},
      {"REASON_USER_STOPPED", "ZVT_EXIT_USER_REQUESTED"},
      {"ZVT_NO_MATCHING_EXIT_REASON", ""},
      {"ZVT_NO_MATCHING_PID", ""},
      {"ZVT_NO_MATCHING_TIMESTAMP", ""},
      {"ZVT_EMPTY_EXIT_REASON_LIST", ""},
      {"low_memory", "ZVT_EXIT_low_memory"},  // case counts
      {"SIGKILL", "ZVT_EXIT_SIGKILL"},
      {"", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(SH::platformExitReasonName(text), name) << text;
  EXPECT_EQ(SH::crashReasonName("OutOfMemory"), "ZVT_EXIT_OOM_DETECTED");
  EXPECT_EQ(SH::crashReasonName("OutOfMemoryGraphics"), "ZVT_EXIT_OOM_DETECTED");
  EXPECT_EQ(SH::crashReasonName("HangDetected"), "ZVT_EXIT_HANG");
  // Unlike a platform text, an unlisted crash reason gives nothing, so it cannot hide a platform
  // exit reason stored beside it.
  EXPECT_EQ(SH::crashReasonName("outofmemory"), "");
  EXPECT_EQ(SH::crashReasonName(""), "");
}

TEST(SessionExitReason, TheFirstCheckThatHoldsGivesTheReasonAndEveryCheckAddsToAll) {
  // `reason` is the single winner, `all` also holds the losing checks that applied, and `qos`
  // holds the names from the quality-of-service keys alone.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> items;
    std::string reason;
    std::set<std::string> all;
    std::set<std::string> qos;
  };
  // A missing error code reads as 0, so an "Error" result gives "ZVT_ERROR_0", yet without that
  // result a missing code adds nothing. "Backgrounded" and a nonzero "ErrorCode" can join `all`
  // without winning, as the last case shows; `all` then still holds "ZVT_EXIT_UNKNOWN". Thermal
  // values are rounded before the threshold test: 9.5 becomes 10 and counts, 9.49 becomes 9 and
  // does not.
  const Case cases[] = {
      {"nothing stored", {}, "ZVT_EXIT_UNKNOWN", {"ZVT_EXIT_UNKNOWN"}, {}},
      {"success", {{"SessionResultV2", "Success"}}, "ZVT_SUCCESS", {"ZVT_SUCCESS"}, {}},
      {"backgrounded success",
       {{"SessionResultV2", "Success"}, {"Backgrounded", "1"}},
       "ZVT_BACKGROUNDED",
       {"ZVT_BACKGROUNDED"},
       {}},
      {"success wins over a hang",
       {{"SessionResultV2", "Success"}, {"HangDetected", "1"}},
       "ZVT_SUCCESS",
       {"ZVT_SUCCESS", "ZVT_EXIT_HANG"},
       {}},
      {"error 0", {{"SessionResultV2", "Error"}}, "ZVT_ERROR_0", {"ZVT_ERROR_0"}, {}},
      {"error 289",
       {{"SessionResultV2", "Error"}, {"ErrorCode", "289"}},
       "ZVT_ERROR_289",
       {"ZVT_ERROR_289"},
       {}},
      {"error 277 with a crash reason",
       {{"SessionResultV2", "Error"}, {"ErrorCode", "277"}, {"ZvtCrashReason", "OutOfMemory"}},
       "ZVT_ERROR_CONNECTION_LOST",
       {"ZVT_ERROR_CONNECTION_LOST", "ZVT_EXIT_OOM_DETECTED"},
       {}},
      {"result texts are exact",
       {{"SessionResultV2", "success"}, {"AnticheatCrash", "1"}},
       "ZVT_EXIT_ANTICHEAT",
       {"ZVT_EXIT_ANTICHEAT"},
       {}},
      {"upgrade with its flag off",
       {{"SessionResultV2", "Crash"}, {"UpgradeRequested", "1"}},
       "ZVT_EXIT_UNKNOWN",
       {"ZVT_EXIT_UNKNOWN"},
       {}},
      {"crash reason over platform",
       {{"ZvtCrashReason", "OutOfMemoryGraphics"}, {"PlatformExitReason", "REASON_ANR"}},
       "ZVT_EXIT_OOM_DETECTED",
       {"ZVT_EXIT_OOM_DETECTED", "ZVT_EXIT_HANG"},
       {}},
      {"unknown crash reason",
       {{"ZvtCrashReason", "Other"}, {"PlatformExitReason", "LOW_MEMORY"}},
       "ZVT_EXIT_OOM_LMK",
       {"ZVT_EXIT_OOM_LMK"},
       {}},
      {"no-match marker goes on to the hang",
       {{"PlatformExitReason", "ZVT_NO_MATCHING_PID"}, {"HangDetected", "1"}},
       "ZVT_EXIT_HANG",
       {"ZVT_EXIT_HANG"},
       {}},
      {"unmapped platform text",
       {{"PlatformExitReason", "SIGKILL"}},
       "ZVT_EXIT_SIGKILL",
       {"ZVT_EXIT_SIGKILL"},
       {}},
      {"crash predicted OOM",
       {{"SessionResultV2", "Crash"}, {"PossibleOOM", "1"}},
       "ZVT_EXIT_OOM_PREDICTED",
       {"ZVT_EXIT_OOM_PREDICTED"},
       {}},
      {"no result predicted OOM",
       {{"PossibleOOM", "1"}, {"PerfAggregate", "thermalStatus=12,"}},
       "ZVT_EXIT_OOM_PREDICTED",
       {"ZVT_EXIT_OOM_PREDICTED", "ZVT_EXIT_THERMAL"},
       {}},
      {"thermal 9.5",
       {{"PerfAggregate", "thermalStatus=9.5,"}},
       "ZVT_EXIT_THERMAL",
       {"ZVT_EXIT_THERMAL"},
       {}},
      {"thermal 9.49",
       {{"PerfAggregate", "thermalStatus=9.49,"}},
       "ZVT_EXIT_UNKNOWN",
       {"ZVT_EXIT_UNKNOWN"},
       {}},
      {"thermal 9e1 is no number",
       {{"PerfAggregate", "thermalStatus=9e1,batteryLevel=0.5,"}},
       "ZVT_EXIT_UNKNOWN",
       {"ZVT_EXIT_UNKNOWN"},
       {}},
      {"two qos keys",
       {{"ClientQosExitError07", "1"}, {"ClientQosExitError14", "1"}},
       "ZVT_EXIT_UNKNOWN",
       {"ZVT_EXIT_UNKNOWN", "ZVT_EXIT_QOS07", "ZVT_EXIT_QOS14"},
       {"ZVT_EXIT_QOS07", "ZVT_EXIT_QOS14"}},
      {"every qos key",
       {{"ClientQosExitError01", "1"},
        {"ClientQosExitError07", "1"},
        {"ClientQosExitError08", "1"},
        {"ClientQosExitError10", "1"},
        {"ClientQosExitError11", "1"},
        {"ClientQosExitError14", "1"},
        {"Backgrounded", "1"},
        {"ErrorCode", "-5"}},
       "ZVT_EXIT_UNKNOWN",
       {"ZVT_EXIT_UNKNOWN", "ZVT_BACKGROUNDED", "ZVT_ERROR_-5", "ZVT_EXIT_QOS01", "ZVT_EXIT_QOS07",
        "ZVT_EXIT_QOS08", "ZVT_EXIT_QOS10", "ZVT_EXIT_QOS11", "ZVT_EXIT_QOS14"},
       {"ZVT_EXIT_QOS01", "ZVT_EXIT_QOS07", "ZVT_EXIT_QOS08", "ZVT_EXIT_QOS10", "ZVT_EXIT_QOS11",
        "ZVT_EXIT_QOS14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto storage = storageWith(c.items);
    // Asked before anything is recorded, so the answer comes from the seeded items and cannot be
    // an "ExitReason" read back.
    EXPECT_EQ(SH::determineExitReason(storage), c.reason);
    SH::recordExitReasons(storage);
    EXPECT_EQ(storage->getItem("ExitReason"), c.reason);
    EXPECT_EQ(asSet(storage->getItem("AllExitReasons")), c.all);
    EXPECT_EQ(asSet(storage->getItem("AllQosExitErrors")), c.qos);
    // `getItem` gives the empty text for a missing item as well, so only `contains` shows that an
    // empty list was really stored.
    EXPECT_TRUE(storage->contains("AllQosExitErrors"));
    EXPECT_EQ(storage->getItem("SessionResultEvaluatorVersion"), "1");
  }
}

TEST(SessionExitReason, TheUpdateCheckAndTheThermalThresholdFollowTheirFlags) {
  const auto upgrade = storageWith({{"UpgradeRequested", "1"}, {"HangDetected", "1"}});
  {
    // The flag is on only inside this block. The same storage is then evaluated again with it off,
    // where the hang check is the next to hold.
    FLog::testing::ScopedFlag on(DFFlag::ReportClientUpdateShutdown, true);
    SH::recordExitReasons(upgrade);
    EXPECT_EQ(upgrade->getItem("ExitReason"), "ZVT_EXIT_UPGRADE");
    EXPECT_EQ(asSet(upgrade->getItem("AllExitReasons")),
              (std::set<std::string>{"ZVT_EXIT_UPGRADE", "ZVT_EXIT_HANG"}));
  }
  SH::recordExitReasons(upgrade);
  EXPECT_EQ(upgrade->getItem("ExitReason"), "ZVT_EXIT_HANG") << "the last result wins";

  const auto warm = storageWith({{"PerfAggregate", "thermalStatus=-2.5,"}});
  ScopedInt threshold(DFInt::CriticalThermalStatusThreshold, -3);
  EXPECT_EQ(SH::determineExitReason(warm), "ZVT_EXIT_THERMAL") << "-2.5 rounds to -3";
  // The rounded -3 is below -2, so the check fails. Rounding halves to even would give -2 and
  // wrongly meet this threshold, which makes this the line that pins rounding away from zero.
  ScopedInt higher(DFInt::CriticalThermalStatusThreshold, -2);
  EXPECT_EQ(SH::determineExitReason(warm), "ZVT_EXIT_UNKNOWN");
}

TEST(SessionExitReason, LogsTheReasonsTheBatteryAndTheThermalStatusOnItsChannel) {
  const auto storage = storageWith(
      {{"PerfAggregate", "batteryLevel=0.257,thermalStatus=3,"}, {"ClientQosExitError01", "1"}});
  {
    // Lives in its own block so that this capture has ended before the second one starts.
    LogCapture quiet;
    SH::recordExitReasons(storage);
    EXPECT_FALSE(quiet.contains("[FLog::InferredCrash]")) << "the channel is off by default";
  }
  ScopedChannel channel(FLog::InferredCrash, 6, 3);
  LogCapture log;
  SH::recordExitReasons(storage);
  EXPECT_TRUE(log.contains("[FLog::InferredCrash] ExitReason: ZVT_EXIT_UNKNOWN"));
  // 0.257 is logged with two decimals, hence 0.26. The thermal status is logged as well, although
  // 3 is too low to become an exit reason.
  EXPECT_TRUE(log.contains("[FLog::InferredCrash] batteryLevel: 0.26"));
  EXPECT_TRUE(log.contains("[FLog::InferredCrash] thermalStatus: 3"));
  // Both orders are accepted because the order of the names is not part of the contract.
  EXPECT_TRUE(
      log.contains("[FLog::InferredCrash] AllExitReasons: ZVT_EXIT_UNKNOWN,ZVT_EXIT_QOS01") ||
      log.contains("[FLog::InferredCrash] AllExitReasons: ZVT_EXIT_QOS01,ZVT_EXIT_UNKNOWN"));
}

// --- Queries -----------------------------------------------------------------

TEST(SessionHistoryQueries, FindsTheOpenSessionStart) {
  struct Case {
    const char* history;
    const char* last;
    char start;  // 0: none
  };
  // Reading the history from its end, letters such as '$' and 'B' are passed over: "AP$B" reaches
  // 'P' and the session is open, while "APS$" meets 'S' first and is closed. In "...JBF" the start
  // was cut away, so none is found. A last symbol that is exactly one history letter overrules the
  // history; an empty, longer or foreign text does not.
  const Case cases[] = {
      {"", "", 0},
      {"APS", "", 0},
      {"AP$B", "", 'P'},
      {"APS$", "", 0},
      {"A", "", 'A'},
      {"...PJBF", "", 'P'},
      {"...JBF", "", 0},
      {"AC", "", 0},
      {"AE", "", 0},
      {"SETA", "", 'A'},
      {"APS$", "A", 'A'},  // the last-symbol key alone
                           // decides
      {"AP", "S", 0},
      {"AP", "T", 0},    // a history symbol, not a start
      {"AP", "x", 'P'},  // not a symbol: the history decides
      {"AP", "SS", 'P'},
  };
  for (const Case& c : cases) {
    const auto storage = storageWith(
        {{"SessionHistory", c.history}, {"SessionHistoryLastReportingOrSessionSymbol", c.last}});
    char start = 0;
    EXPECT_EQ(SH::findOpenSessionStart(*storage, start), c.start != 0)
        << c.history << " / " << c.last;
    // The output character is checked only when a start was found; its value after a false result
    // is left open.
    if (c.start != 0) {
      EXPECT_EQ(start, c.start) << c.history << " / " << c.last;
    }
  }
}

TEST(SessionHistoryQueries, VersionSyncTimeAndSessionType) {
  // Leading blanks and a plus sign are accepted and the number ends at the first other character:
  // "7x" reads as 7 and "1.2.3" as 1, but "0.9" reads as 0 and so counts as missing.
  const std::pair<const char*, bool> versions[] = {
      {"", true},    {"0", true},   {"-3", true},  {"abc", true},    {"  12", false},
      {"7x", false}, {"+5", false}, {"0.9", true}, {"1.2.3", false},
  };
  for (const auto& [text, missing] : versions)
    EXPECT_EQ(SH::isVersionMissing(*storageWith({{"Version", text}})), missing) << text;

  ScopedInt threshold(FInt::SkipReportingOldCrashedSessionsThresholdInSeconds, 1000);
  const int64_t now = Time::nowUnixSeconds();
  // The times lie 100 seconds to either side of the 1000-second threshold, so a second passing
  // between taking `now` and the check cannot flip a result.
  const std::pair<int64_t, bool> syncTimes[] = {
      {0, true}, {now - 1100, true}, {now - 900, false}, {now, false}};
  for (const auto& [syncTime, old] : syncTimes)
    EXPECT_EQ(SH::isSyncTimeTooOld(*storageWith({{"SyncTime", std::to_string(syncTime)}})), old)
        << syncTime;
  EXPECT_TRUE(SH::isSyncTimeTooOld(*storageWith()));

  EXPECT_TRUE(SH::isOutOfExperienceSession(*storageWith({{"SessionType", "out-of-experience"}})));
  EXPECT_FALSE(SH::isOutOfExperienceSession(*storageWith({{"SessionType", "in-experience"}})));
  EXPECT_FALSE(SH::isOutOfExperienceSession(*storageWith({{"SessionType", "Out-of-experience"}})));
}

TEST(SessionHistoryQueries, ClassifiesTheStoredOutcome) {
  const std::string fresh = std::to_string(Time::nowUnixSeconds());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> items;
    int outcome;
  };
  // The mark of an earlier report is tested first, or the first case would give 0. In "PSA" the
  // 'S' closes the play session and 'A' is the open start, hence 1. With neither success nor
  // backgrounding the outcome is a crash, reported only with a recent "SyncTime" and a positive
  // version.
  const Case cases[] = {
      {"reported already",
       {{"DoubleReportingPrevention", "1"}, {"SessionSuccess", "1"}, {"SessionHistory", "P"}},
       3},
      {"play success", {{"SessionSuccess", "1"}, {"SessionHistory", "AP"}}, 0},
      {"app success", {{"SessionSuccess", "1"}, {"SessionHistory", "PSA"}}, 1},
      {"backgrounded play", {{"Backgrounded", "1"}, {"SessionHistory", "PB"}}, 0},
      {"success without an open start", {{"SessionSuccess", "1"}, {"SessionHistory", "APS"}}, 3},
      {"crash", {{"SyncTime", fresh}, {"Version", "17"}}, 2},
      {"crash too old", {{"SyncTime", "5"}, {"Version", "17"}}, 3},
      {"crash without version", {{"SyncTime", fresh}}, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SH::classifySessionBasic(*storageWith(c.items)), c.outcome) << c.what;
}

TEST(SessionHistoryQueries, ClearsThePlatformExitReasonAndUnquotes) {
  const auto storage = storageWith({{"PlatformExitReason", "LOW_MEMORY"}});
  SH::clearPlatformExitReason(*storage);
  EXPECT_EQ(storage->getItem("PlatformExitReason"), "");
  // The stored "LOW_MEMORY" would have given "ZVT_EXIT_OOM_LMK"; the emptied text counts as no
  // reason.
  EXPECT_EQ(SH::determineExitReason(storage), "ZVT_EXIT_UNKNOWN");

  // One pair is removed, and only when both ends have a quote, so inner quotes stay. The lone
  // quote is both first and last character, and needs care because taking two characters from a
  // length of one would underflow.
  const std::pair<const char*, const char*> texts[] = {
      {"\"abc\"", "abc"}, {"\"\"", ""},       {"\"", ""},         {"", ""},
      {"abc", "abc"},     {"\"abc", "\"abc"}, {"abc\"", "abc\""}, {"\"a\"b\"", "a\"b"},
  };
  for (const auto& [text, unquoted] : texts) EXPECT_EQ(SH::unquote(text), unquoted) << text;
}

TEST(SessionHistoryQueries, TheCrashReporterFlagIsProcessWide) {
  EXPECT_FALSE(SH::isCrashpadInitialized());
  // Set from another thread, so a per-thread flag would still read false here; the join ensures
  // the write is visible to the check.
  std::thread([] { SH::setCrashpadInitialized(true); }).join();
  EXPECT_TRUE(SH::isCrashpadInitialized());
  // Put back because the first check above relies on the flag being false when the test starts.
  SH::setCrashpadInitialized(false);
}

// --- The key flag override ---------------------------------------------------

TEST(MetricFlagsOverride, SetsTheFlagWordsOfNamedKeysWithIntegers) {
  const auto history = CST::findKey("SessionHistory");
  const auto version = CST::findKey("Version");
  ASSERT_TRUE(history && version);
  // The keys are shared by every storage in the process, so their flag words have to be restored
  // after each change.
  const int32_t savedHistory = history->flags();
  const int32_t savedVersion = version->flags();
  struct Case {
    const char* text;
    int32_t historyFlags;
    int32_t versionFlags;
  };
  // The second case shows that a word is replaced whole, 0 included, and that an unknown name does
  // not stop the others. A quoted number, a fraction, a boolean, broken JSON and an array at the
  // top all leave the words as they were.
  const Case cases[] = {
      {R"({"SessionHistory": 2})", 2, savedVersion},
      {R"({"SessionHistory": 0, "Version": 3, "NoSuchKey": 5})", 0, 3},
      {R"({"SessionHistory": "2", "Version": 2.5})", savedHistory, savedVersion},
      {R"({"SessionHistory": true})", savedHistory, savedVersion},
      {R"({"SessionHistory": 2)", savedHistory, savedVersion},
      {R"([{"SessionHistory": 2}])", savedHistory, savedVersion},
      {"not json", savedHistory, savedVersion},
      {"", savedHistory, savedVersion},
  };
  for (const Case& c : cases) {
    FString::MetricFlagsOverride.set(c.text);
    SH::applyMetricFlagsOverride();
    EXPECT_EQ(history->flags(), c.historyFlags) << c.text;
    EXPECT_EQ(version->flags(), c.versionFlags) << c.text;
    // Restoring after each case gives the next one a known start; otherwise a text that changes
    // nothing would be compared with the words left by its predecessor.
    history->setFlags(savedHistory);
    version->setFlags(savedVersion);
  }
  FString::MetricFlagsOverride.set("");

  // The flag word then governs the key: SkipWrites keeps the history as it is.
  FString::MetricFlagsOverride.set(R"({"SessionHistory": 2})");
  SH::applyMetricFlagsOverride();
  // Seeded after the override is in force, and "AP" must still arrive, so the expectation covers
  // the skipped append and not the plain `setItem` by name.
  const auto storage = storageWith({{"SessionHistory", "AP"}});
  SH::appendTo('S', storage);
  EXPECT_EQ(storage->getItem("SessionHistory"), "AP");
  // Clearing the override text does not undo a word already applied, since an empty text changes
  // nothing, so the word is restored directly.
  history->setFlags(savedHistory);
  FString::MetricFlagsOverride.set("");
}

}  // namespace
}  // namespace ZVT
