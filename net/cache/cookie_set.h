// ZVT::CookieSet: cookies kept by (domain, path, name), as RFC 6265
// section 5.3 keeps them, and handed to the URLs they match (domain, path
// at a segment boundary, Secure, expiry; Cookie::matches), longer paths
// first, then older cookies first (section 5.4). The cookie jar and the
// platform cookie bridge's store both keep their cookies in one.
//
// A stored cookie is a copy of the one given, never changed afterwards: a
// later cookie of the same identity replaces it and keeps its place in the
// creation order, and an expired one (Max-Age=0, an Expires in the past)
// removes it. A cookie without a domain or name is refused, and so is one
// whose Domain is a public suffix ("com", "co.uk", "github.io": Debian's
// list, through platform/psl_library.h), which would reach every site
// under it; the refusal is logged without the cookie's value, and when the
// list cannot be loaded nothing is refused and the log says so once. At
// most kMaxCookies are kept: expired ones are dropped first, and a new
// cookie beyond the bound is refused.
//
// Every operation may run on any thread: one lock guards the set, and no
// call made with it held leaves the set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "net/cache/cookie.h"

namespace ZVT {

class CookieSet {
 public:
  using UnixClock = int64_t (*)();
  static constexpr size_t kMaxCookies = 3000;

  // What storing one cookie did.
  enum class Outcome {
    kStored,   // added, or replaced the cookie of its identity
    kRemoved,  // expired, and removed the cookie of its identity
    kExpired,  // expired, with nothing of its identity to remove
    kRefused,  // no domain or name, a public-suffix Domain, or beyond the bound
  };

  // `lockName` names the set's lock (a text that outlives the set).
  explicit CookieSet(const char* lockName);
  CookieSet(const CookieSet&) = delete;
  CookieSet& operator=(const CookieSet&) = delete;

  // Stores copies of the cookies, in order, under one hold of the lock; the
  // outcome of each, in the same order.
  std::vector<Outcome> store(std::span<const Cookie* const> cookies);
  Outcome store(const Cookie& cookie);

  // The unexpired cookies that a request to `url` carries, in sending order.
  std::vector<Cookie::Ptr> matching(std::string_view url) const;
  // Every unexpired cookie, oldest first.
  std::vector<Cookie::Ptr> snapshot() const;
  // Removes the first cookie named `name` in `url`'s sending order; false
  // when there is none.
  bool eraseFirstMatching(std::string_view url, std::string_view name);
  void clear();
  size_t size() const;

  // The set's clock (Unix seconds), which decides expiry.
  int64_t now() const;
  void setClockForTesting(UnixClock clock);

  // "name=value" of each cookie, joined with "; ": a Cookie header value.
  static std::string cookieHeader(const std::vector<Cookie::Ptr>& cookies);

 private:
  using Id = std::tuple<std::string, std::string, std::string>;  // domain, path, name
  struct Stored {
    Cookie::Ptr cookie;
    uint64_t sequence = 0;  // creation order
  };
  using Map = std::map<Id, Stored>;

  Outcome storeLocked(const Cookie& given, int64_t now);
  std::vector<Map::const_iterator> matchingLocked(std::string_view url, int64_t now) const;

  mutable TVQ::Mutex mutex_;
  Map cookies_;
  uint64_t nextSequence_ = 0;
  std::atomic<UnixClock> clock_;
};

}  // namespace ZVT
