// The raw capture image: one self-contained little-endian buffer holding
// the profiler's registries, aggregates, counters and the log entries of
// the last frames. The .raw dump writes it unchanged and the HTML pages
// are made from it.
//
// Layout: a 208-byte header, the data section and the string section.
// Positions in the header count bytes from the start of the data section;
// a string reference is the byte offset of a NUL-terminated text in the
// string section, -1 for none (a null or empty text). Equal texts share
// one reference.
//
// The builder writes into 1 MiB data chunks and 64 KiB string chunks and
// joins them once at the end, so that nothing written ever moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZVT::Profiler::Export {

constexpr uint32_t kRawHeaderBytes = 208;
constexpr uint32_t kRawVersion = 5;
constexpr char kRawMagic[4] = {'P', '3', 'L', 'M'};
constexpr uint32_t kRawMaxFrames = 506;
constexpr uint32_t kRawDataChunkBytes = 1u << 20;
constexpr uint32_t kRawStringChunkBytes = 64u << 10;
constexpr uint32_t kRawThreadGroupTotals = 50;  // u64 per thread, one per group index

// Record sizes in the data section.
constexpr uint32_t kRawGroupRecordBytes = 40;
constexpr uint32_t kRawTimerRecordBytes = 80;
constexpr uint32_t kRawThreadRecordBytes = 24;
constexpr uint32_t kRawCounterRecordBytes = 64;
constexpr uint32_t kRawCounterHistoryRows = 128;
constexpr uint32_t kRawFrameRecordBytes = 80;
constexpr uint32_t kRawBlockHeaderBytes = 20;

// Header offsets.
enum RawHeaderOffset : uint32_t {
  kRawZero = 0,
  kRawMagicOffset = 4,
  kRawVersionOffset = 8,
  kRawHostText = 12,
  kRawMsPerCpuTick = 16,
  kRawMsPerGpuTick = 20,
  kRawAggregateMs = 24,
  kRawDumpTime = 32,
  kRawAggregateFrames = 40,
  kRawReferenceInverse = 44,
  kRawCpuTicksPerSecond = 48,
  kRawGpuTicksPerSecond = 56,
  kRawPlatformText = 64,
  kRawCategoryCount = 68,
  kRawCategories = 72,
  kRawGroupCount = 76,
  kRawGroups = 80,
  kRawTimerCount = 84,
  kRawTimers = 88,
  kRawThreadCount = 92,
  kRawThreads = 96,
  kRawThreadGroupCount = 100,
  kRawThreadGroups = 104,
  kRawCounterCount = 108,
  kRawCounters = 112,
  kRawCounterHistoryIndex = 116,
  kRawCounterHistory = 120,
  kRawFrameCount = 124,
  kRawFirstFrame = 128,
  kRawFrames = 132,
  kRawKinds = 136,
  kRawKindCounts = 140,
  kRawTimes = 144,
  kRawTimeCounts = 148,
  kRawTimerIndexes = 152,
  kRawTimerIndexCounts = 156,
  kRawLabels = 160,
  kRawLabelCounts = 164,
  kRawDecoderStrings = 168,
  kRawDecoderStringCount = 172,
  kRawContextSwitchCount = 176,
  kRawContextSwitches = 180,
  kRawThreadInfoCount = 184,
  kRawThreadInfos = 188,
  kRawBlockCount = 192,
  kRawFirstBlock = 196,
  kRawDataSize = 200,
  kRawStringSize = 204,
};

}  // namespace ZVT::Profiler::Export

// Builds one image: constructed, filled by one MicroProfileDumpRaw, read or
// written out, destroyed. Every buffer it holds is an array owned by a
// unique_ptr, so it is released with the form it was allocated with,
// whatever the image says about itself.
struct MicroProfileDumpContext {
  MicroProfileDumpContext();
  ~MicroProfileDumpContext();
  MicroProfileDumpContext(const MicroProfileDumpContext&) = delete;
  MicroProfileDumpContext& operator=(const MicroProfileDumpContext&) = delete;

  // The header while building; the whole image once finished.
  const uint8_t* data() const { return header.get(); }
  // 208 + data size + string size once finished; 208 before.
  size_t size() const;
  std::span<const uint8_t> image() const { return {data(), size()}; }
  // Hands the finished image over (null before Finish): the caller then
  // owns it and the context releases nothing of it.
  std::unique_ptr<uint8_t[]> releaseImage();

  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t used;
  };

  std::unique_ptr<uint8_t[]> header;  // 208 bytes, allocated first
  std::vector<Chunk> dataChunks;      // closed ones
  std::vector<Chunk> stringChunks;
  std::unordered_map<std::string, int32_t> strings;  // text -> reference
  // The open extension block: its words 0 and 4 and where its payload
  // starts (a data position).
  uint32_t* blockCountWord = nullptr;
  uint32_t* blockSizeWord = nullptr;
  uint32_t blockPayloadPosition = 0;
  bool finished = false;
  uint32_t dataUsed = 0;
  uint32_t dataSize = 0;
  std::unique_ptr<uint8_t[]> dataChunk;  // 1 MiB
  uint32_t stringUsed = 0;
  uint32_t stringSize = 0;
  std::unique_ptr<uint8_t[]> stringChunk;  // 64 KiB
  // The decoders' table (maximum load factor 1.0).
  std::unordered_map<uint64_t, uint32_t> decoderMap;
};

// Builds the image of the last `frames` frames (at most 506). `host`
// (may be null) is stored as the host text. A `dumpTick` of 0 means now.
// The caller holds the profiler mutex; the dump-in-progress flag is set
// for the whole run and cleared on every exit.
void MicroProfileDumpRaw(MicroProfileDumpContext* context, uint32_t frames, const char* host,
                         uint64_t dumpTick);

// The frames a dump of `frames` frames holds, as every capture form
// chooses them: at most 506, back to the first frame some log has
// overwritten (unless the flags or the dump menu include incomplete ones)
// and to the oldest frame holding log data. Stores the ring index of the
// first in `first`; frame i runs from record first + i to first + i + 1.
// The caller holds the profiler mutex.
uint32_t MicroProfileSelectDumpFrames(uint32_t frames, uint32_t* first);

// Room for n bytes (n at most 1 MiB) at the end of the data section:
// where to store them. The data size grows by n.
uint8_t* MicroProfileRawReserve(MicroProfileDumpContext* context, uint32_t n);
// Appends n bytes of any length, across chunks.
void MicroProfileRawWrite(MicroProfileDumpContext* context, const void* bytes, size_t n);
// The reference of a text (-1 for null or empty), stored the first time.
int32_t MicroProfileRawInternString(MicroProfileDumpContext* context, const char* text);
int32_t MicroProfileRawInternString(MicroProfileDumpContext* context, const std::string& text);
// Appends the text's reference as an i32.
void MicroProfileRawPutString(MicroProfileDumpContext* context, const char* text);
// Pads the data section with zeros to a multiple of 4 or 8.
void MicroProfileRawAlign(MicroProfileDumpContext* context, uint32_t alignment);
// The current data position (the data size so far).
uint32_t MicroProfileRawPosition(const MicroProfileDumpContext* context);
// Opens an extension block (the first one aligns to 4 and is stored at
// header offset 196), then pads to the payload alignment.
void MicroProfileRawBeginBlock(MicroProfileDumpContext* context, const char* name, uint32_t version,
                               uint32_t payloadAlignment);
// Sets word 0 of the open block (the item count).
void MicroProfileRawSetBlockCount(MicroProfileDumpContext* context, uint32_t count);
// Pads to 4, stores the payload size and counts the block.
void MicroProfileRawEndBlock(MicroProfileDumpContext* context);
// Joins header, data and strings into one array and stores both sizes.
void MicroProfileRawFinish(MicroProfileDumpContext* context);
// Stores a u32, i32, u64 or f32 at a header offset.
void MicroProfileRawSetHeaderU32(MicroProfileDumpContext* context, uint32_t offset, uint32_t value);

// The dump menu's include-incomplete-frames choice: with it on, the dump
// does not stop at the first frame some log has overwritten.
void MicroProfileSetDumpIncludeIncompleteFrames(bool value);
bool MicroProfileGetDumpIncludeIncompleteFrames();

// A text cleaned for the image: every character that is not printable in
// the C locale removed.
std::string MicroProfileRawCleanText(const char* text);
