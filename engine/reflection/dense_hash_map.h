// ZVT::DenseHashMap: the reflection layer's small open-addressing map, with
// key and value side by side in one power-of-two array of buckets. A bucket
// is free while its key equals the map's empty key, chosen by the owner and
// never stored as a real key. Collisions are resolved by triangular probing
// (offsets 1, 3, 6, 10, ... from the home bucket), and entries are never
// removed: the map is filled at start-up and read afterwards.
//
// Two key families are used: pointer keys (hash p + (p >> 3), equal when the
// same address) and text keys (a std::string_view into text owned elsewhere,
// hashed with TVQ::StringHash, equal when the same bytes). Keys and values
// are plain data and are copied bytewise.
//
// The map grows by doubling (16 buckets from none) whenever an insertion
// finds three quarters of its buckets occupied, so probing always ends on a
// free bucket. Inserting the empty key is fatal (HardAssert): it would claim
// a bucket that no search could find again.
//
// No lock: the owner serialises insertions; concurrent finds on a map that
// no one changes are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/flags/crash.h"
#include "base/runtime/string_hash.h"

namespace ZVT {

// The hash of a key family. Pointers: the address plus itself shifted right
// by 3, in 64-bit arithmetic. Texts: the runtime's string hash.
template <class K>
struct DenseHash;

template <class T>
struct DenseHash<T*> {
  uint64_t operator()(const T* pointer) const noexcept {
    const uint64_t p = reinterpret_cast<uintptr_t>(pointer);
    return p + (p >> 3);
  }
};

template <>
struct DenseHash<std::string_view> {
  uint64_t operator()(std::string_view text) const noexcept { return TVQ::StringHash()(text); }
};

// The probe sequence that every table of this kind walks: the home bucket is
// hash AND mask, and after step i (from 0) the next bucket is
// (pos + i + 1) AND mask. At most mask + 1 buckets are examined. The interned
// names' table walks the same sequence over its own slots.
class DenseProbe {
 public:
  DenseProbe(uint64_t hash, uint64_t mask) : mask_(mask), pos_(hash & mask) {}
  uint64_t position() const { return pos_; }
  // False once every bucket has been examined.
  bool next() {
    if (step_ >= mask_) return false;
    pos_ = (pos_ + step_ + 1) & mask_;
    ++step_;
    return true;
  }

 private:
  uint64_t mask_;
  uint64_t pos_;
  uint64_t step_ = 0;
};

// The bucket count that a request for n buckets gets: n rounded up to the
// next power of two (0 stays 0). A count whose array could not be addressed
// is a length error.
inline uint64_t denseBucketCount(uint64_t n, size_t bucketBytes) {
  if (n == 0) return 0;
  constexpr uint64_t kLargest = uint64_t{1} << 60;
  if (n > kLargest || n > std::numeric_limits<size_t>::max() / bucketBytes)
    throw std::length_error("DenseHashMap: too many buckets");
  uint64_t b = 1;
  while (b < n) b <<= 1;
  return b;
}

template <class K, class V, class Hash = DenseHash<K>, class Equal = std::equal_to<K>>
class DenseHashMap {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "keys and values are plain data");

 public:
  struct Bucket {
    K key;
    V value;
  };

  // No buckets, with a value-initialised empty key (null, the empty text).
  DenseHashMap() : emptyKey_() {}
  explicit DenseHashMap(K emptyKey) : emptyKey_(emptyKey) {}
  DenseHashMap(const DenseHashMap&) = delete;
  DenseHashMap& operator=(const DenseHashMap&) = delete;
  DenseHashMap(DenseHashMap&& other) noexcept { swap(other); }
  DenseHashMap& operator=(DenseHashMap&& other) noexcept {
    DenseHashMap(std::move(other)).swap(*this);
    return *this;
  }

  // Replaces the content by n buckets rounded up to a power of two (0 stays
  // 0), all free, and makes `emptyKey` the marker of a free bucket.
  void reset(K emptyKey, uint64_t n) {
    DenseHashMap fresh(emptyKey);
    fresh.allocate(n);
    swap(fresh);
  }

  // The value of `key`, claimed (key stored, value zero) when absent. Grows
  // first when three quarters of the buckets are occupied (always on a map
  // without buckets). Fatal for the empty key.
  V& findOrInsert(const K& key) {
    if (isEmptyKey(key))
      ZVT::crash(ZVT::CrashType::HardAssert, "DenseHashMap: the empty key cannot be inserted");
    if (count_ >= (3 * bucketCount_) / 4) grow();
    V* value = claim(key);
    if (value == nullptr) ZVT::crash(ZVT::CrashType::HardAssert, "DenseHashMap: no free bucket");
    return *value;
  }

  // The bucket of `key`; null when absent, when `key` is the empty key or
  // when the map has no buckets. Never allocates.
  const Bucket* find(const K& key) const {
    if (bucketCount_ == 0 || isEmptyKey(key)) return nullptr;
    DenseProbe probe(Hash()(key), bucketCount_ - 1);
    do {
      const Bucket& b = buckets_[probe.position()];
      if (Equal()(b.key, key)) return &b;
      if (isEmptyKey(b.key)) return nullptr;
    } while (probe.next());
    return nullptr;
  }
  Bucket* find(const K& key) {
    return const_cast<Bucket*>(static_cast<const DenseHashMap*>(this)->find(key));
  }

  // Doubles the bucket count (16 from none) and re-inserts every entry in
  // bucket order. On an allocation failure the map is unchanged.
  void grow() {
    DenseHashMap bigger(emptyKey_);
    bigger.allocate(bucketCount_ == 0 ? 16 : 2 * bucketCount_);
    for (uint64_t i = 0; i < bucketCount_; ++i) {
      const Bucket& b = buckets_[i];
      if (!isEmptyKey(b.key)) *bigger.claim(b.key) = b.value;
    }
    swap(bigger);
  }

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t bucketCount() const { return bucketCount_; }
  const K& emptyKey() const { return emptyKey_; }
  bool isEmptyKey(const K& key) const { return Equal()(key, emptyKey_); }

  // The occupied buckets in bucket order.
  template <bool IsConst>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Bucket;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<IsConst, const Bucket*, Bucket*>;
    using reference = std::conditional_t<IsConst, const Bucket&, Bucket&>;
    using Map = std::conditional_t<IsConst, const DenseHashMap, DenseHashMap>;

    Iterator() = default;
    Iterator(Map* map, uint64_t index) : map_(map), index_(index) { skipFree(); }
    reference operator*() const { return map_->buckets_[index_]; }
    pointer operator->() const { return &map_->buckets_[index_]; }
    Iterator& operator++() {
      ++index_;
      skipFree();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    void skipFree() {
      while (index_ < map_->bucketCount_ && map_->isEmptyKey(map_->buckets_[index_].key)) ++index_;
    }
    Map* map_ = nullptr;
    uint64_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, bucketCount_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, bucketCount_); }

  void swap(DenseHashMap& other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(bucketCount_, other.bucketCount_);
    std::swap(count_, other.count_);
    std::swap(emptyKey_, other.emptyKey_);
  }

 private:
  void allocate(uint64_t n) {
    const uint64_t b = denseBucketCount(n, sizeof(Bucket));
    if (b == 0) return;
    buckets_ = std::make_unique<Bucket[]>(b);
    for (uint64_t i = 0; i < b; ++i) buckets_[i].key = emptyKey_;
    bucketCount_ = b;
    count_ = 0;
  }

  // The value of `key`'s bucket, claiming the first free bucket of its probe
  // sequence; null only when every bucket is taken by other keys, which the
  // growth rule prevents.
  V* claim(const K& key) {
    DenseProbe probe(Hash()(key), bucketCount_ - 1);
    do {
      Bucket& b = buckets_[probe.position()];
      if (isEmptyKey(b.key)) {
        b.key = key;
        ++count_;
        return &b.value;
      }
      if (Equal()(b.key, key)) return &b.value;
    } while (probe.next());
    return nullptr;
  }

  std::unique_ptr<Bucket[]> buckets_;
  uint64_t bucketCount_ = 0;
  uint64_t count_ = 0;
  K emptyKey_;
};

// The two key families of the reflection layer.
template <class T, class V>
using DensePointerMap = DenseHashMap<T*, V>;
template <class V>
using DenseTextMap = DenseHashMap<std::string_view, V>;

}  // namespace ZVT
