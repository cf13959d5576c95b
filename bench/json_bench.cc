// The JSON layer against raw rapidjson.
//
// JsonWrite: about 10 MB of records (keys, strings, integers, doubles,
// booleans, a small array and a nested object each) written through
// ZVT::json::Writer, against the same events through stock rapidjson's
// Writer<StringBuffer> over the C library's heap: the reference a user
// would pick, and the one the goal holds ours to. A third variant runs
// rapidjson's writer over the memory layer's heap, the heap ours writes to
// (its buffer and allocator are ours, so it is no reference): its ratio to
// stock rapidjson is what that heap costs the same writer, and its time
// beside ours is the writer's own share. Growing buffers fault fresh pages
// in; how many depends on what each heap kept from earlier iterations, so
// times swing on a busy machine: compare runs with repetitions
// (scripts/bench.sh, BENCH_ARGS).
// JsonParse: the same 10 MB text parsed into
// a ZVT::json::Document (strict, full precision, page arena), against rapidjson's Document on its
// MemoryPoolAllocator with full precision (the same number contract) and with its default, faster
// number reading, both over the memory layer's heap like ours, and the stock rapidjson::Document
// over the C library's heap.
// JsonLookup: operator[] on a 5,000-member object, which is a linear scan,
// against rapidjson's FindMember.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "bench/bench_process_util.h"
#include "bench/bench_random.h"

namespace {

using zvt_bench::Random;

struct Record {
  int32_t id;
  std::string name;
  double score;
  int64_t timestamp;
  bool active;
  std::string tags[3];
  int32_t x;
  double y;
};

const std::vector<Record>& records() {
  static const std::vector<Record> all = [] {
    Random random{0x2545F4914F6CDD1Dull};
    std::vector<Record> out;
    // About 200 bytes per record: 50,000 records make 10 MB.
    for (int i = 0; i < 50000; ++i) {
      Record r;
      r.id = i;
      r.name = "user-" + std::to_string(random.next() % 1000000) + " with a longer display name";
      r.score = static_cast<double>(random.next() % 10000000) / 1000.0;
      r.timestamp = 1700000000000 + static_cast<int64_t>(random.next() % 100000000);
      r.active = (random.next() & 1) != 0;
      for (auto& tag : r.tags) tag = "tag" + std::to_string(random.next() % 100);
      r.x = static_cast<int32_t>(random.next() % 2000) - 1000;
      r.y = static_cast<double>(random.next() % 1000000) / 7.0;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

template <class W>
void writeRecordsRaw(W& writer) {
  writer.StartArray();
  for (const Record& r : records()) {
    writer.StartObject();
    writer.Key("id", 2);
    writer.Int(r.id);
    writer.Key("name", 4);
    writer.String(r.name.data(), static_cast<rapidjson::SizeType>(r.name.size()));
    writer.Key("score", 5);
    writer.Double(r.score);
    writer.Key("timestamp", 9);
    writer.Int64(r.timestamp);
    writer.Key("active", 6);
    writer.Bool(r.active);
    writer.Key("tags", 4);
    writer.StartArray();
    for (const auto& tag : r.tags)
      writer.String(tag.data(), static_cast<rapidjson::SizeType>(tag.size()));
    writer.EndArray();
    writer.Key("position", 8);
    writer.StartObject();
    writer.Key("x", 1);
    writer.Int(r.x);
    writer.Key("y", 1);
    writer.Double(r.y);
    writer.EndObject();
    writer.EndObject();
  }
  writer.EndArray();
}

void writeRecordsZvt(ZVT::json::Writer& writer) {
  writer.startArray();
  for (const Record& r : records()) {
    writer.startObject()
        .keyValue("id", r.id)
        .keyValue("name", r.name)
        .keyValue("score", r.score)
        .keyValue("timestamp", r.timestamp)
        .keyValue("active", r.active)
        .string("tags")
        .startArray();
    for (const auto& tag : r.tags) writer.string(tag);
    writer.endArray()
        .string("position")
        .startObject()
        .keyValue("x", r.x)
        .keyValue("y", r.y)
        .endObject()
        .endObject();
  }
  writer.endArray();
}

const std::string& documentText() {
  static const std::string text = [] {
    ZVT::json::Writer writer(size_t{16} << 20, ZVT::json::Writer::Type::kCompact);
    writeRecordsZvt(writer);
    return writer.toString();
  }();
  return text;
}

// Minor page faults per iteration since `before`: the pages a heap had to
// fault in afresh, which is where the heaps differ most.
void countFaults(benchmark::State& state, long before) {
  state.counters["faults"] = benchmark::Counter(
      static_cast<double>(zvt_bench::minorFaults() - before), benchmark::Counter::kAvgIterations);
}

void BM_WriteZvt(benchmark::State& state) {
  records();
  size_t bytes = 0;
  const long faults = zvt_bench::minorFaults();
  for (auto _ : state) {
    ZVT::json::Writer writer;
    writeRecordsZvt(writer);
    bytes = writer.size();
    benchmark::DoNotOptimize(writer.getString());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// Writer<StringBuffer> over the C library's heap (the stock form), or over
// the memory layer's heap that ours writes to.
template <class Buffer, class StackAllocator>
void BM_WriteRefRapidjson(benchmark::State& state) {
  records();
  size_t bytes = 0;
  const long faults = zvt_bench::minorFaults();
  for (auto _ : state) {
    Buffer buffer;
    rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator> writer(buffer);
    writeRecordsRaw(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_ParseZvt(benchmark::State& state) {
  const std::string& text = documentText();
  const long faults = zvt_bench::minorFaults();
  for (auto _ : state) {
    ZVT::json::Document doc(text.data(), text.size());
    if (!doc.isValid()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.size());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

// rapidjson's document on its memory pool. The reference is the stock
// document, drawing from the C library's heap, as a user would parse; whose
// trimming makes its times swing with the process's history (every iteration
// may fault its pool chunks in afresh). The pooled document drawing from our
// heap (the memory layer) is no reference, as ours is inside it: it shows
// what our heap costs rapidjson's own parser, with full and default number
// precision.
using PooledDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>,
                               rapidjson::MemoryPoolAllocator<ZVT::json::TrackedAllocator>,
                               ZVT::json::TrackedAllocator>;

template <class Doc, unsigned kFlags>
void BM_ParseRefRapidjson(benchmark::State& state) {
  const std::string& text = documentText();
  const long faults = zvt_bench::minorFaults();
  for (auto _ : state) {
    Doc doc;
    doc.template Parse<kFlags>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.Size());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

const std::string& settingsText() {
  static const std::string text = [] {
    ZVT::json::Writer writer;
    writer.startObject();
    for (int i = 0; i < 5000; ++i) writer.keyValue("SettingNumber" + std::to_string(i), i);
    writer.endObject();
    return writer.toString();
  }();
  return text;
}

std::vector<std::string> lookupKeys() {
  std::vector<std::string> keys;
  Random random{42};
  for (int i = 0; i < 256; ++i)
    keys.push_back("SettingNumber" + std::to_string(random.next() % 5000));
  return keys;
}

void BM_LookupZvt(benchmark::State& state) {
  const std::string& text = settingsText();
  ZVT::json::Document doc(text.data(), text.size());
  const std::vector<std::string> keys = lookupKeys();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc[keys[i++ & 255]].getInt());
  }
}

void BM_LookupRefRapidjson(benchmark::State& state) {
  const std::string& text = settingsText();
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  const std::vector<std::string> keys = lookupKeys();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ & 255];
    auto it = doc.FindMember(rapidjson::StringRef(key.data(), key.size()));
    benchmark::DoNotOptimize(it->value.GetInt());
  }
}

}  // namespace

BENCHMARK(BM_WriteZvt)->Name("JsonWrite/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRefRapidjson<rapidjson::StringBuffer, rapidjson::CrtAllocator>)
    ->Name("JsonWrite/ref_rapidjson")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRefRapidjson<ZVT::json::HeapStringBuffer, ZVT::json::TrackedAllocator>)
    ->Name("JsonWrite/rapidjson_on_our_heap")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseZvt)->Name("JsonParse/zvt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRefRapidjson<PooledDocument, rapidjson::kParseFullPrecisionFlag>)
    ->Name("JsonParse/rapidjson_on_our_heap")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRefRapidjson<PooledDocument, rapidjson::kParseDefaultFlags>)
    ->Name("JsonParse/rapidjson_on_our_heap_default_precision")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRefRapidjson<rapidjson::Document, rapidjson::kParseFullPrecisionFlag>)
    ->Name("JsonParse/ref_rapidjson")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupZvt)->Name("JsonLookup/zvt");
BENCHMARK(BM_LookupRefRapidjson)->Name("JsonLookup/ref_rapidjson");

BENCHMARK_MAIN();
