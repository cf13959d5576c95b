// Directory entry names through the session file name parser, checked
// against a plain canonical-decimal reading: the id is accepted exactly
// when the digits between the prefix and ".json" are a number from 0 to
// 2147483647 written without sign, blank or leading zero. The moved-aside
// session names ("memProfStorageVantryPrev" + id + "-" + milliseconds +
// ".json") are checked the same way, the milliseconds up to 2^63 - 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "analytics/mem_prof_storage.h"

namespace {

// Canonical decimal digits of a number up to `largest`.
std::optional<uint64_t> canonical(std::string_view digits, uint64_t largest) {
  if (digits.empty() || digits.size() > 19) return {};
  if (digits.size() > 1 && digits[0] == '0') return {};
  unsigned __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > largest) return {};
  return static_cast<uint64_t>(value);
}

std::optional<int32_t> movedReference(std::string_view name, std::string_view prefix) {
  const std::string_view moved = "memProfStorageVantryPrev";
  if (name.substr(0, prefix.size()) != prefix) return {};
  name.remove_prefix(prefix.size());
  if (name.substr(0, moved.size()) != moved) return {};
  name.remove_prefix(moved.size());
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return {};
  name.remove_suffix(5);
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return {};
  const auto id = canonical(name.substr(0, dash), 2147483647u);
  if (!id || !canonical(name.substr(dash + 1), 9223372036854775807u)) return {};
  return static_cast<int32_t>(*id);
}

std::optional<int32_t> reference(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 5 || name.substr(0, prefix.size()) != prefix) return {};
  if (name.substr(name.size() - 5) != ".json") return {};
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  if (digits.empty() || digits.size() > 10) return {};
  if (digits.size() > 1 && digits[0] == '0') return {};
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + (c - '0');
  }
  if (value > 2147483647) return {};
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  for (std::string_view prefix :
       {ZVT::kMemProfSessionFilePrefix, ZVT::kMemProfLockFilePrefix,
        std::string_view("zvt_memProfStorageVantry"), std::string_view()}) {
    if (ZVT::parseProcessFileName(name, prefix) != reference(name, prefix)) std::abort();
    if (ZVT::parseMovedSessionFileName(name, prefix) != movedReference(name, prefix)) std::abort();
  }
  return 0;
}
