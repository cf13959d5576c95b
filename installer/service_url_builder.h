// The URLs of the web services the installer talks to, composed from the
// host of the configured base URL (as a rule a "www." host) and fixed path
// templates. Every input yields a URL; an empty base host gives a URL with
// an empty host, which the request then fails on.
#pragma once

#include <string>

#include "base/runtime/string_slice.h"

class ServiceUrlBuilder {
 public:
  // The two forms of the API-key URLs. Both give https: the key must not
  // travel in the clear.
  enum class ApiKeyForm { kHttp, kHttps };

  // https://<settings host>/v2/settings/application/<group>, followed by
  // /bucket/<channel> when the process channel (GlobalState::getChannelAsSet)
  // is not blank; "production" too gets the bucket segment.
  static std::string settingsUrl(ZVT::StringSlice baseHost, ZVT::StringSlice group);
  // https://<settings host>/v2/client-version/<name>, followed by
  // /channel/<channel> unless the channel is the production one (blank or
  // "production").
  static std::string clientVersionUrl(ZVT::StringSlice baseHost, ZVT::StringSlice clientName,
                                      ZVT::StringSlice channel);
  // https://<API host of the base domain>/deferred-deep-link/token-api/redeem-token
  static std::string redeemTokenUrl();
  // https://<counters API host>/v1.0/MultiIncrement/?apiKey=<key>
  static std::string multiIncrementUrl(ZVT::StringSlice baseHost, ZVT::StringSlice apiKey,
                                       ApiKeyForm form);
  // https://<version-compatibility API host>/GetCurrentClientVersionUpload/?apiKey=<key>
  static std::string clientVersionUploadUrl(ZVT::StringSlice baseHost, ZVT::StringSlice apiKey,
                                            ApiKeyForm form);
};
