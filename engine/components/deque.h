// TVQ::Deque: a double-ended queue kept in one ring buffer taken from a
// TVQ::Arena (the default arena unless given). The component manager uses it
// first in, first out as the queue of its breadth-first walks.
//
// Element i (counted from the front) lives at buffer index
// (head + i) mod capacity. Capacities run 0, 4, 6, 9, 13, 19, ...: 4 while the
// capacity is at most 3, otherwise capacity + capacity / 2. A full push moves
// every element into a grown buffer in order and frees the old one: after a
// push at the back the old elements fill the new buffer's last places and
// the new one sits in place 0; after a push at the front the old ones fill
// its first places and the new one its last.
//
// Elements are moved, never copied, and their move must not throw: a growth
// moves each element out of the old buffer, and a throw half way would leave
// elements in neither buffer. A next capacity whose element count or byte
// size does not fit 64 bits raises std::bad_alloc and leaves the deque as it
// was; an arena that refuses a block panics inside the arena.
//
// Not thread-safe: a deque is a local object of one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "base/runtime/arena.h"

namespace TVQ {

template <typename T>
class Deque {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "Deque elements are moved during growth and that move must not throw");

 public:
  using value_type = T;
  using size_type = uint64_t;

  explicit Deque(Arena* arena = Arena::getDefaultArena()) noexcept : arena_(arena) {}

  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;

  // Takes the source's buffer; the source is left empty on the same arena.
  Deque(Deque&& other) noexcept
      : arena_(other.arena_),
        buffer_(std::exchange(other.buffer_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}

  ~Deque() { release(); }

  // The capacity after `capacity`: 4 up to 3, then capacity + capacity / 2.
  // Raises std::bad_alloc when that count, or its byte size, overflows.
  static uint64_t nextCapacity(uint64_t capacity) {
    uint64_t next = 4;
    if (capacity > 3) {
      const uint64_t half = capacity / 2;
      if (capacity > std::numeric_limits<uint64_t>::max() - half) throw std::bad_alloc();
      next = capacity + half;
    }
    if (next > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return next;
  }

  // An empty deque on `deque`'s arena with the next capacity allocated.
  static Deque makeGrown(const Deque& deque) {
    Deque grown(deque.arena_);
    const uint64_t capacity = nextCapacity(deque.capacity_);
    grown.buffer_ = static_cast<T*>(
        grown.arena_->allocate(static_cast<size_t>(capacity) * sizeof(T), kAlignment));
    grown.capacity_ = capacity;
    return grown;
  }

  void pushBack(T element) {
    if (size_ == capacity_) {
      // The grown deque G gets the new element at its back, then the old
      // elements pushed onto its front from our back: they end up in order
      // in G's last places, with G's head at the first of them.
      Deque grown = makeGrown(*this);
      new (grown.slot(0)) T(std::move(element));
      grown.head_ = size_ == 0 ? 0 : grown.capacity_ - size_;
      grown.size_ = size_ + 1;
      moveAllTo(grown.slot(grown.head_));
      adopt(grown);
      return;
    }
    new (slot(wrap(head_ + size_))) T(std::move(element));
    ++size_;
  }

  void pushFront(T element) {
    if (size_ == capacity_) {
      // The grown deque G gets the new element at its front (its last
      // place), then the old elements pushed onto its back from our front:
      // they end up in order in G's first places.
      Deque grown = makeGrown(*this);
      new (grown.slot(grown.capacity_ - 1)) T(std::move(element));
      grown.head_ = grown.capacity_ - 1;
      grown.size_ = size_ + 1;
      moveAllTo(grown.slot(0));
      adopt(grown);
      return;
    }
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    new (slot(head_)) T(std::move(element));
    ++size_;
  }

  // Destroys the front element. Requires !empty().
  void popFront() noexcept {
    slot(head_)->~T();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --size_;
  }

  // Destroys the back element. Requires !empty().
  void popBack() noexcept {
    slot(wrap(head_ + size_ - 1))->~T();
    --size_;
  }

  T& front() noexcept { return *slot(head_); }
  const T& front() const noexcept { return *slot(head_); }
  T& back() noexcept { return *slot(wrap(head_ + size_ - 1)); }
  const T& back() const noexcept { return *slot(wrap(head_ + size_ - 1)); }

  // Element `index` counted from the front. Requires index < size().
  T& operator[](uint64_t index) noexcept { return *slot(wrap(head_ + index)); }
  const T& operator[](uint64_t index) const noexcept { return *slot(wrap(head_ + index)); }

  bool empty() const noexcept { return size_ == 0; }
  uint64_t size() const noexcept { return size_; }
  uint64_t capacity() const noexcept { return capacity_; }
  // The buffer index of the front element (0 while the deque has no buffer).
  uint64_t headIndex() const noexcept { return head_; }
  Arena* arena() const noexcept { return arena_; }

 private:
  static constexpr size_t kAlignment = alignof(T) > 8 ? alignof(T) : 8;

  T* slot(uint64_t index) const noexcept { return buffer_ + index; }

  // (index) mod capacity for an index below twice the capacity.
  uint64_t wrap(uint64_t index) const noexcept {
    return index >= capacity_ ? index - capacity_ : index;
  }

  // Moves every element, front to back, into the places from `target` on
  // (raw storage of another buffer) and leaves this deque empty.
  void moveAllTo(T* target) noexcept {
    const uint64_t firstRun = capacity_ - head_ < size_ ? capacity_ - head_ : size_;
    moveRun(slot(head_), firstRun, target);
    moveRun(slot(0), size_ - firstRun, target + firstRun);
    head_ = 0;
    size_ = 0;
  }

  static void moveRun(T* from, uint64_t count, T* to) noexcept {
    if (count == 0) return;
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(static_cast<void*>(to), static_cast<const void*>(from),
                  static_cast<size_t>(count) * sizeof(T));
    } else {
      for (uint64_t i = 0; i < count; ++i) {
        new (to + i) T(std::move(from[i]));
        from[i].~T();
      }
    }
  }

  // Takes `grown`'s buffer and hands it ours (now without elements), which
  // `grown`'s destruction then frees.
  void adopt(Deque& grown) noexcept {
    std::swap(buffer_, grown.buffer_);
    std::swap(capacity_, grown.capacity_);
    std::swap(head_, grown.head_);
    std::swap(size_, grown.size_);
  }

  void release() noexcept {
    if constexpr (std::is_trivially_destructible_v<T>) {
      size_ = 0;
    } else {
      while (size_ != 0) popBack();
    }
    if (buffer_ != nullptr && capacity_ != 0) {
      arena_->deallocate(buffer_, static_cast<size_t>(capacity_) * sizeof(T), kAlignment);
    }
    buffer_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  Arena* arena_;
  T* buffer_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t head_ = 0;
  uint64_t size_ = 0;
};

}  // namespace TVQ
