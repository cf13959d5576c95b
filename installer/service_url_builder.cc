#include "installer/service_url_builder.h"

#include <string_view>

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/string_util.h"
#include "base/runtime/url.h"

namespace {

using ZVT::StringSlice;
using ZVT::Url;

// scheme "://" host path ["?" query]. Composed as text rather than through
// Url::fromParts: its normalisation turns escapes of unreserved bytes back
// into the bytes and drops "." segments, which would undo the strict
// encoding of the segments (a group "." must stay "%2E").
std::string compose(std::string_view host, std::string_view path, std::string_view query = {}) {
  std::string url = "https://";
  url += host;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

// Host names are compared without case, and the "www" label is found only
// in lower case.
std::string serviceHost(StringSlice baseHost, const char* label) {
  return Url::replaceWwwLabel(ZVT::toLowerAscii(baseHost), label);
}

std::string apiKeyQuery(StringSlice apiKey) { return "apiKey=" + Url::encodeStrict(apiKey); }

}  // namespace

std::string ServiceUrlBuilder::settingsUrl(StringSlice baseHost, StringSlice group) {
  std::string path = "/v2/settings/application/" + Url::encodeStrict(group);
  if (!ZVT::GlobalState::isChannelBlank()) {
    path += "/bucket/";
    path += Url::encodeStrict(ZVT::GlobalState::getChannelAsSet());
  }
  return compose(serviceHost(baseHost, ZVT::ServiceUrlDefaults::kInstallerSettingsHostLabel), path);
}

std::string ServiceUrlBuilder::clientVersionUrl(StringSlice baseHost, StringSlice clientName,
                                                StringSlice channel) {
  std::string path = "/v2/client-version/" + Url::encodeStrict(clientName);
  if (!ZVT::GlobalState::isProductionChannel(channel)) {
    path += "/channel/";
    path += Url::encodeStrict(channel);
  }
  return compose(serviceHost(baseHost, ZVT::ServiceUrlDefaults::kInstallerSettingsHostLabel), path);
}

std::string ServiceUrlBuilder::redeemTokenUrl() {
  return compose(ZVT::ServiceUrls::apis(), "/deferred-deep-link/token-api/redeem-token");
}

std::string ServiceUrlBuilder::multiIncrementUrl(StringSlice baseHost, StringSlice apiKey,
                                                 ApiKeyForm /*form: both are https*/) {
  return compose(serviceHost(baseHost, ZVT::ServiceUrlDefaults::kInstallerCountersApiHostLabel),
                 "/v1.0/MultiIncrement/", apiKeyQuery(apiKey));
}

std::string ServiceUrlBuilder::clientVersionUploadUrl(StringSlice baseHost, StringSlice apiKey,
                                                      ApiKeyForm /*form: both are https*/) {
  return compose(
      serviceHost(baseHost, ZVT::ServiceUrlDefaults::kInstallerVersionCompatibilityApiHostLabel),
      "/GetCurrentClientVersionUpload/", apiKeyQuery(apiKey));
}
