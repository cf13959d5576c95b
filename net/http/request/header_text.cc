/*
 * Looks up, parses and writes HTTP header text without copying where a view will do. The block
 * functions walk line by line: findLineEnd finds the "\r\n", valueAfter cuts the value out, and
 * the position moves past the break, so an unterminated last line is not read as a header. The two
 * range parsers fill their result only after the checks have passed, so an early return hands back
 * an untouched, invalid one. The remaining functions encode URL bytes, escape line breaks and take
 * cookie text and domains apart.
 */
#include "net/http/request/header_text.h"

#include <cstring>

#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "base/runtime/url.h"

namespace ZVT::Http {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlanks = " \t";
constexpr size_t npos = std::string_view::npos;

// The line ending at or after `from`: the position of its "\r", or npos when
// no "\r\n" follows. A lone "\r" inside a line is part of the line.
size_t findLineEnd(std::string_view block, size_t from) {
  const char* data = block.data();
  const size_t size = block.size();
  while (from < size) {
    const void* hit = std::memchr(data + from, '\r', size - from);
    if (hit == nullptr) return npos;
    const size_t cr = static_cast<size_t>(static_cast<const char*>(hit) - data);
    // A "\r" as the very last byte is no line end, and the size test keeps the read inside the
    // block. In "a\rb\r\n" the hit at 1 is passed over and 3 is returned.
    if (cr + 1 < size && data[cr + 1] == '\n') return cr;
    from = cr + 1;
  }
  return npos;
}

// The value of a line whose name ends at `colon`: blanks and tabs after the
// colon skipped, up to the line's "\r".
std::string_view valueAfter(std::string_view block, size_t colon, size_t lineEnd) {
  size_t start = colon + 1;
  while (start < lineEnd && (block[start] == ' ' || block[start] == '\t')) ++start;
  // Blanks at the end of the value stay. A value of blanks only gives an empty view whose data
  // still points into the block, which findFirstHeaderValues relies on to tell found from missing.
  return block.substr(start, lineEnd - start);
}

// Calls `onMatch(value)` for each line named `name`, in order, until it
// answers false.
template <typename OnMatch>
void forEachHeaderValue(std::string_view block, std::string_view name, OnMatch&& onMatch) {
  const size_t n = name.size();
  if (block.empty() || n == 0 || n >= block.size()) return;
  const StringSlice wanted(name);
  size_t position = 0;
  // The position never exceeds the block's size, because findLineEnd vouches for both break bytes,
  // so the subtraction cannot wrap. A rest too short for the name and a colon ends the walk.
  while (block.size() - position > n) {
    const size_t lineEnd = findLineEnd(block, position);
    if (lineEnd == npos) return;
    // The colon must lie on this line: a name never spans a line break.
    if (position + n < lineEnd && block[position + n] == ':' &&
        StringSlice(block.data() + position, n).startsWithInsensitive(wanted)) {
      if (!onMatch(valueAfter(block, position + n, lineEnd))) return;
    }
    position = lineEnd + kCrLf.size();
  }
}

bool parseDecimal(std::string_view text, uint64_t& out) {
  return parseUnsignedInteger(StringSlice(text), 10, out);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return StringSlice(a).compareInsensitive(StringSlice(b)) < 0;
}

std::string_view findHeaderValue(std::string_view block, std::string_view name) {
  // Stays a view with null data unless a line matches, which is how callers tell an absent header
  // from an empty one.
  std::string_view found;
  forEachHeaderValue(block, name, [&](std::string_view value) {
    found = value;
    return false;
  });
  return found;
}

std::vector<std::string_view> findHeaderValues(std::string_view block, std::string_view name,
                                               uint8_t maxCount) {
  std::vector<std::string_view> values;
  forEachHeaderValue(block, name, [&](std::string_view value) {
    values.push_back(value);
    // Asked after the push, so a maxCount of 1 stops at the first value.
    return maxCount == 0 || values.size() < maxCount;
  });
  return values;
}

void findFirstHeaderValues(std::string_view block, std::span<const std::string_view> names,
                           std::span<std::string_view> values) {
  // A value found is a view into the block, never with null data: null
  // data marks a name still looked for.
  size_t missing = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    values[k] = {};
    // Names that cannot occur in the block are left out of the count, and the line tests below
    // reject them too, so the count cannot drop below zero and the pass can end early.
    if (!names[k].empty() && names[k].size() < block.size()) ++missing;
  }
  size_t position = 0;
  while (missing > 0 && position < block.size()) {
    const size_t lineEnd = findLineEnd(block, position);
    if (lineEnd == npos) return;
    // The loop goes on after a match, so a name listed twice gets the value in both of its slots.
    // A slot already filled is skipped, which keeps the first line's value.
    for (size_t k = 0; k < names.size(); ++k) {
      const size_t n = names[k].size();
      if (values[k].data() != nullptr || n == 0 || position + n >= lineEnd ||
          block[position + n] != ':' ||
          !StringSlice(block.data() + position, n).startsWithInsensitive(StringSlice(names[k])))
        continue;
      values[k] = valueAfter(block, position + n, lineEnd);
      --missing;
    }
    position = lineEnd + kCrLf.size();
  }
}

HeaderMap parseHeaderBlock(std::string_view block) {
  HeaderMap map;
  size_t position = 0;
  for (;;) {
    const size_t lineEnd = findLineEnd(block, position);
    if (lineEnd == npos) break;
    // A line without a colon makes the whole block malformed: taking the
    // next line's colon would glue two lines into one header.
    const size_t colon = block.substr(position, lineEnd - position).find(':');
    // An empty line has no colon either, so a block that still carries the blank line closing the
    // headers yields an empty map.
    if (colon == npos) return {};
    // The colon was searched within the line: it serves as the name's length here and needs the
    // position added to become an offset in the block.
    map[block.substr(position, colon)].push_back(valueAfter(block, position + colon, lineEnd));
    position = lineEnd + kCrLf.size();
  }
  // Bytes after the last "\r\n" discard all the lines read so far. An empty block also gives an
  // empty map, so the result alone does not tell it from a malformed one.
  if (position != block.size()) return {};
  return map;
}

std::string serializeHeaderMap(const HeaderMap& map) {
  // The 4 added per value counts ": " and "\r\n", so the string is reserved at its exact final
  // size.
  size_t size = 0;
  for (const auto& [name, values] : map)
    for (std::string_view value : values) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  for (const auto& [name, values] : map) {
    for (std::string_view value : values) {
      out.append(name);
      out.append(": ");
      out.append(value);
      out.append(kCrLf);
    }
  }
  return out;
}

ByteRange parseRangeHeader(std::string_view text) {
  ByteRange range;
  const std::string_view value = trim(text, kBlanks);
  constexpr std::string_view kPrefix = "bytes=";
  // The prefix alone, with nothing after it, is refused as well.
  if (value.size() <= kPrefix.size() || value.substr(0, kPrefix.size()) != kPrefix) return range;
  const std::string_view rangeSet = value.substr(kPrefix.size());
  // A list of ranges would need a multipart answer, which nothing here reads.
  if (rangeSet.find(',') != npos) return range;
  const size_t dash = rangeSet.find('-');
  if (dash == npos) return range;
  const std::string_view firstText = rangeSet.substr(0, dash);
  const std::string_view lastText = rangeSet.substr(dash + 1);
  if (!firstText.empty()) {
    uint64_t first = 0;
    if (!parseDecimal(firstText, first)) return range;
    if (lastText.empty()) {
      range.first = first;
      range.hasFirst = true;
      range.valid = true;
      return range;
    }
    uint64_t last = 0;
    // Equal ends are accepted: "bytes=5-5" asks for one byte.
    if (!parseDecimal(lastText, last) || last < first) return range;
    range.first = first;
    range.hasFirst = true;
    range.last = last;
    range.hasLast = true;
    range.valid = true;
    return range;
  }
  // Reached only without a first position: "bytes=-500" gives a suffixLength of 500, while
  // "bytes=-" falls through and stays invalid.
  if (!lastText.empty()) {
    uint64_t suffix = 0;
    if (!parseDecimal(lastText, suffix) || suffix == 0) return range;
    range.suffixLength = suffix;
    range.hasSuffix = true;
    range.valid = true;
  }
  return range;
}

ContentRange parseContentRange(std::string_view text) {
  ContentRange range;
  const std::string_view value = trim(text, kBlanks);
  if (value.size() < 6 || value.substr(0, 5) != "bytes" || (value[5] != ' ' && value[5] != '\t'))
    return range;
  const std::string_view rest = trim(value.substr(6), kBlanks);
  const size_t slash = rest.find('/');
  if (slash == npos) return range;
  const std::string_view span = trim(rest.substr(0, slash), kBlanks);
  const std::string_view total = trim(rest.substr(slash + 1), kBlanks);
  if (span.empty() || span == "*") return range;
  const size_t dash = span.find('-');
  if (dash == npos) return range;
  uint64_t first = 0;
  uint64_t last = 0;
  if (!parseDecimal(trim(span.substr(0, dash), kBlanks), first) ||
      !parseDecimal(trim(span.substr(dash + 1), kBlanks), last) || last < first)
    return range;
  uint64_t size = 0;
  // With "*" the result is valid but total stays 0, so hasTotal must be checked before total is
  // used.
  const bool hasTotal = total != "*";
  if (hasTotal && !parseDecimal(total, size)) return range;
  range.total = size;
  range.hasTotal = hasTotal;
  range.first = first;
  range.last = last;
  range.valid = true;
  return range;
}

// The bytes must not be a view into `out`, since growing the string can move its storage. "%"
// counts as plain, so escapes already present survive: "/a b%20" becomes "/a%20b%20".
void appendPercentEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto plain = [](unsigned char c) { return c >= 0x21 && c <= 0x7E; };
  // A long input is measured first so that the string grows once; a short
  // one reserves its own length, which fits most URL tails.
  if (bytes.size() >= 4097) {
    size_t size = 0;
    for (unsigned char c : bytes) size += plain(c) ? 1 : 3;
    out.reserve(out.size() + size);
  } else {
    out.reserve(out.size() + bytes.size());
  }
  // Reading the bytes as unsigned keeps the table index within 0 to 15: 0xE9 gives "%E9", where a
  // negative char would index before the table.
  for (unsigned char c : bytes) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 3);
    }
  }
}

// A backslash is copied as it is, so the result cannot be turned back into the original without
// doubt.
std::string escapeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t semicolon = text.find(';', offset);
    const size_t entryEnd = semicolon == npos ? text.size() : semicolon;
    // Cutting the text at the entry's end keeps the search out of later entries while positions
    // stay relative to the whole text. "a=1; b; =x; c=d=e" gives (a, 1), (b, empty) and (c, d=e).
    const size_t equals = text.substr(0, entryEnd).find('=', offset);
    const size_t nameEnd = equals == npos ? entryEnd : equals;
    if (nameEnd > offset) {
      std::string value;
      if (equals != npos) value.assign(text.substr(equals + 1, entryEnd - equals - 1));
      pairs.emplace_back(std::string(text.substr(offset, nameEnd - offset)), std::move(value));
    }
    if (semicolon == npos) break;
    offset = semicolon + 1;
    // A second blank would become part of the next name.
    if (offset < text.size() && text[offset] == ' ') ++offset;
  }
  return pairs;
}

std::string_view normalizeCookieDomain(std::string_view host) {
  if (host.size() <= 1) return host;
  std::string_view domain = host;
  if (domain.substr(0, 2) == "*.") {
    domain.remove_prefix(2);
  } else if (domain.size() > 3 && domain.substr(0, 4) == "www.") {
    domain.remove_prefix(4);
  }
  if (domain.size() >= 2) {
    size_t digits = 0;
    while (digits < domain.size() && isDigit(domain[domain.size() - 1 - digits])) ++digits;
    // Wraps around when the host is all digits, so the test of digits against the size must come
    // before this index is used. For "example.com:8080" it is 16 - 1 - 4 = 11, the colon.
    const size_t colon = domain.size() - 1 - digits;
    if (digits > 0 && digits < domain.size() && colon > 0 && domain[colon] == ':')
      domain = domain.substr(0, colon);
  }
  return domain;
}

std::string cookieDomainFromUrl(std::string_view url) {
  const std::string lowered = toLowerAscii(StringSlice(url));
  const Url parsed{StringSlice(lowered)};
  return std::string(normalizeCookieDomain(parsed.host()));
}

}  // namespace ZVT::Http
