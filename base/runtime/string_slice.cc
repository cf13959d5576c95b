#include "base/runtime/string_slice.h"

#include <array>
#include <cmath>
#include <ostream>

namespace ZVT {
namespace {

constexpr uint64_t npos = StringSlice::npos;

// Needles shorter than this are searched with memchr on their last byte
// rather than with the skip table (see find).
constexpr uint64_t kMinSkipTableNeedle = 12;

// Digit values of every byte: 0-9, then 10-35 for a-z and A-Z; 255 for the
// rest, so that any radix rejects them.
constexpr std::array<uint8_t, 256> kDigitValue = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      table[c] = static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'z')
      table[c] = static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      table[c] = static_cast<uint8_t>(c - 'A' + 10);
    else
      table[c] = 255;
  }
  return table;
}();

constexpr std::array<unsigned char, 256> kLowerAscii = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return table;
}();

inline unsigned char lower(char c) { return kLowerAscii[static_cast<unsigned char>(c)]; }

inline bool isDecimal(char c) { return c >= '0' && c <= '9'; }

bool equalInsensitive(const char* a, const char* b, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The set as a 256-bit bitmap, so that each scanned byte costs one bit test.
struct ByteSet {
  explicit ByteSet(StringSlice set) {
    for (char c : set) {
      auto b = static_cast<unsigned char>(c);
      bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  bool contains(char c) const {
    auto b = static_cast<unsigned char>(c);
    return (bits[b >> 6] >> (b & 63)) & 1;
  }
  uint64_t bits[4] = {0, 0, 0, 0};
};

// Boyer–Moore–Horspool over [from, length). The needle is 2 to 255 bytes, so
// every skip fits a byte and the table costs one 256-byte fill per call.
// Kept out of line so that the short-needle path does not carry its table.
__attribute__((noinline)) uint64_t horspool(const unsigned char* hay, uint64_t length,
                                            uint64_t from, const unsigned char* needle,
                                            uint64_t needleLength) {
  uint8_t skip[256];
  std::memset(skip, static_cast<int>(needleLength), sizeof skip);
  const uint64_t lastIndex = needleLength - 1;
  for (uint64_t k = 0; k < lastIndex; ++k) skip[needle[k]] = static_cast<uint8_t>(lastIndex - k);
  const unsigned char last = needle[lastIndex];
  const uint64_t lastStart = length - needleLength;
  for (uint64_t p = from; p <= lastStart;) {
    const unsigned char c = hay[p + lastIndex];
    if (c == last && std::memcmp(hay + p, needle, lastIndex) == 0) return p;
    p += skip[c];
  }
  return npos;
}

// Candidate windows are those whose last byte is the needle's last byte;
// memchr finds them, then the rest of the window is compared.
uint64_t lastByteScan(const unsigned char* hay, uint64_t length, uint64_t from,
                      const unsigned char* needle, uint64_t needleLength) {
  const uint64_t lastIndex = needleLength - 1;
  const unsigned char last = needle[lastIndex];
  const uint64_t lastStart = length - needleLength;
  for (uint64_t p = from; p <= lastStart; ++p) {
    const void* hit = std::memchr(hay + p + lastIndex, last, lastStart - p + 1);
    if (hit == nullptr) return npos;
    p = static_cast<uint64_t>(static_cast<const unsigned char*>(hit) - hay) - lastIndex;
    // The needle is short: comparing in place beats a call to memcmp.
    uint64_t k = 0;
    while (k < lastIndex && hay[p + k] == needle[k]) ++k;
    if (k == lastIndex) return p;
  }
  return npos;
}

// A run of digits: their count and value. On overflow the value is the
// wrapped result and the count stops before the digit that overflowed.
struct DigitRun {
  uint64_t value;
  uint64_t count;
  bool overflow;
};

// v = v * radix + digit; true when either step overflowed. Both steps run
// whatever the first gives, so the caller gets the wrapped result.
inline bool mulAddOverflows(uint64_t& v, uint64_t radix, uint64_t digit) {
  bool overflow = __builtin_mul_overflow(v, radix, &v);
  overflow |= __builtin_add_overflow(v, digit, &v);
  return overflow;
}

// Reads digits of `radix` (kRadix when not 0) from text[0, length).
template <unsigned kRadix>
inline DigitRun readDigits(const char* text, uint64_t length, unsigned radix) {
  if constexpr (kRadix != 0) radix = kRadix;
  // So many digits stay below 2^64 and need no overflow check; the multiply
  // by a constant radix is then a short dependency chain.
  int unchecked = kRadix == 10 ? 19 : kRadix == 16 ? 15 : 0;
  uint64_t v = 0;
  uint64_t i = 0;
  for (; i < length; ++i) {
    const unsigned digit = kRadix == 10 ? static_cast<unsigned char>(text[i]) - unsigned{'0'}
                                        : kDigitValue[static_cast<unsigned char>(text[i])];
    if (digit >= radix) break;
    if (--unchecked >= 0) {
      v = v * radix + digit;
      continue;
    }
    const bool overflow = mulAddOverflows(v, radix, digit);
    if (overflow) return {v, i, true};
  }
  return {v, i, false};
}

// Radices other than 10 are rare; out of line they leave the decimal path
// its registers.
__attribute__((noinline)) DigitRun readDigitsAnyRadix(const char* text, uint64_t length,
                                                      unsigned radix) {
  if (radix == 16) return readDigits<16>(text, length, radix);
  return readDigits<0>(text, length, radix);
}

inline DigitRun readDigits(const char* text, uint64_t length, unsigned radix) {
  if (radix == 10) return readDigits<10>(text, length, radix);
  return readDigitsAnyRadix(text, length, radix);
}

}  // namespace

int StringSlice::compare(StringSlice other) const {
  uint64_t common = length_ < other.length_ ? length_ : other.length_;
  if (common != 0) {
    int c = std::memcmp(data_, other.data_, common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (length_ == other.length_) return 0;
  return length_ < other.length_ ? -1 : 1;
}

// --- Searches -------------------------------------------------------------

uint64_t StringSlice::find(StringSlice needle, uint64_t from) const {
  if (from > length_) return npos;
  const uint64_t m = needle.length_;
  if (m == 0) return from;
  const uint64_t remaining = length_ - from;
  if (remaining < m) return npos;
  if (m == 1) return find(needle.data_[0], from);
  const auto* hay = reinterpret_cast<const unsigned char*>(data_);
  const auto* pattern = reinterpret_cast<const unsigned char*>(needle.data_);
  // The skip-table scan moves by one dependent table load per window, which
  // loses to memchr's vector scan until the needle allows long skips.
  if (m < kMinSkipTableNeedle) return lastByteScan(hay, length_, from, pattern, m);
  if (remaining >= 16 && m < 256) return horspool(hay, length_, from, pattern, m);
  for (uint64_t p = from; p <= length_ - m; ++p)
    if (std::memcmp(hay + p, pattern, m) == 0) return p;
  return npos;
}

uint64_t StringSlice::find(char c, uint64_t from) const {
  if (from >= length_) return npos;
  const void* hit = std::memchr(data_ + from, static_cast<unsigned char>(c), length_ - from);
  return hit ? static_cast<uint64_t>(static_cast<const char*>(hit) - data_) : npos;
}

uint64_t StringSlice::findInsensitive(char c, uint64_t from) const {
  const unsigned char target = lower(c);
  for (uint64_t p = from; p < length_; ++p)
    if (lower(data_[p]) == target) return p;
  return npos;
}

uint64_t StringSlice::findInsensitive(StringSlice needle, uint64_t from) const {
  if (from > length_) return npos;
  const uint64_t m = needle.length_;
  if (m == 0) return from;
  if (length_ - from < m) return npos;
  const unsigned char first = lower(needle.data_[0]);
  for (uint64_t p = from; p <= length_ - m; ++p)
    if (lower(data_[p]) == first && equalInsensitive(data_ + p + 1, needle.data_ + 1, m - 1))
      return p;
  return npos;
}

uint64_t StringSlice::rfind(StringSlice needle) const {
  const uint64_t m = needle.length_;
  if (m == 0) return length_;
  if (m > length_) return npos;
  for (uint64_t p = length_ - m + 1; p-- > 0;)
    if (data_[p] == needle.data_[0] && std::memcmp(data_ + p, needle.data_, m) == 0) return p;
  return npos;
}

uint64_t StringSlice::rfindInsensitive(char c, uint64_t from) const {
  const unsigned char target = lower(c);
  for (uint64_t p = from < length_ ? from : length_; p-- > 0;)
    if (lower(data_[p]) == target) return p;
  return npos;
}

uint64_t StringSlice::rfindInsensitive(StringSlice needle) const {
  const uint64_t m = needle.length_;
  if (m == 0) return length_;
  if (m > length_) return npos;
  for (uint64_t p = length_ - m + 1; p-- > 0;)
    if (equalInsensitive(data_ + p, needle.data_, m)) return p;
  return npos;
}

uint64_t StringSlice::findFirstOf(StringSlice set, uint64_t from) const {
  if (from >= length_) return npos;
  const ByteSet bytes(set);
  for (uint64_t p = from; p < length_; ++p)
    if (bytes.contains(data_[p])) return p;
  return npos;
}

uint64_t StringSlice::findFirstNot(char c, uint64_t from) const {
  for (uint64_t p = from; p < length_; ++p)
    if (data_[p] != c) return p;
  return npos;
}

uint64_t StringSlice::findFirstNotOf(StringSlice set, uint64_t from) const {
  if (from >= length_) return npos;
  const ByteSet bytes(set);
  for (uint64_t p = from; p < length_; ++p)
    if (!bytes.contains(data_[p])) return p;
  return npos;
}

uint64_t StringSlice::findLastOf(StringSlice set, uint64_t from) const {
  const ByteSet bytes(set);
  for (uint64_t p = from < length_ ? from : length_; p-- > 0;)
    if (bytes.contains(data_[p])) return p;
  return npos;
}

uint64_t StringSlice::findLastNot(char c, uint64_t from) const {
  for (uint64_t p = from < length_ ? from : length_; p-- > 0;)
    if (data_[p] != c) return p;
  return npos;
}

uint64_t StringSlice::findLastNotOf(StringSlice set, uint64_t from) const {
  const ByteSet bytes(set);
  for (uint64_t p = from < length_ ? from : length_; p-- > 0;)
    if (!bytes.contains(data_[p])) return p;
  return npos;
}

uint64_t StringSlice::count(StringSlice needle) const {
  if (needle.empty()) return 0;
  uint64_t n = 0;
  for (uint64_t p = find(needle, 0); p != npos; p = find(needle, p + needle.length_)) ++n;
  return n;
}

bool StringSlice::containsToken(StringSlice text, StringSlice separators) const {
  if (empty() || text.empty() || separators.empty()) return false;
  const ByteSet cut(separators);
  uint64_t start = 0;
  for (uint64_t p = 0; p <= length_; ++p) {
    if (p == length_ || cut.contains(data_[p])) {
      if (p - start == text.length_ && std::memcmp(data_ + start, text.data_, text.length_) == 0)
        return true;
      start = p + 1;
    }
  }
  return false;
}

// --- Comparisons ----------------------------------------------------------

int StringSlice::compareInsensitive(StringSlice other) const {
  const uint64_t common = length_ < other.length_ ? length_ : other.length_;
  for (uint64_t i = 0; i < common; ++i) {
    const unsigned char a = lower(data_[i]);
    const unsigned char b = lower(other.data_[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (length_ == other.length_) return 0;
  return length_ < other.length_ ? -1 : 1;
}

bool StringSlice::startsWithInsensitive(StringSlice prefix) const {
  return prefix.length_ <= length_ && equalInsensitive(data_, prefix.data_, prefix.length_);
}

bool StringSlice::endsWithInsensitive(StringSlice suffix) const {
  return suffix.length_ <= length_ &&
         equalInsensitive(data_ + length_ - suffix.length_, suffix.data_, suffix.length_);
}

int StringSlice::compareNumeric(StringSlice other) const {
  const uint64_t common = length_ < other.length_ ? length_ : other.length_;
  uint64_t i = 0;
  while (i < common) {
    const char a = data_[i];
    const char b = other.data_[i];
    if (isDecimal(a) && isDecimal(b)) {
      // The digit runs are measured to their real ends, past the shorter
      // text if need be: the longer number is the larger.
      uint64_t endA = i + 1;
      while (endA < length_ && isDecimal(data_[endA])) ++endA;
      uint64_t endB = i + 1;
      while (endB < other.length_ && isDecimal(other.data_[endB])) ++endB;
      const uint64_t runA = endA - i;
      const uint64_t runB = endB - i;
      if (runA != runB) return runA < runB ? -1 : 1;
      const int c = std::memcmp(data_ + i, other.data_ + i, runA);
      if (c != 0) return c < 0 ? -1 : 1;
      i += runA;
      continue;
    }
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
    ++i;
  }
  if (length_ == other.length_) return 0;
  return length_ < other.length_ ? -1 : 1;
}

// --- Splitting ------------------------------------------------------------

void StringSlice::splitImpl(StringSlice separator, uint32_t maxSplits, bool keepEmpty, void* vector,
                            AppendPiece append) const {
  StringSlice rest = *this;
  // An empty separator would match at the same place forever.
  if (!separator.empty()) {
    for (uint32_t i = 0; i < maxSplits; ++i) {
      const uint64_t at = rest.find(separator, 0);
      if (at == npos) break;
      if (at != 0 || keepEmpty) append(vector, StringSlice(rest.data_, at));
      rest = rest.substr(at + separator.length_);
    }
  }
  if (!rest.empty() || keepEmpty) append(vector, rest);
}

// --- Numbers --------------------------------------------------------------

namespace {

// Radix detection for radix 0: the radix to use and the length of the prefix
// that selects it.
inline unsigned detectRadix(const char* text, uint64_t length, uint64_t* prefix) {
  *prefix = 0;
  if (length < 2 || text[0] != '0') return 10;
  const char c = text[1];
  if (c == 'x' || c == 'X') {
    *prefix = 2;
    return 16;
  }
  if (c == 'b' || c == 'B') {
    *prefix = 2;
    return 2;
  }
  if (c == 'o') {
    *prefix = 2;
    return 8;
  }
  if (isDecimal(c)) {
    *prefix = 1;
    return 8;
  }
  return 10;
}

struct UnsignedParse {
  uint64_t value = 0;
  uint64_t prefix = 0;  // the radix prefix, removed also on failure
  uint64_t digits = 0;
  bool read = false;  // digits were read (so `value` is the caller's output)
  bool ok = false;
};

inline UnsignedParse parseUnsigned(const char* text, uint64_t length, unsigned radix) {
  UnsignedParse r;
  if (radix == 0) {
    radix = detectRadix(text, length, &r.prefix);
    text += r.prefix;
    length -= r.prefix;
  }
  if (length == 0) return r;
  const DigitRun run = readDigits(text, length, radix);
  r.value = run.value;
  r.digits = run.count;
  r.read = true;
  r.ok = !run.overflow && run.count != 0;
  return r;
}

struct SignedParse {
  int64_t value = 0;
  uint64_t consumed = 0;  // sign, prefix and digits
  bool ok = false;
};

inline SignedParse parseSigned(const char* text, uint64_t length, unsigned radix) {
  const uint64_t sign = length != 0 && text[0] == '-' ? 1 : 0;
  const UnsignedParse u = parseUnsigned(text + sign, length - sign, radix);
  SignedParse r;
  // A negated magnitude is positive exactly above 2^63; 2^63 itself negates
  // to the minimum value. Without a sign the value must stay below 2^63.
  if (!u.ok || u.value > static_cast<uint64_t>(INT64_MAX) + sign) return r;
  r.value = static_cast<int64_t>(sign != 0 ? uint64_t{0} - u.value : u.value);
  r.consumed = sign + u.prefix + u.digits;
  r.ok = true;
  return r;
}

}  // namespace

bool StringSlice::consumeUnsignedInteger(unsigned radix, uint64_t& out) {
  const UnsignedParse r = parseUnsigned(data_, length_, radix);
  if (r.read) out = r.value;
  dropFront(r.prefix + (r.ok ? r.digits : 0));
  return r.ok;
}

bool StringSlice::consumeSignedInteger(unsigned radix, int64_t& out) {
  const SignedParse r = parseSigned(data_, length_, radix);
  if (!r.ok) return false;
  out = r.value;
  dropFront(r.consumed);
  return true;
}

bool StringSlice::consumeLongDouble(unsigned radix, long double& out) {
  if (radix == 0) radix = 10;
  StringSlice rest = *this;
  const bool negative = rest.consumeFront(StringSlice("-", 1));
  const auto base = static_cast<long double>(radix);
  long double accumulator = 0;
  uint64_t digits = 0;
  auto readDigits = [&] {
    uint64_t n = 0;
    while (n < rest.length_) {
      const unsigned digit = kDigitValue[static_cast<unsigned char>(rest.data_[n])];
      if (digit >= radix) break;
      accumulator = std::fma(accumulator, base, static_cast<long double>(digit));
      ++n;
    }
    rest.dropFront(n);
    return n;
  };
  digits += readDigits();
  uint64_t fractionDigits = 0;
  if (rest.consumeFront(StringSlice(".", 1))) {
    fractionDigits = readDigits();
    digits += fractionDigits;
  }
  if (digits == 0 || !std::isfinite(accumulator)) return false;
  if (fractionDigits != 0) accumulator /= std::pow(base, static_cast<long double>(fractionDigits));
  out = negative ? -accumulator : accumulator;
  *this = rest;
  return true;
}

bool StringSlice::consumeFront(StringSlice prefix) {
  if (!startsWith(prefix)) return false;
  dropFront(prefix.length_);
  return true;
}

std::ostream& operator<<(std::ostream& out, StringSlice slice) {
  return out.write(slice.data(), static_cast<std::streamsize>(slice.size()));
}

namespace {

__attribute__((noinline)) bool parseUnsignedAnyRadix(StringSlice text, unsigned radix,
                                                     uint64_t& out) {
  const UnsignedParse r = parseUnsigned(text.data(), text.size(), radix);
  if (r.read) out = r.value;
  return r.ok && r.prefix + r.digits == text.size();
}

__attribute__((noinline)) bool parseSignedAnyRadix(StringSlice text, unsigned radix, int64_t& out) {
  const SignedParse r = parseSigned(text.data(), text.size(), radix);
  if (r.ok) out = r.value;
  return r.ok && r.consumed == text.size();
}

}  // namespace

namespace Detail {

// Whole-text decimal parses longer than the inline form takes, in the
// plainest loop: any byte that is not a digit ends the parse at once.
bool parseUnsignedIntegerLong(StringSlice text, unsigned radix, uint64_t& out) {
  if (radix != 10) return parseUnsignedAnyRadix(text, radix, out);
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;
  uint64_t v = 0;
  int unchecked = 19;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    if (--unchecked >= 0) {
      v = v * 10 + digit;
      continue;
    }
    const bool overflow = mulAddOverflows(v, 10, digit);
    if (overflow) {
      out = v;
      return false;
    }
  }
  // As the consuming parse: `out` holds the digits read, if there were any.
  if (p != text.data()) out = v;
  return p == end;
}

bool parseSignedIntegerLong(StringSlice text, unsigned radix, int64_t& out) {
  if (radix != 10) return parseSignedAnyRadix(text, radix, out);
  const char* p = text.data();
  const char* const end = p + text.size();
  const uint64_t sign = p != end && *p == '-' ? 1 : 0;
  p += sign;
  if (p == end) return false;
  uint64_t v = 0;
  int unchecked = 19;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return false;
    if (--unchecked >= 0) {
      v = v * 10 + digit;
      continue;
    }
    const bool overflow = mulAddOverflows(v, 10, digit);
    if (overflow) return false;
  }
  // A negated magnitude is positive exactly above 2^63; 2^63 itself negates
  // to the minimum value. Without a sign the value must stay below 2^63.
  if (v > static_cast<uint64_t>(INT64_MAX) + sign) return false;
  out = static_cast<int64_t>(sign != 0 ? uint64_t{0} - v : v);
  return true;
}

}  // namespace Detail

}  // namespace ZVT
