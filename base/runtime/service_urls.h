// ZVT::ServiceUrls: the host name of each web service, composed from the base
// domain that GlobalState derives from the base URL ("apis" and
// ".example.test" give "apis.example.test"), the environment tables of the
// build (service_urls_defaults.h), and builders of a few service URLs that
// swap the "www" label of a URL for a service's.
#pragma once

#include <string>

#include "base/runtime/string_slice.h"

namespace ZVT {

class ServiceUrls {
 public:
  // `label` followed by the base domain when the base domain starts with
  // "."; otherwise (no label, no base domain yet, a bare host or a host with
  // a port) the base domain itself. A host name only: no scheme, no slash.
  static std::string buildHost(StringSlice label);

  // One builder per service, each buildHost of its label (apis() is
  // buildHost("apis"), ephemeralCountersApi() buildHost("ephemeralcounters.api")).
#define ZVT_SERVICE(function, label) static std::string function();
#include "base/runtime/service_urls_list.inc"
#undef ZVT_SERVICE

  // The base domain is the production one of the build.
  static bool isProductionDomain();
  // `host` is exactly `label` followed by the base domain (case-sensitive).
  static bool isServiceHost(StringSlice host, StringSlice label);
  // The web host of environment "0" to "6", or an empty text.
  static std::string getEnvironmentHost(StringSlice key);
  // The environment key of the current base domain, or an empty text.
  static std::string getEnvironmentKey();

  // `url` with its "www" label replaced by "gamepersistence", "/", `path`
  // and "/" (the first "/" only when the URL does not end in one).
  static std::string gamePersistenceUrl(StringSlice url, StringSlice path);
  // `url` with "assetgame" for its "www" label, "/" unless it ends in one,
  // and `path` without one leading "/".
  static std::string assetGameUrl(StringSlice url, StringSlice path);
  // `url` with "assetgame" for its "www" label.
  static std::string assetGameBaseUrl(StringSlice url);
};

// `text` without its trailing "/" characters.
std::string stripTrailingSlashes(StringSlice text);

}  // namespace ZVT
