// Label texts of a capture session: profiler log entries name labels by
// their address in the profiler's label ring, and a capture keeps the
// stretches of the ring it saved as label segments. A sorted index of the
// selected record's segments finds an address's segment; the text is read
// from the segment's data chunk, optionally cached per 8 KiB page.
//
// A label must end inside its segment: a text cut by the segment's end (or
// 1024 bytes long or longer) is not found, since its rest is not in the
// capture.
#include <algorithm>
#include <cstring>

#include "profiler/capture/kz_session.h"

namespace LibKZ {
namespace {

constexpr uint32_t kLabelPageShift = 13;
constexpr uint32_t kLabelBlockShift = 16;
constexpr uint64_t kMaxLabelBytes = 1024;
// Highest page number for 64-bit addresses and 13-bit pages (64 - 13 = 51 bits). The end of that
// page would wrap to 0, so the coverage check below leaves it out.
constexpr uint64_t kLastPage = (uint64_t{1} << 51) - 1;

void BuildLabelIndex(KzSession& s) {
  LabelIndex& index = s.labelIndex;
  index.segments.clear();
  KzArray* refs = KzGetLabelSegments(&s);
  if (refs != nullptr) {
    for (uint32_t i = 0; i < refs->count; ++i) {
      const auto* seg = static_cast<const LabelSegment*>(KzGetLabelSegment(&s, refs, i));
      if (seg == nullptr) continue;
      LabelSegment copy;
      std::memcpy(&copy, seg, sizeof(copy));
      if (copy.begin < copy.end && (copy.wordOffset != 0 || copy.chunkId != 0))
        index.segments.push_back(copy);
    }
    KzReleaseArray(refs);
  }
  // Stable, so of segments with the same begin the one listed later stays later, and the backward
  // searches meet it first.
  std::stable_sort(index.segments.begin(), index.segments.end(),
                   [](const LabelSegment& a, const LabelSegment& b) { return a.begin < b.begin; });
  // Segments may overlap, so their ends need not be sorted. The running maximum is: ends 50, 20,
  // 80 give 50, 50, 80, which a binary search can use.
  index.maxEnd.resize(index.segments.size());
  uint64_t running = 0;
  for (size_t i = 0; i < index.segments.size(); ++i) {
    running = std::max(running, index.segments[i].end);
    index.maxEnd[i] = running;
  }
  for (LabelRange& r : index.ranges) r = LabelRange{};
  // Keep only cached pages that one segment still covers whole.
  for (auto it = s.labelCache.begin(); it != s.labelCache.end();) {
    const uint64_t p = it->first;
    bool covered = false;
    if (p < kLastPage) {
      const uint64_t lo = p << kLabelPageShift;
      const uint64_t hi = (p + 1) << kLabelPageShift;
      for (const LabelSegment& seg : index.segments)
        if (seg.begin <= lo && hi <= seg.end) {
          covered = true;
          break;
        }
    }
    it = covered ? std::next(it) : s.labelCache.erase(it);
  }
  index.built = true;
  index.stale = false;
}

// Finds the segment that holds `a`; among overlapping ones the last in begin order wins, in the
// short scan and in the cached search alike. The pointer is good until the index is rebuilt.
const LabelSegment* FindLabelSegment(KzSession& s, uint64_t a) {
  LabelIndex& index = s.labelIndex;
  const std::vector<LabelSegment>& segs = index.segments;
  const size_t n = segs.size();
  if (n <= 4) {
    for (size_t i = n; i-- > 0;)
      if (segs[i].begin <= a && a < segs[i].end) return &segs[i];
    return nullptr;
  }
  const uint64_t page = a >> kLabelBlockShift;
  // One of 256 entries, chosen by the low eight bits of the block number, so blocks 1 and 0x101
  // share entry 1. The key tells which block filled it; it is stored plus one to keep block 0
  // apart from a zero key.
  LabelRange& range = index.ranges[page & 0xFF];
  if (range.key != page + 1) {
    const uint64_t pageStart = page << kLabelBlockShift;
    // Every segment before `low` ends at or before the block's start, so none of them can hold an
    // address in the block. `high` then cuts off those that begin after the block; for the last
    // block, whose end would wrap, it stays at the list's end.
    const auto low = std::upper_bound(index.maxEnd.begin(), index.maxEnd.end(), pageStart);
    size_t high = n;
    if (page < (~uint64_t{0} >> kLabelBlockShift)) {
      const uint64_t next = (page + 1) << kLabelBlockShift;
      high = std::lower_bound(segs.begin(), segs.end(), next,
                              [](const LabelSegment& seg, uint64_t v) { return seg.begin < v; }) -
             segs.begin();
    }
    range.key = page + 1;
    range.low = static_cast<uint32_t>(low - index.maxEnd.begin());
    range.high = static_cast<uint32_t>(high);
  }
  if (range.low >= range.high) return nullptr;
  const auto first = segs.begin() + range.low;
  const auto last = segs.begin() + range.high;
  auto it = std::upper_bound(first, last, a,
                             [](uint64_t v, const LabelSegment& seg) { return v < seg.begin; });
  // `it` starts behind the last segment that begins at or before `a`; walking back finds the
  // nearest one that has not ended there. With [100, 200) and [104, 112), address 150 fails the
  // second and takes the first.
  while (it != first) {
    --it;
    if (a < it->end) return &*it;
  }
  return nullptr;
}

// The text at `a` into `out`; false when it does not end inside the
// segment's first 1024 bytes from `a`.
bool ReadLabelText(KzSession& s, const LabelSegment& seg, uint64_t a, std::string& out) {
  if (a < seg.begin || a >= seg.end) return false;
  QDMX::DataChunk* chunk = s.container->LookupChunk(seg.chunkId);
  if (chunk == nullptr) return false;
  const uint64_t delta = a - seg.begin;
  // Keeps the byte offset within 32 bits, so the cast below loses nothing. The bound on `delta`
  // has to be tested first, as the subtraction could wrap without it.
  if (delta >= (uint64_t{1} << 32) || 0xFFFFFFFFu - delta < uint64_t{seg.wordOffset} * 8)
    return false;
  const uint32_t n = static_cast<uint32_t>(std::min(seg.end - a, kMaxLabelBytes));
  const uint64_t offset = uint64_t{seg.wordOffset} * 8 + delta;
  uint32_t available = 0;
  const uint8_t* bytes =
      s.container->GetRange(*chunk, static_cast<uint32_t>(offset), n, &available);
  s.container->ClearFreshLocks();
  if (bytes == nullptr) return false;
  // The chunk may hold fewer bytes than asked for, and only those present are searched. The
  // terminator must be among them, so the longest text has 1023 bytes.
  const uint32_t have = std::min(n, available);
  const void* zero = std::memchr(bytes, 0, have);
  if (zero == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(bytes), static_cast<const uint8_t*>(zero) - bytes);
  return true;
}

// Common path of the label getters. The returned text belongs to the session: uncached, it lies in
// `labelScratch` and the next successful uncached lookup overwrites it; cached, it stays until its
// page is dropped or the cache is cleared. Failures return null with length 0.
const char* LookupLabel(KzSession* session, uint64_t address, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (session == nullptr) return nullptr;
  KzSession& s = *session;
  RefreshIfStale(s);
  if (!s.container || address == 0) return nullptr;
  if (!s.labelIndex.built || s.labelIndex.stale) BuildLabelIndex(s);
  const std::string* text = nullptr;
  if (s.labelCacheOn) {
    // This creates the page when it is new, so a failed lookup has to remove it again if it is
    // still empty. Misses are not cached and are searched anew each time.
    auto& page = s.labelCache[address >> kLabelPageShift];
    auto found = page.find(address);
    if (found != page.end()) {
      text = &found->second;
    } else {
      const LabelSegment* seg = FindLabelSegment(s, address);
      std::string read;
      if (seg == nullptr || !ReadLabelText(s, *seg, address, read)) {
        if (page.empty()) s.labelCache.erase(address >> kLabelPageShift);
        return nullptr;
      }
      text = &page.emplace(address, std::move(read)).first->second;
    }
  } else {
    const LabelSegment* seg = FindLabelSegment(s, address);
    if (seg == nullptr || !ReadLabelText(s, *seg, address, s.labelScratch)) return nullptr;
    text = &s.labelScratch;
  }
  if (length != nullptr) *length = static_cast<uint32_t>(text->size());
  return text->c_str();
}

}  // namespace

void ClearLabelTexts(KzSession& session) {
  session.labelCache.clear();
  session.labelScratch.clear();
}

}  // namespace LibKZ

using namespace LibKZ;

extern "C" {

const void* KzGetLabelSegment(KzSession* session, KzArray* segments, uint32_t index) {
  if (session == nullptr) return nullptr;
  RefreshIfStale(*session);
  session->lastSize = 0;
  // Each reference takes two 32-bit words, low word first. The index is widened before the sum, so
  // index 0xFFFFFFFF cannot wrap to 0 in the size check.
  if (segments == nullptr || !session->container || segments->wordsPerElement != 2 ||
      index >= segments->count || segments->words.size() < (uint64_t{index} + 1) * 2)
    return nullptr;
  const uint32_t* ref = segments->words.data() + static_cast<size_t>(index) * 2;
  const uint64_t reference = ref[0] | uint64_t{ref[1]} << 32;
  uint32_t length = sizeof(LabelSegment);
  uint32_t available = 0;
  const uint8_t* data = session->container->ReadRecord(reference, 0, &length, &available);
  session->container->ClearFreshLocks();
  if (data == nullptr || length != sizeof(LabelSegment) || available < sizeof(LabelSegment))
    return nullptr;
  session->lastSize = sizeof(LabelSegment);
  return data;
}

const char* KzGetLabel(KzSession* session, uint32_t low, uint32_t high, uint32_t* length) {
  return LookupLabel(session, uint64_t{high} << 32 | low, length);
}

const char* KzGetLabelAt(KzSession* session, const uint64_t* address, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (address == nullptr) return nullptr;
  return LookupLabel(session, *address, length);
}

// An entry carries the tag 3 in its top three bits and the address in its low 48; bits 48 to 60
// are ignored. For high 0x7FFFABCD the tag is 3 and the upper address part 0xABCD.
const char* KzGetEntryLabel(KzSession* session, uint32_t low, uint32_t high, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if ((high >> 29) != 3) return nullptr;
  return LookupLabel(session, uint64_t{high & 0xFFFF} << 32 | low, length);
}

const char* KzGetEntryLabelAt(KzSession* session, const uint64_t* entry, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (entry == nullptr || (*entry >> 61) != 3) return nullptr;
  return LookupLabel(session, *entry & 0xFFFFFFFFFFFFull, length);
}

uint32_t KzGetLabelPageSize() { return 1u << kLabelPageShift; }
uint64_t KzGetLabelPage(uint64_t address) { return address >> kLabelPageShift; }
uint64_t KzGetLabelBlock(uint64_t address) { return address >> kLabelBlockShift; }

void KzSetLabelCaching(KzSession* session, bool on) {
  if (session == nullptr) return;
  // Switching off drops the cached texts, so pointers into the cache must not be kept across this
  // call.
  if (!on) session->labelCache.clear();
  session->labelCacheOn = on;
}

void KzClearLabelCache(KzSession* session) {
  if (session != nullptr) ClearLabelTexts(*session);
}

}  // extern "C"
