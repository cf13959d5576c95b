// TVQ::HashMap: the runtime's general hash map (and, with a void value, hash
// set), split into a dense entry array and a separate index of 32-bit slots.
//
// Entries live in one array and keep their entry index from insertion until
// they are erased: growth moves them to the same index of a new array, and
// rebuilding the index never moves them. Iteration therefore walks the array
// in index order, which is insertion order as long as nothing was erased.
// The index is a power-of-two table of slots; each live slot holds the
// entry's index in its low bits and a fingerprint of the key's hash above
// them, so most non-matching slots are rejected without touching an entry.
// Slots are probed in groups of 16 (one 64-byte line) in a fixed scrambled
// order.
//
// Two forms share this template:
//  - erasable (`HashMapErasable`, the default): erase leaves a tombstone in
//    the index and frees the entry index in a three-level bitmap, from which
//    the lowest free index is handed out again;
//  - append-only (`HashMapAppendOnly`): entries always fill indices 0 to
//    size() - 1 in insertion order; no tombstones, no bitmaps, no erase.
//
// A full map grows by max(16, min(capacity, 16384)) entries; the index is
// rebuilt in place once 4 x tombstones + size reaches its slot count.
//
// All memory comes from the `TVQ::Arena` given at construction (the default
// arena unless given). A capacity beyond the form's limit, or an arena that
// refuses a block, raises std::bad_alloc and leaves the map as it was.
// Erasing through an iterator that does not name a live entry of this map is
// fatal ("Bad iterator given to `erase`").
//
// Pointers and references to entries stay valid until the next insertion
// that grows the map; iterators name an entry index and survive growth and
// index rebuilds. A map is not thread-safe; its owner serialises access.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/arena.h"
#include "base/runtime/string_hash.h"

// When on (and the flags are loaded), an insertion into a full map grows it
// only once the key has proved to be missing; looking up or assigning an
// existing key then never grows the map.
ZVT_DECLARE_FFLAG(SplitHashNoRehashOnExistingKey)

namespace TVQ {

// ---------------------------------------------------------------------------
// Key hashes. A hasher returns 32 bits; the map multiplies them by 0x9E3779B1.

// hashCombine and StringHash: base/runtime/string_hash.h.

// The runtime's text hash: the low 32 bits of StringHash.
constexpr uint32_t hashText(std::string_view text) noexcept {
  return static_cast<uint32_t>(StringHash()(text));
}

// Text hasher usable with std::string, std::string_view and C strings alike
// (a map keyed by std::string can be searched with a view).
struct TextHash {
  using is_transparent = void;
  uint32_t operator()(std::string_view text) const noexcept { return hashText(text); }
};

// Hash<T>: integers and enums hash to their own low 32 bits, pointers to the
// low 32 bits of the address shifted right by 3, texts by hashText. Other
// types fold their std::hash value to 32 bits.
template <class T, class = void>
struct Hash {
  uint32_t operator()(const T& value) const noexcept(noexcept(std::hash<T>{}(value))) {
    const uint64_t h = std::hash<T>{}(value);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
};

template <class T>
struct Hash<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> {
  uint32_t operator()(T value) const noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(value));
  }
};

template <class T>
struct Hash<T*> {
  uint32_t operator()(const T* pointer) const noexcept {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer) >> 3);
  }
};

template <>
struct Hash<std::string> : TextHash {};
template <>
struct Hash<std::string_view> : TextHash {};

// ---------------------------------------------------------------------------
// Forms. A form fixes whether entries can be erased and the capacity limit.

namespace Detail {

// The largest capacity whose slot table stays addressable by 32-bit slots
// (shift 31 at most); only 1-byte entries would otherwise exceed it.
inline constexpr uint64_t kLargestIndexableCapacity = 1431655760;

// The largest capacity whose entry array fits in 2^31 bytes.
constexpr uint64_t capacityWithin2GiB(size_t entrySize) {
  return std::min<uint64_t>((uint64_t{1} << 31) / entrySize, kLargestIndexableCapacity);
}

}  // namespace Detail

// Erase supported: tombstones in the index, free entries in bitmaps.
struct HashMapErasable {
  static constexpr bool kErasable = true;
  static constexpr uint64_t maxCapacity(size_t entrySize) {
    return Detail::capacityWithin2GiB(entrySize);
  }
};

// Only inserted into and destroyed whole: entries fill 0 to size() - 1.
struct HashMapAppendOnly {
  static constexpr bool kErasable = false;
  static constexpr uint64_t maxCapacity(size_t entrySize) {
    return Detail::capacityWithin2GiB(entrySize);
  }
};

// A map entry: the key followed by the value. Do not change `key` through an
// iterator; the map finds the entry by it.
template <class Key, class Value>
struct HashMapEntry {
  Key key;
  Value value;

  template <class K, class... Args>
  HashMapEntry(std::piecewise_construct_t, K&& k, Args&&... args)
      : key(std::forward<K>(k)), value(std::forward<Args>(args)...) {}
  HashMapEntry(const HashMapEntry&) = default;
  HashMapEntry(HashMapEntry&&) = default;
  HashMapEntry& operator=(const HashMapEntry&) = default;
  HashMapEntry& operator=(HashMapEntry&&) = default;
};

namespace Detail {

template <class Map>
struct HashMapInspector;

// Whether a full map waits for a missing key before it grows.
inline bool hashMapDefersGrowth() noexcept {
  return FFlag::SplitHashNoRehashOnExistingKey.get() && Flag::areFlagsLoaded();
}

template <class Key, class Value>
struct HashMapEntryTraits {
  using Entry = HashMapEntry<Key, Value>;
  static const Key& key(const Entry& entry) noexcept { return entry.key; }
};

template <class Key>
struct HashMapEntryTraits<Key, void> {
  using Entry = Key;
  static const Key& key(const Key& entry) noexcept { return entry; }
};

template <bool Transparent>
struct HashMapKeyArg {
  template <class K, class Key>
  using type = K;
};
template <>
struct HashMapKeyArg<false> {
  template <class K, class Key>
  using type = Key;
};

template <class T, class = void>
inline constexpr bool kIsTransparent = false;
template <class T>
inline constexpr bool kIsTransparent<T, std::void_t<typename T::is_transparent>> = true;

}  // namespace Detail

// ---------------------------------------------------------------------------
// The slot table shared by the map and by indexes over entries kept
// elsewhere (HashIndex): a power-of-two table of 32-bit slots, each holding
// an entry's index in its low bits and the key's hash moved up by the
// table's shift above them, probed in groups of 16 slots (one 64-byte line)
// in a fixed scrambled order.

namespace Detail {

struct SlotTable {
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kDeleted = 0x7FFFFFFFu;
  static constexpr uint32_t kMultiplier = 0x9E3779B1u;
  // Visiting order inside a group: the nibbles from the lowest, added to the
  // home position modulo 16.
  static constexpr uint64_t kProbeOrder = 0x4D72EB980136AF5CULL;
  static constexpr size_t kAlignment = 64;

  struct Found {
    uint32_t position;  // slot of the key
    uint32_t index;     // entry index
    bool found;
  };

  static constexpr uint32_t shiftFor(uint32_t capacity) noexcept {
    return static_cast<uint32_t>(std::bit_width(uint64_t{capacity} + capacity / 2 + 7));
  }
  static constexpr uint32_t maskFor(uint32_t capacity) noexcept {
    return static_cast<uint32_t>((uint64_t{1} << std::bit_width(capacity)) - 1);
  }
  static constexpr uint32_t probeOffset(uint32_t i) noexcept {
    return static_cast<uint32_t>(kProbeOrder >> (4 * i)) & 15;
  }
  static void fillEmpty(uint32_t* slots, uint32_t shift) noexcept {
    std::memset(slots, 0xFF, size_t{4} << shift);
  }

  // Blocks come through the arena's resize primitive, so that a refusal is
  // the caller's std::bad_alloc rather than the arena's panic.
  static void* allocate(::TVQ::Arena* arena, size_t bytes, size_t alignment) {
    void* block = nullptr;
    if (arena->resize(&block, ::TVQ::Layout{0, 0}, ::TVQ::Layout{bytes, alignment},
                      getMemmoveRelocator()) != 0 ||
        block == nullptr)
      throw std::bad_alloc();
    return block;
  }
  static void release(::TVQ::Arena* arena, void* block, size_t bytes, size_t alignment) noexcept {
    if (block == nullptr) return;
    // A refusal to take a block back leaves nothing for the owner to do.
    (void)arena->resize(&block, ::TVQ::Layout{bytes, alignment}, ::TVQ::Layout{0, 0},
                        getMemmoveRelocator());
  }

#if defined(__SSE2__)
  // One bit per slot of a group from four vectors of all-ones/zero lanes.
  static uint32_t groupMask(__m128i a, __m128i b, __m128i c, __m128i d) noexcept {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
  }
#endif

  // Finds a present key's slot; `matches(index)` tells whether the entry at
  // `index` holds the key. A key is only ever stored at the first free slot
  // of its walk, and slots become empty again only when the whole table is
  // rebuilt, so no empty slot precedes a present key on its walk: testing
  // whole groups (any matching slot; else stop at a group with an empty
  // slot) gives the walk's answer without following its order, and keeps
  // the branches predictable.
  template <class Matches>
  static Found find(const uint32_t* slots, uint32_t shift, uint32_t mask, uint32_t h,
                    Matches&& matches) {
#if defined(__SSE2__)
    // One 64-bit shift gives both halves: the top shift bits of the hash
    // (home) above bit 32, the tag (the low bits moved up) below.
    const uint64_t shifted = uint64_t{h} << shift;
    const uint32_t home = static_cast<uint32_t>(shifted >> 32);
    const uint32_t tagWord = static_cast<uint32_t>(shifted);
    uint32_t base = home & ~uint32_t{15};
    {
      // With the table at most two-thirds full, most present keys sit in the
      // first slot of their walk; one scalar test finds them without the
      // group match.
      const uint32_t position = base + ((home + probeOffset(0)) & 15);
      const uint32_t word = slots[position];
      if (((word ^ tagWord) & ~mask) == 0 && (word & kDeleted) != kDeleted && matches(word & mask))
        return {position, word & mask, true};
    }
    // Below the shift the tag is zero, so a slot carries the tag exactly
    // when its bits outside the index mask equal the tag.
    const __m128i tag = _mm_set1_epi32(static_cast<int>(tagWord));
    const __m128i notIndex = _mm_set1_epi32(static_cast<int>(~mask));
    const __m128i empty = _mm_set1_epi32(-1);
    for (;;) {
      const __m128i* group = reinterpret_cast<const __m128i*>(slots + base);
      const __m128i w0 = _mm_load_si128(group), w1 = _mm_load_si128(group + 1);
      const __m128i w2 = _mm_load_si128(group + 2), w3 = _mm_load_si128(group + 3);
      uint32_t hits = groupMask(_mm_cmpeq_epi32(_mm_and_si128(w0, notIndex), tag),
                                _mm_cmpeq_epi32(_mm_and_si128(w1, notIndex), tag),
                                _mm_cmpeq_epi32(_mm_and_si128(w2, notIndex), tag),
                                _mm_cmpeq_epi32(_mm_and_si128(w3, notIndex), tag));
      while (hits != 0) {
        const uint32_t position = base + static_cast<uint32_t>(std::countr_zero(hits));
        const uint32_t word = slots[position];
        // An empty or deleted slot can carry a matching tag by chance; no
        // live slot has its low 31 bits all set.
        if ((word & kDeleted) != kDeleted && matches(word & mask))
          return {position, word & mask, true};
        hits &= hits - 1;
      }
      // Whether any slot of the group is empty; which one does not matter.
      const __m128i anyEmpty =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(w0, empty), _mm_cmpeq_epi32(w1, empty)),
                       _mm_or_si128(_mm_cmpeq_epi32(w2, empty), _mm_cmpeq_epi32(w3, empty)));
      if (_mm_movemask_epi8(anyEmpty) != 0) return {0, 0, false};
      base = (base + 16) & ((uint32_t{1} << shift) - 1);
    }
#else
    const uint32_t home = h >> (32 - shift);
    const uint32_t tag = h << shift;
    const uint32_t tableMask = (uint32_t{1} << shift) - 1;
    uint32_t base = home & ~uint32_t{15};
    for (;;) {
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t position = base + ((home + probeOffset(i)) & 15);
        const uint32_t word = slots[position];
        if (word == kEmpty) return {0, 0, false};
        if (word != kDeleted && ((word ^ tag) & ~mask) == 0 && matches(word & mask))
          return {position, word & mask, true};
      }
      base = (base + 16) & tableMask;
    }
#endif
  }

  // Stores entry `index` of hash `h` in the first empty slot of its walk
  // (the table holds no tombstones while it is being filled).
  static void place(uint32_t* slots, uint32_t shift, uint32_t h, uint32_t index) noexcept {
    const uint32_t home = h >> (32 - shift);
    const uint32_t tableMask = (uint32_t{1} << shift) - 1;
    uint32_t base = home & ~uint32_t{15};
    for (;;) {
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t position = base + ((home + probeOffset(i)) & 15);
        if (slots[position] == kEmpty) {
          slots[position] = (h << shift) | index;
          return;
        }
      }
      base = (base + 16) & tableMask;
    }
  }
};

}  // namespace Detail

// ---------------------------------------------------------------------------

template <class Key, class Value, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>,
          class Form = HashMapErasable>
class HashMap {
  using Traits = Detail::HashMapEntryTraits<Key, Value>;

 public:
  using Entry = typename Traits::Entry;
  static constexpr bool kIsSet = std::is_void_v<Value>;
  static constexpr bool kErasable = Form::kErasable;
  // The largest capacity of this form for this entry size.
  static constexpr uint32_t maxCapacity() noexcept {
    return static_cast<uint32_t>(Form::maxCapacity(sizeof(Entry)));
  }

  template <bool Const>
  class IteratorBase;
  using Iterator = IteratorBase<false>;
  using ConstIterator = IteratorBase<true>;
  using iterator = Iterator;
  using const_iterator = ConstIterator;

  // The entry for the key, and whether this call inserted it.
  struct InsertResult {
    Iterator iterator;
    bool inserted;
  };

  // An empty map on `arena`; owns no memory until the first insertion.
  explicit HashMap(Arena* arena = Arena::getDefaultArena()) noexcept : arena_(arena) {}

  // A new map on the source's arena, with capacity equal to the source's
  // size, holding copies of its entries inserted in its iteration order.
  HashMap(const HashMap& other) : arena_(other.arena_), hash_(other.hash_), equal_(other.equal_) {
    if (other.count_ == 0) return;
    reserve(other.count_);
    for (const auto& entry : other) {
      if constexpr (kIsSet)
        emplace(entry);
      else
        emplace(entry.key, entry.value);
    }
  }

  // A set of the elements of [first, last): exactly as much capacity as the
  // range has elements, then each inserted in order.
  template <class InputIt>
  requires kIsSet HashMap(InputIt first, InputIt last, Arena* arena = Arena::getDefaultArena())
      : arena_(arena) {
    const auto n = std::distance(first, last);
    if (n <= 0) return;
    reserve(static_cast<uint64_t>(n));
    for (; first != last; ++first) emplace(*first);
  }

  // Takes over the source's storage; the source keeps its arena and nothing else.
  HashMap(HashMap&& other) noexcept
      : arena_(other.arena_), hash_(std::move(other.hash_)), equal_(std::move(other.equal_)) {
    takeStorage(other);
  }

  // Copy-constructs, then moves in (the target ends on the source's arena).
  HashMap& operator=(const HashMap& other) {
    if (this != &other) {
      HashMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  // Unless `other` is this map: releases this map's entries and storage,
  // then takes over the source's storage and arena; the source is left
  // empty on its own arena.
  HashMap& operator=(HashMap&& other) noexcept {
    if (this == &other) return *this;
    destroyEntries();
    freeStorage();
    arena_ = other.arena_;
    hash_ = std::move(other.hash_);
    equal_ = std::move(other.equal_);
    takeStorage(other);
    return *this;
  }

  // Destroys every live entry, then returns both blocks to the arena.
  ~HashMap() {
    destroyEntries();
    freeStorage();
  }

  uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // The append-only form's entries lie at data()[0, size()), in insertion
  // order, until the next growth (null while nothing was ever allocated).
  const Entry* data() const noexcept requires(!kErasable) { return entries_; }
  // Entries the array holds before the next growth.
  uint32_t capacity() const noexcept { return capacity_; }
  Arena* getArena() const noexcept { return arena_; }

  // Iteration visits live entries in ascending entry index.
  Iterator begin() noexcept { return iteratorAt(0); }
  Iterator end() noexcept { return endIterator<false>(); }
  ConstIterator begin() const noexcept { return iteratorAt(0); }
  ConstIterator end() const noexcept { return endIterator<true>(); }
  ConstIterator cbegin() const noexcept { return begin(); }
  ConstIterator cend() const noexcept { return end(); }

  // The iterator at entry `index`, moved on to the next live entry when that
  // entry is free; the end at or beyond the capacity (append-only: size()).
  Iterator iteratorAt(uint32_t index) noexcept { return makeIterator<false>(firstLiveFrom(index)); }
  ConstIterator iteratorAt(uint32_t index) const noexcept {
    return makeIterator<true>(firstLiveFrom(index));
  }

  template <class K>
  using KeyArg =
      typename Detail::HashMapKeyArg<Detail::kIsTransparent<HashFn> &&
                                     Detail::kIsTransparent<KeyEqual>>::template type<K, Key>;

  // The entry for `key`, or end(). Reads no slot when the map is empty.
  template <class K = Key>
  Iterator find(const KeyArg<K>& key) {
    return makeIterator<false>(findIndex(key));
  }
  template <class K = Key>
  ConstIterator find(const KeyArg<K>& key) const {
    return makeIterator<true>(findIndex(key));
  }
  template <class K = Key>
  bool contains(const KeyArg<K>& key) const {
    return findIndex(key) != kNone;
  }

  // Finds `key`, or inserts it with a value constructed from `args` (value-
  // initialised when there are none). The arguments are used only when the
  // key was missing: a moved-in owner stays with the caller otherwise. They
  // must not refer into this map: the call may grow it before using them.
  template <class K, class... Args>
  InsertResult emplace(K&& key, Args&&... args) {
    static_assert(!kIsSet || sizeof...(Args) == 0, "a set entry is its key alone");
    if constexpr (kTransparent || std::is_same_v<std::remove_cvref_t<K>, Key>) {
      return emplaceKey(std::forward<K>(key), std::forward<Args>(args)...);
    } else {
      Key converted = std::forward<K>(key);
      return emplaceKey(std::move(converted), std::forward<Args>(args)...);
    }
  }

  // Map: emplace(key, value). Set: emplace(key).
  template <class K, class V>
  requires(!kIsSet) InsertResult insert(K&& key, V&& value) {
    return emplace(std::forward<K>(key), std::forward<V>(value));
  }
  template <class K>
  requires kIsSet InsertResult insert(K&& key) { return emplace(std::forward<K>(key)); }

  // The value for `key`, value-initialised when the key was missing.
  template <class K, class V = Value>
  requires(!kIsSet) V& operator[](K&& key) { return emplace(std::forward<K>(key)).iterator->value; }

  // Erases the entry for `key`; false when there is none.
  template <class K = Key>
  requires kErasable bool erase(const KeyArg<K>& key) {
    if (count_ == 0) return false;
    const Probe p = lookup(key, hashOf(key));
    if (!p.found) return false;
    eraseAt(p.position, p.index);
    return true;
  }

  // Erases the entry `it` names and returns the iterator of the next live
  // entry. Fatal when `it` is not a live entry of this map.
  Iterator erase(ConstIterator it) requires kErasable {
    if (count_ == 0 || it.map_ != this || it.index_ >= capacity_ || isFree(it.index_))
      ZVT::crash(ZVT::CrashType::HardAssert, "Bad iterator given to `erase`");
    const uint32_t index = it.index_;
    erase(Traits::key(entries_[index]));
    return iteratorAt(index + 1);
  }
  Iterator erase(Iterator it) requires kErasable { return erase(ConstIterator(it)); }

  // Makes room for `n` entries: grows to exactly `n` when the capacity is
  // below it. std::bad_alloc beyond maxCapacity().
  void reserve(uint64_t n) {
    if (n > capacity_) rehash(n);
  }

  // Destroys every entry and empties the index; keeps capacity and storage.
  void clear() noexcept {
    if (count_ == 0) return;
    destroyEntries();
    count_ = 0;
    if constexpr (kErasable) {
      Header* h = header();
      h->lowestFreeHint = 0;
      h->endIndex = 0;
      h->tombstones = 0;
      initBitmaps(nullptr, 0);
      h->flags = kInRebuildOrder;
    }
    fillEmpty();
  }

  // Bytes of the slot block of a map of `capacity` entries (aligned to 64):
  // 4 x 2^c + 24 + 8 x (w1 + w2 + w3) for the erasable form, with
  // c = ceil(log2(capacity + capacity / 2 + 8)) and w1, w2, w3 the bitmap
  // levels' words (ceil(capacity / 64), ceil(w1 / 64), ceil(w2 / 64)).
  static constexpr size_t allocationSize(uint32_t capacity) noexcept {
    const size_t table = size_t{4} << shiftFor(capacity);
    if constexpr (!kErasable) return table;
    const Levels lv = levelsFor(capacity);
    return table + sizeof(Header) + 8 * (size_t{lv.l2} + lv.l1 + lv.l0);
  }

  // -------------------------------------------------------------------------

  template <bool Const>
  class IteratorBase {
    using MapPtr = std::conditional_t<Const, const HashMap*, HashMap*>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const || kIsSet, const Entry&, Entry&>;
    using pointer = std::conditional_t<Const || kIsSet, const Entry*, Entry*>;

    IteratorBase() noexcept = default;
    IteratorBase(const IteratorBase&) noexcept = default;
    IteratorBase& operator=(const IteratorBase&) noexcept = default;
    // A mutable iterator converts to a constant one.
    template <bool C = Const>
    requires C IteratorBase(const IteratorBase<false>& other)
    noexcept : map_(other.map_), index_(other.index_) {}

    reference operator*() const noexcept { return map_->entries_[index_]; }
    pointer operator->() const noexcept { return &map_->entries_[index_]; }
    IteratorBase& operator++() noexcept {
      *this = map_->template makeIterator<Const>(map_->firstLiveFrom(index_ + 1));
      return *this;
    }
    IteratorBase operator++(int) noexcept {
      IteratorBase old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const IteratorBase& a, const IteratorBase& b) noexcept {
      return a.map_ == b.map_ && a.index_ == b.index_;
    }

    // The entry index this iterator names.
    uint32_t index() const noexcept { return index_; }

   private:
    friend class HashMap;
    template <bool>
    friend class IteratorBase;
    IteratorBase(MapPtr map, uint32_t index) noexcept : map_(map), index_(index) {}

    MapPtr map_ = nullptr;
    uint32_t index_ = 0;
  };

 private:
  template <class>
  friend struct Detail::HashMapInspector;

  static constexpr bool kTransparent =
      Detail::kIsTransparent<HashFn> && Detail::kIsTransparent<KeyEqual>;
  static constexpr uint32_t kEmpty = Detail::SlotTable::kEmpty;
  static constexpr uint32_t kDeleted = Detail::SlotTable::kDeleted;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kMultiplier = Detail::SlotTable::kMultiplier;
  static constexpr size_t entryAlignment() noexcept { return std::max<size_t>(8, alignof(Entry)); }
  static constexpr size_t kSlotAlignment = Detail::SlotTable::kAlignment;

  // Follows the slot table in the erasable form's slot block; the bitmaps
  // start right after it, top level first.
  struct Header {
    uint32_t lowestFreeHint;  // no free entry index lies below it
    uint32_t endIndex;        // one past the highest index handed out since the last rebuild
    uint32_t tombstones;
    uint32_t level1Offset;  // in 64-bit words from the start of the bitmaps
    uint32_t level0Offset;
    uint32_t flags;  // kInRebuildOrder
  };
  // The slot table is exactly what rebuilding it would make: it has no
  // tombstone, and its entries went in ascending index order, each at the
  // first empty slot of its walk. Set by a rebuild; kept while insertions
  // only append above the end index; cleared by an erase or by an insertion
  // below the end index.
  static constexpr uint32_t kInRebuildOrder = 1;
  static_assert(sizeof(Header) == 24);

  // Words per bitmap level: l0 one bit per entry, l1 one bit per l0 word,
  // l2 one bit per l1 word.
  struct Levels {
    uint32_t l0, l1, l2;
  };
  static constexpr Levels levelsFor(uint32_t capacity) noexcept {
    const uint32_t l0 = (capacity + 63) / 64;
    const uint32_t l1 = (l0 + 63) / 64;
    return {l0, l1, (l1 + 63) / 64};
  }
  static constexpr uint32_t shiftFor(uint32_t capacity) noexcept {
    return Detail::SlotTable::shiftFor(capacity);
  }
  static constexpr uint32_t maskFor(uint32_t capacity) noexcept {
    return Detail::SlotTable::maskFor(capacity);
  }
  static constexpr uint64_t nextCapacity(uint32_t capacity) noexcept {
    return uint64_t{capacity} + std::max<uint64_t>(16, std::min<uint32_t>(capacity, 16384));
  }
  static constexpr size_t entryBytes(uint32_t capacity) noexcept {
    return (size_t{capacity} * sizeof(Entry) + entryAlignment() - 1) & ~(entryAlignment() - 1);
  }
  // Exactly allocationSize: the figure that owners of maps count as the
  // map's memory is what the arena is asked for.
  static constexpr size_t slotBlockBytes(uint32_t capacity) noexcept {
    return allocationSize(capacity);
  }
  static constexpr uint32_t probeOffset(uint32_t i) noexcept {
    return Detail::SlotTable::probeOffset(i);
  }

  struct Probe {
    uint32_t position;  // slot of the key, or where a missing key goes
    uint32_t index;     // entry index when found
    bool found;
  };

  template <class K>
  uint32_t hashOf(const K& key) const {
    return static_cast<uint32_t>(hash_(key)) * kMultiplier;
  }
  const Key& keyAt(uint32_t index) const noexcept { return Traits::key(entries_[index]); }

  Header* header() const noexcept {
    return reinterpret_cast<Header*>(slots_ + (size_t{1} << shift_));
  }
  uint64_t* bitmaps() const noexcept { return reinterpret_cast<uint64_t*>(header() + 1); }
  uint64_t* level0() const noexcept { return bitmaps() + header()->level0Offset; }
  uint64_t* level1() const noexcept { return bitmaps() + header()->level1Offset; }
  uint64_t* level2() const noexcept { return bitmaps(); }

  bool isFree(uint32_t index) const noexcept {
    if constexpr (kErasable)
      return (level0()[index >> 6] >> (index & 63)) & 1;
    else
      return index >= count_;
  }

  template <bool Const>
  IteratorBase<Const> endIterator() const noexcept {
    if constexpr (kErasable)
      return IteratorBase<Const>();
    else
      return IteratorBase<Const>(const_cast<HashMap*>(this), count_);
  }
  template <bool Const>
  IteratorBase<Const> makeIterator(uint32_t index) const noexcept {
    using MapPtr = std::conditional_t<Const, const HashMap*, HashMap*>;
    if (index == kNone) return endIterator<Const>();
    return IteratorBase<Const>(const_cast<MapPtr>(this), index);
  }

  // The first live entry index at or after `from`, or kNone.
  uint32_t firstLiveFrom(uint32_t from) const noexcept {
    if constexpr (!kErasable) {
      return from < count_ ? from : kNone;
    } else {
      if (from >= capacity_) return kNone;
      const uint64_t* l0 = level0();
      uint32_t word = from >> 6;
      // Live entries are clear bits; bits beyond the capacity are clear too
      // and are cut off by the capacity test.
      uint64_t live = ~l0[word] & (~uint64_t{0} << (from & 63));
      const uint32_t words = (capacity_ + 63) / 64;
      while (live == 0) {
        if (++word == words) return kNone;
        live = ~l0[word];
      }
      const uint32_t index = word * 64 + static_cast<uint32_t>(std::countr_zero(live));
      return index < capacity_ ? index : kNone;
    }
  }

  template <class K>
  uint32_t findIndex(const K& key) const {
    if (count_ == 0) return kNone;
    const Probe p = lookup(key, hashOf(key));
    return p.found ? p.index : kNone;
  }

  // Finds a present key's slot (see Detail::SlotTable::find).
  template <class K>
  Probe lookup(const K& key, uint32_t h) const {
    const Detail::SlotTable::Found f = Detail::SlotTable::find(
        slots_, shift_, indexMask_, h, [&](uint32_t index) { return equal_(keyAt(index), key); });
    return {f.position, f.index, f.found};
  }

  // The walk shared by lookup and insertion. With `RememberTombstone`, a
  // missing key's position is the first tombstone of the walk when there is
  // one, else the empty slot that ended it.
  template <bool RememberTombstone, class K>
  Probe probe(const K& key, uint32_t h) const {
    const uint32_t home = h >> (32 - shift_);
    const uint32_t tag = h << shift_;
    const uint32_t tableMask = (uint32_t{1} << shift_) - 1;
    const uint32_t notIndex = ~indexMask_;
    uint32_t base = home & ~uint32_t{15};
    uint32_t tombstone = kNone;
    for (;;) {
#pragma GCC unroll 16
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t position = base + ((home + probeOffset(i)) & 15);
        const uint32_t word = slots_[position];
        if (word == kEmpty) {
          if (RememberTombstone && tombstone != kNone) return {tombstone, 0, false};
          return {position, 0, false};
        }
        if constexpr (kErasable) {
          if (word == kDeleted) {
            if (RememberTombstone && tombstone == kNone) tombstone = position;
            continue;
          }
        }
        if (((word ^ tag) & notIndex) == 0 && equal_(keyAt(word & indexMask_), key))
          return {position, word & indexMask_, true};
      }
      base = (base + 16) & tableMask;
    }
  }

  // Stores entry `index` in the first empty slot of its key's walk (the
  // table holds no tombstones while it is being rebuilt).
  void place(uint32_t index) noexcept {
    Detail::SlotTable::place(slots_, shift_, hashOf(keyAt(index)), index);
  }

  template <class K, class... Args>
  InsertResult emplaceKey(K&& key, Args&&... args) {
    const bool defer = Detail::hashMapDefersGrowth();
    if (defer ? capacity_ == 0 : count_ == capacity_) grow();
    if constexpr (kErasable) {
      if (needsRebuild()) rebuildIndex();
    }
    const uint32_t h = hashOf(key);
    Probe p = probe<true>(key, h);
    if (p.found) return {Iterator(this, p.index), false};
    if (count_ == capacity_) {
      // Only when growth waited for the key to prove missing.
      grow();
      p = probe<true>(key, h);
    }
    const uint32_t index = kErasable ? lowestFreeIndex() : count_;
    Entry* entry = entries_ + index;
    if constexpr (kIsSet)
      ::new (static_cast<void*>(entry)) Entry(std::forward<K>(key));
    else
      ::new (static_cast<void*>(entry))
          Entry(std::piecewise_construct, std::forward<K>(key), std::forward<Args>(args)...);
    // Committed only once the entry exists, so a throwing constructor leaves
    // the map unchanged.
    if constexpr (kErasable) {
      Header* hd = header();
      if (slots_[p.position] == kDeleted) --hd->tombstones;
      // Placed last in index order, the entry goes where a rebuild would put
      // it; below the end index it would have gone in before later entries.
      if (index < hd->endIndex) hd->flags &= ~kInRebuildOrder;
      takeIndex(index);
    }
    slots_[p.position] = (h << shift_) | index;
    ++count_;
    return {Iterator(this, index), true};
  }

  bool needsRebuild() const noexcept {
    return capacity_ != 0 && ((4 * uint64_t{header()->tombstones} + count_) >> shift_) != 0;
  }

  // The lowest free entry index; the map has one (count_ < capacity_).
  uint32_t lowestFreeIndex() const noexcept {
    const uint64_t* l2 = level2();
    uint32_t t = header()->lowestFreeHint >> 18;
    while (l2[t] == 0) ++t;
    const uint32_t m = t * 64 + static_cast<uint32_t>(std::countr_zero(l2[t]));
    const uint32_t j = m * 64 + static_cast<uint32_t>(std::countr_zero(level1()[m]));
    return j * 64 + static_cast<uint32_t>(std::countr_zero(level0()[j]));
  }

  void takeIndex(uint32_t index) noexcept {
    uint64_t* l0 = level0();
    const uint32_t j = index >> 6;
    if ((l0[j] &= ~(uint64_t{1} << (index & 63))) == 0) {
      uint64_t* l1 = level1();
      const uint32_t m = j >> 6;
      if ((l1[m] &= ~(uint64_t{1} << (j & 63))) == 0)
        level2()[m >> 6] &= ~(uint64_t{1} << (m & 63));
    }
    Header* h = header();
    if (h->endIndex <= index) h->endIndex = index + 1;
  }

  void releaseIndex(uint32_t index) noexcept {
    Header* h = header();
    if (index < h->lowestFreeHint) h->lowestFreeHint = index;
    level0()[index >> 6] |= uint64_t{1} << (index & 63);
    level1()[index >> 12] |= uint64_t{1} << ((index >> 6) & 63);
    level2()[index >> 18] |= uint64_t{1} << ((index >> 12) & 63);
  }

  void eraseAt(uint32_t position, uint32_t index) {
    std::destroy_at(entries_ + index);
    --count_;
    releaseIndex(index);
    slots_[position] = kDeleted;
    Header* h = header();
    ++h->tombstones;
    h->flags &= ~kInRebuildOrder;
    if (needsRebuild()) rebuildIndex();
  }

  void fillEmpty() noexcept { Detail::SlotTable::fillEmpty(slots_, shift_); }

  // Empties every slot, drops the end index past trailing free entries and
  // places every live entry again under its own index.
  void rebuildIndex() noexcept {
    fillEmpty();
    if constexpr (kErasable) {
      Header* h = header();
      h->tombstones = 0;
      h->flags |= kInRebuildOrder;
      h->endIndex = liveEndBelow(h->endIndex);
      if (count_ == h->endIndex) {
        for (uint32_t i = 0; i < count_; ++i) place(i);
      } else {
        for (uint32_t i = firstLiveFrom(0); i != kNone; i = firstLiveFrom(i + 1)) place(i);
      }
    } else {
      for (uint32_t i = 0; i < count_; ++i) place(i);
    }
  }

  // One past the highest live index below `end` (0 when there is none).
  uint32_t liveEndBelow(uint32_t end) const noexcept {
    const uint64_t* l0 = level0();
    while (end > 0) {
      const uint32_t word = (end - 1) >> 6;
      const uint32_t bits = ((end - 1) & 63) + 1;
      uint64_t live = ~l0[word];
      if (bits < 64) live &= (uint64_t{1} << bits) - 1;
      if (live != 0) return word * 64 + 64 - static_cast<uint32_t>(std::countl_zero(live));
      end = word * 64;
    }
    return 0;
  }

  // Writes the bitmaps and header offsets of the current capacity into the
  // current block. With `old` (the previous block, of capacity oldCapacity,
  // while the map holds entries) the old free bits are carried and every
  // index from oldCapacity up is free; without, every index is free.
  void initBitmaps(const uint32_t* old, uint32_t oldCapacity) noexcept {
    const Levels lv = levelsFor(capacity_);
    Header* h = header();
    h->level1Offset = lv.l2;
    h->level0Offset = lv.l2 + lv.l1;
    h->flags = 0;
    uint64_t* l0 = level0();
    for (uint32_t j = 0; j < lv.l0; ++j) l0[j] = ~uint64_t{0};
    if (old != nullptr) {
      const uint32_t oldShift = shiftFor(oldCapacity);
      const Header* oh = reinterpret_cast<const Header*>(old + (size_t{1} << oldShift));
      const uint64_t* ol0 = reinterpret_cast<const uint64_t*>(oh + 1) + oh->level0Offset;
      const uint32_t full = oldCapacity / 64;
      std::memcpy(l0, ol0, size_t{full} * 8);
      if (oldCapacity & 63) l0[full] = ol0[full] | (~uint64_t{0} << (oldCapacity & 63));
      h->lowestFreeHint = oh->lowestFreeHint;
      h->endIndex = oh->endIndex;
    } else {
      h->lowestFreeHint = 0;
      h->endIndex = 0;
    }
    if (capacity_ & 63) l0[lv.l0 - 1] &= (uint64_t{1} << (capacity_ & 63)) - 1;
    // The summary levels follow from the level below.
    uint64_t* l1 = level1();
    uint64_t* l2 = level2();
    std::memset(l1, 0, size_t{lv.l1} * 8);
    std::memset(l2, 0, size_t{lv.l2} * 8);
    for (uint32_t j = 0; j < lv.l0; ++j)
      if (l0[j] != 0) l1[j >> 6] |= uint64_t{1} << (j & 63);
    for (uint32_t m = 0; m < lv.l1; ++m)
      if (l1[m] != 0) l2[m >> 6] |= uint64_t{1} << (m & 63);
  }

  void grow() { rehash(nextCapacity(capacity_)); }

  // Moves to a capacity of `requested` (above the current one). Both new
  // blocks are obtained before anything moves, so a failure leaves the map
  // as it was.
  void rehash(uint64_t requested) {
    if (requested > maxCapacity()) throw std::bad_alloc();
    const uint32_t newCapacity = static_cast<uint32_t>(requested);
    Entry* newEntries =
        static_cast<Entry*>(allocateBlock(entryBytes(newCapacity), entryAlignment()));
    if constexpr (!kErasable) {
      // Entries went into the index in index order, each at the first empty
      // slot of its walk, which is what a rebuild does: with the slot count
      // unchanged the index stays as it is and only the entries move.
      if (slots_ != nullptr && shiftFor(newCapacity) == shift_) {
        try {
          relocateEntries(newEntries);
        } catch (...) {
          freeBlock(newEntries, entryBytes(newCapacity), entryAlignment());
          throw;
        }
        destroyEntries();
        freeBlock(entries_, entryBytes(capacity_), entryAlignment());
        entries_ = newEntries;
        capacity_ = newCapacity;
        indexMask_ = maskFor(newCapacity);
        return;
      }
    }
    uint32_t* newSlots;
    try {
      newSlots = static_cast<uint32_t*>(allocateBlock(slotBlockBytes(newCapacity), kSlotAlignment));
    } catch (...) {
      freeBlock(newEntries, entryBytes(newCapacity), entryAlignment());
      throw;
    }
    try {
      relocateEntries(newEntries);
    } catch (...) {
      freeBlock(newSlots, slotBlockBytes(newCapacity), kSlotAlignment);
      freeBlock(newEntries, entryBytes(newCapacity), entryAlignment());
      throw;
    }
    destroyEntries();
    freeBlock(entries_, entryBytes(capacity_), entryAlignment());
    const uint32_t oldCapacity = capacity_;
    uint32_t* oldSlots = slots_;
    const uint32_t newShift = shiftFor(newCapacity);
    bool keepTable = false;
    if constexpr (kErasable) {
      // A slot word is the tag (the hash moved up by the shift) and the
      // entry index, whatever the index mask; so with the same slot count a
      // table in rebuild order already is the rebuilt table, and is copied
      // whole instead of placing every entry again.
      keepTable =
          oldSlots != nullptr && newShift == shift_ && (header()->flags & kInRebuildOrder) != 0;
      if (keepTable) std::memcpy(newSlots, oldSlots, size_t{4} << shift_);
    }
    entries_ = newEntries;
    slots_ = newSlots;
    capacity_ = newCapacity;
    indexMask_ = maskFor(newCapacity);
    shift_ = newShift;
    if constexpr (kErasable) {
      Header* h = header();
      h->tombstones = 0;
      initBitmaps(count_ != 0 ? oldSlots : nullptr, oldCapacity);
      // In rebuild order the entry below the end index is live, so a
      // rebuild would leave the end index where it is.
      if (keepTable) h->flags |= kInRebuildOrder;
    }
    if (oldSlots != nullptr) freeBlock(oldSlots, slotBlockBytes(oldCapacity), kSlotAlignment);
    if (!keepTable) rebuildIndex();
  }

  // Builds a copy of every live entry at the same index of `target`; the
  // originals stay. On an exception the copies made so far are destroyed.
  void relocateEntries(Entry* target) {
    if (count_ == 0) return;
    if constexpr (std::is_trivially_copyable_v<Entry>) {
      const uint32_t upTo = kErasable ? header()->endIndex : count_;
      std::memcpy(static_cast<void*>(target), static_cast<const void*>(entries_),
                  size_t{upTo} * sizeof(Entry));
    } else if constexpr (std::is_nothrow_move_constructible_v<Entry>) {
      forEachLive([&](uint32_t i) {
        ::new (static_cast<void*>(target + i)) Entry(std::move(entries_[i]));
      });
    } else {
      uint32_t made = 0;
      try {
        forEachLive([&](uint32_t i) {
          ::new (static_cast<void*>(target + i)) Entry(std::move_if_noexcept(entries_[i]));
          made = i + 1;
        });
      } catch (...) {
        forEachLive([&](uint32_t i) {
          if (i < made) std::destroy_at(target + i);
        });
        throw;
      }
    }
  }

  // Calls fn(index) for every live entry in ascending order; entries are
  // dense below the end index when it equals the count.
  template <class Fn>
  void forEachLive(Fn&& fn) const {
    if (count_ == 0) return;
    if (!kErasable || count_ == header()->endIndex) {
      for (uint32_t i = 0; i < count_; ++i) fn(i);
    } else {
      for (uint32_t i = firstLiveFrom(0); i != kNone; i = firstLiveFrom(i + 1)) fn(i);
    }
  }

  void destroyEntries() noexcept {
    if constexpr (!std::is_trivially_destructible_v<Entry>) {
      forEachLive([&](uint32_t i) { std::destroy_at(entries_ + i); });
    }
  }

  void* allocateBlock(size_t bytes, size_t alignment) {
    return Detail::SlotTable::allocate(arena_, bytes, alignment);
  }
  void freeBlock(void* block, size_t bytes, size_t alignment) noexcept {
    Detail::SlotTable::release(arena_, block, bytes, alignment);
  }

  // Returns both blocks to the arena without touching the entries.
  void freeStorage() noexcept {
    if (capacity_ != 0) {
      freeBlock(entries_, entryBytes(capacity_), entryAlignment());
      freeBlock(slots_, slotBlockBytes(capacity_), kSlotAlignment);
    }
    count_ = capacity_ = indexMask_ = shift_ = 0;
    slots_ = nullptr;
    entries_ = nullptr;
  }

  void takeStorage(HashMap& other) noexcept {
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    slots_ = std::exchange(other.slots_, nullptr);
    entries_ = std::exchange(other.entries_, nullptr);
    indexMask_ = std::exchange(other.indexMask_, 0);
    shift_ = std::exchange(other.shift_, 0);
  }

  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t* slots_ = nullptr;  // slot table (erasable: then header and bitmaps)
  Entry* entries_ = nullptr;
  uint32_t indexMask_ = 0;
  uint32_t shift_ = 0;
  Arena* arena_;
  [[no_unique_address]] HashFn hash_{};
  [[no_unique_address]] KeyEqual equal_{};
};

// A hash set: the entry is the key alone.
template <class Key, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>,
          class Form = HashMapErasable>
using HashSet = HashMap<Key, void, HashFn, KeyEqual, Form>;

template <class Key, class Value, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>>
using AppendOnlyHashMap = HashMap<Key, Value, HashFn, KeyEqual, HashMapAppendOnly>;

template <class Key, class HashFn = Hash<Key>, class KeyEqual = std::equal_to<>>
using AppendOnlyHashSet = HashMap<Key, void, HashFn, KeyEqual, HashMapAppendOnly>;

// ---------------------------------------------------------------------------
// HashIndex: the map's slot table alone, over an array of entries that
// something else owns (a second key over a map's entries, say). It is built
// once over the array as it stands, with as many slots as an append-only
// map of that many entries, and never grows: a changed array is indexed by
// building again. `KeyOf` gives an entry's key; the hash and the equality
// act on keys (transparent ones accept other key forms in find). The index
// owns only its slot table, which it returns to its arena; the entries must
// outlive every find.
struct IdentityKey {
  template <class T>
  constexpr const T& operator()(const T& entry) const noexcept {
    return entry;
  }
};

template <class Entry, class KeyOf = IdentityKey, class HashFn = Hash<Entry>,
          class KeyEqual = std::equal_to<>>
class HashIndex {
 public:
  explicit HashIndex(Arena* arena = Arena::getDefaultArena()) noexcept : arena_(arena) {}
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;
  HashIndex(HashIndex&& other) noexcept
      : entries_(std::exchange(other.entries_, nullptr)),
        slots_(std::exchange(other.slots_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        indexMask_(std::exchange(other.indexMask_, 0)),
        shift_(std::exchange(other.shift_, 0)),
        arena_(other.arena_) {}
  HashIndex& operator=(HashIndex&&) = delete;
  ~HashIndex() { release(); }

  // Indexes entries[0, count) in array order; an entry whose key an earlier
  // entry already holds is left out (the earlier one is found). The previous
  // table is released first. std::bad_alloc when the arena refuses the table
  // or the count is beyond what 32-bit slots address; the index is then
  // empty.
  void build(const Entry* entries, uint32_t count) {
    release();
    if (count == 0) return;
    if (count > Detail::kLargestIndexableCapacity) throw std::bad_alloc();
    slots_ = static_cast<uint32_t*>(
        Detail::SlotTable::allocate(arena_, allocationSize(count), Detail::SlotTable::kAlignment));
    shift_ = Detail::SlotTable::shiftFor(count);
    capacity_ = count;
    indexMask_ = Detail::SlotTable::maskFor(count);
    entries_ = entries;
    Detail::SlotTable::fillEmpty(slots_, shift_);
    for (uint32_t i = 0; i < count; ++i) {
      const auto& key = keyOf_(entries[i]);
      const uint32_t h = hashOf(key);
      if (count_ != 0 && findSlot(key, h).found) continue;
      Detail::SlotTable::place(slots_, shift_, h, i);
      ++count_;
    }
  }

  // Returns the slot table to the arena; the entries are not touched.
  void release() noexcept {
    if (slots_ != nullptr)
      Detail::SlotTable::release(arena_, slots_, allocationSize(capacity_),
                                 Detail::SlotTable::kAlignment);
    slots_ = nullptr;
    entries_ = nullptr;
    count_ = capacity_ = indexMask_ = shift_ = 0;
  }

  // The entry of `key`, or null. Reads no slot when the index is empty.
  template <class K>
  const Entry* find(const K& key) const {
    if (count_ == 0) return nullptr;
    const Detail::SlotTable::Found f = findSlot(key, hashOf(key));
    return f.found ? entries_ + f.index : nullptr;
  }

  // Entries reachable by key.
  uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Entries the table was built over.
  uint32_t capacity() const noexcept { return capacity_; }
  Arena* getArena() const noexcept { return arena_; }

  // Bytes of the slot table over `capacity` entries: 4 x 2^c with
  // c = ceil(log2(capacity + capacity / 2 + 8)), as the append-only map's.
  static constexpr size_t allocationSize(uint32_t capacity) noexcept {
    return size_t{4} << Detail::SlotTable::shiftFor(capacity);
  }

 private:
  template <class K>
  uint32_t hashOf(const K& key) const {
    return static_cast<uint32_t>(hash_(key)) * Detail::SlotTable::kMultiplier;
  }
  template <class K>
  Detail::SlotTable::Found findSlot(const K& key, uint32_t h) const {
    return Detail::SlotTable::find(slots_, shift_, indexMask_, h, [&](uint32_t index) {
      return equal_(keyOf_(entries_[index]), key);
    });
  }

  const Entry* entries_ = nullptr;
  uint32_t* slots_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t indexMask_ = 0;
  uint32_t shift_ = 0;
  Arena* arena_;
  [[no_unique_address]] KeyOf keyOf_{};
  [[no_unique_address]] HashFn hash_{};
  [[no_unique_address]] KeyEqual equal_{};
};

}  // namespace TVQ
