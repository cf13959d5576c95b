/*
 * Turns Set-Cookie values into stored cookies and answers which of them a URL gets, as a header
 * string or as Cookie objects. One CookieSet does the matching, ordering and bounding, and this
 * class translates its outcomes into Result codes.
 */
#include "net/cache/platform_cookie_store.h"

#include <memory>
#include <utility>

namespace ZVT {

PlatformCookieStore::PlatformCookieStore() = default;

PlatformCookieStore& PlatformCookieStore::instance() {
  // Left for the exit: cookies may still be asked for by threads that run
  // while static objects go.
  static PlatformCookieStore* const store = new PlatformCookieStore();
  return *store;
}

void PlatformCookieStore::setClockForTesting(UnixClock clock) {
  cookies_.setClockForTesting(clock);
}

PlatformCookieStore::Result PlatformCookieStore::setCookie(std::string_view url,
                                                           std::string_view setCookieValue) {
  if (url.empty()) return kUnreadable;
  // Read with the set's own clock, so a clock put in for a test also governs how Max-Age and
  // Expires are read.
  auto [name, cookie] = Cookie::fromSetCookieHeader(setCookieValue, url, cookies_.now());
  if (!cookie) return kUnreadable;
  // Only a refusal is reported as kUnreadable; any other outcome counts as kDone.
  return cookies_.store(*cookie) == CookieSet::Outcome::kRefused ? kUnreadable : kDone;
}

std::vector<Cookie::Ptr> PlatformCookieStore::cookiesFor(std::string_view url) const {
  std::vector<Cookie::Ptr> cookies = cookies_.matching(url);
  // Copies: the caller may change them, and the stored ones stay as stored.
  for (Cookie::Ptr& cookie : cookies) cookie = std::make_shared<Cookie>(*cookie);
  return cookies;
}

std::string PlatformCookieStore::cookieHeader(std::string_view url) const {
  return CookieSet::cookieHeader(cookies_.matching(url));
}

std::string PlatformCookieStore::allCookiesHeader() const {
  return CookieSet::cookieHeader(cookies_.snapshot());
}

PlatformCookieStore::Result PlatformCookieStore::deleteCookie(std::string_view url,
                                                              std::string_view name) {
  return cookies_.eraseFirstMatching(url, name) ? kDone : kNothingToDo;
}

PlatformCookieStore::Result PlatformCookieStore::deleteAll() {
  cookies_.clear();
  return kDone;
}

size_t PlatformCookieStore::size() const { return cookies_.size(); }

}  // namespace ZVT
