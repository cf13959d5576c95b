// Synthetic captures for the session tests: a container built chunk by
// chunk with the record format's markers, key/value stores and data chunks,
// written to bytes (or a file) and opened again as a KzSession.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/kv_store.h"
#include "profiler/capture/kz_session.h"

namespace LibKZ::kz_test {

class CaptureBuilder {
 public:
  CaptureBuilder() {
    LibKZ::Initialize();
    QDMX::ChunkHeader* header = container_.CreateChunk(nextId_++, true);
    header->kind = QDMX::FileHeader;
    QDMX::ContainerContext::InitFileHeader(container_.chunks.back(), 0);
    container_.RebuildChunkIdMap();
  }

  QDMX::ContainerContext& Container() { return container_; }

  // A chunk of `kind` with its magic words and kindData.
  QDMX::DataChunk& Marker(uint16_t kind, uint32_t magic0 = 0, uint32_t magic1 = 0,
                          uint64_t kindData = 0) {
    QDMX::DataChunk& chunk = Add(kind);
    std::memcpy(chunk.header->magic, &magic0, 4);
    std::memcpy(chunk.header->magic + 4, &magic1, 4);
    chunk.header->kindData = kindData;
    return chunk;
  }

  QDMX::DataChunk& Data() { return Add(kKindData); }

  // A 1070 chunk of `slot` (its flags byte) holding frames up to
  // `highestFrame`, with its store ready for writing.
  QDMX::KVStore& Store(uint8_t flags, uint32_t highestFrame = 0) {
    QDMX::DataChunk& chunk = Add(kKindStore);
    chunk.header->flags = flags;
    uint64_t kindData = uint64_t{highestFrame} << 32;
    chunk.header->kindData = kindData;
    stores_.push_back(std::make_unique<QDMX::KVStore>(&container_, &chunk));
    EXPECT_TRUE(stores_.back()->InitializeChunk(nullptr));
    return *stores_.back();
  }

  // Table, blob, scalar and list records.
  void Table(QDMX::KVStore& store, QDMX::DataChunk& data, const RecordKey& key,
             const FbBuilder& builder) {
    EXPECT_TRUE(StoreTable(container_, data, store, key, builder));
  }
  void Blob(QDMX::KVStore& store, QDMX::DataChunk& data, const RecordKey& key, const void* bytes,
            uint32_t length) {
    EXPECT_TRUE(StoreBlob(container_, data, store, key, bytes, length));
  }
  void Scalar(QDMX::KVStore& store, const RecordKey& key, uint32_t value) {
    EXPECT_TRUE(StoreScalar(store, key, value));
  }
  void Element(QDMX::KVStore& store, const RecordKey& key, std::vector<uint32_t> words) {
    EXPECT_TRUE(AppendElement(store, key, words.data(), static_cast<uint32_t>(words.size())));
  }
  // A label segment record appended to `data` and listed under type 42.
  void Segment(QDMX::KVStore& store, QDMX::DataChunk& data, const LabelSegment& segment) {
    const uint64_t ref = container_.AppendRecord(data, &segment, sizeof(segment), false, false);
    ASSERT_NE(ref, 0u);
    Element(store, RecordKey::Capture(kTypeLabelSegments),
            {static_cast<uint32_t>(ref & 0xFFFFFFFF), static_cast<uint32_t>(ref >> 32)});
  }
  // Label bytes appended 8-aligned to `data`; returns their word offset.
  uint32_t LabelBytes(QDMX::DataChunk& data, const std::string& bytes) {
    EXPECT_TRUE(container_.AlignTo(data, 8));
    const uint32_t offset = data.header->decodedSize;
    EXPECT_TRUE(container_.AppendData(data, bytes.data(), static_cast<uint32_t>(bytes.size())));
    return offset / 8;
  }

  // The container in the compact binary form, without an index so that a
  // longer version of a capture starts with the bytes of a shorter one.
  std::string Bytes(bool index = false) {
    container_.RebuildChunkIdMap();
    QDMX::io_test::WriteOptions options;
    options.index = index;
    bool ok = false;
    std::string bytes = QDMX::io_test::WriteContainer(container_, options, &ok);
    EXPECT_TRUE(ok);
    return bytes;
  }

 private:
  QDMX::DataChunk& Add(uint16_t kind) {
    QDMX::ChunkHeader* header = container_.CreateChunk(nextId_++, true);
    header->kind = kind;
    container_.RebuildChunkIdMap();
    return container_.chunks.back();
  }

  QDMX::ContainerContext container_;
  std::vector<std::unique_ptr<QDMX::KVStore>> stores_;
  uint32_t nextId_ = 1;
};

inline void BuildTimerTable(FbBuilder& b, uint32_t id, const char* name, uint32_t group) {
  BuildTimer(b, TimerFields{id, name, group, 0xFF0000u + id, 1});
}

// The capture most tests read: one capture (mode 1) of one closed record
// with frames 5 to 9 in two frame stores, metadata, capture-wide values and
// counter samples; then a second capture (mode 2) whose record is still
// open. `timerName` names timer 2 so that two versions can differ.
inline std::string StandardCapture(const char* timerName = "Physics", uint32_t scalarWords = 1) {
  CaptureBuilder c;
  c.Marker(kKindCaptureBegin, 1);
  c.Marker(kKindRecordBegin, 5, 100, 1000);
  QDMX::DataChunk& data = c.Data();
  FbBuilder b;
  QDMX::KVStore& frames1 = c.Store(kSlotFrames, 6);
  QDMX::KVStore& frames2 = c.Store(kSlotFrames, 9);
  for (uint32_t f = 5; f <= 9; ++f) {
    FrameFields fields;
    fields.frameNumber = f;
    fields.profilerFrame = 100 + f;
    fields.cpuTickBegin = 1000 + f * 10;
    fields.cpuTickEnd = 1010 + f * 10;
    BuildFrame(b, fields);
    c.Table(f <= 6 ? frames1 : frames2, data, RecordKey::Id(kTypeFrame, f), b);
  }
  QDMX::KVStore& counters = c.Store(kSlotCounters);
  const double samples[][2] = {{5, 1.0}, {6, 2.5}, {8, 4.0}};
  for (const auto& s : samples) {
    uint32_t w[2];
    EncodeF64Words(s[1], w);
    c.Element(counters, RecordKey::Id(kTypeCounterSamples, 1),
              {static_cast<uint32_t>(s[0]), w[0], w[1]});
  }
  QDMX::KVStore& capture = c.Store(kSlotCapture);
  const float tick[2] = {0.5f, 0.25f};
  c.Blob(capture, data, RecordKey::Capture(kTypeTickScale), tick, sizeof(tick));
  BuildCaptureText(b, CaptureTextFields{"synthetic"});
  c.Table(capture, data, RecordKey::Capture(kTypeCaptureText), b);
  c.Scalar(capture, RecordKey::Capture(kTypeFirstFrame), 5);
  c.Scalar(capture, RecordKey::Capture(kTypeLastFrame), 9);
  for (uint32_t f = 5; f <= 9; ++f) {
    uint32_t w[2];
    EncodeU64Words(uint64_t{f} << 40, w);
    c.Element(capture, RecordKey::Capture(kTypeFrameValues), {f, w[0], w[1]});
    EncodeU64Words(1700000000u + f, w);
    c.Element(capture, RecordKey::Capture(kTypeFrameTimes), {f, w[0], w[1]});
  }
  QDMX::KVStore& meta = c.Store(kSlotMetadata);
  if (scalarWords == 1) {
    c.Scalar(meta, RecordKey::Capture(kTypeGroupCount), 2);
  } else {
    const uint32_t two[2] = {2, 3};
    const RecordKey key = RecordKey::Capture(kTypeGroupCount);
    uint32_t n = 0;
    EXPECT_TRUE(
        meta.SetValue(key.words, key.count, &key.hash, two, 2, QDMX::KVStore::kReplace, &n));
  }
  c.Scalar(meta, RecordKey::Capture(kTypeGpuThread), 3);
  for (uint32_t g = 1; g <= 2; ++g) {
    BuildGroup(b, GroupFields{g, g == 1 ? "Main" : "Gpu", 0x10u * g, uint8_t(g == 2)});
    c.Table(meta, data, RecordKey::Id(kTypeGroup, g), b);
  }
  const char* timers[] = {"Frame", timerName, "FrameSync"};
  for (uint32_t t = 1; t <= 3; ++t) {
    BuildTimerTable(b, t, timers[t - 1], 1);
    c.Table(meta, data, RecordKey::Id(kTypeTimer, t), b);
    c.Element(meta, RecordKey::Capture(kTypeTimerIds), {t});
  }
  for (uint32_t k = 1; k <= 2; ++k) {
    BuildCounter(b, CounterFields{k, k == 1 ? "memory" : "heap", k == 1 ? 0u : 1u, 0,
                                  k == 1 ? 2u : 0u, uint8_t(k - 1)});
    c.Table(meta, data, RecordKey::Id(kTypeCounter, k), b);
    c.Element(meta, RecordKey::Capture(kTypeCounterIds), {k});
  }
  for (uint32_t t : {1u, 3u}) {
    BuildThread(b, ThreadFields{t, t == 1 ? "main" : "gpu", 4096, uint8_t(t == 3)});
    c.Table(meta, data, RecordKey::Id(kTypeThread, t), b);
    c.Element(meta, RecordKey::Capture(kTypeThreadIds), {t});
  }
  c.Marker(kKindRecordEnd, 9, 104, 2000);
  c.Marker(kKindCaptureEnd);
  c.Marker(kKindCaptureBegin, 2);
  c.Marker(kKindRecordBegin, 1, 200, 3000);
  QDMX::DataChunk& data2 = c.Data();
  QDMX::KVStore& meta2 = c.Store(kSlotMetadata);
  BuildTimerTable(b, 7, "Late", 1);
  c.Table(meta2, data2, RecordKey::Id(kTypeTimer, 7), b);
  return c.Bytes();
}

struct SessionCloser {
  void operator()(KzSession* s) const { KzDestroySession(s); }
};
using SessionPtr = std::unique_ptr<KzSession, SessionCloser>;

struct ArrayReleaser {
  void operator()(KzArray* a) const { KzReleaseArray(a); }
};
using ArrayPtr = std::unique_ptr<KzArray, ArrayReleaser>;

inline std::string TimerName(KzSession* s, uint32_t id) {
  const void* p = KzGetTimer(s, id);
  if (p == nullptr) return "<none>";
  const TimerTable* t = GetTimerTable(p, KzGetLastSize(s));
  return t && t->name() ? t->name()->str() : "<bad>";
}

}  // namespace LibKZ::kz_test
