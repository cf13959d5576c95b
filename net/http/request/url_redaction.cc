/*
 * Hides secret parts of URLs in two independent ways. The reporting form works on a parsed URL: it
 * scans the query in place for a key to hide, and only on a hit copies the pairs, overwrites
 * values and composes a new URL. The log form never parses: it cuts raw text into authority, path,
 * query and fragment, so malformed URLs are handled too. No state is shared between calls, and
 * results own their text.
 */
#include "net/http/request/url_redaction.h"

#include <algorithm>
#include <string_view>

#include "base/runtime/string_util.h"
#include "net/http/request/header_text.h"
#include "net/http/request/url_trust.h"

namespace ZVT::Http {

bool namesSecret(StringSlice key) {
  // "sig" has to match the whole key: as a searched word it would also hit "design".
  for (StringSlice exact :
       {StringSlice("apikey"), StringSlice("accesskey"), StringSlice("ticket"), StringSlice("sig")})
    if (equalsIgnoreCase(key, exact)) return true;
  // Lower-cased once, then searched for each word.
  char buffer[128];
  // Declared outside the branch because `lower` may point into it until the search ends; it is
  // sized only for keys over 128 bytes.
  std::string heap;
  char* lower = buffer;
  if (key.size() > sizeof buffer) {
    heap.resize(key.size());
    lower = heap.data();
  }
  for (uint64_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const std::string_view text(lower, key.size());
  for (std::string_view word : {"token", "password", "passwd", "secret", "key", "auth", "cookie",
                                "credential", "ticket", "signature", "jwt"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

namespace {

// The keys a CDN URL needs to address its content; every other value of a
// CDN URL is a signature or a grant.
bool isKeptCdnKey(StringSlice key) {
  return equalsIgnoreCase(key, "Expires") || equalsIgnoreCase(key, "encoding") ||
         equalsIgnoreCase(key, "version");
}

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority starts: after "scheme://", after a leading "//", else
// at 0. Text that only looks like a scheme ("host:8080/p",
// "user:pass@host") has no "//" after its colon and starts the authority.
uint64_t authorityStart(StringSlice url) {
  uint64_t i = 0;
  while (i < url.size() && isSchemeCharacter(url[i], i == 0)) ++i;
  if (i > 0 && url.substr(i, 3) == StringSlice("://")) return i + 3;
  if (url.startsWith("//")) return 2;
  return 0;
}

void appendRedactedQuery(std::string& shown, StringSlice query) {
  bool first = true;
  uint64_t start = 0;
  // `<=` gives a trailing "&" its last, empty stretch: "a=1&" has size 4, and the round at start 4
  // writes the "&" back.
  while (start <= query.size()) {
    uint64_t end = query.find('&', start);
    if (end == StringSlice::npos) end = query.size();
    const StringSlice stretch = query.substr(start, end - start);
    if (!first) shown.push_back('&');
    first = false;
    if (!stretch.empty()) {
      const uint64_t equals = stretch.find('=');
      // Only the first "=" splits, so "a=b=c" becomes "a=<redacted>".
      if (equals != StringSlice::npos) shown.append(stretch.data(), equals + 1);
      shown += kRedactionMark;
    }
    start = end + 1;
  }
}

// Whether any key of the query is to be redacted; read in place, since most
// URLs have nothing to hide and need no copy of their pairs.
bool hasRedactedKey(StringSlice query, bool cdn) {
  uint64_t start = 0;
  while (start < query.size()) {
    uint64_t end = query.find('&', start);
    if (end == StringSlice::npos) end = query.size();
    const StringSlice stretch = query.substr(start, end - start);
    start = end + 1;
    if (stretch.empty()) continue;
    // Without "=" the whole stretch counts as the key, so a bare "token" is a hit.
    const StringSlice key = stretch.substr(0, stretch.find('='));
    // Must stay the same test as in redactUrl's loop, or secrets would be skipped before that loop
    // runs.
    if (cdn ? !isKeptCdnKey(key) : namesSecret(key)) return true;
  }
  return false;
}

}  // namespace

std::string redactUrl(const Url& url) {
  if (!url.isHttp() && !url.isWebSocket()) return std::string();
  if (!url.hasQuery() || !url.isValid()) return std::string();
  const bool cdn = isCdnHost(url);
  if (!hasRedactedKey(url.query(), cdn)) return std::string();
  Url::QueryParameters pairs = Url::getQueryParameters(url, false);
  bool replaced = false;
  for (auto& [key, value] : pairs) {
    const bool secret = cdn ? !isKeptCdnKey(key) : namesSecret(key);
    if (!secret) continue;
    value = kRedactionMark;
    replaced = true;
  }
  if (!replaced) return std::string();
  std::string query;
  for (const auto& [key, value] : pairs) {
    // Works as a first-pair check because each pair adds at least its "=", even with an empty key.
    if (!query.empty()) query.push_back('&');
    query += key;
    query.push_back('=');
    query += value;
  }
  return Url::fromParts(url.scheme(), url.host(), url.path(), query, url.fragment()).toString();
}

std::string redactUrlForLog(StringSlice url, bool keepQuery) {
  const uint64_t start = authorityStart(url);
  // Without a delimiter the search gives npos, and min turns that into the end of the text.
  const uint64_t end = std::min<uint64_t>(url.findFirstOf("/?#", start), url.size());
  const StringSlice authority = url.substr(start, end - start);
  const uint64_t at = authority.rfind("@");
  std::string shown;
  // The extra 16 fits one mark with its "@"; further marks may make the string grow.
  shown.reserve(url.size() + 16);
  shown.append(url.data(), start);
  if (at != StringSlice::npos) {
    shown += kRedactionMark;
    shown.push_back('@');
    const StringSlice host = authority.substr(at + 1);
    shown.append(host.data(), host.size());
  } else {
    shown.append(authority.data(), authority.size());
  }
  const StringSlice rest = url.substr(end);
  if (keepQuery) {
    shown.append(rest.data(), rest.size());
    return shown;
  }
  // The fragment is cut off before "?" is sought, so in "/p#x?y=1" the "?" belongs to the fragment
  // and the result is "/p#<redacted>".
  const uint64_t hash = rest.find('#');
  const StringSlice beforeFragment = rest.substr(0, hash);
  const uint64_t question = beforeFragment.find('?');
  const StringSlice path = beforeFragment.substr(0, question);
  shown.append(path.data(), path.size());
  if (question != StringSlice::npos) {
    shown.push_back('?');
    appendRedactedQuery(shown, beforeFragment.substr(question + 1));
  }
  if (hash != StringSlice::npos) {
    shown.push_back('#');
    // A lone "#" hides nothing and gets no mark.
    if (hash + 1 < rest.size()) shown += kRedactionMark;
  }
  return shown;
}

std::string redactUrlForLog(const Url& url, bool keepQuery) {
  return redactUrlForLog(url.toString(), keepQuery);
}

}  // namespace ZVT::Http
