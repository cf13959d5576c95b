// The capture stream's payload pool: 64 KiB blocks into which each frame's
// thread-log entries and label bytes are copied, so that they outlive the
// profiler's rings until the writer thread has written them.
//
// The pool bounds what the stream may hold: a retained set of blocks that
// stays mapped for the whole stream, a hard limit for temporary growth
// during a synchronous phase (transient blocks, unmapped again once the
// phase is over and the last payload holding them is back), and the number
// of payloads in flight. A reservation that finds no room waits on
// "KzStreamPayloadCapacity" at most its wait time-out for the writer to
// give blocks back, and fails after it: the frame step never blocks beyond
// that bound.
//
// Every operation holds "KzStreamPayloadPool" for its whole length. The
// frame-flip thread reserves and appends; the writer thread gives back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/runtime/tvq_lock.h"

namespace ZVT::Profiler::Recording {

constexpr uint32_t kStreamBlockShift = 16;
constexpr uint32_t kStreamBlockBytes = 1u << kStreamBlockShift;  // 65,536

// Blocks needed for `bytes`, rounded up; saturates at 0xFFFFFFFF.
uint32_t MicroProfileStreamBlocksFor(uint64_t bytes);

struct MicroProfileStreamPoolConfig {
  uint64_t initialBytes = 0x400000;         // 4 MiB
  uint64_t retainedLimitBytes = 0x2000000;  // 32 MiB
  uint64_t hardLimitBytes = 0x4000000;      // 64 MiB
  uint32_t outstandingPayloadLimit = 512;
  uint32_t waitTimeoutMs = 100;

  bool operator==(const MicroProfileStreamPoolConfig&) const = default;
};

// The configuration from the DFInts MicroProfilerStreamPayload* when the
// flag values are loaded (a value above 0 replaces the default; MiB values
// are capped at 1,024), else the defaults. The retained limit is never
// below the initial bytes, the hard limit never below the retained limit.
MicroProfileStreamPoolConfig MicroProfileStreamComputePoolConfig();

class MicroProfileStreamPayloadPool;

// One 64 KiB block. Descriptors never move once made: free lists and
// payloads link them by address.
struct MicroProfileStreamBlock {
  uint8_t* base;
  MicroProfileStreamBlock* next;
  uint8_t transient;
};

// Where an append put its bytes: the first block touched and the offset in
// it; the bytes continue from block to block along `next`, at most 65,536
// bytes in each. block is null when nothing was copied.
struct MicroProfileStreamAppendResult {
  MicroProfileStreamBlock* block;
  uint32_t offset;
  uint64_t length;
};

// A payload's blocks. Move-only: moving one in gives the old blocks back
// first, destroying one gives its blocks back.
class MicroProfileStreamPayloadBlocks {
 public:
  MicroProfileStreamPayloadBlocks() = default;
  ~MicroProfileStreamPayloadBlocks();
  MicroProfileStreamPayloadBlocks(MicroProfileStreamPayloadBlocks&& other) noexcept;
  MicroProfileStreamPayloadBlocks& operator=(MicroProfileStreamPayloadBlocks&& other) noexcept;
  MicroProfileStreamPayloadBlocks(const MicroProfileStreamPayloadBlocks&) = delete;
  MicroProfileStreamPayloadBlocks& operator=(const MicroProfileStreamPayloadBlocks&) = delete;

  // Gives the blocks back to their pool (nothing when none are held).
  void release();

  bool holdsReservation() const { return pool != nullptr; }

  MicroProfileStreamPayloadPool* pool = nullptr;
  MicroProfileStreamBlock* first = nullptr;
  MicroProfileStreamBlock* current = nullptr;
  uint32_t writePosition = 0;  // in the current block
  uint32_t blockCount = 0;
  uint32_t transientCount = 0;
  uint64_t reservedBytes = 0;  // blockCount x 65,536
  uint64_t bytesWritten = 0;
  uint64_t poolEpoch = 0;  // the pool's reset count at the reservation

 private:
  void take(MicroProfileStreamPayloadBlocks& other);
};

// The pool's figures for the stream's stop log and for tests.
struct MicroProfileStreamPoolFigures {
  uint64_t allocatedBytes;
  uint64_t retainedLimitBytes;
  uint64_t hardLimitBytes;
  uint32_t outstandingPayloads;
  uint32_t transientHolders;
  uint32_t retainedBlocks;   // mapped
  uint32_t transientBlocks;  // mapped
  uint32_t freeRetained;
  uint32_t freeTransient;
  bool closed;
};

class MicroProfileStreamPayloadPool {
 public:
  // Mapped bytes are added to and subtracted from `memoryCounter`; null
  // takes the profiler's memory-usage counter. The pool starts closed.
  explicit MicroProfileStreamPayloadPool(std::atomic<uint32_t>* memoryCounter = nullptr);
  ~MicroProfileStreamPayloadPool();
  MicroProfileStreamPayloadPool(const MicroProfileStreamPayloadPool&) = delete;
  MicroProfileStreamPayloadPool& operator=(const MicroProfileStreamPayloadPool&) = delete;

  // Resets, sets the limits from `config`, opens the pool and maps the
  // initial blocks in one mapping. False (and closed) when that fails.
  bool initialise(const MicroProfileStreamPoolConfig& config);
  // New limits while recording; never below what is mapped already. Clears
  // out-of-memory and wakes every waiter.
  void reconfigure(const MicroProfileStreamPoolConfig& config);
  // Takes blocks(bytes) blocks into `payload` (whose old blocks go back
  // first), waiting at most waitMs (below 0: the pool's time-out) for room.
  // False for more than the usable limit, on time-out, or when closed.
  bool reserve(uint64_t bytes, MicroProfileStreamPayloadBlocks& payload, int64_t waitMs);
  void release(MicroProfileStreamPayloadBlocks& payload);
  void enterSynchronousPhase();
  void leaveSynchronousPhase();
  // Waiters give up and nothing more is handed out.
  void close();
  // Closes and unmaps everything; the limits become 0. Payloads still
  // holding blocks of before the reset give nothing back.
  void reset();

  // Copies `length` bytes into the payload's blocks at its write position.
  // Returns block null (copying nothing) when they do not fit in what the
  // payload reserved.
  MicroProfileStreamAppendResult append(MicroProfileStreamPayloadBlocks& payload, const void* data,
                                        uint64_t length);

  MicroProfileStreamPoolFigures figures();

 private:
  struct Mapping {
    void* address;
    size_t size;
  };

  bool mapBlocks(uint32_t n);
  bool growRetained();
  bool growTransient();
  bool ensureFree(uint32_t n);
  bool hasRoom(uint32_t n);
  void giveBack(MicroProfileStreamPayloadBlocks& payload);
  void freeTransientWhenPossible();
  void resetLocked();
  void setLimits(const MicroProfileStreamPoolConfig& config);
  void addMemory(uint64_t bytes);
  void subtractMemory(uint64_t bytes);

  TVQ::Mutex mutex_{"KzStreamPayloadPool"};
  TVQ::Condition capacity_{"KzStreamPayloadCapacity"};
  std::atomic<uint32_t>* memoryCounter_;

  std::deque<MicroProfileStreamBlock> retainedDescriptors_;
  std::deque<MicroProfileStreamBlock> transientDescriptors_;
  std::vector<Mapping> retainedMappings_;
  std::vector<Mapping> transientMappings_;
  MicroProfileStreamBlock* freeRetained_ = nullptr;
  MicroProfileStreamBlock* freeTransient_ = nullptr;
  uint32_t freeRetainedCount_ = 0;
  uint32_t freeTransientCount_ = 0;

  uint32_t retainedLimit_ = 0;  // blocks
  uint32_t hardLimit_ = 0;      // blocks
  uint32_t outstandingLimit_ = 0;
  uint32_t waitTimeoutMs_ = 0;

  uint32_t outstanding_ = 0;
  uint32_t transientHolders_ = 0;
  uint32_t synchronousDepth_ = 0;
  uint64_t allocatedBytes_ = 0;
  uint64_t epoch_ = 1;  // + 1 at each reset

  bool closed_ = true;
  bool outOfMemory_ = false;
};

}  // namespace ZVT::Profiler::Recording
