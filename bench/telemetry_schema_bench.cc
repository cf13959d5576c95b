// The engine-telemetry batch built and serialised: 10,000 counters, 1,000
// histograms and 5,000 points, each with its dimensions (or tags and
// fields), as the batch encoder fills them, plus the batch metadata.
//
// EngineBatchEncode/heap builds the batch on the heap, as a plain message,
// so that every message, list, map node and string is charged to the
// current memory category by the program's global allocation functions.
// EngineBatchEncode/ref_arena builds the same batch on a protobuf arena: what
// a protobuf user picks to make many small messages cheap. Its blocks come
// from mi_malloc, raw: the allocator under our category layer, without it
// (the C library's malloc maps and unmaps blocks of this size on every
// batch, which would measure page faults). Text longer than a string's
// inline buffer comes from the heap in both (protobuf 3.21 keeps
// std::string contents off the arena), so the ratio is what per-object
// allocation through the category layer and per-object destruction cost
// against the arena's bump allocation and bulk release.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <mimalloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/memory.h"
#include "bench/bench_random.h"
#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"

namespace {

namespace et = eventstream::enginetelemetry;

constexpr int kCounters = 10000;
constexpr int kHistograms = 1000;
constexpr int kPoints = 5000;
constexpr int kNames = 400;

struct Inputs {
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::vector<uint64_t> numbers;
};

const Inputs& inputs() {
  static const Inputs all = [] {
    Inputs in;
    zvt_bench::Random random{0x9E3779B97F4A7C15ull};
    for (int i = 0; i < kNames; ++i) {
      in.names.push_back("Engine.Subsystem" + std::to_string(i % 37) + ".Metric" +
                         std::to_string(random.next() % 100000));
      in.values.push_back(i % 3 == 0 ? "linux" : "value-" + std::to_string(random.next() % 1000));
    }
    for (int i = 0; i < 4096; ++i) in.numbers.push_back(random.next());
    return in;
  }();
  return all;
}

void fill(et::EngineTelemetryBatchEvent* batch) {
  const Inputs& in = inputs();
  size_t n = 0;
  const auto name = [&] { return in.names[n++ % in.names.size()]; };
  const auto value = [&] { return in.values[n++ % in.values.size()]; };
  const auto number = [&] { return in.numbers[n++ % in.numbers.size()]; };

  batch->set_version(1);
  batch->set_uuid("3f2c6b1e-8a4d-4c1e-9b7a-2d5e6f708192");
  batch->set_batch_timestamp_milliseconds(1700000000000);
  auto* metadata = batch->mutable_metadata();
  metadata->mutable_batch_checksum()->set_version(1);
  metadata->mutable_batch_checksum()->set_value(number());
  metadata->mutable_release_information()->set_tag_device_memory_in_mb(16384);
  for (int i = 0; i < 8; ++i) {
    metadata->mutable_rollout_flags_information()->add_rollout_flags_in_variant(name());
    metadata->mutable_rollout_flags_information()->add_rollout_flags_in_control(name());
  }

  for (int i = 0; i < kCounters; ++i) {
    auto* counter = batch->add_counters();
    counter->set_name(name());
    counter->set_value(static_cast<double>(number() % 1000));
    counter->set_event_timestamp_millisecond(1700000000000 + i);
    counter->set_sample_rate(1.0);
    auto& attributes = *counter->mutable_attributes()->mutable_string_attributes();
    for (int a = 0; a < 4; ++a) attributes[in.names[a]] = value();
  }
  for (int i = 0; i < kHistograms; ++i) {
    auto* stat = batch->add_stats();
    stat->set_name(name());
    stat->set_sum(static_cast<double>(number() % 100000));
    stat->set_count(16);
    for (int b = 0; b < 8; ++b) {
      stat->add_counts_in_buckets(2);
      stat->add_bucket_indices(60 + b * 3);
    }
    stat->set_event_timestamp_millisecond(1700000000000 + i);
    stat->set_sample_rate(1.0);
    auto& attributes = *stat->mutable_attributes()->mutable_string_attributes();
    for (int a = 0; a < 4; ++a) attributes[in.names[a]] = value();
  }
  for (int i = 0; i < kPoints; ++i) {
    auto* point = batch->add_points();
    point->set_name(name());
    point->set_mult(1.0);
    point->set_event_timestamp_millisecond(1700000000000 + i);
    auto* tags = point->mutable_tags();
    (*tags->mutable_string_tags())[in.names[0]] = value();
    (*tags->mutable_string_tags())[in.names[1]] = value();
    (*tags->mutable_int64_tags())[in.names[2]] = static_cast<int64_t>(number() % 100);
    auto* fields = point->mutable_fields();
    (*fields->mutable_double_fields())[in.names[3]] = static_cast<double>(number() % 5000);
    (*fields->mutable_uint64_fields())[in.names[4]] = number();
    (*fields->mutable_bool_fields())[in.names[5]] = (number() & 1) != 0;
  }
}

const uint32_t g_category = ZVT::Memory::registerCategory("bench/telemetry_batch", 0);

void* blockAlloc(size_t size) { return mi_malloc(size); }
void blockFree(void* block, size_t) { mi_free(block); }

std::string encodeOnArena() {
  std::string out;
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 * 1024;
  options.max_block_size = 4 * 1024 * 1024;
  options.block_alloc = &blockAlloc;
  options.block_dealloc = &blockFree;
  google::protobuf::Arena arena(options);
  auto* batch = google::protobuf::Arena::CreateMessage<et::EngineTelemetryBatchEvent>(&arena);
  fill(batch);
  batch->SerializeToString(&out);
  return out;
}

std::string encodeOnHeap() {
  std::string out;
  et::EngineTelemetryBatchEvent batch;
  fill(&batch);
  batch.SerializeToString(&out);
  return out;
}

// The process's first batch is several times slower than any later one (the
// allocator grows to its working size): whichever variant ran first would
// pay for both. One of each is built before either is measured.
void warmUpOnce() {
  static const bool warm = [] {
    ZVT::Memory::CategoryScope scope(g_category);
    return encodeOnHeap().size() + encodeOnArena().size() > 0;
  }();
  benchmark::DoNotOptimize(warm);
}

void EngineBatchEncode_heap(benchmark::State& state) {
  warmUpOnce();
  size_t bytes = 0;
  for (auto _ : state) {
    ZVT::Memory::CategoryScope scope(g_category);
    const std::string out = encodeOnHeap();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(EngineBatchEncode_heap)->Name("EngineBatchEncode/heap")->Unit(benchmark::kMillisecond);

void EngineBatchEncode_ref_arena(benchmark::State& state) {
  warmUpOnce();
  size_t bytes = 0;
  for (auto _ : state) {
    ZVT::Memory::CategoryScope scope(g_category);
    const std::string out = encodeOnArena();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(EngineBatchEncode_ref_arena)
    ->Name("EngineBatchEncode/ref_arena")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
