#include "net/cache/platform_cookie_store.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/runtime/time.h"

namespace ZVT {
namespace {

int64_t platformStoreClock() { return Time::nowUnixSeconds(); }

void appendCookiePair(std::string& header, const Cookie& cookie) {
  if (!header.empty()) header += "; ";
  header += cookie.name;
  header += '=';
  header += cookie.value;
}

}  // namespace

PlatformCookieStore::PlatformCookieStore() : clock_(&platformStoreClock) {}

PlatformCookieStore& PlatformCookieStore::instance() {
  // Left for the exit: cookies may still be asked for by threads that run
  // while static objects go.
  static PlatformCookieStore* const store = new PlatformCookieStore();
  return *store;
}

int64_t PlatformCookieStore::now() const { return clock_.load(std::memory_order_acquire)(); }

void PlatformCookieStore::setClockForTesting(UnixClock clock) {
  clock_.store(clock != nullptr ? clock : &platformStoreClock, std::memory_order_release);
}

PlatformCookieStore::Result PlatformCookieStore::setCookie(std::string_view url,
                                                           std::string_view setCookieValue) {
  if (url.empty()) return kUnreadable;
  const int64_t time = now();
  auto [name, cookie] = Cookie::fromSetCookieHeader(setCookieValue, url, time);
  if (!cookie || cookie->domain.empty()) return kUnreadable;
  Id id{cookie->domain, cookie->path, cookie->name};
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  const auto found = cookies_.find(id);
  if (cookie->isExpired(time)) {
    if (found != cookies_.end()) cookies_.erase(found);
    return kDone;
  }
  if (found != cookies_.end()) {
    // A replaced cookie keeps its creation order (RFC 6265 section 5.3).
    found->second.cookie = std::move(cookie);
    return kDone;
  }
  if (cookies_.size() >= kMaxCookies) {
    for (auto it = cookies_.begin(); it != cookies_.end();)
      it = it->second.cookie->isExpired(time) ? cookies_.erase(it) : std::next(it);
    if (cookies_.size() >= kMaxCookies) return kUnreadable;
  }
  cookies_.emplace(std::move(id), Stored{std::move(cookie), nextSequence_++});
  return kDone;
}

std::vector<std::map<PlatformCookieStore::Id, PlatformCookieStore::Stored>::const_iterator>
PlatformCookieStore::matchingLocked(std::string_view url, int64_t time) const {
  std::vector<std::map<Id, Stored>::const_iterator> found;
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it)
    if (it->second.cookie->matches(url, time)) found.push_back(it);
  // RFC 6265 section 5.4, step 2: longer paths first, then older cookies.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const size_t pathA = a->second.cookie->path.size();
    const size_t pathB = b->second.cookie->path.size();
    if (pathA != pathB) return pathA > pathB;
    return a->second.sequence < b->second.sequence;
  });
  return found;
}

std::vector<Cookie::Ptr> PlatformCookieStore::cookiesFor(std::string_view url) const {
  const int64_t time = now();
  std::vector<Cookie::Ptr> cookies;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : matchingLocked(url, time))
    // A copy: the caller may change it, and the stored one may be replaced.
    cookies.push_back(std::make_shared<Cookie>(*entry->second.cookie));
  return cookies;
}

std::string PlatformCookieStore::cookieHeader(std::string_view url) const {
  const int64_t time = now();
  std::string header;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : matchingLocked(url, time))
    appendCookiePair(header, *entry->second.cookie);
  return header;
}

std::string PlatformCookieStore::allCookiesHeader() const {
  const int64_t time = now();
  std::vector<const Stored*> live;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& [id, stored] : cookies_)
    if (!stored.cookie->isExpired(time)) live.push_back(&stored);
  std::sort(live.begin(), live.end(),
            [](const Stored* a, const Stored* b) { return a->sequence < b->sequence; });
  std::string header;
  for (const Stored* stored : live) appendCookiePair(header, *stored->cookie);
  return header;
}

PlatformCookieStore::Result PlatformCookieStore::deleteCookie(std::string_view url,
                                                              std::string_view name) {
  const int64_t time = now();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : matchingLocked(url, time)) {
    if (entry->second.cookie->name != name) continue;
    cookies_.erase(entry);
    return kDone;
  }
  return kNothingToDo;
}

PlatformCookieStore::Result PlatformCookieStore::deleteAll() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  cookies_.clear();
  return kDone;
}

size_t PlatformCookieStore::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return cookies_.size();
}

}  // namespace ZVT
