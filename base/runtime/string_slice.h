// ZVT::StringSlice: a non-owning view of bytes (pointer and length), passed
// by value. It never owns or copies what it points at; the bytes must outlive
// the slice.
//
// Positions are byte offsets and `npos` (all ones) means "absent". Every
// search works on bytes; the "Insensitive" forms fold only the ASCII letters
// A-Z onto a-z. Operations named "consume" take the slice by reference and
// advance its start on success; on failure they leave it as it was (the one
// exception is the radix prefix that integer parsing with radix 0 removes).
// Nothing here throws except the allocator, from the functions that build
// strings or append to vectors.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ZVT {

class StringSlice {
 public:
  static constexpr uint64_t npos = ~uint64_t{0};

  constexpr StringSlice() = default;
  constexpr StringSlice(const char* data, uint64_t length)
      : data_(data ? data : ""), length_(data ? length : 0) {}
  // A NUL-terminated text; null gives the empty slice.
  StringSlice(const char* text) : data_(text ? text : ""), length_(text ? std::strlen(text) : 0) {}
  StringSlice(const std::string& text) : data_(text.data()), length_(text.size()) {}
  constexpr StringSlice(std::string_view text) : data_(text.data()), length_(text.size()) {}

  constexpr const char* data() const { return data_; }
  constexpr uint64_t size() const { return length_; }
  constexpr uint64_t length() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  constexpr const char* begin() const { return data_; }
  constexpr const char* end() const { return data_ + length_; }
  // The byte at `index`; the index must be below the length.
  constexpr char operator[](uint64_t index) const { return data_[index]; }

  constexpr operator std::string_view() const {
    return std::string_view(data_, static_cast<size_t>(length_));
  }
  std::string toString() const { return std::string(data_, static_cast<size_t>(length_)); }

  // The bytes from `position` (clamped to the length), at most `count` of them.
  constexpr StringSlice substr(uint64_t position, uint64_t count = npos) const {
    if (position > length_) position = length_;
    uint64_t rest = length_ - position;
    return StringSlice(data_ + position, count < rest ? count : rest);
  }
  // Drops `count` bytes from the front (all of them when count ≥ length).
  void dropFront(uint64_t count) { *this = substr(count); }

  // Byte-wise equality and order (unsigned bytes, shorter first on a common
  // prefix).
  bool equals(StringSlice other) const {
    return length_ == other.length_ &&
           (length_ == 0 || std::memcmp(data_, other.data_, length_) == 0);
  }
  int compare(StringSlice other) const;
  friend bool operator==(StringSlice a, StringSlice b) { return a.equals(b); }
  friend bool operator<(StringSlice a, StringSlice b) { return a.compare(b) < 0; }

  bool startsWith(StringSlice prefix) const {
    return prefix.length_ <= length_ &&
           (prefix.length_ == 0 || std::memcmp(data_, prefix.data_, prefix.length_) == 0);
  }
  bool endsWith(StringSlice suffix) const {
    return suffix.length_ <= length_ &&
           (suffix.length_ == 0 ||
            std::memcmp(data_ + length_ - suffix.length_, suffix.data_, suffix.length_) == 0);
  }

  // --- Searches -----------------------------------------------------------

  // First position ≥ from where `needle` occurs. An empty needle is found at
  // `from` when from ≤ length. npos when absent or from > length.
  uint64_t find(StringSlice needle, uint64_t from = 0) const;
  uint64_t find(char c, uint64_t from = 0) const;
  // As find, ASCII case-insensitive.
  uint64_t findInsensitive(char c, uint64_t from = 0) const;
  uint64_t findInsensitive(StringSlice needle, uint64_t from = 0) const;
  // Last position where `needle` occurs; the length for an empty needle.
  uint64_t rfind(StringSlice needle) const;
  // Last position before min(from, length) whose byte equals `c`,
  // case-insensitive.
  uint64_t rfindInsensitive(char c, uint64_t from = npos) const;
  // Last position where `needle` occurs, case-insensitive; the length for an
  // empty needle.
  uint64_t rfindInsensitive(StringSlice needle) const;

  // First position ≥ from whose byte is in `set` / differs from `c` / is not
  // in `set`; npos when from ≥ length or there is none.
  uint64_t findFirstOf(StringSlice set, uint64_t from = 0) const;
  uint64_t findFirstNot(char c, uint64_t from = 0) const;
  uint64_t findFirstNotOf(StringSlice set, uint64_t from = 0) const;
  // Last position before min(from, length) whose byte is in `set` / differs
  // from `c` / is not in `set`.
  uint64_t findLastOf(StringSlice set, uint64_t from = npos) const;
  uint64_t findLastNot(char c, uint64_t from = npos) const;
  uint64_t findLastNotOf(StringSlice set, uint64_t from = npos) const;

  // Number of non-overlapping occurrences of `needle`; 0 for an empty needle.
  uint64_t count(StringSlice needle) const;
  // On a list: true when `text` equals one of the pieces of this slice cut at
  // any byte of `separators`. False when the list, the text or the separator
  // set is empty.
  bool containsToken(StringSlice text, StringSlice separators) const;

  // --- Comparisons --------------------------------------------------------

  // -1, 0 or 1: case-insensitive bytes compared unsigned; on a common prefix
  // the shorter is smaller.
  int compareInsensitive(StringSlice other) const;
  bool startsWithInsensitive(StringSlice prefix) const;
  bool endsWithInsensitive(StringSlice suffix) const;
  // -1, 0 or 1, natural order: runs of digits compare as numbers by their
  // length first, then digit by digit ("a9" < "a10", "007" > "8").
  int compareNumeric(StringSlice other) const;

  // --- Splitting ----------------------------------------------------------

  // Appends the pieces between occurrences of `separator` to `out` (any
  // container with push_back(StringSlice)). At most `maxSplits` cuts are made
  // (compared unsigned: -1 is no limit) and the rest is the last piece. Empty
  // pieces are dropped unless `keepEmpty`. An empty separator cuts nothing.
  template <class Vector>
  void split(Vector& out, StringSlice separator, int maxSplits = -1, bool keepEmpty = true) const {
    splitImpl(
        separator, static_cast<uint32_t>(maxSplits), keepEmpty, &out,
        [](void* vector, StringSlice piece) { static_cast<Vector*>(vector)->push_back(piece); });
  }
  // As split, at every byte equal to `separator`.
  template <class Vector>
  void splitAt(Vector& out, char separator, int maxSplits = -1, bool keepEmpty = true) const {
    splitImpl(
        StringSlice(&separator, 1), static_cast<uint32_t>(maxSplits), keepEmpty, &out,
        [](void* vector, StringSlice piece) { static_cast<Vector*>(vector)->push_back(piece); });
  }

  // --- Numbers ------------------------------------------------------------

  // Reads an unsigned integer in `radix` (2 to 36; digits 0-9, then a-z or
  // A-Z for 10 to 35). Radix 0 detects it: "0x"/"0X" 16, "0b"/"0B" 2, "0o" 8
  // (prefix removed), "0" before a decimal digit 8 (only the "0" removed),
  // otherwise 10. Fails on no digit or overflow (then `out` holds the partial,
  // wrapped value). The radix prefix stays removed even on failure.
  bool consumeUnsignedInteger(unsigned radix, uint64_t& out);
  // As consumeUnsignedInteger with an optional leading "-"; fails when the
  // value does not fit a signed 64-bit integer (-2^63 does). On failure the
  // slice is unchanged.
  bool consumeSignedInteger(unsigned radix, int64_t& out);
  // An optional "-", digits in `radix` (0 means 10), an optional "." and more
  // digits; no exponent. Fails when no digit is read or the value is not
  // finite; on failure neither the slice nor `out` changes.
  bool consumeLongDouble(unsigned radix, long double& out);
  // Removes `prefix` from the front when the slice starts with it.
  bool consumeFront(StringSlice prefix);

 private:
  using AppendPiece = void (*)(void* vector, StringSlice piece);
  void splitImpl(StringSlice separator, uint32_t maxSplits, bool keepEmpty, void* vector,
                 AppendPiece append) const;

  const char* data_ = "";
  uint64_t length_ = 0;
};

// Writes the bytes of the slice.
std::ostream& operator<<(std::ostream& out, StringSlice slice);

namespace Detail {
bool parseUnsignedIntegerLong(StringSlice text, unsigned radix, uint64_t& out);
bool parseSignedIntegerLong(StringSlice text, unsigned radix, int64_t& out);
// Short decimal texts, the bulk of what is parsed, are read inline: at most
// this many digits cannot overflow, so the loop needs no check.
inline constexpr uint64_t kShortDecimalDigits = 8;
}  // namespace Detail

// Parses the whole of `text` as consumeUnsignedInteger / consumeSignedInteger
// do; false unless every byte was consumed.
inline bool parseUnsignedInteger(StringSlice text, unsigned radix, uint64_t& out) {
  const uint64_t n = text.size();
  if (radix != 10 || n - 1 >= Detail::kShortDecimalDigits) {
    return Detail::parseUnsignedIntegerLong(text, radix, out);
  }
  const char* p = text.data();
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (digit > 9) {
      // As the consuming parse: `out` holds the digits read, if there were any.
      if (i != 0) out = v;
      return false;
    }
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

inline bool parseSignedInteger(StringSlice text, unsigned radix, int64_t& out) {
  const uint64_t n = text.size();
  if (radix != 10 || n - 1 >= Detail::kShortDecimalDigits) {
    return Detail::parseSignedIntegerLong(text, radix, out);
  }
  const char* p = text.data();
  const uint64_t sign = p[0] == '-' ? 1 : 0;
  if (n == sign) return false;
  uint64_t v = 0;
  for (uint64_t i = sign; i < n; ++i) {
    const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  out = static_cast<int64_t>(sign != 0 ? uint64_t{0} - v : v);
  return true;
}

// True for 0-9, a-f and A-F.
inline bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace ZVT
