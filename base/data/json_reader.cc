// The JSON reader of ZVT::json::Document.
//
// It accepts the grammar and reports the error codes and offsets of
// rapidjson's reader (full-precision numbers, no encoding validation), with
// our extensions: the non-finite number words, comments and trailing commas
// of the lenient modes, the nesting limit (error 18), and an explicit heap
// stack instead of recursion, so no input can exhaust a routine's stack. It
// drives rapidjson's document as a SAX handler, which builds the tree.
//
// One deliberate difference: the text ends at its length, not at a NUL byte,
// so "1\0x" fails with error 2 where rapidjson would stop reading at the NUL
// and accept it.
#include <rapidjson/error/error.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/data/json_document.h"

namespace ZVT::json::detail {
namespace {

using rapidjson::SizeType;

// Reads the text once and sends each completed token to the rapidjson document, which collects the
// tree on its own stack. parseInto() picks the Parser for the mode and runs it inside Populate().
// There run() holds the grammar as labels and jumps, the parse functions take one token each, and
// frames_ remembers the open containers. On a failure fail() stores code and offset, closeAll()
// completes what is open, and parseInto() passes the partial tree to releaseTree(). Code and
// offset describe the first error, because parsing stops there.
constexpr uint32_t kOk = 0;
// Kept as plain integers rather than rapidjson's enum, so that the depth error, which rapidjson
// does not have, can share the type.
constexpr uint32_t kEmpty = rapidjson::kParseErrorDocumentEmpty;
constexpr uint32_t kRootNotSingular = rapidjson::kParseErrorDocumentRootNotSingular;
constexpr uint32_t kValueInvalid = rapidjson::kParseErrorValueInvalid;
constexpr uint32_t kObjectMissName = rapidjson::kParseErrorObjectMissName;
constexpr uint32_t kObjectMissColon = rapidjson::kParseErrorObjectMissColon;
constexpr uint32_t kObjectMissCommaOrCurly = rapidjson::kParseErrorObjectMissCommaOrCurlyBracket;
constexpr uint32_t kArrayMissCommaOrSquare = rapidjson::kParseErrorArrayMissCommaOrSquareBracket;
constexpr uint32_t kUnicodeEscapeInvalidHex = rapidjson::kParseErrorStringUnicodeEscapeInvalidHex;
constexpr uint32_t kUnicodeSurrogateInvalid = rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
constexpr uint32_t kEscapeInvalid = rapidjson::kParseErrorStringEscapeInvalid;
constexpr uint32_t kMissQuotationMark = rapidjson::kParseErrorStringMissQuotationMark;
constexpr uint32_t kNumberTooBig = rapidjson::kParseErrorNumberTooBig;
constexpr uint32_t kNumberMissFraction = rapidjson::kParseErrorNumberMissFraction;
constexpr uint32_t kNumberMissExponent = rapidjson::kParseErrorNumberMissExponent;
constexpr uint32_t kTermination = rapidjson::kParseErrorTermination;
constexpr uint32_t kUnspecific = rapidjson::kParseErrorUnspecificSyntaxError;
// The depth error takes the number after rapidjson's last one, so a library that numbers its codes
// differently must break the build and not the callers.
static_assert(kUnspecific == 17);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One comparison covers both bounds, because a character below '0' wraps around: '/' gives -1,
// which becomes 255.
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Bytes that end the plain run of a string: '"', '\\' and controls.
struct StringStops {
  // Must be indexed with an unsigned char, since a plain char may be negative. Bytes from 0x80 up
  // are no stops, so UTF-8 text passes through unchecked.
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// One open object or array.
struct Frame {
  // Goes to EndObject or EndArray, which take that many entries off the document's stack, so it
  // has to match the values really sent.
  uint32_t count;  // completed elements or members
  bool isObject;
  bool keyPending;  // an object's key is on the document stack, its value not yet
};

// The mode is fixed at compile time, so the strict reader carries no tests for the extensions.
// Relaxed is used together with NonFinite.
template <bool kNonFinite, bool kRelaxed>
class Parser {
 public:
  // Offsets count from begin, reading starts at start; the two differ when mark bytes were
  // skipped.
  Parser(RapidDocument& handler, const char* begin, const char* start, const char* end,
         int32_t maxDepth)
      : handler_(handler), begin_(begin), cur_(start), end_(end), maxDepth_(maxDepth) {}

  // Runs the parse; true when a root value is on the handler's stack (also
  // after a failure, when the partial tree was closed so that it can be
  // released without recursion).
  bool run();

  uint32_t code() const { return code_; }
  size_t offset() const { return offset_; }

 private:
  // A NUL stands for the end of the text as well as for a real NUL byte. Where the two must be
  // told apart, cur_ has to be compared with end_.
  char peek() const { return cur_ < end_ ? *cur_ : '\0'; }
  size_t tell() const { return static_cast<size_t>(cur_ - begin_); }
  // expected must not be NUL: at the end of the text it would match and move cur_ past end_.
  bool consume(char expected) {
    if (peek() != expected) return false;
    ++cur_;
    return true;
  }
  // Returns false so that a caller can report and leave in one statement. A second call would
  // overwrite the first error, so callers must stop after it.
  bool fail(uint32_t code, size_t offset) {
    code_ = code;
    offset_ = offset;
    return false;
  }

  bool skipSpace();
  bool parseString(bool isKey);
  bool parseHex4(size_t escapeOffset, unsigned* codepoint);
  bool parseLiteral(const char* rest, uint32_t errorCode);
  bool parseWordN();
  bool parseNonFiniteNumber(bool minus);
  bool parseNumber();
  double convertDouble(const char* start, const char* end, bool minus);
  bool closeAll();

  RapidDocument& handler_;
  const char* const begin_;
  const char* cur_;
  const char* const end_;
  // A value below 1 means no limit.
  const int32_t maxDepth_;
  uint32_t code_ = kOk;
  size_t offset_ = 0;
  // Mirrors the containers opened on the handler and not yet ended. Each push goes with a
  // StartObject or StartArray, each pop with the matching End call.
  std::vector<Frame> frames_;
  // Holds the decoded text of a string with escapes. It is reused by the next one, so its contents
  // must be copied before that.
  std::string scratch_;
};

// On success cur_ is at the next character that matters or at the end. Only the relaxed mode can
// fail, on a malformed comment.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::skipSpace() {
  while (cur_ < end_) {
    const char c = *cur_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++cur_;
  }
  if constexpr (kRelaxed) {
    // A loop, because another comment may follow the blanks after the first.
    while (consume('/')) {
      if (consume('*')) {
        for (;;) {
          // The end of the text inside a block comment is an error, whereas a line comment may run
          // up to the end.
          if (peek() == '\0') return fail(kUnspecific, tell());
          if (consume('*')) {
            if (consume('/')) break;
          } else {
            ++cur_;
          }
        }
      } else if (consume('/')) {
        // The newline is consumed with the comment. A NUL byte stops the loop and is left for the
        // caller to judge.
        while (peek() != '\0' && *cur_++ != '\n') {
        }
      } else {
        // The offset is that of the character after the slash: "/x" fails at 1.
        return fail(kUnspecific, tell());
      }
      while (cur_ < end_) {
        const char c = *cur_;
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
        ++cur_;
      }
    }
  }
  return true;
}

// Shifts the value by one digit before adding the next: "20AC" goes through 0x2, 0x20 and 0x20A to
// 0x20AC. A bad digit, or the end of the text, is reported at the backslash that began the escape.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseHex4(size_t escapeOffset, unsigned* codepoint) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = peek();
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value += static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value += static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      value += static_cast<unsigned>(c - 'a' + 10);
    } else {
      return fail(kUnicodeEscapeInvalidHex, escapeOffset);
    }
    ++cur_;
  }
  *codepoint = value;
  return true;
}

// For 0xE9 the second branch gives 0xC3, from the upper bits 3, and 0xA9, from the lower bits
// 0x29. Surrogate values are not refused: a lone low one is written as three bytes.
void appendUtf8(std::string& out, unsigned codepoint) {
  if (codepoint <= 0x7F) {
    out.push_back(static_cast<char>(codepoint));
  } else if (codepoint <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  } else if (codepoint <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (codepoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codepoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
  }
}

// cur_ must be on the opening quote; on success it ends up behind the closing one. Nothing is sent
// to the document on failure, so closeAll() sees no half-finished string.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseString(bool isKey) {
  ++cur_;  // '"'
  const char* const start = cur_;
  const char* p = cur_;
  while (p < end_ && !kStringStops.stop[static_cast<unsigned char>(*p)]) ++p;
  const char* text;
  size_t length;
  if (p < end_ && *p == '"') {
    // No escapes: the document copies straight from the input.
    text = start;
    length = static_cast<size_t>(p - start);
    cur_ = p + 1;
  } else {
    // Saves the plain run already scanned; the loop goes on from the character that stopped it.
    scratch_.assign(start, p);
    cur_ = p;
    for (;;) {
      const char c = peek();
      if (c == '\\') {
        // Taken before the backslash is consumed, because errors in an escape are reported at its
        // start.
        const size_t escapeOffset = tell();
        ++cur_;
        const char e = peek();
        char decoded = 0;
        switch (e) {
          case '"':
            decoded = '"';
            break;
          case '\\':
            decoded = '\\';
            break;
          case '/':
            decoded = '/';
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          case 'u': {
            ++cur_;
            unsigned codepoint;
            if (!parseHex4(escapeOffset, &codepoint)) return false;
            // A high surrogate is half a character and must be followed at once by an escaped low
            // one. Without the pair the text has no valid code point here, hence error 9.
            if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
              if (!consume('\\') || !consume('u'))
                return fail(kUnicodeSurrogateInvalid, escapeOffset);
              unsigned low;
              if (!parseHex4(escapeOffset, &low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail(kUnicodeSurrogateInvalid, escapeOffset);
              // Each half carries ten bits: 0xD83D and 0xDE00 give 0x3D << 10 | 0x200 = 0xF600,
              // plus 0x10000 makes 0x1F600.
              codepoint = (((codepoint - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
            }
            appendUtf8(scratch_, codepoint);
            // Skips the step below the switch, since parseHex4() has already moved past the last
            // digit.
            continue;
          }
          default:
            return fail(kEscapeInvalid, escapeOffset);
        }
        ++cur_;
        scratch_.push_back(decoded);
      } else if (c == '"') {
        ++cur_;
        break;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // peek() gives NUL at the end of the text, so an unterminated string and a raw NUL byte
        // both report a missing quote. Other control characters count as an invalid escape.
        return fail(c == '\0' ? kMissQuotationMark : kEscapeInvalid, tell());
      } else {
        // The current character is no stop, so the run has at least one byte and the loop makes
        // progress.
        const char* run = cur_;
        while (cur_ < end_ && !kStringStops.stop[static_cast<unsigned char>(*cur_)]) ++cur_;
        scratch_.append(run, cur_);
      }
    }
    text = scratch_.data();
    length = scratch_.size();
  }
  // SizeType may be narrower than size_t; without this test the casts below would silently cut the
  // length.
  if (length > std::numeric_limits<SizeType>::max()) return fail(kTermination, tell());
  if (isKey) {
    // The last argument asks for a copy. It is required, because text points into the input or
    // into scratch_, and the tree outlives both.
    handler_.Key(text, static_cast<SizeType>(length), true);
  } else {
    handler_.String(text, static_cast<SizeType>(length), true);
  }
  return true;
}

// Matches the rest of a literal whose first character is current.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseLiteral(const char* rest, uint32_t errorCode) {
  // The caller's switch has already matched the first character.
  ++cur_;
  for (; *rest != '\0'; ++rest) {
    // The offset is that of the first character that differs: "nux" fails at 2, and the cut-off
    // "nul" at 3, its end.
    if (!consume(*rest)) return fail(errorCode, tell());
  }
  return true;
}

// A value starting with 'n' in the non-finite modes: null, nan, nan(ind);
// any other word is error 17.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseWordN() {
  ++cur_;
  if (consume('u')) {
    if (!consume('l') || !consume('l')) return fail(kUnspecific, tell());
    handler_.Null();
    return true;
  }
  if (!consume('a') || !consume('n')) return fail(kUnspecific, tell());
  // Once the parenthesis is open it has to be completed, so "nan(ind" is an error at 7 and not a
  // nan with text behind it.
  if (consume('(')) {
    if (!consume('i') || !consume('n') || !consume('d') || !consume(')')) {
      return fail(kUnspecific, tell());
    }
  }
  handler_.Double(kNaN);
  return true;
}

// After an optional '-', where digits were expected: NaN, Inf, Infinity,
// nan, nan(ind), inf, infinity. A NaN carries no sign.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseNonFiniteNumber(bool minus) {
  double value;
  const char c = peek();
  if (c == 'N' || c == 'n') {
    // The last letter must have the case of the first: "NaN" and "nan" match, "Nan" does not. The
    // form with parentheses exists in lower case only.
    const bool upper = c == 'N';
    ++cur_;
    if (!consume('a') || !consume(upper ? 'N' : 'n')) return fail(kValueInvalid, tell());
    if (!upper && consume('(')) {
      if (!consume('i') || !consume('n') || !consume('d') || !consume(')')) {
        return fail(kValueInvalid, tell());
      }
    }
    value = kNaN;
  } else if (c == 'I' || c == 'i') {
    ++cur_;
    if (!consume('n') || !consume('f')) return fail(kValueInvalid, tell());
    // Without an 'i' here the word ends after three letters and the rest is the caller's business:
    // "-infx" fails at 4 as text after the root. "-infin" has begun the long form and must finish
    // it, so it fails at 6.
    if (peek() == 'i') {
      ++cur_;
      if (!consume('n') || !consume('i') || !consume('t') || !consume('y')) {
        return fail(kValueInvalid, tell());
      }
    }
    value = minus ? -kInfinity : kInfinity;
  } else {
    return fail(kValueInvalid, tell());
  }
  handler_.Double(value);
  return true;
}

// The range [start, end) is a complete number already checked by parseNumber(), with its minus
// sign if it has one.
template <bool kNonFinite, bool kRelaxed>
double Parser<kNonFinite, kRelaxed>::convertDouble(const char* start, const char* end, bool minus) {
  double value = 0;
  // Works on the original digits, so the result is correctly rounded whatever their number, and it
  // does not depend on the locale.
  const std::from_chars_result result = std::from_chars(start, end, value);
  if (result.ec == std::errc()) return value;
  // Out of range. The decimal exponent of the first significant digit tells
  // an overflow (an infinity) from an underflow (a zero).
  const char* p = minus ? start + 1 : start;
  bool found = false;
  long leading = 0;  // decimal exponent of the first significant digit
  const char* integerBegin = p;
  while (p < end && isDigit(*p)) ++p;
  for (const char* q = integerBegin; q < p; ++q) {
    if (*q != '0') {
      found = true;
      // The last integer digit has exponent 0, so the first digit of "123" has 2.
      leading = static_cast<long>(p - q) - 1;
      break;
    }
  }
  if (p < end && *p == '.') {
    ++p;
    // Counts down from the point: the first decimal has exponent -1, so in "0.001" the leading
    // digit has -3.
    long position = 0;
    for (; p < end && isDigit(*p); ++p) {
      --position;
      if (!found && *p != '0') {
        found = true;
        leading = position;
      }
    }
  }
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end && isDigit(*p); ++p) {
      // Stops growing at nine digits, at most 999999999, which fits a 32-bit long. The remaining
      // digits are still skipped.
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For "2e308" this is 0 + 308, so infinity; for "1e-400" it is -400, so zero. Values that are
  // truly out of range lie far from 0 on either side, so the sign of the sum is enough.
  if (found && leading + exponent > 0) return minus ? -kInfinity : kInfinity;
  return minus ? -0.0 : 0.0;
}

// Gathers digits in 32 bits, then in 64 bits, then as a double, moving on when the next digit
// would not fit. That choice decides which event the document gets and so which integer checks
// succeed later. The helper variables of the double phase serve the range errors, not the final
// value.
template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::parseNumber() {
  const char* const start = cur_;
  const size_t startOffset = tell();
  const bool minus = consume('-');

  unsigned i = 0;
  uint64_t i64 = 0;
  bool use64bit = false;
  bool useDouble = false;
  // Counts digits after the first. The fraction loop uses it to stop counting decimals that no
  // longer matter.
  int significandDigit = 0;
  double d = 0;  // tracks rapidjson's running double only for its range check

  const char first = peek();
  // A zero stands alone. In "01" the 1 is left unread and is reported as text after the root, at
  // offset 1.
  if (first == '0') {
    ++cur_;
  } else if (first >= '1' && first <= '9') {
    i = static_cast<unsigned>(first - '0');
    ++cur_;
    if (minus) {
      while (cur_ < end_ && isDigit(*cur_)) {
        // The limit is 2147483648, the magnitude of the smallest int32: after 214748364 an '8'
        // still fits, a '9' moves on to 64 bits.
        if (i >= 214748364 && (i != 214748364 || *cur_ > '8')) {
          i64 = i;
          use64bit = true;
          break;
        }
        i = i * 10 + static_cast<unsigned>(*cur_++ - '0');
        ++significandDigit;
      }
    } else {
      while (cur_ < end_ && isDigit(*cur_)) {
        // The same test for the uint32 maximum, 4294967295, whose last digit is 5.
        if (i >= 429496729 && (i != 429496729 || *cur_ > '5')) {
          i64 = i;
          use64bit = true;
          break;
        }
        i = i * 10 + static_cast<unsigned>(*cur_++ - '0');
        ++significandDigit;
      }
    }
  } else if (kNonFinite) {
    return parseNonFiniteNumber(minus);
  } else {
    return fail(kValueInvalid, tell());
  }

  if (use64bit) {
    // These are 2^63 and 2^64 - 1 divided by ten. The digits left over, 8 and 5, are the highest
    // that may still follow.
    const uint64_t limit = minus ? 0x0CCCCCCCCCCCCCCCull : 0x1999999999999999ull;
    const char lastDigit = minus ? '8' : '5';
    while (cur_ < end_ && isDigit(*cur_)) {
      if (i64 >= limit && (i64 != limit || *cur_ > lastDigit)) {
        // From here i64 lacks the remaining digits, so the code below must use d instead.
        d = static_cast<double>(i64);
        useDouble = true;
        break;
      }
      i64 = i64 * 10 + static_cast<unsigned>(*cur_++ - '0');
      ++significandDigit;
    }
  }
  if (useDouble) {
    while (cur_ < end_ && isDigit(*cur_)) {
      // Another digit could push the running value beyond the largest double, so an overlong
      // integer is an error here and not an infinity.
      if (d >= 1.7976931348623157e307) return fail(kNumberTooBig, startOffset);
      d = d * 10 + (*cur_++ - '0');
    }
  }

  // Minus the number of decimals counted, which widens the exponent limit further down.
  int expFrac = 0;
  if (consume('.')) {
    if constexpr (kNonFinite) {
      // "1.#IND" and "-1.#IND00": the indeterminate value of some C
      // libraries' output, read as NaN.
      if (!useDouble && peek() == '#' && end_ - cur_ >= 4 && std::memcmp(cur_, "#IND", 4) == 0) {
        // The comparison before this has made sure that all four characters are there. The digits
        // that may follow are swallowed too.
        cur_ += 4;
        while (cur_ < end_ && isDigit(*cur_)) ++cur_;
        handler_.Double(kNaN);
        return true;
      }
    }
    if (!isDigit(peek())) return fail(kNumberMissFraction, tell());
    bool nonZero;
    if (!useDouble) {
      // When 32 bits were enough, the integer part is still in i alone.
      if (!use64bit) i64 = i;
      while (cur_ < end_ && isDigit(*cur_)) {
        // Above 2^53 - 1 the digits are no longer gathered in i64, which also keeps it from
        // overflowing. The loop below reads the rest.
        if (i64 > 0x1FFFFFFFFFFFFFull) break;
        i64 = i64 * 10 + static_cast<unsigned>(*cur_++ - '0');
        --expFrac;
        if (i64 != 0) ++significandDigit;
      }
      nonZero = i64 != 0;
      useDouble = true;
    } else {
      nonZero = d > 0;
    }
    while (cur_ < end_ && isDigit(*cur_)) {
      const char digit = *cur_++;
      // Further decimals are read but not counted. The value does not suffer, because
      // convertDouble() goes back to the text.
      if (significandDigit < 17) {
        --expFrac;
        nonZero = nonZero || digit != '0';
        // Zeros before the first other digit are not significant, so they do not use up the 17.
        if (nonZero) ++significandDigit;
      }
    }
  }

  if (peek() == 'e' || peek() == 'E') {
    ++cur_;
    useDouble = true;
    bool expMinus = false;
    // Takes at most one sign: in "1e+-5" the minus is left where a digit is needed, which is error
    // 15.
    if (!consume('+')) expMinus = consume('-');
    if (!isDigit(peek())) return fail(kNumberMissExponent, tell());
    int exp = *cur_++ - '0';
    if (expMinus) {
      while (cur_ < end_ && isDigit(*cur_)) {
        exp = exp * 10 + (*cur_++ - '0');
        // Keeps exp within an int: the largest value reached is 214748363 * 10 + 9 = 2147483639.
        // Later digits are read and ignored.
        if (exp >= 214748364) {
          while (cur_ < end_ && isDigit(*cur_)) ++cur_;
        }
      }
    } else {
      // Decimals allow a larger exponent: "0.0001e312" has expFrac -4, so the limit is 312 and the
      // value 1e308. Passing does not promise a finite result, as "2e308" passes and becomes
      // infinity.
      const int maxExp = 308 - expFrac;
      while (cur_ < end_ && isDigit(*cur_)) {
        exp = exp * 10 + (*cur_++ - '0');
        if (exp > maxExp) return fail(kNumberTooBig, startOffset);
      }
    }
  }

  if (useDouble) {
    handler_.Double(convertDouble(start, cur_, minus));
  } else if (use64bit) {
    if (minus) {
      // Negates in unsigned arithmetic, so it works for 2^63 as well, whose positive value does
      // not fit int64_t.
      handler_.Int64(static_cast<int64_t>(~i64 + 1));
    } else {
      handler_.Uint64(i64);
    }
  } else if (minus) {
    handler_.Int(static_cast<int32_t>(~i + 1));
  } else {
    handler_.Uint(i);
  }
  return true;
}

template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::closeAll() {
  // Completes every open container (a dangling key gets a null value), so
  // the handler's stack holds one root that the caller releases iteratively.
  const bool hadRoot = !frames_.empty();
  while (!frames_.empty()) {
    Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.isObject) {
      if (frame.keyPending) {
        // EndObject takes names and values in pairs, so a name without a value needs a filler. For
        // '{"a":' the closed tree is {"a":null}.
        handler_.Null();
        ++frame.count;
      }
      handler_.EndObject(frame.count);
    } else {
      handler_.EndArray(frame.count);
    }
    if (!frames_.empty()) {
      // The container just closed is now a finished value of its parent and also fills the
      // parent's pending name.
      ++frames_.back().count;
      frames_.back().keyPending = false;
    }
  }
  // False when the failure came before a container was opened, as with "nul". Then no value is on
  // the stack, and Populate() must not take one.
  return hadRoot;
}

template <bool kNonFinite, bool kRelaxed>
bool Parser<kNonFinite, kRelaxed>::run() {
  if (!skipSpace()) return false;
  // Blank text ends up here too, with its length as the offset.
  if (peek() == '\0') return fail(kEmpty, tell());
  frames_.reserve(32);

value:
  // Tested before a value and not when a container opens, so empty containers, which close before
  // coming here, do not count. With a limit of 1, "[]" passes and "[1]" fails at offset 1.
  if (maxDepth_ >= 1 && frames_.size() >= static_cast<size_t>(maxDepth_)) {
    fail(kParseErrorStackOverflow, tell());
    return closeAll();
  }
  switch (peek()) {
    case '{':
      ++cur_;
      handler_.StartObject();
      frames_.push_back(Frame{0, true, false});
      // The frame is already pushed, so a broken comment right after the brace still gets this
      // object closed.
      if (!skipSpace()) return closeAll();
      // An empty object ends here, because the key label insists on a quote. That is also why
      // "{,}" fails even in the relaxed mode.
      if (peek() == '}') {
        ++cur_;
        frames_.pop_back();
        handler_.EndObject(0);
        goto valueDone;
      }
      goto key;
    case '[':
      ++cur_;
      handler_.StartArray();
      frames_.push_back(Frame{0, false, false});
      if (!skipSpace()) return closeAll();
      if (peek() == ']') {
        ++cur_;
        frames_.pop_back();
        handler_.EndArray(0);
        goto valueDone;
      }
      goto value;
    case '"':
      if (!parseString(false)) return closeAll();
      goto valueDone;
    case 't':
      if (!parseLiteral("rue", kValueInvalid)) return closeAll();
      handler_.Bool(true);
      goto valueDone;
    case 'f':
      if (!parseLiteral("alse", kValueInvalid)) return closeAll();
      handler_.Bool(false);
      goto valueDone;
    case 'n':
      if constexpr (kNonFinite) {
        if (!parseWordN()) return closeAll();
      } else {
        if (!parseLiteral("ull", kValueInvalid)) return closeAll();
        handler_.Null();
      }
      goto valueDone;
    default:
      // Also receives characters that start no value, and the end of the text; parseNumber()
      // reports those as invalid values.
      if (!parseNumber()) return closeAll();
      goto valueDone;
  }

valueDone:
  if (frames_.empty()) goto rootDone;
  {
    Frame& frame = frames_.back();
    // The value is counted before the blanks are skipped, so that closeAll() gets the right count
    // if a comment behind it is malformed.
    ++frame.count;
    frame.keyPending = false;
    if (!skipSpace()) return closeAll();
    const char c = peek();
    if (frame.isObject) {
      if (c == ',') {
        ++cur_;
        if (!skipSpace()) return closeAll();
        // Reached only after a comma that followed a member, so one trailing comma is accepted and
        // a second one is not.
        if (kRelaxed && peek() == '}') {
          ++cur_;
          goto closeObject;
        }
        goto key;
      }
      if (c == '}') {
        ++cur_;
        goto closeObject;
      }
      fail(kObjectMissCommaOrCurly, tell());
      return closeAll();
    }
    if (c == ',') {
      ++cur_;
      if (!skipSpace()) return closeAll();
      if (kRelaxed && peek() == ']') {
        ++cur_;
        goto closeArray;
      }
      goto value;
    }
    if (c == ']') {
      ++cur_;
      goto closeArray;
    }
    fail(kArrayMissCommaOrSquare, tell());
    return closeAll();
  }

closeObject : {
  // Read before the pop, which destroys the frame.
  const uint32_t count = frames_.back().count;
  frames_.pop_back();
  handler_.EndObject(count);
  goto valueDone;
}

closeArray : {
  const uint32_t count = frames_.back().count;
  frames_.pop_back();
  handler_.EndArray(count);
  goto valueDone;
}

key:
  if (peek() != '"') {
    fail(kObjectMissName, tell());
    return closeAll();
  }
  if (!parseString(true)) return closeAll();
  // Set once the name is on the document's stack and kept until the value is complete. A failure
  // in between makes closeAll() add the filler.
  frames_.back().keyPending = true;
  if (!skipSpace()) return closeAll();
  if (!consume(':')) {
    fail(kObjectMissColon, tell());
    return closeAll();
  }
  if (!skipSpace()) return closeAll();
  goto value;

// What follows the root is compared with end_ and not with NUL, so a NUL byte behind the value
// counts as extra text. True is returned even after such an error, because Populate() must take
// the root off the stack.
rootDone:
  // The root is complete: whatever fails now, it is on the stack.
  if (skipSpace() && cur_ != end_) fail(kRootNotSingular, tell());
  return true;
}

template <bool kNonFinite, bool kRelaxed>
ParseOutcome runParser(RapidDocument& document, const char* begin, const char* start,
                       const char* end, int32_t maxDepth) {
  Parser<kNonFinite, kRelaxed> parser(document, begin, start, end, maxDepth);
  // Populate() takes the root from the stack when this returns true. The lambda ignores its
  // argument, since the parser already refers to the same document.
  auto generator = [&parser](RapidDocument&) { return parser.run(); };
  document.Populate(generator);
  ParseOutcome outcome;
  outcome.code = parser.code();
  outcome.offset = parser.offset();
  return outcome;
}

}  // namespace

// On failure the document is left null and the outcome tells why. The code must be checked,
// because a null document is also what the text "null" gives.
ParseOutcome parseInto(RapidDocument& document, const char* text, size_t length, ParseMode mode,
                       int32_t maxDepth, bool skipBom) {
  const char* const end = text + length;
  const char* start = text;
  if (skipBom) {
    // Each byte of the mark is skipped on its own when present.
    if (start < end && static_cast<unsigned char>(*start) == 0xEF) ++start;
    if (start < end && static_cast<unsigned char>(*start) == 0xBB) ++start;
    if (start < end && static_cast<unsigned char>(*start) == 0xBF) ++start;
  }
  ParseOutcome outcome;
  switch (mode) {
    case ParseMode::Strict:
      // text, not start, is the origin for offsets, so skipped mark bytes are counted.
      outcome = runParser<false, false>(document, text, start, end, maxDepth);
      break;
    case ParseMode::NonFinite:
      outcome = runParser<true, false>(document, text, start, end, maxDepth);
      break;
    case ParseMode::Relaxed:
    default:
      outcome = runParser<true, true>(document, text, start, end, maxDepth);
      break;
  }
  // Releases the partial tree now, by loop. Leaving it to the document's destructor would cost a
  // nested call per level.
  if (outcome.code != kOk) releaseTree(document);
  return outcome;
}

// Leaves value null. The containers wait in a vector on the heap, so the call depth stays the same
// however deep the tree is.
void releaseTree(RapidValue& value) {
  if (!value.IsObject() && !value.IsArray()) {
    value.SetNull();
    return;
  }
  // Children that hold children are moved out before their parent goes, so
  // every destructor that runs is shallow.
  std::vector<RapidValue> pending;
  // Moving out makes value null at once, so its owner will not release the same tree again.
  pending.emplace_back(std::move(value));
  while (!pending.empty()) {
    RapidValue node(std::move(pending.back()));
    pending.pop_back();
    if (node.IsArray()) {
      for (RapidValue* e = node.Begin(); e != node.End(); ++e) {
        // A moved element is left null, so node's destructor at the end of the round frees its
        // storage without going deeper. Strings and numbers can stay, having no children.
        if (e->IsArray() || e->IsObject()) pending.emplace_back(std::move(*e));
      }
    } else {
      // Names are strings, so looking at the member values is enough.
      for (RapidMember& m : detail::members(node)) {
        if (m.value.IsArray() || m.value.IsObject()) pending.emplace_back(std::move(m.value));
      }
    }
  }
}

}  // namespace ZVT::json::detail
