/*
 * Derives a blob's 16-byte id from key text, or rebuilds a key from an id given as hexadecimal
 * text or raw bytes. The hashing constructor checks the category at once, while the two factories
 * keep it as given, so getCategory repeats the check on every read.
 */
#include "storage/storage_key.h"

#include <cstring>

#include "base/data/blake3.h"
#include "base/data/hex_base64.h"

namespace ZVT::ZvtStorage {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

StorageKey::StorageKey(const void* keyBytes, size_t length, StorageCategory category)
    : category_(toValidStorageCategory(static_cast<uint32_t>(category))) {
  // Returns before the suffix is hashed, so empty key text keeps the all-zero id rather than the
  // hash of the suffix alone.
  if (length == 0) return;
  Crypto::Blake3Hasher hasher;
  // The length is a 32-bit count: longer key text is cut there, as every
  // store has always derived it.
  hasher.update(keyBytes, static_cast<uint32_t>(length));
  hasher.update(kIdSuffix.data(), kIdSuffix.size());
  hasher.finalize(words_, kIdLength);
}

StorageKey StorageKey::fromHex(std::string_view text, StorageCategory category) {
  StorageKey key;
  if (text.size() != 2 * kIdLength) return key;
  uint8_t bytes[kIdLength] = {};
  for (size_t i = 0; i < kIdLength; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    // "4f" gives 4 * 16 + 15 = 79, while "g0" leaves the byte 0 and parsing goes on.
    if (high >= 0 && low >= 0) bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  std::memcpy(key.words_, bytes, kIdLength);
  key.category_ = category;
  return key;
}

StorageKey StorageKey::fromId(const void* bytes, size_t length, StorageCategory category) {
  StorageKey key;
  if (length != kIdLength || bytes == nullptr) return key;
  std::memcpy(key.words_, bytes, kIdLength);
  key.category_ = category;
  return key;
}

StorageKey StorageKey::invalid() {
  static const StorageKey kInvalid;
  return kInvalid;
}

std::string StorageKey::toHex() const { return Crypto::toHex(words_, kIdLength, true); }

StorageCategory StorageKey::getCategory() const {
  return toValidStorageCategory(static_cast<uint32_t>(category_));
}

}  // namespace ZVT::ZvtStorage
