// ZVT::CookieJar: the process's own cookie store, a service
// (Subsystem<CookieJar, true>::get acquires it). While `enabled` is set
// the HTTP client keeps the process's cookies here rather than in the
// transfer library: every Set-Cookie it receives is merged into the jar,
// the Cookie header of a request comes from the jar, and the jar's changes
// are mirrored into the library's store through `cookieChanged`. Nothing in
// these programs sets `enabled`.
//
// Cookies are kept by (domain, path, name), as RFC 6265 section 5.3 keeps
// them; a cookie goes only to the URLs it matches (domain, path, Secure,
// expiry). A cookie for a domain that is a public suffix ("com", "co.uk",
// "github.io": Debian's list, through platform/psl_library.h) would reach
// every site under it and is refused, logged without its value; when the
// list cannot be loaded nothing is refused, and the log says so once.
//
// After a merge that stored, replaced or removed a cookie, `cookieChanged`
// is emitted for each cookie it removed (the expired cookie that removed
// it) and then for every cookie the jar holds, after the jar's lock is
// released (so a slot may use the jar). The persistent cookies (those with
// an expiry; session cookies end with the process) are then written as one
// netscape cookie text under "CookieCacheV3" through the local-storage
// handler when it is available, and loadPersistedCookies reads them back;
// on Linux no platform core is installed, so nothing persists.
//
// At most kMaxCookies are kept: expired ones are dropped first, and a new
// cookie beyond the limit is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/runtime/signal.h"
#include "base/runtime/subsystem.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "net/cache/cookie.h"

namespace ZVT {

class CookieJar : public Subsystem<CookieJar, true> {
 public:
  using CookieMap = ZVT::CookieMap;
  using UnixClock = int64_t (*)();
  static constexpr size_t kMaxCookies = 3000;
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
  using Id = std::tuple<std::string, std::string, std::string>;  // domain, path, name
  struct Stored {
    Cookie::Ptr cookie;
    uint64_t sequence = 0;  // creation order
  };

  std::vector<Cookie::Ptr> matching(std::string_view url) const;
  // The unexpired cookies, oldest first.
  std::vector<Cookie::Ptr> snapshot(int64_t now) const;
  int64_t now() const;
  void dropExpiredLocked(int64_t now);
  // Stores one admitted cookie (a copy); true when the store changed. An
  // expired cookie removes its match, which goes to `removed`.
  bool storeLocked(const Cookie& given, int64_t now, std::vector<Cookie::Ptr>& removed);
  void persist();

  mutable TVQ::Mutex mutex_{"CookieJar"};
  std::map<Id, Stored> cookies_;
  uint64_t nextSequence_ = 0;
  std::atomic<UnixClock> clock_;
  // Keeps renders and writes of the persisted item in one order, so the
  // last write holds the latest state, without holding mutex_ while the
  // platform writes.
  TVQ::Mutex persistMutex_{"CookieJarPersist"};
};

}  // namespace ZVT
