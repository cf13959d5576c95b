// ZVT::CookieJar: the process's own cookie store, a service
// (Subsystem<CookieJar, true>::get acquires it). When its own-management
// mark is set, the jar rather than the transfer library keeps the process's
// cookies, and the Cookie header of a request comes from here.
//
// Cookies are kept by (domain, path, name), as RFC 6265 section 5.3 keeps
// them; a cookie goes only to the URLs it matches (domain, path, Secure,
// expiry). Two bytes steer the HTTP client's bridge: with the bridge byte
// the client hands every Set-Cookie it receives to the jar and stores the
// jar's changes in the transfer library's store; with the copy byte it also
// copies every stored cookie there once. Every cookie stored or changed by
// setCookies is announced on the change signal with (name, value, the
// cookie's URL), after the jar's lock is released.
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
  using CookieMap = std::map<std::string, Cookie::Ptr>;
  using ChangeSignal = Signal<std::string, std::string, std::string>;
  using UnixClock = int64_t (*)();
  static constexpr size_t kMaxCookies = 3000;

  CookieJar();
  ~CookieJar();

  bool managesCookies() const { return ownManagement_.load(std::memory_order_acquire); }
  void setManagesCookies(bool own) { ownManagement_.store(own, std::memory_order_release); }
  bool bridgeEnabled() const { return bridge_.load(std::memory_order_acquire) != 0; }
  void setBridgeEnabled(bool on) { bridge_.store(on ? 1 : 0, std::memory_order_release); }
  bool copyEnabled() const { return copy_.load(std::memory_order_acquire) != 0; }
  void setCopyEnabled(bool on) { copy_.store(on ? 1 : 0, std::memory_order_release); }

  // The cookies for `url` as a Cookie header value: "name=value" joined
  // with "; ", longer paths first, then older cookies first.
  std::string getCookieHeader(std::string_view url) const;
  // The same cookies as cookie lines of the transfer library's form
  // (Cookie::toCookieLine), joined with "; ".
  std::string getCookieLines(std::string_view url) const;

  // Stores each cookie (the map's keys are not read); an expired one
  // removes the stored cookie it replaces, and one without a domain is
  // refused.
  void setCookies(const CookieMap& cookies);
  // Calls `fn` with every stored cookie that has not expired, on a copy of
  // the store taken under the lock (so `fn` may use the jar).
  void forEachCookie(const TVQ::function<void(const Cookie&)>& fn) const;
  size_t size() const;
  void clear();

  ChangeSignal& changeSignal() { return changed_; }

  void setClockForTesting(UnixClock clock);

 private:
  using Id = std::tuple<std::string, std::string, std::string>;  // domain, path, name
  struct Stored {
    Cookie::Ptr cookie;
    uint64_t sequence = 0;  // creation order
  };

  std::vector<Cookie::Ptr> matching(std::string_view url) const;
  int64_t now() const;
  void dropExpiredLocked(int64_t now);

  std::atomic<bool> ownManagement_{false};
  std::atomic<uint8_t> bridge_{0};
  std::atomic<uint8_t> copy_{0};
  mutable TVQ::Mutex mutex_{"CookieJarGuard"};
  std::map<Id, Stored> cookies_;
  uint64_t nextSequence_ = 0;
  std::atomic<UnixClock> clock_;
  ChangeSignal changed_;
};

}  // namespace ZVT
