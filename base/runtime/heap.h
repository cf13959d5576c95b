// The rest of the memory layer: heap walks, external memory, collection
// requests, allocator set-up and worker-thread caches.
//
// Heap walks ask the allocator's category layer for the live bytes of every
// category word and store them as the heap totals (and peaks, while
// allocation sampling is active) of the category table. They run at most
// once per cooldown and one at a time. Components that own memory outside
// the allocator (GPU memory, foreign heaps) report it per category, directly
// or through a deferred list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "base/runtime/small_vector.h"

namespace ZVT::Memory {

// The allocator kind of an external report: heap 5, GPU 6; anything else is
// fatal ("Unhandled MemoryType value in externalAllocatorType()").
AllocatorType externalAllocatorType(MemoryType type);

// --- External memory --------------------------------------------------------------
// Invalid categories (1024 or more) are handled as for the category table.
// `tag` is stored and not interpreted.

// Counts an allocation in the thread's statistics and the category's
// allocation count; a GPU report also raises the category's GPU total (and
// its peak while sampling is active). Heap reports change no byte total.
void recordExternalAllocation(uint32_t category, MemoryType type, uint64_t tag, uint64_t size);
// The matching free; a GPU total that would fall below zero is logged on
// FLog::Memory (the subtraction stands and the total reads 0).
void recordExternalFree(uint32_t category, MemoryType type, uint64_t tag, uint64_t size);
// Queues a free for the category, to be recorded by a later flush.
void deferExternalFree(uint32_t category, MemoryType type, uint64_t tag, uint64_t size);
// Records and empties the category's queued frees, in order.
void flushDeferredFrees(uint32_t category);
void flushAllDeferredFrees();

// --- Heap walks -----------------------------------------------------------------------

// visitor(sub-category, flag bit, category, live bytes, user) for every
// category word with live blocks; a null visitor does nothing.
using LiveBytesVisitor = void (*)(uint32_t subCategory, uint32_t flag, uint32_t category,
                                  uint64_t bytes, void* user);
void visitLiveBytes(LiveBytesVisitor visitor, void* user);
// The walk itself (fills the heap totals). Run only by the thread that set
// the walk-in-progress flag.
void performHeapWalk();
// Walks unless within the cooldown or while another walk runs; returns
// whether a walk ran. Without useNormalCooldown, the experience-launch
// cooldown applies while an experience launch is active.
bool requestHeapWalk(bool useNormalCooldown);
// Collects, then walks now, or waits for the walk in progress to finish.
void heapWalkAndWait();
// Whether the last snapshot is at most 30 s old (with useConfiguredAge,
// MemoryHeapSnapshotMaxAgeMs when positive; negative answers false).
bool isHeapSnapshotFresh(bool useConfiguredAge);
bool isHeapSnapshotFreshForTelemetry();
void setExperienceLaunchActive(bool active);

// --- Collection ---------------------------------------------------------------------------

// Starts a new collection generation and collects the calling thread's heap.
void requestCollect();
// The generation (also stored in *out when given).
uint64_t getCollectGeneration(uint64_t* out);
// Collects the calling thread's heap once per generation; `lastSeen` is the
// caller's own memory of the last generation it handled.
void collect(uint64_t& lastSeen);
void collectNoexcept(uint64_t& lastSeen) noexcept;
// When flags are loaded and MiCollectOnThreadIdle is on, a light collection.
void collectIfEnabled();

// --- Allocator set-up -----------------------------------------------------------------------

// Routes the allocator's messages to DFLog::Mimalloc, checks that the
// allocator is in use (fatal when not), and sets or dumps its options.
void describeMimallocSettings();
// Whether the start-up integration check found the allocator in use.
bool isMimallocIntegrationDetected();

// One option of the dump: its name, mimalloc's index for it (-1 when the
// mimalloc in use has no such option), and its flag (FInt, -1 = keep).
struct MimallocOption {
  const char* name;
  int libraryIndex;
  const FInt::Value* flag;
};
// The options in dump order.
const MimallocOption* getMimallocOptions(size_t* count);

// --- Thread caches --------------------------------------------------------------------------

struct ThreadCacheState {
  uint8_t initialized;
};
// Set-up and tear-down for worker threads; nothing on task-kernel routines.
void initializeThreadCache(std::string name);
void destroyThreadCache(std::string name);
void initializeThreadCacheMainThread();
// The calling OS thread's record.
ThreadCacheState* getThreadCacheState();
// The system page size, read once.
size_t getPageSize();

namespace detail {
// The thread id printed by the memory-lifetime messages.
uint64_t lifetimeThreadId();
// Forgets the walk time and the snapshot (for tests of the cooldown).
void resetHeapWalkState();
}  // namespace detail

}  // namespace ZVT::Memory

namespace ZVT {

// A character buffer with N inline bytes that grows onto the heap.
template <size_t N>
class InlineCharBuffer {
 public:
  InlineCharBuffer() { header_.init(inline_, N); }
  // Holds the characters of `text` (none for null). Delegating to the plain
  // constructor makes a throwing append free what it took on the way.
  explicit InlineCharBuffer(const char* text) : InlineCharBuffer() { append(text); }
  ~InlineCharBuffer() {
    if (header_.data != inline_) TVQ::Detail::freeGrownBlock(header_.data);
  }
  InlineCharBuffer(const InlineCharBuffer&) = delete;
  InlineCharBuffer& operator=(const InlineCharBuffer&) = delete;

  // Appends [first, last).
  void append(const char* first, const char* last) {
    const uint64_t count = static_cast<uint64_t>(last - first);
    if (header_.size + count > header_.capacity) {
      TVQ::Detail::growTrivial64(header_, inline_, header_.size + count, 1);
    }
    std::memcpy(static_cast<char*>(header_.data) + header_.size, first, count);
    header_.size += count;
  }
  // Appends a C string (null appends nothing).
  void append(const char* text) {
    if (text != nullptr) append(text, text + std::strlen(text));
  }

  // Appends one character and returns the length before it. A full buffer
  // grows to at least one more character, doubling plus one.
  uint64_t push_back(char c) {
    const uint64_t previous = header_.size;
    if (header_.capacity < previous + 1) {
      TVQ::Detail::growTrivial64(header_, inline_, previous + 1, 1);
    }
    static_cast<char*>(header_.data)[previous] = c;
    header_.size = previous + 1;
    return previous;
  }

  const char* data() const { return static_cast<const char*>(header_.data); }
  size_t size() const { return header_.size; }
  size_t capacity() const { return header_.capacity; }
  bool isInline() const { return header_.data == inline_; }

 private:
  TVQ::Detail::SmallVectorHeader64 header_;
  char inline_[N];
};

}  // namespace ZVT
