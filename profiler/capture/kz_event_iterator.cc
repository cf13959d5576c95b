// The event iterator: a session's log entries, frame by frame and thread
// block by thread block, as scope, label, extended, frame and thread-end
// events, with a scope stack per thread that lives across blocks and
// frames, 48-bit ticks widened to 64 bits, thread and timer filters, and a
// resume point from which a later walk over a growing capture continues.
//
// Options (a size-prefixed flatbuffers table in the options buffer; absent
// fields read as 0): 0 firstFrame, 1 lastFrame (u32); 2 skipGpuThread,
// 3 skipExtendedEntries, 4 skipFlaggedFrames, 5 noFrameEvents, 6 rawTicks,
// 7 restartEachRun, 8 keepDepthAcrossFrames, 9 reportThreadEnds,
// 10 attachLabelsToScopes (bool); 11 threadIds, 12 groupIds, 13 timerIds,
// 14 excludedTimerIds (vectors of u32).
//
// Entries are read in place, window by window, under one lock level of the
// session: a window's level is given back before the next window takes
// one, so that a walk never holds more than one of the few levels a chain
// has, however long its blocks are.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_options.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/libkz.h"

// KzEventIteratorGetScopeRecordSize gives this size to callers, so a change of the record's layout
// must not pass unnoticed.
static_assert(sizeof(KzScopeRecord) == 184);

namespace LibKZ::evit {
namespace {

// The count of open scopes may go beyond this limit. Overflow begins when the count reaches it, so
// Enter entries fill records for the first kMaxScopes - 1 scopes.
constexpr uint32_t kMaxScopes = KZ_MAX_SCOPES;
constexpr uint32_t kMaxScopeLabels = 16;
// The low 48 bits of an entry word: the tick of an enter or leave, the address of a type 3 label.
constexpr uint64_t kTickMask = (uint64_t{1} << 48) - 1;
constexpr uint32_t kOptionsInitialBytes = 1024;
// The options buffer never grows past what the verifier accepts.
constexpr uint32_t kOptionsMaxBytes = 0x7FFFFFFFu;
// Above this id range a filter keeps its members in its hash set only.
constexpr uint32_t kFilterMapMaxBytes = 1u << 20;

// Option fields by vtable slot (4 + 2 × field number).
enum OptionSlot : flatbuffers::voffset_t {
  // The order matters: OptionsTable::Verify walks the slots from kSkipGpuThread to
  // kAttachLabelsToScopes as bytes and those from kThreadIds to kExcludedTimerIds as vectors. An
  // option placed inside a run must have that run's type.
  kFirstFrame = 4,
  kLastFrame = 6,
  kSkipGpuThread = 8,
  kSkipExtendedEntries = 10,
  kSkipFlaggedFrames = 12,
  kNoFrameEvents = 14,
  kRawTicks = 16,
  kRestartEachRun = 18,
  kKeepDepthAcrossFrames = 20,
  kReportThreadEnds = 22,
  kAttachLabelsToScopes = 24,
  kThreadIds = 26,
  kGroupIds = 28,
  kTimerIds = 30,
  kExcludedTimerIds = 32,
};

// Reads the table by slot number, without generated accessors. The getters do no checks of their
// own, so Verify must have passed first.
struct OptionsTable : private flatbuffers::Table {
  bool Verify(flatbuffers::Verifier& verifier) const {
    if (!VerifyTableStart(verifier)) return false;
    for (flatbuffers::voffset_t slot : {kFirstFrame, kLastFrame}) {
      if (!VerifyField<uint32_t>(verifier, slot, 4)) return false;
    }
    for (flatbuffers::voffset_t slot = kSkipGpuThread; slot <= kAttachLabelsToScopes; slot += 2) {
      if (!VerifyField<uint8_t>(verifier, slot, 1)) return false;
    }
    for (flatbuffers::voffset_t slot = kThreadIds; slot <= kExcludedTimerIds; slot += 2) {
      // An absent vector passes both checks, since flatbuffers accepts a missing offset and a null
      // vector.
      if (!VerifyOffset(verifier, slot)) return false;
      if (!verifier.VerifyVector(GetPointer<const flatbuffers::Vector<uint32_t>*>(slot))) {
        return false;
      }
    }
    return verifier.EndTable();
  }
  uint32_t U32(flatbuffers::voffset_t slot) const { return GetField<uint32_t>(slot, 0); }
  bool Flag(flatbuffers::voffset_t slot) const { return GetField<uint8_t>(slot, 0) != 0; }
  // Null when the field is absent, so callers must test the result before they iterate.
  const flatbuffers::Vector<uint32_t>* Ids(flatbuffers::voffset_t slot) const {
    return GetPointer<const flatbuffers::Vector<uint32_t>*>(slot);
  }
};

// One thread block of a frame, copied out of the Frame table.
struct Segment {
  uint32_t threadId = 0;
  uint32_t entryCount = 0;
  // The high 32 bits are the chunk id and the low 32 bits the index of the block's first 8-byte
  // word in that chunk. 0x0000000300000010 means chunk 3, word 16, thus byte 128.
  uint64_t location = 0;
  bool blanked = false;
};

// The decoded scalar options, which stay as they are when the caller writes to the options buffer
// later. The id lists and skipGpuThread are not here because ReadOptions turns them into filters.
struct Options {
  uint32_t firstFrame = 0;
  uint32_t lastFrame = 0;
  bool skipExtended = false;
  bool skipFlagged = false;
  bool noFrameEvents = false;
  bool rawTicks = false;
  bool restartEachRun = false;
  bool keepDepth = false;
  bool threadEnds = false;
  bool attachLabels = false;
};

// A filter by id: a chunk-id style set whose byte map spans the members'
// range (when that range is not too wide).
class IdFilter {
 public:
  void Assign(std::vector<uint32_t> ids) {
    set_ = KzIdSet();
    // An empty list must stop here, because minmax_element would return the end iterator and it is
    // dereferenced below.
    empty_ = ids.empty();
    if (empty_) return;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    // Computed in 64 bits, since the ids 0 and 0xFFFFFFFF span 2^32 values, which would wrap to 0.
    // The ids 100 and 103 span 4, so the map gets size 4 and its window starts at 100.
    const uint64_t span = static_cast<uint64_t>(*high) - *low + 1;
    set_.ResizeMap(span <= kFilterMapMaxBytes ? static_cast<uint32_t>(span) : 0);
    set_.MoveWindow(*low);
    for (uint32_t id : ids) set_.Add(id);
  }
  // An empty filter means that nothing is filtered, so callers ask this before Contains.
  bool Empty() const { return empty_; }
  bool Contains(uint32_t id) const { return set_.Contains(id); }

 private:
  KzIdSet set_;
  bool empty_ = true;
};

}  // namespace
}  // namespace LibKZ::evit

struct KzEventIterator {
  explicit KzEventIterator(KzSession* s)
      : session(s), options(LibKZ::evit::kOptionsInitialBytes, 0) {}
  KzEventIterator(const KzEventIterator&) = delete;
  KzEventIterator& operator=(const KzEventIterator&) = delete;

  // Borrowed and not released here. It must outlive the iterator, because even destruction goes
  // through it to refresh and to give back a lock level.
  KzSession* session;
  std::vector<uint8_t> options;
  bool useDefaultOptions = true;
  // Options are read when a walk begins and then reused by later walks until
  // KzEventIteratorUseDefaultOptions clears this.
  bool optionsRead = false;
  LibKZ::evit::Options opts;
  uint32_t gpuThreadId = 0;
  LibKZ::evit::IdFilter threadFilter;
  LibKZ::evit::IdFilter includeTimers;
  LibKZ::evit::IdFilter excludeTimers;
  // When set, LoadWindow asks for just the words it needs instead of reading ahead.
  bool cheapRandomAccess = false;

  // Set by KzEventIteratorSetFrameRange; rangeFirst and rangeLast then take the place of the frame
  // range in the options.
  bool explicitRange = false;
  uint32_t rangeFirst = 0;
  uint32_t rangeLast = 0;

  // True between a walk that ended normally and the start of the next one. The stacks then hold
  // the scopes still open before resumeFrame.
  bool hasResume = false;
  uint32_t resumeFrame = 0;
  uint32_t resumeProfilerFrame = 0;

  // The walk.
  KzEvent event = {};
  // 64 bits, so that a walk up to frame 0xFFFFFFFF still ends.
  uint64_t frame = 0;
  uint64_t lastFrame = 0;
  // The profiler frame number of the last decoded frame, or 0 when there is none to compare with.
  uint32_t lastProfilerFrame = 0;
  bool frameDecoded = false;
  // Set-up waits for the Next after the frame event, so a caller that handles the frame event
  // still sees the thread states as the previous frame left them.
  bool frameSetUp = false;
  bool frameSkipped = false;
  bool anyFrameDecoded = false;
  bool closingGiven = false;
  bool frameDiscontinuity = false;
  uint64_t cpuBegin = 0, cpuEnd = 0, gpuBegin = 0, gpuEnd = 0;  // frame ticks
  // The frame ticks used for widening and clipping. They equal the four above, or 0 with rawTicks,
  // while frame and thread-end events report the real ones.
  uint64_t cpuBaseBegin = 0, cpuBaseEnd = 0, gpuBaseBegin = 0, gpuBaseEnd = 0;
  std::vector<LibKZ::evit::Segment> segments;
  size_t blockIndex = 0;
  bool inBlock = false;
  bool threadEndPending = false;
  LibKZ::evit::Segment block;
  uint32_t entryIndex = 0;
  // Points into threads, whose states sit behind unique_ptr, so it stays valid when the map grows.
  KzThreadState* thread = nullptr;
  bool blockRawTicks = false;
  bool blockIsGpu = false;
  bool firstBlockOfFrame = false;

  // The window: entries [windowFirst, windowFirst + windowCount) of the
  // block, and the lock levels it holds.
  const uint8_t* window = nullptr;
  uint32_t windowFirst = 0;
  uint32_t windowCount = 0;
  uint32_t locksHeld = 0;

  // The current entry.
  uint32_t currentIndex = 0;
  uint32_t currentWords = 0;
  // False while the current event is a frame or thread-end event; the entry getters then return
  // nothing.
  bool currentIsEntry = false;
  uint32_t lastExtendedType = 0, lastUnits = 0, lastStringFlag = 0;
  // Storage behind the pointers that the label address getters return. A later successful call of
  // one of them overwrites it.
  uint64_t labelAddress = 0;

  // States are created at a thread's first visited block and kept as long as the iterator, so
  // pointers given to callers survive a reset.
  std::unordered_map<uint32_t, std::unique_ptr<KzThreadState>> threads;

  bool Next();
  void Fail();
  void EndWalk();
  void DropWindow();
  bool LoadWindow(uint32_t index, uint32_t needed);
  bool Begin();
  bool ReadOptions();
  bool DecodeFrame();
  void SetUpFrame();
  bool EnterBlock(const LibKZ::evit::Segment& segment);
  int EntryStep();
  void ClearStacks();
  KzThreadState* ThreadFor(uint32_t id);
  uint64_t Widen(uint64_t tick48) const;
  void ClearEventFlags();
  const KzScopeRecord* EventScope() const;
};

namespace {

// Copies the bytes because a window pointer is not known to be aligned for a 64-bit read.
uint64_t EvReadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// May be called without a window. The pointer is cleared together with the lock, because the bytes
// must not be read once the level that holds them is gone.
void KzEventIterator::DropWindow() {
  while (locksHeld > 0) {
    KzUnlockSession(session);
    --locksHeld;
  }
  window = nullptr;
  windowFirst = 0;
  windowCount = 0;
}

// A window over the block's entries from `index` holding at least `needed`
// words; false when the container cannot give them.
bool KzEventIterator::LoadWindow(uint32_t index, uint32_t needed) {
  // This window's level replaces the last one's.
  DropWindow();
  // The test of index comes before the subtraction, which would otherwise wrap.
  if (needed == 0 || index >= block.entryCount || needed > block.entryCount - index) return false;
  const uint64_t wordBase = (block.location & 0xFFFFFFFFu) + index;
  // The container takes 32-bit byte offsets, so both the start and the end of the needed words
  // must fit. Word 0x20000000 already lies at byte 0x100000000 and is refused.
  if (wordBase > 0xFFFFFFFFu || wordBase * 8 + uint64_t{needed} * 8 > 0xFFFFFFFFu) return false;
  QDMX::ContainerContext* container = KzGetContainer(session);
  if (container == nullptr) return false;
  QDMX::DataChunk* chunk = container->LookupChunk(static_cast<uint32_t>(block.location >> 32));
  if (chunk == nullptr) return false;
  const uint32_t left = block.entryCount - index;
  uint32_t request = needed;
  // Reading ahead at least 64 words saves calls on slow sources, bounded by what the block has
  // left: with one word needed, 500 left gives a request of 64 and 10 left gives 10.
  if (!cheapRandomAccess) request = std::min(left, std::max<uint32_t>(64, needed));
  // The lock is taken before the bytes are fetched and kept as long as the window is used, so the
  // returned pointer is held from the start.
  if (!KzLockSession(session)) return false;
  locksHeld = 1;
  uint32_t available = 0;
  const uint8_t* bytes =
      container->GetRange(*chunk, static_cast<uint32_t>(wordBase * 8), request * 8, &available);
  // Fewer bytes than requested are accepted as long as the needed words are there; a later entry
  // loads its own window.
  if (bytes == nullptr || available / 8 < needed) {
    DropWindow();
    return false;
  }
  window = bytes;
  windowFirst = index;
  // The container may give more than was asked for. The cap keeps words behind the block's end out
  // of the window.
  windowCount = std::min(available / 8, left);
  return true;
}

// Resets the counts but keeps the state objects and the old scope records, which new Enter entries
// overwrite.
void KzEventIterator::ClearStacks() {
  for (auto& [id, state] : threads) {
    state->openScopes = 0;
    state->depth = 0;
    state->minDepth = 0;
    state->underflow = 0;
    state->overflow = 0;
    state->previousOverflow = 0;
    state->previousTick = 0;
  }
}

// Ends the walk for good: later calls of Next return false until the walk is stopped or reset.
// Unlike EndWalk it leaves no resume point, since the stacks may be halfway through a block.
void KzEventIterator::Fail() {
  DropWindow();
  ClearStacks();
  hasResume = false;
  inBlock = false;
  event.begun = 0;
  event.finished = 1;
}

// Here frame is one past the last frame walked, so a walk over 1 to 10 leaves resumeFrame 11. The
// stacks are kept, so a walk that starts at 11 still knows the scopes that were open.
void KzEventIterator::EndWalk() {
  // A value past 32 bits could not be matched by a later start frame, so it gives no resume point.
  hasResume = frame != 0 && frame <= UINT32_MAX;
  resumeFrame = static_cast<uint32_t>(frame);
  resumeProfilerFrame = lastProfilerFrame;
  DropWindow();
  inBlock = false;
  event.begun = 0;
  event.finished = 1;
}

KzThreadState* KzEventIterator::ThreadFor(uint32_t id) {
  auto& slot = threads[id];
  if (!slot) slot = std::make_unique<KzThreadState>();
  return slot.get();
}

bool KzEventIterator::ReadOptions() {
  // The default is an empty table, whose fields read as 0. It is written over the front of the
  // caller's buffer, so what was there before is lost.
  if (useDefaultOptions) {
    LibKZ::FbBuilder builder;
    builder.FinishSizePrefixed(builder.fbb().EndTable(builder.fbb().StartTable()));
    if (options.size() < builder.Size()) options.resize(builder.Size(), 0);
    std::memcpy(options.data(), builder.Data(), builder.Size());
  }
  // The buffer may have been filled by the caller, so nothing is read from it before it has been
  // verified.
  if (!LibKZ::VerifyOptions<LibKZ::evit::OptionsTable>(options)) return false;
  const auto* table = flatbuffers::GetSizePrefixedRoot<LibKZ::evit::OptionsTable>(options.data());
  opts.firstFrame = table->U32(LibKZ::evit::kFirstFrame);
  opts.lastFrame = table->U32(LibKZ::evit::kLastFrame);
  opts.skipExtended = table->Flag(LibKZ::evit::kSkipExtendedEntries);
  opts.skipFlagged = table->Flag(LibKZ::evit::kSkipFlaggedFrames);
  opts.noFrameEvents = table->Flag(LibKZ::evit::kNoFrameEvents);
  opts.rawTicks = table->Flag(LibKZ::evit::kRawTicks);
  opts.restartEachRun = table->Flag(LibKZ::evit::kRestartEachRun);
  opts.keepDepth = table->Flag(LibKZ::evit::kKeepDepthAcrossFrames);
  opts.threadEnds = table->Flag(LibKZ::evit::kReportThreadEnds);
  opts.attachLabels = table->Flag(LibKZ::evit::kAttachLabelsToScopes);

  auto listed = [&](flatbuffers::voffset_t slot) {
    std::vector<uint32_t> ids;
    if (const auto* vector = table->Ids(slot)) ids.assign(vector->begin(), vector->end());
    return ids;
  };
  // Appends the ids of an array with one word per element and gives the array back whether or not
  // it was used. The smaller of count and stored words bounds the copy.
  auto arrayIds = [](KzArray* array, std::vector<uint32_t>& out) {
    if (array != nullptr && array->wordsPerElement == 1) {
      const size_t n = std::min<size_t>(array->count, array->words.size());
      out.insert(out.end(), array->words.begin(), array->words.begin() + n);
    }
    KzReleaseArray(array);
  };
  gpuThreadId = KzGetGpuThreadId(session);
  std::vector<uint32_t> threadIds = listed(LibKZ::evit::kThreadIds);
  // An explicit thread list wins over skipGpuThread. Otherwise the option becomes a list of the
  // other threads known at this moment: threads 1, 2 and 5 with GPU thread 5 give the filter {1,
  // 2}.
  if (threadIds.empty() && table->Flag(LibKZ::evit::kSkipGpuThread)) {
    std::vector<uint32_t> all;
    arrayIds(KzGetThreadIds(session), all);
    for (uint32_t id : all) {
      if (id != gpuThreadId) threadIds.push_back(id);
    }
  }
  threadFilter.Assign(std::move(threadIds));
  std::vector<uint32_t> timers = listed(LibKZ::evit::kTimerIds);
  // Groups are resolved to timers and joined with the listed timers, so a timer passes if it is
  // named itself or belongs to a named group.
  for (uint32_t group : listed(LibKZ::evit::kGroupIds))
    arrayIds(KzGetTimerIdsByGroup(session, group), timers);
  includeTimers.Assign(std::move(timers));
  excludeTimers.Assign(listed(LibKZ::evit::kExcludedTimerIds));
  return true;
}

bool KzEventIterator::Begin() {
  // Also clears finished and the values of the last walk, so begun must be set again below.
  event = {};
  inBlock = false;
  threadEndPending = false;
  frameDecoded = false;
  anyFrameDecoded = false;
  closingGiven = false;
  segments.clear();
  if (!optionsRead) {
    if (!ReadOptions()) return false;
    optionsRead = true;
  }
  const uint32_t requestedFirst = explicitRange ? rangeFirst : opts.firstFrame;
  const uint32_t requestedLast = explicitRange ? rangeLast : opts.lastFrame;
  const uint32_t sessionLast = KzGetLastFrame(session);
  frame = std::max(requestedFirst, KzGetFirstFrame(session));
  // A last frame of 0 or beyond the session means the session's last. With 100 frames, both 0 and
  // 250 give 100. The value is taken anew in each walk, which lets a growing capture be followed.
  lastFrame = (requestedLast >= 1 && requestedLast <= sessionLast) ? requestedLast : sessionLast;
  lastProfilerFrame = hasResume ? resumeProfilerFrame : 0;
  // Open scopes make sense only if the new walk starts exactly where the last one ended; a start
  // at another frame, or restartEachRun, drops them.
  if (hasResume && (frame != resumeFrame || opts.restartEachRun)) ClearStacks();
  hasResume = false;
  event.begun = 1;
  return true;
}

// Fetches frame `frame`'s table, reports whether it could.
bool KzEventIterator::DecodeFrame() {
  // The pointer is read before any other data is fetched, and what the walk needs later is copied
  // into the iterator.
  const void* data = KzGetFrame(session, static_cast<uint32_t>(frame));
  if (data == nullptr) return false;
  const auto* table = flatbuffers::GetRoot<LibKZ::FrameTable>(data);
  cpuBegin = table->cpuTickBegin();
  cpuEnd = table->cpuTickEnd();
  gpuBegin = table->gpuTickBegin();
  gpuEnd = table->gpuTickEnd();
  const bool raw = opts.rawTicks;
  // With rawTicks the bases are 0, so Widen returns ticks unchanged and scopes carried into a
  // frame are clipped to 0.
  cpuBaseBegin = raw ? 0 : cpuBegin;
  cpuBaseEnd = raw ? 0 : cpuEnd;
  gpuBaseBegin = raw ? 0 : gpuBegin;
  gpuBaseEnd = raw ? 0 : gpuEnd;
  const uint32_t profilerFrame = table->profilerFrame();
  const bool marked = table->markA() != 0;
  // A gap means that entries were lost: after profiler frame 41 the next must be 42, so 43 is a
  // discontinuity. The first frame of a fresh walk has nothing to compare with. A marked frame
  // that is to be skipped counts as well, because its entries will not reach the stacks.
  frameDiscontinuity = (lastProfilerFrame != 0 && profilerFrame != lastProfilerFrame + 1) ||
                       (marked && opts.skipFlagged);
  frameSkipped = marked && opts.skipFlagged;
  // Updated for skipped frames too, so that the frame after one is not taken for a gap.
  lastProfilerFrame = profilerFrame;
  // The getter verified the table, so its struct vector lies whole inside
  // the blob; the segments are copied out so that no pointer into it is
  // kept across window loads.
  segments.clear();
  if (const auto* threadsVector = table->threads()) {
    segments.reserve(threadsVector->size());
    for (const LibKZ::ThreadSegment* segment : *threadsVector) {
      segments.push_back(
          {segment->threadId, segment->entryCount, segment->location, segment->Blanked()});
    }
  }
  frameDecoded = true;
  frameSetUp = false;
  anyFrameDecoded = true;
  blockIndex = 0;
  firstBlockOfFrame = true;
  event.frameNumber = static_cast<uint32_t>(frame);
  event.profilerFrame = profilerFrame;
  event.frameReference = 0;
  return true;
}

// What a frame does to every thread before its first block.
void KzEventIterator::SetUpFrame() {
  frameSetUp = true;
  // The matching Leave entries may be in the lost part, so scopes from before a gap cannot be
  // trusted to close.
  if (frameDiscontinuity) ClearStacks();
  // By default each frame's depth starts at the number of scopes still open, with minDepth 0. With
  // keepDepthAcrossFrames both run on.
  if (!opts.keepDepth) {
    for (auto& [id, state] : threads) {
      state->depth = static_cast<int32_t>(std::min<uint32_t>(state->openScopes, INT32_MAX));
      state->minDepth = 0;
    }
  }
  // The stacks are empty already, since a skipped frame is also a discontinuity.
  if (frameSkipped) return;
  for (auto& [id, state] : threads) {
    const uint64_t start = id == gpuThreadId ? gpuBaseBegin : cpuBaseBegin;
    const uint32_t recorded = std::min(state->openScopes, LibKZ::evit::kMaxScopes);
    // Scopes still open from an earlier frame count from this frame's start. One entered at 1900
    // gets the clipped tick 2000 in a frame that begins at 2000, while enterTick stays 1900.
    for (uint32_t i = 0; i < recorded; ++i) state->scopes[i].clippedEnterTick = start;
  }
}

bool KzEventIterator::EnterBlock(const LibKZ::evit::Segment& segment) {
  // A copy, so that the block's data do not depend on the segments vector.
  block = segment;
  entryIndex = 0;
  inBlock = true;
  // The thread-end event is owed even when the block has no entries; Next gives it once the block
  // is through.
  threadEndPending = opts.threadEnds;
  thread = ThreadFor(segment.threadId);
  blockIsGpu = segment.threadId == gpuThreadId;
  const uint64_t begin = blockIsGpu ? gpuBaseBegin : cpuBaseBegin;
  const uint64_t end = blockIsGpu ? gpuBaseEnd : cpuBaseEnd;
  // If the frame's begin and end both fit in 48 bits, the stored ticks are complete and need no
  // widening.
  blockRawTicks =
      opts.rawTicks || (begin <= LibKZ::evit::kTickMask && end <= LibKZ::evit::kTickMask);
  // Shows the state in which earlier blocks left the thread. EntryStep overwrites these values
  // when an entry is reported, but an empty block's thread-end event keeps them.
  event.openScopes = thread->openScopes;
  event.underflow = thread->underflow;
  event.overflow = thread->overflow;
  event.wasOverflow = thread->previousOverflow;
  event.previousTick = thread->previousTick;
  event.threadId = segment.threadId;
  event.isGpuThread = blockIsGpu;
  event.isFrameBegin = 0;
  event.isThreadEnd = 0;
  event.gpuTick = 0;
  event.firstOfBlock = 1;
  // Blocks that were filtered out never get here, so the mark goes to the first block actually
  // visited.
  event.firstOfFrame = firstBlockOfFrame ? 1 : 0;
  firstBlockOfFrame = false;
  currentIsEntry = false;
  return true;
}

uint64_t KzEventIterator::Widen(uint64_t tick48) const {
  if (blockRawTicks) return tick48;
  const uint64_t start = blockIsGpu ? gpuBaseBegin : cpuBaseBegin;
  const uint64_t end = blockIsGpu ? gpuBaseEnd : cpuBaseEnd;
  // Without a change in the upper 16 bits during the frame, they can be taken over from its start.
  if ((start >> 48) == (end >> 48)) return (start & ~LibKZ::evit::kTickMask) | tick48;
  // The frame crosses a 2^48 boundary, so the tick is placed by its distance from the start. With
  // start 0x1FFFFFFFFFFF0 and stored tick 0x10 the distance is 0x20 and the result
  // 0x2000000000010.
  uint64_t d = (tick48 - start) & LibKZ::evit::kTickMask;
  // A tick just before the start gives a distance near 2^48. Filling the upper bits turns it into
  // a small negative number, so the sum lands before the start.
  if (d & (uint64_t{1} << 47)) d |= ~LibKZ::evit::kTickMask;  // negative as a 48-bit number
  return start + d;
}

// Clears the kind of event and leaves ticks, thread and counts, which the frame and thread-end
// events set as far as they need.
void KzEventIterator::ClearEventFlags() {
  event.isContinuation = 0;
  event.isEnter = 0;
  event.isLeave = 0;
  event.isLabel = 0;
  event.isExtended = 0;
  event.isThreadEnd = 0;
  event.isFrameBegin = 0;
}

// One entry of the current block: 1 an event is current, 0 the entry was
// stepped over, -1 the walk fails.
int KzEventIterator::EntryStep() {
  const uint32_t index = entryIndex;
  // A window serves many entries; a new one is loaded when the walk leaves it or enters a block.
  if (window == nullptr || index < windowFirst || index >= windowFirst + windowCount) {
    if (!LoadWindow(index, 1)) return -1;
  }
  const uint64_t word = EvReadU64(window + uint64_t{index - windowFirst} * 8);
  // The top three bits are the type: 1 enter, 0 leave, 3 and 5 labels, 6 extended.
  // 0x200700000000044C is an enter of timer 7 at tick 1100.
  const uint32_t type = static_cast<uint32_t>(word >> 61);
  uint32_t timerId = 0;
  if (type == 0 || type == 1) {
    timerId = static_cast<uint32_t>(word >> 48) & 0x1FFF;
    // Filtered entries are left out before any state changes. As enter and leave carry the same
    // timer id, both ends of a scope vanish together and the depth counts the passed timers alone.
    if ((!includeTimers.Empty() && !includeTimers.Contains(timerId)) ||
        (!excludeTimers.Empty() && excludeTimers.Contains(timerId))) {
      ++entryIndex;
      return 0;
    }
  }
  if (type == 6 && opts.skipExtended) {
    ++entryIndex;
    return 0;
  }
  uint32_t span = 1;
  uint64_t tick = 0;
  KzThreadState& state = *thread;
  if (type == 1 || type == 0) {
    tick = Widen(word & LibKZ::evit::kTickMask);
    // Kept from before this entry, because a Leave that brings the count back below the limit
    // closes a scope that has no record. EventScope needs to know that.
    state.previousOverflow = state.overflow;
    event.wasOverflow = state.overflow;
    event.previousTick = state.previousTick;
    state.previousTick = tick;
    if (type == 1) {
      if (state.openScopes < UINT32_MAX) ++state.openScopes;
      if (state.depth < INT32_MAX) ++state.depth;
      state.underflow = 0;
      // Set as soon as the count reaches the limit. Deeper scopes are still counted, so their
      // Leave entries match, but they get no record.
      state.overflow = state.openScopes >= LibKZ::evit::kMaxScopes;
      if (!state.overflow) {
        // Every field but the label words is set; labelCount 0 drops the
        // old labels, and the reserved words are never written.
        KzScopeRecord& scope = state.scopes[state.openScopes - 1];
        scope.labelCount = 0;
        scope.frameNumber = static_cast<uint32_t>(frame);
        scope.timerId = timerId;
        // The low half of location is a word index, so adding the entry's index gives the address
        // of the entry itself.
        scope.entryReference = block.location + index;
        scope.enterTick = tick;
        scope.clippedEnterTick = tick;
      }
    } else {
      // A Leave with nothing open keeps the count at 0 and sets underflow until the next Enter.
      if (state.openScopes == 0) {
        state.underflow = 1;
      } else {
        --state.openScopes;
      }
      // Depth falls even without an open scope. Two unmatched leaves from depth 0 give depth and
      // minDepth -2, which shows how far the thread went below its start.
      if (state.depth > INT32_MIN) --state.depth;
      if (state.depth < state.minDepth) state.minDepth = state.depth;
      state.overflow = state.openScopes >= LibKZ::evit::kMaxScopes;
    }
  } else if ((type == 3 || type == 5) && opts.attachLabels) {
    // The label goes to the innermost open scope, if that one has a record; the bound is the same
    // as that of overflow. Beyond 16 labels the word is not stored, but the label event is still
    // reported.
    if (state.openScopes > 0 && state.openScopes - 1 < LibKZ::evit::kMaxScopes - 1) {
      KzScopeRecord& scope = state.scopes[state.openScopes - 1];
      if (scope.labelCount < LibKZ::evit::kMaxScopeLabels) scope.labels[scope.labelCount++] = word;
    }
  } else if (type == 6) {
    const uint32_t units = static_cast<uint32_t>(word >> 58) & 3;
    const uint32_t stringFlag = static_cast<uint32_t>(word >> 60) & 1;
    const bool continuation = units == 3 && stringFlag == 1;
    // The header word is followed by two words per unit and one for the string flag: units 2 with
    // the flag give 1 + 4 + 1 = 6 words. Units 3 with the flag mark a continuation, which is one
    // word.
    span = continuation ? 1 : 1 + 2 * units + stringFlag;
    // The entry's words must lie in one window, since callers read them by index from it. An entry
    // that claims more words than its block has left fails the walk.
    if (index + span > windowFirst + windowCount) {
      if (!LoadWindow(index, span)) return -1;
    }
    lastExtendedType = static_cast<uint32_t>(word >> 50) & 0xFF;
    lastUnits = units;
    lastStringFlag = stringFlag;
    event.isContinuation = continuation;
  }
  // The event record.
  event.isFrameBegin = 0;
  event.isThreadEnd = 0;
  event.entryReference = block.location + index;
  // Types without a flag of their own are reported too, with the flags below at 0, and can be told
  // by this value.
  event.entryType = type;
  event.isEnter = type == 1;
  event.isLeave = type == 0;
  event.isLabel = type == 3 || type == 5;
  event.isExtended = type == 6;
  if (type == 6) {
    event.timerId = 0;
    event.tick = 0;
    event.extendedType = lastExtendedType;
  } else {
    event.timerId = timerId;
    event.tick = tick;
    event.extendedType = 0;
    event.isContinuation = 0;
  }
  event.openScopes = state.openScopes;
  event.underflow = state.underflow;
  event.overflow = state.overflow;
  // Other entries do not change the stack, so they repeat the value from the thread's last enter
  // or leave.
  if (type != 0 && type != 1) event.wasOverflow = state.previousOverflow;
  currentIndex = index;
  currentWords = span;
  currentIsEntry = true;
  // Steps over the payload, which would otherwise be read as entries. currentIndex keeps the place
  // of this entry for the getters.
  entryIndex = index + span;
  return 1;
}

bool KzEventIterator::Next() {
  // The end is sticky. A new walk needs a reset, a new frame range or a new choice of options.
  if (event.finished) return false;
  if (!event.begun && !Begin()) {
    Fail();
    return false;
  }
  // A block's marks are carried by its first event only.
  event.firstOfBlock = 0;
  event.firstOfFrame = 0;
  // Each turn does one step: an entry, the end of a block, the choice of the next block, or the
  // next frame. It goes on until there is an event to return, so entries and blocks that are
  // filtered out cost the caller no extra call.
  while (true) {
    if (inBlock) {
      if (entryIndex < block.entryCount) {
        const int step = EntryStep();
        if (step < 0) {
          Fail();
          return false;
        }
        if (step > 0) return true;
        continue;
      }
      // The window is given back before the thread-end event, so no lock level is held while the
      // caller handles it.
      DropWindow();
      inBlock = false;
      ++blockIndex;
      if (threadEndPending) {
        threadEndPending = false;
        ClearEventFlags();
        event.isThreadEnd = 1;
        // The end of the frame on the thread's own clock, not the tick of its last entry.
        event.tick = blockIsGpu ? gpuEnd : cpuEnd;
        currentIsEntry = false;
        return true;
      }
      continue;
    }
    if (frameDecoded) {
      if (!frameSetUp) SetUpFrame();
      if (!frameSkipped) {
        while (blockIndex < segments.size()) {
          const LibKZ::evit::Segment& segment = segments[blockIndex];
          // A block without entries is visited only when thread ends are reported. Blanked blocks
          // are passed over in either case.
          const bool visit = (segment.entryCount != 0 || opts.threadEnds) && !segment.blanked &&
                             (threadFilter.Empty() || threadFilter.Contains(segment.threadId));
          if (visit) break;
          ++blockIndex;
        }
        if (blockIndex < segments.size()) {
          EnterBlock(segments[blockIndex]);
          continue;
        }
      }
      frameDecoded = false;
      ++frame;
    }
    // Frame 0 is never walked: it remains here only if both the requested and the session's first
    // frame are 0.
    if (frame == 0 || frame > lastFrame) {
      // After the last frame one more frame event carries its end ticks, so three frames give four
      // frame events. The flag sends the next call on to EndWalk; a walk that decoded nothing gets
      // no closing event.
      if (!opts.noFrameEvents && anyFrameDecoded && !closingGiven) {
        closingGiven = true;
        ClearEventFlags();
        event.isFrameBegin = 1;
        event.discontinuity = 0;
        event.tick = cpuEnd;
        event.gpuTick = gpuEnd;
        currentIsEntry = false;
        return true;
      }
      EndWalk();
      return false;
    }
    if (!DecodeFrame()) {
      Fail();
      return false;
    }
    // Without frame events the loop goes straight on to the frame's blocks.
    if (!opts.noFrameEvents) {
      ClearEventFlags();
      event.isFrameBegin = 1;
      event.discontinuity = frameDiscontinuity;
      event.tick = cpuBegin;
      event.gpuTick = gpuBegin;
      currentIsEntry = false;
      return true;
    }
  }
}

const KzScopeRecord* KzEventIterator::EventScope() const {
  if (thread == nullptr || !currentIsEntry) return nullptr;
  const KzThreadState& state = *thread;
  // Leave lowers the count but does not touch the record, so the scope just closed is found right
  // above the top of the stack. There is none if nothing was open or if the scope was opened
  // during overflow.
  if (event.isLeave) {
    if (state.underflow || event.wasOverflow) return nullptr;
    if (state.openScopes >= LibKZ::evit::kMaxScopes) return nullptr;
    return &state.scopes[state.openScopes];
  }
  // For other entries it is the innermost open scope, which for an Enter is the one just opened.
  if (state.openScopes == 0 || state.overflow) return nullptr;
  return &state.scopes[state.openScopes - 1];
}

namespace {

// What every flat function does first.
KzEventIterator* EvReady(KzEventIterator* iterator) {
  // Runs before the iterator's data are used, so that an invalidated session is refreshed first.
  // Null passes through, and callers test the result.
  if (iterator != nullptr && iterator->session != nullptr)
    KzRefreshIfInvalidated(iterator->session);
  return iterator;
}

// Unlike ThreadFor it creates nothing, so a query for an unknown thread leaves the map unchanged.
KzThreadState* EvFindThread(KzEventIterator* iterator, uint32_t threadId) {
  const auto found = iterator->threads.find(threadId);
  return found == iterator->threads.end() ? nullptr : found->second.get();
}

// The scope at `index` of a thread that holds one there.
const KzScopeRecord* EvScopeAt(const KzThreadState* state, uint32_t index) {
  if (state == nullptr) return nullptr;
  const uint32_t limit = std::min(state->openScopes, LibKZ::evit::kMaxScopes);
  return index < limit ? &state->scopes[index] : nullptr;
}

const uint64_t* EvLabelOf(KzEventIterator* iterator, const KzScopeRecord* scope,
                          uint32_t labelIndex) {
  if (scope == nullptr || labelIndex >= scope->labelCount) return nullptr;
  const uint64_t& word = scope->labels[labelIndex];
  // A type 5 label carries no address in this form, so it gives null although it counts as a
  // label; so does address 0.
  if ((word >> 61) != 3 || (word & LibKZ::evit::kTickMask) == 0) return nullptr;
  iterator->labelAddress = word & LibKZ::evit::kTickMask;
  return &iterator->labelAddress;
}

// Stops the walk in progress so that the next Next begins a new one.
void EvStopWalk(KzEventIterator* iterator) {
  // Leaves the stacks and the resume point alone, which is what lets a new frame range continue
  // from the last walk.
  iterator->DropWindow();
  iterator->inBlock = false;
  iterator->event.begun = 0;
  iterator->event.finished = 0;
  iterator->currentIsEntry = false;
}

}  // namespace

extern "C" {

// The caller owns the result and must pass it to KzEventIteratorDestroy.
KzEventIterator* KzEventIteratorCreate(KzSession* session) {
  if (session == nullptr) return nullptr;
  KzRefreshIfInvalidated(session);
  KzEventIterator* iterator = std::make_unique<KzEventIterator>(session).release();
  if (const QDMX::ContainerContext* container = KzGetContainer(session)) {
    iterator->cheapRandomAccess =
        container->dataContext != nullptr && container->dataContext->HasCheapRandomAccess();
  }
  return iterator;
}

void KzEventIteratorDestroy(KzEventIterator* iterator) {
  if (iterator == nullptr) return;
  // Gives back a lock level that a walk in progress may still hold; deleting the object alone
  // would not.
  KzEventIteratorReset(iterator);
  // The handle was released from a unique_ptr at creation; take it back.
  const std::unique_ptr<KzEventIterator> owned(iterator);
}

bool KzEventIteratorNext(KzEventIterator* iterator) {
  if (EvReady(iterator) == nullptr) return false;
  return iterator->Next();
}

// Starts over: the next walk has no open scopes and no resume point. The options already read and
// an explicit frame range stay in force.
void KzEventIteratorReset(KzEventIterator* iterator) {
  if (EvReady(iterator) == nullptr) return;
  EvStopWalk(iterator);
  iterator->hasResume = false;
  iterator->ClearStacks();
}

// To follow a growing capture after a walk that ended at frame 10, set 11 as first and 0 as last:
// the resume point still matches, so the open scopes carry on.
void KzEventIteratorSetFrameRange(KzEventIterator* iterator, uint32_t first, uint32_t last) {
  if (EvReady(iterator) == nullptr) return;
  EvStopWalk(iterator);
  iterator->explicitRange = true;
  iterator->rangeFirst = first;
  iterator->rangeLast = last;
}

// Makes the next walk read the options again, so this is also the call that puts a newly filled
// buffer into effect. It drops an explicit frame range as well.
void KzEventIteratorUseDefaultOptions(KzEventIterator* iterator, bool useDefault) {
  if (EvReady(iterator) == nullptr) return;
  iterator->useDefaultOptions = useDefault;
  iterator->optionsRead = false;
  iterator->explicitRange = false;
  KzEventIteratorReset(iterator);
}

// The buffer grows but never shrinks, and added bytes are 0. Growth may move it, so pointers from
// earlier calls must not be used after a request for more.
void* KzEventIteratorGetOptionsBuffer(KzEventIterator* iterator, uint32_t size) {
  if (EvReady(iterator) == nullptr) return nullptr;
  if (size > LibKZ::evit::kOptionsMaxBytes) return nullptr;
  if (iterator->options.size() < size) iterator->options.resize(size, 0);
  return iterator->options.data();
}

// The address is the same for the iterator's whole life, while the contents change with the walk;
// a caller that needs an event later has to copy it.
const KzEvent* KzEventIteratorGetEvent(KzEventIterator* iterator) {
  if (EvReady(iterator) == nullptr) return nullptr;
  return &iterator->event;
}

const KzThreadState* KzEventIteratorGetThreadState(KzEventIterator* iterator, uint32_t threadId) {
  if (EvReady(iterator) == nullptr) return nullptr;
  return EvFindThread(iterator, threadId);
}

// Checks the index against the array and not against the open scopes, so it can return a closed
// scope's record or one never filled. The label getters go through EvScopeAt, which does look at
// the count.
const KzScopeRecord* KzEventIteratorGetScope(KzEventIterator* iterator, uint32_t threadId,
                                             uint32_t index) {
  if (EvReady(iterator) == nullptr || index >= LibKZ::evit::kMaxScopes) return nullptr;
  KzThreadState* state = EvFindThread(iterator, threadId);
  return state == nullptr ? nullptr : &state->scopes[index];
}

const KzScopeRecord* KzEventIteratorGetCurrentScope(KzEventIterator* iterator, uint32_t index) {
  if (EvReady(iterator) == nullptr || iterator->thread == nullptr) return nullptr;
  return KzEventIteratorGetScope(iterator, iterator->event.threadId, index);
}

uint32_t KzEventIteratorGetScopeRecordSize(KzEventIterator* iterator) {
  return iterator == nullptr ? 0 : static_cast<uint32_t>(sizeof(KzScopeRecord));
}

// The pointer leads into the current window, so it is good until the walk moves on or is stopped.
// The index counts words within the entry, payload included.
const uint64_t* KzEventIteratorGetEntryWord(KzEventIterator* iterator, uint32_t index) {
  if (EvReady(iterator) == nullptr || !iterator->currentIsEntry) return nullptr;
  if (index >= iterator->currentWords || iterator->window == nullptr) return nullptr;
  const uint64_t at = uint64_t{iterator->currentIndex} + index;
  if (iterator->currentIndex < iterator->windowFirst ||
      at >= uint64_t{iterator->windowFirst} + iterator->windowCount) {
    return nullptr;
  }
  return reinterpret_cast<const uint64_t*>(iterator->window + (at - iterator->windowFirst) * 8);
}

const uint64_t* KzEventIteratorGetEntry(KzEventIterator* iterator) {
  return KzEventIteratorGetEntryWord(iterator, 0);
}

uint32_t KzEventIteratorGetEntryWordCount(KzEventIterator* iterator) {
  return KzEventIteratorGetEntry(iterator) == nullptr ? 0 : iterator->currentWords;
}

// Half 0 is the low 32 bits and half 1 the high ones, for callers without 64-bit integers. The
// result 0 can also mean that there is no such word.
uint32_t KzEventIteratorGetEntryHalf(KzEventIterator* iterator, uint32_t index, uint32_t half) {
  if (half >= 2) return 0;
  const uint64_t* word = KzEventIteratorGetEntryWord(iterator, index);
  if (word == nullptr) return 0;
  uint64_t value;
  std::memcpy(&value, word, sizeof value);
  return static_cast<uint32_t>(half == 0 ? value : value >> 32);
}

const uint64_t* KzEventIteratorGetExtendedInfo(KzEventIterator* iterator, uint32_t* extendedType,
                                               uint32_t* units, uint32_t* stringFlag) {
  if (extendedType != nullptr) *extendedType = 0;
  if (units != nullptr) *units = 0;
  if (stringFlag != nullptr) *stringFlag = 0;
  if (EvReady(iterator) == nullptr) return nullptr;
  // All three outputs are required. Once they are given, they receive the values of the last
  // extended entry reported, even when the current event is another one and the result is null.
  if (extendedType == nullptr || units == nullptr || stringFlag == nullptr) return nullptr;
  *extendedType = iterator->lastExtendedType;
  *units = iterator->lastUnits;
  *stringFlag = iterator->lastStringFlag;
  if (!iterator->currentIsEntry || !iterator->event.isExtended) return nullptr;
  return KzEventIteratorGetEntry(iterator);
}

// The length is set to 0 first, so it is defined on each path that returns null early.
const char* KzEventIteratorGetLabelText(KzEventIterator* iterator, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (EvReady(iterator) == nullptr || !iterator->currentIsEntry || !iterator->event.isLabel) {
    return nullptr;
  }
  const uint64_t* entry = KzEventIteratorGetEntry(iterator);
  if (entry == nullptr) return nullptr;
  uint64_t word;
  std::memcpy(&word, entry, sizeof word);
  return KzGetEntryLabelAt(iterator->session, &word, length);
}

// Gives the address held in the label word instead of its text, under the same conditions as
// EvLabelOf.
const uint64_t* KzEventIteratorGetLabelAddress(KzEventIterator* iterator) {
  if (EvReady(iterator) == nullptr || !iterator->currentIsEntry || !iterator->event.isLabel) {
    return nullptr;
  }
  const uint64_t* entry = KzEventIteratorGetEntry(iterator);
  if (entry == nullptr) return nullptr;
  uint64_t word;
  std::memcpy(&word, entry, sizeof word);
  if ((word >> 61) != 3 || (word & LibKZ::evit::kTickMask) == 0) return nullptr;
  iterator->labelAddress = word & LibKZ::evit::kTickMask;
  return &iterator->labelAddress;
}

// Counts labels of open scopes; labels are stored there only with attachLabelsToScopes, so without
// it the count is 0.
uint32_t KzEventIteratorGetScopeLabelCount(KzEventIterator* iterator, uint32_t threadId,
                                           uint32_t index) {
  if (EvReady(iterator) == nullptr) return 0;
  const KzScopeRecord* scope = EvScopeAt(EvFindThread(iterator, threadId), index);
  return scope == nullptr ? 0 : scope->labelCount;
}

const uint64_t* KzEventIteratorGetScopeLabel(KzEventIterator* iterator, uint32_t threadId,
                                             uint32_t index, uint32_t labelIndex) {
  if (EvReady(iterator) == nullptr) return nullptr;
  return EvLabelOf(iterator, EvScopeAt(EvFindThread(iterator, threadId), index), labelIndex);
}

// On a Leave this still reaches the labels of the scope that has just closed, which the getter by
// thread and index no longer finds.
uint32_t KzEventIteratorGetEventScopeLabelCount(KzEventIterator* iterator) {
  if (EvReady(iterator) == nullptr) return 0;
  const KzScopeRecord* scope = iterator->EventScope();
  return scope == nullptr ? 0 : scope->labelCount;
}

const uint64_t* KzEventIteratorGetEventScopeLabel(KzEventIterator* iterator, uint32_t labelIndex) {
  if (EvReady(iterator) == nullptr) return nullptr;
  return EvLabelOf(iterator, iterator->EventScope(), labelIndex);
}

}  // extern "C"
