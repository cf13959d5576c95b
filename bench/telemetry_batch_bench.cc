// The telemetry batch: merging counter sends, producers contending for its
// lock, and encoding a full batch for the wire.
//
// CounterMerge: 1,000,000 counter sends over 1,000 keys (name and one
// string attribute) into a fresh batch. ours: TelemetryBatch::addMetricEvent
// (key from the cached attribute hash, the batch lock, the merge check of
// kind, name, attributes and rate). ref_absl: the same merges into an
// absl::flat_hash_map keyed by (name, attributes, rate) under a std::mutex,
// the key hashed and compared on every send: the map a user would reach for.
//
// BatchLock8: 8 producers, each adding a counter send to one shared batch.
// The batch's own guard is a TVQ::Mutex and cannot be swapped, so both
// variants take an outer lock around the same add (the inner guard is then
// never contended): ours a TVQ::Mutex, ref_std_mutex a std::mutex.
//
// EngineEncode: a batch of 10,000 counters, 1,000 histograms and 5,000
// points built into the engine-telemetry message, serialised and gzipped as
// the HTTP client does (ours); ref_zlib serialises the already built
// message and compresses it with zlib's deflate into a gzip stream at the
// default level, the whole job without our encoder.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "bench/bench_random.h"
#include "net/http/request/gzip.h"
#include "telemetry/engine_batch_encoding.h"
#include "telemetry/telemetry_batch.h"

namespace {

using ZVT::Telemetry::Attributes;
using ZVT::Telemetry::TelemetryBatch;
using ZVT::Telemetry::V2CounterEvent;
using ZVT::Telemetry::V2EventBase;
using ZVT::Telemetry::V2HistogramEvent;
using ZVT::Telemetry::V2Point;

constexpr int kSends = 1000000;
constexpr int kKeys = 1000;

std::string keyName(int i) { return "Engine.Subsystem" + std::to_string(i % 50) + ".Count"; }
std::string keyValue(int i) { return "value-" + std::to_string(i / 50); }

Attributes oneString(const std::string& key, const std::string& value) {
  Attributes a;
  a.setString(key.data(), key.size(), value);
  return a;
}

// The sends: key i's event, and the order keys are sent in.
struct Sends {
  std::vector<std::shared_ptr<V2EventBase>> increments;
  std::vector<uint32_t> order;
};

const Sends& sends() {
  static const Sends all = [] {
    Sends s;
    for (int i = 0; i < kKeys; ++i)
      s.increments.push_back(
          std::make_shared<V2CounterEvent>(keyName(i), oneString("dim", keyValue(i)), 1.0, 1.0));
    zvt_bench::Random random{0x9E3779B97F4A7C15ull};
    for (int i = 0; i < kSends; ++i)
      s.order.push_back(static_cast<uint32_t>(random.next() % kKeys));
    return s;
  }();
  return all;
}

void CounterMergeOurs(benchmark::State& state) {
  const Sends& s = sends();
  for (auto _ : state) {
    TelemetryBatch batch;
    // The first send of a key is stored, so it must be an event of its own;
    // later sends are merged into it and only read.
    for (int i = 0; i < kKeys; ++i)
      batch.addMetricEvent(
          std::make_shared<V2CounterEvent>(keyName(i), oneString("dim", keyValue(i)), 1.0, 1.0),
          nullptr);
    for (int i = kKeys; i < kSends; ++i) batch.addMetricEvent(s.increments[s.order[i]], nullptr);
    benchmark::DoNotOptimize(batch.requestByteSize());
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}

// The reference's own event and key.
struct RefEvent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  double value;
  double rate;
};

struct RefKey {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  double rate;
};

// Looked up by the event itself, so a send copies nothing unless its key
// is new.
using RefTie =
    std::tuple<const std::string&, const std::vector<std::pair<std::string, std::string>>&, double>;
template <class T>
RefTie tieOf(const T& k) {
  return RefTie(k.name, k.attributes, k.rate);
}
struct RefHash {
  using is_transparent = void;
  template <class T>
  size_t operator()(const T& k) const {
    return absl::Hash<RefTie>{}(tieOf(k));
  }
};
struct RefEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return tieOf(a) == tieOf(b);
  }
};

void CounterMergeAbsl(benchmark::State& state) {
  std::vector<RefEvent> events;
  for (int i = 0; i < kKeys; ++i) events.push_back({keyName(i), {{"dim", keyValue(i)}}, 1.0, 1.0});
  const Sends& s = sends();
  for (auto _ : state) {
    absl::flat_hash_map<RefKey, double, RefHash, RefEq> totals;
    std::mutex lock;
    uint64_t bytes = 0;
    for (int i = 0; i < kSends; ++i) {
      const RefEvent& e = events[i < kKeys ? i : s.order[i]];
      std::lock_guard<std::mutex> hold(lock);
      auto it = totals.find(e);
      if (it == totals.end()) it = totals.emplace(RefKey{e.name, e.attributes, e.rate}, 0.0).first;
      it->second += e.value;
      bytes += e.name.size() + 8;
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(totals.size());
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}

BENCHMARK(CounterMergeOurs)->Name("CounterMerge/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(CounterMergeAbsl)->Name("CounterMerge/ref_absl")->Unit(benchmark::kMillisecond);

// --- Eight producers on one batch ---------------------------------------------------

constexpr int kProducerAdds = 20000;

TelemetryBatch* sharedBatch = nullptr;
TVQ::Mutex tvqLock{"BatchBenchGuard"};
std::mutex stdLock;

template <class Lock>
void BatchLock(benchmark::State& state, Lock& lock) {
  if (state.thread_index() == 0) sharedBatch = new TelemetryBatch();
  const Sends& s = sends();
  uint32_t at = static_cast<uint32_t>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    for (int i = 0; i < kProducerAdds; ++i) {
      const auto& event = s.increments[s.order[at++ % kSends]];
      lock.lock();
      sharedBatch->addMetricEvent(event, nullptr);
      lock.unlock();
    }
  }
  state.SetItemsProcessed(state.iterations() * kProducerAdds);
  if (state.thread_index() == 0) {
    delete sharedBatch;
    sharedBatch = nullptr;
  }
}

void BatchLockTvq(benchmark::State& state) { BatchLock(state, tvqLock); }
void BatchLockStd(benchmark::State& state) { BatchLock(state, stdLock); }

BENCHMARK(BatchLockTvq)
    ->Name("BatchLock8/ours")
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BatchLockStd)
    ->Name("BatchLock8/ref_std_mutex")
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Encoding a full batch ----------------------------------------------------------

TelemetryBatch& fullBatch() {
  static TelemetryBatch* batch = [] {
    auto* b = new TelemetryBatch();
    zvt_bench::Random random{0xD1B54A32D192ED03ull};
    for (int i = 0; i < 10000; ++i) {
      Attributes a = oneString("platform", i % 3 == 0 ? "linux" : "other");
      a.setInt64("slot", 4, i);
      b->addMetricEvent(std::make_shared<V2CounterEvent>(
                            keyName(i % 400), a, static_cast<double>(random.next() % 100), 1.0),
                        nullptr);
    }
    for (int i = 0; i < 1000; ++i) {
      Attributes a = oneString("phase", "start");
      a.setInt64("slot", 4, i);
      auto h = std::make_shared<V2HistogramEvent>("Engine.Load" + std::to_string(i % 40), a,
                                                  static_cast<double>(random.next() % 5000));
      for (int j = 0; j < 7; ++j)
        h->merge(std::make_shared<V2HistogramEvent>(h->getName(), a,
                                                    static_cast<double>(random.next() % 5000)));
      b->addMetricEvent(h, nullptr);
    }
    for (int i = 0; i < 5000; ++i) {
      Attributes fields = oneString("state", "ok");
      fields.setDouble("ms", 2, static_cast<double>(random.next() % 1000) / 7.0);
      std::string host = "host";
      host.append(std::to_string(i % 20));
      std::string name = "Engine.Point";
      name.append(std::to_string(i % 30));
      b->addPoint(V2Point(name, fields, oneString("host", host)), nullptr);
    }
    return b;
  }();
  return *batch;
}

void EngineEncodeOurs(benchmark::State& state) {
  TelemetryBatch& batch = fullBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    const auto message = ZVT::Telemetry::buildEngineTelemetryBatchEvent(batch, 1700000000000);
    const std::string serialized = message.SerializeAsString();
    std::string gzipped;
    ZVT::Http::gzipCompress(serialized.data(), serialized.size(), gzipped);
    bytes = gzipped.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}

void EngineEncodeZlib(benchmark::State& state) {
  const auto message = ZVT::Telemetry::buildEngineTelemetryBatchEvent(fullBatch(), 1700000000000);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string serialized = message.SerializeAsString();
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, serialized.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(serialized.data()));
    stream.avail_in = static_cast<uInt>(serialized.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    bytes = out.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(EngineEncodeOurs)->Name("EngineEncode/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(EngineEncodeZlib)->Name("EngineEncode/ref_zlib")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
