#include "net/cache/cookie_jar.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/runtime/time.h"

namespace ZVT {
namespace {

int64_t systemUnixSeconds() { return Time::nowUnixSeconds(); }

}  // namespace

CookieJar::CookieJar() : Subsystem("CookieJar"), clock_(&systemUnixSeconds) {}

CookieJar::~CookieJar() = default;

int64_t CookieJar::now() const { return clock_.load(std::memory_order_acquire)(); }

void CookieJar::setClockForTesting(UnixClock clock) {
  clock_.store(clock != nullptr ? clock : &systemUnixSeconds, std::memory_order_release);
}

void CookieJar::dropExpiredLocked(int64_t now) {
  for (auto it = cookies_.begin(); it != cookies_.end();)
    it = it->second.cookie->isExpired(now) ? cookies_.erase(it) : std::next(it);
}

std::vector<Cookie::Ptr> CookieJar::matching(std::string_view url) const {
  const int64_t time = now();
  std::vector<std::pair<uint64_t, Cookie::Ptr>> found;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    for (const auto& [id, stored] : cookies_)
      if (stored.cookie->matches(url, time)) found.emplace_back(stored.sequence, stored.cookie);
  }
  // RFC 6265 section 5.4, step 2: longer paths first, then older cookies.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second->path.size() != b.second->path.size())
      return a.second->path.size() > b.second->path.size();
    return a.first < b.first;
  });
  std::vector<Cookie::Ptr> cookies;
  cookies.reserve(found.size());
  for (auto& entry : found) cookies.push_back(std::move(entry.second));
  return cookies;
}

std::string CookieJar::getCookieHeader(std::string_view url) const {
  std::string header;
  for (const Cookie::Ptr& cookie : matching(url)) {
    if (!header.empty()) header += "; ";
    header += cookie->name;
    header += '=';
    header += cookie->value;
  }
  return header;
}

std::string CookieJar::getCookieLines(std::string_view url) const {
  std::string lines;
  for (const Cookie::Ptr& cookie : matching(url)) {
    if (!lines.empty()) lines += "; ";
    lines += cookie->toCookieLine();
  }
  return lines;
}

void CookieJar::setCookies(const CookieMap& cookies) {
  std::vector<Cookie::Ptr> announced;
  {
    const int64_t time = now();
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    for (const auto& entry : cookies) {
      const Cookie::Ptr& given = entry.second;
      // Without a domain a cookie could not be matched to any request.
      if (given == nullptr || given->domain.empty() || given->name.empty()) continue;
      Id id{given->domain, given->path, given->name};
      const auto found = cookies_.find(id);
      if (given->isExpired(time)) {
        if (found != cookies_.end()) cookies_.erase(found);
        continue;
      }
      // The jar keeps its own copy: the caller may change its cookie later.
      auto copy = std::make_shared<Cookie>(*given);
      if (found != cookies_.end()) {
        const bool valueChanged = found->second.cookie->value != copy->value;
        // A replaced cookie keeps its creation order (section 5.3, step 11).
        found->second.cookie = copy;
        if (valueChanged) announced.push_back(std::move(copy));
        continue;
      }
      if (cookies_.size() >= kMaxCookies) dropExpiredLocked(time);
      if (cookies_.size() >= kMaxCookies) continue;
      cookies_.emplace(std::move(id), Stored{copy, nextSequence_++});
      announced.push_back(std::move(copy));
    }
  }
  for (const Cookie::Ptr& cookie : announced) changed_(cookie->name, cookie->value, cookie->url());
}

void CookieJar::forEachCookie(const TVQ::function<void(const Cookie&)>& fn) const {
  if (!fn) return;
  const int64_t time = now();
  std::vector<Cookie::Ptr> snapshot;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    snapshot.reserve(cookies_.size());
    for (const auto& [id, stored] : cookies_)
      if (!stored.cookie->isExpired(time)) snapshot.push_back(stored.cookie);
  }
  for (const Cookie::Ptr& cookie : snapshot) fn(*cookie);
}

size_t CookieJar::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return cookies_.size();
}

void CookieJar::clear() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  cookies_.clear();
}

}  // namespace ZVT
