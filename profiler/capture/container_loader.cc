// Loading a container from its storage: the form from the first 8 bytes,
// then every chunk header and payload position, found through the index at
// the end of the data or by walking the chunks from the start, each chunk
// registered with the storage. A reload keeps the decoded payloads of the
// chunks that did not change and reports those that did.
//
// Every loaded byte is outside input: each position and size is computed in
// 64 bits and checked against the data before it is used, and any
// inconsistency makes the index path fail as a whole (the scan then takes
// over) or ends the scan at the last sound chunk.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "profiler/capture/container_loader.h"

#include <string>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/stream_processor.h"

namespace QDMX {

namespace {

constexpr uint64_t kLoadLimit4GiB = uint64_t{1} << 32;
// The spare list grows to the count needed (capped) plus this many records.
constexpr uint32_t kSpareSlack = 8;
constexpr uint32_t kSpareCap = 0xFFFFFFF7;

// The loading state of one path over one container.
class Loader {
 public:
  explicit Loader(ContainerContext& container)
      : c_(container),
        storage_(*container.dataContext),
        size_(storage_.GetSize()),
        bare_(container.form == Form::kBareText),
        text_(IsTextForm(container.form)),
        h_(text_ ? kTextHeaderSize : kBinaryHeaderSize),
        f_(text_ ? kTextFooterSize : kBinaryFooterSize) {}

  uint32_t used() const { return used_; }

  bool IndexPath();
  bool ScanPath();

 private:
  DataChunk* TakeRecord();
  void GiveBackRecord() {
    --used_;
    c_.spareChunks[used_].ResetForReuse();
  }
  bool Register(DataChunk& record, uint64_t position, bool first);
  // The compact end of a payload at `position` of `stored` bytes: rounded
  // up to a multiple of 8 in the file's own coordinates (the bare form is
  // the HTML-comment form shifted by 4).
  bool CompactEnd(uint64_t position, uint64_t stored, uint64_t* end) const {
    const uint64_t shift = bare_ ? 4 : 0;
    if (position > std::numeric_limits<uint64_t>::max() - stored - shift - 7) return false;
    *end = ((position + stored + shift + 7) & ~uint64_t{7}) - shift;
    return true;
  }
  bool FetchEntries(const ChunkHeader& index, uint64_t x, uint32_t s, uint32_t e);

  ContainerContext& c_;
  IDataContext& storage_;
  const uint64_t size_;
  const bool bare_;
  const bool text_;
  const uint32_t h_;
  const uint32_t f_;
  uint32_t used_ = 0;
};

DataChunk* Loader::TakeRecord() {
  if (used_ == 0xFFFFFFFF) return nullptr;
  if (used_ >= c_.spareChunks.size()) {
    const uint64_t target = std::min<uint64_t>(uint64_t{used_} + 1, kSpareCap) + kSpareSlack;
    while (c_.spareChunks.size() < target) {
      if (c_.spareChunks.emplace_back() == nullptr) break;
    }
    if (used_ >= c_.spareChunks.size()) return nullptr;
  }
  DataChunk& record = c_.spareChunks[used_++];
  return &record;
}

bool Loader::Register(DataChunk& record, uint64_t position, bool first) {
  const ChunkHeader& header = *record.header;
  record.payloadPosition = position;
  if (header.kind == TrimmableData) record.trimBase = static_cast<uint32_t>(header.kindData);
  storage_.RegisterChunk(header.chunkId, position, header.storedSize);
  c_.highestChunkId = std::max(c_.highestChunkId, header.chunkId);
  if (!first) {
    c_.lowestChunkId = std::min(c_.lowestChunkId, header.chunkId);
    return true;
  }
  c_.firstChunkId = c_.lowestChunkId = header.chunkId;
  FileInfo& info = c_.fileInfo;
  info.firstKind = header.kind;
  info.minorVersion = header.flags;
  info.majorVersion = static_cast<uint8_t>(header.kindData >> 56);
  info.producerId = header.kindData & 0x00FFFFFFFFFFFFFF;
  info.UpdateChecks();
  return info.magicFound && info.firstIsFileHeader && info.majorVersionMatches &&
         info.producerIdMatches;
}

// The index entries at `x`: decoded into an owned buffer for an encoded
// index, referred to in place in stable storage, or copied.
bool Loader::FetchEntries(const ChunkHeader& index, uint64_t x, uint32_t s, uint32_t e) {
  c_.indexEntries.Free();
  if (index.encoding != Raw) {
    ChunkHeader copy = index;
    copy.storedSize = s;
    DataChunk temporary;
    temporary.loadMode = DataChunk::kLoadAlways;
    temporary.payloadPosition = x;
    temporary.header = &copy;
    uint32_t available = 0;
    const bool read = c_.GetRange(temporary, 0, e, &available) != nullptr &&
                      temporary.decoded.size() == 1 && temporary.decoded[0].length == e &&
                      temporary.decoded[0].owned;
    if (read) c_.indexEntries = std::move(temporary.decoded[0]);
    temporary.decoded.clear();
    temporary.header = nullptr;
    return read;
  }
  // In place when the storage keeps its pointers and the entries are
  // aligned for reading; otherwise (the bare form puts them 4 bytes off)
  // copied.
  if (storage_.HasStablePointers()) {
    uint32_t available = 0;
    const uint8_t* entries = storage_.GetPointer(x, e, &available);
    if (entries == nullptr || available < e) return false;
    if (reinterpret_cast<uintptr_t>(entries) % 8 == 0) {
      c_.indexEntries.data = const_cast<uint8_t*>(entries);
      c_.indexEntries.length = c_.indexEntries.capacity = e;
      c_.indexEntries.owned = false;
      return true;
    }
  }
  if (!c_.indexEntries.Resize(e)) return false;
  ScopedTransientRead transient(storage_);
  return storage_.Read(x, e, c_.indexEntries.data, e) == e;
}

bool Loader::IndexPath() {
  const Form form = c_.form;
  // The footer, last in the data.
  if (size_ < uint64_t{h_} + f_) return false;
  ContainerFooter footer{};
  {
    uint32_t available = 0;
    const uint8_t* bytes = storage_.GetPointer(size_ - f_, f_, &available);
    if (bytes == nullptr || available < f_ || !ReadFooter(bytes, f_, form, &footer)) return false;
  }
  const uint32_t s = footer.storedSize;
  const uint32_t p = footer.paddedSize;
  if (p > size_ || p < f_ || s > p - f_) return false;
  const uint64_t x = size_ - p;
  if (x < h_) return false;

  // The index header, all hexadecimal in the text forms.
  ChunkHeader index{};
  {
    uint32_t available = 0;
    const uint8_t* bytes = storage_.GetPointer(x - h_, h_, &available);
    if (bytes == nullptr || available < h_) return false;
    if (text_) {
      if (!HexDecode(reinterpret_cast<const char*>(bytes), kTextHeaderSize,
                     reinterpret_cast<uint8_t*>(&index)))
        return false;
    } else {
      std::memcpy(&index, bytes, sizeof index);
    }
  }
  if (index.kind != Index) return false;
  if (index.storedSize != kStreamedSize && index.storedSize != p) return false;
  if (index.encoding > kLastEncoding || index.decodedSize > kMaxDecodedSize) return false;
  uint32_t e = index.decodedSize;
  if (index.encoding == Raw) {
    if (index.decodedSize != (index.storedSize == kStreamedSize ? s : p)) return false;
    e = s;
  }
  if (!IsIndexLengthValid(e)) return false;
  if (!FetchEntries(index, x, s, e)) return false;

  // The entries, in file order: each payload follows the previous chunk in
  // the compact or the streamed layout, and the index follows the last.
  const uint64_t shift = bare_ ? 4 : 0;
  uint64_t e8 = h_ - shift;
  uint64_t e512 = e8;
  const uint32_t count = e / kIndexEntrySize;
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry =
        reinterpret_cast<IndexEntry*>(c_.indexEntries.data + uint64_t{i} * kIndexEntrySize);
    const ChunkHeader& header = entry->header;
    if (!IsHeaderValid(header) || header.storedSize == kStreamedSize) return false;
    if (entry->payloadOffset < shift) return false;
    const uint64_t position = entry->payloadOffset - shift;
    const uint64_t lowest = i == 0 ? h_ - shift : h_;
    if (position > x - h_ || (position != e8 && position != e512) || position < lowest)
      return false;
    if (header.storedSize > x - h_ - position) return false;
    uint64_t compactEnd = 0;
    uint32_t padded = 0;
    if (!CompactEnd(position, header.storedSize, &compactEnd) ||
        !PaddedSize(header.storedSize, form, &padded))
      return false;
    e8 = compactEnd + h_;
    e512 = position + padded + h_;
    DataChunk* record = TakeRecord();
    if (record == nullptr) return false;
    record->Release();
    record->header = &entry->header;
    record->headerOwned = false;
    if (!Register(*record, position, i == 0)) return false;
  }
  if (x != e8 && x != e512) return false;

  // The index chunk itself.
  DataChunk* record = TakeRecord();
  if (record == nullptr) return false;
  if (!text_ && index.storedSize != kStreamedSize && storage_.HasStableHeaderPointers()) {
    uint32_t available = 0;
    const uint8_t* bytes = storage_.GetPointer(x - h_, h_, &available);
    if (bytes == nullptr || available < h_) return false;
    record->Release();
    record->header = reinterpret_cast<ChunkHeader*>(const_cast<uint8_t*>(bytes));
    record->headerOwned = false;
  } else {
    if (!record->MakeOwnedHeader()) return false;
    *record->header = index;
    if (index.storedSize == kStreamedSize) record->header->storedSize = s;
  }
  if (!Register(*record, x, false)) return false;
  c_.indexChunkId = record->header->chunkId;
  return true;
}

bool Loader::ScanPath() {
  const Form form = c_.form;
  const bool stableHeaders = !text_ && storage_.HasStableHeaderPointers();
  uint64_t v = 0;
  while (v < size_) {
    const bool first = v == 0;
    const uint32_t length = first && bare_ ? h_ - 4 : h_;
    if (size_ - v < length) break;
    uint32_t available = 0;
    const uint8_t* bytes = storage_.GetPointerSequential(v, length, &available);
    if (bytes == nullptr || available < length) break;

    DataChunk* record = TakeRecord();
    if (record == nullptr) return false;
    bool damaged = false;
    const auto* stored = reinterpret_cast<const ChunkHeader*>(bytes);
    if (stableHeaders && stored->storedSize != kStreamedSize) {
      record->Release();
      record->header = const_cast<ChunkHeader*>(stored);
      record->headerOwned = false;
    } else {
      if (!record->MakeOwnedHeader()) return false;
      if (text_) {
        damaged = !ReadTextHeader(reinterpret_cast<const char*>(bytes), length, form, first,
                                  record->header);
      } else {
        std::memcpy(record->header, bytes, sizeof(ChunkHeader));
      }
    }
    ChunkHeader* header = record->header;
    damaged = damaged || header->encoding > kLastEncoding ||
              (header->encoding == Raw && header->storedSize != kStreamedSize &&
               header->storedSize != header->decodedSize);

    // The payload and its extent: the stored size, or the padded size of a
    // streamed chunk, whose footer is searched at every 512 bytes.
    const uint64_t q = v + length;
    uint64_t extent = 0;
    if (!damaged && header->storedSize == kStreamedSize) {
      damaged = true;
      for (uint64_t k = 1; size_ - q >= 512 * k; ++k) {
        const uint64_t at = q + 512 * k - f_;
        uint32_t got = 0;
        const uint8_t* candidate = storage_.GetPointerSequential(at, f_, &got);
        ContainerFooter footer{};
        if (candidate == nullptr || got < f_ || !ReadFooter(candidate, f_, form, &footer)) continue;
        if (footer.paddedSize != 512 * k || footer.paddedSize < f_ ||
            footer.storedSize > footer.paddedSize - f_)
          continue;
        if (header->encoding == Raw && header->decodedSize != footer.storedSize) continue;
        header->storedSize = footer.storedSize;
        extent = footer.paddedSize;
        damaged = false;
        break;
      }
    } else if (!damaged) {
      extent = header->storedSize;
    }
    damaged = damaged || header->decodedSize > kMaxDecodedSize || extent > size_ - q;
    if (damaged) {
      GiveBackRecord();
      return true;
    }
    if (!Register(*record, q, first) && first) return false;
    if (header->kind == Preamble || header->kind == Index) return true;
    uint64_t next = 0;
    if (!CompactEnd(q, extent, &next)) return true;
    v = next;
  }
  return true;
}

}  // namespace

ContainerContext::ContainerContext(IDataContext* storage, bool useIndexPath) : ContainerContext() {
  dataContext = storage;
  SetParent(storage);
  useIndex = useIndexPath;
  Load();
}

ContainerContext::ContainerContext(IDataContext* storage) : ContainerContext(storage, false) {}

ContainerContext::ContainerContext(DataContextSingleBuffer& storage, bool useIndexPath)
    : ContainerContext(static_cast<IDataContext*>(&storage), useIndexPath) {}

void ContainerContext::Load() {
  if (dataContext == nullptr) return;
  IDataContext& storage = *dataContext;
  if (chunks.size() >= kLoadLimit4GiB) {
    fileInfo = FileInfo{};
    return;
  }

  // What the reload compares with: one entry per chunk, in the old order.
  reloadSnapshot.clear();
  const uint32_t n = static_cast<uint32_t>(chunks.size());
  if (n > 0) {
    storage.RefreshSize();
    if (spareChunks.empty()) {
      for (uint32_t i = 0; i < n; ++i) {
        if (spareChunks.emplace_back() == nullptr) break;
      }
    }
    reloadSnapshot.reserve(n);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const DataChunk& chunk = chunks[i];
      if (chunk.header == nullptr) {
        reloadSnapshot.push_back({0, 0, 0, 0});
        continue;
      }
      reloadSnapshot.push_back({chunk.header->chunkId, chunk.header->storedSize,
                                chunk.header->decodedSize, chunk.trimBase});
    }
  }
  const uint32_t oldIndexId = indexChunkId;
  const uint32_t oldFirstId = firstChunkId;

  auto clearRegistrations = [&] {
    storage.ClearChunkIds();
    storage.ReserveChunkIds(n);
    storage.ResetSequentialCursor();
    fileInfo = FileInfo{};
    firstChunkId = indexChunkId = lowestChunkId = highestChunkId = 0;
  };
  clearRegistrations();
  fileChanged = false;

  // A source that is no longer a container holds no chunks: the old records
  // go with the registrations, so that no stale chunk outlives its storage.
  auto stopEarly = [&] {
    form = Form::kNone;
    chunkIdMap.Clear();
    for (size_t i = 0; i < chunks.size(); ++i) chunks[i].ResetForReuse();
    while (!chunks.empty()) chunks.pop_back();
    indexEntries.Free();
    reloadSnapshot.clear();
    changedChunkIds.clear();
    fileChanged = oldFirstId != 0 || n > 0;
  };
  uint32_t available = 0;
  const uint8_t* start = storage.GetSize() >= 8 ? storage.GetPointer(0, 8, &available) : nullptr;
  if (start == nullptr || available < 8) return stopEarly();
  form = DetectForm(start, 8);
  if (form == Form::kNone) return stopEarly();
  fileInfo.magicFound = true;

  bool ok = false;
  uint32_t used = 0;
  if (useIndex && (n == 0 || oldIndexId != 0)) {
    Loader index(*this);
    ok = index.IndexPath();
    used = index.used();
    if (!ok) {
      for (uint32_t i = 0; i < used; ++i) spareChunks[i].ResetForReuse();
      indexEntries.Free();
      clearRegistrations();
      fileInfo.magicFound = true;
      Loader scan(*this);
      ok = scan.ScanPath();
      used = scan.used();
    }
  } else {
    Loader scan(*this);
    ok = scan.ScanPath();
    used = scan.used();
  }
  fileInfo.valid = ok && fileInfo.magicFound && fileInfo.firstIsFileHeader &&
                   fileInfo.majorVersionMatches && fileInfo.producerIdMatches;

  // The new records become the chunks; the old ones wait in the spare list.
  while (spareChunks.size() > used) spareChunks.pop_back();
  chunks.swap(spareChunks);
  storage.BuildOffsetIndex();
  RebuildChunkIdMap();

  fileChanged = firstChunkId != oldFirstId;
  changedChunkIds.clear();
  if (!fileChanged) changedChunkIds.reserve(n);

  // Unchanged chunks keep their decoded payloads; changed and vanished
  // ones are reported.
  for (size_t i = 0; i < reloadSnapshot.size() && i < spareChunks.size(); ++i) {
    const ReloadSnapshotEntry& entry = reloadSnapshot[i];
    DataChunk& old = spareChunks[i];
    if (old.header == nullptr && entry.chunkId == 0 && entry.decodedSize == 0) continue;
    DataChunk* now = LookupChunk(entry.chunkId);
    const bool unchanged = now != nullptr && now->header != nullptr &&
                           now->header->decodedSize == entry.decodedSize &&
                           now->trimBase == entry.trimBase;
    if (unchanged) {
      if (now->decoded.empty() && !old.decoded.empty()) {
        now->decoded = std::move(old.decoded);
        now->loaded = old.loaded;
      }
    } else if (!fileChanged) {
      if (now != nullptr) storage.OnChunkMismatch(entry.chunkId, entry.storedSize);
      changedChunkIds.push_back(entry.chunkId);
    }
  }
  reloadSnapshot.clear();
  for (size_t i = 0; i < spareChunks.size(); ++i) spareChunks[i].ResetForReuse();
}

bool ContainerContext::Refresh(const uint32_t*& changedIds, uint32_t& changedCount, bool& changed) {
  Load();
  if (chunks.size() >= kLoadLimit4GiB) {
    changedIds = nullptr;
    changedCount = 0;
    changed = true;
    return false;
  }
  if (fileChanged) {
    ReleaseReadOnlyPayloads();
    ReleaseLoadedPayloads();
    if (dataContext != nullptr) dataContext->InvalidateCache();
  }
  changedIds = changedChunkIds.empty() ? nullptr : changedChunkIds.data();
  changedCount = static_cast<uint32_t>(changedChunkIds.size());
  changed = fileChanged;
  return true;
}

bool IsContainerComplete(ContainerContext& container, std::string* reason) {
  auto fail = [&](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return false;
  };
  if (container.dataContext == nullptr) return fail("no storage");
  const uint64_t size = container.dataContext->GetSize();
  if (container.form == Form::kNone) return fail("not a container");
  const FileInfo& info = container.fileInfo;
  if (!info.valid) {
    if (!info.firstIsFileHeader) return fail("the first chunk is not a file header");
    if (!info.producerIdMatches) return fail("the file header names another producer");
    if (!info.majorVersionMatches) return fail("the file header's major version differs");
    return fail("the container is not valid");
  }
  if (container.chunks.empty()) return fail("no chunk");
  const DataChunk& last = container.chunks[container.chunks.size() - 1];
  if (last.header != nullptr && last.header->kind == Index) return true;
  // Without an index the last chunk must end the data, in either layout.
  const uint64_t stored = last.header != nullptr ? last.header->storedSize : 0;
  const uint64_t shift = container.form == Form::kBareText ? 4 : 0;
  const uint64_t compactEnd = ((last.payloadPosition + stored + shift + 7) & ~uint64_t{7}) - shift;
  uint32_t padded = 0;
  const bool streamedEnds =
      PaddedSize(stored, container.form, &padded) && last.payloadPosition + padded == size;
  if (compactEnd == size || last.payloadPosition + stored == size || streamedEnds) return true;
  const uint64_t end = std::min(compactEnd, size);
  return fail("truncated or damaged after chunk " +
              std::to_string(last.header != nullptr ? last.header->chunkId : 0) +
              ": the sound chunks end at byte " + std::to_string(end) + " of " +
              std::to_string(size));
}

}  // namespace QDMX
