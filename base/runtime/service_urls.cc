/*
 * Builds service hosts from the current base domain and rewrites the "www" label of given URLs.
 * The domain is read from GlobalState on each call, so results follow a later change of the base
 * URL and are not cached here. Lookups that find nothing return an empty string.
 */
#include "base/runtime/service_urls.h"

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/url.h"

namespace ZVT {

std::string ServiceUrls::buildHost(StringSlice label) {
  const std::string& domain = GlobalState::getBaseDomain();
  // A domain without a leading dot, such as "localhost:8080", takes no label: "apislocalhost:8080"
  // would name another host.
  if (label.empty() || domain.empty() || domain[0] != '.') return domain;
  std::string host;
  host.reserve(label.size() + domain.size());
  host.append(label.data(), label.size());
  host += domain;
  return host;
}

// The header expands the same list into declarations, so a new entry there gains both its
// declaration and this definition.
#define ZVT_SERVICE(function, label) \
  std::string ServiceUrls::function() { return buildHost(label); }
#include "base/runtime/service_urls_list.inc"
#undef ZVT_SERVICE

bool ServiceUrls::isProductionDomain() {
  return GlobalState::getBaseDomain() == ServiceUrlDefaults::kProductionBaseDomain;
}

// The size test makes prefix and suffix meet exactly (4 + 13 = 17 for "apis.example.test");
// without it "apis.other.example.test" would match too.
bool ServiceUrls::isServiceHost(StringSlice host, StringSlice label) {
  const std::string& domain = GlobalState::getBaseDomain();
  return host.size() == label.size() + domain.size() && host.startsWith(label) &&
         host.endsWith(domain);
}

std::string ServiceUrls::getEnvironmentHost(StringSlice key) {
  for (const auto& entry : ServiceUrlDefaults::kEnvironmentHosts)
    if (key == StringSlice(entry.key)) return entry.host;
  return std::string();
}

// Production is not in this table, so it gives an empty key just as an unknown domain does.
std::string ServiceUrls::getEnvironmentKey() {
  const std::string& domain = GlobalState::getBaseDomain();
  for (const auto& entry : ServiceUrlDefaults::kEnvironmentDomains)
    if (domain == entry.baseDomain) return entry.key;
  return std::string();
}

std::string ServiceUrls::gamePersistenceUrl(StringSlice url, StringSlice path) {
  std::string out = Url::replaceWwwLabel(url, "gamepersistence");
  // The empty test comes first because back() on an empty string is undefined.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(path.data(), path.size());
  out.push_back('/');
  return out;
}

std::string ServiceUrls::assetGameUrl(StringSlice url, StringSlice path) {
  std::string out = Url::replaceWwwLabel(url, "assetgame");
  if (out.empty() || out.back() != '/') out.push_back('/');
  // The slash is already in place, so "/Game/Join" must lose its own; only this local slice is
  // shortened.
  if (!path.empty() && path[0] == '/') path.dropFront(1);
  out.append(path.data(), path.size());
  return out;
}

std::string ServiceUrls::assetGameBaseUrl(StringSlice url) {
  return Url::replaceWwwLabel(url, "assetgame");
}

std::string stripTrailingSlashes(StringSlice text) {
  // Testing end first stops "///" at 0 before the index could wrap.
  uint64_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  return std::string(text.data(), end);
}

}  // namespace ZVT
