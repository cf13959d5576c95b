// The address of a blob: a 16-byte id derived from the caller's key text,
// plus the category the blob was stored under. Only the id identifies the
// blob; the category travels with the key for routing and accounting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/storage_category.h"

namespace ZVT::ZvtStorage {

class StorageKey {
 public:
  static constexpr size_t kIdLength = 16;
  // Fed after the key text: fixed for the whole system, so that stored
  // content stays addressable across runs and versions.
  static constexpr std::string_view kIdSuffix = "Zaziva-1987-1999";

  // The invalid key: all-zero id, category Invalid.
  StorageKey() = default;
  // The id of `length` bytes of key text (all zero for length 0); the
  // category is kept only when it is 1 to 45.
  StorageKey(const void* keyBytes, size_t length, StorageCategory category);
  StorageKey(std::string_view keyText, StorageCategory category)
      : StorageKey(keyText.data(), keyText.size(), category) {}

  // 32 hexadecimal characters, byte by byte (a pair that does not parse
  // leaves its byte 0); any other length gives the invalid key. The
  // category is stored as given.
  static StorageKey fromHex(std::string_view text, StorageCategory category);
  // Exactly 16 id bytes; any other length gives the invalid key. The
  // category is stored as given.
  static StorageKey fromId(const void* bytes, size_t length, StorageCategory category);
  static StorageKey invalid();

  // The id as 32 lowercase hexadecimal characters, first byte first.
  std::string toHex() const;
  // The stored category when it is 1 to 45, else Invalid: every reader of a
  // key's category goes through here.
  StorageCategory getCategory() const;
  // The 16 id bytes.
  const uint8_t* id() const { return reinterpret_cast<const uint8_t*>(words_); }
  // The id's two words, each the little-endian load of its 8 bytes.
  uint64_t firstWord() const { return words_[0]; }
  uint64_t secondWord() const { return words_[1]; }

  friend bool operator==(const StorageKey& a, const StorageKey& b) {
    return a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1];
  }
  // By the first word, then the second, as unsigned numbers: not the bytes'
  // order.
  friend bool operator<(const StorageKey& a, const StorageKey& b) {
    return a.words_[0] != b.words_[0] ? a.words_[0] < b.words_[0] : a.words_[1] < b.words_[1];
  }

 private:
  // The id bytes in memory order; on this little-endian machine the words
  // are their little-endian loads.
  uint64_t words_[2] = {0, 0};
  StorageCategory category_ = StorageCategory::Invalid;
};

static_assert(std::endian::native == std::endian::little);

// The first 8 id bytes as a little-endian number: ids are hash output
// already.
struct StorageKeyHash {
  size_t operator()(const StorageKey& key) const { return static_cast<size_t>(key.firstWord()); }
};

// A set of keys, as the stores return them (maximum load factor 1.0, the
// standard set's own).
using StorageKeySet = std::unordered_set<StorageKey, StorageKeyHash>;

}  // namespace ZVT::ZvtStorage
