// Reliability counters: counting per event name and backend, the stored
// document and how bad ones are read, the restart of an exhausted count,
// the ordering of concurrent writes, and the document in the real content
// store across two processes, read back with the sqlite3 command line.
#include "telemetry/reliability_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "base/data/shared_buffer.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "storage/mock_storage_interface.h"
#include "storage/zvt_storage.h"
#include "telemetry/fields_container.h"
#include "telemetry/v2_events.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedString;

using FLog::testing::LogCapture;
using FLog::testing::ScopedFlag;
using ZvtStorage::MockStorageInterface;

// The four values one send handed to its setter.
struct Sent {
  // This pair goes into the stored document and is carried on by a later process: a GUID and the
  // number of sends counted under it.
  std::string persistedGuid;
  uint64_t persistedCount = 0;
  // This pair lives no longer than the process. It starts at 1 under a fresh GUID even when the
  // persisted pair was loaded from the store.
  std::string sessionGuid;
  uint64_t sessionCount = 0;
};

// Makes one send and returns what the setter was given. The setter writes to locals of this
// function, so it has to run before addReliabilityCounters returns, and the check on calls demands
// exactly one run. A second call would overwrite the first one's values unseen.
Sent count(TelemetryReliabilityCounters& counters, std::string_view name, uint32_t backend) {
  Sent sent;
  int calls = 0;
  counters.addReliabilityCounters(
      name, backend, [&](const std::string& pg, uint64_t pc, const std::string& sg, uint64_t sc) {
        ++calls;
        sent = {pg, pc, sg, sc};
      });
  EXPECT_EQ(calls, 1);
  return sent;
}

// Copies the bytes out of the store's buffer, so the text stays as it was at this moment whatever
// a later send stores.
std::string stored(MockStorageInterface& store) {
  return std::string(ReadOnlySharedBuffer::toStringView(store.get(storageKey())));
}

// Seeds the store. With storing on, the document is read at the first send, so a test has to call
// this before its first count().
void putDocument(MockStorageInterface& store, const std::string& text) {
  store.set(storageKey(), ReadOnlySharedBuffer::fromBytes(text.data(), text.size()));
}

// Marks the flags as loaded before each test and holds the allow list for the whole test body. A
// test that needs another list or flag value sets its own scoped override on top.
class ReliabilityCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { Flag::setFlagsLoaded(); }
  // The second name holds an underscore itself, so its keys, such as my_event_2, are split
  // correctly only at the last underscore. A stored member whose event is not in this list is
  // dropped on loading.
  ScopedString list_{DFString::ZorvatTelemetryReliabilityCountAllowList, "Ev,my_event"};
  FLog::testing::ScopedChannel channel_{FLog::TelemetryReliabilityCounters, 6, 6};
};

TEST_F(ReliabilityCountersTest, AllowListMatchesWholePiecesOnly) {
  struct Case {
    const char* list;
    const char* name;
    bool counted;
  };
  // The list is cut at commas and each piece compared whole, with no trimming: " Ev" keeps its
  // blank and does not equal "Ev", and "Eve" does not match by prefix. A trailing comma does no
  // harm, and an empty name is not counted.
  const Case cases[] = {
      {"", "Ev", false},    {"Ev", "Ev", true},   {" Ev", "Ev", false}, {"Ev ", "Ev", false},
      {"A,Ev", "Ev", true}, {"Eve", "Ev", false}, {"Ev,", "Ev", true},  {"A,B", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.list + "' / '" + c.name + "'");
    // Replaces the fixture's list for this one pass of the loop. isReliabilityCounted has to
    // follow the change, so an answer kept from an earlier list would fail here.
    ScopedString list(DFString::ZorvatTelemetryReliabilityCountAllowList, c.list);
    EXPECT_EQ(isReliabilityCounted(c.name), c.counted);
  }
}

TEST_F(ReliabilityCountersTest, EventNameComesBackFromTheLastUnderscore) {
  // The cut is at the last underscore, whatever follows it: "a__1" leaves "a_", "_1" leaves an
  // empty name, and "tail_" loses its underscore though no backend follows. A key without an
  // underscore comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"MyEvent_1", "MyEvent"}, {"my_event_2", "my_event"}, {"a__1", "a_"}, {"_1", ""},
      {"tail_", "tail"},        {"plain", "plain"},
  };
  LogCapture log;
  for (const auto& [key, name] : cases) EXPECT_EQ(eventNameFromKey(key), name) << key;
  EXPECT_EQ(log.count("No underscore was found for event name from plain"), 1u);
}

// Storing is not switched on here, so the test rests on that flag being off by default. Counting
// has to work the same way without touching the store.
TEST_F(ReliabilityCountersTest, WithoutStoringEachKeyCountsFromOneInThisProcess) {
  MockStorageInterface store;
  TelemetryReliabilityCounters counters(&store);
  const Sent first = count(counters, "Ev", 1);
  const Sent second = count(counters, "Ev", 1);
  const Sent point = count(counters, "Ev", 2);
  EXPECT_EQ(first.persistedCount, 1u);
  EXPECT_EQ(first.sessionCount, 1u);
  EXPECT_EQ(second.persistedCount, 2u);
  EXPECT_EQ(second.sessionCount, 2u);
  // Both GUIDs stay fixed while their counts rise, so a GUID and count together name one send. The
  // two GUIDs are made separately, and the next check would fail if one were reused for the other.
  EXPECT_EQ(second.persistedGuid, first.persistedGuid);
  EXPECT_EQ(second.sessionGuid, first.sessionGuid);
  EXPECT_NE(first.persistedGuid, first.sessionGuid);
  // The usual GUID text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.sessionGuid.size(), 36u);
  // The point send has its own record: "_1" and "_2" never share counts.
  EXPECT_EQ(point.persistedCount, 1u);
  EXPECT_NE(point.persistedGuid, first.persistedGuid);
  // A record's key is the event name, an underscore and the backend number.
  EXPECT_TRUE(counters.find("Ev_1"));
  EXPECT_TRUE(counters.find("Ev_2"));
  EXPECT_EQ(store.count(), 0u);  // nothing read or written
  // Turning storing off skips the read as well as the write, so the instance does not claim to
  // have loaded anything.
  EXPECT_FALSE(counters.readDone());
}

TEST_F(ReliabilityCountersTest, StoredDocumentHoldsThePersistedPairsOnly) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  MockStorageInterface store;
  TelemetryReliabilityCounters counters(&store);
  count(counters, "Ev", 1);
  const Sent ev1 = count(counters, "Ev", 1);
  const Sent ev2 = count(counters, "my_event", 2);
  const std::string text = stored(store);
  const json::Document document(text.data(), text.size());
  ASSERT_TRUE(document.isObject()) << text;
  // Three sends but two keys: the two Ev sends share Ev_1, whose count is therefore 2, and
  // my_event_2 stands at 1.
  EXPECT_EQ(document.memberCount(), 2u) << text;
  EXPECT_EQ(document["Ev_1"]["id"].getString(), ev1.persistedGuid);
  EXPECT_EQ(document["Ev_1"]["count"].getUint64(), 2u);
  EXPECT_EQ(document["my_event_2"]["id"].getString(), ev2.persistedGuid);
  EXPECT_EQ(document["my_event_2"]["count"].getUint64(), 1u);
  // A session GUID in the document could be taken up by the next process, which has to begin a
  // session of its own.
  EXPECT_EQ(text.find(ev1.sessionGuid), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact
}

TEST_F(ReliabilityCountersTest, StoredDocumentsAreReadByTheseRules) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  struct Case {
    const char* label;
    const char* document;  // null: no value at all
    const char* logLine;
    // False when the document as a whole could not be used. One bad member does not make it false:
    // that member is skipped and the read still counts as done.
    bool readDone;
    // The Ev_1 send after loading.
    const char* wantGuid;  // "" : a new GUID
    // The loaded count plus this send: a stored 4 gives 5, and a count that loads as 0, or no
    // record at all, gives 1.
    uint64_t wantCount;
  };
  // A bad count and a bad member are treated differently. With "4" as a string, no count, or -3,
  // the record is kept, so "G" goes on from 0 and this send is 1. A member that is not an object
  // gives no record at all, so the send starts a new GUID.
  const Case cases[] = {
      {"no value", nullptr, "the buffer did not exist", false, "", 1},
      {"empty value", "", "the buffer was empty", false, "", 1},
      {"not JSON", "{\"Ev_1\":", "json doc parsing errors", false, "", 1},
      {"an array", R"([{"Ev_1":{"id":"G","count":4}}])", "is not a json object", false, "", 1},
      {"a plain string", R"("Ev_1")", "is not a json object", false, "", 1},
      {"good member", R"({"Ev_1":{"id":"G","count":4}})", "set to true", true, "G", 5},
      {"count as a string loads as 0", R"({"Ev_1":{"id":"G","count":"4"}})", "set to true", true,
       "G", 1},
      {"count missing loads as 0", R"({"Ev_1":{"id":"G"}})", "set to true", true, "G", 1},
      {"negative count loads as 0", R"({"Ev_1":{"id":"G","count":-3}})", "set to true", true, "G",
       1},
      {"member not an object", R"({"Ev_1":[1,2]})", "members were not objects", true, "", 1},
      {"unlisted event is dropped", R"({"Gone_1":{"id":"G","count":4}})", "set to true", true, "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MockStorageInterface store;
    // A null document leaves the key unset, while "" stores an empty buffer. The two cases lead to
    // different log lines.
    if (c.document != nullptr) putDocument(store, c.document);
    TelemetryReliabilityCounters counters(&store);
    LogCapture log;
    const Sent sent = count(counters, "Ev", 1);
    EXPECT_EQ(log.count(c.logLine), 1u);
    EXPECT_EQ(counters.readDone(), c.readDone);
    // A failed read does not hold up the send. It is still counted, from 1 under a new GUID, and
    // one log line records that this happened without a completed read.
    EXPECT_EQ(log.count("before reading from storage"), c.readDone ? 0u : 1u);
    // An empty wantGuid asks for a new GUID, whose value cannot be known beforehand, so its length
    // is checked instead. A stored id that is really empty therefore needs the separate test
    // below.
    if (*c.wantGuid != '\0') {
      EXPECT_EQ(sent.persistedGuid, c.wantGuid);
    } else {
      EXPECT_EQ(sent.persistedGuid.size(), 36u);
    }
    EXPECT_EQ(sent.persistedCount, c.wantCount);
    EXPECT_EQ(sent.sessionCount, 1u);
    // The send has written the document anew from the loaded records, so a member dropped on
    // loading is gone from the store too.
    EXPECT_EQ(stored(store).find("Gone_1"), std::string::npos);
  }
}

// A record without an id is not thrown away or given a new GUID: its count goes on, here from 7 to
// 8, under the empty one.
TEST_F(ReliabilityCountersTest, MissingIdLoadsAsAnEmptyGuidAndIsKept) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  MockStorageInterface store;
  putDocument(store, R"({"Ev_1":{"count":7}})");
  TelemetryReliabilityCounters counters(&store);
  const Sent sent = count(counters, "Ev", 1);
  EXPECT_EQ(sent.persistedGuid, "");
  EXPECT_EQ(sent.persistedCount, 8u);
  // The search is on raw text, so it also fixes the member order, id before count, and the absence
  // of blanks.
  EXPECT_NE(stored(store).find(R"("Ev_1":{"id":"","count":8})"), std::string::npos);
}

TEST_F(ReliabilityCountersTest, AnExhaustedCountRestartsAtZeroUnderANewGuid) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  MockStorageInterface store;
  // This is the largest uint64_t, 2^64 - 1. Adding 1 would wrap to 0 under the same GUID and
  // repeat pairs already sent, which is why the restart takes a new GUID.
  putDocument(store, R"({"Ev_1":{"id":"OLD","count":18446744073709551615}})");
  TelemetryReliabilityCounters counters(&store);
  const Sent restarted = count(counters, "Ev", 1);
  // The restarting send itself carries 0, unlike the first send of a new record, which carries 1.
  // The session count is a separate number and is not reset.
  EXPECT_EQ(restarted.persistedCount, 0u);
  EXPECT_NE(restarted.persistedGuid, "OLD");
  EXPECT_EQ(restarted.persistedGuid.size(), 36u);
  EXPECT_EQ(restarted.sessionCount, 1u);
  const Sent next = count(counters, "Ev", 1);
  EXPECT_EQ(next.persistedCount, 1u);
  EXPECT_EQ(next.persistedGuid, restarted.persistedGuid);

  // The other side of the limit: an increment that lands exactly on kReliabilityCountRestart is an
  // ordinary one and keeps its GUID.
  ReliabilityCounterRecord record =
      ReliabilityCounterRecord::fromStored("G", kReliabilityCountRestart - 1);
  record.increment();
  EXPECT_EQ(record.persistedCount, kReliabilityCountRestart);
  EXPECT_EQ(record.persistedGuid, "G");
}

TEST_F(ReliabilityCountersTest, TheStoredDocumentIsReadOncePerInstance) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  MockStorageInterface store;
  putDocument(store, R"({"Ev_1":{"id":"G","count":4}})");
  TelemetryReliabilityCounters counters(&store);
  LogCapture log;
  count(counters, "Ev", 1);
  // Changes the store behind the instance's back. The records in memory stay the reference after
  // the first read: the second send gives 4 + 1 + 1 = 6 under "G", not 41 under "H".
  putDocument(store, R"({"Ev_1":{"id":"H","count":40}})");
  const Sent second = count(counters, "Ev", 1);
  EXPECT_EQ(log.count("Reading reliability counters from ZvtStorage"), 1u);
  EXPECT_EQ(second.persistedGuid, "G");
  EXPECT_EQ(second.persistedCount, 6u);
}

TEST_F(ReliabilityCountersTest, AnOlderDocumentNeverReplacesANewerOne) {
  MockStorageInterface store;
  TelemetryReliabilityCounters counters(&store);
  // The second argument is the document's place in the order of building. Writing 2 and then 1
  // imitates a writer that was overtaken: 1 is discarded, and 3 is accepted because it is higher
  // than the last one stored.
  counters.writeDocument(R"({"n":2})", 2);
  counters.writeDocument(R"({"n":1})", 1);
  EXPECT_EQ(stored(store), R"({"n":2})");
  counters.writeDocument(R"({"n":3})", 3);
  EXPECT_EQ(stored(store), R"({"n":3})");
}

// A store whose writes take a varying while, so that writers that built
// their documents in one order reach it in another; it keeps every
// document in the order stored.
class UnevenStore : public MockStorageInterface {
 public:
  using MockStorageInterface::set;
  bool set(const ZvtStorage::StorageKey& key, const Buffer& buffer) override {
    // Relaxed order is enough, as the counter only hands out distinct ticks and guards no other
    // data. Ticks 0, 1 and 2 sleep 0, 62 and 27 microseconds, so a later call can finish before an
    // earlier one.
    const uint32_t tick = calls_.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds((tick * 7919u) % 97u));
    {
      // Taken after the sleep. Sleeping under the lock would make callers wait in line and remove
      // the overtaking this class is there to provoke.
      std::lock_guard<std::mutex> hold(mutex_);
      documents_.emplace_back(ReadOnlySharedBuffer::toStringView(buffer));
    }
    return MockStorageInterface::set(key, buffer);
  }
  std::vector<std::string> documents() {
    std::lock_guard<std::mutex> hold(mutex_);
    return documents_;
  }

 private:
  std::atomic<uint32_t> calls_{0};
  std::mutex mutex_;
  std::vector<std::string> documents_;
};

// Adds up the counts of all members. A counted send raises one of them by 1, so the sum tells
// which of two documents is newer: Ev_1 at 2 and my_event_2 at 1 give 3.
uint64_t totalCount(const std::string& text) {
  const json::Document document(text.data(), text.size());
  uint64_t total = 0;
  for (auto member = document.memberBegin(); member != document.memberEnd(); ++member)
    total += member->value()["count"].getUint64();
  return total;
}

// Documents are built under the lock, one send each, and written after it:
// every document that reaches the store is newer than the one before it
// (each holds one more counted send than the one built before it).
TEST_F(ReliabilityCountersTest, ConcurrentSendsNeverStoreAnOlderDocumentOverANewerOne) {
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  UnevenStore store;
  TelemetryReliabilityCounters counters(&store);
  constexpr int kThreads = 8;
  constexpr int kSends = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running. The counters are shared by reference, and the joins below end the threads
    // before the object goes away.
    threads.emplace_back([&counters, t] {
      // Threads 0 to 3 use Ev_1, my_event_1, Ev_2 and my_event_2, and 4 to 7 repeat them, so two
      // threads compete for each key. The setter is empty: the send is counted all the same.
      for (int i = 0; i < kSends; ++i)
        counters.addReliabilityCounters(t % 2 == 0 ? "Ev" : "my_event", 1 + (t % 4) / 2, {});
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> documents = store.documents();
  // How many documents arrive depends on timing, since one that was overtaken is discarded, so no
  // exact number can be expected.
  ASSERT_FALSE(documents.empty());
  uint64_t previous = 0;
  size_t backwards = 0;
  for (const std::string& text : documents) {
    const uint64_t total = totalCount(text);
    // An equal sum counts as a step back too, because each document is built after one more send.
    // The comparison is with the highest sum so far, so a single old document cannot lower the bar
    // for those after it.
    backwards += total <= previous;
    previous = std::max(previous, total);
  }
  EXPECT_EQ(backwards, 0u);
  // Discarding overtaken documents loses no sends: the last one stored holds all 8 * 150 = 1200.
  EXPECT_EQ(totalCount(stored(store)), uint64_t{kThreads} * kSends);
  EXPECT_EQ(counters.size(), 4u);
}

TEST_F(ReliabilityCountersTest, FieldSettersWriteTheFourValues) {
  FieldsContainer fields;
  // The map already has a value under one of the names. The setter adds what is absent and leaves
  // this entry alone, while the fields container takes "PG".
  std::unordered_map<std::string, std::string> pairs{{"reliabilityCounterGuid", "kept"}};
  // The largest count shows that the number reaches its decimal text without passing through a
  // signed or floating type.
  addReliabilityFieldsToEvent(&fields, &pairs, "PG", 18446744073709551615u, "SG", 2);
  EXPECT_EQ(fields.findStringField("reliabilityCounterGuid"), "PG");
  EXPECT_EQ(fields.findStringField("reliabilityCounterCount"), "18446744073709551615");
  EXPECT_EQ(fields.findStringField("inSessionReliabilityCounterGuid"), "SG");
  EXPECT_EQ(fields.findStringField("inSessionReliabilityCounterCount"), "2");
  EXPECT_EQ(pairs.at("reliabilityCounterGuid"), "kept");
  EXPECT_EQ(pairs.at("inSessionReliabilityCounterCount"), "2");
  addReliabilityFieldsToEvent(nullptr, nullptr, "PG", 1, "SG", 1);  // neither form: nothing

  Attributes attributes;
  // A point keeps the counts as unsigned numbers, apart from the GUID strings, where an event
  // carries all four values as text.
  addReliabilityAttributesToPoint(attributes, "PG", 18446744073709551615u, "SG", 2);
  EXPECT_EQ(attributes.strings().at("reliabilityCounterGuid"), "PG");
  EXPECT_EQ(attributes.strings().at("inSessionReliabilityCounterGuid"), "SG");
  EXPECT_EQ(attributes.uint64s().at("reliabilityCounterCount"), 18446744073709551615u);
  EXPECT_EQ(attributes.uint64s().at("inSessionReliabilityCounterCount"), 2u);
}

// --- The real content store, across two processes ----------------------------------
//
// The storage subsystem fixes its folders once per process, so each step
// runs in a fresh copy of this program, started with the folders set.

constexpr const char* kStepVariable = "ZVT_RELIABILITY_STORE_STEP";

// The body of the child process, not a test in its own right. The DISABLED_ prefix keeps it out of
// a normal run, and without the step variable it skips itself even when disabled tests are run. It
// has no fixture, so it sets its flags itself.
TEST(ReliabilityStoreChild, DISABLED_Step) {
  const char* step = std::getenv(kStepVariable);
  if (step == nullptr) GTEST_SKIP();
  Flag::setFlagsLoaded();
  ScopedString list(DFString::ZorvatTelemetryReliabilityCountAllowList, "Ev");
  ScopedFlag storing(FFlag::TelemetryShouldStoreReliabilityCounters, true);
  // Prints one line for the parent to find among gtest's own output. resultOf splits it at blanks,
  // so the order of the values here fixes the indexes the parent uses.
  auto report = [](const char* label, const Sent& sent) {
    std::cout << "RESULT " << label << ' ' << sent.persistedGuid << ' ' << sent.persistedCount
              << ' ' << sent.sessionGuid << ' ' << sent.sessionCount << std::endl;
  };
  TelemetryReliabilityCounters& counters = TelemetryReliabilityCounters::instance();
  if (std::string(step) == "1") {
    // This send is not reported. It makes the reported Ev_1 send the second one, so the parent
    // sees a count of 2.
    count(counters, "Ev", 1);
    report("ev1", count(counters, "Ev", 1));
    report("ev2", count(counters, "Ev", 2));
  } else {
    report("ev1", count(counters, "Ev", 1));
  }
  // The parent looks into the database once this process has ended, so the storage is shut down
  // here and not left to process exit.
  ZvtStorage::ZvtStorage::shutdown();
}

// Finds the first line that begins with "RESULT", the label and a blank. The blank keeps "ev1"
// from matching a longer label. The result is empty if there is no such line, so callers check for
// six parts before they index; an empty GUID would leave only five.
std::vector<std::string> resultOf(const std::string& output, const std::string& label) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RESULT " + label + " ", 0) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    return parts;  // RESULT label pguid pcount sguid scount
  }
  return {};
}

TEST(ReliabilityStoreTest, DocumentSurvivesARestartAndSqliteReadsIt) {
  test::TempFolder folder("zvt-reliability");
  // Set before the children start, so that both inherit the same folders and the second finds what
  // the first stored.
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", folder.child("cache"));
  platform::testing::ScopedEnv data("XDG_DATA_HOME", folder.child("data"));
  auto runStep = [](const char* step) {
    // Lives until the lambda returns, so the step variable is set just for the child's run.
    platform::testing::ScopedEnv which(kStepVariable, step);
    return platform::testing::runProgram(
        {"/proc/self/exe", "--gtest_filter=ReliabilityStoreChild.DISABLED_Step",
         "--gtest_also_run_disabled_tests"},
        "", 60000);
  };

  const auto first = runStep("1");
  ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
  const std::vector<std::string> ev1 = resultOf(first.output, "ev1");
  const std::vector<std::string> ev2 = resultOf(first.output, "ev2");
  ASSERT_EQ(ev1.size(), 6u) << first.output;
  ASSERT_EQ(ev2.size(), 6u) << first.output;
  // Index 3 is the persisted count, after "RESULT", the label and the GUID at index 2. The session
  // pair follows at 4 and 5.
  EXPECT_EQ(ev1[3], "2");
  EXPECT_EQ(ev2[3], "1");

  std::string database;
  // Searches the whole tree, so the test does not depend on where below the two folders the
  // storage puts its database.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
    if (entry.path().filename() == "zvt-storage.db") database = entry.path().string();
  ASSERT_FALSE(database.empty());
  // Reads the row with a separate program, so the check does not lean on the storage code that
  // wrote it. The cast makes sqlite3 treat the stored content as text.
  const auto query = platform::testing::runProgram(
      {"sqlite3", database, "SELECT CAST(content AS TEXT) FROM files WHERE category = 27;"}, "",
      60000);
  ASSERT_EQ(query.exitCode, 0) << query.errors;
  // sqlite3 ends its output with a newline that is not part of the stored document.
  std::string text = query.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const json::Document document(text.data(), text.size());
  ASSERT_TRUE(document.isObject()) << text;
  EXPECT_EQ(document.memberCount(), 2u) << text;
  EXPECT_EQ(document["Ev_1"]["id"].getString(), ev1[2]);
  EXPECT_EQ(document["Ev_1"]["count"].getUint64(), 2u);
  EXPECT_EQ(document["Ev_2"]["id"].getString(), ev2[2]);
  EXPECT_EQ(document["Ev_2"]["count"].getUint64(), 1u);

  // The next process carries the persisted pair on, with a new session.
  const auto second = runStep("2");
  ASSERT_EQ(second.exitCode, 0) << second.output << second.errors;
  const std::vector<std::string> again = resultOf(second.output, "ev1");
  ASSERT_EQ(again.size(), 6u) << second.output;
  // The same GUID with 2 + 1 = 3 shows that the document was loaded: a fresh record would have a
  // new GUID and a count of 1.
  EXPECT_EQ(again[2], ev1[2]);
  EXPECT_EQ(again[3], "3");
  EXPECT_NE(again[4], ev1[4]);
  EXPECT_EQ(again[5], "1");
}

}  // namespace
}  // namespace ZVT::Telemetry
