/*
 * Keeps label texts in one byte ring shared by the threads and writes log entries that refer to
 * them. A text is stored first, which yields a position that only grows. The entry then carries
 * that position, and a reader turns it back into a pointer for as long as the ring has not written
 * over it. Extended entries add a typed value, a small payload and an optional text, and the
 * conversion functions turn them into compact words, shorts and kind bytes for a raw capture.
 * Interned texts, conversion tables, decoders and meta counters are shared state under the
 * profiler mutex, while the ring itself works with atomics.
 */
#include "profiler/core/labels.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/scope_entry.h"

// When set, literals are copied into the ring like other labels instead of being logged by
// address.
ZVT_FFLAG(MicroProfilerStoreLabelLiteralsInBuffer, false)
ZVT_FFLAG(MicroProfilerRefreshOldCachedLabels, false)
ZVT_FINT(MicroProfilerLabelCacheRefreshOldestPercent, 25)

namespace ZVT::Profiler::Core {
namespace {

// The label ring and its cache. The ring's bytes are written by any thread
// without a lock: a writer reserves its bytes with a compare-and-swap on
// the write position and publishes the text through the cache with
// release stores, so that a reader that finds it there sees it whole.
struct LabelRing {
  // Null until the first text is stored, and again after a replacement with a null buffer. Written
  // after `capacity` with a release store, so whoever loads it with acquire may read the capacity
  // relaxed.
  std::atomic<char*> base;
  std::atomic<uint32_t> capacity;  // of `base`, or what the next allocation takes
  // Written at every new text: a line of their own, so that those writes
  // do not take the buffer's address and the cache slots from other cores.
  alignas(64) std::atomic<uint64_t> writePosition;
  // The number the next stored text gets. It wraps at 65536, so the age of a number is taken as a
  // 16-bit difference. Masked, it also picks the element of `remembered`.
  std::atomic<uint16_t> sequence;
  // The sequence number of the text stored last under each hash value. It is only a hint: the
  // length and the bytes decide whether the text is the same.
  alignas(64) std::atomic<uint16_t> slots[kLabelCacheSlots];
  // Position | length << 56 of the texts stored last, by sequence.
  std::atomic<uint64_t> remembered[kLabelCacheRemembered];
};
constinit LabelRing gRing{};

// The decoders, by extended type, under the profiler mutex.
struct ExtendedRegistry {
  MicroProfileExtendedDecoder decoders[kExtendedTypes];
  void* userData[kExtendedTypes];
};
constinit ExtendedRegistry gRegistry{};

// A slot is free while its name is null. The slot number is also the counter's bit, offset by 8,
// in the requested column flags.
constinit MetaCounter gMeta[kMaxMetaCounters]{};

// What lives under the profiler mutex and needs construction: the texts
// interned under keys and the raw conversion's tables. Never destroyed:
// threads may log past static teardown.
struct KeyedTexts {
  // Key to ring position. A position of 0 records a store that failed, which the next call with
  // that key tries again.
  std::unordered_map<uint64_t, uint64_t> positions;
  std::deque<std::pair<uint64_t, uint64_t>> queue;  // oldest first
  // Whole text word, tag byte included, to the text's index in `conversionTexts`. The two grow and
  // are cleared together.
  std::unordered_map<uint64_t, uint32_t> conversionIndex;
  std::vector<const char*> conversionTexts;
};
KeyedTexts& keyedTexts() {
  static auto* texts = new KeyedTexts;
  return *texts;
}

// Set while the calling OS thread writes an extended entry, so that a call
// from inside (an allocation hook, a decoder) writes nothing.
thread_local bool t_writingExtended = false;

// Copies through memcpy because the address need not be aligned for a 64-bit load.
uint64_t load64(const char* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Longer texts are cut here, without counting the terminator. The result has to stay below 256,
// since `remembered` keeps it in the top 8 bits of a word.
uint32_t cappedLength(const char* text) {
  return static_cast<uint32_t>(strnlen(text, kLabelMaxLength));
}

// The slack comes on top of the capacity, and the accounting in memoryUsed adds and subtracts the
// same sum. Change one and the other must follow.
char* allocateLabelBytes(uint32_t bytes) {
  return static_cast<char*>(Memory::allocateZeroed(1, size_t{bytes} + kLabelBufferSlack));
}

// The capacity can be set while there is no buffer, so this answers both for a live ring and for
// the one a first text would allocate.
uint32_t capacityInForce() {
  const uint32_t capacity = gRing.capacity.load(std::memory_order_acquire);
  return capacity != 0 ? capacity : kLabelBufferDefaultBytes;
}

// The buffer, allocated on first use.
char* labelBase() {
  char* base = gRing.base.load(std::memory_order_acquire);
  if (base != nullptr) return base;
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Another thread may have allocated between the first check and the lock, so the pointer is read
  // again; without this a second buffer would replace the first and lose its texts.
  base = gRing.base.load(std::memory_order_relaxed);
  if (base != nullptr) return base;
  const uint32_t capacity = capacityInForce();
  base = allocateLabelBytes(capacity);
  if (base == nullptr) return nullptr;
  MicroProfileGetState()->memoryUsed.fetch_add(capacity + kLabelBufferSlack,
                                               std::memory_order_relaxed);
  // Must come before the release store of the base: a writer that sees the base reads the capacity
  // relaxed and divides by it or masks with it.
  gRing.capacity.store(capacity, std::memory_order_relaxed);
  gRing.base.store(base, std::memory_order_release);
  return base;
}

constexpr uint32_t kRememberedLengthShift = 56;
constexpr uint64_t kRememberedPositionMask = (uint64_t{1} << kRememberedLengthShift) - 1;

// A position's byte in the ring: the capacity is a power of two unless the
// memory target sized it otherwise, and a mask costs far less than a
// division.
uint64_t ringOffset(uint64_t position, uint64_t capacity) {
  // With a capacity of 1024, position 1030 lies at 1030 & 1023 = 6. With a capacity of 1000 the
  // mask would be wrong, and 1030 % 1000 = 30 is used.
  return (capacity & (capacity - 1)) == 0 ? position & (capacity - 1) : position % capacity;
}

// A cached copy in the oldest part of the ring is stored again, so that a
// text in frequent use does not fall out of the ring.
bool isStale(uint64_t position, uint64_t write, uint64_t capacity) {
  if (!Flag::areFlagsLoaded() || position >= write || capacity == 0 ||
      !FFlag::MicroProfilerRefreshOldCachedLabels.get()) {
    return false;
  }
  // A setting of zero or less counts as 25 and one above 100 as 100. With 25 percent and a
  // capacity of 1000, a text is stale once the write position is 750 or more bytes past it.
  int32_t percent = FInt::MicroProfilerLabelCacheRefreshOldestPercent.get();
  percent = percent > 0 ? (percent < 100 ? percent : 100) : 25;
  // The share would be less than one byte, so nothing counts as old.
  if (capacity * static_cast<uint64_t>(percent) < 100) return false;
  return write - position >= capacity - capacity * static_cast<uint64_t>(percent) / 100;
}

}  // namespace

// Hashes up to three 8-byte samples: the start, a stretch about a third of the way in and the end.
// For length 30 they begin at 0, 8 and 22. From length 9 on, each sample lies inside the text, and
// shorter texts are padded with zeros. The shift leaves 13 bits, so the result is at most 8191 and
// `slots` needs at least that many plus one. Different texts may share a slot, since the caller
// compares the bytes.
uint32_t labelCacheSlot(const char* text, uint32_t length) {
  char head[8] = {};
  std::memcpy(head, text, length < 8 ? length : 8);
  uint64_t key = load64(head);
  if (length > 8) {
    key += load64(text + ((length * 171) >> 9) - 2);
    key += load64(text + length - 8);
  }
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 51);
}

}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

// --- The label buffer --------------------------------------------------------------

uint64_t MicroProfileRingAlign(uint64_t position, uint64_t length, uint64_t capacity) {
  if (length == 0 || length - 1 >= capacity) return 0;
  uint64_t start = position != 0 ? position : 1;
  if (capacity - start % capacity < length) start += capacity - start % capacity;
  return start;
}

// Returns the position of an equal text still in the ring, or else copies the text in and returns
// the new position. 0 means that there is no buffer or no room for the text. Callers hold off a
// buffer replacement for the duration, as the base is read once and used to the end.
uint64_t MicroProfileStoreLabelText(const char* text) {
  if (text == nullptr) text = "";
  char* base = labelBase();
  if (base == nullptr) return 0;
  const uint64_t capacity = gRing.capacity.load(std::memory_order_relaxed);
  const uint32_t length = cappedLength(text);
  const uint32_t slot = labelCacheSlot(text, length);

  // A hit must be the whole text: comparing only its first `length` bytes
  // would give "hello" the position of a cached "hello world". The cache
  // keeps each text's length, so the comparison reads only the cached
  // text's own bytes and terminator, never bytes past it that another
  // thread may be writing.
  const uint16_t sequence = gRing.slots[slot].load(std::memory_order_acquire);
  const uint16_t counter = gRing.sequence.load(std::memory_order_relaxed);
  // The subtraction is cut to 16 bits so that it survives the wrap: a counter of 3 and a sequence
  // of 65534 are 5 apart. Beyond the limit, the element of `remembered` has been reused by a newer
  // text.
  if (static_cast<uint16_t>(counter - sequence) <= kLabelCacheRemembered) {
    const uint64_t remembered =
        gRing.remembered[sequence & (kLabelCacheRemembered - 1)].load(std::memory_order_acquire);
    const uint64_t position = remembered & kRememberedPositionMask;
    const uint64_t write = gRing.writePosition.load(std::memory_order_relaxed);
    // Position 0 is an element that was never filled. A text more than one capacity behind the
    // write position has lost bytes to newer ones and must not be handed out.
    if (position != 0 && (remembered >> kRememberedLengthShift) == length &&
        write - position <= capacity) {
      const char* cached = base + ringOffset(position, capacity);
      if (std::memcmp(cached, text, length) == 0 && cached[length] == '\0' &&
          !isStale(position, write, capacity)) {
        return position;
      }
    }
  }

  // Reserves the text and its terminator in one step. A failed exchange reloads `write`, so the
  // start is worked out again from the new position, including a fresh skip over the ring's end.
  // Bytes skipped there stay unused.
  uint64_t write = gRing.writePosition.load(std::memory_order_relaxed);
  uint64_t start = 0;
  do {
    start = MicroProfileRingAlign(write, length + 1, capacity);
    if (start == 0) return 0;
  } while (!gRing.writePosition.compare_exchange_weak(write, start + length + 1,
                                                      std::memory_order_relaxed));
  char* out = base + ringOffset(start, capacity);
  std::memcpy(out, text, length);
  out[length] = '\0';
  // The sequence number is taken only once the text is complete. `remembered` is then published
  // before the slot, so a reader led by the slot to this number finds the position already there.
  const uint16_t mine = gRing.sequence.fetch_add(1, std::memory_order_relaxed);
  gRing.remembered[mine & (kLabelCacheRemembered - 1)].store(
      start | uint64_t{length} << kRememberedLengthShift, std::memory_order_release);
  gRing.slots[slot].store(mine, std::memory_order_release);
  return start;
}

uint32_t MicroProfileGetLabelBufferSize() { return capacityInForce(); }

// Turns an entry's value back into text: an address for a literal, else a ring position. With a
// capacity of 1000 and a write position of 1500, position 400 is 1100 bytes back and gives null,
// while 600 is 900 back and still resolves. A position ahead of the write position wraps to a huge
// difference and gives null too. The pointer holds only until the ring writes over those bytes or
// the buffer is replaced.
const char* MicroProfileResolveLabel(uint32_t kind, uint64_t value) {
  if (kind == kEntryTypeLabelLiteral) return reinterpret_cast<const char*>(value);
  const char* base = gRing.base.load(std::memory_order_acquire);
  const uint64_t capacity = gRing.capacity.load(std::memory_order_relaxed);
  if (base == nullptr || capacity == 0) return nullptr;
  if (gRing.writePosition.load(std::memory_order_relaxed) - value > capacity) return nullptr;
  return base + ringOffset(value, capacity);
}

uint64_t MicroProfileGetLabelWritePosition() {
  return gRing.writePosition.load(std::memory_order_relaxed);
}

bool MicroProfileLabelBufferExists() {
  return gRing.base.load(std::memory_order_acquire) != nullptr;
}

const char* MicroProfileGetLabelBufferBase() { return gRing.base.load(std::memory_order_acquire); }

// Gives 0 while no buffer is allocated, where MicroProfileGetLabelBufferSize gives the size the
// first allocation would have.
uint32_t MicroProfileLabelBufferBytes() {
  return MicroProfileLabelBufferExists() ? gRing.capacity.load(std::memory_order_relaxed) : 0;
}

char* MicroProfileAllocateLabelBuffer(uint32_t bytes) { return allocateLabelBytes(bytes); }

void MicroProfileFreeLabelBuffer(char* base) { ZVT::Memory::deallocate(base); }

// Takes ownership of `base`, which has to come from MicroProfileAllocateLabelBuffer with the same
// `bytes`, and frees the old buffer. A null `base` leaves the ring without a buffer, and the next
// text allocates one of `bytes` bytes, or of the default size when `bytes` is 0. No label writer
// may be active, because a writer would go on copying into freed memory.
void MicroProfileReplaceLabelBuffer(char* base, uint32_t bytes) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileState* s = MicroProfileGetState();
  char* old = gRing.base.load(std::memory_order_relaxed);
  const uint32_t oldBytes = gRing.capacity.load(std::memory_order_relaxed);
  // Positions start over, so whatever holds an old one must be emptied along with it: the cache,
  // the interned texts and the frames' label positions. Any left behind would resolve to unrelated
  // text in the new ring.
  gRing.writePosition.store(0, std::memory_order_relaxed);
  for (auto& slot : gRing.slots) slot.store(0, std::memory_order_relaxed);
  for (auto& position : gRing.remembered) position.store(0, std::memory_order_relaxed);
  gRing.sequence.store(0, std::memory_order_relaxed);
  KeyedTexts& texts = keyedTexts();
  texts.positions.clear();
  texts.queue.clear();
  // The conversion tables hold pointers into the old buffer, so they go before it is freed.
  MicroProfileResetExtendedConversion();
  FrameState& frames = MicroProfileFrames();
  for (FrameRecord& frame : frames.frames) frame.labelPosition = 0;
  gRing.capacity.store(bytes, std::memory_order_relaxed);
  gRing.base.store(base, std::memory_order_release);
  if (base != nullptr)
    s->memoryUsed.fetch_add(bytes + kLabelBufferSlack, std::memory_order_relaxed);
  if (old != nullptr) {
    s->memoryUsed.fetch_sub(oldBytes + kLabelBufferSlack, std::memory_order_relaxed);
    ZVT::Memory::deallocate(old);
  }
}

// --- Labels ------------------------------------------------------------------------

namespace {

bool groupActive(MicroProfileTimerToken token) {
  return (tokenGroupMask(token) &
          MicroProfileGetState()->activeGroupMask.load(std::memory_order_relaxed)) != 0;
}

bool isGpuToken(MicroProfileTimerToken token) {
  return (tokenGroupMask(token) &
          MicroProfileGetState()->gpuGroupMask.load(std::memory_order_relaxed)) != 0;
}

bool collecting() {
  return MicroProfileGetState()->collecting.load(std::memory_order_relaxed) != 0;
}

// Announces a writer of label texts for its life, so that the memory
// target does not replace the label buffer under it; a writer that is not
// admitted (a resize runs) drops its text.
class LabelWriter {
 public:
  // Admission is remembered because leaving must match a successful enter. Copying is ruled out
  // for the same reason: a copy would leave a second time.
  LabelWriter() : admitted_(MicroProfileLabelWriterEnter()) {}
  ~LabelWriter() {
    if (admitted_) MicroProfileLabelWriterLeave();
  }
  LabelWriter(const LabelWriter&) = delete;
  LabelWriter& operator=(const LabelWriter&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// Writes a type-3 entry with timer field `timerField` for a text.
void writeLabel(MicroProfileTimerToken token, uint64_t timerField, const char* text) {
  ZVT::Memory::CategoryScope category(ZVT::Profiler::profilerMemoryCategory());
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  // Paused: not even the text is stored.
  if (log == nullptr || !collecting()) return;
  // Declared before the text is stored and alive until the entry is written, so the position in
  // the entry belongs to the buffer in force. Storing before this point could race with the
  // release of the old buffer.
  LabelWriter writer;
  if (!writer.admitted()) return;
  const uint64_t entry =
      makeLogEntry(kEntryTypeLabel, timerField, MicroProfileStoreLabelText(text));
  MicroProfileLogPut(isGpuToken(token) ? MicroProfileGetGpuLog() : log, entry);
}

}  // namespace

void MicroProfileLabel(MicroProfileTimerToken token, const char* text) {
  if (groupActive(token)) MicroProfileLabelCached(token, text);
}

// Leaves out the group check, which MicroProfileLabel and the formatting and literal variants make
// before they call it. The timer field is the timer's index plus one.
void MicroProfileLabelCached(MicroProfileTimerToken token, const char* text) {
  writeLabel(token, tokenTimerIndex(token) + 1, text);
}

void MicroProfileLabelFormatV(MicroProfileTimerToken token, const char* format, va_list args) {
  if (!groupActive(token)) return;
  // Holds the longest text the ring keeps plus its terminator, so vsnprintf cuts at the same
  // length as cappedLength. Nothing is formatted when the token's groups are inactive.
  char text[kLabelMaxLength + 1];
  std::vsnprintf(text, sizeof text, format, args);
  text[kLabelMaxLength] = '\0';
  MicroProfileLabelCached(token, text);
}

void MicroProfileLabelFormat(MicroProfileTimerToken token, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MicroProfileLabelFormatV(token, format, args);
  va_end(args);
}

// Logs the address and not the characters, so the text must stay alive and unchanged for as long
// as the entry can be read. With the flag set, the text is copied into the ring and this no longer
// matters.
void MicroProfileLabelLiteral(MicroProfileTimerToken token, const char* text) {
  if (!groupActive(token)) return;
  if (::Flag::areFlagsLoaded() && FFlag::MicroProfilerStoreLabelLiteralsInBuffer.get()) {
    MicroProfileLabelCached(token, text);
    return;
  }
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  const bool gpu = isGpuToken(token);
  // A GPU token can do without the thread's own log, since its entry goes to the GPU log.
  if ((log == nullptr && !gpu) || !collecting()) return;
  const uint64_t address = reinterpret_cast<uintptr_t>(text);
  // The address has to fit in 48 bits. One with higher bits set is logged as 0 rather than cut to
  // an address that points elsewhere.
  const uint64_t entry = makeLogEntry(kEntryTypeLabelLiteral, tokenTimerIndex(token) + 1,
                                      address >> 48 == 0 ? address : 0);
  MicroProfileLogPut(gpu ? MicroProfileGetGpuLog() : log, entry);
}

// Logs the name as a label and then renames the timer itself, but only while its name still begins
// with kUserTokenPrefix. A second call therefore logs its text and leaves the timer's name alone,
// unless the first name also began with the prefix. A null text logs an empty label and renames
// nothing.
void MicroProfileSetUserTokenName(MicroProfileTimerToken token, const char* text) {
  if (!groupActive(token)) return;
  // The entry's timer field is 1: the token with its low 16 bits cleared.
  writeLabel(token, ((token & ~uint64_t{0xFFFF}) + 1) & 0x1FFF, text);
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileState* s = MicroProfileGetState();
  const uint32_t index = tokenTimerIndex(token);
  if (text == nullptr || index >= s->timerCount) return;
  TimerInfo& timer = s->timers[index];
  if (std::strncmp(timer.name, kUserTokenPrefix, sizeof kUserTokenPrefix - 1) != 0) return;
  const size_t length = strnlen(text, kNameMaxLength);
  std::memcpy(timer.name, text, length);
  timer.name[length] = '\0';
  timer.nameLength = static_cast<uint32_t>(length);
  timer.placeholder = 0;
  // Counted after the name, its length and the placeholder mark are in place, still under the
  // mutex.
  s->timerNameGeneration.fetch_add(1, std::memory_order_relaxed);
}

// --- Extended entries --------------------------------------------------------------

namespace {

// The top byte tags a word that follows the header. Payload and copied text share a tag, so they
// are told apart by place: the text word is the last one, present only when the header's text bit
// is set.
constexpr uint64_t kPayloadWordTop = uint64_t{0xDC} << 56;
constexpr uint64_t kTextWordCopied = uint64_t{0xDC} << 56;
constexpr uint64_t kTextWordInterned = uint64_t{0xDE} << 56;
constexpr uint64_t kTextWordAddress = uint64_t{0xDF} << 56;
constexpr uint64_t kLow48 = 0xFFFFFFFFFFFF;

// A group is 10 bytes in two words, so 10 bytes take one group and 11 take two. Lengths above two
// groups have to be capped before the call.
uint32_t payloadGroups(uint32_t length) { return length == 0 ? 0 : (length <= 10 ? 1 : 2); }

// The text a text word names, and whether it was interned.
const char* textOfWord(uint64_t word, bool* interned) {
  const uint64_t top = word >> 56;
  *interned = top == 0xDE;
  return MicroProfileResolveLabel(top == 0xDF ? kEntryTypeLabelLiteral : kEntryTypeLabel,
                                  word & kLow48);
}

// The words of the entry at `position`, when all lie before `end`.
bool gatherEntry(const uint64_t* log, uint32_t capacity, uint32_t position, uint32_t end,
                 uint64_t* words, uint32_t* count) {
  // Reaching `end` means there is nothing more to read, so the capacity check and this one come
  // before the header is touched.
  if (capacity == 0 || position == end) return false;
  const uint64_t header = log[position];
  if (!isExtendedHeader(header)) return false;
  const uint32_t n = extendedWordCount(header);
  for (uint32_t i = 0; i < n; ++i) {
    // An entry may run over the end of the log and go on at its start. If `end` turns up inside
    // it, only part of the entry is there and the whole of it is refused.
    const uint32_t at = (position + i) % capacity;
    if (i > 0 && at == end) return false;
    words[i] = log[at];
  }
  *count = n;
  return true;
}

// Payload bytes (10 per group) of gathered words.
uint32_t payloadOf(const uint64_t* words, uint8_t (&payload)[kExtendedMaxPayload]) {
  // The exact length is not kept in the entry: a payload of 12 bytes comes back as 20, the rest
  // zero. Byte 7 is found in the second payload word, shifted by 16.
  const uint32_t length = 10 * extendedPayloadGroups(words[0]);
  for (uint32_t at = 0; at < length && at < kExtendedMaxPayload; ++at) {
    payload[at] = static_cast<uint8_t>(words[1 + at / 5] >> (8 * (at % 5)));
  }
  return length < kExtendedMaxPayload ? length : kExtendedMaxPayload;
}

}  // namespace

uint64_t MicroProfileExtendedStringKey(const char* text) {
  if (text == nullptr) return 0;
  uint64_t h = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Each character is folded into the running value. Characters are widened with their sign, so
    // a byte above 127 gives another key where char is unsigned.
    h ^= (h << 6) + (h >> 2) + 0x9E3779B9 + static_cast<uint64_t>(static_cast<int64_t>(*p));
  }
  return h & 0x0FFFFFFFFFFFFFFF;
}

// The key chooses how the text is kept. With no key or the copy key it is stored afresh or found
// in the cache, and with the address key its pointer is returned instead of a position. With the
// compute key the hash is written back, which spares the next call the hashing. Any other key
// stands for the text by itself: while the first text under it is in the ring, a different text
// with the same key gets the first one's position.
uint64_t MicroProfileInternExtendedString(const char* text, uint64_t* key) {
  uint64_t k = key != nullptr ? *key : kExtendedKeyCopy;
  if (k == kExtendedKeyCopy) return MicroProfileStoreLabelText(text);
  if (k == kExtendedKeyAddress) return reinterpret_cast<uintptr_t>(text);
  if (k == kExtendedKeyCompute) {
    k = MicroProfileExtendedStringKey(text);
    if (key != nullptr) *key = k;
  }
  // Held across the store below, which may take the same mutex again to allocate the buffer, so
  // the mutex has to be recursive.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  KeyedTexts& texts = keyedTexts();
  const auto found = texts.positions.find(k);
  if (found != texts.positions.end()) {
    // The ring may have written over the text since. It is then stored again under the same key,
    // and the queue keeps the old position, which the eviction below makes use of.
    if (found->second != 0 && MicroProfileResolveLabel(kEntryTypeLabel, found->second) != nullptr) {
      return found->second;
    }
    found->second = MicroProfileStoreLabelText(text);
    return found->second;
  }
  // Makes room by dropping the oldest key whose text was not stored again. If a key was queued
  // with position 100 and now has 5000, it goes to the back as 5000 and the next oldest is looked
  // at. On a second visit the positions agree, so the loop ends.
  while (texts.positions.size() >= kInternedTextCapacity && !texts.queue.empty()) {
    const auto [oldKey, oldPosition] = texts.queue.front();
    texts.queue.pop_front();
    const auto cached = texts.positions.find(oldKey);
    if (cached == texts.positions.end()) continue;
    if (cached->second == oldPosition) {
      texts.positions.erase(cached);
    } else {
      texts.queue.emplace_back(oldKey, cached->second);
    }
  }
  const uint64_t position = MicroProfileStoreLabelText(text);
  texts.positions.emplace(k, position);
  texts.queue.emplace_back(k, position);
  return position;
}

// Builds the entry in `words`, which needs room for a header, up to four payload words and a text
// word, and returns how many were used. Eight payload bytes with a text give 4: the header, bytes
// 0 to 4, bytes 5 to 7, the text. A `textWord` other than 0 is used as it stands, and `text` and
// `key` are then ignored.
uint32_t MicroProfileEncodeExtended(uint64_t* words, uint32_t type, uint64_t value,
                                    const void* payload, uint32_t length, const char* text,
                                    uint64_t* key, uint64_t textWord) {
  if (payload == nullptr) length = 0;
  if (length > kExtendedMaxPayload) length = kExtendedMaxPayload;
  const uint32_t groups = payloadGroups(length);
  const bool hasText = textWord != 0 || text != nullptr;
  // From the top: 3 bits of entry type, the text bit, 2 bits of group count, 8 bits of extended
  // type and 50 bits of value. Higher bits of the value are cut off so that they do not spill into
  // the type.
  words[0] = (kEntryTypeExtended << 61) | (uint64_t{hasText} << 60) | (uint64_t{groups} << 58) |
             (uint64_t{type & 0xFF} << 50) | (value & 0x3FFFFFFFFFFFF);
  uint32_t count = 1;
  const auto* bytes = static_cast<const uint8_t*>(payload);
  for (uint32_t w = 0; w < 2 * groups; ++w) {
    uint64_t word = kPayloadWordTop;
    for (uint32_t b = 0; b < 5 && w * 5 + b < length; ++b) {
      word |= uint64_t{bytes[w * 5 + b]} << (8 * b);
    }
    words[count++] = word;
  }
  if (textWord != 0) {
    words[count++] = textWord;
  } else if (text != nullptr) {
    // Read before the call, which replaces a compute key by the hash. The tag depends on what the
    // caller passed in.
    const uint64_t k = key != nullptr ? *key : kExtendedKeyCopy;
    const uint64_t position = MicroProfileInternExtendedString(text, key);
    const uint64_t top = k == kExtendedKeyAddress
                             ? kTextWordAddress
                             : (k == kExtendedKeyCopy ? kTextWordCopied : kTextWordInterned);
    words[count++] = top | (position & kLow48);
  }
  return count;
}

// Writes one extended entry to the calling thread's log, or nothing at all when collection is off,
// the thread has no log, or the call comes from inside another extended write. `key` may be
// updated, as MicroProfileInternExtendedString describes.
void MicroProfileLogExtended(uint32_t type, uint64_t value, const void* payload, uint32_t length,
                             const char* text, uint64_t* key) {
  // Entries are written only while collecting, whatever the groups.
  if (!collecting()) return;
  ZVT::Memory::CategoryScope category(ZVT::Profiler::profilerMemoryCategory());
  MicroProfileThreadLog* log = MicroProfileGetCurrentThreadLog();
  if (log == nullptr || t_writingExtended) return;
  // Only a text that goes into the label buffer needs the buffer to stay.
  std::optional<LabelWriter> writer;
  if (text != nullptr && (key == nullptr || *key != kExtendedKeyAddress)) {
    writer.emplace();
    if (!writer->admitted()) return;
  }
  // Set around both the encoding, which may allocate, and the log write. A nested entry in between
  // would land in the middle of this one's work.
  t_writingExtended = true;
  uint64_t words[kExtendedMaxWords];
  const uint32_t count =
      MicroProfileEncodeExtended(words, type, value, payload, length, text, key, 0);
  MicroProfileLogPutWords(log, words, count);
  t_writingExtended = false;
}

// A null decoder removes the one registered for the type, and types out of range are ignored.
// `userData` is handed back to the decoder during conversion, so it must live until it is replaced
// or reset.
void MicroProfileRegisterExtendedHandler(uint32_t type, MicroProfileExtendedDecoder decoder,
                                         void* userData) {
  if (type >= kExtendedTypes) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  gRegistry.decoders[type] = decoder;
  gRegistry.userData[type] = userData;
}

bool MicroProfileExtendedIsTick(uint32_t type) { return type == 29 || type == 30; }

void MicroProfileResetExtendedHandlers() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  for (uint32_t type = 0; type < kExtendedTypes; ++type) {
    gRegistry.decoders[type] = nullptr;
    gRegistry.userData[type] = nullptr;
  }
}

// --- Raw-capture conversion --------------------------------------------------------

bool MicroProfileRewriteExtended(uint64_t* log, uint32_t capacity, uint32_t* position, uint32_t end,
                                 uint8_t* kinds, uint32_t* kindOffset) {
  // Runs the type's decoder on one entry, writes the result back into the log and emits the kind
  // bytes. The two convert functions read the log, so they see the decoder's changes only if they
  // run after this. An incomplete entry returns false, with the position and the output untouched.
  uint64_t words[kExtendedMaxWords];
  uint32_t count = 0;
  if (!gatherEntry(log, capacity, *position, end, words, &count)) return false;
  const uint32_t type = extendedType(words[0]);
  const uint32_t groups = extendedPayloadGroups(words[0]);
  if (gRegistry.decoders[type] != nullptr) {
    uint64_t value = extendedValue(words[0]);
    uint8_t payload[kExtendedMaxPayload] = {};
    const uint32_t length = payloadOf(words, payload);
    const bool hadText = extendedHasText(words[0]);
    const uint64_t oldTextWord = hadText ? words[count - 1] : 0;
    bool interned = false;
    const char* const before = hadText ? textOfWord(oldTextWord, &interned) : nullptr;
    const char* text = before;
    gRegistry.decoders[type](gRegistry.userData[type], type, &value, payload, length, &text,
                             interned);
    // The entry is rewritten in its own words: a text given to an entry
    // that had none would need one more, which belongs to the next entry,
    // so such a text is dropped.
    uint64_t textWord = oldTextWord;
    // The word holds the decoder's pointer itself, so the new text must outlive the conversion. A
    // null from the decoder becomes an empty text, which keeps the entry at its number of words.
    if (hadText && text != before) {
      textWord =
          kTextWordAddress | (reinterpret_cast<uintptr_t>(text != nullptr ? text : "") & kLow48);
    }
    uint64_t rewritten[kExtendedMaxWords];
    const uint32_t n = MicroProfileEncodeExtended(rewritten, type, value, payload, length, nullptr,
                                                  nullptr, textWord);
    for (uint32_t i = 0; i < n && i < count; ++i) log[(*position + i) % capacity] = rewritten[i];
  }
  // Type 5 gives 133, and types from 127 up share 255. The filler byte per payload group keeps the
  // kinds in step with the words and shorts, of which the convert functions emit one for the
  // header and one per group.
  kinds[(*kindOffset)++] = static_cast<uint8_t>(type < 127 ? (type | 0x80) : 255);
  for (uint32_t g = 0; g < groups; ++g) kinds[(*kindOffset)++] = 0x80;
  *position = (*position + count) % capacity;
  return true;
}

// Emits the 64-bit half of an entry: a header with the text's table number, the group count and
// the value, then the first 8 bytes of each payload group. MicroProfileConvertExtendedShorts emits
// the rest. The type is left out, as the kind byte carries it.
bool MicroProfileConvertExtended(const uint64_t* log, uint32_t capacity, uint32_t* position,
                                 uint32_t end, uint64_t* out, uint32_t* outCount,
                                 uint64_t baseTick) {
  uint64_t words[kExtendedMaxWords];
  uint32_t count = 0;
  if (!gatherEntry(log, capacity, *position, end, words, &count)) return false;
  const uint64_t header = words[0];
  const uint32_t groups = extendedPayloadGroups(header);
  uint64_t value = extendedValue(header);
  if (MicroProfileExtendedIsTick(extendedType(header))) {
    // Makes a tick relative to the base as a signed 48-bit difference, so a counter that wrapped
    // still comes out right: a tick of 5 with a base of 2^48 - 3 gives 8. A tick before the base
    // becomes negative and is masked to the 50 bits of the value field.
    const int64_t difference = static_cast<int64_t>((value - baseTick) << 16) >> 16;
    value = static_cast<uint64_t>(difference) & 0x3FFFFFFFFFFFF;
  }
  uint64_t reference = 0;
  if (extendedHasText(header) && (words[count - 1] >> 56) == 0xDE) {
    KeyedTexts& texts = keyedTexts();
    // The first sight of an interned text gives it the next index, and its pointer must be pushed
    // at once, since the index is the vector's size at that moment.
    const auto [at, inserted] = texts.conversionIndex.try_emplace(
        words[count - 1], static_cast<uint32_t>(texts.conversionTexts.size()));
    if (inserted) {
      bool interned = false;
      const char* text = textOfWord(words[count - 1], &interned);
      texts.conversionTexts.push_back(text != nullptr ? text : "");
    }
    // Tables hold 65536 texts and are numbered from 1, with 0 meaning a plain text or none. Index
    // 70000 is in table 2, and the short beside it carries 70000 - 65536 + 1 = 4465.
    reference = (uint64_t{(at->second >> 16) + 1}) << 60;
  }
  out[(*outCount)++] = reference | (uint64_t{groups} << 58) | value;
  for (uint32_t g = 0; g < groups; ++g) {
    // Bytes 0 to 4 come from the first word, with its tag masked off. The shift puts bytes 5 to 7
    // above them and pushes the rest out of the word.
    out[(*outCount)++] = (words[1 + 2 * g] & 0x3FFFFFFFFFFFF) | (words[2 + 2 * g] << 40);
  }
  *position = (*position + count) % capacity;
  return true;
}

bool MicroProfileConvertExtendedShorts(const uint64_t* log, uint32_t capacity, uint32_t* position,
                                       uint32_t end, uint16_t* out, uint32_t* outCount,
                                       uint32_t* plainTextCounter) {
  uint64_t words[kExtendedMaxWords];
  uint32_t count = 0;
  if (!gatherEntry(log, capacity, *position, end, words, &count)) return false;
  const uint64_t header = words[0];
  uint16_t reference = 0;
  if (extendedHasText(header)) {
    const uint64_t textWord = words[count - 1];
    if ((textWord >> 56) == 0xDE) {
      const KeyedTexts& texts = keyedTexts();
      const auto at = texts.conversionIndex.find(textWord);
      // MicroProfileConvertExtended fills this index, so it has to handle the entry first. A word
      // that is not found gets reference 1.
      reference =
          at != texts.conversionIndex.end() ? static_cast<uint16_t>((at->second & 0xFFFF) + 1) : 1;
    } else {
      // Plain texts are numbered in the order they are met, from the caller's counter plus one.
      // The table of offsets given to the decoder must follow that same order.
      reference = static_cast<uint16_t>(++*plainTextCounter);
    }
  }
  out[(*outCount)++] = reference;
  for (uint32_t g = 0; g < extendedPayloadGroups(header); ++g) {
    // Bytes 8 and 9 of the group, which did not fit in the 64-bit word.
    out[(*outCount)++] = static_cast<uint16_t>(words[2 + 2 * g] >> 24);
  }
  *position = (*position + count) % capacity;
  return true;
}

// Fetches a copied or address text without moving the position. The result says whether the entry
// was complete, and `found` whether it has such a text, so an entry with an interned text returns
// true with `found` false. The output is the low 48 bits of the text word, be it a ring position
// or an address.
bool MicroProfileExtendedPlainText(const uint64_t* log, uint32_t capacity, uint32_t position,
                                   uint32_t end, uint64_t* textPosition, bool* found) {
  uint64_t words[kExtendedMaxWords];
  uint32_t count = 0;
  *found = false;
  if (!gatherEntry(log, capacity, position, end, words, &count)) return false;
  if (!extendedHasText(words[0]) || (words[count - 1] >> 56) == 0xDE) return true;
  *textPosition = words[count - 1] & kLow48;
  *found = true;
  return true;
}

// Reverses the two convert functions for one entry and returns how many words, and as many shorts,
// it took up. 0 means that the kind does not start a readable entry or that the group count is not
// one the encoder writes.
uint32_t MicroProfileDecodeConvertedExtended(uint8_t kind, const uint64_t* words,
                                             const uint16_t* shorts,
                                             const int64_t* plainTextOffsets,
                                             const int64_t* internedOffsets, const char* base,
                                             ConvertedExtended* out) {
  if (kind <= 128) return 0;
  const uint64_t header = words[0];
  const uint32_t groups = static_cast<uint32_t>((header >> 58) & 3);
  if (groups > 2) return 0;
  out->type = kind & 0x7F;
  out->value = header & 0x3FFFFFFFFFFFF;
  out->payloadLength = 10 * groups;
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t b = 0; b < 8; ++b)
      out->payload[g * 10 + b] = static_cast<uint8_t>(words[1 + g] >> (8 * b));
    out->payload[g * 10 + 8] = static_cast<uint8_t>(shorts[1 + g]);
    out->payload[g * 10 + 9] = static_cast<uint8_t>(shorts[1 + g] >> 8);
  }
  out->text = nullptr;
  const uint16_t reference = shorts[0];
  if (reference != 0) {
    const uint64_t table = header >> 60;
    // Table 2 with reference 4465 leads back to index 65536 + 4465 - 1 = 70000. A negative offset
    // marks a text that is not available, and the entry then decodes with a null text.
    const int64_t offset = table == 0 ? plainTextOffsets[reference - 1]
                                      : internedOffsets[(table - 1) * 65536 + reference - 1];
    if (offset >= 0) out->text = base + offset;
  }
  return groups + 1;
}

// Ordered by the index the references are built from. The pointers lead into the ring or to a
// decoder's own text, and a reset empties the list.
const std::vector<const char*>& MicroProfileGetExtendedStringList() {
  return keyedTexts().conversionTexts;
}

void MicroProfileResetExtendedConversion() { MicroProfileResetExtendedConversion(false); }

// Takes no lock, so the caller has to hold the profiler mutex. It must run between conversions, as
// references from before a reset no longer match the tables.
void MicroProfileResetExtendedConversion(bool reserveForInterned) {
  KeyedTexts& texts = keyedTexts();
  auto& index = texts.conversionIndex;
  // Swaps in a fresh map when the old one is mostly empty, since clear() usually keeps the
  // buckets. With 100 entries in 1024 buckets, 400 is below 1024 and the memory is given back.
  if (index.bucket_count() > 64 && index.size() * 4 < index.bucket_count()) {
    std::unordered_map<uint64_t, uint32_t>().swap(index);
  } else {
    index.clear();
  }
  texts.conversionTexts.clear();
  if (reserveForInterned) texts.conversionTexts.reserve(texts.positions.size());
}

// --- Meta counters -----------------------------------------------------------------

MetaCounter* MicroProfileGetMetaCounters() { return gMeta; }

// Returns the slot of a name, claiming a free one if needed, or -1 for a null name or a full
// table. The name is matched without regard to case. Only the pointer is kept, so the string must
// outlive the counter.
int32_t MicroProfileMetaRegister(const char* name) {
  if (name == nullptr) return -1;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // All slots are searched for the name before a free one is claimed, so that a name does not get
  // two slots.
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
    if (gMeta[i].name != nullptr && strcasecmp(gMeta[i].name, name) == 0)
      return static_cast<int32_t>(i);
  }
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
    if (gMeta[i].name == nullptr) {
      gMeta[i].name = name;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

namespace {
// Looks a name up without claiming a slot, so enabling an unknown counter does nothing. Called
// with the profiler mutex held.
int32_t findMeta(const char* name) {
  if (name == nullptr) return -1;
  for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
    if (gMeta[i].name != nullptr && strcasecmp(gMeta[i].name, name) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}
}  // namespace

void MicroProfileEnableMeta(const char* name) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const int32_t slot = findMeta(name);
  // The counters' bits start at 8, so slot 2 is bit 10. The flags are 32 bits wide, which leaves
  // room for 24 slots at most.
  if (slot >= 0) MicroProfileGetState()->requestedColumnFlags.fetch_or(1u << (8 + slot));
}

void MicroProfileDisableMeta(const char* name) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const int32_t slot = findMeta(name);
  if (slot >= 0) MicroProfileGetState()->requestedColumnFlags.fetch_and(~(1u << (8 + slot)));
}

void MicroProfileSetEnableAllMeta(bool value) {
  MicroProfileGetState()->allMeta.store(value ? 1 : 0, std::memory_order_relaxed);
}

bool MicroProfileGetEnableAllMeta() {
  return MicroProfileGetState()->allMeta.load(std::memory_order_relaxed) != 0;
}

// --- The interface's entry points --------------------------------------------------

namespace ZVT::Profiler::Core {

namespace {
uint8_t networkVerbosity() {
  return MicroProfileGetState()->networkVerbosity.load(std::memory_order_relaxed);
}
bool anyGroupActive() {
  return MicroProfileGetState()->activeGroupMask.load(std::memory_order_relaxed) != 0;
}
// Logs a value with an optional 8-byte payload and no text. The payload fills one group, so it
// reads back as 10 bytes, the last two zero.
void logPacked(uint8_t type, uint64_t value, const uint64_t* payload) {
  uint64_t key = kExtendedKeyCopy;
  uint8_t bytes[8];
  if (payload != nullptr) std::memcpy(bytes, payload, sizeof bytes);
  MicroProfileLogExtended(type, value, payload != nullptr ? bytes : nullptr,
                          payload != nullptr ? 8 : 0, nullptr, &key);
}
// The level at which payloads are attached. Below it entries carry their value only, and at 0
// nothing is logged.
constexpr uint8_t kVerbosityHigh = 2;
}  // namespace

// This and the wrappers after it turn into no-ops once the profiler is killed, before any log,
// lock or buffer is touched.
void faceLabel(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileLabel(token, text);
}

void faceLabelFormatV(MicroProfileTimerToken token, const char* format, va_list args) {
  if (!isKilled()) MicroProfileLabelFormatV(token, format, args);
}

void faceLabelLiteral(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileLabelLiteral(token, text);
}

void faceSetUserTokenName(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileSetUserTokenName(token, text);
}

void faceLogExtended(uint8_t type, uint64_t value, const void* payload, uint32_t length,
                     const char* text, uint64_t* key) {
  if (!isKilled()) MicroProfileLogExtended(type, value, payload, length, text, key);
}

void faceRegisterExtendedHandler(uint8_t type, MicroProfileExtendedDecoder decoder,
                                 void* userData) {
  if (!isKilled()) MicroProfileRegisterExtendedHandler(type, decoder, userData);
}

// Packs the id into bits 0 to 31, the flag into 32 to 39 and the extra byte into 40 to 47. Entries
// with a flag are logged only at high verbosity. A payload of all ones means there is none, so 0
// is a valid payload here.
void faceLogPackedA(uint32_t id, uint8_t type, uint8_t flag, uint8_t extra, uint64_t payload) {
  const uint8_t verbosity = networkVerbosity();
  if (isKilled() || !anyGroupActive() || verbosity == 0) return;
  if (flag != 0 && verbosity != kVerbosityHigh) return;
  const uint64_t value = id | uint64_t{flag} << 32 | uint64_t{extra} << 40;
  const bool attach = verbosity == kVerbosityHigh && payload != ~uint64_t{0};
  logPacked(type, value, attach ? &payload : nullptr);
}

// The count keeps its low 15 bits, in 32 to 46, and the kind takes 47 to 49, which fills the
// 50-bit value. A count of 40000 is logged as 7232. Here a payload of 0 means none.
void faceLogPackedB(uint32_t id, uint8_t type, uint8_t kind, uint32_t count, uint64_t payload) {
  const uint8_t verbosity = networkVerbosity();
  if (isKilled() || !anyGroupActive() || verbosity == 0) return;
  const uint64_t value = id | uint64_t{count & 0x7FFF} << 32 | uint64_t{kind & 7u} << 47;
  const bool attach = verbosity == kVerbosityHigh && payload != 0;
  logPacked(type, value, attach ? &payload : nullptr);
}

// After the shift, `b` takes bits 32 to 38, `a` bits 39 to 46 and the kind bits 47 to 49, the same
// place as in faceLogPackedB.
void faceLogPackedC(uint32_t id, uint8_t type, uint8_t kind, uint8_t a, uint8_t b) {
  const uint8_t verbosity = networkVerbosity();
  if (isKilled() || !anyGroupActive() || verbosity == 0) return;
  const uint64_t packed = uint64_t{kind & 7u} << 15 | uint64_t{a} << 7 | uint64_t{b & 0x7Fu};
  logPacked(type, id | packed << 32, nullptr);
}

// The payload is the point of this entry, so it is written only at high verbosity and when not 0.
// Bits 47 to 49 hold 4 or 5 depending on the flag.
void faceLogPackedD(uint8_t type, bool flag, uint64_t payload) {
  const uint8_t verbosity = networkVerbosity();
  if (isKilled() || !anyGroupActive() || verbosity != kVerbosityHigh || payload == 0) return;
  logPacked(type, uint64_t{flag ? 4u : 5u} << 47, &payload);
}

}  // namespace ZVT::Profiler::Core
