#include "net/cache/cookie_jar.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "net/cache/local_storage_handler.h"
#include "platform/psl_library.h"

ZVT_DECLARE_FLOG(Cookie)

namespace ZVT {
namespace {

int64_t systemUnixSeconds() { return Time::nowUnixSeconds(); }

std::atomic<bool> g_pslMissingLogged{false};

// RFC 6265 section 5.3, step 5: a Domain that is a public suffix would
// reach every site under it. An address has no suffix.
bool refusedForPublicSuffix(const Cookie& cookie) {
  if (cookie.hostOnly || isIpAddressHost(cookie.domain)) return false;
  const std::optional<bool> suffix = platform::isPublicSuffix(cookie.domain);
  if (!suffix.has_value()) {
    if (!g_pslMissingLogged.exchange(true)) {
      std::string error;
      platform::publicSuffixList(&error);
      FLOG_FMT(FLog::Cookie, FLog::LogSeverity::Warning,
               "[FLog::Cookie] No public-suffix list ({}): cookie domains are not checked "
               "against it",
               error);
    }
    return false;
  }
  if (!*suffix) return false;
  FLOG_FMT(FLog::Cookie, FLog::LogSeverity::Warning,
           "[FLog::Cookie] Refused cookie {} for the public suffix {}", cookie.name, cookie.domain);
  return true;
}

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

std::vector<Cookie::Ptr> CookieJar::snapshot(int64_t now) const {
  std::vector<std::pair<uint64_t, Cookie::Ptr>> found;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    found.reserve(cookies_.size());
    for (const auto& [id, stored] : cookies_)
      if (!stored.cookie->isExpired(now)) found.emplace_back(stored.sequence, stored.cookie);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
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

std::string CookieJar::getNetscapeCookies(std::string_view url) const {
  return Cookie::toNetscapeCookies(matching(url));
}

bool CookieJar::storeLocked(const Cookie& given, int64_t now, std::vector<Cookie::Ptr>& removed) {
  Id id{given.domain, given.path, given.name};
  const auto found = cookies_.find(id);
  if (given.isExpired(now)) {
    if (found == cookies_.end()) return false;
    cookies_.erase(found);
    removed.push_back(std::make_shared<Cookie>(given));
    return true;
  }
  // The jar keeps its own copy: the caller may change its cookie later.
  auto copy = std::make_shared<Cookie>(given);
  if (found != cookies_.end()) {
    // A replaced cookie keeps its creation order (section 5.3, step 11).
    found->second.cookie = std::move(copy);
    return true;
  }
  if (cookies_.size() >= kMaxCookies) dropExpiredLocked(now);
  if (cookies_.size() >= kMaxCookies) return false;
  cookies_.emplace(std::move(id), Stored{std::move(copy), nextSequence_++});
  return true;
}

void CookieJar::setCookies(const CookieMap& cookies) {
  // Admission first, outside the lock: the suffix list may be loaded now.
  std::vector<const Cookie*> admitted;
  for (const auto& entry : cookies) {
    const Cookie* given = entry.value.get();
    // Without a domain a cookie could not be matched to any request.
    if (given == nullptr || given->domain.empty() || given->name.empty()) continue;
    if (refusedForPublicSuffix(*given)) continue;
    admitted.push_back(given);
  }
  const int64_t time = now();
  std::vector<Cookie::Ptr> removed;
  bool changed = false;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    for (const Cookie* given : admitted) changed |= storeLocked(*given, time, removed);
    populated.store(true, std::memory_order_release);
  }
  if (!changed) return;
  for (const Cookie::Ptr& cookie : removed) cookieChanged(*cookie);
  for (const Cookie::Ptr& cookie : snapshot(time)) cookieChanged(*cookie);
  persist();
}

void CookieJar::persist() {
  SubsystemHandle<ILocalStorageHandler> storage = ILocalStorageHandler::get();
  if (!storage || !storage->isAvailable()) return;
  TVQ::UniqueLock<TVQ::Mutex> order(persistMutex_);
  std::vector<Cookie::Ptr> persistent = snapshot(now());
  std::erase_if(persistent, [](const Cookie::Ptr& cookie) { return cookie->expiry == 0; });
  // A failed write leaves the cookies in memory; nothing to report.
  (void)storage->setItem(kPersistedItem, Cookie::toNetscapeCookies(persistent));
}

bool CookieJar::loadPersistedCookies() {
  SubsystemHandle<ILocalStorageHandler> storage = ILocalStorageHandler::get();
  if (!storage || !storage->isAvailable()) return populated.load(std::memory_order_acquire);
  const std::string text = storage->getItem(kPersistedItem);
  storage.reset();
  if (text.empty()) return populated.load(std::memory_order_acquire);
  std::vector<Cookie::Ptr> loaded;
  Cookie::parseNetscapeCookies(text, [&loaded](Cookie::Ptr cookie) {
    if (!refusedForPublicSuffix(*cookie)) loaded.push_back(std::move(cookie));
  });
  const int64_t time = now();
  std::vector<Cookie::Ptr> removed;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const Cookie::Ptr& cookie : loaded)
    if (!cookie->isExpired(time)) storeLocked(*cookie, time, removed);
  populated.store(true, std::memory_order_release);
  return true;
}

void CookieJar::forEachCookie(const TVQ::function<void(const Cookie&)>& fn) const {
  if (!fn) return;
  for (const Cookie::Ptr& cookie : snapshot(now())) fn(*cookie);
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
