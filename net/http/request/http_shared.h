// The process-wide values that the HTTP facade and client put into requests:
// the identity of the running experience (game, place, universe, locale,
// player count, job signature), the requester, the access key, the proxied
// address, the matchmaking context, the user agent, and the CSRF and SVID
// tokens; plus a few small conveniences of the facade.
//
// The CSRF and SVID tokens have their own locks: the client's threads write
// the CSRF token while request set-up reads it. The other values have none;
// they are set at start-up, before requests are made. The access key lives
// in guarded pages of its own, away from the heap.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"

ZVT_DECLARE_DFFLAG(CookieStoreEnabledMac)
ZVT_DECLARE_FFLAG(CookieStoreMacStickyEnabled)

namespace ZVT::Http {

// Start empty (player count 0, no access key), except the requester
// ("Client") and the user agent ("Zorvat/Linux").
const std::string& getGameId();
void setGameId(StringSlice id);
const std::string& getPlaceId();
void setPlaceId(StringSlice id);
const std::string& getUniverseId();
void setUniverseId(StringSlice id);
const std::string& getInExperienceLocale();
void setInExperienceLocale(StringSlice locale);
int32_t getPlayerCount();
void setPlayerCount(int32_t count);
const std::string& getRequester();
void setRequester(StringSlice requester);
const std::string& getJobSignature();
void setJobSignature(StringSlice signature);
const std::string& getProxiedIp();
void setProxiedIp(StringSlice address);
const std::string& getMatchmakingContext();
void setMatchmakingContext(StringSlice context);
const std::string& getUserAgent();
void setUserAgent(StringSlice userAgent);

// The access key. Setting an empty key clears it; the pages of a replaced
// key are wiped before they are released.
bool hasAccessKey();
std::string getAccessKey();
void setAccessKey(StringSlice key);

// Copies, taken under their locks ("LastCsrfTokenGuard",
// "Http::svidJwtMutex"); empty when none.
std::string getCsrfToken();
void setCsrfToken(StringSlice token);
std::string getSvidToken();
void setSvidToken(StringSlice token);

// `url` with a leading "http://" (as written, lower case) made "https://";
// any other text unchanged.
std::string upgradeToHttps(StringSlice url);

// The flags are loaded and CookieStoreEnabledMac is on: then the value of
// CookieStoreMacStickyEnabled; else false.
bool isCookieStoreEnabled();

}  // namespace ZVT::Http
