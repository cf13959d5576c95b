/*
 * Reads cookies from three text forms (a Set-Cookie value, netscape cookie strings, plain
 * "name=value" lists), decides which requests a cookie goes to, and writes cookies back as
 * netscape strings. The helpers at the top cut and check text without throwing on bad input: they
 * report it by a false, a -1 or a null. The readers store domains in lower case without the
 * leading dot and replace an empty path by "/", and Cookie::matches relies on both. An expiry of 0
 * means a session cookie throughout, so dates long past are stored as 1.
 */
#include "net/cache/cookie.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"

#include "base/runtime/date_time.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/url.h"
#include "net/http/request/header_text.h"

ZVT_FLOG(Cookie, 6, 3)

namespace ZVT {
namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// Limits the sum of name and value after trimming, not each of them; exactly 4096 bytes still
// pass.
constexpr size_t kMaxNameValueBytes = 4096;
// A longer attribute value makes fromSetCookieHeader skip that one attribute, not the whole
// cookie.
constexpr size_t kMaxAttributeBytes = 1024;
// Max-Age beyond this many seconds (some 34,000 years) counts as this many,
// so that adding it to a clock never overflows.
constexpr int64_t kMaxAgeLimit = int64_t{1} << 40;

constexpr std::string_view kBlanks = " \t";

// 9999-12-31 23:59:59 UTC.
constexpr int64_t kLastHttpDate = 253402300799;

// Tab counts as a control character, which keeps the tab-separated line intact. Where char is
// signed, a byte such as 0xC3 would be negative and compare below 0x20, so without the cast UTF-8
// text would be refused.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The URL's host without its port, lower case (brackets of an IPv6
// address kept). The URL's own host is lower-cased before its escapes are
// decoded, so "%44" would leave a capital.
std::string hostOf(const Url& url) { return toLowerAscii(url.hostName()); }

// The size test has to come first: with a longer suffix the unsigned subtraction would wrap and
// substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// RFC 6265 section 5.1.3.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && endsWith(host, domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIpAddressHost(host);
}

// RFC 6265 section 5.1.4: the request path's folder.
std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  // The last slash itself is dropped unless it is the only one: "/a/b" gives "/a", "/a/b/" gives
  // "/a/b", and "/a" gives "/".
  const size_t slash = requestPath.rfind('/');
  return slash == 0 ? std::string("/") : std::string(requestPath.substr(0, slash));
}

// A prefix counts only at a folder boundary: "/docs" covers "/docs" and "/docs/a" but not
// "/docsearch", while "/docs/" covers "/docs/a" but not "/docs". cookiePath must not be empty,
// because back() is undefined on an empty view.
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath.empty()) requestPath = "/";
  if (requestPath == cookiePath) return true;
  if (requestPath.size() <= cookiePath.size() ||
      requestPath.substr(0, cookiePath.size()) != cookiePath)
    return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// Unix seconds of a cookie date: the HTTP date, also with the dashes of
// the older "DD-Mon-YYYY" form. -1 when it does not parse.
int64_t parseCookieDate(std::string_view text) {
  text = trim(text, kBlanks);
  const int64_t seconds = Time::parseHttpDate(text);
  if (seconds >= 0) return seconds;
  // The dashes are replaced in a copy, and only after the text failed as it stood: "Sun,
  // 06-Nov-1994 08:49:37 GMT" becomes "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return Time::parseHttpDate(spaced);
}

// The signed seconds of a Max-Age value; false when the text is none.
bool parseMaxAge(std::string_view text, int64_t* seconds) {
  text = trim(text, kBlanks);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Tested after the sign is gone, so a lone "-" is refused as well. A "+" is no digit and fails
  // in the loop. On failure *seconds keeps its old value.
  if (text.empty()) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Clamping at every digit, not once at the end, keeps the product in range: value is at most
    // 2^40 before each step, so value * 10 + 9 stays far below the int64_t limit however many
    // digits follow.
    value = std::min(kMaxAgeLimit, value * 10 + (c - '0'));
  }
  *seconds = negative ? -value : value;
  return true;
}

bool isSecureScheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

// The result tells whether the field was readable; the flag itself goes to *value, which is left
// alone on failure. Only the exact upper-case words count.
bool flagField(std::string_view field, bool* value) {
  if (field == "TRUE") {
    *value = true;
    return true;
  }
  if (field == "FALSE") {
    *value = false;
    return true;
  }
  return false;
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One piece of a cookie list: a leading space dropped, cut at the first
// '=' into key and value.
std::pair<std::string_view, std::string_view> listPair(std::string_view piece) {
  // Only one space goes, and only the first '=' separates: " a=b=c" gives "a" and "b=c". A piece
  // without '=' becomes a key with an empty value.
  if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
  const size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return {piece, {}};
  return {piece.substr(0, equals), piece.substr(equals + 1)};
}

// The next piece of `text` up to a ';'; `text` keeps what follows it, and
// becomes empty when nothing does.
std::string_view nextListPiece(std::string_view& text) {
  // Without a ';' end is npos, which substr takes as "up to the end". A closing ';' yields no
  // extra empty piece, since the rest is then empty and the callers' loops stop; an empty piece
  // between two ';' is still returned.
  const size_t end = text.find(';');
  const std::string_view piece = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return piece;
}

// A cookie of a list or cookie string, or null when a control character
// or its domain would break its netscape string.
Cookie::Ptr listCookie(std::string_view domain, std::string_view name, std::string_view value,
                       std::string_view path, std::string_view expires) {
  if (hasControl(name) || hasControl(value) || hasControl(domain) || hasControl(path) ||
      hasControl(expires))
    return nullptr;
  // One leading dot is the subdomain mark; a second could not be read back.
  if (domain.substr(0, 2) == "..") return nullptr;
  // A relative or missing path widens to the whole host instead of refusing the cookie.
  if (path.empty() || path.front() != '/') path = "/";
  return std::make_shared<Cookie>(name, value, domain, path, expires, true, true, "", "", false,
                                  "");
}

// Whether the netscape cookie string is read into `cookie`.
bool readNetscapeString(std::string_view line, Cookie& cookie) {
  // May leave the cookie half filled when it returns false (httpOnly and secure are set before the
  // later checks), so the caller has to discard it then.
  if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
    cookie.httpOnly = true;
    line.remove_prefix(kHttpOnlyPrefix.size());
  }
  std::string_view fields[7];
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    // Checked before the store, so an eighth field ends the reading instead of running past the
    // array.
    if (count == 7) return false;
    fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Seven fields mean exactly six tabs. The value, the last field, may be empty; the name may not.
  if (count != 7 || fields[5].empty()) return false;
  bool includeSubdomains = false;
  if (!flagField(fields[1], &includeSubdomains) || !flagField(fields[3], &cookie.secure))
    return false;
  // from_chars would accept a leading minus, so the digits are checked first. A number too large
  // for int64_t passes this test and is then refused by the error code of from_chars.
  if (!isDigits(fields[4])) return false;
  const char* expiryEnd = fields[4].data() + fields[4].size();
  const auto [end, error] = std::from_chars(fields[4].data(), expiryEnd, cookie.expiry);
  if (error != std::errc() || end != expiryEnd) return false;
  std::string_view domain = fields[0];
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  // A second dot would be taken for the subdomain mark when written back.
  if (!domain.empty() && domain.front() == '.') return false;
  cookie.domain = toLowerAscii(domain);
  // The flag field alone decides this: a leading dot in the domain field is dropped above without
  // making the cookie shared.
  cookie.hostOnly = !includeSubdomains;
  cookie.path = fields[2].empty() ? std::string("/") : std::string(fields[2]);
  cookie.name = fields[5];
  cookie.value = fields[6];
  // A date past the year 9999 has no HTTP date form.
  if (cookie.expiry != 0 && cookie.expiry <= kLastHttpDate)
    cookie.expires = Time::formatHttpDate(cookie.expiry);
  return true;
}

}  // namespace

// The parameters share the members' names, so inside the initializers and the body a bare `domain`
// or `expires` is the argument, while `hostOnly` and `expiry` are members. For ".Example.com"
// hostOnly becomes false, the dot is cut from the argument, and the member receives "example.com".
Cookie::Cookie(std::string_view name, std::string_view value, std::string_view domain,
               std::string_view path, std::string_view expires, bool httpOnly, bool secure,
               std::string_view sameSite, std::string_view partitionKeySite, bool crossSite,
               std::string_view priority)
    : name(name),
      value(value),
      path(path.empty() ? std::string_view("/") : path),
      expires(expires),
      hostOnly(domain.empty() || domain.front() != '.'),
      secure(secure),
      httpOnly(httpOnly),
      sameSite(sameSite),
      partitionKeySite(partitionKeySite),
      crossSite(crossSite),
      priority(priority) {
  if (!hostOnly) domain.remove_prefix(1);
  this->domain = toLowerAscii(domain);
  if (!expires.empty()) {
    const int64_t date = parseCookieDate(expires);
    // 1 stands for "long past", since 0 is the session.
    if (date >= 0) expiry = std::max<int64_t>(date, 1);
  }
}

// With an empty request URL the host, Domain and Secure checks are all skipped, and the path falls
// back to "/" instead of the request's folder.
std::pair<std::string, Cookie::Ptr> Cookie::fromSetCookieHeader(std::string_view text) {
  return fromSetCookieHeader(text, {}, Time::nowUnixSeconds());
}

std::pair<std::string, Cookie::Ptr> Cookie::fromSetCookieHeader(std::string_view text,
                                                                std::string_view requestUrl) {
  return fromSetCookieHeader(text, requestUrl, Time::nowUnixSeconds());
}

// Works in three steps: the name and value before the first ';', then the attributes into locals
// in any order, then the decisions that need them together (expiry, Secure, domain, path). Domain
// and Path wait in locals because their meaning depends on the request. A refusal returns an empty
// name with a null cookie.
std::pair<std::string, Cookie::Ptr> Cookie::fromSetCookieHeader(std::string_view text,
                                                                std::string_view requestUrl,
                                                                int64_t now) {
  const size_t pairEnd = text.find(';');
  const std::string_view pair = text.substr(0, pairEnd);
  std::string_view attributes =
      pairEnd == std::string_view::npos ? std::string_view() : text.substr(pairEnd + 1);
  const size_t equals = pair.find('=');
  // A header without '=' is refused here, whereas listPair takes such text as a name.
  if (equals == std::string_view::npos) return {};
  const std::string_view name = trim(pair.substr(0, equals), kBlanks);
  const std::string_view value = trim(pair.substr(equals + 1), kBlanks);
  if (name.empty() || hasControl(name) || hasControl(value) ||
      name.size() + value.size() > kMaxNameValueBytes)
    return {};

  auto cookie = std::make_shared<Cookie>();
  cookie->name.assign(name);
  cookie->value.assign(value);

  std::string host;
  std::string requestPath;
  bool secureRequest = true;
  const bool known = !requestUrl.empty();
  if (known) {
    const Url url{StringSlice(requestUrl)};
    host = hostOf(url);
    // Empty labels would never survive the cookie's line: its leading dot
    // is the subdomain mark there.
    if (host.empty() || host.front() == '.' || host.find("..") != std::string::npos ||
        hasControl(host) || !url.isValid())
      return {};
    requestPath = url.path();
    secureRequest = isSecureScheme(url.scheme());
  }

  std::string domainAttribute;
  std::string pathAttribute;
  // Both lifetimes are collected first, so their order in the header does not matter. With now =
  // 1000, Max-Age=60 gives expiry 1060 and Max-Age=0 gives 1, whatever Expires says.
  bool haveMaxAge = false;
  int64_t maxAge = 0;
  int64_t expires = -1;
  while (!attributes.empty()) {
    const size_t end = attributes.find(';');
    const std::string_view item = attributes.substr(0, end);
    attributes = end == std::string_view::npos ? std::string_view() : attributes.substr(end + 1);
    const size_t itemEquals = item.find('=');
    // For an item without '=' itemEquals is npos and the whole item is the key, which is how bare
    // marks such as Secure are recognised. Unknown keys fall through all the comparisons and are
    // ignored.
    const std::string_view key = trim(item.substr(0, itemEquals), kBlanks);
    const std::string_view argument =
        itemEquals == std::string_view::npos
            ? std::string_view()
            : std::string_view(trim(item.substr(itemEquals + 1), kBlanks));
    if (argument.size() > kMaxAttributeBytes) continue;
    if (equalsIgnoreCase(key, "Domain")) {
      std::string_view domain = argument;
      if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (hasControl(domain) || domain.find_first_of(" ,") != std::string_view::npos ||
          (!domain.empty() && domain.front() == '.'))
        return {};
      // An empty Domain clears an earlier one, so a cookie with a known request falls back to
      // host-only.
      domainAttribute = toLowerAscii(domain);
    } else if (equalsIgnoreCase(key, "Path")) {
      if (!argument.empty() && argument.front() == '/' && !hasControl(argument))
        pathAttribute.assign(argument);
      else
        pathAttribute.clear();
    } else if (equalsIgnoreCase(key, "Max-Age")) {
      int64_t seconds = 0;
      // An unreadable Max-Age changes nothing: an earlier readable one, or else Expires, still
      // decides.
      if (parseMaxAge(argument, &seconds)) {
        haveMaxAge = true;
        maxAge = seconds;
      }
    } else if (equalsIgnoreCase(key, "Expires")) {
      if (hasControl(argument)) continue;
      cookie->expires.assign(argument);
      const int64_t date = parseCookieDate(argument);
      if (date >= 0) expires = date;
    } else if (equalsIgnoreCase(key, "Secure")) {
      cookie->secure = true;
    } else if (equalsIgnoreCase(key, "HttpOnly")) {
      cookie->httpOnly = true;
    } else if (equalsIgnoreCase(key, "SameSite")) {
      cookie->sameSite.assign(argument);
    } else if (equalsIgnoreCase(key, "PartitionKeySite")) {
      cookie->partitionKeySite.assign(argument);
    } else if (equalsIgnoreCase(key, "CrossSite")) {
      cookie->crossSite = true;
    } else if (equalsIgnoreCase(key, "Priority")) {
      cookie->priority.assign(argument);
    }
  }

  // Max-Age wins over Expires; 1 stands for "long past", since 0 is the
  // session.
  if (haveMaxAge)
    cookie->expiry = maxAge <= 0 ? 1 : now + maxAge;
  else if (expires >= 0)
    cookie->expiry = std::max<int64_t>(expires, 1);

  if (known) {
    // Can only be checked after the loop, because Secure may be the last attribute.
    if (cookie->secure && !secureRequest) return {};
    if (domainAttribute.empty()) {
      cookie->domain = host;
      cookie->hostOnly = true;
    } else if (domainAttribute == host) {
      // Naming the host itself is accepted even for a single label such as "localhost", so this
      // case must come before the rule that asks for a dot. It differs from leaving Domain out:
      // the cookie now reaches subdomains too.
      cookie->domain = host;
      cookie->hostOnly = false;
    } else if (domainMatches(host, domainAttribute) &&
               domainAttribute.find('.') != std::string::npos) {
      // A single label (a top-level domain) would reach every site under it.
      cookie->domain = domainAttribute;
      cookie->hostOnly = false;
    } else {
      return {};
    }
    cookie->path = pathAttribute.empty() ? defaultPath(requestPath) : pathAttribute;
  } else {
    cookie->domain = domainAttribute;
    cookie->hostOnly = domainAttribute.empty();
    cookie->path = pathAttribute.empty() ? std::string("/") : pathAttribute;
  }
  return {cookie->name, cookie};
}

// All conditions must hold: a domain, not expired, a known scheme, a secure scheme for a Secure
// cookie, then host and path. The port plays no part, and sameSite, crossSite and partitionKeySite
// are not consulted.
bool Cookie::matches(std::string_view url, int64_t now) const {
  if (domain.empty() || isExpired(now)) return false;
  const Url parsed{StringSlice(url)};
  const std::string& scheme = parsed.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  if (!parsed.isValid()) return false;
  if (secure && !isSecureScheme(scheme)) return false;
  const std::string host = hostOf(parsed);
  if (hostOnly ? host != domain : !domainMatches(host, domain)) return false;
  return pathMatches(parsed.path(), path);
}

std::string Cookie::url() const { return (secure ? "https://" : "http://") + domain + path; }

// The counterpart of readNetscapeString. The form has no place for sameSite, partitionKeySite,
// crossSite or priority, so these are lost on a round trip, and the expires text is rebuilt from
// the expiry.
std::string Cookie::toNetscapeString(const Cookie& cookie) {
  std::string line;
  // The 50 covers everything but the four texts: 10 for the prefix, 1 for the dot, 14 for the two
  // flags with their tabs, up to 20 for the expiry and 2 for the last tabs, 47 in all.
  line.reserve(cookie.domain.size() + cookie.path.size() + cookie.name.size() +
               cookie.value.size() + 50);
  if (cookie.httpOnly) line += kHttpOnlyPrefix;
  if (!cookie.hostOnly) line += '.';
  line += cookie.domain;
  line += cookie.hostOnly ? "\tFALSE\t" : "\tTRUE\t";
  line += cookie.path;
  line += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(cookie.expiry);
  line += '\t';
  line += cookie.name;
  line += '\t';
  line += cookie.value;
  return line;
}

Cookie::Ptr Cookie::fromNetscapeString(std::string_view line) {
  auto cookie = std::make_shared<Cookie>();
  // Resetting the whole cookie removes whatever was read before the failure, so the empty name
  // reliably marks a bad string. The pointer itself is never null.
  if (!readNetscapeString(line, *cookie)) *cookie = Cookie();
  return cookie;
}

void Cookie::parseNetscapeCookies(std::string_view text,
                                  const std::function<void(Ptr cookie)>& take) {
  while (!text.empty()) {
    // Names and values hold no control character or ';', so "; " only
    // ever separates strings.
    const size_t end = text.find("; ");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (line.empty()) continue;
    Ptr cookie;
    try {
      cookie = fromNetscapeString(line);
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception, so it needs its own handler first; otherwise
      // running out of memory would be logged as a malformed string and the cookie dropped.
      throw;
    } catch (const std::exception& error) {
      FLOG_FMT(FLog::Cookie, FLog::LogSeverity::Error,
               "[FLog::Cookie] Exception parsing netscape cookie string: {}", error.what());
      continue;
    }
    if (cookie->name.empty()) {
      // The value may be a secret: show only how much there was.
      FLOG_FMT(FLog::Cookie, FLog::LogSeverity::Error,
               "[FLog::Cookie] Malformed netscape cookie string: {} bytes, {} tabs", line.size(),
               std::count(line.begin(), line.end(), '\t'));
      continue;
    }
    // Called outside the try block, so an exception from the callback reaches the caller and is
    // not mistaken for a parsing error.
    take(std::move(cookie));
  }
}

void Cookie::parseNetscapeCookies(std::string_view text, CookieMap& map) {
  parseNetscapeCookies(text, [&map](Ptr cookie) {
    std::string name = cookie->name;
    map[std::move(name)] = std::move(cookie);
  });
}

std::string Cookie::toNetscapeCookies(const CookieMap& map) {
  std::string text;
  for (const auto& entry : map) {
    if (!entry.value) continue;
    // Testing the text rather than a position means a skipped null entry leaves no stray
    // separator.
    if (!text.empty()) text += "; ";
    text += toNetscapeString(*entry.value);
  }
  return text;
}

std::string Cookie::toNetscapeCookies(const std::vector<Ptr>& cookies) {
  std::string text;
  for (const Ptr& cookie : cookies) {
    if (!cookie) continue;
    if (!text.empty()) text += "; ";
    text += toNetscapeString(*cookie);
  }
  return text;
}

CookieMap Cookie::fromCookieList(std::string_view domain, std::string_view text) {
  CookieMap map;
  while (!text.empty()) {
    const auto [name, value] = listPair(nextListPiece(text));
    Ptr cookie = listCookie(domain, name, value, "/", "");
    // A refused pair leaves an earlier cookie of the same name in the map.
    if (cookie) map[std::string(name)] = std::move(cookie);
  }
  return map;
}

CookieMap Cookie::fromCookieString(std::string_view domain, std::string_view text) {
  // Works on a copy of the view, because the whole text is needed again if it turns out to be a
  // cookie list.
  std::string_view rest = text;
  const auto [name, value] = listPair(nextListPiece(rest));
  bool seenExpires = false, seenDomain = false, seenPath = false;
  std::string_view expires, domainAttribute, path;
  // Stops once all three attributes were seen, so a repeated one wins only up to that point. Other
  // keys are passed over.
  while (!rest.empty() && !(seenExpires && seenDomain && seenPath)) {
    const auto [key, argument] = listPair(nextListPiece(rest));
    if (equalsIgnoreCase(key, "expires")) {
      seenExpires = true;
      expires = argument;
    } else if (equalsIgnoreCase(key, "domain")) {
      seenDomain = true;
      domainAttribute = argument;
    } else if (equalsIgnoreCase(key, "path")) {
      seenPath = true;
      path = argument;
    }
  }
  // "a=1; b=2" has none of the three and gives two cookies; "a=1; path=/x" gives one. A pair that
  // is merely named "path" therefore turns a list into a single cookie.
  if (!seenExpires && !seenDomain && !seenPath) return fromCookieList(domain, text);
  CookieMap map;
  Ptr cookie = listCookie(seenDomain ? domainAttribute : domain, name, value, path, expires);
  if (cookie) map[std::string(name)] = std::move(cookie);
  return map;
}

bool isIpAddressHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  // One trailing dot is dropped, so "127.0.0.1." counts as an address. Only the last label is
  // examined: "10.1" is an address, "1.example" is not, and an empty host is not either.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !last.empty() &&
         std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace ZVT
