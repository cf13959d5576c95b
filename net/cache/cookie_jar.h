// ZVT::CookieJar: the process's own cookie store, a service
// (Subsystem<CookieJar, true>::get acquires it). While `enabled` is set
// the HTTP client keeps the process's cookies here rather than in the
// transfer library: every Set-Cookie it receives is merged into the jar,
// the Cookie header of a request comes from the jar, and the jar's changes
// are mirrored into the library's store through `cookieChanged`. Nothing in
// these programs sets `enabled`.
//
// The cookies are a CookieSet (net/cache/cookie_set.h): kept by (domain,
// path, name), sent only to the URLs they match, and refused for a domain
// that is a public suffix.
//
// After a merge that stored, replaced or removed a cookie, `cookieChanged`
// is emitted for each cookie it removed (the expired cookie that removed
// it) and then for every cookie the jar holds, after the jar's lock is
// released (so a slot may use the jar). The persistent cookies (those with
// an expiry; session cookies end with the process) are then written as one
// netscape cookie text under "CookieCacheV3" through the local-storage
// handler when it is available, and loadPersistedCookies reads them back;
// on Linux no platform core is installed, so nothing persists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "net/cache/cookie.h"
#include "net/cache/cookie_set.h"

namespace ZVT {

class CookieJar : public Subsystem<CookieJar, true> {
 public:
  using CookieMap = ZVT::CookieMap;
  using UnixClock = int64_t (*)();
  static constexpr size_t kMaxCookies = CookieSet::kMaxCookies;
  // The local-storage item that holds the persistent cookies.
  static constexpr std::string_view kPersistedItem = "CookieCacheV3";

  CookieJar();
  ~CookieJar();

  // Emitted with each changed cookie (see above).
  Signal<Cookie> cookieChanged;
  // The HTTP client routes cookies through the jar while this is set; it
  // reads it without the jar's lock.
  std::atomic<bool> enabled{false};
  // Set by every merge and by a load that read cookies, never cleared.
  std::atomic<bool> populated{false};

  // The cookies for `url` as a Cookie header value: "name=value" joined
  // with "; ", longer paths first, then older cookies first.
  std::string getCookieHeader(std::string_view url) const;
  // The same cookies as netscape cookie strings (Cookie::toNetscapeString),
  // joined with "; ".
  std::string getNetscapeCookies(std::string_view url) const;

  // Merges each cookie (the map's keys are not read): an expired one
  // removes the stored cookie it replaces, and one without a domain or
  // name is refused. Sets `populated`, emits and persists as above.
  void setCookies(const CookieMap& cookies);
  // Reads the persisted item into the jar (expired and refused cookies
  // left out), without emitting. Returns `populated`.
  bool loadPersistedCookies();
  // Calls `fn` with every stored cookie that has not expired, on a copy of
  // the store taken under the lock (so `fn` may use the jar).
  void forEachCookie(const TVQ::function<void(const Cookie&)>& fn) const;
  size_t size() const;
  void clear();

  void setClockForTesting(UnixClock clock);

 private:
  void persist();

  // Its lock is the jar's: "CookieJar".
  CookieSet cookies_{"CookieJar"};
  // Keeps renders and writes of the persisted item in one order, so the
  // last write holds the latest state, without holding the set's lock
  // while the platform writes.
  TVQ::Mutex persistMutex_{"CookieJarPersist"};
};

}  // namespace ZVT
