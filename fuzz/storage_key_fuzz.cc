// Outside key material of the content store: file names read back from the
// store's folders (fromHex), id blobs and category numbers read back from
// database rows (fromId, safeIntToStorageCategory), and caller key text.
// Every key must survive the hex round trip, and every category number
// must clamp and name without reading outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/data/hex_base64.h"
#include "base/flags/flog.h"
#include "storage/storage_category.h"
#include "storage/storage_key.h"

using ZVT::ZvtStorage::StorageCategory;
using ZVT::ZvtStorage::StorageKey;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLowerHex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The round trip every key must pass, whatever it was made from.
void checkKey(const StorageKey& key, StorageCategory category) {
  const std::string hex = key.toHex();
  check(hex.size() == 32 && isLowerHex(hex));
  check(hex == ZVT::Crypto::toHex(key.id(), StorageKey::kIdLength, true));
  const StorageKey back = StorageKey::fromHex(hex, category);
  check(back == key && !(back < key) && !(key < back));
  check(std::memcmp(back.id(), key.id(), StorageKey::kIdLength) == 0);
  const StorageKey fromId = StorageKey::fromId(key.id(), StorageKey::kIdLength, category);
  check(fromId == key && fromId.toHex() == hex);
  const auto read = static_cast<uint32_t>(back.getCategory());
  const auto given = static_cast<uint32_t>(category);
  check(read == (given >= 1 && given <= 45 ? given : 0));
}

void checkCategory(uint32_t value) {
  const StorageCategory category = static_cast<StorageCategory>(value);
  const std::string_view name = ZVT::ZvtStorage::getStorageCategoryName(category);
  check(!name.empty());
  if (value > 46) check(name == "Unknown");
  const auto safe = static_cast<uint32_t>(ZVT::ZvtStorage::safeIntToStorageCategory(value));
  check(safe == (value <= 45 ? value : 0));
  const auto valid = static_cast<uint32_t>(ZVT::ZvtStorage::toValidStorageCategory(value));
  check(valid == (value >= 1 && value <= 45 ? value : 0));
  const auto priority = static_cast<uint32_t>(ZVT::ZvtStorage::getStoragePriority(category));
  check(priority >= 1 && priority <= 5);
  check(!ZVT::ZvtStorage::getCachePolicyName(value).empty());
}

// The warning of an out-of-range category is formatted, then dropped.
void dropLine(uint64_t, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLog::setLogCallback(&dropLine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t number = 0;
  if (size >= 4) std::memcpy(&number, data, 4);
  checkCategory(number);
  checkCategory(size > 0 ? data[0] : 0);
  const StorageCategory category = static_cast<StorageCategory>(number);

  // A file name: 32 characters give the pairs that parse, 0 for the others;
  // anything else is the invalid key.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const StorageKey named = StorageKey::fromHex(text, category);
  if (size == 32) {
    for (size_t i = 0; i < 16; ++i) {
      const int high = hexValue(text[2 * i]);
      const int low = hexValue(text[2 * i + 1]);
      check(named.id()[i] == (high >= 0 && low >= 0 ? high * 16 + low : 0));
    }
  } else {
    check(named == StorageKey::invalid() && named.getCategory() == StorageCategory::Invalid);
  }
  checkKey(named, category);

  // An id blob: exactly 16 bytes, else the invalid key.
  const StorageKey fromRow = StorageKey::fromId(data, size, category);
  if (size == 16)
    check(std::memcmp(fromRow.id(), data, 16) == 0);
  else
    check(fromRow == StorageKey::invalid() && fromRow.getCategory() == StorageCategory::Invalid);
  checkKey(fromRow, category);

  // Caller key text.
  const StorageKey derived(data, size, category);
  if (size == 0) check(derived == StorageKey::invalid());
  checkKey(derived, category);
  return 0;
}
