// TVQ::Vector: the runtime's growable array on a TVQ::Arena (the default
// arena unless given). Layout: first element, end, capacity end, arena.
//
// Growth takes the larger of twice the capacity and the size needed. The
// storage comes from the arena's allocate and goes back through its
// deallocate with the same size and an alignment of at least 8, so an arena
// that refuses a block panics ("TVQ PANIC: ..."), as every arena user does.
//
// A vector keeps its arena for life. Moving one vector into another of a
// different arena would hand a block to an arena that did not make it, so
// that move assignment panics with "can't assign vectors with different
// memory arenas, use 'copyFrom' methods instead"; `copyFrom` copies the
// elements into this vector's own arena instead. Copy assignment copies the
// same way. Move construction takes the source's storage and arena.
//
// Not thread-safe; its owner serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/runtime/arena.h"
#include "base/runtime/tvq_lock.h"

namespace TVQ {

namespace Detail {
inline constexpr const char* kVectorArenaMismatch =
    "can't assign vectors with different memory arenas, use 'copyFrom' methods instead";
}  // namespace Detail

template <typename T>
class Vector {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  // An empty vector on `arena`; owns no memory until the first element.
  explicit Vector(Arena* arena = Arena::getDefaultArena()) noexcept : arena_(arena) {}

  // Copies of the elements of [first, last), on `arena`.
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  Vector(It first, It last, Arena* arena = Arena::getDefaultArena()) : arena_(arena) {
    append(first, last);
  }
  Vector(std::initializer_list<T> items, Arena* arena = Arena::getDefaultArena())
      : Vector(items.begin(), items.end(), arena) {}
  // `n` copies of `value`, on `arena`.
  Vector(size_t n, const T& value, Arena* arena = Arena::getDefaultArena()) : arena_(arena) {
    resize(n, value);
  }

  // A copy on the source's arena.
  Vector(const Vector& other) : arena_(other.arena_) { append(other.begin(), other.end()); }
  // Takes the source's storage and arena; the source is left empty on it.
  Vector(Vector&& other) noexcept
      : begin_(std::exchange(other.begin_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        capacityEnd_(std::exchange(other.capacityEnd_, nullptr)),
        arena_(other.arena_) {}

  // Copies the elements; this vector keeps its arena.
  Vector& operator=(const Vector& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  // Both vectors must be on the same arena (else the arena panic). This
  // vector's elements go, then it takes the source's storage.
  Vector& operator=(Vector&& other) noexcept {
    if (this == &other) return *this;
    if (!sameArena(other)) panic(Detail::kVectorArenaMismatch);
    release();
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    capacityEnd_ = std::exchange(other.capacityEnd_, nullptr);
    return *this;
  }

  ~Vector() { release(); }

  // Replaces the elements with copies of another vector's (of any arena),
  // keeping this vector's arena.
  void copyFrom(const Vector& other) {
    if (this == &other) return;
    copyFrom(other.begin(), other.end());
  }
  template <typename It>
  void copyFrom(It first, It last) {
    clear();
    append(first, last);
  }

  Arena* getArena() const noexcept { return arena_; }
  size_t size() const noexcept { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const noexcept { return static_cast<size_t>(capacityEnd_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  T* data() noexcept { return begin_; }
  const T* data() const noexcept { return begin_; }
  T* begin() noexcept { return begin_; }
  T* end() noexcept { return end_; }
  const T* begin() const noexcept { return begin_; }
  const T* end() const noexcept { return end_; }
  T& operator[](size_t i) noexcept { return begin_[i]; }
  const T& operator[](size_t i) const noexcept { return begin_[i]; }
  T& front() noexcept { return *begin_; }
  T& back() noexcept { return end_[-1]; }
  const T& front() const noexcept { return *begin_; }
  const T& back() const noexcept { return end_[-1]; }

  // Room for at least `n` elements without growing.
  void reserve(size_t n) {
    if (n > capacity()) reallocate(n);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (end_ == capacityEnd_) {
      // The arguments may name an element of this vector: build the new one
      // before the old storage goes.
      T item(std::forward<Args>(args)...);
      reallocate(grownCapacity(size() + 1));
      new (end_) T(std::move(item));
    } else {
      new (end_) T(std::forward<Args>(args)...);
    }
    return *end_++;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept {
    --end_;
    std::destroy_at(end_);
  }

  // Appends copies of the elements of [first, last).
  template <typename It>
  void append(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      const size_t n = static_cast<size_t>(std::distance(first, last));
      if (size() + n > capacity()) reallocate(grownCapacity(size() + n));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  // To `n` elements: appends default-constructed ones or drops the tail.
  void resize(size_t n) {
    if (n < size()) return truncate(n);
    reserveForResize(n);
    while (size() < n) emplace_back();
  }
  // To `n` elements: appends copies of `value` or drops the tail.
  void resize(size_t n, const T& value) {
    if (n < size()) return truncate(n);
    if (n > capacity()) {
      T copy(value);  // `value` may be an element of this vector
      reallocate(grownCapacity(n));
      while (size() < n) emplace_back(copy);
      return;
    }
    while (size() < n) emplace_back(value);
  }

  // Removes the element at `position`, moving the later ones down.
  T* erase(const T* position) {
    T* at = begin_ + (position - begin_);
    std::move(at + 1, end_, at);
    pop_back();
    return at;
  }

  // Destroys the elements; the storage stays.
  void clear() noexcept { truncate(0); }

 private:
  static constexpr size_t kAlignment = alignof(T) < 8 ? 8 : alignof(T);

  bool sameArena(const Vector& other) const noexcept {
    return arena_ == other.arena_ ||
           (arena_ != nullptr && other.arena_ != nullptr && arena_->isEqual(*other.arena_));
  }
  size_t grownCapacity(size_t needed) const noexcept { return std::max(capacity() * 2, needed); }
  void reserveForResize(size_t n) {
    if (n > capacity()) reallocate(grownCapacity(n));
  }
  void truncate(size_t n) noexcept {
    T* newEnd = begin_ + n;
    std::destroy(newEnd, end_);
    end_ = newEnd;
  }

  // Moves the elements into a new block of `n` elements (n >= size()).
  void reallocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* block = static_cast<T*>(arena_->allocate(n * sizeof(T), kAlignment));
    const size_t count = size();
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count != 0) std::memcpy(static_cast<void*>(block), begin_, count * sizeof(T));
    } else {
      try {
        if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>)
          std::uninitialized_move(begin_, end_, block);
        else
          std::uninitialized_copy(begin_, end_, block);
      } catch (...) {
        arena_->deallocate(block, n * sizeof(T), kAlignment);
        throw;
      }
      std::destroy(begin_, end_);
    }
    if (begin_ != nullptr) arena_->deallocate(begin_, capacity() * sizeof(T), kAlignment);
    begin_ = block;
    end_ = block + count;
    capacityEnd_ = block + n;
  }

  void release() noexcept {
    if (begin_ == nullptr) return;
    std::destroy(begin_, end_);
    arena_->deallocate(begin_, capacity() * sizeof(T), kAlignment);
    begin_ = end_ = capacityEnd_ = nullptr;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* capacityEnd_ = nullptr;
  Arena* arena_;
};

}  // namespace TVQ
