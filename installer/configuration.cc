/*
 * Gathers the installer's launch settings from the Info.plist lookup and the command line, then
 * uses them to make its service requests. The delegating constructor supplies the real sources,
 * and the other does all the reading. It hands the base URL and then the chosen channel to the
 * process-global state, so a later instance overwrites what an earlier one set there. The two
 * requests block the calling thread on the shared session and report failure by return value. The
 * URL of the last settings fetch is the one member here guarded by a mutex.
 */
#include "installer/configuration.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "analytics/telemetry_information.h"
#include "base/flags/rollout.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/global_state.h"
#include "base/runtime/string_util.h"
#include "base/runtime/url.h"
#include "installer/app_storage.h"
#include "installer/channel_store.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/remote_session.h"
#include "installer/service_url_builder.h"
#include "installer/stable_hash_roll.h"
#include "platform/files/file_open.h"

#ifndef ZVT_SYSTEM_APPLICATIONS_FOLDER
#error "ZVT_SYSTEM_APPLICATIONS_FOLDER comes from the build (installer/CMakeLists.txt)"
#endif

namespace {

// The settings fetch's time-out per attempt, in seconds, and its cache
// policy (ignore local data).
constexpr double kFetchFlagsTimeoutSeconds = 30;
constexpr int kReloadIgnoringLocalCacheData = 1;

// The whole text as a non-negative decimal number; none otherwise.
std::optional<double> decimalNumber(std::string_view text) {
  // The whole trimmed text must be digits: "123456" gives 123456, while "", "12 34", "-5", "lots"
  // and a number too large for 64 bits give none.
  const std::string value = ZVT::trimAsciiBlanks(text).toString();
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return static_cast<double>(number);
}

std::vector<std::string> processArgumentsWithoutProgram() {
  const std::vector<std::string>& all = ArgumentDomain::processArguments();
  // An empty list would make begin() + 1 run past the end, so it is handled together with the list
  // that holds just the program.
  if (all.size() <= 1) return {};
  return std::vector<std::string>(all.begin() + 1, all.end());
}

}  // namespace

Configuration::Configuration(std::shared_ptr<RemoteSession> session)
    : Configuration(
          std::move(session),
          [](std::string_view key) { return MacUtil::getPlistValueForKey(key); },
          processArgumentsWithoutProgram()) {}

// The initializer list fills plist_ and arguments_ first, because plistValue() and
// getCommandLineArgFor() in the body read them.
Configuration::Configuration(std::shared_ptr<RemoteSession> session, PlistLookup plist,
                             const std::vector<std::string>& arguments)
    : remoteSession_(std::move(session)), plist_(std::move(plist)), arguments_(arguments) {
  baseServer_ = plistValue("BaseServer").value_or(std::string());
  ZVT::GlobalState::setBaseUrl(baseServer_);

  // The match is exact: an absent key or "hxn" gives false.
  isQarvo_ = plistValue("ApplicationFlavor") == "HXN";
  isAdminUser_ = ZVT::platform::isWritableFolder(systemApplicationsFolder());

  setZorvatChannel(selectAppChannel());

  // Counts named arguments with a value, so "-restarted" alone still leaves this true.
  isFirstInstall_ = arguments_.empty();
  background_.store(ZVT::equalsIgnoreCase(getCommandLineArgFor("background"), "true"));
  bgdTreatment_ = getCommandLineArgFor("BDTreatmentArg");
  const std::string target = plistValue("TargetBundleIdentifier").value_or(std::string());
  isVantry_ = target == kVantryIdentifier;
  isPlayer_ = target == kPlayerIdentifier;
  const std::string stage = ZVT::toLowerAscii(getCommandLineArgFor("stage"));
  // The text is lower-cased first so that "Finalize" is recognized; an unknown or empty stage
  // gives kInstallerStageAll.
  stage_ = parseInstallerStage(stage.data(), stage.size());
  // Searches the raw list, since a stand-alone option has no value and is not found in arguments_.
  for (const std::string& argument : arguments)
    if (argument == "-restarted") isRelaunched_ = true;
  systemTray_ = ZVT::equalsIgnoreCase(getCommandLineArgFor("systemtray"), "true");
}

std::string Configuration::getCommandLineArgFor(std::string_view name) const {
  // An argument that is absent and one given as "" both come back as ""; use arguments_.value()
  // where the difference matters.
  const std::optional<std::string> value = arguments_.value(name);
  return value ? ZVT::trimAsciiBlanks(*value).toString() : std::string();
}

std::string Configuration::selectAppChannel() {
  constexpr const char* kMethod = "Configuration::selectAppChannel";
  constexpr const char* kChannelKey = "ZorvatChannel";
  const std::string plistChannel = plistValue(kChannelKey).value_or(std::string());
  const std::string baseHost = ZVT::Url(plistValue("BaseServer").value_or(std::string())).host();
  // The preference is kept under the launcher's store whichever client is
  // installed: that is where the other programs of the system read it.
  constexpr bool kVantryStore = false;

  std::string channel;
  // Tested before trimming, so a plist value of blanks alone still wins over the command line and
  // gives production.
  if (!plistChannel.empty()) {
    channel = ZVT::trimAsciiBlanks(plistChannel).toString();
    logLine("INFO", kMethod, __LINE__,
            fmt::format("read {}={} from info.plist", kChannelKey, channel));
  } else if (const std::optional<std::string> argument = arguments_.value(kChannelKey)) {
    channel = ZVT::trimAsciiBlanks(*argument).toString();
    // The store gets the trimmed text with its case as typed; the lower-casing for this object
    // comes at the return.
    ChannelStore::save(kVantryStore, baseHost, channel);
    logLine("INFO", kMethod, __LINE__,
            fmt::format("read {}={} from command line", kChannelKey, channel));
  } else {
    // Overwrites a channel kept by an earlier run, which would otherwise stay in the store after a
    // production install.
    ChannelStore::save(kVantryStore, baseHost, std::string());
    logLine("INFO", kMethod, __LINE__,
            "Using production channel, and set local channel preference to production");
  }
  return ZVT::toLowerAscii(channel);
}

void Configuration::setZorvatChannel(std::string channel) {
  zorvatChannel_ = std::move(channel);
  // Passes the member because the parameter has just been moved from.
  ZVT::GlobalState::setChannel(zorvatChannel_);
}

std::string Configuration::fetchCdnHost() const {
  return plistValue("DefaultCdn").value_or(std::string());
}

double Configuration::getContentLength(const std::string& url) {
  const std::shared_ptr<UrlRequest> request =
      RemoteRequest::createDataRequest(url, std::string("HEAD"), std::nullopt);
  // Without a session the size is simply unknown, so a Configuration made with a null session can
  // still be asked.
  if (!request || !remoteSession_) return -1;
  std::shared_ptr<const HttpUrlResponse> response;
  std::optional<PlatformError> error;
  remoteSession_->synchronousRequest(request, &response, &error);
  if (error || !response) return -1;
  const std::optional<std::string> length = response->valueForHttpHeaderField("Content-Length");
  if (!length) return -1;
  return decimalNumber(*length).value_or(-1);
}

bool Configuration::fetchZorvatFlags(InstallerFlags& flags, const std::string& group,
                                     std::string* outUrlUsed,
                                     std::optional<PlatformError>* errorOut) {
  constexpr const char* kMethod = "Configuration::fetchZorvatFlags";
  const std::string url = ServiceUrlBuilder::settingsUrl(ZVT::Url(baseServer_).host(), group);
  {
    // The lock covers just the assignment, so flagUrlUsed() never waits for a running request.
    std::lock_guard<std::mutex> lock(flagUrlMutex_);
    flagUrlUsed_ = url;
  }
  // Set before the request, so the caller learns the URL of a failed fetch too.
  if (outUrlUsed != nullptr) *outUrlUsed = url;
  auto logFailure = [&](int line) {
    logLine("ERROR", kMethod, line,
            fmt::format("Failed to fetch flags. URL {} for channel {}", url,
                        ZVT::GlobalState::getChannel()));
  };

  std::optional<PlatformError> error;
  std::string body;
  if (remoteSession_) {
    body = remoteSession_->synchronousFetchData(url, kReloadIgnoringLocalCacheData,
                                                kFetchFlagsTimeoutSeconds, &error);
  } else {
    // A missing session becomes a transport error and takes the same failure path as a failed
    // request.
    error = PlatformError(kUrlErrorDomain, UrlErrorCode::kUnknown);
  }
  if (error) {
    // *errorOut is written on failure alone; a success leaves whatever the caller had in it.
    if (errorOut != nullptr) *errorOut = error;
    logFailure(__LINE__);
    return false;
  }

  // A body that is not valid UTF-8 becomes empty text, which the parser refuses, so it ends as the
  // 999 error below.
  const std::string text = asUTF8String(body.data(), body.size()).value_or(std::string());
  flags.parseApplicationSettings(text.data(), text.size());
  if (!flags.hasError()) {
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Succeed fetching flags. URL {} for channel {}", url,
                        ZVT::GlobalState::getChannel()));
    // Rollouts are applied after a good parse only; both failure paths return without touching
    // them.
    ZVT::StableHashRoll roll(ZVT::Analytics::getSessionId());
    FLog::applyStagedRollouts(roll);
    return true;
  }

  // Tells a web page, such as a sign-in page, from broken settings. The search is case-sensitive
  // and covers the whole text.
  const bool isHtml = text.find("<!DOCTYPE html>") != std::string::npos;
  if (errorOut != nullptr) {
    *errorOut = PlatformError(kFetchFlagsErrorDomain, kFetchFlagsParseErrorCode,
                              {{"Reason", fmt::format("Error: {}", flags.errorText())},
                               {"FlagIsHTML", isHtml ? "YES" : "NO"}});
  }
  logFailure(__LINE__);
  return false;
}

bool Configuration::isProgressiveDownloadTreatment() {
  const ZVT::BucketSettings settings =
      ZVT::parseBucketSettings(FString::MacProgressiveDownloadExperimentBucketSettings.value());
  return ZVT::getExperimentBucket(settings) != -1;
}

std::optional<std::string> Configuration::plistValue(std::string_view key) const {
  // Calling an empty std::function would throw, so a missing lookup counts as an absent key.
  if (!plist_) return std::nullopt;
  return plist_(key);
}

std::string Configuration::flagUrlUsed() const {
  std::lock_guard<std::mutex> lock(flagUrlMutex_);
  // Returns a copy made under the lock; a reference could be read while a fetch replaces the text.
  return flagUrlUsed_;
}

std::string Configuration::systemApplicationsFolder() { return ZVT_SYSTEM_APPLICATIONS_FOLDER; }

std::string Configuration::userApplicationsFolder() {
  return ZVT::FileSystem::getUserDirectory(false, ZVT::FileSystem::kUserDirectoryData,
                                           "Applications");
}
