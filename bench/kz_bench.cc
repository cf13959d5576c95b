// The capture library's reading side against what a user would write by
// hand over the same data:
//   KzEventIterator/ours: the event iterator over a synthetic capture of
//     50M log entries (500 frames of two thread blocks of 50,000 entries,
//     nested enters and leaves), default filters, no frame events;
//   KzEventIterator/reference: a bare decode loop over the same words
//     (type, timer, 48-bit tick placed under the frame's high bits, an open
//     count per block), for as many blocks;
//   KzNameQuery/ours: the name matcher over 100,000 names with the pattern
//     "frame*|phys?cs" ignoring case (two alternatives, one pass each);
//   KzNameQuery/reference: fnmatch(FNM_CASEFOLD) with each alternative over
//     the same names;
//   KzFindTimerIds: the same query through a session of 100,000 timers
//     (record lookups included), for scale.
// items/s counts entries or names.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "profiler/capture/kz_name_pattern.h"
#include "profiler/capture/kz_test_capture.h"
#include "profiler/capture/libkz.h"

namespace {

constexpr uint32_t kFrames = 500;
constexpr uint32_t kBlockEntries = 50000;
constexpr uint32_t kThreads = 2;
constexpr uint64_t kEntries = uint64_t{kFrames} * kBlockEntries * kThreads;
constexpr uint64_t kFrameTicks = 1000000;
constexpr uint64_t kTickBase = uint64_t{3} << 48;

// One block: depth-4 nests of enters and leaves, ticks rising inside the
// frame.
std::vector<uint64_t> BlockWords(uint64_t frameBegin) {
  std::vector<uint64_t> words;
  words.reserve(kBlockEntries);
  uint32_t open = 0;
  for (uint32_t i = 0; i < kBlockEntries; ++i) {
    const uint64_t tick = frameBegin + 1 + i * 8;
    const bool enter = open < 4 && (i % 8 < 4);
    if (enter) {
      words.push_back(LibKZ::testcap::Enter(1 + open, tick));
      ++open;
    } else if (open > 0) {
      --open;
      words.push_back(LibKZ::testcap::Leave(1 + open, tick));
    } else {
      words.push_back(LibKZ::testcap::Enter(1, tick));
      ++open;
    }
  }
  return words;
}

struct Capture {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> block;  // the words of every block but for the frame's high bits
  KzSession* session = nullptr;
};

Capture& EventCapture() {
  static Capture* capture = [] {
    auto* c = new Capture;
    LibKZ::testcap::Spec spec;
    spec.timers = {{1, "A", 1}, {2, "B", 1}, {3, "C", 1}, {4, "D", 1}};
    spec.groups = {{1, "G"}};
    spec.threads = {{1, "main"}, {2, "worker"}};
    spec.separateLogChunk = true;
    c->block = BlockWords(kTickBase);
    for (uint32_t f = 0; f < kFrames; ++f) {
      LibKZ::testcap::Frame frame;
      frame.profilerFrame = f + 1;
      // Every frame starts at the same low 48 bits: the words are the same.
      frame.cpuBegin = kTickBase;
      frame.cpuEnd = kTickBase + kFrameTicks;
      for (uint32_t t = 1; t <= kThreads; ++t) frame.blocks.push_back({t, c->block, false});
      spec.frames.push_back(std::move(frame));
    }
    c->bytes = LibKZ::testcap::Build(spec);
    c->session = KzCreateSessionFromBuffer(c->bytes.data(), static_cast<uint32_t>(c->bytes.size()));
    return c;
  }();
  return *capture;
}

void SetNoFrameEvents(KzEventIterator* it) {
  LibKZ::FbBuilder b;
  const flatbuffers::uoffset_t start = b.fbb().StartTable();
  b.fbb().AddElement<uint8_t>(4 + 2 * 5, 1, 0);
  b.FinishSizePrefixed(b.fbb().EndTable(start));
  std::memcpy(KzEventIteratorGetOptionsBuffer(it, b.Size()), b.Data(), b.Size());
  KzEventIteratorUseDefaultOptions(it, false);
}

void KzEventIteratorOurs(benchmark::State& state) {
  Capture& capture = EventCapture();
  if (capture.session == nullptr) {
    state.SkipWithError("no capture");
    return;
  }
  KzEventIterator* it = KzEventIteratorCreate(capture.session);
  SetNoFrameEvents(it);
  for (auto _ : state) {
    KzEventIteratorReset(it);
    uint64_t sum = 0, n = 0;
    while (KzEventIteratorNext(it)) {
      const KzEvent* e = KzEventIteratorGetEvent(it);
      sum += e->tick + e->openScopes;
      ++n;
    }
    if (n != kEntries) state.SkipWithError("short walk");
    benchmark::DoNotOptimize(sum);
  }
  KzEventIteratorDestroy(it);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(KzEventIteratorOurs)->Name("KzEventIterator/ours")->Unit(benchmark::kMillisecond);

void KzEventIteratorReference(benchmark::State& state) {
  const std::vector<uint64_t>& words = EventCapture().block;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t b = 0; b < kFrames * kThreads; ++b) {
      const uint64_t high = kTickBase & ~((uint64_t{1} << 48) - 1);
      uint32_t open = 0;
      for (const uint64_t w : words) {
        const uint32_t type = static_cast<uint32_t>(w >> 61);
        if (type > 1) continue;
        const uint32_t timer = static_cast<uint32_t>(w >> 48) & 0x1FFF;
        const uint64_t tick = high | (w & ((uint64_t{1} << 48) - 1));
        open = type == 1 ? open + 1 : (open ? open - 1 : 0);
        sum += tick + open + timer;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(KzEventIteratorReference)
    ->Name("KzEventIterator/reference")
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kNames = 100000;

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::mt19937 rng(47);
    const char* stems[] = {"Frame", "Physics", "Render", "PhysXcs", "Audio", "frameUpdate"};
    std::vector<std::string> v;
    for (uint32_t i = 0; i < kNames; ++i) {
      v.push_back(std::string(stems[rng() % 6]) + "_" + std::to_string(rng() % 100000));
    }
    return v;
  }();
  return names;
}

class NameSource : public LibKZ::PatternMatcher::Source {
 public:
  LibKZ::PatternMatcher::Entry Get(uint32_t index) override {
    return {Names()[index].c_str(), index + 1};
  }
};

void KzNameQueryOurs(benchmark::State& state) {
  NameSource source;
  for (auto _ : state) {
    std::vector<uint32_t> ids =
        LibKZ::PatternMatcher::FindMatchingIds(source, kNames, "FRAME*|phys?cs_*", false, 0);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}
BENCHMARK(KzNameQueryOurs)->Name("KzNameQuery/ours")->Unit(benchmark::kMicrosecond);

void KzNameQueryReference(benchmark::State& state) {
  const std::vector<std::string>& names = Names();
  const char* alternatives[] = {"FRAME*", "phys?cs_*"};
  for (auto _ : state) {
    std::vector<uint32_t> ids;
    for (const char* alternative : alternatives) {
      for (uint32_t i = 0; i < kNames; ++i) {
        if (fnmatch(alternative, names[i].c_str(), FNM_CASEFOLD) == 0) ids.push_back(i + 1);
      }
    }
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}
BENCHMARK(KzNameQueryReference)->Name("KzNameQuery/reference")->Unit(benchmark::kMicrosecond);

void KzFindTimerIdsSession(benchmark::State& state) {
  static std::vector<uint8_t>* bytes = [] {
    LibKZ::testcap::Spec spec;
    spec.groups = {{1, "G"}};
    for (uint32_t i = 0; i < kNames; ++i) spec.timers.push_back({i + 1, Names()[i], 1});
    return new std::vector<uint8_t>(LibKZ::testcap::Build(spec));
  }();
  KzSession* session =
      KzCreateSessionFromBuffer(bytes->data(), static_cast<uint32_t>(bytes->size()));
  if (session == nullptr) {
    state.SkipWithError("no session");
    return;
  }
  uint32_t found = 0;
  for (auto _ : state) {
    KzArray* ids = KzFindTimerIds(session, "FRAME*|phys?cs_*", false);
    found = KzGetArrayCount(ids);
    KzReleaseArray(ids);
  }
  benchmark::DoNotOptimize(found);
  KzDestroySession(session);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}
BENCHMARK(KzFindTimerIdsSession)->Name("KzFindTimerIds")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
