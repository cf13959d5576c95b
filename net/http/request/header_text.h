// Small pure functions over HTTP header text, shared by the request, the
// response, the client's range handling, the cache, the WebSocket upgrade and
// the cookie paths: ASCII case-insensitive comparison, header lookup in a raw
// block, block <-> map conversion, "Range" and "Content-Range" values,
// percent-encoding of a URL tail, line-break escaping for logs and the
// cookie-domain and cookie-header forms.
//
// A raw header block is a run of "name: value\r\n" lines (blanks or tabs may
// follow the colon); a line counts only once its "\r\n" is there. Functions
// take and return views into the caller's text where they can and allocate
// only when they return a container or a string; the caller keeps the text
// alive for as long as it uses the views.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZVT::Http {

// ASCII case-insensitive order (A-Z folded onto a-z, bytes compared
// unsigned, the shorter first on a common prefix).
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header name -> its values in the order met. Names that differ only in case
// share the entry of the spelling met first. Keys and values point into the
// block that was parsed.
using HeaderMap = std::map<std::string_view, std::vector<std::string_view>, CaseInsensitiveLess>;

// A "Range" request value: "bytes=first-last", "bytes=first-" or
// "bytes=-suffixLength".
struct ByteRange {
  uint64_t first = 0;
  bool hasFirst = false;
  uint64_t last = 0;
  bool hasLast = false;
  uint64_t suffixLength = 0;
  bool hasSuffix = false;
  bool valid = false;
};

// A "Content-Range" response value: "bytes first-last/total" or
// "bytes first-last/*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
  bool hasTotal = false;
  bool valid = false;
};

// The value of the first line named `name` (case ignored): the text after
// the colon and its blanks and tabs, up to the "\r\n". A view with null data
// when there is none, so that an absent header differs from an empty one.
std::string_view findHeaderValue(std::string_view block, std::string_view name);
// Every such value in order; at most maxCount of them unless it is 0.
std::vector<std::string_view> findHeaderValues(std::string_view block, std::string_view name,
                                               uint8_t maxCount = 0);
// findHeaderValue of each of `names` in one pass over the block: values[i]
// is what findHeaderValue(block, names[i]) answers. `values` has at least
// as many elements as `names`.
void findFirstHeaderValues(std::string_view block, std::span<const std::string_view> names,
                           std::span<std::string_view> values);

// All or nothing: the map of every line, or an empty map when the block does
// not end with "\r\n" or holds a line without a colon.
HeaderMap parseHeaderBlock(std::string_view block);
// Each entry in map order, each of its values in order: name ": " value
// "\r\n".
std::string serializeHeaderMap(const HeaderMap& map);

// A single range only ("bytes=0-1,5-6" is not valid); "bytes" exactly.
ByteRange parseRangeHeader(std::string_view text);
ContentRange parseContentRange(std::string_view text);

// Appends `bytes` with every byte outside "!" to "~" written as "%XX"
// (upper-case hexadecimal).
void appendPercentEncoded(std::string& out, std::string_view bytes);

// A copy with each LF written as the two characters "\n" and each CR as
// "\r", so that a logged text stays on one line.
std::string escapeNewlines(std::string_view text);

// The (name, value) pairs of a "Cookie" header text: entries end at ";"
// (one blank after it is skipped), the name runs to the first "=" and the
// value after it (empty without "="); entries without a name are dropped.
// Nothing else is trimmed.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view text);

// The host as cookies are matched: without a leading "*." (or else a
// leading "www.") and without a trailing ":port". A view into `host`.
std::string_view normalizeCookieDomain(std::string_view host);
// normalizeCookieDomain of the host of the lower-cased URL.
std::string cookieDomainFromUrl(std::string_view url);

}  // namespace ZVT::Http
