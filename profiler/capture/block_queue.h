// A double-ended queue whose elements live in fixed blocks of N elements,
// so an element never moves while it is in the queue: pointers to chunk
// records and to their segments stay valid until the element is removed.
// Growing never raises: an allocation that fails reports null or false and
// leaves the queue as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace QDMX {

template <typename T, size_t N>
class BlockQueue {
  static_assert(N > 0, "a block holds at least one element");

 public:
  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;
  BlockQueue(BlockQueue&& other) noexcept { swap(other); }
  BlockQueue& operator=(BlockQueue&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  ~BlockQueue() {
    clear();
    std::free(blocks_);
  }

  static constexpr size_t kBlockElements = N;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  T& operator[](size_t i) { return *slot(head_ + i); }
  const T& operator[](size_t i) const { return *slot(head_ + i); }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[count_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[count_ - 1]; }

  // Appends a value-initialised element and returns it, or null when a
  // block cannot be allocated.
  T* emplace_back() {
    if (!reserveBack(1)) return nullptr;
    T* place = slot(head_ + count_);
    new (place) T();
    ++count_;
    return place;
  }
  T* push_back(T&& value) {
    if (!reserveBack(1)) return nullptr;
    T* place = slot(head_ + count_);
    new (place) T(std::move(value));
    ++count_;
    return place;
  }

  void pop_front() {
    slot(head_)->~T();
    ++head_;
    --count_;
    if (head_ == N) {
      // The first block is empty: hand it back and shift the block table.
      std::free(blocks_[0]);
      for (size_t b = 1; b < blockCount_; ++b) blocks_[b - 1] = blocks_[b];
      --blockCount_;
      head_ = 0;
    }
    if (count_ == 0) releaseBlocks();
  }
  void pop_back() {
    slot(head_ + count_ - 1)->~T();
    --count_;
    if (count_ == 0) releaseBlocks();
  }

  // Grows with value-initialised elements or shrinks from the back; false
  // (nothing changed) when the blocks for a growth cannot be allocated.
  bool resize(size_t n) {
    if (n < count_) {
      while (count_ > n) pop_back();
      return true;
    }
    if (!reserveBack(n - count_)) return false;
    while (count_ < n) {
      new (slot(head_ + count_)) T();
      ++count_;
    }
    return true;
  }

  void clear() {
    while (count_ > 0) {
      slot(head_ + count_ - 1)->~T();
      --count_;
    }
    releaseBlocks();
  }

  void swap(BlockQueue& other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(blockCount_, other.blockCount_);
    std::swap(blockCapacity_, other.blockCapacity_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

  template <typename Q, typename V>
  class Iter {
   public:
    Iter(Q* q, size_t i) : q_(q), i_(i) {}
    V& operator*() const { return (*q_)[i_]; }
    V* operator->() const { return &(*q_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }

   private:
    Q* q_;
    size_t i_;
  };
  using iterator = Iter<BlockQueue, T>;
  using const_iterator = Iter<const BlockQueue, const T>;
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, count_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

 private:
  T* slot(size_t position) const { return &blocks_[position / N][position % N]; }

  // Makes room for n more elements at the back.
  bool reserveBack(size_t n) {
    const size_t needed = head_ + count_ + n;
    const size_t needBlocks = needed / N + (needed % N != 0 ? 1 : 0);
    if (needBlocks <= blockCount_) return true;
    if (needBlocks > blockCapacity_) {
      size_t capacity = blockCapacity_ < 4 ? 4 : blockCapacity_;
      while (capacity < needBlocks) capacity *= 2;
      auto* table = static_cast<T**>(std::realloc(blocks_, capacity * sizeof(T*)));
      if (table == nullptr) return false;
      blocks_ = table;
      blockCapacity_ = capacity;
    }
    const size_t had = blockCount_;
    while (blockCount_ < needBlocks) {
      void* block = std::aligned_alloc(
          alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t),
          roundedBlockBytes());
      if (block == nullptr) {
        while (blockCount_ > had) std::free(blocks_[--blockCount_]);
        return false;
      }
      blocks_[blockCount_++] = static_cast<T*>(block);
    }
    return true;
  }

  static constexpr size_t roundedBlockBytes() {
    constexpr size_t align =
        alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t);
    return (N * sizeof(T) + align - 1) / align * align;
  }

  void releaseBlocks() {
    for (size_t b = 0; b < blockCount_; ++b) std::free(blocks_[b]);
    blockCount_ = 0;
    head_ = 0;
  }

  T** blocks_ = nullptr;
  size_t blockCount_ = 0;
  size_t blockCapacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace QDMX
