// ZVT::Url: the system's parsed URL value, the percent-encodings used on the
// wire, query-string building and editing, the host and label helpers behind
// the base domain, and a UTF-8 decoder and encoder (ZVT::Utf8).
//
// Parsing is deliberately simple and strict: the authority runs from after
// "://" to the first "/" and nothing else ends it, so a "?", "#", "@" or
// blank before the first "/" stays in the host and makes the URL invalid.
// Such a URL matches no domain. Nothing here throws except the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/small_vector.h"
#include "base/runtime/string_slice.h"

namespace ZVT {

class Url {
 public:
  // (key, value) pairs in order of appearance; duplicates remain.
  using QueryParameters = std::vector<std::pair<std::string, std::string>>;

  // Records of the bulk query operations. A null C string counts as empty.
  struct CStringPair {
    const char* key;
    const char* value;
  };
  struct SizedPair {
    const char* key;
    size_t keyLength;
    const char* value;
    size_t valueLength;
  };
  struct IntegerPair {
    const char* key;
    size_t keyLength;
    int64_t value;
  };

  // The empty URL: every part empty, not invalid (but not valid either).
  Url() = default;
  // Parses and normalises. An empty text gives the empty URL.
  explicit Url(StringSlice text);
  // Stores the parts unchanged, then normalises.
  static Url fromParts(StringSlice scheme, StringSlice host, StringSlice path = {},
                       StringSlice query = {}, StringSlice fragment = {});

  const std::string& scheme() const { return scheme_; }
  // Lower-cased authority as written, a port included.
  const std::string& host() const { return host_; }
  // The authority without its port (an IPv6 address keeps its brackets).
  std::string_view hostName() const;

  // An authority ("host", "host:port", "[v6]:port") split into its host
  // (brackets dropped) and its port (0 when it names none or not a valid
  // one). An unbracketed text with more than one colon is an IPv6 address
  // without a port.
  struct Authority {
    std::string_view host;
    int32_t port = 0;
  };
  static Authority splitAuthority(std::string_view authority);
  // The host and path that Url gives `text`, as views into the text, when
  // its normalisation would leave both as written: a host without
  // upper-case letters or escapes, a path without escapes, empty or "."
  // segments. False for any other text, which Url then has to parse. The
  // cuts are Url's: an optional scheme and "://", the host up to the first
  // "/", the path up to the first "?" or "#".
  static bool splitPlain(std::string_view text, std::string_view& host, std::string_view& path);
  // Empty or starting with "/".
  const std::string& path() const { return path_; }
  // Without the leading "?" / "#".
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }
  // Set when percent-normalisation found a malformed escape.
  bool isInvalid() const { return invalid_; }

  // scheme "://" host path "?" query "#" fragment, each only when present.
  std::string toString() const;

  // Not invalid and scheme, host and path all valid.
  bool isValid() const;
  // Not empty, a letter first, then letters, digits, "+", "-", ".".
  bool isValidScheme() const;
  // Not empty; an optional ":port" of 1-5 digits set aside; a bracketed
  // address of hexadecimal digits, "." and ":", or else unreserved
  // characters, valid escapes and sub-delimiters only.
  bool isValidHost() const;
  // Not empty and made of path characters only.
  bool isValidPath() const;

  bool isHttp() const { return scheme_ == "http" || scheme_ == "https"; }
  bool isWebSocket() const { return scheme_ == "ws" || scheme_ == "wss"; }
  bool hasQuery() const { return !query_.empty(); }
  bool hasFragment() const { return !fragment_.empty(); }

  // True when the host is `domain` or a sub-domain of it (ASCII case
  // ignored), optionally followed by one or two dots and a ":port". An
  // invalid URL is a sub-domain of nothing.
  bool isSubdomainOf(StringSlice domain) const;

  // True when the path equals `prefix`, whose leading "/" is optional: the
  // first ignoring ASCII case, the second exactly. An empty or "/" prefix
  // matches only the empty or "/" path.
  bool hasPathPrefix(StringSlice prefix) const;
  bool hasPathPrefixCaseSensitive(StringSlice prefix) const;

  // `reference` resolved against `base`. A reference with "://" stands on
  // its own; "//host/path" takes the base's scheme; anything else is a path,
  // query and fragment relative to the base (see url.cc for the merge).
  static Url resolve(const Url& base, StringSlice reference);

  // Removes "." and empty segments and lets ".." drop the segment before it;
  // keeps a leading "/" and a trailing one (also the one a final "." or ".."
  // stands for).
  static std::string removeDotSegments(StringSlice path);

  // --- Encodings ------------------------------------------------------------

  // Every byte but 0-9, A-Z, a-z becomes "%XX" (upper-case hexadecimal).
  static std::string encodeStrict(StringSlice bytes);
  // Keeps 0-9, A-Z, a-z and ! $ ' ( ) * + , - . _; escapes the rest.
  static std::string encodeQueryComponent(StringSlice bytes);
  // "+" becomes a blank and "%XX" (either case) its byte. Decoding stops at
  // a "%" without two hexadecimal digits after it: the result is what was
  // decoded before it, and the second form then answers false.
  static std::string decode(StringSlice bytes);
  static bool decode(StringSlice bytes, std::string& out);

  // --- Query strings --------------------------------------------------------

  // Splits at "&" (empty stretches skipped) into key "=" value; a stretch
  // without "=" is a key with an empty value. With `decode` both pass
  // through decode().
  static QueryParameters parseQuery(StringSlice query, bool decode);
  static QueryParameters getQueryParameters(const Url& url, bool decode);
  // The value of the first pair with this key (exact / ASCII case ignored),
  // or an empty text.
  static std::string findQueryValue(const QueryParameters& list, StringSlice key);
  static std::string findQueryValueInsensitive(const QueryParameters& list, StringSlice key);
  // Whether a pair has this key, ASCII case ignored.
  static bool hasQueryKey(const QueryParameters& list, StringSlice key);
  // The decoded queries hold the same keys with the same values (a later
  // duplicate key wins).
  static bool hasSameQuery(const Url& a, const Url& b);

  // On already encoded texts: nothing for an empty key; else "&" when the
  // query is not empty, the key, and "=" value when the value is not empty.
  static void appendQueryPair(std::string& query, StringSlice key, StringSlice value);
  // Key and value encoded with encodeQueryComponent, then appendQueryPair.
  static void addQueryParameter(std::string& query, StringSlice key, StringSlice value);
  // The encoded key and "=%d" / "=%lld" / "=%f"; nothing for an empty key.
  static void addQueryParameter(std::string& query, StringSlice key, int32_t value);
  static void addQueryParameter(std::string& query, StringSlice key, int64_t value);
  static void addQueryParameter(std::string& query, StringSlice key, double value);
  // Replaces the value of the last parameter with this key (a bare key when
  // `value` is empty), or appends the pair.
  static void setQueryParameter(std::string& query, StringSlice key, StringSlice value);
  static void setQueryParameter(std::string& query, StringSlice key, int64_t value);

  // Bulk forms: each element in order through addQueryParameter (build:
  // into a new query; add: onto `query`) or setQueryParameter (set).
  static std::string buildQuery(std::span<const CStringPair> pairs);
  static std::string buildQuery(std::span<const SizedPair> pairs);
  static std::string buildQuery(std::span<const IntegerPair> pairs);
  static std::string buildQuery(const QueryParameters& pairs);
  static void addQueryParameters(std::string& query, std::span<const CStringPair> pairs);
  static void addQueryParameters(std::string& query, std::span<const SizedPair> pairs);
  static void addQueryParameters(std::string& query, std::span<const IntegerPair> pairs);
  static void addQueryParameters(std::string& query, const QueryParameters& pairs);
  static void setQueryParameters(std::string& query, std::span<const CStringPair> pairs);
  static void setQueryParameters(std::string& query, std::span<const SizedPair> pairs);
  static void setQueryParameters(std::string& query, const QueryParameters& pairs);
  // Over a map whose entries have text members `key` and `value` (such as
  // TVQ::HashMap<std::string, std::string>), in its iteration order.
  template <class Map>
  static std::string buildQueryFromMap(const Map& map) {
    std::string query;
    addQueryParametersFromMap(query, map);
    return query;
  }
  template <class Map>
  static void addQueryParametersFromMap(std::string& query, const Map& map) {
    for (const auto& entry : map) addQueryParameter(query, entry.key, entry.value);
  }
  template <class Map>
  static void setQueryParametersFromMap(std::string& query, const Map& map) {
    for (const auto& entry : map) setQueryParameter(query, entry.key, entry.value);
  }

  // key=v1&key=v2..., key and values encoded with encodeStrict; empty for an
  // empty list.
  static std::string joinRepeatedQuery(StringSlice key, std::span<const int64_t> values);

  // --- Hosts and labels -----------------------------------------------------

  // The text after the first "://" (all of it when there is none) up to the
  // first "/", ASCII letters lower-cased.
  static std::string hostOf(StringSlice text);
  // The first "www." anywhere in the text gets `replacement` for its "www";
  // failing that, the first "m." gets it for its "m"; else a plain copy.
  static std::string replaceWwwLabel(StringSlice text, StringSlice replacement);

 private:
  void normalize();

  std::string scheme_;
  std::string host_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  bool invalid_ = false;
};

namespace Utf8 {

// Code points, or their byte offsets, as the decoders produce them.
using CodePoints = TVQ::SmallVector<uint32_t, 32>;

// Where a character lies: its first byte and its byte count.
struct Span {
  uint64_t start;
  uint64_t length;
};

// Decodes with replacement: every well-formed character appends its code
// point (and its start offset to `offsets` when given); each malformed
// sequence appends one U+FFFD at the offset where it started, and a
// sequence cut off by the end of the input one more.
void decode(StringSlice bytes, CodePoints& out, CodePoints* offsets = nullptr);
// Decodes until the first malformed or incomplete sequence (overlong forms,
// surrogates and values above U+10FFFF are malformed) and stops there. True
// when the whole input was well-formed UTF-8.
bool decodeStrict(StringSlice bytes, CodePoints& out, CodePoints* offsets = nullptr);
// True when the whole input is well-formed UTF-8, by the rule of
// decodeStrict, without collecting the code points.
bool isValid(StringSlice bytes);
// Writes the UTF-8 form of `codePoint` to out[0..3] and returns its length;
// 0 (nothing written) above U+10FFFF. Surrogates are encoded as they are.
int encodeCodePoint(uint32_t codePoint, char* out);
// The concatenated encodings; values above U+10FFFF are dropped.
std::string encode(std::span<const uint32_t> codePoints);
// The character covering byte `offset`: (length, 0) at or past the end.
Span characterSpanAt(StringSlice bytes, uint64_t offset);

}  // namespace Utf8

}  // namespace ZVT
