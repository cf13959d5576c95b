/*
 * Puts a cookie store in front of two outlets: request headers built from the cookies that match a
 * URL, and a local-storage item that carries cookies across runs. Changes enter through
 * setCookies, which stores, announces and then persists; loadPersistedCookies fills the same store
 * from the item without announcing or writing back. The populated flag records that either of them
 * has stored cookies.
 */
#include "net/cache/cookie_jar.h"

#include <utility>
#include <vector>

#include "net/cache/local_storage_handler.h"

namespace ZVT {

CookieJar::CookieJar() : Subsystem("CookieJar") {}

CookieJar::~CookieJar() = default;

void CookieJar::setClockForTesting(UnixClock clock) { cookies_.setClockForTesting(clock); }

std::string CookieJar::getCookieHeader(std::string_view url) const {
  return CookieSet::cookieHeader(cookies_.matching(url));
}

std::string CookieJar::getNetscapeCookies(std::string_view url) const {
  return Cookie::toNetscapeCookies(cookies_.matching(url));
}

void CookieJar::setCookies(const CookieMap& cookies) {
  // Borrowed pointers, valid while the caller's map lives. Null entries are left out here, so
  // outcomes[i] belongs to given[i].
  std::vector<const Cookie*> given;
  given.reserve(cookies.size());
  for (const auto& entry : cookies)
    if (entry.value) given.push_back(entry.value.get());
  const std::vector<CookieSet::Outcome> outcomes = cookies_.store(given);
  populated.store(true, std::memory_order_release);
  bool changed = false;
  for (const CookieSet::Outcome outcome : outcomes)
    changed |= outcome == CookieSet::Outcome::kStored || outcome == CookieSet::Outcome::kRemoved;
  if (!changed) return;
  // Each removal is announced with the expired cookie that removed it.
  for (size_t i = 0; i < given.size(); ++i)
    if (outcomes[i] == CookieSet::Outcome::kRemoved) cookieChanged(*given[i]);
  // Announces every cookie now held, not just the changed ones, and after the removals.
  for (const Cookie::Ptr& cookie : cookies_.snapshot()) cookieChanged(*cookie);
  persist();
}

void CookieJar::persist() {
  SubsystemHandle<ILocalStorageHandler> storage = ILocalStorageHandler::get();
  if (!storage || !storage->isAvailable()) return;
  // Taken before the snapshot, so that snapshot and write form one step; otherwise a slower thread
  // could overwrite a newer list with its older one.
  TVQ::UniqueLock<TVQ::Mutex> order(persistMutex_);
  std::vector<Cookie::Ptr> persistent = cookies_.snapshot();
  // Session cookies end with the process and are not written.
  std::erase_if(persistent, [](const Cookie::Ptr& cookie) { return cookie->expiry == 0; });
  // A failed write leaves the cookies in memory; nothing to report.
  (void)storage->setItem(kPersistedItem, Cookie::toNetscapeCookies(persistent));
}

// True when stored text was found, even if no line of it was usable, or when the jar was populated
// before.
bool CookieJar::loadPersistedCookies() {
  SubsystemHandle<ILocalStorageHandler> storage = ILocalStorageHandler::get();
  if (!storage || !storage->isAvailable()) return populated.load(std::memory_order_acquire);
  const std::string text = storage->getItem(kPersistedItem);
  storage.reset();
  if (text.empty()) return populated.load(std::memory_order_acquire);
  const int64_t time = cookies_.now();
  std::vector<Cookie::Ptr> loaded;
  Cookie::parseNetscapeCookies(text, [&loaded, time](Cookie::Ptr cookie) {
    // An expired line has nothing to remove: it is left out.
    if (!cookie->isExpired(time)) loaded.push_back(std::move(cookie));
  });
  // `loaded` owns the cookies and has to outlive these plain pointers.
  std::vector<const Cookie*> given;
  given.reserve(loaded.size());
  for (const Cookie::Ptr& cookie : loaded) given.push_back(cookie.get());
  (void)cookies_.store(given);
  populated.store(true, std::memory_order_release);
  return true;
}

void CookieJar::forEachCookie(const TVQ::function<void(const Cookie&)>& fn) const {
  if (!fn) return;
  for (const Cookie::Ptr& cookie : cookies_.snapshot()) fn(*cookie);
}

size_t CookieJar::size() const { return cookies_.size(); }

// Empties only the store in memory: populated keeps its value, and nothing is announced or
// persisted here.
void CookieJar::clear() { cookies_.clear(); }

}  // namespace ZVT
