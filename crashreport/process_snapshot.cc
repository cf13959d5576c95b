#include "crashreport/process_snapshot.h"

#include "base/data/hex_base64.h"

namespace crashpad {

bool SnapshotUuid::isZero() const {
  for (const uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string SnapshotUuid::toString() const {
  std::string text = ZVT::Crypto::toHex(bytes.data(), bytes.size(), true);
  for (const size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

std::optional<SnapshotUuid> SnapshotUuid::fromString(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  SnapshotUuid id;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int value = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nullopt;
      value = value * 16 + digit;
    }
    id.bytes[out++] = static_cast<uint8_t>(value);
  }
  return id;
}

}  // namespace crashpad
