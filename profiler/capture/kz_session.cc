// Capture sessions: creation over every kind of data context, refresh of a
// growing container, the scan for captures and records, the readers of the
// selected record, and the reference-counted arrays.
#include "profiler/capture/kz_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "profiler/capture/data_context_caching_proxy.h"
#include "profiler/capture/kv_store.h"

namespace LibKZ {
namespace {

// The caching proxy is sized in pages of this many bytes.
constexpr uint32_t kProxyPageSize = 16384;
// Four words per entry at this count still fit in 32 bits: 0x3FFFFFFF * 4 = 0xFFFFFFFC.
constexpr uint32_t kMaxScanEntries = 0x3FFFFFFF;
// A progress sequence must rise by more than this to force a full reload.
constexpr uint32_t kProgressJump = 0x4000;

// The two empty callbacks stand in when the caller sets none, so the session calls its callbacks
// without a null check.
void IgnoreChange(void*, const uint32_t*, uint64_t) {}
void IgnoreNotify(void*, uint32_t) {}

// Failed allocations checked through this end the process, so the code after such a check may rely
// on the object.
[[noreturn]] void SessionOutOfMemory() { std::abort(); }

// Chunk positions are kept in 32-bit words, so the scan and the readers turn down a longer queue.
bool HasTooManyChunks(const KzSession& s) {
  return s.container && s.container->chunks.size() > 0xFFFFFFFFu;
}

// The progress sequence of a live writer's 2050 chunk; true when it jumped.
bool CheckProgressJump(KzSession& s) {
  // The progress chunk counts only at position 1, right after the first chunk.
  if (!s.container || s.container->chunks.size() < 2) return false;
  QDMX::DataChunk& second = s.container->chunks[1];
  if (second.header == nullptr || second.header->kind != kKindLiveProgress) return false;
  uint32_t sequence;
  std::memcpy(&sequence, reinterpret_cast<const uint8_t*>(&second.header->kindData) + 4, 4);
  // The first comparison keeps the unsigned subtraction from wrapping when the sequence falls.
  // From 100, a rise to 16484 is exactly 0x4000 and no jump; 16485 is one.
  const bool jumped =
      sequence > s.lastProgressSequence && sequence - s.lastProgressSequence > kProgressJump;
  // Stored on every reading, so the next call measures from the latest value and not from the last
  // jump.
  s.lastProgressSequence = sequence;
  return jumped;
}

// Keeps the fast window of the id sets over the chunk ids in use, which start at the container's
// lowest id.
void AlignChunkIdSets(KzSession& s) {
  const uint32_t base = s.container ? s.container->lowestChunkId : 0;
  for (KzIdSet& set : s.cachedChunkIds) set.MoveWindow(base);
}

// Gives up only the session's own references; an array that a caller still holds lives on until
// its release.
void ReleaseScanArrays(KzSession& s) {
  KzReleaseArray(s.captures);
  s.captures = nullptr;
  for (KzArray* a : s.records) KzReleaseArray(a);
  s.records.clear();
  s.recordCounts.clear();
}

// An entry is four words: begin chunk id, begin position, end chunk id, end position. `count`
// counts entries, not words.
void AppendScanEntry(KzArray& a, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  a.words.insert(a.words.end(), {w0, w1, w2, w3});
  ++a.count;
}

// Works in two passes. The first counts the records of each capture, to check the limits and
// reserve memory; the second fills the entries. Both must treat a record before any capture in the
// same way, or `current` would point at the wrong record list.
void ScanCaptures(KzSession& s) {
  ReleaseScanArrays(s);
  if (!s.container || HasTooManyChunks(s)) return;
  QDMX::ChunkQueue& chunks = s.container->chunks;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const QDMX::ChunkHeader* h = chunks[i].header;
    if (h == nullptr) continue;
    if (h->kind == kKindCaptureBegin) {
      s.recordCounts.push_back(0);
    } else if (h->kind == kKindRecordBegin) {
      // A record without a capture before it opens an implied one.
      if (s.recordCounts.empty()) s.recordCounts.push_back(0);
      ++s.recordCounts.back();
    }
  }
  // The limits hold for every session: the indexed forms load faster, not
  // with fewer checks.
  if (s.recordCounts.size() > kMaxScanEntries) {
    s.recordCounts.clear();
    return;
  }
  for (uint32_t n : s.recordCounts) {
    if (n > kMaxScanEntries) {
      s.recordCounts.clear();
      return;
    }
  }
  // Leaves `captures` null, which readers take as no captures.
  if (s.recordCounts.empty()) return;
  s.captures = NewArray(4);
  s.captures->words.reserve(s.recordCounts.size() * 4);
  s.records.reserve(s.recordCounts.size());
  for (uint32_t n : s.recordCounts) {
    KzArray* r = NewArray(4);
    r->words.reserve(static_cast<size_t>(n) * 4);
    s.records.push_back(r);
  }
  size_t current = 0;
  for (size_t p = 0; p < chunks.size(); ++p) {
    const QDMX::ChunkHeader* h = chunks[p].header;
    if (h == nullptr) continue;
    const uint32_t c = h->chunkId;
    const uint32_t pos = static_cast<uint32_t>(p);
    KzArray& caps = *s.captures;
    switch (h->kind) {
      case kKindCaptureBegin:
        // The first entry belongs to list 0, so the index moves only from the second capture on.
        // An implied capture counts as the first.
        if (caps.count != 0) ++current;
        // The end starts as a copy of the begin, so equal ids mark a capture or record that has
        // not been closed.
        AppendScanEntry(caps, c, pos, c, pos);
        break;
      case kKindCaptureEnd:
        if (caps.count != 0) {
          // Overwrites the end half of the newest entry; if several end chunks follow, the last
          // one counts.
          caps.words[caps.words.size() - 2] = c;
          caps.words[caps.words.size() - 1] = pos;
        }
        break;
      case kKindRecordBegin:
        // The implied capture has chunk id 0, by which KzGetCaptureInfo knows that there is no
        // begin chunk to read.
        if (caps.count == 0) AppendScanEntry(caps, 0, 0, 0, 0);
        if (current < s.records.size()) AppendScanEntry(*s.records[current], c, pos, c, pos);
        break;
      case kKindRecordEnd:
        if (caps.count != 0 && current < s.records.size()) {
          KzArray& r = *s.records[current];
          if (r.count != 0) {
            r.words[r.words.size() - 2] = c;
            r.words[r.words.size() - 1] = pos;
          }
        }
        break;
      default:
        break;
    }
  }
  const uint32_t captureCount = s.captures->count;
  // Keeps the selection where it still exists and otherwise moves it to the last entry. There is
  // at least one capture here, so the subtraction cannot wrap; the record count can be 0 and is
  // tested first.
  s.selectedCapture = std::min(captureCount - 1, s.selectedCapture);
  const uint32_t recordCount = s.records[s.selectedCapture]->count;
  s.selectedRecord = recordCount == 0 ? 0 : std::min(recordCount - 1, s.selectedRecord);
}

// Points `proxy` at `chunks` (re-targeting the stores it has, adding the
// rest) and consults only those.
void RetargetProxy(KzSession& s, QDMX::KVStoreReaderProxy& proxy,
                   const std::vector<QDMX::DataChunk*>& chunks) {
  // Stores are reused by position. Those beyond the new list stay allocated for a later, longer
  // one and are only switched off by the active count.
  const uint32_t have = proxy.GetReaderCount();
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    if (i < have) {
      proxy.Attach(chunks[i], i);
    } else {
      auto* store = new (std::nothrow) QDMX::KVStore(s.container.get(), chunks[i]);
      if (store == nullptr || !proxy.AddReader(store)) SessionOutOfMemory();
    }
  }
  proxy.SetActiveCount(static_cast<uint32_t>(chunks.size()));
}

// Created on first use. The proxy owns the stores added to it, so dropping the entry frees them
// too.
QDMX::KVStoreReaderProxy& SlotEntryReader(ReaderEntry& entry) {
  if (!entry.reader) {
    entry.reader.reset(new (std::nothrow) QDMX::KVStoreReaderProxy());
    if (!entry.reader) SessionOutOfMemory();
    entry.reader->SetOwnsReaders(true);
  }
  return *entry.reader;
}

// Compares the ids without regard to order. The parameters are copies, so sorting leaves the
// caller's lists alone.
bool SameSlotIds(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

KzSession* OpenSession(QDMX::IDataContext* dataContext, uint32_t cacheBytes, bool indexed) {
  if (dataContext == nullptr) return nullptr;
  // Ownership passes to this function at once, whatever follows.
  std::unique_ptr<QDMX::IDataContext> owned(dataContext);
  auto* session = new (std::nothrow) KzSession();
  if (session == nullptr) SessionOutOfMemory();
  if (cacheBytes != 0) {
    // Rounds up to whole pages: 20000 bytes give 2 pages. A size of 0 means no cache at all.
    const uint32_t pages = cacheBytes / kProxyPageSize + (cacheBytes % kProxyPageSize != 0);
    auto* proxy =
        new (std::nothrow) QDMX::DataContextCachingProxy(owned.get(), kProxyPageSize, pages);
    if (proxy == nullptr) SessionOutOfMemory();
    // The inner context must leave `owned` before the proxy takes it over, or both would delete
    // it.
    owned.release();
    proxy->SetOwnsInner(true);
    owned.reset(proxy);
  }
  session->dataContext = std::move(owned);
  session->indexed = indexed;
  session->container.reset(new (std::nothrow)
                               QDMX::ContainerContext(session->dataContext.get(), indexed));
  if (!session->container) SessionOutOfMemory();
  session->changeCallback = IgnoreChange;
  session->changeUser = session;
  session->notifyCallback = IgnoreNotify;
  session->notifyUser = session;
  // The result is ignored: this call only records the sequence that the next refresh compares
  // with. The scan must then run before the readers are built, because they take their chunk range
  // from it.
  CheckProgressJump(*session);
  AlignChunkIdSets(*session);
  ScanCaptures(*session);
  // A source without usable chunks still gives a session; a later refresh may find some.
  BuildReaders(*session, false);
  return session;
}

KzSession* OpenSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                             uint32_t cacheBytes, bool indexed) {
  std::unique_ptr<QDMX::DataContextExternalIO> io(new (std::nothrow) QDMX::DataContextExternalIO());
  if (!io) SessionOutOfMemory();
  if (table != nullptr) io->SetCallbacks(*table);
  // On failure the unique_ptr frees the context and no session is made.
  if (!io->Open(user)) return nullptr;
  return OpenSession(io.release(), cacheBytes, indexed);
}

KzSession* OpenSessionFromBuffer(const void* data, uint32_t size, bool indexed) {
  // A null pointer is accepted only with size 0, as an empty source.
  if (data == nullptr && size != 0) return nullptr;
  auto* buffer = new (std::nothrow)
      QDMX::DataContextSingleBuffer(static_cast<const uint8_t*>(data), data ? size : 0);
  if (buffer == nullptr) SessionOutOfMemory();
  return OpenSession(buffer, 0, indexed);
}

KzSession* OpenSessionFromFile(const char* path, uint32_t cacheBytes, bool indexed) {
  if (path == nullptr) return nullptr;
  std::unique_ptr<QDMX::DataContextFile> file(new (std::nothrow) QDMX::DataContextFile());
  if (!file) SessionOutOfMemory();
  if (!file->Open(path)) return nullptr;
  return OpenSession(file.release(), cacheBytes, indexed);
}

// This system builds no host transport: the default table answers nothing,
// so the open fails and no session comes of it.
KzSession* OpenSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes, bool indexed) {
  if (!KzIsHostReady()) return nullptr;
  QDMX::ExternalIOCallbacks table;
  QDMX::InitDefaultExternalIOCallbacks(table);
  table.supportsChunkReads = flag != 0;
  return OpenSessionFromIO(&table, user, cacheBytes, indexed);
}

bool RefreshSession(KzSession& s) {
  // Read now because the flag is cleared at the end, while the choice of notification below
  // depends on it.
  const bool wasInvalidated = s.invalidated;
  std::vector<uint32_t> changedHalves;
  const uint32_t* changedIds = nullptr;
  uint32_t changedCount = 0;
  bool fileChanged = false;
  // The container asks its storage for the current size only when it
  // holds chunks; a source that was no capture at the last load may have
  // become one since.
  if (s.container->chunks.empty() && s.dataContext) s.dataContext->RefreshSize();
  const bool reloaded = s.container->Refresh(changedIds, changedCount, fileChanged);
  bool full = fileChanged;
  const bool progressJump = CheckProgressJump(s);
  // A jump in progress or a request forces a full reload even when the container saw no file
  // change. Loaded payloads have to go as well, or old contents would be served again.
  if (!fileChanged && (progressJump || s.fullReloadRequested)) {
    full = true;
    s.container->DropLoadedPayloads();
  }
  // Scalars are dropped on each refresh, without asking which chunks changed.
  if (s.scalarCacheOn)
    for (ScalarCacheEntry& e : s.scalarCache) e.valid = 0;
  if (s.tableCacheOn) {
    // A table half survives unless the reload is full or one of the chunks noted for it has
    // changed. Emptied halves are collected for the change callback.
    for (uint32_t h = 0; h < 2; ++h) {
      bool hit = full;
      for (uint32_t i = 0; !hit && i < changedCount; ++i)
        hit = s.cachedChunkIds[h].Contains(changedIds[i]);
      if (hit) {
        EmptyTableHalf(s, h);
        changedHalves.push_back(h);
      }
    }
  }
  // The order matters: the refresh may have moved the lowest chunk id, and the readers need the
  // new scan.
  AlignChunkIdSets(s);
  ScanCaptures(s);
  BuildReaders(s, full);
  if (full) {
    ClearLabelTexts(s);
    Notify(s, 3);
  } else {
    // Code 0 sends nothing, because KzInvalidateSession already sent code 1 when it marked the
    // session.
    Notify(s, wasInvalidated ? 0 : 1);
  }
  // Called even when no half was emptied; the list is then empty.
  s.changeCallback(s.changeUser, changedHalves.data(), changedHalves.size());
  s.invalidated = false;
  s.fullReloadRequested = false;
  // Reports what the container's refresh returned, not whether the reload was full.
  return reloaded;
}

// Selecting what is already selected succeeds without touching caches or callbacks.
bool SelectRecordOf(KzSession& s, uint32_t capture, uint32_t record) {
  if (capture == s.selectedCapture && record == s.selectedRecord) return true;
  const uint32_t oldCapture = s.selectedCapture;
  const uint32_t oldRecord = s.selectedRecord;
  // The new selection has to be stored first, because BuildReaders takes it from the session.
  s.selectedCapture = capture;
  s.selectedRecord = record;
  ClearAllCaches(s);
  const bool built = BuildReaders(s, true);
  if (built) {
    Notify(s, 1);
  } else {
    // Puts the old selection back and rebuilds, so that the readers and the selected indexes agree
    // again.
    s.selectedCapture = oldCapture;
    s.selectedRecord = oldRecord;
    BuildReaders(s, true);
  }
  // Both halves are reported whether or not the switch worked, since the caches were emptied
  // before the attempt.
  static const uint32_t kBothHalves[2] = {0, 1};
  s.changeCallback(s.changeUser, kBothHalves, 2);
  return built;
}

// The 4-word entry `index` of a scan array, or null.
const uint32_t* ScanEntry(const KzArray* a, uint32_t index) {
  // Checks the stored words as well as the count: entry 2 needs 12 words. The index is widened
  // before it is multiplied, so a large one cannot wrap.
  if (a == nullptr || a->wordsPerElement != 4 || index >= a->count ||
      a->words.size() < (static_cast<size_t>(index) + 1) * 4)
    return nullptr;
  return a->words.data() + static_cast<size_t>(index) * 4;
}

}  // namespace

// ---- KzIdSet ----

bool KzIdSet::Contains(uint32_t id) const {
  // Inside the window one byte answers; an id outside it is looked up in the member set.
  if (InWindow(id)) return map_[id - base_] != 0;
  return members_.count(id) != 0;
}

bool KzIdSet::Add(uint32_t id) {
  // Returns true only for a new id. An id in the window goes into the map and the member set,
  // because the map is rebuilt from the members when the window moves.
  if (InWindow(id)) {
    if (map_[id - base_] != 0) return false;
    map_[id - base_] = 1;
    members_.insert(id);
    return true;
  }
  return members_.insert(id).second;
}

void KzIdSet::Clear() {
  if (!map_.empty()) {
    // With many members it is cheaper to wipe the whole map; with few, only their bytes are reset.
    // For a map of 1024 bytes the change comes above 256 members. The members must still be there
    // for the second way, so they are cleared last.
    if (members_.size() > map_.size() / 4) {
      std::fill(map_.begin(), map_.end(), 0);
    } else {
      for (uint32_t id : members_)
        if (InWindow(id)) map_[id - base_] = 0;
    }
  }
  members_.clear();
}

void KzIdSet::MoveWindow(uint32_t base) {
  if (base == base_) return;
  if (map_.empty()) {
    base_ = base;
    return;
  }
  // After a move each byte stands for another id, so the old marks are wiped and set again from
  // the members.
  std::fill(map_.begin(), map_.end(), 0);
  base_ = base;
  for (uint32_t id : members_)
    if (InWindow(id)) map_[id - base_] = 1;
}

// Members that fall outside the new window are not lost; Contains() finds them in the set.
void KzIdSet::ResizeMap(uint32_t bytes) {
  map_.resize(bytes, 0);
  // Bytes that stay must mirror the members, also after a shrink and regrow.
  std::fill(map_.begin(), map_.end(), 0);
  for (uint32_t id : members_)
    if (InWindow(id)) map_[id - base_] = 1;
}

// ---- Shared helpers ----

KzArray* NewArray(uint32_t wordsPerElement) {
  auto* a = new (std::nothrow) KzArray();
  if (a == nullptr) SessionOutOfMemory();
  a->wordsPerElement = wordsPerElement;
  a->valid = 1;
  return a;
}

void RefreshIfStale(KzSession& session) {
  // A refresh may replace the scan arrays and retarget the readers, so callers do this before they
  // fetch anything from the session.
  if (session.invalidated) KzRefreshSession(&session);
}

void Notify(KzSession& session, uint32_t code) {
  // The label index goes stale with each call, also for code 0, which skips the callback.
  session.labelIndex.stale = true;
  if (code != 0) session.notifyCallback(session.notifyUser, code);
}

// Finds a scanned chunk again by position and accepts it only if id and kind still agree, since
// the queue may have changed after the scan. Id 0, as in an implied capture, gives null.
QDMX::DataChunk* ChunkAt(KzSession& s, uint32_t position, uint32_t chunkId, uint16_t kind) {
  if (!s.container || chunkId == 0 || position >= s.container->chunks.size()) return nullptr;
  QDMX::DataChunk& chunk = s.container->chunks[position];
  if (chunk.header == nullptr || chunk.header->chunkId != chunkId || chunk.header->kind != kind)
    return nullptr;
  return &chunk;
}

// Stops every reader of the session: after a reload their chunks may be
// gone, and a reader left pointing at one would read freed memory.
void StopReaders(KzSession& s) {
  if (s.defaultReader) s.defaultReader->SetActiveCount(0);
  for (uint32_t slot = 0; slot < kRecordSlotCount; ++slot) {
    s.slotReadersInUse[slot] = 0;
    s.slotChunks[slot].clear();
    for (ReaderEntry& e : s.slotReaders[slot])
      if (e.reader) e.reader->SetActiveCount(0);
  }
}

bool BuildReaders(KzSession& s, bool force) {
  if (!s.container || s.container->chunks.empty() || HasTooManyChunks(s)) {
    StopReaders(s);
    return false;
  }
  for (uint32_t h = 0; h < 2; ++h) s.currentSlotIds[h].clear();
  for (auto& list : s.slotChunks) list.clear();

  QDMX::ChunkQueue& chunks = s.container->chunks;
  // Without captures the stores of the whole container are read.
  uint64_t first = 0;
  uint64_t last = chunks.size() - 1;
  if (s.captures != nullptr && s.captures->count != 0) {
    // Starts from the range of the selected capture and narrows it to the selected record if the
    // capture has any. Both positions are inclusive.
    const uint32_t c = std::min(s.captures->count - 1, s.selectedCapture);
    const uint32_t* entry = ScanEntry(s.captures, c);
    const KzArray* recs = c < s.records.size() ? s.records[c] : nullptr;
    if (recs != nullptr && recs->count != 0)
      entry = ScanEntry(recs, std::min(recs->count - 1, s.selectedRecord));
    if (entry != nullptr) {
      first = entry[1];
      last = entry[3];
    }
  }
  for (uint64_t p = first; p <= last && p < chunks.size(); ++p) {
    QDMX::DataChunk& chunk = chunks[p];
    if (chunk.header == nullptr || chunk.header->kind != kKindStore) continue;
    // The header flags of a store chunk name its slot; a value out of range falls back to slot 0.
    const uint32_t slot = chunk.header->flags < kRecordSlotCount ? chunk.header->flags : 0;
    s.slotChunks[slot].push_back(&chunk);
    // Slot 2 feeds the second cache half, the other slots the first.
    s.currentSlotIds[slot == 2 ? 1 : 0].push_back(chunk.header->chunkId);
  }

  if (!s.defaultReader) {
    s.defaultReader.reset(new (std::nothrow) QDMX::KVStoreReaderProxy());
    if (!s.defaultReader) SessionOutOfMemory();
    s.defaultReader->SetOwnsReaders(true);
  }
  // Slot 0 has one reader, kept outside the slot entries. An empty list switches its stores off.
  RetargetProxy(s, *s.defaultReader, s.slotChunks[0]);

  for (uint32_t slot = 1; slot < kRecordSlotCount; ++slot) {
    std::vector<QDMX::DataChunk*>& list = s.slotChunks[slot];
    std::vector<ReaderEntry>& entries = s.slotReaders[slot];
    if (list.empty()) {
      s.slotReadersInUse[slot] = 0;
      for (ReaderEntry& e : entries)
        if (e.reader) e.reader->SetActiveCount(0);
      // Without chunks in slot 2, the ids of slot 0 are noted for the second half, so that a
      // change there also empties its cache.
      if (slot == 2)
        for (QDMX::DataChunk* c : s.slotChunks[0])
          s.currentSlotIds[1].push_back(c->header->chunkId);
      continue;
    }
    // Slots 3 and 4 get a reader for each chunk, with the highest frame taken from bytes 4 to 7 of
    // the header's kindData. The other slots join their chunks in one reader.
    if (slot == 3 || slot == 4) {
      if (entries.size() < list.size()) entries.resize(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        RetargetProxy(s, SlotEntryReader(entries[i]), {list[i]});
        uint32_t highest;
        std::memcpy(&highest, reinterpret_cast<const uint8_t*>(&list[i]->header->kindData) + 4, 4);
        entries[i].highestFrame = highest;
      }
      // Entries left over from a record with more chunks must not keep pointing at old ones.
      for (size_t i = list.size(); i < entries.size(); ++i)
        if (entries[i].reader) entries[i].reader->SetActiveCount(0);
      s.slotReadersInUse[slot] = static_cast<uint32_t>(list.size());
    } else {
      if (entries.empty()) entries.resize(1);
      RetargetProxy(s, SlotEntryReader(entries[0]), list);
      entries[0].highestFrame = 0xFFFFFFFFu;
      s.slotReadersInUse[slot] = 1;
    }
  }

  // The readers are reused, so a forced build also clears what they have cached.
  if (force) {
    s.defaultReader->ResetCache();
    for (auto& entries : s.slotReaders)
      for (ReaderEntry& e : entries)
        if (e.reader) e.reader->ResetCache();
  }
  // Cached arrays stay valid while the same chunks feed the half. This must run before the current
  // ids replace the previous ones below.
  if (s.arrayCacheOn) {
    for (uint32_t h = 0; h < 2; ++h)
      if (force || !SameSlotIds(s.previousSlotIds[h], s.currentSlotIds[h])) EmptyArrayHalf(s, h);
  }
  for (uint32_t h = 0; h < 2; ++h) s.previousSlotIds[h] = s.currentSlotIds[h];
  return true;
}

}  // namespace LibKZ

using namespace LibKZ;

KzSession::~KzSession() {
  ClearAllCaches(*this);
  for (auto& half : arrayCache)
    for (auto& [key, entry] : half) KzReleaseArray(entry.array);
  // An array that a caller still holds outlives the session.
  KzReleaseArray(captures);
  for (KzArray* a : records) KzReleaseArray(a);
  // Users go before what they use: the stores hold the container's pointer, and the container
  // holds the data context's.
  defaultReader.reset();
  for (auto& entries : slotReaders) entries.clear();
  container.reset();
  dataContext.reset();
}

extern "C" {

// The session takes over `dc`; the caller must not delete it afterwards.
KzSession* KzCreateSession(QDMX::IDataContext* dc, uint32_t cacheBytes) {
  return OpenSession(dc, cacheBytes, false);
}
KzSession* KzCreateIndexedSession(QDMX::IDataContext* dc, uint32_t cacheBytes) {
  return OpenSession(dc, cacheBytes, true);
}
KzSession* KzCreateSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                 uint32_t cacheBytes) {
  return OpenSessionFromIO(table, user, cacheBytes, false);
}
KzSession* KzCreateIndexedSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                        uint32_t cacheBytes) {
  return OpenSessionFromIO(table, user, cacheBytes, true);
}
KzSession* KzCreateSessionFromBuffer(const void* data, uint32_t size) {
  return OpenSessionFromBuffer(data, size, false);
}
KzSession* KzCreateIndexedSessionFromBuffer(const void* data, uint32_t size) {
  return OpenSessionFromBuffer(data, size, true);
}
KzSession* KzCreateSessionFromFile(const char* path, uint32_t cacheBytes) {
  return OpenSessionFromFile(path, cacheBytes, false);
}
KzSession* KzCreateIndexedSessionFromFile(const char* path, uint32_t cacheBytes) {
  return OpenSessionFromFile(path, cacheBytes, true);
}
KzSession* KzCreateSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes) {
  return OpenSessionFromHost(user, flag, cacheBytes, false);
}
KzSession* KzCreateIndexedSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes) {
  return OpenSessionFromHost(user, flag, cacheBytes, true);
}

bool KzDestroySession(KzSession* session) {
  if (session == nullptr) return false;
  // The handle owned the session; taking it back ends it.
  std::unique_ptr<KzSession> owned(session);
  return true;
}

bool KzRefreshSession(KzSession* session) {
  // False also stands for a missing session, so the result alone does not tell a failed reload
  // from a bad handle.
  if (session == nullptr || !session->container) return false;
  return RefreshSession(*session);
}

// Returns whether a refresh was due, not how it went.
bool KzRefreshIfInvalidated(KzSession* session) {
  if (session == nullptr || !session->invalidated) return false;
  KzRefreshSession(session);
  return true;
}

// Only marks the session; the next read through RefreshIfStale does the work. Repeated calls
// before that send no further notification.
void KzInvalidateSession(KzSession* session) {
  if (session == nullptr || session->invalidated) return;
  session->invalidated = true;
  Notify(*session, 1);
}

// Takes effect at the next refresh and does not start one or mark the session stale.
void KzRequestFullReload(KzSession* session) {
  if (session != nullptr) session->fullReloadRequested = true;
}

void KzSetChangeCallback(KzSession* session, KzChangeCallback callback, void* user) {
  if (session == nullptr) return;
  // Null restores the empty callback, so the stored pointer stays callable.
  session->changeCallback = callback ? callback : IgnoreChange;
  session->changeUser = callback ? user : session;
}

void KzSetNotifyCallback(KzSession* session, KzNotifyCallback callback, void* user) {
  if (session == nullptr) return;
  session->notifyCallback = callback ? callback : IgnoreNotify;
  session->notifyUser = callback ? user : session;
}

QDMX::ContainerContext* KzGetContainer(KzSession* session) {
  return session ? session->container.get() : nullptr;
}

// Does not refresh, so it still describes the last info call; a failed one leaves 0.
uint32_t KzGetLastSize(KzSession* session) { return session ? session->lastSize : 0; }

bool KzIsContainerValid(KzSession* session) {
  if (session == nullptr) return false;
  RefreshIfStale(*session);
  return session->container && session->container->fileInfo.valid;
}

uint32_t KzGetContainerVersion(KzSession* session) {
  if (session == nullptr) return 0;
  RefreshIfStale(*session);
  if (!session->container || session->container->chunks.empty()) return 0;
  const QDMX::ChunkHeader* h = session->container->chunks[0].header;
  if (h == nullptr || h->kind != QDMX::FileHeader) return 0;
  // The major version goes in the upper 16 bits and the header flags below: 1 and 1 give
  // 0x00010001.
  return uint32_t{session->container->fileInfo.majorVersion} << 16 | h->flags;
}

uint32_t KzGetVersion() { return 0x00010001; }
uint32_t KzGetInterfaceVersion() { return 0x00010001; }

bool KzLockSession(KzSession* session) {
  if (session == nullptr || !session->container) return false;
  return session->container->AcquireLock();
}

bool KzUnlockSession(KzSession* session) {
  if (session == nullptr || !session->container) return false;
  return session->container->ReleaseLock();
}

uint32_t KzGetCaptureCount(KzSession* session) {
  if (session == nullptr) return 0;
  RefreshIfStale(*session);
  return session->captures ? session->captures->count : 0;
}

KzArray* KzGetCaptures(KzSession* session) {
  if (session == nullptr) return nullptr;
  RefreshIfStale(*session);
  if (session->captures == nullptr) return nullptr;
  // The caller gets a reference of its own and must release it. The array then stays readable even
  // if a refresh replaces the session's copy.
  ++session->captures->refCount;
  return session->captures;
}

const void* KzGetCaptureInfo(KzSession* session, KzArray* captures, uint32_t index) {
  if (session == nullptr) return nullptr;
  RefreshIfStale(*session);
  session->lastSize = 0;
  // Only the session's current array is accepted. The refresh above may just have replaced it, in
  // which case the caller has to fetch the captures again.
  if (captures == nullptr || captures != session->captures) return nullptr;
  const uint32_t* e = ScanEntry(captures, index);
  if (e == nullptr || index >= session->records.size()) return nullptr;
  QDMX::DataChunk* open = nullptr;
  // An id of 0 is the implied capture; it has no begin chunk, so the mode keeps its default.
  if (e[0] != 0) {
    open = ChunkAt(*session, e[1], e[0], kKindCaptureBegin);
    if (open == nullptr) return nullptr;
  }
  CaptureInfo info;
  const KzArray* recs = session->records[index];
  if (recs->count != 0) {
    const uint32_t* firstRec = ScanEntry(recs, 0);
    const uint32_t* lastRec = ScanEntry(recs, recs->count - 1);
    if (firstRec == nullptr || lastRec == nullptr) return nullptr;
    QDMX::DataChunk* begin = ChunkAt(*session, firstRec[1], firstRec[0], kKindRecordBegin);
    if (begin == nullptr) return nullptr;
    info.firstTick = begin->header->kindData;
    // Equal ids mean the last record is still open, and the last tick keeps its default.
    if (lastRec[2] != lastRec[0]) {
      QDMX::DataChunk* end = ChunkAt(*session, lastRec[3], lastRec[2], kKindRecordEnd);
      if (end == nullptr) return nullptr;
      info.lastTick = end->header->kindData;
    }
  }
  if (open != nullptr && open->header->magic[0] <= 3) info.mode = open->header->magic[0];
  // The result lives in the session and is overwritten by the next successful call.
  session->captureInfo = info;
  session->lastSize = sizeof(CaptureInfo);
  return &session->captureInfo;
}

uint32_t KzGetRecordCount(KzSession* session, uint32_t captureIndex) {
  if (session == nullptr) return 0;
  RefreshIfStale(*session);
  return captureIndex < session->records.size() ? session->records[captureIndex]->count : 0;
}

KzArray* KzGetRecords(KzSession* session, uint32_t captureIndex) {
  if (session == nullptr) return nullptr;
  RefreshIfStale(*session);
  if (captureIndex >= session->records.size()) return nullptr;
  KzArray* a = session->records[captureIndex];
  ++a->refCount;
  return a;
}

const void* KzGetRecordInfo(KzSession* session, KzArray* records, uint32_t index) {
  if (session == nullptr) return nullptr;
  RefreshIfStale(*session);
  // Cleared first, so that a failure below reports size 0.
  session->lastSize = 0;
  // Unlike the capture query, this takes a record array from before a refresh too; ChunkAt then
  // turns down entries that no longer fit.
  const uint32_t* e = ScanEntry(records, index);
  if (e == nullptr) return nullptr;
  QDMX::DataChunk* begin = ChunkAt(*session, e[1], e[0], kKindRecordBegin);
  if (begin == nullptr) return nullptr;
  RecordInfo info;
  uint32_t magic[2];
  // The eight magic bytes of a record chunk are read as two 32-bit frame numbers, here and for the
  // end chunk.
  std::memcpy(magic, begin->header->magic, 8);
  info.beginTick = begin->header->kindData;
  info.firstFrame = magic[0];
  info.beginProfilerFrame = magic[1];
  if (e[2] != e[0]) {
    QDMX::DataChunk* end = ChunkAt(*session, e[3], e[2], kKindRecordEnd);
    if (end == nullptr) return nullptr;
    std::memcpy(magic, end->header->magic, 8);
    info.endTick = end->header->kindData;
    info.endFrame = magic[0];
    info.endProfilerFrame = magic[1];
  }
  session->recordInfo = info;
  session->lastSize = sizeof(RecordInfo);
  return &session->recordInfo;
}

bool KzSelectCapture(KzSession* session, uint32_t captureIndex) {
  if (session == nullptr) return false;
  RefreshIfStale(*session);
  if (captureIndex >= session->records.size()) return false;
  // A capture is selected at its first record; the index 0 is also used when it has none.
  return SelectRecordOf(*session, captureIndex, 0);
}

bool KzSelectRecord(KzSession* session, uint32_t recordIndex) {
  if (session == nullptr) return false;
  RefreshIfStale(*session);
  // The record index counts within the selected capture, read after the refresh because that may
  // have moved the selection.
  const uint32_t c = session->selectedCapture;
  if (c >= session->records.size() || recordIndex >= session->records[c]->count) return false;
  return SelectRecordOf(*session, c, recordIndex);
}

uint32_t KzGetArrayCount(KzArray* array) { return array ? array->count : 0; }

void KzReleaseArray(KzArray* array) {
  // A count of 0 is left alone, so it cannot wrap.
  if (array == nullptr || array->refCount == 0) return;
  // The last reference deletes the array through the temporary owner.
  if (--array->refCount == 0) std::unique_ptr<KzArray> last(array);
}

// An index out of range gives 0, the same as a stored 0, so callers should check the count first.
// The session argument is not used.
uint32_t KzGetArrayValue(KzSession*, KzArray* array, uint32_t index) {
  if (array == nullptr || index >= array->count || index >= array->words.size()) return 0;
  return array->words[index];
}

}  // extern "C"
