/*
 * Holds one process-wide block of values for HTTP requests and the functions that read and replace
 * them. Each accessor goes through shared(), which builds the block on first use. Plain values are
 * handed out as references into the block, while the access key and the two tokens are handed out
 * as copies. Only the tokens are guarded by mutexes, one for each, so the plain values and the key
 * must be set before other threads read them.
 */
#include "net/http/request/http_shared.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/data/guarded_page_buffer.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/tvq_lock.h"
#include "platform/openssl_library.h"

ZVT_DFFLAG(CookieStoreEnabledMac, false)
ZVT_FFLAG(CookieStoreMacStickyEnabled, false)

namespace ZVT::Http {

namespace {

// One block for every shared value, made on first use and never destroyed:
// threads still sending during exit read it after static destruction began.
struct SharedValues {
  std::string gameId;
  std::string placeId;
  std::string universeId;
  std::string locale;
  int32_t playerCount = 0;
  std::string requester = "Client";
  std::string jobSignature;
  std::string proxiedIp;
  std::string matchmakingContext;
  std::string userAgent = "Zorvat/Linux";
  GuardedPageBuffer accessKey;

  // Two mutexes, so that work on one token never waits for the other. No function here holds both,
  // so they need no locking order.
  TVQ::Mutex csrfMutex{"LastCsrfTokenGuard"};
  std::string csrfToken;
  TVQ::Mutex svidMutex{"Http::svidJwtMutex"};
  std::string svidToken;
};

SharedValues& shared() {
  // The language runs this initialiser once even when several threads arrive together. The pointer
  // is never deleted, so references from the getters stay valid until the process ends.
  static SharedValues* values = new SharedValues();
  return *values;
}

}  // namespace

// The reference shows the live string: a later setGameId changes what an earlier caller sees. Copy
// it to keep the old value. The other getters that return a reference work the same way.
const std::string& getGameId() { return shared().gameId; }
void setGameId(StringSlice id) { shared().gameId = id.toString(); }
const std::string& getPlaceId() { return shared().placeId; }
void setPlaceId(StringSlice id) { shared().placeId = id.toString(); }
const std::string& getUniverseId() { return shared().universeId; }
void setUniverseId(StringSlice id) { shared().universeId = id.toString(); }
const std::string& getInExperienceLocale() { return shared().locale; }
void setInExperienceLocale(StringSlice locale) { shared().locale = locale.toString(); }
int32_t getPlayerCount() { return shared().playerCount; }
void setPlayerCount(int32_t count) { shared().playerCount = count; }
const std::string& getRequester() { return shared().requester; }
void setRequester(StringSlice requester) { shared().requester = requester.toString(); }
const std::string& getJobSignature() { return shared().jobSignature; }
void setJobSignature(StringSlice signature) { shared().jobSignature = signature.toString(); }
const std::string& getProxiedIp() { return shared().proxiedIp; }
void setProxiedIp(StringSlice address) { shared().proxiedIp = address.toString(); }
const std::string& getMatchmakingContext() { return shared().matchmakingContext; }
void setMatchmakingContext(StringSlice context) {
  shared().matchmakingContext = context.toString();
}
const std::string& getUserAgent() { return shared().userAgent; }
void setUserAgent(StringSlice userAgent) { shared().userAgent = userAgent.toString(); }

bool hasAccessKey() { return static_cast<bool>(shared().accessKey); }

std::string getAccessKey() {
  const GuardedPageBuffer& key = shared().accessKey;
  if (!key) return std::string();
  // Built from pointer and size, so a key with NUL bytes inside comes back whole.
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

void setAccessKey(StringSlice key) {
  // The new buffer is filled before the old one is touched, so `key` may even point into the
  // current key. For an empty key `next` stays empty, and moving it in clears the stored one.
  GuardedPageBuffer next;
  if (!key.empty()) {
    next = GuardedPageBuffer::create(key.size(), 1);
    std::memcpy(next.data(), key.data(), key.size());
  }
  GuardedPageBuffer& current = shared().accessKey;
  // This must come before the assignment, which gives up the old pages and with them the chance to
  // wipe them.
  if (current) platform::openSsl().OPENSSL_cleanse(current.data(), current.size());
  current = std::move(next);
}

std::string getCsrfToken() {
  SharedValues& values = shared();
  TVQ::UniqueLock<TVQ::Mutex> lock(values.csrfMutex);
  return values.csrfToken;
}

void setCsrfToken(StringSlice token) {
  // The copy is made before the lock is taken, and after the swap `next` holds the old token. It
  // is destroyed after `lock`, so the mutex is held for the swap alone.
  std::string next = token.toString();
  SharedValues& values = shared();
  TVQ::UniqueLock<TVQ::Mutex> lock(values.csrfMutex);
  values.csrfToken.swap(next);
}

std::string getSvidToken() {
  SharedValues& values = shared();
  TVQ::UniqueLock<TVQ::Mutex> lock(values.svidMutex);
  return values.svidToken;
}

void setSvidToken(StringSlice token) {
  std::string next = token.toString();
  SharedValues& values = shared();
  TVQ::UniqueLock<TVQ::Mutex> lock(values.svidMutex);
  values.svidToken.swap(next);
}

std::string upgradeToHttps(StringSlice url) {
  if (!url.startsWith("http://")) return url.toString();
  std::string out = "https://";
  const StringSlice rest = url.substr(7);
  out.append(rest.data(), rest.size());
  return out;
}

bool isCookieStoreEnabled() {
  return Flag::areFlagsLoaded() && DFFlag::CookieStoreEnabledMac &&
         FFlag::CookieStoreMacStickyEnabled;
}

}  // namespace ZVT::Http
