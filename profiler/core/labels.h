// Labels and extended entries: what a scope was doing, beside when.
//
// Label texts are not stored in the thread logs. They go once into one
// process-wide byte ring, the label buffer, behind a deduplicating hash
// cache, and a log entry carries the text's position in the ring (type 3);
// a text the caller promises outlives every capture is logged by address
// (type 5). Positions only grow: a text at position p lies at byte
// p % capacity, and a reader resolves a position to nothing once the ring
// has been written past it by more than its capacity.
//
// An extended entry (type 6) is a header word with an 8-bit type and a
// 50-bit value, up to 20 payload bytes in continuation words and an
// optional text word; decoders registered per type rewrite entries before
// a raw capture. The eight meta counters are named slots that count per
// timer what the meta entries of the logs add.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler::Core {

constexpr uint32_t kLabelBufferDefaultBytes = 16u << 20;  // 16 MiB
constexpr uint32_t kLabelBufferSlack = 256;               // allocated beyond the capacity
constexpr uint32_t kLabelMaxLength = 255;                 // texts are cut to this many bytes
constexpr uint32_t kLabelCacheSlots = 8192;
constexpr uint32_t kLabelCacheRemembered = 2048;

// Log entry types written here (bits 63-61 of an entry).
constexpr uint64_t kEntryTypeLabel = 3;
constexpr uint64_t kEntryTypeLabelLiteral = 5;
constexpr uint64_t kEntryTypeExtended = 6;

// String keys of the extended-entry writers (see MicroProfileLogExtended).
constexpr uint64_t kExtendedKeyCopy = 0;  // copy into the label buffer, deduplicated
constexpr uint64_t kExtendedKeyAddress = 0x1000000000000000;  // the text outlives the capture
constexpr uint64_t kExtendedKeyCompute = 0xF000000000000000;  // compute a key, store it back

constexpr uint32_t kExtendedMaxPayload = 20;  // bytes; more are dropped
constexpr uint32_t kExtendedMaxWords = 6;     // header, 4 payload words, text word
constexpr uint32_t kExtendedTypes = 256;
constexpr uint32_t kInternedTextCapacity = 65535;

constexpr uint32_t kMaxMetaCounters = 8;

// A continuation word (payload or text) has bits 60-58 set, which no header
// has.
inline constexpr bool isExtendedContinuation(uint64_t word) { return ((word >> 58) & 7) == 7; }
// A header has at most two payload groups: a word of type 6 with three is
// neither (a damaged ring), and readers skip it.
inline constexpr bool isExtendedHeader(uint64_t word) {
  return (word >> 61) == kEntryTypeExtended && !isExtendedContinuation(word) &&
         ((word >> 58) & 3) <= 2;
}
// Fields of a header word.
inline constexpr uint32_t extendedType(uint64_t header) {
  return static_cast<uint32_t>((header >> 50) & 0xFF);
}
inline constexpr uint64_t extendedValue(uint64_t header) { return header & 0x3FFFFFFFFFFFF; }
inline constexpr uint32_t extendedPayloadGroups(uint64_t header) {
  return static_cast<uint32_t>((header >> 58) & 3);
}
inline constexpr bool extendedHasText(uint64_t header) { return ((header >> 60) & 1) != 0; }
// Words of the entry a header starts, the header included.
inline constexpr uint32_t extendedWordCount(uint64_t header) {
  return 1 + 2 * extendedPayloadGroups(header) + (extendedHasText(header) ? 1 : 0);
}

// A meta counter: its name (not owned, kept as given) and what the flip
// accumulates per timer.
struct MetaCounter {
  const char* name;
  uint64_t frameValues[kMaxTimers];
  uint64_t aggregate[kMaxTimers];
  uint64_t aggregateMax[kMaxTimers];
  uint64_t lastAggregate[kMaxTimers];
  uint64_t lastAggregateMax[kMaxTimers];
  uint64_t sumTotal;
  uint64_t sumMax;
  uint64_t lastSumTotal;
  uint64_t lastSumMax;
};

// One decoded extended entry, as the raw-capture reader sees it.
struct ConvertedExtended {
  uint32_t type;
  uint64_t value;
  uint32_t payloadLength;
  uint8_t payload[kExtendedMaxPayload];
  const char* text;
};

// The hash-cache slot of a text's first `length` bytes (at most 255).
uint32_t labelCacheSlot(const char* text, uint32_t length);

}  // namespace ZVT::Profiler::Core

// --- Labels ------------------------------------------------------------------------
// All write nothing unless the token's group is active, the thread has a
// log and the profiler collects.

void MicroProfileLabel(MicroProfileTimerToken token, const char* text);
// Formats into 255 characters and labels with the result.
void MicroProfileLabelFormat(MicroProfileTimerToken token, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void MicroProfileLabelFormatV(MicroProfileTimerToken token, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// A text that outlives every capture: logged by its address (type 5), or
// copied as a label when FFlag MicroProfilerStoreLabelLiteralsInBuffer is on.
void MicroProfileLabelLiteral(MicroProfileTimerToken token, const char* text);
// The type-3 writer behind MicroProfileLabel (the group test is the
// caller's).
void MicroProfileLabelCached(MicroProfileTimerToken token, const char* text);
// Labels with the token's group and timer field 1, and names a timer that
// still has its "$UserToken_" placeholder name after the text.
void MicroProfileSetUserTokenName(MicroProfileTimerToken token, const char* text);

// --- The label buffer --------------------------------------------------------------

// Stores a text (cut to 255 bytes) and returns its position (0 only when
// the buffer cannot be allocated); a text already in the cache returns its
// earlier position.
uint64_t MicroProfileStoreLabelText(const char* text);
// The capacity in force: the buffer's, or what the next allocation takes.
uint32_t MicroProfileGetLabelBufferSize();
// Kind 5: `value` is an address. Any other kind: a position, null when the
// ring may have overwritten it, else its text.
const char* MicroProfileResolveLabel(uint32_t kind, uint64_t value);
// The write position (texts lie below it).
uint64_t MicroProfileGetLabelWritePosition();
// Whether the buffer is allocated, and its capacity in bytes (0 when not).
bool MicroProfileLabelBufferExists();
uint32_t MicroProfileLabelBufferBytes();
// The ring's first byte (null when not allocated), for captures that take
// its bytes as they stand. Read under the profiler mutex.
const char* MicroProfileGetLabelBufferBase();
// Placement of `length` bytes in a ring of `capacity` from `position`: 0
// when they cannot fit; else the position (1 for 0), moved to the next
// multiple of the capacity when fewer than `length` bytes remain before it.
uint64_t MicroProfileRingAlign(uint64_t position, uint64_t length, uint64_t capacity);

// The memory target's resize of the label buffer. Allocate first (`bytes`
// + 256 zeroed, counted by nobody yet; null on failure), so that a failed
// allocation changes nothing; then replace. MicroProfileReplaceLabelBuffer
// installs `base` with capacity `bytes` (null: the buffer is allocated
// again on next use, with capacity `bytes`, or 16 MiB for 0), resets the
// write position, the hash cache, the interned texts, the raw conversion
// tables and every frame record's label position, moves the sizes in the memory-use counter and
// frees the old buffer. Under the profiler mutex, with no label writer in flight.
char* MicroProfileAllocateLabelBuffer(uint32_t bytes);
void MicroProfileFreeLabelBuffer(char* base);
void MicroProfileReplaceLabelBuffer(char* base, uint32_t bytes);

// --- Extended entries --------------------------------------------------------------

// Writes an extended entry of `type` with the low 50 bits of `value`, the
// first 20 of `length` payload bytes and an optional text into the calling
// thread's log. `key` (may be null for 0): 0 copies the text into the
// label buffer; 0x1000000000000000 logs its address; 0xF000000000000000
// computes a key from the text and stores it back; any other value is the
// caller's key, under which the text is stored once. Nothing unless
// collecting or some group is active; a nested call on a thread that is
// writing one does nothing.
void MicroProfileLogExtended(uint32_t type, uint64_t value, const void* payload, uint32_t length,
                             const char* text, uint64_t* key);
// Encodes into `words` (room for 6); `textWord` non-zero is a prepared
// text word used as it is. Returns the number of words (1-6).
uint32_t MicroProfileEncodeExtended(uint64_t* words, uint32_t type, uint64_t value,
                                    const void* payload, uint32_t length, const char* text,
                                    uint64_t* key, uint64_t textWord);
// The position (or, for key 0x1000000000000000, the address) of a text
// interned under its key.
uint64_t MicroProfileInternExtendedString(const char* text, uint64_t* key);
// The 60-bit key of a text (0 for null).
uint64_t MicroProfileExtendedStringKey(const char* text);
void MicroProfileRegisterExtendedHandler(uint32_t type, MicroProfileExtendedDecoder decoder,
                                         void* userData);
// Whether the values of `type` are ticks (types 29 and 30).
bool MicroProfileExtendedIsTick(uint32_t type);
// Clears the decoder table (tests).
void MicroProfileResetExtendedHandlers();

// --- Raw-capture conversion (under the profiler mutex) ------------------------------

// Runs the type's decoder on the entry at *position of a log ring and
// writes it back, never longer than it was; writes its kind byte (and one
// 0x80 per payload group) at kinds[*kindOffset...]. False for a
// continuation word or an entry cut by `end`.
bool MicroProfileRewriteExtended(uint64_t* log, uint32_t capacity, uint32_t* position, uint32_t end,
                                 uint8_t* kinds, uint32_t* kindOffset);
// One header word and one word per payload group for the capture.
bool MicroProfileConvertExtended(const uint64_t* log, uint32_t capacity, uint32_t* position,
                                 uint32_t end, uint64_t* out, uint32_t* outCount,
                                 uint64_t baseTick);
// The entry's 16-bit values: the text reference, then bytes 8-9 per group.
bool MicroProfileConvertExtendedShorts(const uint64_t* log, uint32_t capacity, uint32_t* position,
                                       uint32_t end, uint16_t* out, uint32_t* outCount,
                                       uint32_t* plainTextCounter);
// The position or address of a text that is not interned.
bool MicroProfileExtendedPlainText(const uint64_t* log, uint32_t capacity, uint32_t position,
                                   uint32_t end, uint64_t* textPosition, bool* found);
// Decodes a converted entry; 0 unless the kind byte is above 128, else the
// number of words it used (groups + 1).
uint32_t MicroProfileDecodeConvertedExtended(uint8_t kind, const uint64_t* words,
                                             const uint16_t* shorts,
                                             const int64_t* plainTextOffsets,
                                             const int64_t* internedOffsets, const char* base,
                                             ZVT::Profiler::Core::ConvertedExtended* out);
const std::vector<const char*>& MicroProfileGetExtendedStringList();
void MicroProfileResetExtendedConversion();
void MicroProfileResetExtendedConversion(bool reserveForInterned);

// --- Meta counters -----------------------------------------------------------------

ZVT::Profiler::Core::MetaCounter* MicroProfileGetMetaCounters();  // 8 slots
int32_t MicroProfileMetaRegister(const char* name);
void MicroProfileEnableMeta(const char* name);
void MicroProfileDisableMeta(const char* name);
void MicroProfileSetEnableAllMeta(bool value);
bool MicroProfileGetEnableAllMeta();

// --- The interface's entry points (skipped under the kill switch) ---------------------

namespace ZVT::Profiler::Core {
void faceLabel(MicroProfileTimerToken token, const char* text);
void faceLabelFormatV(MicroProfileTimerToken token, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void faceLabelLiteral(MicroProfileTimerToken token, const char* text);
void faceSetUserTokenName(MicroProfileTimerToken token, const char* text);
void faceLogExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                     const char* text, uint64_t* key);
void faceRegisterExtendedHandler(uint8_t type, MicroProfileExtendedDecoder decoder, void* userData);
void faceLogPackedA(uint32_t id, uint8_t type, uint8_t flag, uint8_t extra, uint64_t payload);
void faceLogPackedB(uint32_t id, uint8_t type, uint8_t kind, uint32_t count, uint64_t payload);
void faceLogPackedC(uint32_t id, uint8_t type, uint8_t kind, uint8_t a, uint8_t b);
void faceLogPackedD(uint8_t type, bool flag, uint64_t payload);
}  // namespace ZVT::Profiler::Core
