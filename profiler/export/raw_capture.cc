/*
 * Builds a binary image of the profiler's state and a run of recorded frames: a fixed header, then
 * a data section, then a string section. MicroProfileDumpRaw holds the profiler mutex and writes
 * tables one after another, storing each section's position in the header just before its first
 * byte. Data and strings grow in two separate chunk lists, so a name can be interned in the middle
 * of a record. Log entries are split into parallel streams by walking the same frames and threads
 * once per stream. MicroProfileRawFinish joins the chunks into one buffer, and only then can the
 * image be released; nothing may be appended after it.
 */
#include "profiler/export/raw_capture.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/dump_scope.h"
#include "profiler/export/host_hooks.h"

ZVT_DECLARE_FFLAG(MicroprofilerPerFrameCpuSpeed)
ZVT_FFLAG(MicroProfilerPlatformInfoJson, false)
ZVT_FFLAG(MicroProfilerServiceContextLabelEnabled, false)
ZVT_FFLAG(MicroProfilerStrSanitizer, false)
ZVT_FFLAG(MicroProfilerRawFreeUseOperatorArrayDelete, false)
ZVT_FFLAG(MicroProfilerMemoryTrackingAlertWeb, false)
ZVT_FFLAG(MicroProfilerPerMarkerDmContext, false)
ZVT_FFLAG(MicroProfilerFilterDumpToDm, false)
ZVT_FFLAG(DebugMicroProfilerAutoCaptureRawEnabled, false)
ZVT_DFFLAG(MicroprofilerDumpUseCompleteFrames, false)
ZVT_DFFLAG(DebugMicroprofilerDumpAllFrames, false)

using namespace ZVT::Profiler::Core;
using namespace ZVT::Profiler::Export;

namespace {

// Process-wide and relaxed: no other data is published through it, and
// MicroProfileSelectDumpFrames reads it once per dump.
std::atomic<bool> gIncludeIncompleteFrames{false};

// Flags hold their compiled-in defaults until settings load, so a flag
// is read as it stands.
bool rawFlagOn(const FFlag::Value& flag) { return flag.get(); }

// Writes exactly sizeof(T) bytes, so the argument's type fixes the field's width in the image:
// uint32_t{0} fills four bytes, a uint64_t eight. Changing the type of a dumped field therefore
// changes the record layout.
template <typename T>
void rawPut(uint8_t* at, T value) {
  // A copy rather than a typed store, because `at` need not be aligned for T.
  std::memcpy(at, &value, sizeof(T));
}

// Callers name T explicitly, since an integer expression would otherwise be promoted and take more
// bytes than the stream's item size.
template <typename T>
void rawAppend(MicroProfileDumpContext* context, T value) {
  rawPut(MicroProfileRawReserve(context, sizeof(T)), value);
}

// Retires the open chunk with the bytes really used. A reservation that does not fit leaves a tail
// unused, but dataSize never counted that tail, so positions stay contiguous once
// MicroProfileRawFinish copies only the used part.
void rawCloseDataChunk(MicroProfileDumpContext* context) {
  context->dataChunks.push_back({std::move(context->dataChunk), context->dataUsed});
  context->dataChunk = std::make_unique_for_overwrite<uint8_t[]>(kRawDataChunkBytes);
  context->dataUsed = 0;
}

// Header offsets count from the start of the image, unlike the positions stored there, which count
// from the start of the data section.
void rawSetHeaderI32(MicroProfileDumpContext* context, uint32_t offset, int32_t value) {
  rawPut(context->header.get() + offset, value);
}
void rawSetHeaderU64(MicroProfileDumpContext* context, uint32_t offset, uint64_t value) {
  rawPut(context->header.get() + offset, value);
}
void rawSetHeaderF32(MicroProfileDumpContext* context, uint32_t offset, float value) {
  rawPut(context->header.get() + offset, value);
}
// Stores the place where the next byte will go, so it belongs after any alignment and before the
// section's first write.
void rawSetPosition(MicroProfileDumpContext* context, uint32_t offset) {
  MicroProfileRawSetHeaderU32(context, offset, MicroProfileRawPosition(context));
}

// The helper takes the reference first, the reverse of the parameters here. Callers pass a whole
// log entry as the tick, kind bits included.
int64_t rawRelative48(uint64_t tick, uint64_t reference) {
  return MicroProfileTickDelta48(reference, tick);
}

const char* rawLabelText(uint32_t kind, uint64_t entry) {
  return MicroProfileResolveLabel(kind, logEntryPayload(entry));
}

// The plain (not interned) text of an extended entry at `position`, or
// null when it has none.
const char* rawExtendedPlainText(const uint64_t* ring, uint32_t capacity, uint32_t position,
                                 uint32_t end, bool* has) {
  uint64_t textPosition = 0;
  *has = false;
  // The caller goes by `has`, not by the pointer: a text that resolves to null still takes a slot
  // in the label stream, as -1.
  if (!MicroProfileExtendedPlainText(ring, capacity, position, end, &textPosition, has) || !*has)
    return nullptr;
  // An entry may wrap round the ring, so both its header and its last word are found modulo the
  // capacity. With capacity 8, four words from position 6 end at (6 + 4 - 1) % 8 = 1.
  const uint64_t header = ring[position % capacity];
  const uint64_t word = ring[(position + extendedWordCount(header) - 1) % capacity];
  // The top byte of the entry's last word tells which of the two label kinds the text position
  // belongs to.
  return MicroProfileResolveLabel((word >> 56) == 0xDF ? kEntryTypeLabelLiteral : kEntryTypeLabel,
                                  textPosition);
}

// Walks a fixed range of frames over a fixed list of threads, so that separate passes visit the
// same entries in the same order. Each pass supplies the conversion; the walk, the counting and
// the count table are shared.
class RawStreamWriter {
 public:
  RawStreamWriter(MicroProfileDumpContext* context, uint32_t first, uint32_t frames,
                  const std::vector<const MicroProfileThreadLog*>& threads, uint64_t cpuReference,
                  uint64_t gpuReference)
      : context_(context),
        first_(first),
        frames_(frames),
        threads_(threads),
        cpuReference_(cpuReference),
        gpuReference_(gpuReference) {}

  // Walks every frame and thread, calling item(log ring, capacity, pos,
  // end) per entry; `item` returns the next position and how many items
  // it wrote. Then writes the count table.
  template <typename Item>
  void stream(Item&& item, uint32_t countAlignment, uint32_t countOffset) {
    // One count per frame and thread, all threads of a frame together: with 3 threads, frame 2 and
    // thread 1 are at index 2 * 3 + 1 = 7.
    std::vector<uint32_t> counts;
    counts.reserve(size_t{frames_} * threads_.size());
    const FrameState& frames = MicroProfileFrames();
    for (uint32_t i = 0; i < frames_; ++i) {
      const FrameRecord& from = frames.frames[(first_ + i) % kMaxFrames];
      // A frame's entries run from its own log position up to the next frame's, so n frames need n
      // + 1 valid records.
      const FrameRecord& to = frames.frames[(first_ + i + 1) % kMaxFrames];
      for (const MicroProfileThreadLog* log : threads_) {
        uint32_t written = 0;
        const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
        const uint32_t capacity = log->capacity;
        // A log without a ring still gets its zero count below, which keeps the table rectangular
        // and indexable.
        if (ring != nullptr && capacity != 0) {
          // Equal positions mean that the thread logged nothing in this frame.
          uint32_t position = from.logPositions[log->slot] % capacity;
          const uint32_t end = to.logPositions[log->slot] % capacity;
          // Label numbers start again at 0 for each thread of each frame.
          uint32_t label = 0;
          // Only equality ends the walk, so `item` has to move forward and land exactly on `end`.
          // One that steps past it would go round the ring through entries of other frames.
          while (position != end)
            position = item(log, ring, capacity, position, end, &written, &label);
        }
        counts.push_back(written);
      }
    }
    // Kinds are one byte and timer indexes two, so their streams may end off a 4-byte boundary and
    // need padding before the 32-bit counts. Times and labels are multiples of four bytes and pass
    // 0.
    if (countAlignment != 0) MicroProfileRawAlign(context_, countAlignment);
    rawSetPosition(context_, countOffset);
    MicroProfileRawWrite(context_, counts.data(), counts.size() * sizeof(uint32_t));
  }

  // GPU logs are stamped by another clock than CPU logs, so each log is measured against the first
  // frame's tick of its own clock.
  uint64_t reference(const MicroProfileThreadLog* log) const {
    return log->isGpuLog != 0 ? gpuReference_ : cpuReference_;
  }
  uint64_t cpuReference() const { return cpuReference_; }

 private:
  MicroProfileDumpContext* context_;
  uint32_t first_;
  uint32_t frames_;
  // A reference, not a copy: the caller's vector has to outlive the writer and keep its order.
  const std::vector<const MicroProfileThreadLog*>& threads_;
  uint64_t cpuReference_;
  uint64_t gpuReference_;
};

uint32_t rawRingNext(uint32_t position, uint32_t capacity) { return (position + 1) % capacity; }

// Writes kinds, times, timer indexes and labels as separate streams. A plain entry gives one item
// in each of the first three, so equal item numbers describe the same entry; the label stream
// holds items only for entries with text. Kinds go first because that pass can change extended
// entries in the ring, and the later passes then read the changed words.
void rawWriteEntryStreams(MicroProfileDumpContext* context, RawStreamWriter& writer) {
  // Kinds.
  rawSetPosition(context, kRawKinds);
  writer.stream(
      [&](const MicroProfileThreadLog*, const uint64_t* ring, uint32_t capacity, uint32_t position,
          uint32_t end, uint32_t* written, uint32_t*) {
        const uint64_t entry = ring[position];
        const uint64_t kind = logEntryType(entry);
        // A word of the extended type that is no header, or one whose decoding fails, is stepped
        // over singly and adds nothing to the count.
        if (kind == kEntryTypeExtended) {
          uint8_t kinds[kExtendedMaxWords];
          uint32_t n = 0;
          uint32_t at = position;
          // The decoder may rewrite the entry in its own words.
          if (!isExtendedHeader(entry) ||
              !MicroProfileRewriteExtended(const_cast<uint64_t*>(ring), capacity, &at, end, kinds,
                                           &n))
            return rawRingNext(position, capacity);
          MicroProfileRawWrite(context, kinds, n);
          *written += n;
          // The decoder has moved `at` past the words it consumed.
          return at;
        }
        uint8_t byte = static_cast<uint8_t>(kind);
        // A meta entry's kind is its low byte plus 8, capped at 127: a low byte of 2 gives 10, and
        // 130 gives 138, stored as 127.
        if (kind == kEntryTypeMeta) byte = std::min<uint8_t>((entry + 8) & 0xFF, 127);
        // Both label kinds become one in the image, as the label stream already holds resolved
        // text for either.
        if (kind == kEntryTypeLabelLiteral) byte = kEntryTypeLabel;
        rawAppend<uint8_t>(context, byte);
        ++*written;
        return rawRingNext(position, capacity);
      },
      4, kRawKindCounts);

  // Times.
  MicroProfileResetExtendedConversion();
  // The kind counts end on a 4-byte boundary only, and the times are 64-bit words.
  MicroProfileRawAlign(context, 8);
  rawSetPosition(context, kRawTimes);
  writer.stream(
      [&](const MicroProfileThreadLog* log, const uint64_t* ring, uint32_t capacity,
          uint32_t position, uint32_t end, uint32_t* written, uint32_t*) {
        const uint64_t entry = ring[position];
        const uint64_t kind = logEntryType(entry);
        // Entries that carry no time keep this zero, so the stream still has an item for them.
        uint64_t value = 0;
        switch (kind) {
          case kEntryTypeLeave:
          case kEntryTypeEnter:
            value = static_cast<uint64_t>(rawRelative48(entry, writer.reference(log)));
            break;
          case kEntryTypeGpuTimestamp:
            // A GPU timestamp entry is measured against the CPU reference even when it lies in a
            // GPU log, unlike enter and leave.
            value = static_cast<uint64_t>(rawRelative48(entry, writer.cpuReference()));
            break;
          case kEntryTypeExtended: {
            uint64_t words[kExtendedMaxWords];
            uint32_t n = 0;
            uint32_t at = position;
            // The same skip as in the kind pass; skipping differently here would shift the times
            // against the kinds.
            if (!isExtendedHeader(entry) ||
                !MicroProfileConvertExtended(ring, capacity, &at, end, words, &n,
                                             writer.reference(log)))
              return rawRingNext(position, capacity);
            MicroProfileRawWrite(context, words, n * sizeof(uint64_t));
            *written += n;
            return at;
          }
          default:
            break;
        }
        rawAppend<uint64_t>(context, value);
        ++*written;
        return rawRingNext(position, capacity);
      },
      0, kRawTimeCounts);
  // No padding is needed: the 32-bit time counts just written leave the position aligned for
  // 16-bit items.
  rawSetPosition(context, kRawTimerIndexes);

  // Timer indexes.
  uint32_t plainTexts = 0;
  writer.stream(
      [&](const MicroProfileThreadLog*, const uint64_t* ring, uint32_t capacity, uint32_t position,
          uint32_t end, uint32_t* written, uint32_t* label) {
        const uint64_t entry = ring[position];
        const uint64_t kind = logEntryType(entry);
        if (kind == kEntryTypeExtended) {
          uint16_t shorts[kExtendedMaxWords];
          uint32_t n = 0;
          uint32_t at = position;
          if (!isExtendedHeader(entry) ||
              !MicroProfileConvertExtendedShorts(ring, capacity, &at, end, shorts, &n, &plainTexts))
            return rawRingNext(position, capacity);
          MicroProfileRawWrite(context, shorts, n * sizeof(uint16_t));
          *written += n;
          return at;
        }
        // A label entry stores its running number within this frame and thread instead of a timer.
        // For other entries the logged index is one-based and becomes zero-based: 1 is stored as
        // 0, and 0 wraps to 65535.
        const uint16_t index = (kind == kEntryTypeLabel || kind == kEntryTypeLabelLiteral)
                                   ? static_cast<uint16_t>((*label)++)
                                   : static_cast<uint16_t>(logEntryIndex(entry) - 1);
        rawAppend<uint16_t>(context, index);
        ++*written;
        return rawRingNext(position, capacity);
      },
      4, kRawTimerIndexCounts);
  // The index counts before this leave a 4-byte boundary, which is what the 32-bit string
  // references need.
  rawSetPosition(context, kRawLabels);

  // Labels.
  writer.stream(
      [&](const MicroProfileThreadLog*, const uint64_t* ring, uint32_t capacity, uint32_t position,
          uint32_t end, uint32_t* written, uint32_t*) {
        const uint64_t entry = ring[position];
        const uint64_t kind = logEntryType(entry);
        if (kind == kEntryTypeLabel || kind == kEntryTypeLabelLiteral) {
          // A label whose text is null, or empty once cleaned, is written as -1 and still counted,
          // so the labels after it keep their places.
          rawAppend<int32_t>(context,
                             MicroProfileRawInternString(
                                 context, MicroProfileRawCleanText(rawLabelText(kind, entry))));
          ++*written;
        } else if (kind == kEntryTypeExtended && isExtendedHeader(entry)) {
          const uint32_t words = extendedWordCount(entry);
          bool has = false;
          const char* text = rawExtendedPlainText(ring, capacity, position, end, &has);
          // An entry cut by the frame's end is skipped word by word, as
          // the other streams skip it.
          uint32_t span = (end + capacity - position) % capacity;
          // `span` is the number of words left before `end`. With capacity 8, position 6 and end 2
          // it is (2 + 8 - 6) % 8 = 4, so an entry of five words is cut while one of four ends
          // exactly on `end`.
          if (words > span) return rawRingNext(position, capacity);
          if (has) {
            rawAppend<int32_t>(
                context, MicroProfileRawInternString(context, MicroProfileRawCleanText(text)));
            ++*written;
          }
          // Steps over the whole entry, with or without text, so its inner words are not taken for
          // entries.
          return (position + words) % capacity;
        }
        return rawRingNext(position, capacity);
      },
      0, kRawLabelCounts);
}

}  // namespace

// --- The context -----------------------------------------------------------------------

MicroProfileDumpContext::MicroProfileDumpContext()
    : header(std::make_unique<uint8_t[]>(kRawHeaderBytes)),
      dataChunk(std::make_unique_for_overwrite<uint8_t[]>(kRawDataChunkBytes)),
      stringChunk(std::make_unique_for_overwrite<uint8_t[]>(kRawStringChunkBytes)) {
  // The header starts zeroed, so a field that no one sets reads 0. The chunks are not zeroed,
  // which is why records and padding have to fill what they reserve.
  std::memcpy(header.get() + kRawMagicOffset, kRawMagic, sizeof(kRawMagic));
  rawPut(header.get() + kRawVersionOffset, kRawVersion);
  decoderMap.max_load_factor(1.0f);
}

MicroProfileDumpContext::~MicroProfileDumpContext() = default;

// Before the finish this is the header alone, whatever has been appended; afterwards it is the
// whole image, and 0 once the image has been released.
size_t MicroProfileDumpContext::size() const {
  if (!finished || header == nullptr) return header == nullptr ? 0 : kRawHeaderBytes;
  return size_t{kRawHeaderBytes} + dataSize + stringSize;
}

// Hands the finished buffer to the caller. MicroProfileRawFinish put the whole image into
// `header`, so moving it out leaves the context empty and a second call returns null.
std::unique_ptr<uint8_t[]> MicroProfileDumpContext::releaseImage() {
  if (!finished) return nullptr;
  return std::move(header);
}

// Returns `n` contiguous, uninitialised bytes that the caller has to fill. `n` must not exceed
// kRawDataChunkBytes, because a new chunk is never larger than that. The pointer stays usable
// until MicroProfileRawFinish frees the chunks.
uint8_t* MicroProfileRawReserve(MicroProfileDumpContext* context, uint32_t n) {
  // A reservation never straddles two chunks; if it does not fit, the rest of the open one is
  // given up.
  if (context->dataUsed + n > kRawDataChunkBytes) rawCloseDataChunk(context);
  uint8_t* at = context->dataChunk.get() + context->dataUsed;
  context->dataUsed += n;
  context->dataSize += n;
  return at;
}

// Splits the bytes over as many chunks as needed, so unlike a reservation it has no size limit.
// With 10 bytes of room, a write of 25 puts 10 in the open chunk and 15 in the next. Zero bytes
// write nothing, so an empty vector's data pointer is never read.
void MicroProfileRawWrite(MicroProfileDumpContext* context, const void* bytes, size_t n) {
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    if (context->dataUsed == kRawDataChunkBytes) rawCloseDataChunk(context);
    const uint32_t room = kRawDataChunkBytes - context->dataUsed;
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(n, room));
    std::memcpy(MicroProfileRawReserve(context, step), from, step);
    from += step;
    n -= step;
  }
}

// Returns the text's byte offset in the string section, or -1 for an empty one. Equal texts share
// one copy. Offsets count the terminator: after "Main" at 0 the next new text is at 5.
int32_t MicroProfileRawInternString(MicroProfileDumpContext* context, const std::string& text) {
  if (text.empty()) return -1;
  const auto found = context->strings.find(text);
  if (found != context->strings.end()) return found->second;
  const uint32_t length = static_cast<uint32_t>(text.size()) + 1;
  // A text is never split, since it is copied in one piece below.
  if (context->stringUsed + length > kRawStringChunkBytes) {
    context->stringChunks.push_back({std::move(context->stringChunk), context->stringUsed});
    // A text longer than a chunk gets a chunk of its own length.
    context->stringChunk =
        std::make_unique_for_overwrite<uint8_t[]>(std::max(kRawStringChunkBytes, length));
    // After an overlong text stringUsed is above the normal chunk size, so the next new text fails
    // the check above and opens another chunk.
    context->stringUsed = 0;
  }
  // Taken from the total over all chunks, not from the place in this one, so it stays right after
  // the chunks are joined.
  const int32_t reference = static_cast<int32_t>(context->stringSize);
  std::memcpy(context->stringChunk.get() + context->stringUsed, text.c_str(), length);
  context->stringUsed += length;
  context->stringSize += length;
  context->strings.emplace(text, reference);
  return reference;
}

// Null counts as empty here, which lets callers pass an unset name straight through.
int32_t MicroProfileRawInternString(MicroProfileDumpContext* context, const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  return MicroProfileRawInternString(context, std::string(text));
}

void MicroProfileRawPutString(MicroProfileDumpContext* context, const char* text) {
  rawAppend<int32_t>(context, MicroProfileRawInternString(context, text));
}

void MicroProfileRawAlign(MicroProfileDumpContext* context, uint32_t alignment) {
  // The outer modulo turns a full step into none: for alignment 8, size 13 gives (8 - 5) % 8 = 3,
  // and size 16 gives 8 % 8 = 0. The alignment must not be 0.
  const uint32_t pad = (alignment - context->dataSize % alignment) % alignment;
  if (pad != 0) std::memset(MicroProfileRawReserve(context, pad), 0, pad);
}

uint32_t MicroProfileRawPosition(const MicroProfileDumpContext* context) {
  return context->dataSize;
}

// Opens an extension block with its count at byte 0, version at 4, name at 8, payload padding at
// 12 and size at 16. Count and size are filled in later through pointers kept in the context, so
// only one block can be open at a time.
void MicroProfileRawBeginBlock(MicroProfileDumpContext* context, const char* name, uint32_t version,
                               uint32_t payloadAlignment) {
  uint32_t blocks = 0;
  std::memcpy(&blocks, context->header.get() + kRawBlockCount, sizeof(blocks));
  // The block count grows only when a block ends, so zero marks the first one. Later blocks are
  // already aligned by the end of the block before.
  if (blocks == 0) {
    MicroProfileRawAlign(context, 4);
    rawSetPosition(context, kRawFirstBlock);
  }
  const int32_t nameReference = MicroProfileRawInternString(context, name);
  uint8_t* words = MicroProfileRawReserve(context, kRawBlockHeaderBytes);
  // Leaves the count at 0 for blocks that never set one.
  std::memset(words, 0, kRawBlockHeaderBytes);
  rawPut(words + 4, version);
  rawPut(words + 8, nameReference);
  // The words stay where they are: chunks never move while building.
  context->blockCountWord = reinterpret_cast<uint32_t*>(words);
  context->blockSizeWord = reinterpret_cast<uint32_t*>(words + 16);
  // Taken before the padding, so the block's size includes it.
  context->blockPayloadPosition = MicroProfileRawPosition(context);
  const uint32_t before = MicroProfileRawPosition(context);
  MicroProfileRawAlign(context, payloadAlignment);
  // Tells a reader how far to skip to the payload: a header ending at 44 with alignment 8 stores
  // 4, and the payload starts at 48.
  rawPut(words + 12, MicroProfileRawPosition(context) - before);
}

void MicroProfileRawSetBlockCount(MicroProfileDumpContext* context, uint32_t count) {
  // With no block open there is nothing to patch and the call does nothing.
  if (context->blockCountWord != nullptr)
    std::memcpy(context->blockCountWord, &count, sizeof(count));
}

// Fills in the size and counts the block; a second call without a new block returns at once. The
// size covers the leading and trailing padding, so a reader can step to the next block without
// knowing this one's content.
void MicroProfileRawEndBlock(MicroProfileDumpContext* context) {
  if (context->blockSizeWord == nullptr) return;
  MicroProfileRawAlign(context, 4);
  const uint32_t size = MicroProfileRawPosition(context) - context->blockPayloadPosition;
  std::memcpy(context->blockSizeWord, &size, sizeof(size));
  uint32_t blocks = 0;
  std::memcpy(&blocks, context->header.get() + kRawBlockCount, sizeof(blocks));
  MicroProfileRawSetHeaderU32(context, kRawBlockCount, blocks + 1);
  // Cleared so that a late count or end cannot change a block that is already closed.
  context->blockCountWord = nullptr;
  context->blockSizeWord = nullptr;
  context->blockPayloadPosition = 0;
}

// Joins header, data and strings into one buffer; calling it again changes nothing. A string
// reference r then lies at kRawHeaderBytes + dataSize + r.
void MicroProfileRawFinish(MicroProfileDumpContext* context) {
  if (context->finished) return;
  // Both sizes have to be in the header before it is copied into the image.
  MicroProfileRawSetHeaderU32(context, kRawDataSize, context->dataSize);
  MicroProfileRawSetHeaderU32(context, kRawStringSize, context->stringSize);
  const size_t total = size_t{kRawHeaderBytes} + context->dataSize + context->stringSize;
  auto image = std::make_unique_for_overwrite<uint8_t[]>(total);
  uint8_t* out = image.get();
  std::memcpy(out, context->header.get(), kRawHeaderBytes);
  out += kRawHeaderBytes;
  for (const auto& chunk : context->dataChunks) {
    std::memcpy(out, chunk.bytes.get(), chunk.used);
    out += chunk.used;
  }
  // The open chunk is not in the list yet and holds the newest bytes, so it follows the closed
  // ones. The strings below are joined the same way.
  std::memcpy(out, context->dataChunk.get(), context->dataUsed);
  out += context->dataUsed;
  for (const auto& chunk : context->stringChunks) {
    std::memcpy(out, chunk.bytes.get(), chunk.used);
    out += chunk.used;
  }
  std::memcpy(out, context->stringChunk.get(), context->stringUsed);
  // Only the storage goes; dataSize and stringSize stay, because size() and the dump's log line
  // still use them.
  context->dataChunks.clear();
  context->stringChunks.clear();
  context->dataChunk.reset();
  context->stringChunk.reset();
  // These pointed into the chunks just freed.
  context->blockCountWord = nullptr;
  context->blockSizeWord = nullptr;
  context->header = std::move(image);
  context->finished = true;
}

void MicroProfileRawSetHeaderU32(MicroProfileDumpContext* context, uint32_t offset,
                                 uint32_t value) {
  rawPut(context->header.get() + offset, value);
}

void MicroProfileSetDumpIncludeIncompleteFrames(bool value) {
  gIncludeIncompleteFrames.store(value, std::memory_order_relaxed);
}

bool MicroProfileGetDumpIncludeIncompleteFrames() {
  return gIncludeIncompleteFrames.load(std::memory_order_relaxed);
}

// Keeps printable ASCII and drops other bytes without a replacement: "a", tab, "b" becomes "ab",
// and a multi-byte UTF-8 character vanishes. Null gives an empty text, which interns as -1.
std::string MicroProfileRawCleanText(const char* text) {
  std::string clean;
  if (text == nullptr) return clean;
  for (const char* c = text; *c != '\0'; ++c) {
    // isprint of the C locale: 0x20-0x7E.
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte < 0x7F) clean.push_back(static_cast<char>(byte));
  }
  return clean;
}

// --- The dump --------------------------------------------------------------------------

uint32_t MicroProfileSelectDumpFrames(uint32_t frames, uint32_t* first) {
  // Limits the request to kRawMaxFrames and then to the frames that qualify as complete. The
  // result may be 0, and the caller has to cope with that.
  const FrameState& frameState = MicroProfileFrames();
  uint32_t n = std::min(frames, kRawMaxFrames);
  if (rawFlagOn(DFFlag::MicroprofilerDumpUseCompleteFrames)) {
    // This choice relies on the running count of complete frames, so the two switches for damaged
    // frames have no effect on it.
    n = std::min(n, frameState.completeFrames);
  } else {
    // Either the debug flag or the setter lets the range run on through damaged frames.
    const bool stopAtDamage = !(rawFlagOn(DFFlag::DebugMicroprofilerDumpAllFrames) ||
                                MicroProfileGetDumpIncludeIncompleteFrames());
    uint32_t oldest = 0;
    const uint32_t complete =
        MicroProfileCountCompleteFrames(n, stopAtDamage, true, false, &oldest);
    // The shortest of the three limits wins.
    n = std::min({n, complete, oldest});
  }
  // The range ends just before the last processed frame, whose record only supplies the end of the
  // final one. The mask needs kMaxFrames to be a power of two: if it were 256, last 2 and n 5
  // would give first 253 and the frames 253, 254, 255, 0 and 1.
  const uint32_t last = frameState.lastProcessed.load(std::memory_order_acquire);
  *first = (last - n) & (kMaxFrames - 1);
  return n;
}

void MicroProfileDumpRaw(MicroProfileDumpContext* context, uint32_t frames, const char* host,
                         uint64_t dumpTick) {
  // Held to the end, because the group, timer and thread tables are read piece by piece and have
  // to agree with each other.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Declared after the lock, so it ends while the mutex is still held. The stream passes reread
  // the same ring entries and need them unchanged in between.
  const MicroProfileDumpScope dumping(MicroProfileDumpScope::kPauseRecording);
  MicroProfileState& state = *MicroProfileGetState();
  const AggregateState& aggregates = MicroProfileAggregates();
  FrameState& frameState = MicroProfileFrames();

  // Thread dump order: slot 0 keeps its place, the used slots by name.
  MicroProfileThreadLog* table[kMaxThreadLogs];
  // Sorts a copy, since the logs' own slots index logPositions in the frame records.
  std::memcpy(table, MicroProfileThreadLogs(), sizeof(table));
  std::stable_sort(table + 1, table + kMaxThreadLogs,
                   [](const MicroProfileThreadLog* a, const MicroProfileThreadLog* b) {
                     // Empty slots go last. Two empty ones compare equal, which the ordering rules
                     // of the sort require and which keeps strcmp away from null.
                     if ((a == nullptr) != (b == nullptr)) return a != nullptr;
                     if (a == nullptr) return false;
                     return std::strcmp(a->name, b->name) < 0;
                   });
  // This order numbers the threads for the thread table, the group totals and the count tables
  // alike, so it must not change during the dump.
  std::vector<const MicroProfileThreadLog*> threads;
  for (const MicroProfileThreadLog* log : table)
    if (log != nullptr) threads.push_back(log);

  // A tick of 0 means now; otherwise the aggregate time is measured up to the tick the caller
  // gives.
  if (dumpTick == 0) dumpTick = MicroProfileTick();
  const uint64_t cpuPerSecond = MicroProfileTicksPerSecondCpu();
  const uint64_t gpuPerSecond = MicroProfileTicksPerSecondGpu();
  const float msPerCpu = 1000.0f / static_cast<float>(cpuPerSecond);
  const float msPerGpu = 1000.0f / static_cast<float>(gpuPerSecond);
  rawSetHeaderF32(context, kRawMsPerCpuTick, msPerCpu);
  rawSetHeaderF32(context, kRawMsPerGpuTick, msPerGpu);
  rawSetHeaderF32(context, kRawAggregateMs,
                  static_cast<float>(dumpTick - state.aggregateStartTick) * msPerCpu);
  rawSetHeaderU64(context, kRawDumpTime, static_cast<uint64_t>(time(nullptr)));
  MicroProfileRawSetHeaderU32(context, kRawAggregateFrames, state.framesInLastAggregate);
  rawSetHeaderF32(context, kRawReferenceInverse, 1.0f / 33.33f);

  const std::string platform = MicroProfileRefreshPlatformInfo();
  rawSetHeaderI32(context, kRawHostText, MicroProfileRawInternString(context, host));
  rawSetHeaderI32(context, kRawPlatformText, MicroProfileRawInternString(context, platform));

  // Categories.
  MicroProfileRawSetHeaderU32(context, kRawCategoryCount, state.categoryCount);
  // Category names are bare string references, and this is the first data written, so it needs no
  // alignment.
  rawSetPosition(context, kRawCategories);
  for (uint32_t i = 0; i < state.categoryCount; ++i)
    MicroProfileRawPutString(context, state.categories[i].name);

  // Groups.
  MicroProfileRawAlign(context, 8);
  MicroProfileRawSetHeaderU32(context, kRawGroupCount, state.groupCount);
  rawSetPosition(context, kRawGroups);
  for (uint32_t i = 0; i < state.groupCount; ++i) {
    const GroupInfo& group = state.groups[i];
    // Interning a name below does not disturb this pointer, as strings go to chunks of their own.
    uint8_t* at = MicroProfileRawReserve(context, kRawGroupRecordBytes);
    rawPut(at, aggregates.lastGroupTotal[i]);
    rawPut(at + 8, aggregates.lastGroupMax[i]);
    rawPut(at + 16, group.index);
    rawPut(at + 20, MicroProfileRawInternString(context, group.name));
    rawPut(at + 24, group.colour);
    // Reserved bytes are not cleared, so a field without a value has to be written as zero.
    rawPut(at + 28, uint32_t{0});
    rawPut(at + 32, group.timerCount);
    rawPut(at + 36, group.type);
  }

  // Timers.
  MicroProfileRawAlign(context, 8);
  MicroProfileRawSetHeaderU32(context, kRawTimerCount, state.timerCount);
  rawSetPosition(context, kRawTimers);
  for (uint32_t i = 0; i < state.timerCount; ++i) {
    const TimerInfo& timer = state.timers[i];
    uint8_t* at = MicroProfileRawReserve(context, kRawTimerRecordBytes);
    rawPut(at, aggregates.frameTotal[i]);
    rawPut(at + 8, aggregates.frameExclusive[i]);
    rawPut(at + 16, aggregates.lastTotal[i]);
    rawPut(at + 24, aggregates.lastMin[i]);
    rawPut(at + 32, aggregates.lastMax[i]);
    rawPut(at + 40, aggregates.lastExclusive[i]);
    rawPut(at + 48, aggregates.lastExclusiveMax[i]);
    rawPut(at + 56, timer.index);
    rawPut(at + 60, timer.groupIndex);
    rawPut(at + 64, timer.colour);
    rawPut(at + 68, aggregates.lastCount[i]);
    // Compares only the prefix, without its terminator. Timers that carry it are stored with no
    // name.
    const bool userToken =
        std::strncmp(timer.name, kUserTokenPrefix, sizeof(kUserTokenPrefix) - 1) == 0;
    rawPut(at + 72, userToken ? int32_t{-1} : MicroProfileRawInternString(context, timer.name));
    rawPut(at + 76, uint32_t{0});
  }

  // Threads.
  MicroProfileRawAlign(context, 8);
  MicroProfileRawSetHeaderU32(context, kRawThreadCount, static_cast<uint32_t>(threads.size()));
  rawSetPosition(context, kRawThreads);
  for (const MicroProfileThreadLog* log : threads) {
    uint8_t* at = MicroProfileRawReserve(context, kRawThreadRecordBytes);
    rawPut(at, log->threadId);
    rawPut(at + 8, MicroProfileRawInternString(context, log->name));
    rawPut(at + 12, log->capacity);
    rawPut(at + 16, log->isGpuLog);
    rawPut(at + 20, uint32_t{0});
  }
  // The count is of single totals, not rows: threads times kRawThreadGroupTotals.
  MicroProfileRawSetHeaderU32(context, kRawThreadGroupCount,
                              static_cast<uint32_t>(threads.size()) * kRawThreadGroupTotals);
  rawSetPosition(context, kRawThreadGroups);
  for (const MicroProfileThreadLog* log : threads) {
    // A row is written as the log's whole array, so its length has to match the one used in the
    // count above.
    static_assert(kMaxGroups == kRawThreadGroupTotals);
    MicroProfileRawWrite(context, log->lastAggregateGroupTotals,
                         sizeof(log->lastAggregateGroupTotals));
  }

  // Counters.
  CounterState& counters = counterState();
  // Read once, so a counter registered meanwhile cannot make the record count and the loops below
  // disagree.
  const uint32_t counterCount = counters.count.load(std::memory_order_acquire);
  const int64_t* history = MicroProfileCounterHistory();
  MicroProfileRawAlign(context, 8);
  MicroProfileRawSetHeaderU32(context, kRawCounterCount, counterCount);
  rawSetPosition(context, kRawCounters);
  for (uint32_t i = 0; i < counterCount; ++i) {
    const CounterInfo& info = counters.counters[i];
    uint8_t* at = MicroProfileRawReserve(context, kRawCounterRecordBytes);
    // The fields below do not fill the record's whole length, so the rest is cleared first.
    std::memset(at, 0, kRawCounterRecordBytes);
    rawPut(at, counters.values[i].load(std::memory_order_relaxed));
    rawPut(at + 8, counters.minimum[i]);
    rawPut(at + 16, counters.maximum[i]);
    rawPut(at + 24, info.limit);
    rawPut(at + 32, info.parent);
    rawPut(at + 36, info.nextSibling);
    rawPut(at + 40, info.firstChild);
    // Without a history buffer no sample rows follow, so the low two flag bits are cleared in the
    // stored copy.
    rawPut(at + 44, history != nullptr ? info.flags : info.flags & ~3u);
    // Built from pointer and length, so the name needs no terminator.
    rawPut(at + 48, MicroProfileRawInternString(
                        context, info.name != nullptr ? std::string(info.name, info.nameLength)
                                                      : std::string()));
    rawPut(at + 52, static_cast<int32_t>(info.format));
    rawPut(at + 56, info.depth);
  }
  MicroProfileRawSetHeaderU32(context, kRawCounterHistoryIndex, counters.historyIndex);
  rawSetPosition(context, kRawCounterHistory);
  if (history != nullptr) {
    for (uint32_t i = 0; i < counterCount; ++i) {
      // Rows are packed: a counter without the flag takes no space, so a reader finds a row by
      // counting the flagged counters before it.
      if ((counters.counters[i].flags & kCounterFlagHistory) == 0) continue;
      uint8_t* at = MicroProfileRawReserve(context, kRawCounterHistoryRows * 8);
      const int64_t low = counters.minimum[i];
      // std::clamp is undefined when its bounds are crossed, so the upper one is raised to at
      // least the lower.
      const int64_t high = std::max(counters.maximum[i], low);
      for (uint32_t r = 0; r < kRawCounterHistoryRows; ++r) {
        // Starts at the history index and wraps, so stored row 0 is the sample at that index.
        const uint32_t row = (counters.historyIndex + r) % kCounterHistorySamples;
        // Samples lie row by row with kMaxCounters values each, so one counter's samples are a
        // whole row apart.
        const int64_t value = std::clamp(history[size_t{row} * kMaxCounters + i], low, high);
        // Stored as the distance above the minimum: low -5 and value 3 give 8. Unsigned
        // subtraction avoids signed overflow when the two lie far apart.
        rawPut(at + r * 8, static_cast<uint64_t>(value) - static_cast<uint64_t>(low));
      }
    }
  }

  // Frames.
  uint32_t first = 0;
  const uint32_t n = MicroProfileSelectDumpFrames(frames, &first);
  // With no frames selected this is the last processed record, so the references below still come
  // from a valid index.
  const FrameRecord& firstFrame = frameState.frames[first];
  const uint64_t cpuReference = firstFrame.startTick;
  const uint64_t gpuReference = firstFrame.gpuTick;
  MicroProfileRawSetHeaderU32(context, kRawFrameCount, n);
  MicroProfileRawSetHeaderU32(context, kRawFirstFrame, first);
  rawSetHeaderU64(context, kRawCpuTicksPerSecond, cpuPerSecond);
  rawSetHeaderU64(context, kRawGpuTicksPerSecond, gpuPerSecond);
  MicroProfileRawAlign(context, 8);
  rawSetPosition(context, kRawFrames);
  // Subtracts as integers before going to float, which could not hold a large tick exactly. The
  // signed cast lets a tick before the reference come out negative.
  const auto cpuMs = [&](uint64_t tick) {
    return static_cast<float>(static_cast<int64_t>(tick - cpuReference)) * msPerCpu;
  };
  const auto gpuMs = [&](uint64_t tick) {
    return static_cast<float>(static_cast<int64_t>(tick - gpuReference)) * msPerGpu;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const FrameRecord& frame = frameState.frames[(first + i) % kMaxFrames];
    // A frame's end is the start of the next one; for the last dumped frame that record lies just
    // outside the range.
    const FrameRecord& following = frameState.frames[(first + i + 1) % kMaxFrames];
    uint8_t* at = MicroProfileRawReserve(context, kRawFrameRecordBytes);
    std::memset(at, 0, kRawFrameRecordBytes);
    rawPut(at, frame.startTick);
    rawPut(at + 8, frame.gpuTick);
    rawPut(at + 16, cpuMs(frame.startTick));
    rawPut(at + 20, cpuMs(following.startTick));
    rawPut(at + 24, gpuMs(frame.gpuTick));
    rawPut(at + 28, gpuMs(following.gpuTick));
    rawPut(at + 32, frame.cpuFrequencyMHz);
    rawPut(at + 36, frame.processFootprintMiB);
    rawPut(at + 40, frame.availableMemoryMiB);
    rawPut(at + 44, static_cast<float>(frame.allocationStats.getAllocationSeconds() * 1000.0));
    rawPut(at + 48, static_cast<float>(frame.allocationStats.getFreeSeconds() * 1000.0));
    // Zero means no end was recorded. It is stored as 0 instead of being converted, which would
    // give a meaningless distance from the reference.
    rawPut(at + 52, frame.jobsEnd != 0 ? cpuMs(frame.jobsEnd) : 0.0f);
    rawPut(at + 56, frame.renderEnd != 0 ? cpuMs(frame.renderEnd) : 0.0f);
    // A duration, so it is only scaled and no reference is subtracted.
    rawPut(at + 60, static_cast<float>(static_cast<uint64_t>(frame.waitOnGpuTime)) * msPerCpu);
    rawPut(at + 64, frame.frameValue.load(std::memory_order_relaxed));
    rawPut(at + 68, frame.allocationStats.getAllocationCount());
    rawPut(at + 72, frame.allocationStats.getFreeCount());
    // This field and the next are one byte apart, so both have to stay one byte wide.
    rawPut(at + 76, frame.resumed);
    rawPut(at + 77, frame.incomplete);
  }

  RawStreamWriter writer(context, first, n, threads, cpuReference, gpuReference);
  rawWriteEntryStreams(context, writer);

  // Decoder texts.
  MicroProfileRawAlign(context, 4);
  // Each listed text takes one reference, -1 for one that is empty after cleaning, so list
  // positions hold.
  const std::vector<const char*>& decoded = MicroProfileGetExtendedStringList();
  MicroProfileRawSetHeaderU32(context, kRawDecoderStringCount,
                              static_cast<uint32_t>(decoded.size()));
  rawSetPosition(context, kRawDecoderStrings);
  for (const char* text : decoded)
    rawAppend<int32_t>(context,
                       MicroProfileRawInternString(context, MicroProfileRawCleanText(text)));

  MicroProfileRawAlign(context, 8);
  // No context switches or thread infos are written, so this position and the next come out equal
  // and both sections are empty.
  rawSetPosition(context, kRawContextSwitches);
  MicroProfileRawAlign(context, 8);
  rawSetPosition(context, kRawThreadInfos);

  // Extension blocks.
  if (rawFlagOn(FFlag::MicroProfilerPlatformInfoJson)) {
    // Aligned to 8 for the 64-bit identifier that opens the payload.
    MicroProfileRawBeginBlock(context, "GeneralInfo", 1, 8);
    // No capture-context source exists in this system yet: identifier 0.
    rawAppend<uint64_t>(context, 0);
    // The label hook gives the empty text when none is set, so a dump of a
    // process without one stores -1 instead of failing.
    const int32_t label =
        rawFlagOn(FFlag::MicroProfilerServiceContextLabelEnabled)
            ? MicroProfileRawInternString(
                  context, MicroProfileRawCleanText(MicroProfileGetServiceContextLabel().c_str()))
            : -1;
    rawAppend<int32_t>(context, label);
    // Fills the payload to 16 bytes, a multiple of its alignment.
    rawAppend<uint32_t>(context, 0);
    MicroProfileRawEndBlock(context);
  }
  {
    struct Named {
      const char* name;
      // A reference, so the flag is read when the loop reaches it and not when the list is built.
      const FFlag::Value& flag;
    };
    const Named listed[] = {
        {"MicroprofilerPerFrameCpuSpeed", FFlag::MicroprofilerPerFrameCpuSpeed},
        {"MicroProfilerPlatformInfoJson", FFlag::MicroProfilerPlatformInfoJson},
        {"MicroProfilerServiceContextLabelEnabled", FFlag::MicroProfilerServiceContextLabelEnabled},
        {"MicroProfilerStrSanitizer", FFlag::MicroProfilerStrSanitizer},
        {"MicroProfilerRawFreeUseOperatorArrayDelete",
         FFlag::MicroProfilerRawFreeUseOperatorArrayDelete},
        // Listed only while the memory-tracking alert is active, which
        // this system never raises.
        {nullptr, FFlag::MicroProfilerMemoryTrackingAlertWeb},
        {"MicroProfilerPerMarkerDmContext", FFlag::MicroProfilerPerMarkerDmContext},
        {"MicroProfilerFilterDumpToDm", FFlag::MicroProfilerFilterDumpToDm},
    };
    MicroProfileRawBeginBlock(context, "EnabledFastFlags", 1, 4);
    // The number of enabled flags is known only after the loop, so it is patched into the block
    // header then.
    uint32_t count = 0;
    for (const Named& entry : listed) {
      if (entry.name == nullptr || !rawFlagOn(entry.flag)) continue;
      MicroProfileRawPutString(context, entry.name);
      ++count;
    }
    MicroProfileRawSetBlockCount(context, count);
    MicroProfileRawEndBlock(context);
  }
  if (rawFlagOn(FFlag::DebugMicroProfilerAutoCaptureRawEnabled)) {
    MicroProfileRawBeginBlock(context, "AutoCaptureStats", 1, 4);
    rawAppend<uint32_t>(context, MicroProfileGetFrameCount() - n);
    MicroProfileRawEndBlock(context);
  }

  // Has to follow the last append, as the chunks are gone afterwards. The caller can then take the
  // image from the context.
  MicroProfileRawFinish(context);

  const uint64_t output = __atomic_load_n(&FLog::Output.value, __ATOMIC_RELAXED);
  // Two levels packed in one word: the lowest byte must be above 5 and the next above 2. 0x0306
  // logs, while 0x0305 and 0x0206 do not.
  if ((output & 0xFF) > 5 && ((output >> 8) & 0xFF) > 2) {
    FLog::logPrintf(output, FLog::Output.name, "[FLog::Output] Dumped Raw Data %d KB Strings %d KB",
                    static_cast<int>(context->dataSize / 1024),
                    static_cast<int>(context->stringSize / 1024));
  }
}
