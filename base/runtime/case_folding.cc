/*
 * Folds single code points by bisection in a sorted table, and UTF-8 texts by decoding each
 * sequence, folding its value and encoding the result again. Bytes that do not form a valid
 * sequence pass through unchanged, one at a time. The lookup depends on the order of the table,
 * which is checked at compile time.
 */
#include "base/runtime/case_folding.h"

#include <algorithm>
#include <iterator>

namespace ZVT::Unicode {
namespace {

struct FoldPair {
  uint32_t codePoint;
  uint32_t folded;
};

// Sorted by code point; scripts/gen_case_folding.py writes the table.
constexpr FoldPair kCaseFolding[] = {
#include "base/runtime/case_folding_table.inc"
};

// The smallest code point that a UTF-8 sequence of 1 to 4 bytes may encode;
// anything below is an overlong form.
constexpr uint32_t kSmallestOfLength[] = {0, 0x80, 0x800, 0x10000};

// The comparison is strict, so a code point listed twice fails the build as well.
constexpr bool isSorted() {
  for (size_t i = 1; i < std::size(kCaseFolding); ++i)
    if (kCaseFolding[i - 1].codePoint >= kCaseFolding[i].codePoint) return false;
  return true;
}
static_assert(isSorted(), "the folding table is looked up by bisection");

// Picks the shortest form for the value and checks nothing else, so the caller must pass a valid
// scalar value. For example 0x3BC gives 0xC0 | 0x0E and 0x80 | 0x3C, the bytes CE BC.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

uint32_t foldCase(uint32_t codePoint) {
  if (codePoint < 128)
    return codePoint >= 'A' && codePoint <= 'Z' ? codePoint + ('a' - 'A') : codePoint;
  const FoldPair* end = std::end(kCaseFolding);
  const FoldPair* hit =
      std::lower_bound(std::begin(kCaseFolding), end, codePoint,
                       [](const FoldPair& pair, uint32_t value) { return pair.codePoint < value; });
  // The bisection stops at the first entry not below the code point, which may be a larger one or
  // the end.
  return hit != end && hit->codePoint == codePoint ? hit->folded : codePoint;
}

std::string foldCaseUtf8(StringSlice bytes) {
  std::string out;
  // Only a first estimate, since a folded character can take more bytes than its source.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t n = bytes.size();
  uint64_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    uint64_t length;
    uint32_t value;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(foldCase(lead)));
      ++i;
      continue;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      value = lead & 0x07;
    } else {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Since i < n, the subtraction cannot wrap. A sequence running past the end skips the loop
    // below, so no byte beyond the input is read.
    bool valid = n - i >= length;
    for (uint64_t k = 1; valid && k < length; ++k) {
      const unsigned char next = p[i + k];
      if ((next & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (next & 0x3F);
    }
    // The length indexes the table of minimums: C0 AF decodes to 0x2F, below the 0x80 required of
    // two bytes, and is rejected.
    valid = valid && !(value >= 0xD800 && value <= 0xDFFF) && value <= 0x10FFFF &&
            value >= kSmallestOfLength[length - 1];
    if (!valid) {
      // Only the lead is consumed, so C3 followed by 'A' yields C3 and then a folded 'a'.
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    appendUtf8(out, foldCase(value));
    i += length;
  }
  return out;
}

}  // namespace ZVT::Unicode
