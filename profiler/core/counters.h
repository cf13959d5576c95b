// The profiler's counters: named 64-bit integers that any thread sets or
// adds to without a lock. Their names form a tree: the path
// "microprofiler/memory_used_bytes" makes the node "microprofiler" and
// under it the counter "memory_used_bytes". A counter's token is its
// record's index; registration, configuration and sampling hold the
// profiler mutex, values are atomics. Counters are never removed.
//
// Each time the frame flip publishes an aggregate it samples the counters
// that keep a history (flag bit 0) into a ring of the last 128 samples and
// follows their minimum and maximum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ZVT::Profiler::detail {
struct EntryPoints;
}

namespace ZVT::Profiler::Core {

constexpr uint32_t kMaxCounters = 4096;                  // records, with the overflow one
constexpr uint32_t kOverflowCounter = kMaxCounters - 1;  // index 4,095
constexpr uint32_t kCounterNameMaxLength = 63;           // path elements are cut to this
constexpr uint32_t kCounterNamePoolBytes = 256 * 1024;   // every stored name, with its NUL
constexpr uint32_t kCounterHistorySamples = 128;         // rows of the history block
constexpr uint32_t kMaxCounterDepth = 34;                // levels; deeper paths overflow
constexpr uint32_t kCounterPathBufferBytes = 1024;       // MicroProfileGetCounterPath's
constexpr char kOverflowCounterName[] = "(OverflowCounter)";
constexpr char kMemoryUsedCounterPath[] = "microprofiler/memory_used_bytes";

// Counter flag bits.
constexpr uint32_t kCounterFlagHistory = 1u << 0;    // sampled into the history (a graph)
constexpr uint32_t kCounterFlagTallGraph = 1u << 1;  // the view draws a tall graph
constexpr uint32_t kCounterFlagCollapsed = 1u << 3;  // the view hides the children
constexpr uint32_t kCounterFlagNamed = 1u << 5;      // the last element of a requested path
// The bits MicroProfileCounterConfig may set.
constexpr uint32_t kCounterConfigFlags = kCounterFlagHistory | kCounterFlagTallGraph;

// Display formats.
constexpr uint32_t kCounterFormatPlain = 0;
constexpr uint32_t kCounterFormatBytes = 1;

// A node of the tree. Written only under the profiler mutex; readers of
// the tree hold it too.
struct CounterInfo {
  int32_t parent;       // -1 for a root
  int32_t nextSibling;  // -1 at the end of the parent's list
  int32_t firstChild;   // -1 when none
  uint16_t nameLength;
  uint8_t depth;     // 0 for a root
  const char* name;  // into the name pool, or kOverflowCounterName
  uint32_t flags;
  int64_t limit;    // display limit, 0 for none
  uint32_t format;  // kCounterFormat*
};

// The counters' process-wide record. Static storage, zero at load: the
// pages of records never made stay untouched, so a program that makes few
// counters keeps most of it out of memory.
struct CounterState {
  std::atomic<uint32_t> count;  // records made; published after each record
  CounterInfo counters[kMaxCounters];
  uint32_t namePoolFill;
  char namePool[kCounterNamePoolBytes];
  std::atomic<int64_t> values[kMaxCounters];
  // Seen while sampling; a record's pair starts at (largest, smallest)
  // when the record is made.
  int64_t minimum[kMaxCounters];
  int64_t maximum[kMaxCounters];
  uint32_t historyIndex;  // the next row of the history block, 0-127
  // The history block, published once it exists; null until then.
  std::atomic<int64_t*> history;
};

CounterState& counterState();

// Sets the interface's counter slots (base/tasks/profiler.h): its tokens
// are a record's index + 1, so that none is 0; setting and adding are
// skipped and reading gives 0 under the kill switch.
void setCounterEntryPoints(detail::EntryPoints& entries);

}  // namespace ZVT::Profiler::Core

// The token of the counter at `path`, making every missing element of it.
// Elements are separated by "/" or "\" (empty ones are skipped) and cut at
// 63 characters, the rest of the path then ignored; names compare
// case-insensitively. The path's last counter gets flag bit 5. An empty
// path gives -1 and makes nothing. The 4,096th counter and every one after
// it is the overflow counter (4,095), and so is any path of more than 34
// levels (whose names could not all be joined back into its path).
int32_t MicroProfileGetCounterToken(const char* path);
// The token of an existing counter at `path`, or -1; makes nothing.
int32_t MicroProfileFindCounterToken(const char* path);
// Sets the format and limit of the counter at `path` and ORs flags & 3 into
// its flags (nothing for an empty path).
void MicroProfileCounterConfig(const char* path, uint32_t format, int64_t limit, uint32_t flags);
void MicroProfileCounterSetLimit(int32_t token, int64_t limit);
// One atomic instruction each; `token` is one the registration gave (never
// -1).
void MicroProfileCounterAdd(int32_t token, int64_t delta);
void MicroProfileCounterSet(int32_t token, int64_t value);
int64_t MicroProfileCounterGet(int32_t token);

// Cuts the next element off `path` by the registration's rules: stores
// where it starts and its length and returns the rest of the path (after
// the element; "" when the element was cut at 63 characters), or returns
// null, storing nothing, when no element is left.
const char* MicroProfileSplitPathElement(const char* path, const char** element, uint32_t* length);

// The names from the root down to counter `token` joined by "/", at most
// 1,022 characters. The buffer is the calling thread's own, valid until
// its next call. "" for a token no counter has.
const char* MicroProfileGetCounterPath(int32_t token);

// The history block (128 rows of 4,096 values; row r, counter c at
// r * 4096 + c), allocated zeroed and counted in the memory-use counter on
// the first call of the process.
int64_t* MicroProfileGetCounterHistoryBuffer();
// For readers: with FFlag MicroProfilerLazyCounterHistoryAllocation (once
// flags are loaded) the block if it exists, else null; otherwise as
// MicroProfileGetCounterHistoryBuffer.
int64_t* MicroProfileCounterHistory();
// With the lazy flag on, allocates the block now (the on-screen view calls
// it when it becomes visible).
void MicroProfileEnsureCounterHistory();

// Registers "microprofiler/memory_used_bytes" (bytes format) and sets it;
// MicroProfileInit calls it.
void MicroProfileInitCounters();
// Sets "microprofiler/memory_used_bytes" to the profiler's memory-use
// counter (the flip does at the start of its frame work).
void MicroProfileSetMemoryCounter();
// The flip's sampling, each time it publishes an aggregate: every counter
// with flag bit 0 stores its value in the history row of the write index
// and moves its minimum and maximum; the index then advances when any
// counter was sampled. Sets the memory counter again afterwards. Takes the
// profiler mutex (the flip holds it already).
void MicroProfileUpdateCounterHistory();
