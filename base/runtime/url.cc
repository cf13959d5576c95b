/*
 * Splits, normalises, composes, checks and resolves URLs, reads and edits query strings, and
 * converts UTF-8. Parsing, composing from parts and resolving lead to normalize(), which records a
 * malformed escape in invalid_ instead of failing; isValid() reports it later together with the
 * character checks. Byte decisions go through tables built at compile time. splitPlain() is a
 * shortcut past all this and has to agree with what the constructor and normalize() would produce,
 * so a change to either must be mirrored there. Query editing works on text that is already
 * encoded, and the UTF-8 readers share one state table.
 */
#include "base/runtime/url.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/runtime/string_util.h"

namespace ZVT {
namespace {

// Character classes: one bit per class, bytes of 0x80 and above in none.
constexpr uint8_t kUnreserved = 1;
constexpr uint8_t kPercent = 2;
constexpr uint8_t kSubDelim = 4;
constexpr uint8_t kHex = 8;
constexpr uint8_t kColonAt = 16;
constexpr uint8_t kSlash = 32;
constexpr uint8_t kSlashQuestion = 64;
// Digits and "+-." are included here; that a scheme starts with a letter is checked separately in
// isValidScheme().
constexpr uint8_t kSchemeChar = 128;
constexpr uint8_t kSchemeMask = kSchemeChar;
// Has no ":", so isValidHost() must cut off a port before it applies this mask.
constexpr uint8_t kHostMask = kUnreserved | kPercent | kSubDelim;
// Leaves out "?" and "#", so a path that still contains either is not valid.
constexpr uint8_t kPathMask = kUnreserved | kPercent | kSubDelim | kColonAt | kSlash;

// Builds the table that classOf() reads. A byte may be in several classes: "a" is unreserved,
// hexadecimal and a scheme character, which gives 1 + 8 + 128 = 137.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit || c == '-' || c == '.' || c == '_' || c == '~') bits |= kUnreserved;
    if (c == '%') bits |= kPercent;
    if (c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=')
      bits |= kSubDelim;
    if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= kHex;
    if (c == ':' || c == '@') bits |= kColonAt;
    if (c == '/') bits |= kSlash;
    if (c == '/' || c == '?') bits |= kSlashQuestion;
    if (alpha || digit || c == '+' || c == '-' || c == '.') bits |= kSchemeChar;
    t[c] = bits;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

// The cast matters where char is signed: a byte of 0x80 or more would otherwise index before the
// table.
inline uint8_t classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
inline bool isHex(char c) { return (classOf(c) & kHex) != 0; }
// Requires a hexadecimal digit. Setting bit 0x20 folds upper case into lower, so "F" becomes "f"
// and gives 5 + 10 = 15.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
inline char toUpperHex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; }
// Changes ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// through untouched.
inline char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The length of the leading run of `text` in the classes of `mask`; a "%" is
// taken only with two hexadecimal digits after it.
size_t spanOf(StringSlice text, uint8_t mask) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '%' && (mask & kPercent)) {
      // Both digits must lie inside the text: for "%4" the test is 2 < 2, so the run ends before
      // the "%".
      if (i + 2 < n && isHex(text[i + 1]) && isHex(text[i + 2])) {
        i += 3;
        continue;
      }
      break;
    }
    if (!(classOf(c) & mask)) break;
    ++i;
  }
  return i;
}

void lowerInPlace(std::string& text) {
  for (char& c : text) c = toLower(c);
}

// Escapes of unreserved bytes become the byte, other escapes get upper-case
// digits. False (text unchanged) at a "%" without two hexadecimal digits.
bool percentNormalize(std::string& text) {
  size_t pos = text.find('%');
  // Text without escapes is already normal and is not copied.
  if (pos == std::string::npos) return true;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, pos);
  const size_t n = text.size();
  for (size_t i = pos; i < n; ++i) {
    const char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Returns before `text` is assigned, which is what keeps it unchanged on failure.
    if (i + 2 >= n || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    const char byte = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    // "%7e" is 7 * 16 + 14 = 126, the unreserved "~", and is written as that byte. "%2f" is "/",
    // which must stay escaped or it would become a separator, so it turns into "%2F".
    if (classOf(byte) & kUnreserved) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      out.push_back(toUpperHex(text[i + 1]));
      out.push_back(toUpperHex(text[i + 2]));
    }
    // Skips the two digits; the loop's own increment skips the "%".
    i += 2;
  }
  text = std::move(out);
  return true;
}

// Drops empty and "." segments of a path that starts with "/"; a trailing
// "/" stays. Works in place, moving each kept segment once.
void collapsePath(std::string& path) {
  // The path must not be empty, because back() is read next; normalize() calls this after making
  // sure of a leading "/".
  const size_t n = path.size();
  const bool trailing = path.back() == '/';
  const size_t bodyEnd = trailing ? n - 1 : n;
  char* p = path.data();
  size_t write = 0;
  size_t i = 0;
  while (i < bodyEnd) {
    // `i` stands on a "/" at the start of every round, and the stretch from i to j is that slash
    // with the segment after it. "/a//./b/" keeps "/a" and "/b" and gets its last slash back,
    // giving "/a/b/". A ".." segment is kept here; removeDotSegments() resolves those.
    const void* next = std::memchr(p + i + 1, '/', bodyEnd - i - 1);
    const size_t j = next ? static_cast<size_t>(static_cast<const char*>(next) - p) : bodyEnd;
    const size_t segment = j - i - 1;
    if (!(segment == 0 || (segment == 1 && p[i + 1] == '.'))) {
      // `write` never passes `i`, so the move goes towards the front; the ranges may overlap,
      // hence memmove.
      if (write != i) std::memmove(p + write, p + i, j - i);
      write += j - i;
    }
    i = j;
  }
  if (trailing) p[write++] = '/';
  path.resize(write);
  // A path such as "/." loses its one segment and would otherwise end up empty.
  if (path.empty()) path.push_back('/');
}

// Both percent-encoders: `keep` marks the bytes that stay as they are.
std::string percentEncode(StringSlice bytes, const std::array<bool, 256>& keep) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  // Long input is counted first and written into a buffer of the exact size; shorter input is
  // appended in runs, which may grow the string.
  if (n >= 4097) {
    size_t escaped = 0;
    for (size_t i = 0; i < n; ++i) escaped += !keep[in[i]];
    // An escape takes three bytes in place of one, so 5000 bytes with 100 escapes need 5200.
    out.resize(n + 2 * escaped);
    char* o = out.data();
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = in[i];
      if (keep[c]) {
        *o++ = static_cast<char>(c);
      } else {
        o[0] = '%';
        o[1] = kHexDigits[c >> 4];
        o[2] = kHexDigits[c & 15];
        o += 3;
      }
    }
    return out;
  }
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const size_t run = i;
    while (i < n && keep[in[i]]) ++i;
    if (i > run) out.append(reinterpret_cast<const char*>(in + run), i - run);
    if (i < n) {
      const unsigned char c = in[i++];
      const char escape[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.append(escape, 3);
    }
  }
  return out;
}

// Letters and digits are kept in every table; `extra` adds more bytes to keep.
constexpr std::array<bool, 256> makeKeep(const char* extra) {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c)
    keep[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  for (const char* e = extra; *e; ++e) keep[static_cast<unsigned char>(*e)] = true;
  return keep;
}
// Escapes everything but letters and digits, so "a-b" becomes "a%2Db".
constexpr std::array<bool, 256> kStrictKeep = makeKeep("");
constexpr std::array<bool, 256> kQueryKeep = makeKeep("!$'()*+,-._");

void appendFormatted(std::string& query, StringSlice key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void appendFormatted(std::string& query, StringSlice key, const char* format, ...) {
  const std::string encodedKey = Url::encodeQueryComponent(key);
  // A parameter without a key is dropped before the separator is written, so no stray "&" remains.
  if (encodedKey.empty()) return;
  // Large enough for the longest finite double under "%f": "=", a sign, 309 digits, the point and
  // 6 decimals make 318 characters.
  char number[400];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(number, sizeof number, format, args);
  va_end(args);
  if (!query.empty()) query.push_back('&');
  query += encodedKey;
  // vsnprintf returns the length it wanted, which may exceed the buffer, or a negative value on
  // failure; the clamp covers the first and appending nothing the second.
  query.append(number, length > 0 ? std::min<size_t>(length, sizeof number - 1) : 0);
}

StringSlice cString(const char* text) { return text ? StringSlice(text) : StringSlice(); }

}  // namespace

// --- Parsing and composing ----------------------------------------------------

Url::Url(StringSlice text) {
  // Empty text leaves every part empty, without the "/" path that other texts receive.
  if (text.empty()) return;
  const size_t schemeEnd = spanOf(text, kSchemeMask);
  StringSlice rest = text;
  // Without "://" straight after the leading scheme characters there is no scheme, and the host
  // starts at the first byte: "example.com/a" has host "example.com" and path "/a".
  if (text.substr(schemeEnd, 3) == StringSlice("://")) {
    scheme_.assign(text.data(), schemeEnd);
    rest = text.substr(schemeEnd + 3);
  }
  const uint64_t slash = rest.find('/');
  if (slash == StringSlice::npos) {
    host_.assign(rest.data(), rest.size());
    path_.push_back('/');
  } else {
    host_.assign(rest.data(), slash);
    StringSlice after = rest.substr(slash + 1);
    if (after.empty()) {
      path_.push_back('/');
    } else {
      // The fragment is cut off before the query is looked for, so a "?" after the "#" belongs to
      // the fragment.
      const uint64_t hash = after.find('#');
      if (hash != StringSlice::npos) {
        StringSlice fragment = after.substr(hash + 1);
        fragment_.assign(fragment.data(), fragment.size());
        after = after.substr(0, hash);
      }
      const uint64_t question = after.find('?');
      if (question != StringSlice::npos) {
        StringSlice query = after.substr(question + 1);
        query_.assign(query.data(), query.size());
        after = after.substr(0, question);
      }
      path_.assign(after.data(), after.size());
    }
  }
  normalize();
}

// Takes each part as given: a "?" or "#" inside `path` is not split off, and makes the path
// invalid.
Url Url::fromParts(StringSlice scheme, StringSlice host, StringSlice path, StringSlice query,
                   StringSlice fragment) {
  Url url;
  url.scheme_ = scheme.toString();
  url.host_ = host.toString();
  url.path_ = path.toString();
  url.query_ = query.toString();
  url.fragment_ = fragment.toString();
  url.normalize();
  return url;
}

void Url::normalize() {
  lowerInPlace(scheme_);
  lowerInPlace(host_);
  // The chain stops at the first malformed part, so the parts after it keep their escapes as they
  // were; invalid_ marks the whole URL.
  if (!percentNormalize(scheme_) || !percentNormalize(host_) || !percentNormalize(path_) ||
      !percentNormalize(query_) || !percentNormalize(fragment_))
    invalid_ = true;
  if (!path_.empty()) {
    if (path_[0] != '/') path_.insert(path_.begin(), '/');
    // Runs after the escapes are normalised, so a segment written "%2E" has become "." and is
    // dropped as well.
    collapsePath(path_);
  } else if (!scheme_.empty() && !host_.empty()) {
    // A missing path becomes the root just when both scheme and host are present; splitPlain()
    // repeats this rule.
    path_.push_back('/');
  }
}

namespace {

// Returns 0 for anything that is not a port. The limit of five digits keeps the sum at 99999 or
// below, so it cannot overflow, and the last line turns a value such as 70000 into 0.
int32_t portOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  int32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

Url::Authority Url::splitAuthority(std::string_view authority) {
  Authority result;
  // A bracketed address loses its brackets: "[::1]:8080" gives host "::1" and port 8080. Without a
  // closing bracket, everything after the "[" is the host.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      result.host = authority.substr(1);
      return result;
    }
    result.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') result.port = portOf(rest.substr(1));
    return result;
  }
  const size_t colon = authority.rfind(':');
  // Just a single colon counts as the port separator. A bare "::1" has more than one, so all of it
  // is the host and no port is set.
  if (colon == std::string_view::npos || authority.find(':') != colon) {
    result.host = authority;
    return result;
  }
  result.host = authority.substr(0, colon);
  result.port = portOf(authority.substr(colon + 1));
  return result;
}

// Unlike splitAuthority(), keeps the brackets of an address. The view points into host_, so it is
// good only while this Url lives unchanged.
std::string_view Url::hostName() const {
  const std::string_view authority = host_;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return splitAuthority(authority).host;
}

std::string Url::toString() const {
  std::string out;
  // The 6 covers the punctuation that may be added: "://", "/", "?" and "#".
  out.reserve(scheme_.size() + host_.size() + path_.size() + query_.size() + fragment_.size() + 6);
  if (!scheme_.empty()) {
    out += scheme_;
    out += "://";
  }
  out += host_;
  if (!path_.empty()) {
    if (path_[0] != '/') out.push_back('/');
    out += path_;
  } else if (!host_.empty()) {
    out.push_back('/');
  }
  if (!query_.empty()) {
    out.push_back('?');
    out += query_;
  }
  if (!fragment_.empty()) {
    out.push_back('#');
    out += fragment_;
  }
  return out;
}

// --- Validation ---------------------------------------------------------------

bool Url::isValid() const { return !invalid_ && isValidScheme() && isValidHost() && isValidPath(); }

bool Url::isValidScheme() const {
  if (scheme_.empty()) return false;
  const char first = scheme_[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  return spanOf(scheme_, kSchemeMask) == scheme_.size();
}

bool Url::isValidHost() const {
  StringSlice host = host_;
  if (host.empty()) return false;
  size_t digits = 0;
  // Counts trailing digits and stops at six, enough to tell that a run is too long for a port.
  while (digits < host.size() && digits <= 5 && host[host.size() - 1 - digits] >= '0' &&
         host[host.size() - 1 - digits] <= '9')
    ++digits;
  // Strips ":" and one to five digits when at least one byte stands before them: "h:80" has size 4
  // = 2 + 2. With six digits the colon stays in the host and fails the mask.
  if (digits >= 1 && digits <= 5 && host.size() >= digits + 2 &&
      host[host.size() - 1 - digits] == ':')
    host = host.substr(0, host.size() - 1 - digits);
  if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']') {
    // Checks the characters between the brackets, not whether they form a proper address.
    for (uint64_t i = 1; i + 1 < host.size(); ++i) {
      const char c = host[i];
      if (!isHex(c) && c != '.' && c != ':') return false;
    }
    return true;
  }
  return spanOf(host, kHostMask) == host.size();
}

bool Url::isValidPath() const { return !path_.empty() && spanOf(path_, kPathMask) == path_.size(); }

bool Url::isSubdomainOf(StringSlice domain) const {
  if (!isValid()) return false;
  const StringSlice host = host_;
  // Searches from the right, since the domain has to be the end of the host name.
  const uint64_t at = host.rfindInsensitive(domain);
  if (at == StringSlice::npos) return false;
  // The match must begin at a label: "a.example.com" is inside "example.com" and "notexample.com"
  // is not. The domain counts as inside itself.
  if (at != 0 && host[at - 1] != '.') return false;
  StringSlice rest = host.substr(at + domain.size());
  // After the match, up to two dots and then a port may follow. "example.com.:80" passes, while
  // "example.com.org" fails because "o" is not ":".
  for (int dots = 0; dots < 2 && !rest.empty() && rest[0] == '.'; ++dots) rest.dropFront(1);
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  for (uint64_t i = 1; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  return true;
}

namespace {
// Compares whole paths, not leading parts: the path "/a/b" matches "/a/b" and "a/b" but not "/a".
// An empty text and "/" both mean the root, which matches only the root.
template <bool CaseSensitive>
bool pathEquals(const std::string& path, StringSlice prefix) {
  const bool prefixRoot = prefix.empty() || prefix == StringSlice("/");
  const bool pathRoot = path.size() < 2;
  if (prefixRoot || pathRoot) return prefixRoot && pathRoot;
  StringSlice wanted = prefix;
  if (wanted[0] == '/') wanted.dropFront(1);
  const StringSlice have = StringSlice(path).substr(1);
  if constexpr (CaseSensitive)
    return have == wanted;
  else
    return equalsIgnoreCase(have, wanted);
}
}  // namespace

bool Url::hasPathPrefix(StringSlice prefix) const { return pathEquals<false>(path_, prefix); }
bool Url::hasPathPrefixCaseSensitive(StringSlice prefix) const {
  return pathEquals<true>(path_, prefix);
}

// --- Plain texts --------------------------------------------------------------

namespace {

// What a byte is to Url::splitPlain: a byte of a scheme, one the host scan
// stops at (an upper-case letter, "/", "%"), one the path scan stops at
// ("/", "?", "#", "%").
constexpr uint8_t kPlainScheme = 1;
constexpr uint8_t kHostStop = 2;
constexpr uint8_t kPathStop = 4;

// Upper-case letters stop the host scan but count as scheme bytes; splitPlain() does not return
// the scheme, so its case is of no concern.
constexpr std::array<uint8_t, 256> makeUrlBytes() {
  std::array<uint8_t, 256> bits{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    if ((c >= 'a' && c <= 'z') || upper || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.')
      bits[c] |= kPlainScheme;
    if (upper || c == '/' || c == '%') bits[c] |= kHostStop;
    if (c == '/' || c == '?' || c == '#' || c == '%') bits[c] |= kPathStop;
  }
  return bits;
}
constexpr std::array<uint8_t, 256> kUrlBytes = makeUrlBytes();

inline bool urlByteIs(char c, uint8_t bits) {
  return (kUrlBytes[static_cast<unsigned char>(c)] & bits) != 0;
}

}  // namespace

// Finds the host and path that a Url would hold, as views into `url` or onto a static "/", without
// allocating. False means that normalising may change the text and the caller needs a full Url;
// `host` may have been written by then.
bool Url::splitPlain(std::string_view url, std::string_view& host, std::string_view& path) {
  const char* const text = url.data();
  const size_t size = url.size();
  if (size == 0) return false;
  size_t i = 0;
  while (i < size && urlByteIs(text[i], kPlainScheme)) ++i;
  size_t hostStart = 0;
  bool hasScheme = false;
  if (size - i >= 3 && text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') {
    // "://h" has an empty scheme but its host still starts after the slashes, as in the
    // constructor.
    hasScheme = i > 0;
    hostStart = i + 3;
  }
  // Url lower-cases the host and normalises its escapes: either sends the
  // text to Url.
  size_t slash = hostStart;
  while (slash < size && !urlByteIs(text[slash], kHostStop)) ++slash;
  // The scan ended at an upper-case letter or a "%" rather than at the slash that closes the host.
  if (slash < size && text[slash] != '/') return false;
  host = std::string_view(text + hostStart, slash - hostStart);
  static constexpr std::string_view kRoot = "/";
  // There is no slash, or nothing follows it; the constructor gives both the path "/".
  if (slash + 1 >= size) {
    path = kRoot;
    return true;
  }
  // From the slash on: Url's leading "/" and its collapsing of empty
  // segments make the same path of the text after the slash whether it
  // starts with "/" or not. Every segment must be kept as it is: not empty
  // (but for the one a trailing "/" ends with) and not ".".
  size_t segmentStart = slash + 1;
  for (size_t at = segmentStart;; ++at) {
    while (at < size && !urlByteIs(text[at], kPathStop)) ++at;
    // The end of the text closes the path in the same way as a "?" does.
    const char stop = at == size ? '?' : text[at];
    if (stop == '%') return false;
    const size_t length = at - segmentStart;
    if (stop != '/' && at == slash + 1) {
      // Nothing before the query: Url keeps an empty path unless there is
      // a scheme and a host.
      path = hasScheme && !host.empty() ? kRoot : std::string_view();
      return true;
    }
    // An empty segment in the middle would be collapsed by Url. A last empty one comes from a
    // trailing "/", has a different stop and is kept.
    if (length == 0 && stop == '/') return false;
    if (length == 1 && text[segmentStart] == '.') return false;
    if (stop != '/') {
      path = std::string_view(text + slash, at - slash);
      return true;
    }
    segmentStart = at + 1;
  }
}

// --- Resolving ----------------------------------------------------------------

Url Url::resolve(const Url& base, StringSlice reference) {
  if (reference.find("://") != StringSlice::npos) return Url(reference);

  StringSlice fragment;
  StringSlice query;
  bool referenceHasQuery = false;
  // Cuts the fragment and then the query off `rest`, leaving the path, or the host and path for a
  // reference that starts with "//".
  auto splitQueryAndFragment = [&](StringSlice& rest) {
    const uint64_t hash = rest.find('#');
    if (hash != StringSlice::npos) {
      fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
    const uint64_t question = rest.find('?');
    if (question != StringSlice::npos) {
      // Remembered apart from the text, because a bare "?" has an empty query and must still
      // replace the base's query.
      referenceHasQuery = true;
      query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
  };

  if (reference.startsWith("//")) {
    StringSlice rest = reference.substr(2);
    splitQueryAndFragment(rest);
    const uint64_t slash = rest.find('/');
    // A reference with its own host takes nothing but the scheme from the base.
    if (slash == StringSlice::npos) return fromParts(base.scheme_, rest, {}, query, fragment);
    return fromParts(base.scheme_, rest.substr(0, slash), removeDotSegments(rest.substr(slash)),
                     query, fragment);
  }

  Url result = base;
  StringSlice path = reference;
  splitQueryAndFragment(path);
  result.fragment_ = fragment.toString();
  if (path.empty()) {
    // An empty path keeps the base's path, and its query too unless the reference has a "?"; the
    // fragment has already been replaced.
    if (referenceHasQuery) result.query_ = query.toString();
  } else {
    if (path[0] == '/') {
      result.path_ = removeDotSegments(path);
    } else {
      std::string merged;
      // Such a base has no slash to merge behind; without this the host and the path would have no
      // separator.
      if (!base.host_.empty() && base.path_.empty()) {
        merged = "/";
        merged.append(path.data(), path.size());
      } else {
        // The reference replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c".
        const size_t lastSlash = base.path_.rfind('/');
        if (lastSlash != std::string::npos) merged.assign(base.path_, 0, lastSlash + 1);
        merged.append(path.data(), path.size());
      }
      result.path_ = removeDotSegments(merged);
    }
    result.query_ = query.toString();
  }
  // The flag was copied from the base, whose path or query may since have been replaced;
  // normalize() sets it again if a remaining part is malformed.
  result.invalid_ = false;
  result.normalize();
  return result;
}

std::string Url::removeDotSegments(StringSlice path) {
  if (path.empty()) return std::string();
  const bool leading = path[0] == '/';
  // Used as a stack of segments, which are views into `path`.
  TVQ::SmallVector<StringSlice, 32> kept;
  StringSlice last;
  uint64_t start = 0;
  while (true) {
    const uint64_t slash = path.find('/', start);
    const StringSlice segment =
        path.substr(start, slash == StringSlice::npos ? StringSlice::npos : slash - start);
    // Recorded even when the segment is dropped, as it decides below whether the result ends in
    // "/".
    last = segment;
    if (segment.empty() || segment == StringSlice(".")) {
    } else if (segment == StringSlice("..")) {
      // A ".." with nothing left to remove is ignored, so a path cannot climb above its root.
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    if (slash == StringSlice::npos) break;
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (leading) out.push_back('/');
  for (uint64_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i].data(), kept[i].size());
  }
  const bool trailing =
      path[path.size() - 1] == '/' || last == StringSlice(".") || last == StringSlice("..");
  // A final "." or ".." names a directory: "/a/b/../c/." becomes "/a/c/". A relative path that
  // cancels out entirely stays empty and does not turn into "/".
  if (trailing && !out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

// --- Encodings ------------------------------------------------------------------

std::string Url::encodeStrict(StringSlice bytes) { return percentEncode(bytes, kStrictKeep); }
std::string Url::encodeQueryComponent(StringSlice bytes) {
  return percentEncode(bytes, kQueryKeep);
}

bool Url::decode(StringSlice bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const size_t run = i;
    while (i < n && p[i] != '+' && p[i] != '%') ++i;
    if (i > run) out.append(p + run, i - run);
    if (i == n) break;
    if (p[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    // On a malformed escape `out` keeps what was decoded before it.
    if (i + 2 >= n || !isHex(p[i + 1]) || !isHex(p[i + 2])) return false;
    out.push_back(static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2])));
    i += 3;
  }
  return true;
}

// Ignores the result, so malformed text yields its decoded beginning: "a%zz" gives "a".
std::string Url::decode(StringSlice bytes) {
  std::string out;
  decode(bytes, out);
  return out;
}

// --- Query strings ----------------------------------------------------------------

Url::QueryParameters Url::parseQuery(StringSlice query, bool decodeParts) {
  QueryParameters list;
  uint64_t start = 0;
  // `start` becomes size + 1 after the last stretch, which ends the loop; empty stretches, as in
  // "a&&b", add no entry.
  while (start <= query.size()) {
    uint64_t amp = query.find('&', start);
    if (amp == StringSlice::npos) amp = query.size();
    const StringSlice stretch = query.substr(start, amp - start);
    if (!stretch.empty()) {
      // The first "=" separates key and value, so "a=b=c" has the value "b=c". A stretch without
      // "=" is a key with an empty value. Order and duplicates are kept.
      const uint64_t eq = stretch.find('=');
      const StringSlice key = stretch.substr(0, eq);
      const StringSlice value = eq == StringSlice::npos ? StringSlice() : stretch.substr(eq + 1);
      if (decodeParts)
        list.emplace_back(decode(key), decode(value));
      else
        list.emplace_back(key.toString(), value.toString());
    }
    start = amp + 1;
  }
  return list;
}

Url::QueryParameters Url::getQueryParameters(const Url& url, bool decodeParts) {
  return parseQuery(url.query_, decodeParts);
}

// Returns the first match. An absent key and an empty value look the same here; hasQueryKey()
// tells them apart, though it ignores case.
std::string Url::findQueryValue(const QueryParameters& list, StringSlice key) {
  for (const auto& [k, v] : list)
    if (StringSlice(k) == key) return v;
  return std::string();
}

std::string Url::findQueryValueInsensitive(const QueryParameters& list, StringSlice key) {
  for (const auto& [k, v] : list)
    if (equalsIgnoreCase(k, key)) return v;
  return std::string();
}

bool Url::hasQueryKey(const QueryParameters& list, StringSlice key) {
  for (const auto& entry : list)
    if (equalsIgnoreCase(entry.first, key)) return true;
  return false;
}

// Compares decoded pairs regardless of order. For a repeated key the last value counts, so
// "a=1&a=2" equals "a=2".
bool Url::hasSameQuery(const Url& a, const Url& b) {
  std::map<std::string, std::string> left, right;
  for (auto& [k, v] : parseQuery(a.query_, true)) left[k] = std::move(v);
  for (auto& [k, v] : parseQuery(b.query_, true)) right[k] = std::move(v);
  return left == right;
}

// Expects key and value already encoded. An empty value adds the bare key without "=".
void Url::appendQueryPair(std::string& query, StringSlice key, StringSlice value) {
  if (key.empty()) return;
  if (!query.empty()) query.push_back('&');
  query.append(key.data(), key.size());
  if (!value.empty()) {
    query.push_back('=');
    query.append(value.data(), value.size());
  }
}

void Url::addQueryParameter(std::string& query, StringSlice key, StringSlice value) {
  appendQueryPair(query, encodeQueryComponent(key), encodeQueryComponent(value));
}

void Url::addQueryParameter(std::string& query, StringSlice key, int32_t value) {
  appendFormatted(query, key, "=%d", value);
}
void Url::addQueryParameter(std::string& query, StringSlice key, int64_t value) {
  appendFormatted(query, key, "=%lld", static_cast<long long>(value));
}
// "%f" writes six decimals, so 0.5 is added as "0.500000".
void Url::addQueryParameter(std::string& query, StringSlice key, double value) {
  appendFormatted(query, key, "=%f", value);
}

void Url::setQueryParameter(std::string& query, StringSlice key, StringSlice value) {
  const std::string k = encodeQueryComponent(key);
  // An empty key names no parameter: it would match every empty stretch.
  if (k.empty()) return;
  const std::string v = encodeQueryComponent(value);
  size_t end = query.size();
  while (true) {
    // At `end` 0 the subtraction would wrap around, so the search is skipped and the first stretch
    // is the last one looked at.
    const size_t amp = end == 0 ? std::string::npos : query.rfind('&', end - 1);
    const size_t start = amp == std::string::npos ? 0 : amp + 1;
    const StringSlice stretch(query.data() + start, end - start);
    // Stretches are visited from the end and compared in encoded form. The byte after the key must
    // be "=" or the end, so key "a" does not match "ab=1".
    if (stretch.startsWith(k) && (stretch.size() == k.size() || stretch[k.size()] == '=')) {
      const size_t from = start + k.size();
      // Replaces from just after the key: setting a to 9 in "a=1&b=2" swaps positions 1 to 3 and
      // gives "a=9&b=2". An empty value leaves the bare key, and earlier duplicates stay as they
      // are.
      query.replace(from, end - from, v.empty() ? std::string() : "=" + v);
      return;
    }
    if (amp == std::string::npos) break;
    end = amp;
  }
  appendQueryPair(query, k, v);
}

void Url::setQueryParameter(std::string& query, StringSlice key, int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes suffice with the
  // terminator.
  char number[24];
  std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
  setQueryParameter(query, key, StringSlice(number));
}

std::string Url::buildQuery(std::span<const CStringPair> pairs) {
  std::string query;
  addQueryParameters(query, pairs);
  return query;
}
std::string Url::buildQuery(std::span<const SizedPair> pairs) {
  std::string query;
  addQueryParameters(query, pairs);
  return query;
}
std::string Url::buildQuery(std::span<const IntegerPair> pairs) {
  std::string query;
  addQueryParameters(query, pairs);
  return query;
}
std::string Url::buildQuery(const QueryParameters& pairs) {
  std::string query;
  addQueryParameters(query, pairs);
  return query;
}

void Url::addQueryParameters(std::string& query, std::span<const CStringPair> pairs) {
  // Null pointers read as empty: a pair with a null key is skipped, and one with a null value adds
  // the bare key.
  for (const auto& pair : pairs) addQueryParameter(query, cString(pair.key), cString(pair.value));
}
void Url::addQueryParameters(std::string& query, std::span<const SizedPair> pairs) {
  for (const auto& pair : pairs)
    addQueryParameter(query, StringSlice(pair.key, pair.keyLength),
                      StringSlice(pair.value, pair.valueLength));
}
void Url::addQueryParameters(std::string& query, std::span<const IntegerPair> pairs) {
  for (const auto& pair : pairs)
    addQueryParameter(query, StringSlice(pair.key, pair.keyLength), pair.value);
}
void Url::addQueryParameters(std::string& query, const QueryParameters& pairs) {
  for (const auto& [key, value] : pairs) addQueryParameter(query, key, value);
}

// Pairs are applied in order, so when the list repeats a key its last value remains.
void Url::setQueryParameters(std::string& query, std::span<const CStringPair> pairs) {
  for (const auto& pair : pairs) setQueryParameter(query, cString(pair.key), cString(pair.value));
}
void Url::setQueryParameters(std::string& query, std::span<const SizedPair> pairs) {
  for (const auto& pair : pairs)
    setQueryParameter(query, StringSlice(pair.key, pair.keyLength),
                      StringSlice(pair.value, pair.valueLength));
}
void Url::setQueryParameters(std::string& query, const QueryParameters& pairs) {
  for (const auto& [key, value] : pairs) setQueryParameter(query, key, value);
}

std::string Url::joinRepeatedQuery(StringSlice key, std::span<const int64_t> values) {
  std::string out;
  if (values.empty()) return out;
  const std::string k = encodeStrict(key);
  char number[24];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back('&');
    out += k;
    out.push_back('=');
    const int length =
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(values[i]));
    // The strict encoding also escapes a minus sign: key "id" with 1 and -2 gives "id=1&id=%2D2".
    out += encodeStrict(StringSlice(number, static_cast<uint64_t>(length)));
  }
  return out;
}

// --- Hosts and labels ---------------------------------------------------------------

std::string Url::hostOf(StringSlice text) {
  const uint64_t scheme = text.find("://");
  StringSlice rest = scheme == StringSlice::npos ? text : text.substr(scheme + 3);
  // Cuts at the first "/" and keeps a port; nothing is validated and escapes stay as written.
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest.toString();
  lowerInPlace(host);
  return host;
}

std::string Url::replaceWwwLabel(StringSlice text, StringSlice replacement) {
  std::string out = text.toString();
  const uint64_t www = text.find("www.");
  if (www != StringSlice::npos) {
    out.replace(www, 3, replacement.data(), replacement.size());
    return out;
  }
  const uint64_t m = text.find("m.");
  if (m != StringSlice::npos) out.replace(m, 1, replacement.data(), replacement.size());
  return out;
}

// --- UTF-8 ------------------------------------------------------------------------

namespace Utf8 {
namespace {

constexpr uint8_t kAccept = 0;
constexpr uint8_t kReject = 1;

// The class numbers are also shift counts: step() masks a lead byte with 0xFF >> class to get its
// payload bits, so they cannot be renumbered freely. Class 8 holds bytes that never occur in
// UTF-8.
constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t c;
    if (b < 0x80)
      c = 0;
    else if (b < 0x90)
      c = 1;
    else if (b < 0xA0)
      c = 9;
    else if (b < 0xC0)
      c = 7;
    else if (b < 0xC2)
      c = 8;
    else if (b < 0xE0)
      c = 2;
    else if (b == 0xE0)
      c = 10;
    else if (b < 0xED)
      c = 3;
    else if (b == 0xED)
      c = 4;
    else if (b < 0xF0)
      c = 3;
    else if (b == 0xF0)
      c = 11;
    else if (b < 0xF4)
      c = 6;
    else if (b == 0xF4)
      c = 5;
    else
      c = 8;
    t[b] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

// Nine states of 16 entries: 0 accept, 1 reject, 2 one continuation left,
// 3 two left, 4 after E0, 5 after ED, 6 after F0, 7 after F1-F3, 8 after F4.
constexpr std::array<uint8_t, 9 * 16> makeTransitions() {
  std::array<uint8_t, 9 * 16> t{};
  for (auto& entry : t) entry = kReject;
  // Indexed by byte class. A continuation byte (1, 7, 9) or an invalid one (8) cannot start a
  // character and leads to reject.
  const uint8_t fromStart[12] = {0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6};
  for (int c = 0; c < 12; ++c) t[c] = fromStart[c];
  // Continuation classes: 1 (80-8F), 9 (90-9F), 7 (A0-BF).
  auto set = [&t](int state, int cls, uint8_t next) { t[state * 16 + cls] = next; };
  // States 2, 3 and 7 accept any continuation byte. The others narrow the second byte: after E0
  // and F0 this excludes overlong forms, after ED the surrogates, and after F4 values above
  // 10FFFF.
  for (int c : {1, 9, 7}) {
    set(2, c, 0);
    set(3, c, 2);
    set(7, c, 3);
  }
  set(4, 7, 2);
  set(5, 1, 2);
  set(5, 9, 2);
  set(6, 9, 3);
  set(6, 7, 3);
  set(8, 1, 3);
  return t;
}
constexpr std::array<uint8_t, 9 * 16> kTransitions = makeTransitions();

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline uint8_t step(uint8_t state, unsigned char byte, uint32_t& codePoint) {
  const uint8_t cls = kByteClass[byte];
  // A lead byte starts the value and each continuation adds six bits: E2 82 AC gives 2, then 130,
  // then 8364, which is U+20AC.
  codePoint = state != kAccept ? (byte & 0x3Fu) | (codePoint << 6) : (0xFFu >> cls) & byte;
  return kTransitions[state * 16 + cls];
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

// Never fails: malformed input becomes replacement characters. When `offsets` is given it receives
// the byte position where each code point starts, so the two lists grow in step.
void decode(StringSlice bytes, CodePoints& out, CodePoints* offsets) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t n = bytes.size();
  uint64_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(p[i]);
      if (offsets) offsets->push_back(static_cast<uint32_t>(i));
      ++i;
      continue;
    }
    const uint64_t start = i;
    uint8_t state = kAccept;
    uint32_t codePoint = 0;
    while (true) {
      const unsigned char byte = p[i];
      state = step(state, byte, codePoint);
      ++i;
      if (state == kAccept) {
        out.push_back(codePoint);
        if (offsets) offsets->push_back(static_cast<uint32_t>(start));
        break;
      }
      if (state == kReject) {
        // One replacement stands for the whole bad sequence with the continuation bytes that
        // follow it: ED A0 80 gives one. In E2 41 the 41 is handed back and decoded as "A".
        out.push_back(kReplacement);
        if (offsets) offsets->push_back(static_cast<uint32_t>(start));
        // A non-continuation byte after the lead starts the next character.
        if (i - 1 != start && !isContinuation(byte)) --i;
        while (i < n && isContinuation(p[i])) ++i;
        break;
      }
      // The text ends inside a character; this test also keeps the next round from reading past
      // the end.
      if (i == n) {
        out.push_back(kReplacement);
        if (offsets) offsets->push_back(static_cast<uint32_t>(start));
        break;
      }
    }
  }
}

// Stops at the first malformed byte and returns false; characters decoded before it are already in
// `out`.
bool decodeStrict(StringSlice bytes, CodePoints& out, CodePoints* offsets) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t n = bytes.size();
  uint8_t state = kAccept;
  uint32_t codePoint = 0;
  uint64_t start = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (state == kAccept) start = i;
    state = step(state, p[i], codePoint);
    if (state == kAccept) {
      out.push_back(codePoint);
      if (offsets) offsets->push_back(static_cast<uint32_t>(start));
    } else if (state == kReject) {
      return false;
    }
  }
  // False when the text ends in the middle of a character, true for empty text.
  return state == kAccept;
}

bool isValid(StringSlice bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  uint8_t state = kAccept;
  while (p < end) {
    // Runs of ASCII between sequences, eight bytes at a time.
    if (state == kAccept) {
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        // Tests the high bit of all eight bytes at once; a word with any non-ASCII byte is left to
        // the table below.
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      // The fast loop may consume everything, and the table step would then read past the end.
      if (p == end) break;
    }
    state = kTransitions[state * 16 + kByteClass[*p++]];
    if (state == kReject) return false;
  }
  return state == kAccept;
}

// `out` needs room for four bytes. Returns the length written, or 0 above 10FFFF; surrogate values
// are not singled out and take three bytes.
int encodeCodePoint(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (c <= 0x10FFFF) {
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  return 0;
}

std::string encode(std::span<const uint32_t> codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  char buffer[4];
  // The argument call fills the buffer before append reads it; a value out of range has length 0
  // and adds nothing.
  for (const uint32_t c : codePoints) out.append(buffer, encodeCodePoint(c, buffer));
  return out;
}

Span characterSpanAt(StringSlice bytes, uint64_t offset) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t n = bytes.size();
  // At or past the end the span is empty and placed at the end.
  if (offset >= n) return {n, 0};
  if (p[offset] < 0x80) return {offset, 1};
  uint64_t lead = offset;
  while (lead > 0 && isContinuation(p[lead])) --lead;
  // Stepping back may reach an ASCII byte, which is a character of its own; the continuation bytes
  // after it are then strays and the span starts behind it.
  const uint64_t start = (p[lead] < 0x80) ? lead + 1 : lead;
  uint64_t runEnd = lead + 1;
  while (runEnd < n && isContinuation(p[runEnd])) ++runEnd;
  if (runEnd < start) runEnd = start;
  uint8_t state = kAccept;
  uint32_t codePoint = 0;
  for (uint64_t i = start; i < runEnd; ++i) {
    state = step(state, p[i], codePoint);
    if (state == kReject) break;
    if (state == kAccept) {
      // The first character ends at or after `offset`, so it is the one asked for. If it ends
      // before, the leftover continuation bytes form one span: in C3 A9 80, offset 1 gives {0, 2}
      // and offset 2 gives {2, 1}.
      if (i >= offset) return {start, i + 1 - start};
      return {i + 1, runEnd - (i + 1)};
    }
  }
  // A malformed or cut-off sequence is one span with all its continuation bytes, the same stretch
  // for which decode() writes one replacement.
  return {start, runEnd - start};
}

}  // namespace Utf8

}  // namespace ZVT
