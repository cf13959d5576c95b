// TVQ::SmallVector: a vector that keeps its first N elements in storage inside
// the object and moves to the heap only when it outgrows them.
//
// Layout: a header (data pointer, size, capacity) followed by the inline
// storage. The 32-bit form (the default) keeps the header at 16 bytes and
// holds at most 2^32 − 1 elements; the 64-bit form holds up to 2^64 − 1. The
// data pointer addresses the inline storage until the first growth. Growth
// gives max(needed, 2 × capacity + 1) elements and throws std::bad_alloc at
// the limits; appending to a full 32-bit vector, or setting a 32-bit size or
// capacity beyond 2^32 − 1, stops the process through ZVT::crash
// (HardAssert).
//
// The growth functions in TVQ::Detail serve every owner of this header
// layout (also the runtime's inline character buffers). Blocks they return
// come from the global allocation functions; release them with
// TVQ::Detail::freeGrownBlock.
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

namespace TVQ {

inline constexpr uint64_t kSmallVectorMaxSize32 = 4294967295u;
inline constexpr uint64_t kSmallVectorMaxSize64 = ~uint64_t{0};

namespace Detail {

// Stops the process: a 32-bit size or capacity above 2^32 − 1.
[[noreturn]] void smallVectorSizeOverflow();

// The header of a small vector, whose owner places the inline storage right
// behind it.
template <class SizeType>
struct SmallVectorHeader {
  static_assert(std::is_same_v<SizeType, uint32_t> || std::is_same_v<SizeType, uint64_t>);
  static constexpr uint64_t kMaxSize =
      std::is_same_v<SizeType, uint32_t> ? kSmallVectorMaxSize32 : kSmallVectorMaxSize64;

  // Points the header at the inline storage, empty.
  void init(void* inlineData, uint64_t inlineCapacity) {
    data = inlineData;
    size = 0;
    setCapacity(inlineCapacity);
  }
  uint64_t getSize() const { return size; }
  uint64_t getCapacity() const { return capacity; }
  bool empty() const { return size == 0; }
  // Fatal (HardAssert) when the value does not fit the size type.
  void setSize(uint64_t value) {
    if (value > kMaxSize) smallVectorSizeOverflow();
    size = static_cast<SizeType>(value);
  }
  void setCapacity(uint64_t value) {
    if (value > kMaxSize) smallVectorSizeOverflow();
    capacity = static_cast<SizeType>(value);
  }

  void* data;
  SizeType size;
  SizeType capacity;
};

using SmallVectorHeader32 = SmallVectorHeader<uint32_t>;
using SmallVectorHeader64 = SmallVectorHeader<uint64_t>;
static_assert(sizeof(SmallVectorHeader32) == 16);
static_assert(sizeof(SmallVectorHeader64) == 24);

// The capacity to grow to for at least `minSize` elements: max(minSize,
// 2 × capacity + 1), at most 2^32 − 1. Throws std::bad_alloc when minSize
// exceeds 2^32 − 1 or the capacity already is 2^32 − 1.
uint64_t growCapacity32(uint64_t minSize, uint64_t capacity);
// As growCapacity32 without the 32-bit limit; std::bad_alloc when the
// capacity already is 2^64 − 1.
uint64_t growCapacity64(uint64_t minSize, uint64_t capacity);

// A fresh block for the grown capacity (stored in *newCapacity) of
// `elementSize`-byte elements; the caller moves the elements and frees the
// old block. Throws std::bad_alloc at the limits above, when the block's byte
// count does not fit 64 bits, or when the allocator fails.
void* allocateForGrow32(uint64_t minSize, uint64_t elementSize, uint64_t capacity,
                        uint64_t* newCapacity);
void* allocateForGrow64(uint64_t minSize, uint64_t elementSize, uint64_t capacity,
                        uint64_t* newCapacity);

// Grows a header of trivially copyable elements to hold at least `minSize`:
// allocates, copies size × elementSize bytes, frees the old block unless it
// is `inlineStorage`, and stores the new pointer and capacity.
void growTrivial32(SmallVectorHeader32& header, const void* inlineStorage, uint64_t minSize,
                   uint64_t elementSize);
void growTrivial64(SmallVectorHeader64& header, const void* inlineStorage, uint64_t minSize,
                   uint64_t elementSize);

// Releases a block from allocateForGrow* or growTrivial*.
void freeGrownBlock(void* block) noexcept;

}  // namespace Detail

template <class T, uint32_t N, class SizeType = uint32_t>
class SmallVector {
  using Header = Detail::SmallVectorHeader<SizeType>;
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "grown blocks come from the global allocation functions");

 public:
  using value_type = T;
  using size_type = uint64_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  static constexpr uint64_t kMaxSize = Header::kMaxSize;
  static constexpr uint32_t kInlineCapacity = N;

  SmallVector() { header_.init(inlineStorage(), N); }
  SmallVector(std::initializer_list<T> values) : SmallVector() {
    append(values.begin(), values.end());
  }
  SmallVector(uint64_t count, const T& value) : SmallVector() { resize(count, value); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) : SmallVector() {
    append(first, last);
  }
  SmallVector(const SmallVector& other) : SmallVector() { append(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : SmallVector() {
    takeFrom(other);
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      append(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      clear();
      takeFrom(other);
    }
    return *this;
  }
  ~SmallVector() {
    std::destroy(begin(), end());
    releaseHeap();
  }

  uint64_t size() const { return header_.getSize(); }
  uint64_t capacity() const { return header_.getCapacity(); }
  bool empty() const { return header_.empty(); }
  // True while the elements live in the inline storage.
  bool isInline() const { return header_.data == inlineStorage(); }

  T* data() { return static_cast<T*>(header_.data); }
  const T* data() const { return static_cast<const T*>(header_.data); }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](uint64_t index) { return data()[index]; }
  const T& operator[](uint64_t index) const { return data()[index]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  // Appends one element; the arguments may refer to an element of this
  // vector. Fatal (HardAssert) when the size already is the maximum.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const uint64_t n = size();
    if (n == kMaxSize) Detail::smallVectorSizeOverflow();
    if (n == capacity()) return growAndEmplace(std::forward<Args>(args)...);
    T* slot = ::new (static_cast<void*>(data() + n)) T(std::forward<Args>(args)...);
    header_.setSize(n + 1);
    return *slot;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Removes the last element; the vector must not be empty.
  void pop_back() {
    const uint64_t n = size() - 1;
    std::destroy_at(data() + n);
    header_.setSize(n);
  }

  // Appends copies of [first, last).
  template <class It>
  void append(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(size() + static_cast<uint64_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  // Ensures room for `count` elements without further growth.
  void reserve(uint64_t count) {
    if (count > capacity()) growTo(count);
  }
  // Shrinks to `count` elements or appends value-initialised ones / copies
  // of `value`.
  void resize(uint64_t count) {
    resizeWith(count, [](T* slot) { ::new (static_cast<void*>(slot)) T(); });
  }
  void resize(uint64_t count, const T& value) {
    if (count > capacity()) {
      const T copy(value);  // `value` may live in the block that growth frees
      reserve(count);
      resizeWith(count, [&](T* slot) { ::new (static_cast<void*>(slot)) T(copy); });
    } else {
      resizeWith(count, [&](T* slot) { ::new (static_cast<void*>(slot)) T(value); });
    }
  }
  void clear() {
    std::destroy(begin(), end());
    header_.setSize(0);
  }
  // Removes the elements of [first, last), moving the tail down; returns the
  // position after the removed ones.
  T* erase(const T* first, const T* last) {
    T* to = begin() + (first - begin());
    T* from = begin() + (last - begin());
    if (to == from) return to;
    T* newEnd = std::move(from, end(), to);
    std::destroy(newEnd, end());
    header_.setSize(static_cast<uint64_t>(newEnd - begin()));
    return to;
  }
  T* erase(const T* position) { return erase(position, position + 1); }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void* inlineStorage() { return static_cast<void*>(inline_); }
  const void* inlineStorage() const { return static_cast<const void*>(inline_); }

  static void* allocateForGrow(uint64_t minSize, uint64_t capacity, uint64_t* newCapacity) {
    if constexpr (std::is_same_v<SizeType, uint32_t>)
      return Detail::allocateForGrow32(minSize, sizeof(T), capacity, newCapacity);
    else
      return Detail::allocateForGrow64(minSize, sizeof(T), capacity, newCapacity);
  }

  // Moves the elements into a block of at least `minSize` elements.
  void growTo(uint64_t minSize) {
    if constexpr (kTrivial) {
      if constexpr (std::is_same_v<SizeType, uint32_t>)
        Detail::growTrivial32(header_, inlineStorage(), minSize, sizeof(T));
      else
        Detail::growTrivial64(header_, inlineStorage(), minSize, sizeof(T));
    } else {
      uint64_t newCapacity = 0;
      T* block = static_cast<T*>(allocateForGrow(minSize, capacity(), &newCapacity));
      try {
        moveElementsInto(block);
      } catch (...) {
        Detail::freeGrownBlock(block);
        throw;
      }
      releaseOld();
      header_.data = block;
      header_.setCapacity(newCapacity);
    }
  }

  // Builds the new element in the grown block before the old elements move,
  // so that arguments referring to them stay valid.
  template <class... Args>
  T& growAndEmplace(Args&&... args) {
    const uint64_t n = size();
    uint64_t newCapacity = 0;
    T* block = static_cast<T*>(allocateForGrow(n + 1, capacity(), &newCapacity));
    T* slot;
    try {
      slot = ::new (static_cast<void*>(block + n)) T(std::forward<Args>(args)...);
    } catch (...) {
      Detail::freeGrownBlock(block);
      throw;
    }
    if constexpr (kTrivial) {
      if (n != 0) std::memcpy(static_cast<void*>(block), header_.data, n * sizeof(T));
      releaseHeap();
    } else {
      try {
        moveElementsInto(block);
      } catch (...) {
        std::destroy_at(slot);
        Detail::freeGrownBlock(block);
        throw;
      }
      releaseOld();
    }
    header_.data = block;
    header_.setCapacity(newCapacity);
    header_.setSize(n + 1);
    return *slot;
  }

  // Moves (or copies, when moving may throw) every element into `block`. On
  // an exception the copies made so far are destroyed and the vector is
  // unchanged; the caller frees `block`.
  void moveElementsInto(T* block) {
    T* done = block;
    try {
      for (T& element : *this) {
        ::new (static_cast<void*>(done)) T(std::move_if_noexcept(element));
        ++done;
      }
    } catch (...) {
      std::destroy(block, done);
      throw;
    }
  }

  // Destroys the elements left behind by moveElementsInto and frees their
  // heap block.
  void releaseOld() {
    std::destroy(begin(), end());
    releaseHeap();
  }

  void releaseHeap() {
    if (!isInline()) Detail::freeGrownBlock(header_.data);
  }

  // Takes over `other`'s heap block, or moves its inline elements; `other`
  // is left empty and inline.
  void takeFrom(SmallVector& other) {
    if (!other.isInline()) {
      releaseHeap();
      header_.data = other.header_.data;
      header_.setCapacity(other.capacity());
      header_.setSize(other.size());
      other.header_.init(other.inlineStorage(), N);
      return;
    }
    reserve(other.size());
    for (T& element : other) emplace_back(std::move(element));
    other.clear();
  }

  template <class Construct>
  void resizeWith(uint64_t count, Construct construct) {
    const uint64_t n = size();
    if (count <= n) {
      std::destroy(begin() + count, end());
      header_.setSize(count);
      return;
    }
    reserve(count);
    for (uint64_t i = n; i < count; ++i) {
      construct(data() + i);
      header_.setSize(i + 1);
    }
  }

  Header header_;
  alignas(T) unsigned char inline_[sizeof(T) * (N == 0 ? 1 : N)];
};

}  // namespace TVQ
