/*
 * Opens a finished raw capture image in place and hands out its records by value and its streams,
 * histories and blocks as views, so the caller's buffer has to outlive the reader and what it
 * returned. open() comes first: it checks the header, then the tables, streams and extension
 * blocks against the data section, and sets open_ last. The record getters then need just an index
 * check before they compute an address. Values inside records, such as string references, are not
 * checked by open(); string() bounds them when they are used.
 */
#include "profiler/export/raw_capture_reader.h"

#include <cstring>

#include "profiler/export/raw_capture.h"

namespace ZVT::Profiler::Export {
namespace {

// Copies the value out because an image position need not be aligned for T, where a cast pointer
// would be undefined behaviour. The bytes are taken in the machine's own order, which matches the
// little-endian image on a little-endian host.
template <typename T>
T rawLoad(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// The reader's own bound on one stream: a frame-and-thread pair count
// that could not fit the image is refused before it is multiplied.
bool rawFits(uint64_t position, uint64_t bytes, uint64_t size) {
  // Compares by subtraction because position + bytes could wrap; the first test keeps size -
  // position from going below zero. With size 100 and position 90, 10 bytes fit and 11 do not.
  return position <= size && bytes <= size - position;
}

}  // namespace

// An index past the end gives a zero value instead of reading outside the view.
template <typename T>
T RawStream<T>::at(size_t i) const {
  return i < size() ? rawLoad<T>(bytes.data() + i * sizeof(T)) : T{};
}

// The table holds one u32 for each frame-and-thread pair, hence the division by 4; a pair past its
// end counts as 0 items.
template <typename T>
uint32_t RawStream<T>::count(size_t pair) const {
  return pair < counts.size() / 4 ? rawLoad<uint32_t>(counts.data() + pair * 4) : 0;
}

// The members are defined in this source file, so other files can link against just the element
// types instantiated here; a new stream type needs a line of its own.
template struct RawStream<uint8_t>;
template struct RawStream<uint64_t>;
template struct RawStream<uint16_t>;
template struct RawStream<int32_t>;

// Tests image_ and not open_, because open() itself reads the header through this before the image
// is accepted. On a reset reader it gives 0.
uint32_t RawCaptureReader::u32(uint32_t offset) const {
  return offset + 4 <= kRawHeaderBytes && image_.size() >= kRawHeaderBytes
             ? rawLoad<uint32_t>(image_.data() + offset)
             : 0;
}
int32_t RawCaptureReader::i32(uint32_t offset) const { return static_cast<int32_t>(u32(offset)); }
uint64_t RawCaptureReader::u64(uint32_t offset) const {
  return offset + 8 <= kRawHeaderBytes && image_.size() >= kRawHeaderBytes
             ? rawLoad<uint64_t>(image_.data() + offset)
             : 0;
}
// Goes through u32() to share its bounds check, then copies the bit pattern unchanged; a numeric
// conversion would give a different value.
float RawCaptureReader::f32(uint32_t offset) const {
  const uint32_t bits = u32(offset);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Positions count from the start of the data section, as in the header, not from the start of the
// image.
bool RawCaptureReader::checkRange(uint32_t position, uint64_t bytes) const {
  return rawFits(position, bytes, data_.size());
}

// Checks one stream and sets its two views. The item body must end at or before its count table,
// and the table at or before endPosition, where the caller passes the next stream's start; gaps
// for padding are allowed. The stream is left untouched on failure.
template <typename T>
bool RawCaptureReader::openStream(uint32_t bodyOffset, uint32_t countOffset, uint32_t endPosition,
                                  uint32_t /*alignment*/, RawStream<T>* stream) {
  // Counts are bounded by the data size before they are multiplied, so
  // that no product wraps.
  const uint64_t pairs = uint64_t{frameCount()} * threadCount();
  // Each pair needs 4 bytes of table, so more pairs than data bytes cannot be right. 500 frames of
  // 20 threads make 10000 pairs and a 40000-byte table.
  if (pairs > data_.size()) return false;
  const uint32_t body = u32(bodyOffset);
  const uint32_t table = u32(countOffset);
  if (!checkRange(table, pairs * 4) || table + pairs * 4 > endPosition) return false;
  // The body length is stored nowhere else: it is the sum of the counts. The loop stops as soon as
  // the sum passes the data size, so neither the sum nor the later product with sizeof(T) can
  // wrap.
  uint64_t items = 0;
  for (uint64_t p = 0; p < pairs && items <= data_.size(); ++p)
    items += rawLoad<uint32_t>(data_.data() + table + p * 4);
  if (items > data_.size()) return false;
  if (!checkRange(body, items * sizeof(T)) || body + items * sizeof(T) > table) return false;
  stream->bytes = data_.subspan(body, items * sizeof(T));
  stream->counts = data_.subspan(table, pairs * 4);
  return true;
}

// Accepts an image or leaves the reader reset, so a failed open also drops whatever was open
// before. No bytes are copied.
bool RawCaptureReader::open(std::span<const uint8_t> image) {
  *this = RawCaptureReader();
  if (image.size() < kRawHeaderBytes) return false;
  // Has to be set before the version test, since u32() reads through image_.
  image_ = image;
  if (std::memcmp(image.data() + kRawMagicOffset, kRawMagic, 4) != 0 ||
      u32(kRawVersionOffset) != kRawVersion) {
    *this = RawCaptureReader();
    return false;
  }
  // Summed in 64 bits, because two u32 sizes near their maximum would wrap and pass the test
  // below.
  const uint64_t total = uint64_t{kRawHeaderBytes} + dataSize() + stringSize();
  if (total > image.size()) {
    *this = RawCaptureReader();
    return false;
  }
  // Bytes after the stated sizes are tolerated and cut off, so they belong to neither section.
  image_ = image.first(total);
  data_ = image_.subspan(kRawHeaderBytes, dataSize());
  strings_ = image_.subspan(kRawHeaderBytes + size_t{dataSize()}, stringSize());

  // From here on views are already set, so each failure has to clear them along with any blocks
  // collected so far.
  const auto fail = [this] {
    *this = RawCaptureReader();
    return false;
  };
  // Fixed-size tables.
  if (!checkRange(u32(kRawCategories), uint64_t{categoryCount()} * 4) ||
      !checkRange(u32(kRawGroups), uint64_t{groupCount()} * kRawGroupRecordBytes) ||
      !checkRange(u32(kRawTimers), uint64_t{timerCount()} * kRawTimerRecordBytes) ||
      !checkRange(u32(kRawThreads), uint64_t{threadCount()} * kRawThreadRecordBytes) ||
      u32(kRawThreadGroupCount) != uint64_t{threadCount()} * kRawThreadGroupTotals ||
      !checkRange(u32(kRawThreadGroups), uint64_t{threadCount()} * kRawThreadGroupTotals * 8) ||
      !checkRange(u32(kRawCounters), uint64_t{counterCount()} * kRawCounterRecordBytes) ||
      !checkRange(u32(kRawFrames), uint64_t{frameCount()} * kRawFrameRecordBytes) ||
      !checkRange(u32(kRawDecoderStrings), uint64_t{decoderStringCount()} * 4) ||
      u32(kRawCounterHistoryIndex) >= kRawCounterHistoryRows)
    return fail();
  // Bit 0 of the flags marks a counter that has a history. counter() can be called here because
  // the counter table has just been checked, though open_ is still false.
  for (uint32_t i = 0; i < counterCount(); ++i)
    if ((counter(i).flags & 1) != 0) ++historyCounters_;
  // Each history takes 128 rows of 8 bytes, so 3 such counters need 3072 bytes. With none, the
  // history position is not looked at.
  if (historyCounters_ != 0 &&
      !checkRange(u32(kRawCounterHistory), uint64_t{historyCounters_} * kRawCounterHistoryRows * 8))
    return fail();

  // Each stream is bounded by the start of the one after it and the last by the end of the data,
  // which forces the order kinds, times, timer indexes, labels without overlap.
  if (!openStream(kRawKinds, kRawKindCounts, u32(kRawTimes), 4, &kinds_) ||
      !openStream(kRawTimes, kRawTimeCounts, u32(kRawTimerIndexes), 8, &times_) ||
      !openStream(kRawTimerIndexes, kRawTimerIndexCounts, u32(kRawLabels), 4, &timerIndexes_) ||
      !openStream(kRawLabels, kRawLabelCounts, dataSize(), 0, &labels_))
    return fail();

  // Extension blocks: each inside the data section, its payload inside
  // itself.
  uint32_t position = u32(kRawFirstBlock);
  const uint32_t blocks = u32(kRawBlockCount);
  // A block takes at least its 20-byte header, so this bounds the count before the walk starts.
  if (blocks > data_.size() / kRawBlockHeaderBytes) return fail();
  for (uint32_t b = 0; b < blocks; ++b) {
    if (position % 4 != 0 || !checkRange(position, kRawBlockHeaderBytes)) return fail();
    const uint8_t* words = data_.data() + position;
    RawBlock block{};
    block.position = position;
    block.count = rawLoad<uint32_t>(words);
    block.version = rawLoad<uint32_t>(words + 4);
    block.name = rawLoad<int32_t>(words + 8);
    block.alignment = rawLoad<uint32_t>(words + 12);
    const uint32_t size = rawLoad<uint32_t>(words + 16);
    const uint32_t payload = position + kRawBlockHeaderBytes;
    // The size word includes the padding in front of the payload, so the padding may not exceed
    // it. A size that is a multiple of 4 keeps the next header aligned.
    if (size % 4 != 0 || block.alignment > size || !checkRange(payload, size)) return fail();
    // For a block at 100 with alignment 4 and size 16, the area starts at 120, the payload covers
    // 124 to 136, and the next block is expected at 136.
    block.payload = data_.subspan(payload + block.alignment, size - block.alignment);
    blocks_.push_back(block);
    position = payload + size;
  }
  open_ = true;
  return true;
}

// Gives null for -1, for a reference past the section and for a text with no terminator before the
// section ends, so a non-null result can be used as a C string.
const char* RawCaptureReader::string(int32_t reference) const {
  if (reference < 0 || static_cast<uint32_t>(reference) >= strings_.size()) return nullptr;
  const void* end = std::memchr(strings_.data() + reference, '\0', strings_.size() - reference);
  return end != nullptr ? reinterpret_cast<const char*>(strings_.data() + reference) : nullptr;
}

// Null becomes an empty view, so callers that must tell a bad reference from an empty text need
// string().
std::string_view RawCaptureReader::stringView(int32_t reference) const {
  const char* text = string(reference);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Returns -1 when out of range, which string() turns into null; 0 would be a valid reference.
int32_t RawCaptureReader::category(uint32_t i) const {
  if (!open_ || i >= categoryCount()) return -1;
  return rawLoad<int32_t>(data_.data() + u32(kRawCategories) + size_t{i} * 4);
}

RawGroupRecord RawCaptureReader::group(uint32_t i) const {
  RawGroupRecord record{};
  if (!open_ || i >= groupCount()) return record;
  const uint8_t* at = data_.data() + u32(kRawGroups) + size_t{i} * kRawGroupRecordBytes;
  record.totalTicks = rawLoad<uint64_t>(at);
  record.maxFrameTicks = rawLoad<uint64_t>(at + 8);
  record.index = rawLoad<uint32_t>(at + 16);
  record.name = rawLoad<int32_t>(at + 20);
  record.colour = rawLoad<uint32_t>(at + 24);
  record.reserved = rawLoad<uint32_t>(at + 28);
  record.timerCount = rawLoad<uint32_t>(at + 32);
  record.type = rawLoad<uint32_t>(at + 36);
  return record;
}

RawTimerRecord RawCaptureReader::timer(uint32_t i) const {
  RawTimerRecord record{};
  if (!open_ || i >= timerCount()) return record;
  const uint8_t* at = data_.data() + u32(kRawTimers) + size_t{i} * kRawTimerRecordBytes;
  record.frameTicks = rawLoad<uint64_t>(at);
  record.frameExclusiveTicks = rawLoad<uint64_t>(at + 8);
  record.totalTicks = rawLoad<uint64_t>(at + 16);
  record.minTicks = rawLoad<uint64_t>(at + 24);
  record.maxTicks = rawLoad<uint64_t>(at + 32);
  record.totalExclusiveTicks = rawLoad<uint64_t>(at + 40);
  record.maxExclusiveTicks = rawLoad<uint64_t>(at + 48);
  record.index = rawLoad<uint32_t>(at + 56);
  record.groupIndex = rawLoad<uint32_t>(at + 60);
  record.colour = rawLoad<uint32_t>(at + 64);
  record.calls = rawLoad<uint32_t>(at + 68);
  record.name = rawLoad<int32_t>(at + 72);
  return record;
}

RawThreadRecord RawCaptureReader::thread(uint32_t i) const {
  RawThreadRecord record{};
  if (!open_ || i >= threadCount()) return record;
  const uint8_t* at = data_.data() + u32(kRawThreads) + size_t{i} * kRawThreadRecordBytes;
  record.threadId = rawLoad<uint64_t>(at);
  record.name = rawLoad<int32_t>(at + 8);
  record.capacity = rawLoad<uint32_t>(at + 12);
  record.gpu = rawLoad<uint32_t>(at + 16);
  return record;
}

// The table is row by row, 50 totals per thread: thread 2, group 3 is entry 103, at byte 824.
uint64_t RawCaptureReader::threadGroupTotal(uint32_t thread, uint32_t g) const {
  if (!open_ || thread >= threadCount() || g >= kRawThreadGroupTotals) return 0;
  return rawLoad<uint64_t>(data_.data() + u32(kRawThreadGroups) +
                           (size_t{thread} * kRawThreadGroupTotals + g) * 8);
}

// Tests image_ where the other record getters test open_, because open() calls this while counting
// histories. Before the table check in open() it must not be called.
RawCounterRecord RawCaptureReader::counter(uint32_t i) const {
  RawCounterRecord record{};
  if (image_.empty() || i >= counterCount()) return record;
  const uint8_t* at = data_.data() + u32(kRawCounters) + size_t{i} * kRawCounterRecordBytes;
  record.value = rawLoad<int64_t>(at);
  record.minimum = rawLoad<int64_t>(at + 8);
  record.maximum = rawLoad<int64_t>(at + 16);
  record.limit = rawLoad<int64_t>(at + 24);
  record.parent = rawLoad<int32_t>(at + 32);
  record.nextSibling = rawLoad<int32_t>(at + 36);
  record.firstChild = rawLoad<int32_t>(at + 40);
  record.flags = rawLoad<uint32_t>(at + 44);
  record.name = rawLoad<int32_t>(at + 48);
  record.format = rawLoad<int32_t>(at + 52);
  record.depth = at[56];
  return record;
}

// k runs over the stored histories, not over all counters, and each one fills 1024 bytes: k = 2
// starts 2048 bytes into the table.
std::span<const uint8_t> RawCaptureReader::counterHistory(uint32_t k) const {
  if (!open_ || k >= historyCounters_) return {};
  return data_.subspan(u32(kRawCounterHistory) + size_t{k} * kRawCounterHistoryRows * 8,
                       kRawCounterHistoryRows * 8);
}

RawFrameRecord RawCaptureReader::frame(uint32_t i) const {
  RawFrameRecord record{};
  if (!open_ || i >= frameCount()) return record;
  const uint8_t* at = data_.data() + u32(kRawFrames) + size_t{i} * kRawFrameRecordBytes;
  record.cpuTick = rawLoad<uint64_t>(at);
  record.gpuTick = rawLoad<uint64_t>(at + 8);
  // The array order is the order in the record: 13 floats from byte 16 to 68, where the allocation
  // count follows. Reordering the entries would silently swap values.
  float* floats[] = {&record.cpuBeginMs,    &record.cpuEndMs,        &record.gpuBeginMs,
                     &record.gpuEndMs,      &record.cpuFrequencyMHz, &record.memoryMiB,
                     &record.freeMemoryMiB, &record.allocationMs,    &record.freeMs,
                     &record.jobsEndMs,     &record.renderEndMs,     &record.waitOnGpuMs,
                     &record.gpuMs};
  for (size_t f = 0; f < std::size(floats); ++f) *floats[f] = rawLoad<float>(at + 16 + f * 4);
  record.allocations = rawLoad<uint32_t>(at + 68);
  record.frees = rawLoad<uint32_t>(at + 72);
  record.paused = at[76];
  record.incomplete = at[77];
  return record;
}

int32_t RawCaptureReader::decoderString(uint32_t i) const {
  if (!open_ || i >= decoderStringCount()) return -1;
  return rawLoad<int32_t>(data_.data() + u32(kRawDecoderStrings) + size_t{i} * 4);
}

// Name and version must both match, so a block of another version is treated as absent. The first
// match wins, and the pointer is into blocks_, so it does not survive the next open().
const RawBlock* RawCaptureReader::findBlock(std::string_view name, uint32_t version) const {
  for (const RawBlock& block : blocks_) {
    const char* text = string(block.name);
    if (text != nullptr && name == text && block.version == version) return &block;
  }
  return nullptr;
}

bool RawCaptureReader::flagEnabled(std::string_view flag) const {
  const RawBlock* block = findBlock("EnabledFastFlags", 1);
  if (block == nullptr) return false;
  // The block's count was not checked against its payload by open(), so the smaller of the two is
  // used: a count of 10 with 12 payload bytes reads 3 references.
  const size_t listed = std::min<size_t>(block->count, block->payload.size() / 4);
  for (size_t i = 0; i < listed; ++i) {
    const char* text = string(rawLoad<int32_t>(block->payload.data() + i * 4));
    if (text != nullptr && flag == text) return true;
  }
  return false;
}

}  // namespace ZVT::Profiler::Export
