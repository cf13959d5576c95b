// The getters of a capture session: metadata and capture-wide tables, id
// lists, scalars, frames and counter samples of the selected record, with
// the caches that make repeated reads cheap and the rules that keep them
// correct while the container grows.
//
// Every table handed out is verified on every call, in the plain and the
// indexed forms alike: a capture is outside input, and a table that fails
// reads as missing.
#include <cmath>
#include <cstring>
#include <new>

#include "profiler/capture/kz_session.h"

namespace LibKZ {
namespace {

// Which map of the table cache serves a record type: half 0 holds the
// capture-wide values, half 1 the metadata tables.
int TableCacheMapOf(uint32_t type) {
  // Maps 0 to 5 form half 0 and 6 to 11 half 1, the split that EmptyTableHalf and the `map < 6`
  // test in LookupTableRecord rely on. Type 15 at map 9 is thus dropped with the metadata. A type
  // given -1 is read afresh on each call.
  switch (type) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 13:
      return 8;
    case 15:
      return 9;
    case 11:
      return 10;
    case 17:
      return 11;
    default:
      return -1;
  }
}

int ArrayCacheMapOf(uint32_t type) {
  // Here a half is seven maps, as in EmptyArrayHalf: 3 to 6 lie in half 0, and the id lists at 7
  // to 9 in half 1.
  switch (type) {
    case 50:
      return 3;
    case 42:
      return 4;
    case 51:
      return 5;
    case 52:
      return 6;
    case 14:
      return 7;
    case 10:
      return 8;
    case 16:
      return 9;
    default:
      return -1;
  }
}

// Reads the blob that the lookup key refers to: with `fixedLength` 0 a
// size-prefixed record, else exactly that many bytes. Tracks the data chunk
// in `trackHalf`'s chunk-id set when it is 0 or 1.
const uint8_t* ReadRecordBlob(KzSession& s, uint32_t fixedLength, uint32_t* size, int trackHalf) {
  *size = 0;
  QDMX::IKVStoreReader* store = ChooseStore(s);
  if (store == nullptr) return nullptr;
  uint32_t values[8] = {};
  uint32_t words = 0;
  const bool found =
      store->GetValue(s.lookup.key, s.lookup.keyCount, &s.lookup.hash, values, &words, nullptr);
  // A blob reference is exactly two words, low word first. The high word is also the id of the
  // data chunk: values {16, 1} give reference 0x100000010 in chunk 1.
  if (!found || words != 2) return nullptr;
  const uint64_t reference = values[0] | uint64_t{values[1]} << 32;
  uint32_t length = fixedLength;
  uint32_t available = 0;
  s.container->SetDropLoadedPayloads(true);
  const uint8_t* data =
      s.container->ReadRecord(reference, fixedLength ? 0 : 1, &length, &available);
  // Switched back before the result is checked, so none of the early returns below leaves the mode
  // on.
  s.container->SetDropLoadedPayloads(false);
  // A record that claims more bytes than are available is treated as missing, so callers can read
  // `size` bytes from the pointer.
  if (data == nullptr || available < length) return nullptr;
  if (fixedLength != 0 && length != fixedLength) return nullptr;
  // Noted after all checks have passed, so the set holds just the chunks that returned pointers
  // lead into.
  if (trackHalf >= 0) s.cachedChunkIds[trackHalf].Add(values[1]);
  *size = length;
  return data;
}

// A fixed-length record with ReadRecord's mode 0 would read the u64 length
// word before it; fixed lengths are given, so the mode does not matter, but
// the reference must be resolvable.
const void* LookupTableRecord(KzSession& s, uint32_t type, uint32_t slot, uint32_t id, uint32_t key,
                              uint32_t fixedLength, bool cached) {
  // Must come first: ChooseStore and ReadRecordBlob take the key, slot and frame hint from
  // s.lookup and not from arguments.
  FillLookup(s, key, type, slot, id);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  const int map = cached && s.tableCacheOn ? TableCacheMapOf(type) : -1;
  if (map >= 0) {
    TableCacheEntry& entry = s.tableCache[map][id];
    if (entry.valid) {
      data = entry.data;
      size = entry.size;
    } else {
      data = ReadRecordBlob(s, fixedLength, &size, map < 6 ? 0 : 1);
      // A failed read leaves the entry invalid, so the next call for this id tries the store
      // again.
      if (data != nullptr) {
        entry.data = data;
        entry.size = size;
        entry.valid = 1;
      }
    }
  } else {
    data = ReadRecordBlob(s, fixedLength, &size, -1);
  }
  if (s.container) s.container->ClearFreshLocks();
  // Fixed-length records are raw bytes without a table to verify; ReadRecordBlob has already
  // matched their length.
  if (data == nullptr || (fixedLength == 0 && !VerifyRecordTable(type, data, size))) {
    s.lastSize = 0;
    return nullptr;
  }
  s.lastSize = size;
  return data;
}

// Gives null if there is no store at all; a list that is missing from its store comes back as an
// empty array with `valid` 0. The caller owns one reference in either case and must release it.
KzArray* LookupListRecord(KzSession& s, uint32_t type, uint32_t slot, uint32_t id, uint32_t key) {
  FillLookup(s, key, type, slot, id);
  if (ChooseStore(s) == nullptr) {
    s.lastSize = 0;
    return nullptr;
  }
  const int map = s.arrayCacheOn ? ArrayCacheMapOf(type) : -1;
  KzArray* array;
  if (map >= 0) {
    ArrayCacheEntry& entry = s.arrayCache[map][id];
    if (!entry.valid) {
      KzReleaseArray(entry.array);
      entry.array = ReadList(s);
      // Set even if ReadList found nothing, so a missing list is remembered too, unlike a missing
      // table.
      entry.valid = 1;
    }
    array = entry.array;
    // The cache keeps its own reference and the caller gets this extra one; without it, emptying
    // the cache would free an array still in use.
    ++array->refCount;
  } else {
    array = ReadList(s);
  }
  if (s.container) s.container->ClearFreshLocks();
  // The byte count is formed in 64 bits and capped, since lastSize has 32: 15 words give 60.
  s.lastSize = static_cast<uint32_t>(std::min<uint64_t>(array->words.size() * 4ull, 0xFFFFFFFFu));
  return array;
}

// `entryIndex` is the getter's own place in scalarCache, so no two getters may share one. A
// missing value and one that is not exactly one word long both give 0, which is cached like any
// other value.
uint32_t LookupScalarRecord(KzSession& s, uint32_t type, uint32_t slot, uint32_t entryIndex) {
  ScalarCacheEntry& entry = s.scalarCache[entryIndex];
  if (s.scalarCacheOn && entry.valid) return entry.value;
  FillLookup(s, CaptureKeyWord(type), type, slot);
  uint32_t value = 0;
  if (QDMX::IKVStoreReader* store = ChooseStore(s)) {
    uint32_t values[8] = {};
    uint32_t words = 0;
    if (store->GetValue(s.lookup.key, s.lookup.keyCount, &s.lookup.hash, values, &words, nullptr) &&
        words == 1)
      value = values[0];
  }
  if (s.container) s.container->ClearFreshLocks();
  if (s.scalarCacheOn) {
    entry.value = value;
    entry.valid = 1;
  }
  s.lastSize = value != 0 ? 4 : 0;
  return value;
}

// The 3-word element `index` decoded into the session's entry buffer
// `which`; all zero for elements of another width.
const void* DecodeArrayEntry(KzSession& s, KzArray* a, uint32_t index, bool asFloat, int which) {
  // The result points into the session and lasts until the next decode into the same buffer. The
  // getters by index use buffer 0, those for the last or a found element buffer 1, so one result
  // of each kind can be held together.
  ArrayEntry& out = s.entries[which];
  out = ArrayEntry{};
  const uint64_t width = a->wordsPerElement;
  // Computed in 64 bits so that a large index cannot wrap, and checked against the words really
  // held, not against `count`.
  if (width == 3 && (static_cast<uint64_t>(index) + 1) * 3 <= a->words.size()) {
    const uint32_t* e = a->words.data() + static_cast<size_t>(index) * 3;
    out.key = e[0];
    // Each word carries 30 bits. Integers keep their low 60 bits: 5 << 40 is stored as {0, 5120},
    // and 5120 << 30 restores it. Doubles keep their top 60 bits and lose the lowest four: 1.0 is
    // stored as {0, 0xFFC0000}, and 0xFFC0000 << 34 restores it.
    out.bits = asFloat ? (uint64_t{e[1]} << 4 | uint64_t{e[2]} << 34)
                       : (uint64_t{e[1]} | uint64_t{e[2]} << 30);
  }
  a->cursor = index;
  s.lastSize = sizeof(ArrayEntry);
  return &out;
}

}  // namespace

// A type without a case here fails, so LookupTableRecord would report each of its size-prefixed
// records as missing; a new table type needs its own case.
bool VerifyRecordTable(uint32_t type, const uint8_t* data, uint32_t size) {
  switch (type) {
    case kTypeCaptureText:
      return GetCaptureTextTable(data, size) != nullptr;
    case kTypeGroup:
      return GetGroupTable(data, size) != nullptr;
    case kTypeTimer:
      return GetTimerTable(data, size) != nullptr;
    case kTypeCounter:
      return GetCounterTable(data, size) != nullptr;
    case kTypeThread:
      return GetThreadTable(data, size) != nullptr;
    case kTypeFrame:
      return GetFrameTable(data, size) != nullptr;
    default:
      return false;
  }
}

// Overwrites the whole request, key, hash and routing fields together, so nothing of the previous
// lookup remains. For tables and samples the hint is the record id, which ChooseStore looks at for
// slots 3 and 4 alone.
void FillLookup(KzSession& s, uint32_t key, uint32_t type, uint32_t slot, uint32_t frameHint) {
  s.lookup.key[0] = key;
  s.lookup.keyCount = 1;
  s.lookup.hash = QDMX::HashKeyWord(key);
  s.lookup.type = type;
  s.lookup.slot = slot;
  s.lookup.frameHint = frameHint;
}

// Picks the store for the request in s.lookup. An unknown slot counts as slot 0, and slot 0 or a
// slot without readers in use falls back to the default reader, which may be null.
QDMX::IKVStoreReader* ChooseStore(KzSession& s) {
  const uint32_t slot = s.lookup.slot < kRecordSlotCount ? s.lookup.slot : 0;
  const uint32_t inUse = std::min<size_t>(s.slotReadersInUse[slot], s.slotReaders[slot].size());
  if (slot != 0 && inUse != 0) {
    std::vector<ReaderEntry>& entries = s.slotReaders[slot];
    if (slot == 3 || slot == 4) {
      // Needs the readers in ascending order of highestFrame, as the first one that reaches the
      // frame wins. With stores up to 6 and 9, frame 6 takes the first, 7 the second, and 1000
      // falls through to the last.
      for (uint32_t i = 0; i < inUse; ++i)
        if (entries[i].highestFrame >= s.lookup.frameHint) return entries[i].reader.get();
      return entries[inUse - 1].reader.get();
    }
    return entries[0].reader.get();
  }
  return s.defaultReader.get();
}

// Returns an array in every case: `valid` is cleared at the start and set again after the copy, so
// each early return yields an invalid one. The new array carries one reference, which passes to
// the caller.
KzArray* ReadList(KzSession& s) {
  KzArray* a = NewArray(1);
  a->valid = 0;
  QDMX::IKVStoreReader* store = ChooseStore(s);
  if (store == nullptr) return a;
  uint32_t width = 0;
  uint32_t count = 0;
  const uint32_t* words =
      store->GetAllValues(s.lookup.key, s.lookup.keyCount, &s.lookup.hash, &width, &count);
  if (words == nullptr) return a;
  const uint64_t total = uint64_t{width} * count;
  if (width == 0 || total > 0xFFFFFFFFu) return a;
  // Copies the words, so the array does not depend on the store's memory afterwards.
  a->words.assign(words, words + total);
  a->wordsPerElement = width;
  a->count = count;
  a->valid = 1;
  return a;
}

// Half 0 clears maps 0 to 5, half 1 maps 6 to 11. The chunk ids go with them because they describe
// the chunks that the dropped entries pointed into.
void EmptyTableHalf(KzSession& s, uint32_t half) {
  for (uint32_t m = half * 6; m < half * 6 + 6; ++m) s.tableCache[m].clear();
  s.cachedChunkIds[half].Clear();
}

void EmptyArrayHalf(KzSession& s, uint32_t half) {
  for (uint32_t m = half * 7; m < half * 7 + 7; ++m) {
    // Gives up the cache's reference before the entry disappears; arrays that callers still hold
    // live on.
    for (auto& [key, entry] : s.arrayCache[m]) KzReleaseArray(entry.array);
    s.arrayCache[m].clear();
  }
}

void ClearAllCaches(KzSession& s) {
  // A cache that is off was emptied when KzConfigureCaches turned it off, so it can be skipped.
  if (s.tableCacheOn)
    for (uint32_t h = 0; h < 2; ++h) EmptyTableHalf(s, h);
  if (s.arrayCacheOn)
    for (uint32_t h = 0; h < 2; ++h) EmptyArrayHalf(s, h);
  for (ScalarCacheEntry& e : s.scalarCache) e.valid = 0;
}

}  // namespace LibKZ

using namespace LibKZ;

namespace {

constexpr uint32_t kIdSetWindowBytes = 65536;

// Shared entry step of the getters that read the capture: it turns a null session away and lets a
// stale session refresh before the lookup is filled, so the refresh cannot fall between choosing a
// store and reading from it.
bool EnterModelGetter(KzSession* session) {
  if (session == nullptr) return false;
  RefreshIfStale(*session);
  return true;
}

}  // namespace

extern "C" {

void KzConfigureCaches(KzSession* session, bool tableCaching, bool tables, bool arrays,
                       bool scalars) {
  if (session == nullptr) return;
  KzSession& s = *session;
  if (s.container) s.container->SetTableCaching(tableCaching);
  // Acts on a change of setting, so repeating the current settings keeps what is cached.
  if (tables != s.tableCacheOn) {
    // Empties before the flag falls, because ClearAllCaches passes over a cache that is off and
    // old entries would come back to life when it is turned on again.
    if (!tables)
      for (uint32_t h = 0; h < 2; ++h) EmptyTableHalf(s, h);
    s.tableCacheOn = tables;
    // The chunk-id sets serve the table cache alone, so their maps shrink to 0 along with it.
    for (KzIdSet& set : s.cachedChunkIds) set.ResizeMap(tables ? kIdSetWindowBytes : 0);
  }
  if (arrays != s.arrayCacheOn) {
    if (!arrays)
      for (uint32_t h = 0; h < 2; ++h) EmptyArrayHalf(s, h);
    s.arrayCacheOn = arrays;
  }
  if (scalars != s.scalarCacheOn) {
    for (ScalarCacheEntry& e : s.scalarCache) e = ScalarCacheEntry{};
    s.scalarCacheOn = scalars;
  }
}

void KzClearCaches(KzSession* session) {
  if (session != nullptr) ClearAllCaches(*session);
}

const void* KzGetGroup(KzSession* session, uint32_t groupId) {
  if (!EnterModelGetter(session)) return nullptr;
  // Id 0 is answered without a lookup, but the last size is still reset so that it matches the
  // null result.
  if (groupId == 0) {
    session->lastSize = 0;
    return nullptr;
  }
  return LookupTableRecord(*session, 13, 2, groupId, IdKeyWord(13, groupId), 0, true);
}

const void* KzGetTimer(KzSession* session, uint32_t timerId) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupTableRecord(*session, 15, 2, timerId, IdKeyWord(15, timerId), 0, true);
}

const void* KzGetCounter(KzSession* session, uint32_t counterId) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupTableRecord(*session, 11, 2, counterId, IdKeyWord(11, counterId), 0, true);
}

const void* KzGetThread(KzSession* session, uint32_t threadId) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupTableRecord(*session, 17, 2, threadId, IdKeyWord(17, threadId), 0, true);
}

const void* KzGetCaptureText(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupTableRecord(*session, 2, 1, 0, CaptureKeyWord(2), 0, true);
}

// The frame number serves twice, as part of the key and as the hint by which ChooseStore picks
// among the slot-3 stores. Frames are not cached.
const void* KzGetFrame(KzSession* session, uint32_t frameNumber) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupTableRecord(*session, 32, 3, frameNumber, IdKeyWord(32, frameNumber), 0, false);
}

const void* KzGetTickInfo(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  // Eight raw bytes: the fixed length of 8 replaces table verification.
  return LookupTableRecord(*session, 1, 1, 0, CaptureKeyWord(1), 8, true);
}

// As with every list getter here, the caller must pass the result to KzReleaseArray, whether or
// not it came from the cache.
KzArray* KzGetTimerIds(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 14, 2, 0, CaptureKeyWord(14));
}

KzArray* KzGetCounterIds(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 10, 2, 0, CaptureKeyWord(10));
}

KzArray* KzGetThreadIds(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 16, 2, 0, CaptureKeyWord(16));
}

KzArray* KzGetCounterSamples(KzSession* session, uint32_t counterId) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 50, 5, counterId, IdKeyWord(50, counterId));
}

KzArray* KzGetLabelSegments(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 42, 1, 0, CaptureKeyWord(42));
}

KzArray* KzGetFrameValues(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 51, 1, 0, CaptureKeyWord(51));
}

KzArray* KzGetFrameTimes(KzSession* session) {
  if (!EnterModelGetter(session)) return nullptr;
  return LookupListRecord(*session, 52, 1, 0, CaptureKeyWord(52));
}

// The last argument is the scalar cache place; the four scalar getters use 0 to 3.
uint32_t KzGetGroupCount(KzSession* session) {
  return EnterModelGetter(session) ? LookupScalarRecord(*session, 12, 2, 0) : 0;
}

uint32_t KzGetGpuThreadId(KzSession* session) {
  return EnterModelGetter(session) ? LookupScalarRecord(*session, 18, 2, 1) : 0;
}

uint32_t KzGetFirstFrame(KzSession* session) {
  return EnterModelGetter(session) ? LookupScalarRecord(*session, 30, 1, 2) : 0;
}

uint32_t KzGetLastFrame(KzSession* session) {
  return EnterModelGetter(session) ? LookupScalarRecord(*session, 31, 1, 3) : 0;
}

// Asks the store how many values lie under the key of the counter id list, so the list is neither
// copied nor cached.
uint32_t KzGetCounterCount(KzSession* session) {
  if (!EnterModelGetter(session)) return 0;
  KzSession& s = *session;
  FillLookup(s, CaptureKeyWord(10), 10, 2);
  uint32_t count = 0;
  if (QDMX::IKVStoreReader* store = ChooseStore(s))
    if (!store->GetValueCount(s.lookup.key, s.lookup.keyCount, &s.lookup.hash, &count)) count = 0;
  if (s.container) s.container->ClearFreshLocks();
  return count;
}

const void* KzGetLastCounterSample(KzSession* session, uint32_t counterId) {
  if (!EnterModelGetter(session)) return nullptr;
  KzSession& s = *session;
  FillLookup(s, IdKeyWord(50, counterId), 50, 5, counterId);
  // Cleared up front so that each failing return below reports size 0.
  s.lastSize = 0;
  QDMX::IKVStoreReader* store = ChooseStore(s);
  uint32_t values[8] = {};
  uint32_t words = 0;
  const bool found =
      store != nullptr && store->GetValueAt(s.lookup.key, s.lookup.keyCount, &s.lookup.hash,
                                            QDMX::IKVStoreReader::kNewest, values, &words, nullptr);
  if (s.container) s.container->ClearFreshLocks();
  if (!found || words != 3) return nullptr;
  ArrayEntry& out = s.entries[0];
  // Same packing as the float case of DecodeArrayEntry. The sample lands in buffer 0 and so
  // replaces an entry returned earlier by KzGetArrayU64Entry or KzGetArrayF64Entry.
  out = ArrayEntry{values[0], 0, uint64_t{values[1]} << 4 | uint64_t{values[2]} << 34};
  s.lastSize = sizeof(ArrayEntry);
  return &out;
}

// The entry getters do not refresh the session: the array is a copy of its own, and the session
// merely lends the result buffer.
const void* KzGetArrayU64Entry(KzSession* session, KzArray* array, uint32_t index) {
  if (session == nullptr || array == nullptr || index >= array->count) return nullptr;
  return DecodeArrayEntry(*session, array, index, false, 0);
}

const void* KzGetArrayF64Entry(KzSession* session, KzArray* array, uint32_t index) {
  if (session == nullptr || array == nullptr || index >= array->count) return nullptr;
  return DecodeArrayEntry(*session, array, index, true, 0);
}

const void* KzGetLastArrayF64Entry(KzSession* session, KzArray* array) {
  // An empty array must be refused here, as count - 1 would wrap around.
  if (session == nullptr || array == nullptr || array->count == 0) return nullptr;
  return DecodeArrayEntry(*session, array, array->count - 1, true, 1);
}

// Finds the element whose first word equals `key`, guessing its place from the first and last key
// and then stepping to it. Keys must be in ascending order. Among equal keys, which one is
// returned depends on where the guess lands.
const void* KzFindArrayF64Entry(KzSession* session, KzArray* array, uint32_t key) {
  if (session == nullptr || array == nullptr) return nullptr;
  const uint64_t width = array->wordsPerElement;
  const uint64_t count = array->count;
  if (!array->valid || count == 0 || width == 0 || count * width >= (uint64_t{1} << 32) ||
      array->words.size() < count * width)
    return nullptr;
  const uint32_t* w = array->words.data();
  auto keyAt = [&](uint64_t i) { return w[i * width]; };
  const uint32_t k0 = keyAt(0);
  const uint32_t kn = keyAt(count - 1);
  // Also keeps key - k0 below from wrapping.
  if (key < k0 || key > kn) return nullptr;
  // Equal first and last keys leave no slope to interpolate along (one
  // element or many with the same key): the first element is the guess.
  uint64_t i = 0;
  // For keys {5, 10, 20} and key 10 this is 5 * 2 / 15 = 0, and the loop below steps up to 1. The
  // product needs 64 bits: 70000 keys can already take it past 32.
  if (kn != k0) i = (uint64_t{key} - k0) * (count - 1) / (uint64_t{kn} - k0);
  if (i >= count) i = count - 1;
  // The search moves in one direction only. Key 7 in {5, 10, 20} starts at 5, steps to 10 and
  // stops there as a miss.
  if (keyAt(i) < key) {
    while (keyAt(i) < key) {
      if (++i >= count) return nullptr;
    }
    if (keyAt(i) != key) return nullptr;
  } else {
    while (keyAt(i) > key) {
      if (i == 0) return nullptr;
      --i;
    }
    if (keyAt(i) != key) return nullptr;
  }
  return DecodeArrayEntry(*session, array, static_cast<uint32_t>(i), true, 1);
}

}  // extern "C"
