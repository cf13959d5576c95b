/*
 * Fills batches through their add methods, reads them back through the accessors and passes them
 * with a fresh batch to the static cut functions, to see which of the two ends up with the
 * contents. Byte counts, held events and callables are checked separately, because a cut has to
 * move them together. The fixture marks the flags as loaded before each test. The last test runs
 * producers and a cutter in parallel and balances the totals after joining them.
 */
#include "telemetry/telemetry_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "telemetry/signals_ingest_encoding.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedFlag;

Attributes withString(const char* key, const char* value) {
  Attributes a;
  a.setString(key, std::strlen(key), value);
  return a;
}

Attributes withUint64(const char* key, uint64_t value) {
  Attributes a;
  a.setUint64(key, std::strlen(key), value);
  return a;
}

std::shared_ptr<V2EventBase> counter(const char* name, const Attributes& a, double value,
                                     double rate = 1.0) {
  return std::make_shared<V2CounterEvent>(name, a, value, rate);
}

std::shared_ptr<V2EventBase> histogram(const char* name, const Attributes& a, double value) {
  return std::make_shared<V2HistogramEvent>(name, a, value);
}

// Every held event, in the map's walk order.
std::vector<std::shared_ptr<V2EventBase>> held(const TelemetryBatch& batch) {
  std::vector<std::shared_ptr<V2EventBase>> out;
  for (const auto& entry : batch.metrics())
    for (const auto& event : entry.value) out.push_back(event);
  return out;
}

eventstream::eventingest::EventsParquet record(const char* name) {
  eventstream::eventingest::EventsParquet r;
  r.set_event_type(name);
  return r;
}

class TelemetryBatchTest : public ::testing::Test {
 protected:
  // Self metrics count only with the flags loaded, so without this step the "on" half of
  // SelfMetricsCountOnlyWhenOn could see zeros.
  void SetUp() override { Flag::setFlagsLoaded(); }
};

TEST_F(TelemetryBatchTest, MergesOnlyLikeEvents) {
  // One pair of events, added in order. The expected firstValue is the first event's value after
  // both adds: 2 + 3 = 5 when they merge, its own value when they stay apart.
  struct Case {
    const char* what;
    std::shared_ptr<V2EventBase> first, second;
    size_t entries;
    double firstValue;  // of the first held entry
  };
  const Case cases[] = {
      {"same name and attributes: one entry, the sum", counter("hits", withString("k", "v"), 2),
       counter("hits", withString("k", "v"), 3), 1, 5},
      {"rates 1.0 and 0.5 stay apart", counter("hits", {}, 2, 1.0), counter("hits", {}, 3, 0.5), 2,
       2},
      {"equal rates other than 1.0 merge", counter("hits", {}, 2, 0.5), counter("hits", {}, 3, 0.5),
       1, 5},
      // uint64 entries take no part in the key: both share it and stay two.
      {"two error codes stay two counters", counter("errors", withUint64("error_code", 7), 1),
       counter("errors", withUint64("error_code", 9), 1), 2, 1},
      // The key leaves the kind out: same name and attributes collide.
      {"a counter and a histogram under one key stay apart", counter("load", {}, 4),
       histogram("load", {}, 10), 2, 4},
      // Distinct names can share a key too; they stay apart.
      {"two names under one key", counter("metric548", {}, 1), counter("metric785", {}, 1), 2, 1},
      {"different string attributes", counter("hits", withString("k", "a"), 1),
       counter("hits", withString("k", "b"), 1), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelemetryBatch batch;
    // Summed before the adds because a merge changes the first event; the batch is expected to
    // count what came in, not what it still holds.
    const uint64_t bytes = c.first->getSizeEstimate() + c.second->getSizeEstimate();
    batch.addMetricEvent(c.first, nullptr);
    batch.addMetricEvent(c.second, nullptr);
    const auto events = held(batch);
    ASSERT_EQ(events.size(), c.entries);
    EXPECT_EQ(events[0], c.first) << "the first event is kept, not copied";
    EXPECT_EQ(events[0]->getValue(), c.firstValue);
    if (c.entries == 2) {
      EXPECT_EQ(events[1], c.second);
      EXPECT_EQ(events[1]->getValue(), c.second->getValue()) << "nothing merged into it";
    }
    EXPECT_EQ(batch.requestByteSize(), bytes) << "both estimates count, merged or not";
    EXPECT_EQ(batch.eventByteSize(), 0u);
  }
  // Colliding keys are what makes the pairs above share one slot.
  EXPECT_EQ(metricKey(*counter("errors", withUint64("error_code", 7), 1)),
            metricKey(*counter("errors", withUint64("error_code", 9), 1)));
  EXPECT_EQ(metricKey(*counter("load", {}, 4)), metricKey(*histogram("load", {}, 10)));
  EXPECT_EQ(metricKey(*counter("metric548", {}, 1)), metricKey(*counter("metric785", {}, 1)));
}

// The walk goes by keys in the order they first arrived, and within a key
// in arrival order; the names below include pairs whose keys coincide.
TEST_F(TelemetryBatchTest, WalksInInsertionOrder) {
  TelemetryBatch batch;
  std::vector<uint64_t> keys;
  std::map<uint64_t, std::vector<std::string>> byKey;
  // 7919 and 1000 share no factor, so the number in the name does not repeat within the 300
  // rounds: 0, 919, 838 and so on. With every name distinct nothing merges, and the walk must
  // return 300 events even where keys collide.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "metric" + std::to_string((i * 7919) % 1000);
    auto event = counter(name.c_str(), {}, 1);
    const uint64_t key = metricKey(*event);
    if (byKey.find(key) == byKey.end()) keys.push_back(key);
    byKey[key].push_back(name);
    batch.addMetricEvent(event, nullptr);
  }
  // Rebuilds the walk from the two records: for keys A and B that arrive as A1, B1, A2 the
  // expected order is A1, A2, B1, not the order of the adds.
  std::vector<std::string> expected;
  for (uint64_t key : keys)
    for (const std::string& name : byKey[key]) expected.push_back(name);
  ASSERT_LT(keys.size(), expected.size()) << "some keys are shared";
  std::vector<std::string> walked;
  for (const auto& event : held(batch)) walked.push_back(event->getName());
  EXPECT_EQ(walked, expected);
}

TEST_F(TelemetryBatchTest, SelfMetricsCountOnlyWhenOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    ScopedFlag flag(FFlag::ZorvatTelemetryEnableTestMetrics_V0, on);
    TelemetryBatch batch;
    // Equal events on purpose: they merge into one entry, yet the report counter must still reach
    // 3, one per add call with the point included.
    batch.addMetricEvent(counter("abc", {}, 1), nullptr);
    batch.addMetricEvent(counter("abc", {}, 1), nullptr);
    batch.addPoint(V2Point("pointname", withString("f", "1"), withString("t", "2")), nullptr);
    EXPECT_EQ(batch.reportCounter().getValue(), on ? 3 : 0);
    EXPECT_EQ(batch.keyLengthStats().getCount(), on ? 3 : 0);
    // Only the lengths of the names are summed: "abc" twice gives 3 + 3 and "pointname" gives 9,
    // so 15; the point's field and tag keys add nothing.
    EXPECT_EQ(batch.keyLengthStats().getSum(), on ? 3 + 3 + 9 : 0);
    if (on) {
      const auto buckets = batch.keyLengthStats().copyBuckets();
      EXPECT_EQ(buckets.at(histogramBucketIndex(3)), 2);
      EXPECT_EQ(buckets.at(histogramBucketIndex(9)), 1);
    }
  }
}

TEST_F(TelemetryBatchTest, PointsKeepOrderAndEstimates) {
  TelemetryBatch batch;
  V2Point first("first", withString("field", "x"), withString("tag", "y"));
  const uint64_t size = first.sizeEstimate;
  EXPECT_EQ(size, withString("field", "x").byteEstimate() + withString("tag", "y").byteEstimate());
  batch.addPoint(std::move(first), nullptr);
  batch.addPoint(V2Point("second", {}, {}), nullptr);
  ASSERT_EQ(batch.points().size(), 2u);
  EXPECT_EQ(batch.points()[0].name, "first");
  EXPECT_EQ(batch.points()[0].fields.strings().at("field"), "x");
  EXPECT_EQ(batch.points()[0].tags.strings().at("tag"), "y");
  EXPECT_EQ(batch.points()[1].name, "second");
  // The second point has no attributes and its name is not counted, so the total stays at the
  // first point's estimate.
  EXPECT_EQ(batch.requestByteSize(), size);
}

// Builds a batch whose counts are known: one counter (request bytes) and
// one event-ingest record (both counts).
struct Filled {
  // The two byte fields beside the batch are plain copies, so they still tell the original counts
  // after a cut has emptied it.
  TelemetryBatch batch;
  uint64_t metricBytes = 0;
  uint64_t recordBytes = 0;
  Filled() {
    auto event = counter("hits", {}, 1);
    metricBytes = event->getSizeEstimate();
    batch.addMetricEvent(event, nullptr);
    const auto r = record("evt");
    recordBytes = r.ByteSizeLong();
    batch.addEventIngestRecord(r, nullptr);
  }
  // The record counts here as well as in recordBytes: a metric of 40 bytes and a record of 5 would
  // give 45 request bytes and 5 event bytes.
  uint64_t total() const { return metricBytes + recordBytes; }
};

TEST_F(TelemetryBatchTest, CutsBySizeAtTheThresholds) {
  // Each delta is added to the real count to form the threshold, so 0 means equal, 1 puts the
  // count one byte below it and -1 one byte above. In the cutting rows the other delta stays at 1,
  // so only one limit can be responsible.
  struct Case {
    const char* what;
    int64_t eventDelta;    // event threshold - event bytes
    int64_t requestDelta;  // request threshold - request bytes
    bool cuts;
  };
  const Case cases[] = {
      {"both below", 1, 1, false},
      {"event bytes equal their threshold", 0, 1, true},
      {"request bytes equal their threshold", 1, 0, true},
      {"event bytes above", -1, 1, true},
      {"request bytes above", 1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Filled live;
    TelemetryBatch fresh;
    const bool cut = TelemetryBatch::cutIfOverSize(
        live.batch, fresh, static_cast<int64_t>(live.recordBytes) + c.eventDelta,
        static_cast<int64_t>(live.total()) + c.requestDelta);
    EXPECT_EQ(cut, c.cuts);
    const TelemetryBatch& full = c.cuts ? fresh : live.batch;
    const TelemetryBatch& empty = c.cuts ? live.batch : fresh;
    EXPECT_EQ(full.requestByteSize(), live.total());
    EXPECT_EQ(full.eventByteSize(), live.recordBytes);
    EXPECT_EQ(full.metrics().size(), 1u);
    EXPECT_EQ(full.eventIngestPayloadCount(), 1);
    EXPECT_EQ(empty.requestByteSize(), 0u);
    EXPECT_EQ(empty.eventByteSize(), 0u);
    EXPECT_TRUE(empty.metrics().empty());
    EXPECT_FALSE(empty.hasCurrentSubBatch());
  }
}

TEST_F(TelemetryBatchTest, CutsByTimeFromTheCreationTime) {
  struct Case {
    // With a batch created at 1000, a due time of 999 leaves it alone, while 1000 and 1001 cut it:
    // the boundary itself counts as due.
    int64_t dueDelta;  // due time - creation time
    bool cuts;
  };
  for (const Case& c : {Case{-1, false}, Case{0, true}, Case{1, true}}) {
    SCOPED_TRACE(c.dueDelta);
    TelemetryBatch live;
    live.addMetricEvent(counter("hits", {}, 1), nullptr);
    // Both creation times are read before the cut, because the swap exchanges them between the two
    // objects.
    const int64_t created = live.createdAt();
    TelemetryBatch fresh;
    const int64_t freshCreated = fresh.createdAt();
    EXPECT_EQ(TelemetryBatch::cutIfDue(live, fresh, created + c.dueDelta), c.cuts);
    if (c.cuts) {
      EXPECT_EQ(fresh.createdAt(), created) << "the cut contents keep their time";
      EXPECT_EQ(live.createdAt(), freshCreated) << "the live batch goes on with the new one";
      EXPECT_EQ(live.requestByteSize(), 0u);
    } else {
      EXPECT_EQ(live.metrics().size(), 1u);
    }
  }
}

TEST_F(TelemetryBatchTest, RolloutCutNeedsAChangedTimestamp) {
  TelemetryBatch live;
  live.addMetricEvent(counter("hits", {}, 1), nullptr);
  TelemetryBatch fresh;
  // Both batches must have been opened under the same flag state; with differing timestamps the
  // refusal expected next would not be the right answer.
  ASSERT_EQ(live.rolloutFlagsTimestamp(), fresh.rolloutFlagsTimestamp());
  EXPECT_FALSE(TelemetryBatch::cutIfRolloutFlagsChanged(live, fresh));
  EXPECT_EQ(live.metrics().size(), 1u);
  ASSERT_TRUE(live.controlFlags().has_value());
  ASSERT_TRUE(live.variantFlags().has_value());
}

TEST_F(TelemetryBatchTest, CutMovesCallablesAndEachIsCalledOnce) {
  TelemetryBatch live;
  std::vector<int> metricResults, recordResults;
  {
    ScopedFlag separate(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, false);
    live.addMetricEvent(counter("hits", {}, 1), [&](int r) { metricResults.push_back(r); });
    live.addEventIngestRecord(record("evt"), [&](int r) { recordResults.push_back(r); });
  }
  TelemetryBatch fresh;
  TelemetryBatch::cutInto(live, fresh);
  EXPECT_FALSE(live.takeBatchSignal());
  EXPECT_FALSE(live.takeEventIngestSignal());
  BatchCompletionSignal batchSignal = fresh.takeBatchSignal();
  BatchCompletionSignal recordSignal = fresh.takeEventIngestSignal();
  ASSERT_TRUE(batchSignal);
  ASSERT_TRUE(recordSignal);
  EXPECT_FALSE(fresh.takeBatchSignal()) << "taken means gone";
  (*batchSignal)(0);
  (*batchSignal)(2);
  (*recordSignal)(2);
  // The first emission reached the callable with 0 and used it up, so the later 2 finds nobody.
  // The event-ingest signal is separate and delivers its own 2.
  EXPECT_EQ(metricResults, std::vector<int>{0});
  EXPECT_EQ(recordResults, std::vector<int>{2});

  // The record's callable stays with the records whatever the one-batch
  // switch says when it is added; the request that carries them at the cut
  // decides. Joined, one emission serves both sets once.
  ScopedFlag oneBatch(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, true);
  TelemetryBatch combined;
  combined.addMetricEvent(counter("hits", {}, 1), [&](int r) { metricResults.push_back(r); });
  combined.addEventIngestRecord(record("evt"), [&](int r) { recordResults.push_back(r); });
  BatchCompletionSignal joined =
      joinCompletions(combined.takeBatchSignal(), combined.takeEventIngestSignal());
  ASSERT_TRUE(joined);
  EXPECT_FALSE(combined.takeEventIngestSignal());
  (*joined)(0);
  (*joined)(2);
  // The vectors still hold the first half's results, 0 and 2; the joined signal appended a single
  // 0 to each, and its second emission nothing.
  EXPECT_EQ(metricResults, (std::vector<int>{0, 0}));
  EXPECT_EQ(recordResults, (std::vector<int>{2, 0}));
  EXPECT_FALSE(joinCompletions(nullptr, nullptr));
}

TEST_F(TelemetryBatchTest, EqualityAndRolloutLists) {
  TelemetryBatch a;
  a.ensureRolloutFlags();
  EXPECT_TRUE(a == a);
  TelemetryBatch b;
  auto shared = counter("hits", {}, 1);
  a.addMetricEvent(shared, nullptr);
  EXPECT_FALSE(a == b);
  TelemetryBatch c;
  TelemetryBatch::cutInto(a, c);
  EXPECT_EQ(c.metrics().size(), 1u);
  EXPECT_FALSE(a == c);
}

// Producers add from several threads while cuts swap the live batch out:
// nothing is lost or counted twice, and every callable is served once by
// the signal of the batch it landed in.
TEST_F(TelemetryBatchTest, RacingAddsAndCutsLoseNothing) {
  // 6 threads times 2000 adds of value 1 give 12000, the figure that both the summed values and
  // the served callables must reach.
  constexpr int kThreads = 6;
  constexpr int kAdds = 2000;
  TelemetryBatch live;
  std::atomic<int> served{0};
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<TelemetryBatch>> cut;
  std::thread cutter([&] {
    while (!done.load()) {
      auto fresh = std::make_unique<TelemetryBatch>();
      // No records are added, so the event limit of 1 << 30 is never met, while a request limit of
      // 1 cuts as soon as the live batch has counted a byte. After a refusal the fresh batch is
      // dropped and another built.
      if (TelemetryBatch::cutIfOverSize(live, *fresh, 1 << 30, 1)) cut.push_back(std::move(fresh));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        // 17 names times 6 thread values give at most 102 distinct counters per batch, so adds
        // merge often and a value lost in a merge would show in the total.
        auto event = counter(("m" + std::to_string(i % 17)).c_str(),
                             withString("thread", std::to_string(t).c_str()), 1);
        live.addMetricEvent(event, [&served](int) { served.fetch_add(1); });
      }
    });
  }
  for (auto& p : producers) p.join();
  // The producers must be finished before the cutter stops, and the cutter before the last cut:
  // from then on this thread alone touches live and the cut vector, which has no lock.
  done = true;
  cutter.join();
  auto rest = std::make_unique<TelemetryBatch>();
  TelemetryBatch::cutInto(live, *rest);
  cut.push_back(std::move(rest));
  double total = 0;
  for (auto& batch : cut) {
    for (const auto& event : held(*batch)) total += event->getValue();
    // An empty last batch has no signal, hence the test for null. The second emission must add
    // nothing to served.
    if (BatchCompletionSignal s = batch->takeBatchSignal()) {
      (*s)(0);
      (*s)(0);
    }
  }
  EXPECT_EQ(total, kThreads * kAdds);
  EXPECT_EQ(served.load(), kThreads * kAdds);
}

}  // namespace
}  // namespace ZVT::Telemetry
