/*
 * Runs digests through a Hash that owns one state object: creation chooses the state, update feeds
 * it in pieces, and the first request for the digest finalizes it and keeps the result for later
 * requests. A Hash without a state ignores input and yields an empty digest. Below that, StatePool
 * hands out fixed slots for states without locks and falls back to the heap when none is free. The
 * keyed digest works on the hasher directly and needs no Hash.
 */
#include "base/data/hash.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/data/hash_impl.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"

namespace ZVT::Crypto {

using detail::oneShot;
using detail::toLowerHex;
using detail::validVariableLength;

namespace {

// Feeds a range of any length in pieces the state accepts.
void feed(HashState* state, const void* data, size_t length) {
  // An empty range makes no call at all. The last piece is whatever remains below the limit.
  const auto* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t piece = std::min(length, Hash::kMaxUpdatePiece);
    state->update(in, piece);
    in += piece;
    length -= piece;
  }
}

// Zeroes `length` bytes at `data` through a pointer the compiler cannot see
// through, so that a store to memory about to be freed is not dropped.
void wipe(void* data, size_t length) {
  static void* (*const volatile clear)(void*, int, size_t) = std::memset;
  clear(data, 0, length);
}

}  // namespace

// The state pools hand out 8-byte aligned slots.
static_assert(alignof(HashStateMd5) <= 8 && alignof(HashStateSha1) <= 8 &&
              alignof(HashStateBlake2b) <= 8 && alignof(HashStateBlake3) <= 8);

// --- StatePool ---------------------------------------------------------------------

StatePool::StatePool(size_t slotSize, size_t slotAlignment, bool alignedHeap)
    : slotSize_((std::max(slotSize, sizeof(void*)) + slotAlignment - 1) / slotAlignment *
                slotAlignment),
      slotAlignment_(slotAlignment),
      alignedHeap_(alignedHeap) {
  // The slot size was rounded up to a multiple of the alignment, so every slot in the one block is
  // aligned: 20 bytes at alignment 8 become (20 + 7) / 8 * 8 = 24. It is also at least the size of
  // a pointer.
  slots_ = static_cast<uint8_t*>(Memory::allocateAligned(slotSize_ * capacity_, slotAlignment_));
}

StatePool::~StatePool() {
  Memory::deallocateAligned(slots_);
  slots_ = nullptr;
}

void* StatePool::slotAt(uint32_t index) const { return slots_ + size_t{index} * slotSize_; }

// The division rounds down, so an address inside a slot gives that slot: with 24-byte slots,
// offset 50 gives index 2. A block from outside the pool gives kNone.
uint32_t StatePool::indexOf(const void* block) const {
  if (!contains(block)) return kNone;
  return static_cast<uint32_t>((static_cast<const uint8_t*>(block) - slots_) / slotSize_);
}

bool StatePool::contains(const void* block) const {
  const auto* p = static_cast<const uint8_t*>(block);
  return slots_ != nullptr && p >= slots_ && p < slots_ + slotSize_ * capacity_;
}

// Tries the list of returned slots first, then slots never handed out, then the heap. A size
// larger than a slot, or a pool without memory, goes straight to the heap.
void* StatePool::acquire(size_t size) {
  if (slots_ != nullptr && size <= slotSize_) {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      // head_ packs two values: the index of the first free slot in the low 32 bits and a counter
      // in the high 32.
      const auto index = static_cast<uint32_t>(head);
      // An index outside the pool marks the end of the list.
      if (index >= capacity_) break;
      // Another thread may pop and reuse this slot meanwhile; the link is
      // then stale, and the counter in head makes the exchange fail.
      const uint32_t next = links_[index].load(std::memory_order_relaxed);
      // Taking a slot keeps the counter; returning one raises it. Say head is counter 5, slot 2,
      // and slot 2 links to 7. If others take both and return 2, head is counter 6, slot 2, so an
      // exchange that still expects counter 5 fails instead of installing the stale 7.
      const uint64_t replacement = (head & 0xFFFFFFFF00000000ull) | next;
      // On failure head receives the current value, and the loop starts over with it.
      if (head_.compare_exchange_weak(head, replacement, std::memory_order_acquire,
                                      std::memory_order_acquire))
        return slotAt(index);
    }
    uint32_t fresh = freshCount_.load(std::memory_order_relaxed);
    while (fresh < capacity_) {
      // The count rises just while it is below capacity_, so it cannot run past the pool, and each
      // index is claimed by one thread.
      if (freshCount_.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed))
        return slotAt(fresh);
    }
  }
  // The heap block carries no mark. release tells it from a slot by its address and must free it
  // by the function that matches the choice made here.
  if (alignedHeap_) return Memory::allocateOrDieAligned(size, slotAlignment_);
  return ::operator new(size);
}

// Takes what acquire of the same pool returned, or null. A block of another pool would be taken
// for a heap block.
void StatePool::release(void* block) {
  if (block == nullptr) return;
  if (!contains(block)) {
    if (alignedHeap_) {
      Memory::deallocateAligned(block);
    } else {
      ::operator delete(block);
    }
    return;
  }
  const uint32_t index = indexOf(block);
  uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    const auto first = static_cast<uint32_t>(head);
    // The link is written before the exchange publishes the slot. The release order there pairs
    // with the acquire order in acquire, so a thread that sees the new head also sees this link.
    links_[index].store(first < capacity_ ? first : kNone, std::memory_order_relaxed);
    const uint64_t replacement = (((head >> 32) + 1) << 32) | index;
    if (head_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                    std::memory_order_relaxed))
      return;
  }
}

// --- States --------------------------------------------------------------------

HashState::~HashState() { wipe(digest, static_cast<size_t>(digestLength)); }

// Just the address of the member buffer is passed on, as the buffer itself is not initialised yet
// when the base is constructed.
HashStateBlake3::HashStateBlake3(int32_t length) : HashState(digestBuffer_, length) {}

void HashStateBlake3::reset() {
  started = true;
  finalized = false;
  hasher_.init();
}

void HashStateBlake3::update(const void* data, size_t length) { hasher_.update(data, length); }

void HashStateBlake3::finalize() { hasher_.finalize(digest, static_cast<size_t>(digestLength)); }

StatePool& HashStateBlake3::pool() {
  // Built on first use, which the language makes thread-safe. When the slots run out, the false
  // makes the pool use plain operator new.
  static StatePool pool(sizeof(HashStateBlake3), 8, false);
  return pool;
}

// --- Hash ----------------------------------------------------------------------

Hash::~Hash() { clear(); }

Hash& Hash::operator=(Hash&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
  }
  return *this;
}

void Hash::clear() { state_.reset(); }

// Takes ownership of a non-null state and destroys the one held before. The state is brought to
// its starting point here, so a fresh Hash can be updated at once.
void Hash::adopt(HashState* state) {
  state->finalized = false;
  std::memset(state->digest, 0, static_cast<size_t>(state->digestLength));
  state->reset();
  state_.reset(state);
}

void Hash::createBlake3(Hash& hash, int digestLength) {
  // Cleared before the length check, so a refused length leaves an empty Hash and not the previous
  // algorithm.
  hash.clear();
  if (digestLength < kMinVariableDigestLength || digestLength > kMaxVariableDigestLength) return;
  hash.adopt(new HashStateBlake3(digestLength));
}

void Hash::reset() {
  if (state_ == nullptr) return;
  state_->finalized = false;
  std::memset(state_->digest, 0, static_cast<size_t>(state_->digestLength));
  state_->reset();
}

void Hash::update(const void* data, size_t length) {
  // Bytes fed to a BLAKE3 state after its digest was taken do not show in the result: finalized
  // stays set and the stored digest is returned again. Call reset before starting a new message.
  if (state_ == nullptr || data == nullptr || length == 0) return;
  feed(state_.get(), data, length);
}

// Finalizes at most once between resets, so the digest can be asked for repeatedly and in several
// forms. Null when there is no state.
HashState* Hash::finalized() {
  if (state_ != nullptr && !state_->finalized) {
    state_->finalized = true;
    state_->finalize();
  }
  return state_.get();
}

// Returns the digest's length even when nothing is copied, so a caller can ask for the size with a
// null buffer. With a 32-byte digest and a capacity of 16 it returns 32 and leaves the buffer
// alone; a digest is never cut short.
int Hash::finalize(void* out, size_t capacity) {
  HashState* state = finalized();
  if (state == nullptr) return 0;
  const auto length = static_cast<size_t>(state->digestLength);
  if (out != nullptr && capacity >= length) std::memcpy(out, state->digest, length);
  return state->digestLength;
}

// Adds raw bytes behind what the string already holds, and nothing when there is no state. The
// digest and hexDigest forms that fill a string clear it first.
void Hash::appendDigest(std::string& out) {
  HashState* state = finalized();
  if (state == nullptr) return;
  out.append(reinterpret_cast<const char*>(state->digest),
             static_cast<size_t>(state->digestLength));
}

void Hash::digest(std::string& out) {
  out.clear();
  appendDigest(out);
}

std::string Hash::digest() {
  std::string out;
  appendDigest(out);
  return out;
}

void Hash::appendHexDigest(std::string& out) {
  HashState* state = finalized();
  if (state == nullptr) return;
  out += Crypto::toHex(state->digest, static_cast<size_t>(state->digestLength), true);
}

void Hash::hexDigest(std::string& out) {
  out.clear();
  appendHexDigest(out);
}

std::string Hash::hexDigest() {
  std::string out;
  appendHexDigest(out);
  return out;
}

// --- One-shot and keyed digests ---------------------------------------------------

std::string blake3(const void* data, size_t length, size_t digestLength) {
  // Checked as a size_t before the cast to int below, so a huge value cannot turn into a valid
  // length by narrowing.
  if (!validVariableLength(digestLength)) return std::string();
  return oneShot(data, length,
                 [&](Hash& h) { Hash::createBlake3(h, static_cast<int>(digestLength)); });
}

std::string blake3Hex(const void* data, size_t length, size_t digestLength) {
  return toLowerHex(blake3(data, length, digestLength));
}

std::string keyedBlake3(const void* data, size_t length, const void* key, size_t keyLength,
                        size_t digestLength) {
  // Any other length would be read as 32 bytes: past the end of a short key.
  if (keyLength != kBlake3KeyedKeyLength) {
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error, "[FLog::Error] Blake3 key size must be {}",
             kBlake3KeyedKeyLength);
    return std::string();
  }
  // Null data is accepted for an empty message. A null key is refused, because its 32 bytes would
  // be read in any case.
  if (!validVariableLength(digestLength) || key == nullptr || (data == nullptr && length != 0))
    return std::string();
  Blake3Hasher hasher;
  // The key is passed without a length, which is why the length is checked first.
  hasher.initKeyed(static_cast<const uint8_t*>(key));
  hasher.update(data, length);
  std::string out(digestLength, '\0');
  // The size of the string decides how many bytes are produced, so it must be set before this
  // call.
  hasher.finalize(out.data(), out.size());
  return out;
}

std::string keyedBlake3Hex(const void* data, size_t length, const void* key, size_t keyLength,
                           size_t digestLength) {
  return toLowerHex(keyedBlake3(data, length, key, keyLength, digestLength));
}

}  // namespace ZVT::Crypto
