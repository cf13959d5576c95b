/*
 * Keeps cookies in a map keyed by domain, path and name, and answers which of them a URL gets. A
 * store call decides admission for its whole batch before locking, because that step may load the
 * public-suffix list, then applies the admitted cookies in order under one hold of the lock. Reads
 * take the time first, lock, pick entries by match or expiry, sort them and hand out shared
 * pointers to the stored copies. A replacement swaps the pointer and leaves the old cookie
 * untouched, so results a caller already holds do not change under it.
 */
#include "net/cache/cookie_set.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/time.h"
#include "platform/psl_library.h"

ZVT_DECLARE_FLOG(Cookie)

namespace ZVT {
namespace {

int64_t systemUnixSeconds() { return Time::nowUnixSeconds(); }

// One flag for the process, not one per set, so several sets together log the missing list once;
// exchange lets a single thread win when two race.
std::atomic<bool> g_pslMissingLogged{false};

// RFC 6265 section 5.3, step 5: a Domain that is a public suffix would
// reach every site under it. An address has no suffix.
bool refusedForPublicSuffix(const Cookie& cookie) {
  // A host-only cookie reaches no other host, so a suffix host such as github.io may still keep
  // cookies for itself.
  if (cookie.hostOnly || isIpAddressHost(cookie.domain)) return false;
  const std::optional<bool> suffix = platform::isPublicSuffix(cookie.domain);
  if (!suffix.has_value()) {
    if (!g_pslMissingLogged.exchange(true)) {
      std::string error;
      // isPublicSuffix gives no reason when it has no answer; this call is made for the error text
      // that goes into the warning.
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

// Without a domain or name a cookie could not be matched or replaced.
bool admitted(const Cookie& cookie) {
  return !cookie.domain.empty() && !cookie.name.empty() && !refusedForPublicSuffix(cookie);
}

}  // namespace

CookieSet::CookieSet(const char* lockName) : mutex_(lockName), clock_(&systemUnixSeconds) {}

// The clock is an atomic pointer, so this needs no lock and may be called before mutex_ is taken.
int64_t CookieSet::now() const { return clock_.load(std::memory_order_acquire)(); }

void CookieSet::setClockForTesting(UnixClock clock) {
  // A null clock puts the system clock back.
  clock_.store(clock != nullptr ? clock : &systemUnixSeconds, std::memory_order_release);
}

// The caller must hold mutex_ and have passed the cookie through admitted(); neither is checked
// here.
CookieSet::Outcome CookieSet::storeLocked(const Cookie& given, int64_t now) {
  Id id{given.domain, given.path, given.name};
  const auto found = cookies_.find(id);
  if (given.isExpired(now)) {
    if (found == cookies_.end()) return Outcome::kExpired;
    cookies_.erase(found);
    return Outcome::kRemoved;
  }
  // The set keeps its own copy: the caller may change its cookie later.
  auto copy = std::make_shared<Cookie>(given);
  if (found != cookies_.end()) {
    // A replaced cookie keeps its creation order (section 5.3, step 11).
    found->second.cookie = std::move(copy);
    // The sequence stays as it was: with id at 0 and late at 1, storing id again leaves it ahead
    // of late among equal paths.
    return Outcome::kStored;
  }
  if (cookies_.size() >= kMaxCookies) {
    // Expired cookies are swept only here, when a new identity meets a full set; until then they
    // stay in the map, and reads filter them out by time.
    for (auto it = cookies_.begin(); it != cookies_.end();)
      it = it->second.cookie->isExpired(now) ? cookies_.erase(it) : std::next(it);
    if (cookies_.size() >= kMaxCookies) return Outcome::kRefused;
  }
  // A sequence number is used up only by a new identity, which keeps the numbers unique and in
  // creation order.
  cookies_.emplace(std::move(id), Stored{std::move(copy), nextSequence_++});
  return Outcome::kStored;
}

std::vector<CookieSet::Outcome> CookieSet::store(std::span<const Cookie* const> cookies) {
  // Admission first, outside the lock: the suffix list may be loaded now.
  std::vector<Outcome> outcomes(cookies.size(), Outcome::kRefused);
  // Outcomes start as kRefused, so null and unadmitted entries need no further handling; only the
  // admitted ones are overwritten below.
  std::vector<bool> admit(cookies.size());
  for (size_t i = 0; i < cookies.size(); ++i)
    admit[i] = cookies[i] != nullptr && admitted(*cookies[i]);
  const int64_t time = now();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (size_t i = 0; i < cookies.size(); ++i)
    if (admit[i]) outcomes[i] = storeLocked(*cookies[i], time);
  return outcomes;
}

CookieSet::Outcome CookieSet::store(const Cookie& cookie) {
  const Cookie* const one[] = {&cookie};
  return store(std::span<const Cookie* const>(one)).front();
}

// The iterators point into cookies_, so they hold only while the caller keeps mutex_ locked.
std::vector<CookieSet::Map::const_iterator> CookieSet::matchingLocked(std::string_view url,
                                                                      int64_t time) const {
  std::vector<Map::const_iterator> found;
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it)
    if (it->second.cookie->matches(url, time)) found.push_back(it);
  // RFC 6265 section 5.4, step 2: longer paths first, then older cookies.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const size_t pathA = a->second.cookie->path.size();
    const size_t pathB = b->second.cookie->path.size();
    // Paths /dir/sub, /dir and / sort in that order by length; the unique sequence settles ties,
    // so the result is fixed although std::sort is not stable.
    if (pathA != pathB) return pathA > pathB;
    return a->second.sequence < b->second.sequence;
  });
  return found;
}

std::vector<Cookie::Ptr> CookieSet::matching(std::string_view url) const {
  const int64_t time = now();
  std::vector<Cookie::Ptr> cookies;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : matchingLocked(url, time)) cookies.push_back(entry->second.cookie);
  return cookies;
}

std::vector<Cookie::Ptr> CookieSet::snapshot() const {
  const int64_t time = now();
  // Raw pointers to map entries, used only under the lock taken below.
  std::vector<const Stored*> live;
  std::vector<Cookie::Ptr> cookies;
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& [id, stored] : cookies_)
    if (!stored.cookie->isExpired(time)) live.push_back(&stored);
  std::sort(live.begin(), live.end(),
            [](const Stored* a, const Stored* b) { return a->sequence < b->sequence; });
  cookies.reserve(live.size());
  for (const Stored* stored : live) cookies.push_back(stored->cookie);
  return cookies;
}

// Returns right after the erase, which invalidates the iterator that the loop variable refers to.
bool CookieSet::eraseFirstMatching(std::string_view url, std::string_view name) {
  const int64_t time = now();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : matchingLocked(url, time)) {
    if (entry->second.cookie->name != name) continue;
    cookies_.erase(entry);
    return true;
  }
  return false;
}

void CookieSet::clear() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  cookies_.clear();
}

size_t CookieSet::size() const {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Counts expired cookies that no sweep has dropped yet, so it can exceed the length of
  // snapshot().
  return cookies_.size();
}

std::string CookieSet::cookieHeader(const std::vector<Cookie::Ptr>& cookies) {
  std::string header;
  for (const Cookie::Ptr& cookie : cookies) {
    // After one cookie the text holds at least its equals sign, so an empty header reliably means
    // the first cookie. The pointers must not be null.
    if (!header.empty()) header += "; ";
    header += cookie->name;
    header += '=';
    header += cookie->value;
  }
  return header;
}

}  // namespace ZVT
