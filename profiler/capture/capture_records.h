// The capture record format: how a profiler capture sits inside a container.
//
// Marker chunks divide a container into captures (2070 opens, 2071 closes)
// and records (2080 opens, 2081 closes); key/value store chunks (1070) hold
// every value of a capture under a one-word key; data chunks (1050) hold the
// blobs those values point to and the raw thread-log words. A 1070 chunk's
// `flags` byte names its record slot (a value above 6 reads as slot 0).
//
// Keys: an id key is (type << 24) | (id & 0xFFFFFF) for a type below 127, a
// capture key 0x7F000000 + type for values of which a capture has one, a
// long key the two words 0x7F000000 + (type & 0xFFFFFF) and the id.
//
// Value forms: a scalar word, a list of fixed-size elements, or a blob
// reference (offset in the data chunk / 8, chunk id). Wide numbers in list
// elements use two 30-bit words; an f64 keeps its bits 4..63.
//
// Tables are flatbuffers buffers finished with a size prefix and no file
// identifier, built field by field through their vtable slots (field n sits
// at slot 4 + 2n). Every table read back is outside input: the getters
// verify the buffer (depth 64, 1,000,000 tables, alignment, at most
// 0x7FFFFFFF bytes, every field against its layout) and give null when it
// fails.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "profiler/capture/container_context.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ {

// --- Chunk kinds of a capture ---

enum CaptureChunkKind : uint16_t {
  kKindLiveProgress = 2050,  // kindData bytes 12..15: the writer's frame counter
  kKindCaptureBegin = 2070,  // magic as u64: capture mode (2 for a stream)
  kKindCaptureEnd = 2071,
  kKindRecordBegin = 2080,  // magic: u32 first frame, u32 profiler frame; kindData: CPU tick
  kKindRecordEnd = 2081,
  kKindData = 1050,   // blobs and thread-log words
  kKindStore = 1070,  // flags: record slot; kindData bytes 12..15: highest frame held
};

// Record slots of a 1070 chunk (its `flags` byte).
enum RecordSlot : uint8_t {
  kSlotDefault = 0,
  kSlotCapture = 1,
  kSlotMetadata = 2,
  kSlotFrames = 3,
  kSlotFramesAlt = 4,
  kSlotCounters = 5,
  kSlotCaptureAlt = 6,
};
inline constexpr uint32_t kRecordSlotCount = 7;
// A flags value of 7 or more reads as the default slot.
constexpr uint8_t RecordSlotFromFlags(uint8_t flags) {
  return flags < kRecordSlotCount ? flags : 0;
}

// --- Record types ---

enum RecordType : uint32_t {
  kTypeTickScale = 1,        // blob of two f32: ms per CPU tick, ms per GPU tick
  kTypeCaptureText = 2,      // table CaptureText
  kTypeCounterIds = 10,      // list of 1-word elements
  kTypeCounter = 11,         // id key, table Counter
  kTypeGroupCount = 12,      // scalar
  kTypeGroup = 13,           // id key, table Group
  kTypeTimerIds = 14,        // list of 1-word elements
  kTypeTimer = 15,           // id key, table Timer
  kTypeThreadIds = 16,       // list of 1-word elements
  kTypeThread = 17,          // id key, table Thread
  kTypeGpuThread = 18,       // scalar
  kTypeFirstFrame = 30,      // scalar
  kTypeLastFrame = 31,       // scalar
  kTypeFrame = 32,           // id key (frame number), table Frame
  kTypeLabelSegments = 42,   // list of 2-word blob references to LabelSegment
  kTypeCounterSamples = 50,  // id key (counter id), list of {frame, f64 in 30-bit words}
  kTypeFrameValues = 51,     // list of {frame, u64 in 30-bit words}
  kTypeFrameTimes = 52,      // list of {frame, seconds since 1970 in 30-bit words}
};

// The record slot a type's values live in (the default slot for a type this
// format does not define).
uint8_t RecordSlotOfType(uint32_t type);
// Whether the type is keyed by an id (else by the capture key).
bool IsIdKeyedType(uint32_t type);

// --- Keys ---

inline constexpr uint32_t kCaptureKeyBase = 0x7F000000u;

constexpr uint32_t IdKeyWord(uint32_t type, uint32_t id) { return (type << 24) | (id & 0xFFFFFFu); }
constexpr uint32_t CaptureKeyWord(uint32_t type) { return kCaptureKeyBase + type; }

// A key as the writer and the readers keep it: its words, their FNV-1a hash
// computed once, and the record type.
struct RecordKey {
  uint32_t words[2] = {};
  uint32_t count = 0;
  uint32_t hash = 0;
  uint32_t type = 0;

  static RecordKey Id(uint32_t type, uint32_t id);
  static RecordKey Capture(uint32_t type);
  // Two words, for types of 127 and more.
  static RecordKey Long(uint32_t type, uint32_t id);
  // The key form its type takes: id keys for the id-keyed types below 127,
  // the capture key for the others below 127, the long key above.
  static RecordKey For(uint32_t type, uint32_t id);
};

// --- Wide numbers in list elements ---

// Keeps bits 0..59 of v.
inline void EncodeU64Words(uint64_t v, uint32_t out[2]) {
  out[0] = static_cast<uint32_t>(v & 0x3FFFFFFFu);
  out[1] = static_cast<uint32_t>((v >> 30) & 0x3FFFFFFFu);
}
inline uint64_t DecodeU64Words(uint32_t w0, uint32_t w1) {
  return uint64_t{w0 & 0x3FFFFFFFu} | (uint64_t{w1 & 0x3FFFFFFFu} << 30);
}
// Drops the four lowest mantissa bits.
void EncodeF64Words(double v, uint32_t out[2]);
double DecodeF64Words(uint32_t w0, uint32_t w1);

// --- Fixed records ---

// The 24-byte record a type-42 element points to: a stretch [begin, end) of
// the label ring held at chunk byte wordOffset * 8 of data chunk chunkId.
struct LabelSegment {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint32_t wordOffset = 0;
  uint32_t chunkId = 0;
};
static_assert(sizeof(LabelSegment) == 24);

// One element of a Frame table's thread vector (a flatbuffers struct of 24
// bytes, aligned to 8). location = chunkId << 32 | (byte offset / 8); 0
// when entryCount is 0. reserved's low byte becomes 1 once the live writer
// has blanked the entries.
struct alignas(8) ThreadSegment {
  uint32_t threadId = 0;
  uint32_t entryCount = 0;
  uint64_t location = 0;
  uint64_t reserved = 0;

  bool Blanked() const { return (reserved & 0xFF) != 0; }
};
static_assert(sizeof(ThreadSegment) == 24 && alignof(ThreadSegment) == 8);

// --- Table accessors (over verified buffers) ---

struct CaptureTextTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t { kText = 4 };
  const flatbuffers::String* text() const { return GetPointer<const flatbuffers::String*>(kText); }
  bool Verify(flatbuffers::Verifier& v) const;
};

struct GroupTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t { kId = 4, kName = 6, kColor = 8, kIsGpu = 10 };
  uint32_t id() const { return GetField<uint32_t>(kId, 0); }
  const flatbuffers::String* name() const { return GetPointer<const flatbuffers::String*>(kName); }
  uint32_t color() const { return GetField<uint32_t>(kColor, 0); }
  uint8_t isGpu() const { return GetField<uint8_t>(kIsGpu, 0); }
  bool Verify(flatbuffers::Verifier& v) const;
};

struct TimerTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t { kId = 4, kName = 6, kGroupId = 8, kColor = 10, kFlags = 12 };
  uint32_t id() const { return GetField<uint32_t>(kId, 0); }
  const flatbuffers::String* name() const { return GetPointer<const flatbuffers::String*>(kName); }
  uint32_t groupId() const { return GetField<uint32_t>(kGroupId, 0); }
  uint32_t color() const { return GetField<uint32_t>(kColor, 0); }
  uint8_t flags() const { return GetField<uint8_t>(kFlags, 0); }
  bool Verify(flatbuffers::Verifier& v) const;
};

struct CounterTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t {
    kId = 4,
    kName = 6,
    kParentId = 8,
    kSiblingId = 10,
    kFirstChildId = 12,
    kLevel = 14,
  };
  uint32_t id() const { return GetField<uint32_t>(kId, 0); }
  const flatbuffers::String* name() const { return GetPointer<const flatbuffers::String*>(kName); }
  uint32_t parentId() const { return GetField<uint32_t>(kParentId, 0); }
  uint32_t siblingId() const { return GetField<uint32_t>(kSiblingId, 0); }
  uint32_t firstChildId() const { return GetField<uint32_t>(kFirstChildId, 0); }
  uint8_t level() const { return GetField<uint8_t>(kLevel, 0); }
  bool Verify(flatbuffers::Verifier& v) const;
};

struct ThreadTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t { kId = 4, kName = 6, kLogCapacity = 8, kIsGpu = 10 };
  uint32_t id() const { return GetField<uint32_t>(kId, 0); }
  const flatbuffers::String* name() const { return GetPointer<const flatbuffers::String*>(kName); }
  uint32_t logCapacity() const { return GetField<uint32_t>(kLogCapacity, 0); }
  uint8_t isGpu() const { return GetField<uint8_t>(kIsGpu, 0); }
  bool Verify(flatbuffers::Verifier& v) const;
};

struct FrameTable : private flatbuffers::Table {
  enum : flatbuffers::voffset_t {
    kFrameNumber = 4,
    kProfilerFrame = 6,
    kCpuTickBegin = 8,
    kCpuTickEnd = 10,
    kGpuTickBegin = 12,
    kGpuTickEnd = 14,
    kLabelBegin = 16,
    kLabelEnd = 18,
    kMarkA = 20,
    kMarkB = 22,
    kThreads = 24,
  };
  uint32_t frameNumber() const { return GetField<uint32_t>(kFrameNumber, 0); }
  uint32_t profilerFrame() const { return GetField<uint32_t>(kProfilerFrame, 0); }
  uint64_t cpuTickBegin() const { return GetField<uint64_t>(kCpuTickBegin, 0); }
  uint64_t cpuTickEnd() const { return GetField<uint64_t>(kCpuTickEnd, 0); }
  uint64_t gpuTickBegin() const { return GetField<uint64_t>(kGpuTickBegin, 0); }
  uint64_t gpuTickEnd() const { return GetField<uint64_t>(kGpuTickEnd, 0); }
  uint64_t labelBegin() const { return GetField<uint64_t>(kLabelBegin, 0); }
  uint64_t labelEnd() const { return GetField<uint64_t>(kLabelEnd, 0); }
  uint8_t markA() const { return GetField<uint8_t>(kMarkA, 0); }
  uint8_t markB() const { return GetField<uint8_t>(kMarkB, 0); }
  const flatbuffers::Vector<const ThreadSegment*>* threads() const {
    return GetPointer<const flatbuffers::Vector<const ThreadSegment*>*>(kThreads);
  }
  bool Verify(flatbuffers::Verifier& v) const;
};

// The table getters: `root` points at the buffer's root offset, just past the
// u32 size prefix (as ReadRecord mode 1 gives it: the prefix lies in the 4
// bytes before `root`), and `size` is the prefix's value. Null unless the
// whole size-prefixed buffer lies 8-aligned, as blobs do, and verifies as
// that table (the prefix must equal `size`).
const CaptureTextTable* GetCaptureTextTable(const void* root, uint32_t size);
const GroupTable* GetGroupTable(const void* root, uint32_t size);
const TimerTable* GetTimerTable(const void* root, uint32_t size);
const CounterTable* GetCounterTable(const void* root, uint32_t size);
const ThreadTable* GetThreadTable(const void* root, uint32_t size);
const FrameTable* GetFrameTable(const void* root, uint32_t size);

// The verifier's limits for every table of the library.
inline constexpr uint32_t kVerifyMaxDepth = 64;
inline constexpr uint32_t kVerifyMaxTables = 1000000;
inline constexpr uint64_t kVerifyMaxSize = 0x7FFFFFFF;
// The verifier set up with those limits over a size-prefixed buffer of
// `size` bytes, prefix included.
flatbuffers::Verifier MakeVerifier(const void* prefixed, uint64_t size);

// --- Building ---

// The builder's allocator: malloc'ed memory (at least 1 byte; running out
// ends the program), returned with free, and a downward reallocation that
// keeps the used back and front parts.
class PmzFbAllocatorImpl : public flatbuffers::Allocator {
 public:
  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;
  uint8_t* reallocate_downward(uint8_t* old_p, size_t old_size, size_t new_size, size_t in_use_back,
                               size_t in_use_front) override;
};

// A flatbuffers builder over PmzFbAllocatorImpl with an initial buffer of
// 1,024 bytes and a minimum alignment of 8. Tables are finished with a size
// prefix and no identifier.
class FbBuilder {
 public:
  static constexpr size_t kInitialSize = 1024;
  static constexpr size_t kMinAlignment = 8;

  FbBuilder();
  FbBuilder(const FbBuilder&) = delete;
  FbBuilder& operator=(const FbBuilder&) = delete;

  flatbuffers::FlatBufferBuilder& fbb() { return builder_; }
  void Clear() { builder_.Clear(); }
  // Finishes the buffer with `root` as its root, size-prefixed.
  void FinishSizePrefixed(flatbuffers::uoffset_t root);
  // The finished bytes, size prefix first.
  const uint8_t* Data() const { return builder_.GetBufferPointer(); }
  uint32_t Size() const { return builder_.GetSize(); }

 private:
  PmzFbAllocatorImpl allocator_;
  flatbuffers::FlatBufferBuilder builder_;
};

// The values of each table, as the record writers hand them over.
struct CaptureTextFields {
  std::string_view text;
};
struct GroupFields {
  uint32_t id = 0;
  std::string_view name;
  uint32_t color = 0;
  uint8_t isGpu = 0;
};
struct TimerFields {
  uint32_t id = 0;
  std::string_view name;
  uint32_t groupId = 0;
  uint32_t color = 0;
  uint8_t flags = 0;
};
struct CounterFields {
  uint32_t id = 0;
  std::string_view name;
  uint32_t parentId = 0;
  uint32_t siblingId = 0;
  uint32_t firstChildId = 0;
  uint8_t level = 0;
};
struct ThreadFields {
  uint32_t id = 0;
  std::string_view name;
  uint32_t logCapacity = 0;
  uint8_t isGpu = 0;
};
struct FrameFields {
  uint32_t frameNumber = 0;
  uint32_t profilerFrame = 0;
  uint64_t cpuTickBegin = 0;
  uint64_t cpuTickEnd = 0;
  uint64_t gpuTickBegin = 0;
  uint64_t gpuTickEnd = 0;
  uint64_t labelBegin = 0;
  uint64_t labelEnd = 0;
  uint8_t markA = 0;
  uint8_t markB = 0;
  const ThreadSegment* threads = nullptr;
  uint32_t threadCount = 0;
};

// Each clears the builder, builds the table by slot and finishes it; the
// bytes are then at builder.Data(), builder.Size().
void BuildCaptureText(FbBuilder& builder, const CaptureTextFields& fields);
void BuildGroup(FbBuilder& builder, const GroupFields& fields);
void BuildTimer(FbBuilder& builder, const TimerFields& fields);
void BuildCounter(FbBuilder& builder, const CounterFields& fields);
void BuildThread(FbBuilder& builder, const ThreadFields& fields);
// labelBegin is stored as given; FrameLabelBegin gives the form the format
// asks for.
void BuildFrame(FbBuilder& builder, const FrameFields& fields);
// A frame's labelBegin: the position itself, 1 when it is 0 and the next one
// is not, 0 when both are 0.
constexpr uint64_t FrameLabelBegin(uint64_t begin, uint64_t end) {
  return begin != 0 ? begin : (end != 0 ? 1 : 0);
}

// --- Storing and reading records ---

// Store values are words of 30 bits: a larger word would be stored cut and
// read back as a different value (a reference to another chunk, say), so
// every writer refuses it.
bool FitsValueWords(const uint32_t* words, uint32_t count);

// Appends a blob (8-aligned, within a 16 KiB block where it fits) to `data`
// and stores its reference under the key, replacing an earlier value.
bool StoreBlob(QDMX::ContainerContext& container, QDMX::DataChunk& data, QDMX::KVStore& store,
               const RecordKey& key, const void* bytes, uint32_t length);
// The finished table in the builder, stored as a blob.
bool StoreTable(QDMX::ContainerContext& container, QDMX::DataChunk& data, QDMX::KVStore& store,
                const RecordKey& key, const FbBuilder& builder);
// A one-word scalar, replacing an earlier value.
bool StoreScalar(QDMX::KVStore& store, const RecordKey& key, uint32_t value);
// One more element of 1 to 8 words at the end of the key's list.
bool AppendElement(QDMX::KVStore& store, const RecordKey& key, const uint32_t* words,
                   uint32_t count);

// The blob reference of a blob-valued key: (chunk id << 32) | offset / 8.
bool FindBlobReference(QDMX::IKVStoreReader& reader, const RecordKey& key, uint64_t* reference);
// A table blob under the key: the pointer past its size prefix and the
// prefix's value. Null when the key, its reference or the bytes are missing.
const uint8_t* ReadTableBlob(QDMX::ContainerContext& container, QDMX::IKVStoreReader& reader,
                             const RecordKey& key, uint32_t* size);

}  // namespace LibKZ
