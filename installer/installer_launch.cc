// The end of a successful install: the client's command line (the hand-off
// token from the disk image's download origin, its redemption, the options
// forwarded from the installer's own command line), the launch events, the
// launch itself and the exit.
//
// The hand-off token, the authentication ticket and the development
// environment's code are secrets: any local user can read a process's
// command line, so they travel on the client's descriptor 3 and its
// command line holds "fd:3" in their place. The origin URL, the redemption
// request and its answer are never logged.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/data/hash.h"
#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/runtime/main_bundle.h"
#include "base/runtime/redaction_mark.h"
#include "base/runtime/url.h"
#include "installer/argument_domain.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/reporter.h"
#include "installer/service_url_builder.h"
#include "platform/process/pipe.h"
#include "platform/process/process_spawn.h"
#include "platform/files/xattr.h"
#include "telemetry/events.h"

namespace {

namespace Telemetry = ZVT::Telemetry;

using LaunchEventConfig = Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>;
const LaunchEventConfig kLaunchBootstrapperEvent{
    {"MacVantryLaunchBootstrapper", "installer", nullptr}};
const LaunchEventConfig kAuthCodeEvent{{"MacVantryInstallerAuthCode", "default", nullptr}};
const LaunchEventConfig kPersonalizedTokenEvent{
    {"MacInstallerPersonalizedToken", "default", nullptr}};
const LaunchEventConfig kContinuationTokenEvent{
    {"MacInstallerContinuationToken", "default", nullptr}};

// The command-line value that sends the client to its descriptor 3.
constexpr const char* kDescriptorPlaceholder = "fd:3";

// Vantry's options copied from the installer's own command line.
constexpr std::array<std::string_view, 4> kForwardedOptions = {
    "-protocolString", "-launchIntentString", "-parentPid", "-parentSessionGuid"};

// The client's options whose value follows them ("-launchToTray" stands
// alone).
constexpr std::array<std::string_view, 13> kValueOptions = {
    "-firstLaunch",  "-isInstallerLaunch", "-protocolString", "-launchIntentString",
    "-parentPid",    "-parentSessionGuid", "-magicAuthCode",  "-personalizedToken",
    "-deeplink",     "-webBtid",           "-ticket",         "-downloadSource",
    "-launchContext"};
// Of those, the ones whose value comes from the download origin or the
// redemption answer, which anyone who can serve a page or a web answer
// chooses.
constexpr std::array<std::string_view, 7> kOutsideValueOptions = {
    "-magicAuthCode", "-personalizedToken", "-deeplink",     "-webBtid",
    "-ticket",        "-downloadSource",    "-launchContext"};
// Of those, the secrets.
constexpr std::array<std::string_view, 3> kSecretOptions = {"-personalizedToken", "-ticket",
                                                            "-magicAuthCode"};

// The redemption answer's members and the options they become; the launch
// context only with DeferredGameJoinEnabled.
struct AnswerOption {
  const char* member;
  const char* option;
};
constexpr AnswerOption kAnswerOptions[] = {
    {"LinkId", "-deeplink"},
    {"BTId", "-webBtid"},
    {"AuthTicket", "-ticket"},
    {"DownloadSource", "-downloadSource"},
};
constexpr AnswerOption kLaunchContextOption{"LaunchContext", "-launchContext"};

// An event of this launch about `product` ("player" or "vantry"): the
// system's fields, the product under `productField`, and the product as the
// event's target.
Telemetry::ZorvatTelemetryEvent productEvent(const LaunchEventConfig& config,
                                             std::string_view productField,
                                             std::string_view product) {
  Telemetry::ZorvatTelemetryEvent event(config);
  event.addOsFields();
  event.addField(productField, product);
  event.setEventTarget(product);
  return event;
}

template <size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// Percent-decodes one query component; "+" stays "+", as in the query
// items of a URL (a token may hold one). False for a malformed escape.
bool decodeQueryComponent(const std::string& component, std::string* out) {
  std::string escaped;
  escaped.reserve(component.size());
  for (const char c : component) {
    if (c == '+')
      escaped += "%2B";
    else
      escaped.push_back(c);
  }
  return ZVT::Url::decode(ZVT::StringSlice(escaped), *out);
}

}  // namespace

// --- Pure parts ----------------------------------------------------------------

bool Installer::isSafeHandOffValue(std::string_view value) {
  if (!value.empty() && value.front() == '-') return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Installer::HandOffArguments Installer::splitHandOffArguments(
    const std::vector<std::string>& arguments) {
  HandOffArguments out;
  for (size_t i = 0; i < arguments.size();) {
    const std::string& argument = arguments[i];
    if (!isOneOf(argument, kValueOptions)) {
      out.arguments.push_back(argument);
      ++i;
      continue;
    }
    const bool outside = isOneOf(argument, kOutsideValueOptions);
    if (i + 1 >= arguments.size()) {
      // An option without its value would take the next option the client
      // sees as one.
      if (outside)
        out.droppedOptions.push_back(argument);
      else
        out.arguments.push_back(argument);
      ++i;
      continue;
    }
    const std::string& value = arguments[i + 1];
    i += 2;
    if (outside && !isSafeHandOffValue(value)) {
      out.droppedOptions.push_back(argument);
      continue;
    }
    if (isOneOf(argument, kSecretOptions)) {
      std::string line = fmt::format("{} {}\n", argument, value);
      if (out.descriptorText.size() + line.size() > kHandOffTextLimit) {
        out.droppedOptions.push_back(argument);
        continue;
      }
      out.descriptorText += line;
      out.arguments.push_back(argument);
      out.arguments.emplace_back(kDescriptorPlaceholder);
      continue;
    }
    out.arguments.push_back(argument);
    out.arguments.push_back(value);
  }
  return out;
}

std::vector<std::string> Installer::forwardedVantryOptions(
    const std::vector<std::string>& processArguments) {
  std::vector<std::string> out;
  // The first argument is the program's path.
  for (size_t i = 1; i < processArguments.size();) {
    if (isOneOf(processArguments[i], kForwardedOptions) && i + 1 < processArguments.size()) {
      out.push_back(processArguments[i]);
      out.push_back(processArguments[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> Installer::queryValueOfUrl(const std::string& url,
                                                      const std::string& key) {
  const ZVT::Url parsed{ZVT::StringSlice(url)};
  if (parsed.isInvalid() || !parsed.hasQuery()) return std::nullopt;
  for (const auto& [rawName, rawValue] :
       ZVT::Url::parseQuery(ZVT::StringSlice(parsed.query()), false)) {
    std::string name;
    if (!decodeQueryComponent(rawName, &name)) return std::nullopt;
    if (name != key) continue;
    std::string value;
    if (!decodeQueryComponent(rawValue, &value) || value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> Installer::queryValueOfFileOrigin(const std::string& filePath,
                                                             const std::string& attributeName,
                                                             const std::string& queryKey) {
  const std::optional<std::string> bytes =
      ZVT::platform::readExtendedAttribute(filePath, attributeName.c_str());
  if (!bytes || bytes->empty()) return std::nullopt;
  // The attribute holds the URL's text, perhaps with a terminating zero.
  const std::optional<std::string> url = asUTF8String(bytes->data(), bytes->size());
  if (!url || url->empty()) return std::nullopt;
  return queryValueOfUrl(*url, queryKey);
}

std::optional<std::string> Installer::extractDMGPathFromMountInfo(
    const std::vector<ZVT::platform::MountEntry>& mounts, const std::string& bundlePath,
    const std::string& sysRoot) {
  constexpr const char* kMethod = "Installer::extractDMGPathFromMountInfo";
  const std::optional<ZVT::platform::MountEntry> mount =
      ZVT::platform::mountHolding(mounts, bundlePath);
  // The root file system is the system's own, never an image the installer
  // came on, even when it is a loop device.
  if (mount && mount->mountPoint != "/") {
    const std::string image = ZVT::platform::loopBackingFile(mount->source, sysRoot);
    if (!image.empty()) {
      logLine("INFO", kMethod, __LINE__, fmt::format("Found the mounted file path: {}", image));
      return image;
    }
  }
  logLine("INFO", kMethod, __LINE__,
          fmt::format("Could not find mounted DMG for volume: {}",
                      mount ? mount->mountPoint : bundlePath));
  return std::nullopt;
}

std::string Installer::sha1HexDigest(const std::string& text) {
  return ZVT::Crypto::sha1Hex(text.data(), text.size());
}

// --- Disk image and token ---------------------------------------------------------

std::optional<std::string> Installer::findDMGSourcePathForCurrentVolume() {
  std::vector<ZVT::platform::MountEntry> mounts;
  if (!ZVT::platform::readMountInfo(&mounts)) {
    logLine("INFO", "Installer::findDMGSourcePathForCurrentVolume", __LINE__,
            "Could not read the mount table");
    return std::nullopt;
  }
  return extractDMGPathFromMountInfo(mounts, ZVT::MainBundle::get().bundlePath);
}

std::optional<std::string> Installer::extractTokenFromAttributes(const std::string& attributeName) {
  return extractTokenFromAttributes(attributeName, isVantry() ? "code" : "token");
}

std::optional<std::string> Installer::extractTokenFromAttributes(const std::string& attributeName,
                                                                 const std::string& queryKey) {
  const std::optional<std::string> image = findDMGSourcePathForCurrentVolume();
  logLine("INFO", "Installer::extractTokenFromAttributes", __LINE__,
          fmt::format("Current file path of installer: {}", image.value_or("(null)")));
  if (!image) return std::nullopt;
  return queryValueOfFileOrigin(*image, attributeName, queryKey);
}

// --- Redemption ---------------------------------------------------------------------

std::optional<InstallerDictionary> Installer::redeemPersonalizedToken(const std::string& token) {
  constexpr const char* kMethod = "Installer::redeemPersonalizedToken";
  ZVT::json::Writer writer;
  writer.startObject();
  writer.keyValue("token", std::string_view(token));
  writer.keyValue("Group", std::string_view("deeplink"));
  writer.endObject();
  const std::string body = writer.toString();

  std::optional<PlatformError> error;
  const std::unique_ptr<ZVT::json::Document> answer = defaultSession_->synchronousFetchJson(
      ServiceUrlBuilder::redeemTokenUrl(), 1, 30, std::string("POST"), body, &error);
  if (!answer || error) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Error redeeming personalized token: {}",
                        error ? error->localizedDescription() : std::string("no answer")));
    return std::nullopt;
  }
  if (!answer->isObject()) {
    logLine("ERROR", kMethod, __LINE__,
            "Error redeeming personalized token: the answer is no JSON object");
    return std::nullopt;
  }
  InstallerDictionary out;
  for (auto member = answer->memberBegin(); member != answer->memberEnd(); ++member) {
    const ZVT::json::Value value = member->value();
    // Of a name given twice the first counts, as a lookup would find it.
    if (value.isString()) {
      out.emplace(member->name(), value.getString());
    } else if (value.isInt64()) {
      // An identifier of 64 bits would lose digits as a double.
      out.emplace(member->name(), fmt::format("{}", value.getInt64()));
    } else if (value.isUint64()) {
      out.emplace(member->name(), fmt::format("{}", value.getUint64()));
    } else if (value.isNumber()) {
      out.emplace(member->name(), value.getDouble());
    } else if (value.isBool()) {
      out.emplace(member->name(), value.getBool() ? 1.0 : 0.0);
    }
  }
  return out;
}

// --- Launch ---------------------------------------------------------------------------

void Installer::launchClientApp(const std::vector<std::string>& arguments) {
  constexpr const char* kMethod = "Installer::launchClientApp";
  const HandOffArguments handOff = splitHandOffArguments(arguments);
  for (const std::string& option : handOff.droppedOptions) {
    logLine("WARNING", kMethod, __LINE__,
            fmt::format("Dropped the option {}: its value is not safe to pass on", option));
  }

  const std::string executable = MacUtil::bundleExecutablePath(clientBundlePath_);
  if (executable.empty()) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Failed to run: the bundle {} names no executable", clientBundlePath_));
    return;
  }

  // Written in full, and its writer closed, before the client starts: it
  // reads its secrets at any time, even after this process is gone.
  ZVT::platform::ScopedFd handOffRead;
  if (!handOff.descriptorText.empty()) {
    std::string pipeError;
    handOffRead = ZVT::platform::makeFilledPipe(handOff.descriptorText, &pipeError);
    if (!handOffRead) {
      logLine("ERROR", kMethod, __LINE__,
              fmt::format("The client's secrets cannot be handed over: {}", pipeError));
    }
  }

  ZVT::platform::SpawnOptions options;
  options.newSession = true;
  options.nullStdio = true;
  options.inheritFd = handOffRead ? handOffRead.get() : -1;
  // A relaunched installer's mark stops with it: an installer that this
  // client starts later must be free to relaunch itself.
  options.extraEnvironment.push_back(std::string(kFinalizeRetryVariable) + "=");
  std::string error;
  if (!ZVT::platform::spawnDetached(executable, handOff.arguments, options, &error)) {
    logLine("ERROR", kMethod, __LINE__, fmt::format("Failed to run: {}", error));
  }
}

// --- Success ----------------------------------------------------------------------------

void Installer::handleInstallSuccess() {
  constexpr const char* kMethod = "Installer::handleInstallSuccess";
  recordStatus(InstallerStatus::Success, "Install success", "install_complete");

  std::vector<std::string> arguments;
  if (config_->isFirstInstall()) {
    arguments.emplace_back("-firstLaunch");
    arguments.emplace_back("true");
  }
  arguments.emplace_back("-isInstallerLaunch");
  arguments.emplace_back("true");

  // A value from outside that could pass as an option is taken for none.
  auto safeOrNone = [kMethod](std::optional<std::string> value, const char* option) {
    if (value && !isSafeHandOffValue(*value)) {
      logLine("WARNING", kMethod, __LINE__,
              fmt::format("Dropped the option {}: its value is not safe to pass on", option));
      value.reset();
    }
    return value;
  };

  auto closeProgressPanel = [this] {
    if (InstallerView* view = CustomUI::view()) view->closeProgressPanel();
    progressPanelShown_ = false;
  };

  if (isVantry()) {
    logLine("INFO", kMethod, __LINE__, "Success - launch the application");
    if (config_->isFirstInstall()) {
      Telemetry::ZorvatTelemetryEvent event(kLaunchBootstrapperEvent);
      event.addField("firstLaunch", true);
      event.addOsFields();
      event.setEventTarget("vantry");
      event.send();
    }

    const std::vector<std::string> forwarded =
        forwardedVantryOptions(ArgumentDomain::processArguments());
    arguments.insert(arguments.end(), forwarded.begin(), forwarded.end());

    const std::optional<std::string> code =
        safeOrNone(extractTokenFromAttributes(kDownloadOriginAttribute), "-magicAuthCode");
    Telemetry::ZorvatTelemetryEvent event = productEvent(kAuthCodeEvent, "installer", "vantry");
    if (code) {
      arguments.emplace_back("-magicAuthCode");
      arguments.push_back(*code);
      event.addField("code", !sha1HexDigest(*code).empty());
      event.addField("isSuccess", true);
      logLine("INFO", kMethod, __LINE__, "Successfully extracted the Magic Auth Code");
    } else {
      event.addField("isSuccess", false);
    }
    event.send();

    launchClientApp(arguments);
    StatusFileManager::instance(isPlayer()).remove();
    closeProgressPanel();
    exitApplication(kInstallerExitSuccess, std::nullopt);
  }

  addPoint("InfoLaunchClient", MacUtil::currentSecondsSince(startTime()));
  if (config_->background()) {
    logLine("INFO", kMethod, __LINE__,
            "Success - Installer in background mode. Not launching Client");
    exitApplication(kInstallerExitSuccess, std::nullopt);
  }
  logLine("INFO", kMethod, __LINE__, "Success - launch the application");
  closeProgressPanel();

  const std::string protocolString = config_->getCommandLineArgFor("protocolString");
  if (!protocolString.empty()) {
    arguments.emplace_back("-protocolString");
    arguments.push_back(protocolString);
  }

  const std::optional<std::string> token = safeOrNone(
      extractTokenFromAttributes(kDownloadOriginAttribute, "token"), "-personalizedToken");
  {
    Telemetry::ZorvatTelemetryEvent event =
        productEvent(kPersonalizedTokenEvent, "installer", "player");
    if (token) {
      arguments.emplace_back("-personalizedToken");
      arguments.push_back(*token);
      event.addField("personalizedToken", true);
      event.addField("isSuccess", true);
      logLine("INFO", kMethod, __LINE__, "Passed in an attribute token");

      if (const std::optional<InstallerDictionary> answer = redeemPersonalizedToken(*token)) {
        auto appendMember = [&](const AnswerOption& entry) {
          const auto it = answer->find(entry.member);
          if (it == answer->end()) return false;
          arguments.emplace_back(entry.option);
          arguments.push_back(installerValueText(it->second));
          return true;
        };
        if (appendMember(kAnswerOptions[0]))
          logLine("INFO", kMethod, __LINE__,
                  fmt::format("Passed in deep link: {}", ZVT::kRedactionMark));
        if (appendMember(kAnswerOptions[1]))
          logLine("INFO", kMethod, __LINE__,
                  fmt::format("Passed in BTId: {}", ZVT::kRedactionMark));
        appendMember(kAnswerOptions[2]);
        appendMember(kAnswerOptions[3]);
        if (FFlag::DeferredGameJoinEnabled) appendMember(kLaunchContextOption);
      }
    } else {
      event.addField("isSuccess", false);
    }
    event.send();
  }

  {
    const std::optional<std::string> dummyToken =
        extractTokenFromAttributes(kDownloadOriginAttribute, "dummyToken");
    Telemetry::ZorvatTelemetryEvent event =
        productEvent(kContinuationTokenEvent, "target", "player");
    event.addField("isSuccess", dummyToken.has_value());
    event.addField("tokenMatches", dummyToken && *dummyToken == kContinuationTestToken);
    event.send();
  }

  if (config_->systemTray()) arguments.emplace_back("-launchToTray");

  launchClientApp(arguments);
  exitApplication(kInstallerExitSuccess, std::nullopt);
}
