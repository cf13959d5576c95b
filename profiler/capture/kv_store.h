// A hash table that lives inside one container chunk: its tables, record
// blocks and value lists are words of the chunk's payload, so a capture
// carries the index of its records with it and a reader needs no separate
// file. Keys and values are 1 to 8 words of 32 bits; a key holds one value or,
// once values are appended, a list of them in a chain of array blocks.
//
// Payload layout (byte offsets from the payload's start, little-endian words,
// an offset of 0 means "none", every structure 4-aligned):
//   0                  top table: 2^topBits entries (second-level table offsets,
//                      or record block offsets when secondBits is 0)
//   then               zero fill to 8, the 8 parameter bytes (KVStoreParams),
//                      zero fill to 8; the parameter block's offset is the u32
//                      at header byte 8
//   then, as needed    second-level tables (2^secondBits entries: offsets of a
//                      bucket's first record block), record blocks (blockWords)
//                      and array blocks (arrayWords), none crossing a 16 KiB
//                      boundary of the payload.
// Record block: records back to back in words 0 .. blockWords-2, the next block
// of the bucket in the last word. A record is its key words (bit 31 clear, the
// first non-zero) followed by its value words (bits 31..30 = 10: the low 30
// bits are the value; 11 in the first value word: the low 30 bits are the
// offset of the key's newest array block and the others are 0x80000000).
// Array block (c = arrayWords): values of n words from word 0, the next older
// block in word c-1; the newest block keeps the value count in word c-3 and
// the oldest block's offset in word c-2.
//
// Every word read from a chunk is outside input: offsets are checked for
// alignment and against the payload, chain walks and value counts are bounded
// by the payload's size, and value words must carry their tag.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace QDMX {

class ContainerContext;
struct DataChunk;

// Word tags: key words keep bit 31 clear; value words carry 10 in bits 31..30
// (the low 30 bits are the value), an array reference 11.
inline constexpr uint32_t kKVKeyMask = 0x7FFFFFFFu;
inline constexpr uint32_t kKVValueMask = 0x3FFFFFFFu;
inline constexpr uint32_t kKVTagMask = 0xC0000000u;
inline constexpr uint32_t kKVValueTag = 0x80000000u;
inline constexpr uint32_t kKVArrayTag = 0xC0000000u;
inline constexpr uint32_t kKVMaxWords = 8;

// FNV-1a over whole 32-bit words (not bytes): the key hash of the store. Keys
// that are known in advance keep it precomputed and pass it to the lookups.
constexpr uint32_t HashKeyWords(const uint32_t* words, uint32_t count) noexcept {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < count; ++i) h = (h ^ words[i]) * 16777619u;
  return h;
}
constexpr uint32_t HashKeyWord(uint32_t word) noexcept { return HashKeyWords(&word, 1); }

// The 8 parameter bytes as they are stored in the chunk.
struct KVStoreParams {
  uint8_t topBits = 8;
  uint8_t secondBits = 8;
  uint16_t blockWords = 32;
  uint16_t arrayWords = 16;
  uint16_t reserved = 0;
};
static_assert(sizeof(KVStoreParams) == 8);

// Where FindSlot ended. The pointers are into the chunk's memory for a
// writable chunk; for a read-only one only `block` is valid, and only until
// the next read of the store.
struct KVSlot {
  enum Kind : uint32_t {
    kError = 0,
    kFound = 1,     // block, wordIndex = first value word, valueWords
    kChainEnd = 2,  // block = last block of the chain, wordIndex = its first free word
    kBucketEmpty = 3,
    kNoSecondTable = 4,
  };
  uint32_t kind = kError;
  uint32_t topIndex = 0;
  uint32_t secondIndex = 0;
  uint32_t* block = nullptr;
  uint32_t wordIndex = 0;
  uint32_t valueWords = 0;
  uint32_t* bucketEntry = nullptr;  // the word that holds the bucket's first block
  uint32_t* topEntry = nullptr;     // the top table's word of this key
  uint32_t secondTableOffset = 0;
};

// The read interface shared by one store and a proxy over several.
class IKVStoreReader {
 public:
  virtual ~IKVStoreReader() = default;
  // The oldest value of the key into `values` (room for 8 words).
  virtual bool GetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                        uint32_t* values, uint32_t* wordsPerValue, uint32_t* valueCount) = 0;
  // All values, oldest first, in the reader's value buffer; null when absent
  // or damaged.
  virtual const uint32_t* GetAllValues(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                                       uint32_t* wordsPerValue, uint32_t* valueCount) = 0;
  // Value number `index` (0 the oldest, kNewest the newest).
  virtual bool GetValueAt(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                          uint32_t index, uint32_t* values, uint32_t* wordsPerValue,
                          uint32_t* valueCount) = 0;
  virtual bool GetValueCount(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                             uint32_t* valueCount) = 0;
  virtual bool Attach(DataChunk* chunk, uint32_t selector) = 0;
  virtual void ResetCache() = 0;
  virtual std::vector<uint32_t>* GetValueBuffer() = 0;

  static constexpr uint32_t kNewest = 0xFFFFFFFFu;
};

// Called before values are written with (new values, the stored value words
// being replaced or null, value count).
using KVSetCallback = std::function<void(const uint32_t*, const uint32_t*, uint32_t)>;

// The key record that the blob calls take.
struct KVKey {
  uint32_t words[8] = {};
  uint32_t unused[2] = {};
  uint32_t count = 0;  // 1..8
  uint32_t hash = 0;   // HashKeyWords(words, count)
};

// A journal: the chunk into which raw records are appended.
struct KVJournal {
  ContainerContext* container = nullptr;
  DataChunk* chunk = nullptr;
};

class KVStore final : public IKVStoreReader {
 public:
  enum Mode : uint32_t { kAdd = 0, kReplace = 1, kInsertOnly = 2 };

  KVStore(ContainerContext* container, DataChunk* chunk);
  ~KVStore() override = default;
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // Prepares an empty writable chunk (null: the default parameters).
  bool InitializeChunk(const KVStoreParams* params);
  bool SetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                const uint32_t* values, uint32_t valueCount, uint32_t mode, uint32_t* valueCountOut,
                const KVSetCallback& callback = {});
  KVSlot FindSlot(const uint32_t* key, uint32_t keyCount, const uint32_t* hash);
  // 1..8 words, the first non-zero once bit 31 is dropped: a record that
  // started with 0 would read as the end of its block.
  static bool IsStorableKey(const uint32_t* key, uint32_t keyCount) {
    return key && keyCount >= 1 && keyCount <= kKVMaxWords && (key[0] & kKVKeyMask) != 0;
  }

  bool GetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash, uint32_t* values,
                uint32_t* wordsPerValue, uint32_t* valueCount) override;
  const uint32_t* GetAllValues(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                               uint32_t* wordsPerValue, uint32_t* valueCount) override;
  bool GetValueAt(const uint32_t* key, uint32_t keyCount, const uint32_t* hash, uint32_t index,
                  uint32_t* values, uint32_t* wordsPerValue, uint32_t* valueCount) override;
  bool GetValueCount(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                     uint32_t* valueCount) override;
  bool Attach(DataChunk* chunk, uint32_t selector) override;
  void ResetCache() override;
  std::vector<uint32_t>* GetValueBuffer() override { return &valueBuffer_; }

  // Blobs: the bytes go into `chunk` (8-aligned) and their reference (offset
  // / 8, chunk id) into `store` under the key, replacing an earlier one.
  static bool SetBlob(const KVKey& key, const void* data, uint32_t length,
                      ContainerContext* container, DataChunk* chunk, KVStore* store,
                      const KVJournal* journal);
  // The blob's bytes; with no length (null or 0) the blob starts with its u32
  // length. The reference (chunk id in the high half) goes to referenceOut.
  static const void* GetBlob(const KVKey& key, uint32_t* length, ContainerContext* container,
                             IKVStoreReader* reader, uint64_t* referenceOut);
  static bool AppendJournalRecord(const KVJournal* journal, const uint32_t* key, uint32_t keyCount,
                                  const uint32_t* values, uint32_t valueCount);
  // Adds every record of the journal to the store (mode add).
  static bool ReplayJournal(const KVJournal* journal, KVStore* store);

 private:
  struct ArrayHead;

  bool ApplyParams(const KVStoreParams& params);
  bool Configure();
  bool WritableChunk() const;
  bool WritableLayoutFits() const;
  uint32_t PayloadSize() const;
  const uint32_t* Words(uint32_t offset, uint32_t bytes);
  uint32_t* MutableWords(uint32_t offset, uint32_t bytes);
  uint32_t* AppendZeroBlock(uint32_t bytes, uint32_t* offset);
  bool ReadArrayHead(const KVSlot& slot, ArrayHead* head);
  const uint32_t* StepBack(uint32_t offset, uint64_t steps);
  bool AppendToArray(const KVSlot& slot, const uint32_t* values, uint32_t n,
                     const KVSetCallback& callback, uint32_t* valueCountOut);
  bool Store(const KVSlot& slot, const uint32_t* key, uint32_t keyCount, const uint32_t* values,
             uint32_t valueCount, uint32_t mode, uint32_t* valueCountOut,
             const KVSetCallback& callback);
  bool WriteRecord(uint32_t* at, const uint32_t* key, uint32_t keyCount, const uint32_t* values,
                   uint32_t valueCount, const KVSetCallback& callback, uint32_t* valueCountOut);

  ContainerContext* container_;
  DataChunk* chunk_;
  uint32_t chunkId_ = 0;
  std::vector<uint32_t> valueBuffer_;
  std::vector<uint32_t> topTableCopy_;
  bool topTableCached_ = false;
  bool configured_ = false;
  // The parameters, expanded once.
  uint32_t topMask_ = 0;
  uint32_t topBits_ = 0;
  uint32_t secondMask_ = 0;
  uint32_t secondBits_ = 0;
  uint32_t topEntries_ = 0;
  uint32_t secondEntries_ = 0;
  uint32_t topTableBytes_ = 0;
  uint32_t secondTableBytes_ = 0;
  uint32_t blockWords_ = 0;
  uint32_t recordAreaWords_ = 0;  // blockWords - 1, also the link word's index
  uint32_t blockBytes_ = 0;
  uint32_t arrayWords_ = 0;        // c
  uint32_t arrayValueWords_ = 0;   // c - 1: words of a block that are not the link
  uint32_t arrayHeadWords_ = 0;    // c - 3: words of the head that hold values
  uint32_t arrayLinkIndex_ = 0;    // c - 1
  uint32_t arrayOldestIndex_ = 0;  // c - 2
  uint32_t arrayCountIndex_ = 0;   // c - 3
  uint32_t arrayBytes_ = 0;
};

// A small value holder for text packed three bytes per word (every word stays
// below 2^24 and so is a valid value word).
struct KVValueBuffer {
  uint32_t inlineWords[8] = {};
  uint32_t capacity = 8;
  uint32_t* words = inlineWords;
  uint32_t count = 0;
  uint32_t position = 0;
  bool keepPosition = false;
  uint32_t valueMask = 0x3FFFFFFFu;

  KVValueBuffer() = default;
  KVValueBuffer(const KVValueBuffer&) = delete;
  KVValueBuffer& operator=(const KVValueBuffer&) = delete;

  // Packs `length` bytes (0: up to the terminating zero); false when not all
  // of them fitted.
  bool PutString(const char* text, uint32_t length);
  // Unpacks into `out` (at most `capacity` bytes, one of them the terminating
  // zero when `zeroTerminated`, which also stops at the first zero byte);
  // returns the bytes written, terminator excluded.
  uint32_t GetString(char* out, uint32_t capacity, bool zeroTerminated);
};

}  // namespace QDMX
