// ZVT::PlatformCookieStore: the process-wide cookie store that the platform
// cookie bridge (HttpCookieProtocol) keeps its cookies in. Linux has no
// shared cookie store of its own, so the process keeps one here: it takes
// Set-Cookie values for a URL, read as RFC 6265 reads them
// (Cookie::fromSetCookieHeader against that URL), and hands each URL the
// cookies that Cookie::matches sends it (domain, path at a segment
// boundary, Secure, expiry), longer paths first, then older cookies first,
// as the cookie jar orders them.
//
// The cookies are a CookieSet (net/cache/cookie_set.h), as the jar's are:
// kept by (domain, path, name), replaced and removed by identity, refused
// for a public-suffix Domain, bounded. Every operation may run on any
// thread: the set's lock guards the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/cache/cookie.h"
#include "net/cache/cookie_set.h"

namespace ZVT {

class PlatformCookieStore {
 public:
  // What an operation did: nothing to do (no cookie of that name), done,
  // or the Set-Cookie value held no cookie that could be read for the URL.
  enum Result : int32_t {
    kNothingToDo = 2,
    kDone = 3,
    kUnreadable = 4,
  };
  using UnixClock = CookieSet::UnixClock;
  static constexpr size_t kMaxCookies = CookieSet::kMaxCookies;

  PlatformCookieStore();
  PlatformCookieStore(const PlatformCookieStore&) = delete;
  PlatformCookieStore& operator=(const PlatformCookieStore&) = delete;

  // The process's store, made on first use and kept to the process's end.
  static PlatformCookieStore& instance();

  // Stores the cookie of one Set-Cookie value received from `url`: kDone,
  // also when the cookie was expired and removed its stored namesake;
  // kUnreadable when the value holds no cookie, the URL is not one, or the
  // cookie is refused for it (a Domain outside the URL's host or a public
  // suffix, Secure over plain HTTP) or beyond the bound.
  Result setCookie(std::string_view url, std::string_view setCookieValue);
  // The cookies a request to `url` carries, in the order they are sent.
  std::vector<Cookie::Ptr> cookiesFor(std::string_view url) const;
  // Their Cookie header value: "name=value" joined with "; "; empty when
  // there is none.
  std::string cookieHeader(std::string_view url) const;
  // The same form of every unexpired cookie, oldest first.
  std::string allCookiesHeader() const;
  // Removes the first cookie named `name` that `url` gets: kDone, or
  // kNothingToDo when there is none.
  Result deleteCookie(std::string_view url, std::string_view name);
  // Removes every cookie: kDone.
  Result deleteAll();
  size_t size() const;

  void setClockForTesting(UnixClock clock);

 private:
  CookieSet cookies_{"PlatformCookieStoreGuard"};
};

}  // namespace ZVT
