/*
 * Answers key lookups across a list of readers as if their values formed one list, and carries the
 * blob, journal and text-packing parts of the key/value store. Lookups walk the active readers in
 * order, turn a global index into a local one, and sum counts in 64 bits so that an overflow fails
 * rather than wraps. A blob goes into a chunk first, and the store then holds a two-word reference
 * to it. Journal records mark their own boundaries through a tag bit on value words, which replay
 * uses to split them again.
 */
#include "profiler/capture/kv_store_reader_proxy.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"

namespace QDMX {
namespace {

// Counts are added up as 64-bit numbers and compared with this limit before they are narrowed to
// the 32-bit outputs.
constexpr uint64_t kProxyU32Max = 0xFFFFFFFFu;
// Blob references keep the offset / 8 and the chunk id as 30-bit values.
constexpr uint64_t kMaxReferenceWord = kKVValueMask;
// A multiple of 4, so a journal of whole words is cut only between words, never inside one.
constexpr uint32_t kJournalPiece = 8192;

}  // namespace

KVStoreReaderProxy::~KVStoreReaderProxy() {
  // An owning proxy's readers go with it.
  std::vector<std::unique_ptr<IKVStoreReader>> owned;
  // Each pointer gets its own unique_ptr, so an owned reader must come from new and be added once.
  // The readers are deleted when the local vector goes out of scope, after the list has been
  // emptied.
  if (ownsReaders_)
    for (IKVStoreReader* r : readers_)
      if (r) owned.emplace_back(r);
  readers_.clear();
  activeCount_ = 0;
}

bool KVStoreReaderProxy::AddReader(IKVStoreReader* reader) {
  if (!reader || readers_.size() >= kProxyU32Max) return false;
  readers_.push_back(reader);
  activeCount_ = static_cast<uint32_t>(readers_.size());
  return true;
}

// The request is capped but the result is the full reader count: with 3 readers, 99 makes 3 active
// and 1 makes 1 active, and both return 3.
uint32_t KVStoreReaderProxy::SetActiveCount(uint32_t n) {
  activeCount_ = std::min<uint64_t>(n, readers_.size());
  return GetReaderCount();
}

uint32_t KVStoreReaderProxy::GetReaderCount() const {
  return static_cast<uint32_t>(std::min<uint64_t>(readers_.size(), kProxyU32Max));
}

// Adds to what *total already holds, for readers in [first, end). A reader without the key adds
// nothing. The limit is tested after each addition, so the 64-bit sum cannot wrap.
bool KVStoreReaderProxy::CountFrom(size_t first, size_t end, const uint32_t* key, uint32_t keyCount,
                                   const uint32_t* hash, uint64_t* total) {
  for (size_t i = first; i < end; ++i) {
    if (!readers_[i]) continue;
    uint32_t c = 0;
    if (readers_[i]->GetValueCount(key, keyCount, hash, &c)) *total += c;
    if (*total > kProxyU32Max) return false;
  }
  return true;
}

bool KVStoreReaderProxy::GetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                                  uint32_t* values, uint32_t* wordsPerValue, uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  bool found = false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < activeCount_; ++i) {
    IKVStoreReader* r = readers_[i];
    if (!r) continue;
    // Reached one reader after the match, so i already points past the reader whose count is in
    // total, and CountFrom does not count it twice. If the last active reader matched, the loop
    // simply ends.
    if (found) {
      if (!valueCount) return true;
      if (!CountFrom(i, activeCount_, key, keyCount, hash, &total)) return false;
      break;
    }
    // A reader that counted values but could not give the first one is
    // damaged: the lookup fails rather than answer from a later reader.
    if (total != 0) return false;
    uint32_t c = 0;
    found = r->GetValueAt(key, keyCount, hash, 0, values, wordsPerValue, &c);
    total += c;
  }
  if (total > kProxyU32Max) return false;
  if (valueCount) *valueCount = static_cast<uint32_t>(total);
  return found;
}

bool KVStoreReaderProxy::GetValueAt(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                                    uint32_t index, uint32_t* values, uint32_t* wordsPerValue,
                                    uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  if (index == kNewest) {
    // The test runs before the decrement, so the body sees activeCount_ - 1 down to 0, and no
    // active readers means no pass at all.
    for (uint32_t i = activeCount_; i-- > 0;) {
      IKVStoreReader* r = readers_[i];
      if (!r) continue;
      uint32_t c = 0;
      if (r->GetValueAt(key, keyCount, hash, kNewest, values, wordsPerValue, &c)) {
        uint64_t total = c;
        if (valueCount) {
          // Only the readers before i need counting: those after it were just asked and reported
          // no values.
          if (!CountFrom(0, i, key, keyCount, hash, &total)) return false;
          *valueCount = static_cast<uint32_t>(total);
        }
        return true;
      }
      if (c != 0) return false;  // counted values, gave none: damaged
    }
    return false;
  }
  // Values held by the readers already passed; index - seen is the position within the next one.
  // This relies on a reader reporting its count even when the index is beyond its end. With counts
  // 3, 0 and 2, index 4 asks for 4, then 1, then 1 again, which the third reader answers; the
  // total is 3 + 2 = 5.
  uint64_t seen = 0;
  for (uint32_t i = 0; i < activeCount_; ++i) {
    IKVStoreReader* r = readers_[i];
    if (!r) continue;
    if (index < seen) return false;  // an earlier reader held it but failed
    uint32_t c = 0;
    if (r->GetValueAt(key, keyCount, hash, static_cast<uint32_t>(index - seen), values,
                      wordsPerValue, &c)) {
      uint64_t total = seen + c;
      if (valueCount) {
        if (!CountFrom(i + 1, activeCount_, key, keyCount, hash, &total)) return false;
        *valueCount = static_cast<uint32_t>(total);
      }
      // CountFrom is skipped when no count is wanted, so the limit is checked here as well.
      return total <= kProxyU32Max;
    }
    seen += c;
    if (seen > kProxyU32Max) return false;
  }
  // An index past the end still reports how many values there are, although the call returns
  // false.
  if (valueCount) *valueCount = static_cast<uint32_t>(seen);
  return false;
}

// The result points into valueBuffer_, so it lasts until the next call of this method or until
// someone clears the buffer through GetValueBuffer.
const uint32_t* KVStoreReaderProxy::GetAllValues(const uint32_t* key, uint32_t keyCount,
                                                 const uint32_t* hash, uint32_t* wordsPerValue,
                                                 uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  valueBuffer_.clear();
  uint32_t words = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < activeCount_; ++i) {
    IKVStoreReader* r = readers_[i];
    // A proxy added to itself would recurse without end here.
    if (!r || r == this) continue;
    uint32_t w = 0;
    uint32_t c = 0;
    const uint32_t* p = r->GetAllValues(key, keyCount, hash, &w, &c);
    if (!p) continue;
    const uint64_t taken = uint64_t{w} * c;
    // The joined list has a single words-per-value, so readers that disagree cannot be merged. The
    // value count and the word count must both fit 32 bits.
    if ((words != 0 && w != words) || total + c > kProxyU32Max ||
        uint64_t{w} * (total + c) > kProxyU32Max) {
      valueBuffer_.clear();
      if (std::vector<uint32_t>* b = r->GetValueBuffer()) b->clear();
      return nullptr;
    }
    words = w;
    total += c;
    valueBuffer_.insert(valueBuffer_.end(), p, p + taken);
    // The copy must come first, since p may point into this buffer. Clearing it afterwards keeps
    // the values from being held twice.
    if (std::vector<uint32_t>* b = r->GetValueBuffer()) b->clear();
  }
  if (total == 0) {
    valueBuffer_.clear();
    return nullptr;
  }
  if (wordsPerValue) *wordsPerValue = words;
  if (valueCount) *valueCount = static_cast<uint32_t>(total);
  return valueBuffer_.data();
}

bool KVStoreReaderProxy::GetValueCount(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                                       uint32_t* valueCount) {
  if (valueCount) *valueCount = 0;
  uint64_t total = 0;
  bool any = false;
  for (uint32_t i = 0; i < activeCount_; ++i) {
    IKVStoreReader* r = readers_[i];
    if (!r) continue;
    uint32_t c = 0;
    if (!r->GetValueCount(key, keyCount, hash, &c)) continue;
    any = true;
    total += c;
    if (total > kProxyU32Max) return false;
  }
  if (valueCount) *valueCount = static_cast<uint32_t>(total);
  return any;
}

bool KVStoreReaderProxy::Attach(DataChunk* chunk, uint32_t selector) {
  // The selector is checked against the whole list, so a reader hidden by SetActiveCount can still
  // be attached.
  if (!chunk || selector >= readers_.size() || !readers_[selector]) return false;
  return readers_[selector]->Attach(chunk, 0);
}

void KVStoreReaderProxy::ResetCache() {
  // Readers outside the active count keep their caches.
  for (uint32_t i = 0; i < activeCount_; ++i)
    if (readers_[i]) readers_[i]->ResetCache();
}

// ---- Blobs and the journal ----

bool KVStore::SetBlob(const KVKey& key, const void* data, uint32_t length,
                      ContainerContext* container, DataChunk* chunk, KVStore* store,
                      const KVJournal* journal) {
  if (!data || length == 0 || !store || !container || !chunk || !chunk->header) return false;
  const uint32_t chunkId = chunk->header->chunkId;
  // Checked before the append, so a refused id leaves no bytes behind. The offset needs no such
  // check: a 32-bit offset divided by 8 stays below 2^29.
  if (chunkId > kMaxReferenceWord) return false;
  uint32_t offset = 0;
  if (!container->AppendBlockAligned(*chunk, data, length, &offset, true)) return false;
  const uint32_t value[2] = {offset / 8, chunkId};
  // The journal is written before the store, so a failed append leaves the store's value as it
  // was, though the blob's bytes are already in the chunk.
  if (journal && !AppendJournalRecord(journal, key.words, key.count, value, 2)) return false;
  return store->SetValue(key.words, key.count, &key.hash, value, 2, kReplace, nullptr);
}

const void* KVStore::GetBlob(const KVKey& key, uint32_t* length, ContainerContext* container,
                             IKVStoreReader* reader, uint64_t* referenceOut) {
  if (referenceOut) *referenceOut = 0;
  if (!reader || !container) return nullptr;
  uint32_t values[8] = {};
  uint32_t words = 0;
  if (!reader->GetValue(key.words, key.count, &key.hash, values, &words, nullptr)) return nullptr;
  // The offset / 8 sits in the low half and the chunk id in the high half: words {2, 12} mean byte
  // 16 of chunk 12. A value of any other width gives reference 0.
  const uint64_t reference = words == 2 ? values[0] | uint64_t{values[1]} << 32 : 0;
  if (referenceOut) *referenceOut = reference;
  uint32_t ownLength = 0;
  uint32_t* len = length ? length : &ownLength;
  // A zero or absent length selects the mode in which the blob's own leading length word is used;
  // a nonzero length is passed on as the caller gave it.
  return container->ReadRecord(reference, *len == 0 ? 1 : 0, len, nullptr);
}

bool KVStore::AppendJournalRecord(const KVJournal* journal, const uint32_t* key, uint32_t keyCount,
                                  const uint32_t* values, uint32_t valueCount) {
  if (!journal || !journal->container || !journal->chunk || !journal->chunk->header ||
      !IsStorableKey(key, keyCount) || !values || valueCount < 1 || valueCount > 8)
    return false;
  // Room for the largest record, eight key words and eight value words; IsStorableKey has to
  // refuse longer keys for this to hold.
  uint32_t record[16];
  for (uint32_t i = 0; i < keyCount; ++i) record[i] = key[i] & kKVKeyMask;
  // The tag sets the top bit, which key words have masked off, so value 1 is stored as 0x80000001
  // and cannot be taken for a key word.
  for (uint32_t i = 0; i < valueCount; ++i)
    record[keyCount + i] = (values[i] & kKVValueMask) | kKVValueTag;
  return journal->container->AppendData(*journal->chunk, record, (keyCount + valueCount) * 4);
}

bool KVStore::ReplayJournal(const KVJournal* journal, KVStore* store) {
  if (!journal || !journal->container || !journal->chunk || !journal->chunk->header || !store)
    return false;
  ContainerContext& container = *journal->container;
  DataChunk& chunk = *journal->chunk;
  const uint32_t size = chunk.header->decodedSize;
  if (size % 4 != 0) return false;
  uint32_t key[8];
  uint32_t keyCount = 0;
  uint32_t values[8];
  uint32_t valueCount = 0;
  // Adds the collected record and empties both counts, so the next key word starts at slot 0.
  // Records applied before a later failure stay in the store.
  const auto apply = [&] {
    const bool ok = store->SetValue(key, keyCount, nullptr, values, valueCount, kAdd, nullptr);
    keyCount = valueCount = 0;
    return ok;
  };
  // Pieces are copied out: applying a record reads the store's chunk, which
  // may share the container's scratch buffers with this read.
  uint32_t piece[kJournalPiece / 4];
  uint32_t done = 0;
  while (done < size) {
    // A journal of 20,000 bytes is read as 8192, 8192 and 3616. The key and value arrays live
    // outside this loop, so a record may straddle two pieces.
    const uint32_t want = std::min(kJournalPiece, size - done);
    uint32_t available = 0;
    container.BeginTransientRead();
    const uint8_t* p = container.GetRange(chunk, chunk.trimBase + done, want, &available);
    if (p) std::memcpy(piece, p, want);
    container.EndTransientRead();
    if (!p || available < want) return false;
    done += want;
    for (uint32_t i = 0; i < want / 4; ++i) {
      const uint32_t w = piece[i];
      if (!(w & 0x80000000u)) {
        // A key word after value words is the only sign that the previous record has ended.
        if (valueCount > 0 && !apply()) return false;
        if (keyCount == 8) return false;
        key[keyCount++] = w;
      } else {
        if (keyCount == 0 || valueCount == 8) return false;
        values[valueCount++] = w & kKVValueMask;
      }
    }
  }
  // The last record has no key word after it to close it, so it is applied here. Key words left
  // without values fail, while an empty journal succeeds.
  if (valueCount > 0) return apply();
  return keyCount == 0;
}

// ---- Text in value words ----

bool KVValueBuffer::PutString(const char* text, uint32_t length) {
  if (!keepPosition) count = position = 0;
  if (!text) return length == 0;
  // A length of 0 means the text is zero-terminated and is measured here.
  const size_t bytes = length ? length : std::strlen(text);
  uint32_t word = position;
  size_t k = 0;
  for (; k < bytes; ++k) {
    word = position + static_cast<uint32_t>(k / 3);
    if (word >= capacity) break;
    // The bytes are ORed in, so a word has to be cleared when its first byte arrives or old
    // contents would show through.
    if (k % 3 == 0) words[word] = 0;
    words[word] |= uint32_t{static_cast<uint8_t>(text[k])} << (8 * (k % 3));
  }
  // Rounds up to whole words: 4 bytes take 2 words. When the text does not fit, the part that did
  // stays stored and the result is false.
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(position + (k + 2) / 3, capacity));
  count = end;
  position = keepPosition ? end : 0;
  return k == bytes;
}

uint32_t KVValueBuffer::GetString(char* out, uint32_t outCapacity, bool zeroTerminated) {
  if (!out || outCapacity == 0) return 0;
  const uint32_t room = zeroTerminated ? outCapacity - 1 : outCapacity;
  uint32_t written = 0;
  uint32_t word = position;
  bool ended = false;
  // The stop flag is tested after word has advanced, so the word holding the terminator counts as
  // consumed and a kept position lands on the next text.
  for (; word < count && word < capacity && !ended; ++word) {
    const uint32_t w = words[word] & valueMask;
    for (uint32_t b = 0; b < 3; ++b) {
      const char c = static_cast<char>((w >> (8 * b)) & 0xFF);
      // Without zeroTerminated, the padding is copied too: "abcd" in two words gives 6 bytes if
      // out has room.
      if ((zeroTerminated && c == 0) || written == room) {
        ended = true;
        break;
      }
      out[written++] = c;
    }
  }
  if (zeroTerminated) out[written] = 0;
  if (keepPosition) position = word;
  return written;
}

}  // namespace QDMX
