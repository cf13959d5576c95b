/*
 * Lends out chains of fixed-size blocks, copies bytes into them and takes the chains back.
 * initialise must open the pool first; then reserve links free blocks into a payload, append fills
 * them in order, and the payload's release or destructor returns them through giveBack. Free
 * lists, limits and counts are shared under mutex_, and the private helpers expect their caller to
 * hold it already. Waiting reservations test for room again when blocks return, limits change, a
 * synchronous phase ends or the pool closes. An epoch number, raised by each reset, tells live
 * payloads from those whose blocks are already unmapped.
 */
#include "profiler/recording/stream_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "profiler/core/profiler_state.h"

// 0 means not set: mibOr and countOr then keep the defaults of MicroProfileStreamPoolConfig.
ZVT_DFINT(MicroProfilerStreamPayloadInitialPoolMB, 0)
ZVT_DFINT(MicroProfilerStreamPayloadRetainedPoolLimitMB, 0)
ZVT_DFINT(MicroProfilerStreamPayloadHardPoolLimitMB, 0)
ZVT_DFINT(MicroProfilerStreamPayloadOutstandingFrameLimit, 0)
ZVT_DFINT(MicroProfilerStreamPayloadWaitTimeoutMs, 0)

namespace ZVT::Profiler::Recording {
namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint32_t kMaxPoolMiB = 1024;

// A MiB flag above 0 replaces the default, capped at 1 GiB; 0 and negative
// values keep it.
uint64_t mibOr(int32_t value, uint64_t fallback) {
  if (value <= 0) return fallback;
  return std::min<uint64_t>(static_cast<uint32_t>(value), kMaxPoolMiB) * kMiB;
}

// Unlike mibOr this sets no upper cap: 250 gives 250, while 0 and -100 give the fallback.
uint32_t countOr(int32_t value, uint32_t fallback) {
  return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

// Taking the larger value here too means a config built by hand, without the raising done in
// MicroProfileStreamComputePoolConfig, still has a retained limit that covers its initial blocks.
uint32_t retainedBlocksOf(const MicroProfileStreamPoolConfig& c) {
  return MicroProfileStreamBlocksFor(std::max(c.initialBytes, c.retainedLimitBytes));
}

uint32_t hardBlocksOf(const MicroProfileStreamPoolConfig& c) {
  return MicroProfileStreamBlocksFor(
      std::max({c.initialBytes, c.retainedLimitBytes, c.hardLimitBytes}));
}

}  // namespace

uint32_t MicroProfileStreamBlocksFor(uint64_t bytes) {
  // Zero needs its own answer, because bytes - 1 below would wrap around.
  if (bytes == 0) return 0;
  // Subtracting before the shift rounds up without the overflow that adding 65,535 could cause
  // near the top of the range. 65,536 bytes give 0 + 1 = 1 block, 65,537 give 1 + 1 = 2.
  const uint64_t blocks = ((bytes - 1) >> kStreamBlockShift) + 1;
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

MicroProfileStreamPoolConfig MicroProfileStreamComputePoolConfig() {
  MicroProfileStreamPoolConfig c;
  if (!Flag::areFlagsLoaded()) return c;
  c.initialBytes = mibOr(DFInt::MicroProfilerStreamPayloadInitialPoolMB.get(), c.initialBytes);
  c.retainedLimitBytes =
      mibOr(DFInt::MicroProfilerStreamPayloadRetainedPoolLimitMB.get(), c.retainedLimitBytes);
  c.hardLimitBytes =
      mibOr(DFInt::MicroProfilerStreamPayloadHardPoolLimitMB.get(), c.hardLimitBytes);
  // The order matters: the retained limit is raised first so that the raise carries on into the
  // hard limit. An initial size of 100 MiB with the other defaults gives 100 for retained and then
  // 100 for hard; the other way round hard would stay at 64.
  c.retainedLimitBytes = std::max(c.retainedLimitBytes, c.initialBytes);
  c.hardLimitBytes = std::max(c.hardLimitBytes, c.retainedLimitBytes);
  c.outstandingPayloadLimit = countOr(DFInt::MicroProfilerStreamPayloadOutstandingFrameLimit.get(),
                                      c.outstandingPayloadLimit);
  c.waitTimeoutMs = countOr(DFInt::MicroProfilerStreamPayloadWaitTimeoutMs.get(), c.waitTimeoutMs);
  return c;
}

// ---------------------------------------------------------------------------
// The payload's block list.

MicroProfileStreamPayloadBlocks::~MicroProfileStreamPayloadBlocks() { release(); }

MicroProfileStreamPayloadBlocks::MicroProfileStreamPayloadBlocks(
    MicroProfileStreamPayloadBlocks&& other) noexcept {
  // The members already have their empty defaults, so there is nothing to give back before taking
  // over.
  take(other);
}

MicroProfileStreamPayloadBlocks& MicroProfileStreamPayloadBlocks::operator=(
    MicroProfileStreamPayloadBlocks&& other) noexcept {
  // Without this test a self-move would give back the very blocks it is meant to keep.
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

void MicroProfileStreamPayloadBlocks::release() {
  if (pool != nullptr) pool->release(*this);
}

// Overwrites the members without releasing them, so the caller must hold nothing. Emptying the
// source, above all its pool pointer, keeps its destructor from giving the same chain back twice.
// The pool is not told: the number of payloads in flight does not change.
void MicroProfileStreamPayloadBlocks::take(MicroProfileStreamPayloadBlocks& other) {
  pool = std::exchange(other.pool, nullptr);
  first = std::exchange(other.first, nullptr);
  current = std::exchange(other.current, nullptr);
  writePosition = std::exchange(other.writePosition, 0);
  blockCount = std::exchange(other.blockCount, 0);
  transientCount = std::exchange(other.transientCount, 0);
  reservedBytes = std::exchange(other.reservedBytes, 0);
  bytesWritten = std::exchange(other.bytesWritten, 0);
  poolEpoch = std::exchange(other.poolEpoch, 0);
}

// ---------------------------------------------------------------------------
// The pool.

MicroProfileStreamPayloadPool::MicroProfileStreamPayloadPool(std::atomic<uint32_t>* memoryCounter)
    : memoryCounter_(memoryCounter != nullptr ? memoryCounter
                                              : &MicroProfileGetState()->memoryUsed) {}

// A payload that still names this pool locks its mutex on release, even after a reset, so payloads
// must be released or destroyed before the pool.
MicroProfileStreamPayloadPool::~MicroProfileStreamPayloadPool() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  resetLocked();
}

// The pool never reads the counter back, so relaxed ordering is enough here.
void MicroProfileStreamPayloadPool::addMemory(uint64_t bytes) {
  memoryCounter_->fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void MicroProfileStreamPayloadPool::subtractMemory(uint64_t bytes) {
  memoryCounter_->fetch_sub(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void MicroProfileStreamPayloadPool::setLimits(const MicroProfileStreamPoolConfig& config) {
  // At least 1, since a limit of 0 would refuse even reservations of zero bytes.
  outstandingLimit_ = std::max<uint32_t>(config.outstandingPayloadLimit, 1);
  waitTimeoutMs_ = config.waitTimeoutMs;
}

bool MicroProfileStreamPayloadPool::initialise(const MicroProfileStreamPoolConfig& config) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Has to come before the limits are set, because it zeroes them and closes the pool.
  resetLocked();
  retainedLimit_ = retainedBlocksOf(config);
  hardLimit_ = hardBlocksOf(config);
  setLimits(config);
  closed_ = false;
  outOfMemory_ = false;
  const uint32_t initial =
      std::min(retainedLimit_, MicroProfileStreamBlocksFor(config.initialBytes));
  // With no initial bytes nothing is mapped, and the pool grows block by block on demand.
  if (initial > 0 && !mapBlocks(initial)) {
    closed_ = true;
    return false;
  }
  return true;
}

void MicroProfileStreamPayloadPool::reconfigure(const MicroProfileStreamPoolConfig& config) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const uint32_t retainedMapped = static_cast<uint32_t>(retainedDescriptors_.size());
  const uint32_t transientMapped = static_cast<uint32_t>(transientDescriptors_.size());
  // Blocks in use cannot be taken away, so the limits stop at what is mapped. With 2 retained
  // blocks mapped, a config asking for 1 leaves both limits at 2 or more. closed_ stays as it is:
  // new limits do not reopen a closed pool.
  retainedLimit_ = std::max(retainedBlocksOf(config), retainedMapped);
  hardLimit_ = std::max({hardBlocksOf(config), retainedLimit_, retainedMapped + transientMapped});
  setLimits(config);
  outOfMemory_ = false;
  capacity_.notifyAll();
}

// Maps n blocks as one range and cuts it into descriptors. It checks no limits itself;
// growRetained does so before calling, and initialise asks for no more than the retained limit.
bool MicroProfileStreamPayloadPool::mapBlocks(uint32_t n) {
  const size_t bytes = static_cast<size_t>(n) * kStreamBlockBytes;
  auto* base = static_cast<uint8_t*>(TVQ::allocatePages(bytes));
  if (base == nullptr) return false;
  // Pages are freed per mapping and not per block, so the whole range is recorded once.
  retainedMappings_.push_back({base, bytes});
  for (uint32_t i = 0; i < n; ++i) {
    // A deque keeps its elements in place on push_back, which the links by address rely on; a
    // vector could move them. Each new block becomes the list head, so the last one of the range
    // is handed out first.
    retainedDescriptors_.push_back(
        {base + static_cast<size_t>(i) * kStreamBlockBytes, freeRetained_, 0});
    freeRetained_ = &retainedDescriptors_.back();
  }
  freeRetainedCount_ += n;
  allocatedBytes_ += bytes;
  addMemory(bytes);
  return true;
}

bool MicroProfileStreamPayloadPool::growRetained() {
  const size_t mapped = retainedDescriptors_.size() + transientDescriptors_.size();
  if (retainedDescriptors_.size() >= retainedLimit_ || mapped >= hardLimit_ || outOfMemory_)
    return false;
  if (!mapBlocks(1)) {
    // Stays set until initialise or reconfigure clears it, so repeated room checks do not retry a
    // failing allocation.
    outOfMemory_ = true;
    return false;
  }
  return true;
}

bool MicroProfileStreamPayloadPool::growTransient() {
  const size_t mapped = retainedDescriptors_.size() + transientDescriptors_.size();
  // Only the hard limit counts here, and it covers retained and transient blocks together.
  if (mapped >= hardLimit_ || outOfMemory_) return false;
  auto* base = static_cast<uint8_t*>(TVQ::allocatePages(kStreamBlockBytes));
  if (base == nullptr) {
    outOfMemory_ = true;
    return false;
  }
  transientMappings_.push_back({base, kStreamBlockBytes});
  // The flag of 1 sends the block back to the transient list in giveBack.
  transientDescriptors_.push_back({base, freeTransient_, 1});
  freeTransient_ = &transientDescriptors_.back();
  ++freeTransientCount_;
  allocatedBytes_ += kStreamBlockBytes;
  addMemory(kStreamBlockBytes);
  return true;
}

// Grows the pool until n blocks are free. In a synchronous phase both free lists count and only
// transient blocks are added: with 2 retained blocks free and n = 5, three are mapped. Outside
// one, only retained blocks count. Blocks mapped before a failure stay on their free list for
// later.
bool MicroProfileStreamPayloadPool::ensureFree(uint32_t n) {
  if (synchronousDepth_ > 0) {
    while (static_cast<uint64_t>(freeRetainedCount_) + freeTransientCount_ < n) {
      if (!growTransient()) return false;
    }
    return true;
  }
  while (freeRetainedCount_ < n) {
    if (!growRetained()) return false;
  }
  return true;
}

// Not a pure test, as it may map blocks. The payload limit is checked first so that nothing is
// mapped for a reservation that would be refused anyway.
bool MicroProfileStreamPayloadPool::hasRoom(uint32_t n) {
  return outstanding_ < outstandingLimit_ && ensureFree(n);
}

bool MicroProfileStreamPayloadPool::reserve(uint64_t bytes,
                                            MicroProfileStreamPayloadBlocks& payload,
                                            int64_t waitMs) {
  // The payload's old blocks go back before new ones are counted for it.
  payload.release();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const uint32_t n = MicroProfileStreamBlocksFor(bytes);
  const uint32_t usableLimit = synchronousDepth_ > 0 ? hardLimit_ : retainedLimit_;
  // More than the limit would not fit even with every block free, so this fails at once instead of
  // waiting.
  if (n > usableLimit) return false;
  if (!closed_ && !hasRoom(n)) {
    const uint64_t wait = waitMs < 0 ? waitTimeoutMs_ : static_cast<uint64_t>(waitMs);
    // Milliseconds become microseconds: a time-out of 100 puts the deadline 100,000 ahead.
    const uint64_t deadline = TVQ::getMonotonicTimeMicros() + wait * 1000;
    if (!capacity_.waitUntilLocked(lock, deadline, [&] { return closed_ || hasRoom(n); }))
      return false;
  }
  const uint32_t usableFree =
      freeRetainedCount_ + (synchronousDepth_ > 0 ? freeTransientCount_ : 0);
  // The wait also ends when the pool closes, and a closed pool skips it altogether, so everything
  // is checked again before blocks are taken.
  if (closed_ || outstanding_ >= outstandingLimit_ || usableFree < n) return false;

  MicroProfileStreamBlock* head = nullptr;
  // Points at the link to fill next, so the chain keeps the order in which blocks were taken.
  MicroProfileStreamBlock** tail = &head;
  uint32_t transient = 0;
  for (uint32_t i = 0; i < n; ++i) {
    MicroProfileStreamBlock* block;
    // Retained blocks go first, which keeps the transient share small: 5 blocks with 2 retained
    // free take 3 transient ones.
    if (freeRetained_ != nullptr) {
      block = freeRetained_;
      freeRetained_ = block->next;
      --freeRetainedCount_;
    } else {
      block = freeTransient_;
      freeTransient_ = block->next;
      --freeTransientCount_;
      ++transient;
    }
    block->next = nullptr;
    *tail = block;
    tail = &block->next;
  }
  ++outstanding_;
  // Counts payloads and not blocks, matching the single decrement in giveBack.
  if (transient > 0) ++transientHolders_;
  payload.pool = this;
  payload.first = head;
  payload.current = head;
  payload.writePosition = 0;
  payload.blockCount = n;
  payload.transientCount = transient;
  // Whole blocks count as reserved: a request for 65,537 bytes lets append write up to 131,072.
  payload.reservedBytes = static_cast<uint64_t>(n) * kStreamBlockBytes;
  payload.bytesWritten = 0;
  payload.poolEpoch = epoch_;
  return true;
}

void MicroProfileStreamPayloadPool::release(MicroProfileStreamPayloadBlocks& payload) {
  if (payload.pool == nullptr) return;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  giveBack(payload);
}

void MicroProfileStreamPayloadPool::giveBack(MicroProfileStreamPayloadBlocks& payload) {
  // Blocks of before a reset were unmapped with their descriptors: the
  // payload only forgets them.
  if (payload.poolEpoch == epoch_) {
    MicroProfileStreamBlock* block = payload.first;
    while (block != nullptr) {
      // Read before the block is relinked into a free list, which overwrites next.
      MicroProfileStreamBlock* next = block->next;
      if (block->transient) {
        block->next = freeTransient_;
        freeTransient_ = block;
        ++freeTransientCount_;
      } else {
        block->next = freeRetained_;
        freeRetained_ = block;
        ++freeRetainedCount_;
      }
      block = next;
    }
    --outstanding_;
    if (payload.transientCount > 0) --transientHolders_;
  }
  // A null pool makes a second release of the same payload do nothing.
  payload.pool = nullptr;
  payload.first = nullptr;
  payload.current = nullptr;
  payload.writePosition = 0;
  payload.blockCount = 0;
  payload.transientCount = 0;
  payload.reservedBytes = 0;
  payload.bytesWritten = 0;
  payload.poolEpoch = 0;
  // Must follow the drop of transientHolders_, or the last holder's return would not unmap the
  // transient blocks.
  freeTransientWhenPossible();
  capacity_.notifyAll();
}

void MicroProfileStreamPayloadPool::freeTransientWhenPossible() {
  // Transient blocks go all together or not at all: one payload still holding some keeps every
  // transient mapping and descriptor alive.
  if (synchronousDepth_ != 0 || transientHolders_ != 0) return;
  for (const Mapping& m : transientMappings_) {
    TVQ::freePages(m.address, m.size);
    allocatedBytes_ -= m.size;
    subtractMemory(m.size);
  }
  transientMappings_.clear();
  transientDescriptors_.clear();
  freeTransient_ = nullptr;
  freeTransientCount_ = 0;
}

void MicroProfileStreamPayloadPool::enterSynchronousPhase() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  ++synchronousDepth_;
}

void MicroProfileStreamPayloadPool::leaveSynchronousPhase() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (synchronousDepth_ > 0) --synchronousDepth_;
  freeTransientWhenPossible();
  // Unmapping transient blocks lowers the total held against the hard limit, so a waiter may now
  // be able to grow the retained set.
  capacity_.notifyAll();
}

void MicroProfileStreamPayloadPool::close() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  closed_ = true;
  capacity_.notifyAll();
}

void MicroProfileStreamPayloadPool::reset() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  resetLocked();
}

// Waiters woken here run on only once the lock is free, and then find closed_ set. The counts can
// go straight to 0 because payloads from before carry an older epoch, so giveBack skips their
// blocks and counts.
void MicroProfileStreamPayloadPool::resetLocked() {
  closed_ = true;
  capacity_.notifyAll();
  for (auto* list : {&retainedMappings_, &transientMappings_}) {
    for (const Mapping& m : *list) {
      TVQ::freePages(m.address, m.size);
      subtractMemory(m.size);
    }
    list->clear();
  }
  retainedDescriptors_.clear();
  transientDescriptors_.clear();
  freeRetained_ = nullptr;
  freeTransient_ = nullptr;
  freeRetainedCount_ = 0;
  freeTransientCount_ = 0;
  retainedLimit_ = 0;
  hardLimit_ = 0;
  outstandingLimit_ = 0;
  waitTimeoutMs_ = 0;
  outstanding_ = 0;
  transientHolders_ = 0;
  synchronousDepth_ = 0;
  allocatedBytes_ = 0;
  ++epoch_;
}

MicroProfileStreamAppendResult MicroProfileStreamPayloadPool::append(
    MicroProfileStreamPayloadBlocks& payload, const void* data, uint64_t length) {
  // Held during the copy as well, so a reset cannot unmap the blocks while they are written.
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (length == 0 || payload.pool != this || payload.poolEpoch != epoch_ ||
      length > payload.reservedBytes - payload.bytesWritten)
    return {nullptr, 0, 0};
  // A full current block is left for the next one before anything points
  // at it, so that the result never names a block's end.
  if (payload.writePosition == kStreamBlockBytes) {
    payload.current = payload.current->next;
    payload.writePosition = 0;
  }
  // Taken before the loop moves current and writePosition, so it names where the data begins.
  const MicroProfileStreamAppendResult result{payload.current, payload.writePosition, length};
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t left = length;
  while (left > 0) {
    if (payload.writePosition == kStreamBlockBytes) {
      payload.current = payload.current->next;
      payload.writePosition = 0;
    }
    // At position 10, an append of 65,532 bytes puts 65,526 in this block and 6 in the next. The
    // length check above ensures that a next block exists whenever one is needed.
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(left, kStreamBlockBytes - payload.writePosition));
    std::memcpy(payload.current->base + payload.writePosition, bytes, n);
    payload.writePosition += n;
    bytes += n;
    left -= n;
  }
  payload.bytesWritten += length;
  return result;
}

// One lock covers all the figures, so they belong to the same moment. Limits are kept in blocks
// and widened to 64 bits before they become bytes.
MicroProfileStreamPoolFigures MicroProfileStreamPayloadPool::figures() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return {allocatedBytes_,
          static_cast<uint64_t>(retainedLimit_) * kStreamBlockBytes,
          static_cast<uint64_t>(hardLimit_) * kStreamBlockBytes,
          outstanding_,
          transientHolders_,
          static_cast<uint32_t>(retainedDescriptors_.size()),
          static_cast<uint32_t>(transientDescriptors_.size()),
          freeRetainedCount_,
          freeTransientCount_,
          closed_};
}

}  // namespace ZVT::Profiler::Recording
