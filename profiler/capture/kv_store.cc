/*
 * Keeps a hash index and its value lists inside a chunk's payload, addressing them by byte offset
 * rather than by stored pointers. Reads and writes both start in FindSlot, which takes the
 * parameters from the chunk on first use, hashes the key down to a bucket and walks its record
 * blocks. SetValue hands the resulting slot to Store, which changes words in place or appends
 * zeroed blocks and links them in. The readers take the same slot and follow an array reference
 * where the record holds one. Pointers into a read-only chunk last only until the next read, so
 * offsets and counts are copied out before another block is fetched.
 */
#include "profiler/capture/kv_store.h"

#include <algorithm>
#include <cstring>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"

namespace QDMX {
namespace {

// Equal to a tagged zero. Bit 31 is what matters: it keeps the word in the record's run of value
// words, so FindSlot still counts the key's full value width after the value has moved to an array
// block.
constexpr uint32_t kPlaceholder = 0x80000000u;
// Array offsets are kept in 30 bits.
constexpr uint32_t kMaxArrayOffset = kKVValueMask;
// Structures appended after the top table stay inside one kAlignedBlock page
// of the payload, and so inside one of a writable chunk's kAppendPiece
// pieces, only when they are no larger than a page: only then is a range of
// a writable chunk the chunk's own memory and not a gathered copy.
static_assert(kAppendPiece % kAlignedBlock == 0);

// Rejects key words and zero, whose bit 31 is clear, and also array references, whose two top bits
// are both set.
inline bool IsValueWord(uint32_t w) { return (w & kKVTagMask) == kKVValueTag; }
// The top two bits of a value are dropped without an error: 0xFFFFFFFF is stored as 0xBFFFFFFF and
// reads back as 0x3FFFFFFF.
inline uint32_t Tagged(uint32_t v) { return (v & kKVValueMask) | kKVValueTag; }

// The u32 at header byte 8: the parameter block's offset.
inline uint32_t ParamOffset(const ChunkHeader& h) { return static_cast<uint32_t>(h.kindData); }
inline void SetParamOffset(ChunkHeader& h, uint32_t offset) {
  // Only the low half is replaced; the high 32 bits of kindData are kept.
  h.kindData = (h.kindData & ~uint64_t{0xFFFFFFFFu}) | offset;
}

// Holds a transient read of the container for its scope.
class TransientRead {
 public:
  explicit TransientRead(ContainerContext* c) : c_(c) { c_->BeginTransientRead(); }
  ~TransientRead() { c_->EndTransientRead(); }
  TransientRead(const TransientRead&) = delete;
  TransientRead& operator=(const TransientRead&) = delete;

 private:
  ContainerContext* c_;
};

}  // namespace

// The newest array block of a key, decoded by ReadArrayHead. The numbers are copies and outlive
// later reads; only the words pointer does not. When empty is set, the block carries just the
// count and links, and the newest values sit in the block behind it.
struct KVStore::ArrayHead {
  uint32_t offset = 0;
  uint32_t count = 0;
  uint32_t oldest = 0;
  uint32_t link = 0;
  bool empty = false;
  uint32_t n = 0;         // words per value
  uint32_t perBlock = 0;  // v: values per full block
  // The head's words, valid until the next read of the store.
  const uint32_t* words = nullptr;
};

KVStore::KVStore(ContainerContext* container, DataChunk* chunk)
    : container_(container), chunk_(chunk) {
  if (chunk_ && chunk_->header && chunk_->header->chunkId != 0) chunkId_ = chunk_->header->chunkId;
}

bool KVStore::ApplyParams(const KVStoreParams& p) {
  // The bit limits keep the shifts and the table sizes in bytes within 32 bits, and let the two
  // indexes use separate bits of one 32-bit hash. A record block needs at least a key word, a
  // value word and the link; an array block needs a value word, the count, the oldest offset and
  // the link.
  if (p.topBits > 29 || p.secondBits > 29 || p.topBits + p.secondBits > 32 || p.blockWords < 3 ||
      p.arrayWords < 4)
    return false;
  topBits_ = p.topBits;
  secondBits_ = p.secondBits;
  topEntries_ = 1u << topBits_;
  secondEntries_ = 1u << secondBits_;
  topMask_ = topEntries_ - 1;
  secondMask_ = secondEntries_ - 1;
  topTableBytes_ = topEntries_ * 4;
  secondTableBytes_ = secondBits_ ? secondEntries_ * 4 : 0;
  blockWords_ = p.blockWords;
  recordAreaWords_ = blockWords_ - 1;
  blockBytes_ = blockWords_ * 4;
  arrayWords_ = p.arrayWords;
  arrayValueWords_ = arrayWords_ - 1;
  // The newest block gives up two more words than the others, for the count and the oldest offset.
  // With 16 words it holds 13 words of values, while an older block can hold 15. AppendToArray has
  // to bridge that difference.
  arrayHeadWords_ = arrayWords_ - 3;
  arrayLinkIndex_ = arrayWords_ - 1;
  arrayOldestIndex_ = arrayWords_ - 2;
  arrayCountIndex_ = arrayWords_ - 3;
  arrayBytes_ = arrayWords_ * 4;
  configured_ = true;
  return true;
}

uint32_t KVStore::PayloadSize() const { return chunk_->header->decodedSize; }

bool KVStore::WritableChunk() const {
  return chunk_ && chunk_->header && chunk_->writable && !chunk_->referenceMode;
}

bool KVStore::WritableLayoutFits() const {
  // The top table is left out because FindSlot fetches it one word at a time. The structures
  // tested here are fetched as whole blocks when they are appended.
  return secondTableBytes_ <= kAlignedBlock && blockBytes_ <= kAlignedBlock &&
         arrayBytes_ <= kAlignedBlock;
}

// Fetches a range of the payload as words, or null. Both the offset and the resulting address must
// be 4-aligned, since the bytes are then used as uint32_t. Callers treat null as damage or a
// failed read.
const uint32_t* KVStore::Words(uint32_t offset, uint32_t bytes) {
  if (offset % 4 != 0 || bytes == 0) return nullptr;
  const uint8_t* p;
  {
    TransientRead read(container_);
    p = container_->GetRange(*chunk_, offset, bytes, nullptr);
  }
  if (!p || reinterpret_cast<uintptr_t>(p) % 4 != 0) return nullptr;
  return reinterpret_cast<const uint32_t*>(p);
}

// Only for a writable chunk, whose ranges are its own memory.
uint32_t* KVStore::MutableWords(uint32_t offset, uint32_t bytes) {
  // FindSlot also comes through here for read-only chunks. The readers only read through the
  // result, and SetValue checks WritableChunk before anything is stored.
  return const_cast<uint32_t*>(Words(offset, bytes));
}

// Appends a block and returns its words, with the payload offset in the out parameter. Callers
// depend on the zero fill: a zero word ends the records of a block, and a zero link or table entry
// means none. Store goes on using slot pointers taken before this call, so an append must leave
// existing payload words where they are.
uint32_t* KVStore::AppendZeroBlock(uint32_t bytes, uint32_t* offset) {
  // Blobs leave the payload at any length: structures start 4-aligned.
  if (!container_->AlignTo(*chunk_, 4)) return nullptr;
  if (!container_->AppendBlockAligned(*chunk_, nullptr, bytes, offset, false)) return nullptr;
  return MutableWords(*offset, bytes);
}

bool KVStore::Configure() {
  const ChunkHeader& header = *chunk_->header;
  KVStoreParams params;
  if (!container_->ReadChunkData(*chunk_, ParamOffset(header), sizeof params, &params,
                                 sizeof params))
    return false;
  if (!ApplyParams(params)) return false;
  if (PayloadSize() < topTableBytes_) {
    // ApplyParams has already marked the store configured. That is undone here, or the next lookup
    // would skip this size check.
    configured_ = false;
    return false;
  }
  // A table read from storage may be copied once, so that a lookup costs no
  // read of the top table.
  if (!chunk_->writable && chunk_->decoded.empty() && container_->GetTableCaching()) {
    topTableCopy_.assign(topEntries_, 0);
    if (!container_->ReadChunkData(*chunk_, 0, topTableBytes_, topTableCopy_.data(),
                                   topTableBytes_)) {
      topTableCopy_.clear();
      return false;
    }
    topTableCached_ = true;
  }
  return true;
}

// Finds the key's record, or the place where a new one would go. The slot starts as kError, so a
// plain return of it reports bad arguments or damage. A hash passed in must equal HashKeyWords of
// the same key, or the search looks in another bucket.
KVSlot KVStore::FindSlot(const uint32_t* key, uint32_t keyCount, const uint32_t* hash) {
  KVSlot slot;
  if (!chunk_ || !chunk_->header || !key || keyCount < 1 || keyCount > kKVMaxWords) return slot;
  if (!configured_ && !Configure()) return slot;
  const uint32_t h = hash ? *hash : HashKeyWords(key, keyCount);
  // The low bits choose the top entry and the next bits the second-level entry. With 8 and 8 bits,
  // hash 0x12345678 gives top index 0x78 and second index 0x56.
  slot.topIndex = h & topMask_;
  slot.secondIndex = secondBits_ ? (h >> topBits_) & secondMask_ : 0;

  uint32_t* topEntry;
  if (topTableCached_) {
    if (topTableCopy_.size() != topEntries_) return slot;
    topEntry = &topTableCopy_[slot.topIndex];
  } else {
    topEntry = MutableWords(slot.topIndex * 4, 4);
    if (!topEntry) return slot;
  }
  slot.topEntry = topEntry;
  // Without second-level tables the top entry itself is the bucket's entry, so the code below
  // serves both layouts.
  uint32_t* bucketEntry = topEntry;
  if (secondBits_) {
    const uint32_t second = *topEntry;
    if (second == 0) {
      slot.kind = KVSlot::kNoSecondTable;
      return slot;
    }
    // The whole table must lie in the payload, not only the entry asked for.
    if (second % 4 != 0 || uint64_t{second} + secondTableBytes_ > PayloadSize()) return slot;
    bucketEntry = MutableWords(second + slot.secondIndex * 4, 4);
    if (!bucketEntry) return slot;
    slot.secondTableOffset = second;
  }
  slot.bucketEntry = bucketEntry;
  uint32_t offset = *bucketEntry;
  if (offset == 0) {
    slot.kind = KVSlot::kBucketEmpty;
    return slot;
  }
  const uint32_t maxSteps = PayloadSize() / blockBytes_;
  for (uint32_t step = 0;; ++step) {
    if (step >= maxSteps) return slot;  // a chain longer than the payload holds blocks: a loop
    uint32_t* block = MutableWords(offset, blockBytes_);
    if (!block) return slot;
    uint32_t pos = 0;
    // Only a zero in the first word of a record ends the block; later key words may be zero. A
    // non-zero word is taken by one of the two inner loops, so the scan moves forward even over
    // damaged words.
    while (pos < recordAreaWords_ && block[pos] != 0) {
      // The key words are compared while the record's end is found.
      uint32_t keyWords = 0;
      // The test on keyWords keeps the index inside the caller's key when the stored key is
      // longer. A stored key that is only a prefix of the wanted one passes the comparison and is
      // turned away by the length check below.
      bool same = true;
      for (; pos < recordAreaWords_ && !(block[pos] & 0x80000000u); ++pos, ++keyWords)
        same = same && keyWords < keyCount && block[pos] == key[keyWords];
      const uint32_t valueStart = pos;
      while (pos < recordAreaWords_ && (block[pos] & 0x80000000u)) ++pos;
      const uint32_t valueWords = pos - valueStart;
      if (same && keyWords == keyCount) {
        // A record cut off at the end of the area has no value words, and a damaged one may have
        // too many. Both end the search as an error, not as a missing key.
        if (valueWords < 1 || valueWords > kKVMaxWords) return slot;
        slot.kind = KVSlot::kFound;
        slot.block = block;
        slot.wordIndex = valueStart;
        slot.valueWords = valueWords;
        return slot;
      }
    }
    const uint32_t link = block[recordAreaWords_];
    if (link == 0) {
      slot.kind = KVSlot::kChainEnd;
      slot.block = block;
      slot.wordIndex = pos;
      return slot;
    }
    offset = link;
  }
}

// Lays out the top table and the parameters in an empty writable chunk. A chunk that is read-only
// or already has a payload is left alone and reported as success; its own parameters are then read
// on the first lookup.
bool KVStore::InitializeChunk(const KVStoreParams* params) {
  if (!chunk_ || !chunk_->header) return false;
  if (!WritableChunk() || chunk_->header->decodedSize != 0) return true;
  if (!ApplyParams(params ? *params : KVStoreParams{}) || !WritableLayoutFits()) {
    configured_ = false;
    return false;
  }
  KVStoreParams stored = params ? *params : KVStoreParams{};
  stored.reserved = 0;
  uint32_t topOffset = 0;
  // The payload is empty, so the top table lands at offset 0, where FindSlot expects it. With the
  // default 8 top bits it takes 1024 bytes, and the parameters follow at offset 1024.
  if (!container_->AppendBlockAligned(*chunk_, nullptr, topTableBytes_, &topOffset, false) ||
      !container_->AlignTo(*chunk_, 8))
    return false;
  const uint32_t paramOffset = chunk_->header->decodedSize;
  if (!container_->AppendData(*chunk_, &stored, sizeof stored) || !container_->AlignTo(*chunk_, 8))
    return false;
  SetParamOffset(*chunk_->header, paramOffset);
  return true;
}

// Writes the first value of a new key, so the callback gets null for the replaced words and the
// reported count is 1. The caller must already have made sure that key and value fit before the
// block's link word.
bool KVStore::WriteRecord(uint32_t* at, const uint32_t* key, uint32_t keyCount,
                          const uint32_t* values, uint32_t valueCount,
                          const KVSetCallback& callback, uint32_t* valueCountOut) {
  for (uint32_t i = 0; i < keyCount; ++i) at[i] = key[i] & kKVKeyMask;
  if (callback) callback(values, nullptr, valueCount);
  for (uint32_t i = 0; i < valueCount; ++i) at[keyCount + i] = Tagged(values[i]);
  if (valueCountOut) *valueCountOut = 1;
  return true;
}

// Decodes and checks the newest array block of a found record. The reference is taken from the
// slot before Words is called, because on a read-only chunk that read may end the life of the
// slot's block.
bool KVStore::ReadArrayHead(const KVSlot& slot, ArrayHead* head) {
  const uint32_t n = slot.valueWords;
  if (n > arrayHeadWords_) return false;
  const uint32_t offset = slot.block[slot.wordIndex] & kKVValueMask;
  if (offset == 0 || offset % 4 != 0 || arrayBytes_ > PayloadSize()) return false;
  const uint32_t* words = Words(offset, arrayBytes_);
  if (!words) return false;
  head->offset = offset;
  head->count = words[arrayCountIndex_];
  head->oldest = words[arrayOldestIndex_];
  head->link = words[arrayLinkIndex_];
  // A stored value word has bit 31 set, so a zero in word 0 can only mean that no value has been
  // placed here yet.
  head->empty = words[0] == 0;
  head->n = n;
  // For values of 2 words in blocks of 16, 15 / 2 gives 7 values per full block, although the head
  // has room for only 6.
  head->perBlock = arrayValueWords_ / n;
  head->words = words;
  // A list is created with two values, so a smaller count is damage. The upper bound keeps count
  // times n words within the payload size, which also limits the buffer that GetAllValues
  // allocates.
  return head->count >= 2 && head->count <= PayloadSize() / (4 * n);
}

// The array block `steps` links older than the one at `offset`.
const uint32_t* KVStore::StepBack(uint32_t offset, uint64_t steps) {
  const uint32_t maxSteps = PayloadSize() / arrayBytes_;
  if (steps > maxSteps) return nullptr;
  const uint32_t* block = Words(offset, arrayBytes_);
  for (uint64_t i = 0; block && i < steps; ++i) {
    // The link is copied out before the next block is read, since that read may invalidate the
    // current one.
    const uint32_t link = block[arrayLinkIndex_];
    block = link ? Words(link, arrayBytes_) : nullptr;
  }
  return block;
}

// Adds one value at the newest end of a list. Older blocks must be filled to perBlock values,
// because GetValueAt finds a block by division alone. Since the head has less room, a new head may
// be put in front while the last values still go into the block behind it.
bool KVStore::AppendToArray(const KVSlot& slot, const uint32_t* values, uint32_t n,
                            const KVSetCallback& callback, uint32_t* valueCountOut) {
  ArrayHead head;
  if (!ReadArrayHead(slot, &head)) return false;
  // A writable chunk's words are its own memory.
  uint32_t* headWords = const_cast<uint32_t*>(head.words);
  // Words in use in the block that holds the newest value. For one-word values and 15 per block,
  // count 14 gives 14 and count 16 gives 1.
  const uint32_t used = ((head.count - 1) % head.perBlock + 1) * n;
  const uint32_t need = used + n;
  uint32_t* target = nullptr;
  uint32_t* newHead = headWords;
  // The head was added early and holds no values. With one-word values in 16-word blocks, value 15
  // still goes into the older block at word 14; value 16 no longer fits there and becomes the
  // first in the head.
  if (head.empty) {
    if (need <= arrayValueWords_ && head.link != 0) {
      if (head.link % 4 != 0) return false;
      uint32_t* older = MutableWords(head.link, arrayBytes_);
      if (!older) return false;
      target = older + used;
    } else {
      target = headWords;
    }
  } else if (need <= arrayHeadWords_) {
    target = headWords + used;
  } else {
    uint32_t offset = 0;
    newHead = AppendZeroBlock(arrayBytes_, &offset);
    if (!newHead || offset > kMaxArrayOffset) return false;
    // The new head takes over the link, the oldest offset and the count before the record is
    // pointed at it.
    newHead[arrayLinkIndex_] = head.offset;
    newHead[arrayOldestIndex_] = headWords[arrayOldestIndex_];
    newHead[arrayCountIndex_] = headWords[arrayCountIndex_];
    slot.block[slot.wordIndex] = kKVArrayTag | offset;
    // These two words of the former head become room for values. With one-word values in 16-word
    // blocks, values 14 and 15 go into words 13 and 14, where the count and the oldest offset
    // were.
    headWords[arrayOldestIndex_] = 0;
    headWords[arrayCountIndex_] = 0;
    // Four-word values fill 12 of 15 words with three values, so a fourth needs 16 and starts the
    // new head. Two-word values need only 14 for the seventh, which stays in the former head and
    // leaves the new one empty.
    target = need > arrayValueWords_ ? newHead : headWords + used;
  }
  if (callback) callback(values, nullptr, n);
  for (uint32_t i = 0; i < n; ++i) target[i] = Tagged(values[i]);
  const uint32_t count = ++newHead[arrayCountIndex_];
  if (valueCountOut) *valueCountOut = count;
  return true;
}

// Checks the arguments, finds the slot and lets Store do the change. A false result can mean bad
// input, damage, a failed append or a mode that does not suit what is stored.
bool KVStore::SetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                       const uint32_t* values, uint32_t valueCount, uint32_t mode,
                       uint32_t* valueCountOut, const KVSetCallback& callback) {
  if (valueCountOut) *valueCountOut = 0;
  if (!IsStorableKey(key, keyCount) || !values || valueCount < 1 || valueCount > kKVMaxWords ||
      mode > kInsertOnly)
    return false;
  // Only a chunk being written holds memory of its own to write into.
  if (!WritableChunk()) return false;
  const KVSlot slot = FindSlot(key, keyCount, hash);
  // These limits are known only after FindSlot has loaded the parameters. They ensure that a
  // record fits into an empty block and that a head can hold at least one value of this width.
  if (!configured_ || !WritableLayoutFits() || keyCount + valueCount > recordAreaWords_ ||
      valueCount > arrayHeadWords_ || slot.kind == KVSlot::kError)
    return false;
  const bool stored = Store(slot, key, keyCount, values, valueCount, mode, valueCountOut, callback);
  // Words may have changed in place: a cached encoded form is stale.
  chunk_->encoded.clear();
  return stored;
}

// Changes the chunk according to where the search ended. The mode matters only when the key was
// found; for an absent key all three modes insert it.
bool KVStore::Store(const KVSlot& slot, const uint32_t* key, uint32_t keyCount,
                    const uint32_t* values, uint32_t valueCount, uint32_t mode,
                    uint32_t* valueCountOut, const KVSetCallback& callback) {
  switch (slot.kind) {
    case KVSlot::kFound: {
      // The width of a key's first value is fixed from then on, as records lie back to back and
      // cannot grow.
      if (mode == kInsertOnly || slot.valueWords != valueCount) return false;
      uint32_t* words = slot.block + slot.wordIndex;
      const bool array = (words[0] & kKVTagMask) == kKVArrayTag;
      if (mode == kReplace) {
        // A list is not replaced by a single value; the call fails and leaves it unchanged.
        if (array) return false;
        if (callback) callback(values, words, valueCount);
        for (uint32_t i = 0; i < valueCount; ++i) words[i] = Tagged(values[i]);
        if (valueCountOut) *valueCountOut = 1;
        return true;
      }
      if (mode != kAdd) return false;
      if (array) return AppendToArray(slot, values, valueCount, callback, valueCountOut);
      // An inline value becomes a list of two; the head must hold both.
      if (2 * valueCount > arrayHeadWords_) return false;
      uint32_t offset = 0;
      uint32_t* block = AppendZeroBlock(arrayBytes_, &offset);
      if (!block || offset > kMaxArrayOffset) return false;
      std::copy(words, words + valueCount, block);
      if (callback) callback(values, nullptr, valueCount);
      for (uint32_t i = 0; i < valueCount; ++i) block[valueCount + i] = Tagged(values[i]);
      // The new block is both the oldest and the newest. Adding {9, 1} to {5, 7} leaves 5, 7, 9, 1
      // in its words 0 to 3, and the record keeps the array reference followed by one placeholder.
      block[arrayOldestIndex_] = offset;
      block[arrayCountIndex_] = 2;
      words[0] = kKVArrayTag | offset;
      for (uint32_t i = 1; i < valueCount; ++i) words[i] = kPlaceholder;
      if (valueCountOut) *valueCountOut = 2;
      return true;
    }
    case KVSlot::kChainEnd: {
      // A record may fill the area exactly. With 31 usable words and word 28 free, one key word
      // and two value words end at 31; the scan then stops at the area's bound instead of at a
      // zero word.
      if (keyCount + valueCount + slot.wordIndex <= recordAreaWords_)
        return WriteRecord(slot.block + slot.wordIndex, key, keyCount, values, valueCount, callback,
                           valueCountOut);
      uint32_t offset = 0;
      uint32_t* block = AppendZeroBlock(blockBytes_, &offset);
      if (!block) return false;
      // The record did not fit, so the unused words at the end of the old block stay zero and the
      // chain goes on in the new block.
      slot.block[recordAreaWords_] = offset;
      return WriteRecord(block, key, keyCount, values, valueCount, callback, valueCountOut);
    }
    case KVSlot::kBucketEmpty:
    case KVSlot::kNoSecondTable: {
      uint32_t* bucketEntry = slot.bucketEntry;
      // The slot has no bucket entry in this case, so it is taken from the new table. Should the
      // record block's append fail afterwards, the linked table is all zeros and reads as empty
      // buckets.
      if (slot.kind == KVSlot::kNoSecondTable) {
        uint32_t tableOffset = 0;
        uint32_t* table = AppendZeroBlock(secondTableBytes_, &tableOffset);
        if (!table) return false;
        *slot.topEntry = tableOffset;
        bucketEntry = table + slot.secondIndex;
      }
      uint32_t offset = 0;
      uint32_t* block = AppendZeroBlock(blockBytes_, &offset);
      if (!block) return false;
      *bucketEntry = offset;
      return WriteRecord(block, key, keyCount, values, valueCount, callback, valueCountOut);
    }
    default:
      return false;
  }
}

// Reads one value by its age. The value count is reported even when the index is out of range. On
// a false result the output may already hold some words of a damaged value.
bool KVStore::GetValueAt(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                         uint32_t index, uint32_t* values, uint32_t* wordsPerValue,
                         uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  if (!values) return false;
  const KVSlot slot = FindSlot(key, keyCount, hash);
  if (slot.kind != KVSlot::kFound) return false;
  const uint32_t n = slot.valueWords;
  const uint32_t* words = slot.block + slot.wordIndex;
  if ((words[0] & kKVTagMask) != kKVArrayTag) {
    if (valueCount) *valueCount = 1;
    if (index != 0 && index != kNewest) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (!IsValueWord(words[i])) return false;
      values[i] = words[i] & kKVValueMask;
    }
    if (wordsPerValue) *wordsPerValue = n;
    return true;
  }
  ArrayHead head;
  if (!ReadArrayHead(slot, &head)) return false;
  if (valueCount) *valueCount = head.count;
  const uint32_t at = index == kNewest ? head.count - 1 : index;
  if (at >= head.count) return false;
  const uint32_t* block;
  uint32_t word;
  // The oldest value is reached through the head's own offset, which saves walking the whole chain
  // for GetValue.
  if (at == 0) {
    if (head.oldest == 0) return false;
    block = Words(head.oldest, arrayBytes_);
    word = 0;
  } else {
    const uint32_t v = head.perBlock;
    const uint64_t blocks = (uint64_t{head.count} + v - 1) / v;
    // Counts the links from the newest block, plus one if the head is empty. With 40 values at 15
    // per block there are 3 blocks; index 20 lies in the middle one, 1 step back, at value 5 of
    // that block.
    const uint64_t steps = blocks - 1 - at / v + (head.empty ? 1 : 0);
    block = StepBack(head.offset, steps);
    word = (at % v) * n;
  }
  if (!block) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!IsValueWord(block[word + i])) return false;
    values[i] = block[word + i] & kKVValueMask;
  }
  if (wordsPerValue) *wordsPerValue = n;
  return true;
}

bool KVStore::GetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                       uint32_t* values, uint32_t* wordsPerValue, uint32_t* valueCount) {
  return GetValueAt(key, keyCount, hash, 0, values, wordsPerValue, valueCount);
}

// Copies the whole list into valueBuffer_ and returns its data, which the next call overwrites.
// The chain runs from newest to oldest, so the buffer is filled from its end to give the oldest
// first.
const uint32_t* KVStore::GetAllValues(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                                      uint32_t* wordsPerValue, uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  valueBuffer_.clear();
  const KVSlot slot = FindSlot(key, keyCount, hash);
  if (slot.kind != KVSlot::kFound) return nullptr;
  const uint32_t n = slot.valueWords;
  const uint32_t* words = slot.block + slot.wordIndex;
  if ((words[0] & kKVTagMask) != kKVArrayTag) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!IsValueWord(words[i])) return nullptr;
      valueBuffer_.push_back(words[i] & kKVValueMask);
    }
    if (wordsPerValue) *wordsPerValue = n;
    if (valueCount) *valueCount = 1;
    return valueBuffer_.data();
  }
  ArrayHead head;
  if (!ReadArrayHead(slot, &head)) return nullptr;
  const uint32_t v = head.perBlock;
  valueBuffer_.resize(size_t{head.count} * n);
  uint32_t left = head.count;  // values still to place, filled from the end
  uint32_t offset = head.offset;
  bool newest = true;
  const uint32_t maxBlocks = PayloadSize() / arrayBytes_;
  bool damaged = false;
  for (uint32_t visited = 0; left > 0; ++visited) {
    if (offset == 0 || visited >= maxBlocks) {
      damaged = true;
      break;
    }
    const uint32_t* block = Words(offset, arrayBytes_);
    if (!block) {
      damaged = true;
      break;
    }
    const bool skip = visited == 0 && head.empty;
    if (!skip) {
      // Only the newest block with values may be partly filled. For 40 values at 15 per block the
      // walk takes 10, then 15, then 15, placing them at 30, 15 and 0.
      const uint32_t take = newest ? (head.count - 1) % v + 1 : v;
      newest = false;
      if (take > left) {
        damaged = true;
        break;
      }
      left -= take;
      uint32_t* out = valueBuffer_.data() + size_t{left} * n;
      for (uint32_t i = 0; i < take * n; ++i) {
        if (!IsValueWord(block[i])) {
          damaged = true;
          break;
        }
        out[i] = block[i] & kKVValueMask;
      }
      if (damaged) break;
    }
    offset = block[arrayLinkIndex_];
  }
  // Nothing is returned from a damaged chain, not even the newer values that were read correctly.
  if (damaged) {
    valueBuffer_.clear();
    return nullptr;
  }
  if (wordsPerValue) *wordsPerValue = n;
  if (valueCount) *valueCount = head.count;
  return valueBuffer_.data();
}

// Reads at most the head of a list, so a true result says nothing about the state of the older
// blocks.
bool KVStore::GetValueCount(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                            uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  const KVSlot slot = FindSlot(key, keyCount, hash);
  if (slot.kind != KVSlot::kFound) return false;
  if ((slot.block[slot.wordIndex] & kKVTagMask) != kKVArrayTag) {
    if (valueCount) *valueCount = 1;
    return true;
  }
  ArrayHead head;
  if (!ReadArrayHead(slot, &head)) return false;
  if (valueCount) *valueCount = head.count;
  return true;
}

bool KVStore::Attach(DataChunk* chunk, uint32_t selector) {
  if (selector != 0 || !chunk || !chunk->header) return false;
  // The chunk id decides whether the cached state is kept. Another DataChunk with the same id goes
  // on using the loaded parameters and the top table copy, so a change of content under one id
  // needs ResetCache.
  if (chunk->header->chunkId != chunkId_) {
    chunkId_ = chunk->header->chunkId;
    ResetCache();
  }
  chunk_ = chunk;
  return true;
}

// The next lookup runs Configure again. The value buffer is left as it is, so results already
// returned from it are not touched.
void KVStore::ResetCache() {
  topTableCached_ = false;
  configured_ = false;
  topTableCopy_.clear();
}

}  // namespace QDMX
