/*
 * Stores one text per base host in a JSON file under the user's configuration folder and reads it
 * back. ChannelStore turns the product into a suite name, opens a UserDefaultsSuite for it and
 * calls one operation on it. A suite object holds only its names and paths, so nothing is cached
 * between calls. Both changes run through loadSuite, rewriteSuite and writeWhole, which builds the
 * complete new text before the disk is touched. The one piece of process-wide state is the suffix,
 * which suiteName looks up on each call for the player.
 */
#include "installer/channel_store.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/data/file_system.h"
#include "base/data/file_util.h"
#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/data/temp_file.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/string_util.h"
#include "platform/files/file_open.h"

namespace {

constexpr const char* kSuiteExtension = ".json";
// Room for the extension and the temporary name's tail within a file name
// of 255 bytes.
constexpr size_t kMaxSuiteNameLength = 200;

// Whether the name is one file name of its own inside the folder.
bool isUsableSuiteName(const std::string& name) {
  // A 200-byte name plus the 5 bytes of ".json" makes 205, leaving 50 of the 255 for the temporary
  // tail. A NUL is refused because it would cut the path short wherever it is passed as a C
  // string.
  return !name.empty() && name.size() <= kMaxSuiteNameLength && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The suite file as an object document; an empty object when the file is
// missing, unreadable or anything but a JSON object.
ZVT::json::Document loadSuite(const std::string& path) {
  const std::optional<std::string> text = ZVT::tryReadFile(ZVT::FileSystem::Path(path));
  if (text) {
    ZVT::json::Document document(text->data(), text->size(), ZVT::json::ParseMode::Strict);
    // Text such as ["zbeta"] is valid JSON but has no members to look up or copy, so the kind is
    // tested as well.
    if (document.isValid() && document.isObject()) return document;
  }
  // sizeof counts the closing NUL: 3 - 1 gives the 2 bytes of "{}".
  static const char kEmpty[] = "{}";
  return ZVT::json::Document(kEmpty, sizeof(kEmpty) - 1, ZVT::json::ParseMode::Strict);
}

// The suite's object text with `key` removed, and set to `value` when given.
std::string rewriteSuite(const ZVT::json::Document& suite, const std::string& key,
                         const std::string* value) {
  ZVT::json::Writer writer;
  writer.startObject();
  for (auto member = suite.memberBegin(); member != suite.memberEnd(); ++member) {
    // Skips every member of that name, so a changed key moves to the end: setting "a" to "3" in
    // {"a":"1","b":"2"} gives {"b":"2","a":"3"}.
    if (member->nameView() == key) continue;
    writer.keyValue(member->nameView(), member->value());
  }
  // Only a null pointer means removal; an empty text is still written as a member.
  if (value != nullptr) writer.keyValue(key, *value);
  writer.endObject();
  return writer.toString();
}

// `error` is an errno value, as strerror expects.
void logWriteFailure(const std::string& path, int error) {
  FLog::logPrintf(FLog::Warning.value, FLog::Warning.name,
                  "[FLog::Warning] Failed to write user defaults to '%s': %s", path.c_str(),
                  std::strerror(error));
}

// A function-local static is built on first use, so the suffix can be set even while other static
// objects are being initialised.
std::string& suffixStorage() {
  static std::string suffix;
  return suffix;
}

}  // namespace

UserDefaultsSuite::UserDefaultsSuite(std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {
  // The parameters have been moved from by now, so the path is built from the members.
  path_ = ZVT::joinPathComponent(folder_, name_ + kSuiteExtension);
}

std::optional<UserDefaultsSuite> UserDefaultsSuite::open(const std::string& suiteName) {
  if (!isUsableSuiteName(suiteName)) return std::nullopt;
  const std::string config = ZVT::FileSystem::getXdgHome("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return std::nullopt;
  return UserDefaultsSuite(suiteName,
                           ZVT::joinPathComponent(config, ZVT::FileSystem::getUserFolderName()));
}

// A member of another kind, such as {"count": 5}, counts as absent, while a stored "" comes back
// as a present, empty text.
std::optional<std::string> UserDefaultsSuite::stringForKey(const std::string& key) const {
  const ZVT::json::Document suite = loadSuite(path_);
  const ZVT::json::Value value = suite[key];
  if (!value.isString()) return std::nullopt;
  return value.getString();
}

// Loading and rewriting both happen inside the try, so an exception from either is logged and
// becomes false. A file that does not parse loads as {} and is therefore replaced by an object
// holding just this entry.
bool UserDefaultsSuite::setString(const std::string& key, const std::string& value) {
  try {
    return writeWhole(rewriteSuite(loadSuite(path_), key, &value));
  } catch (const std::exception& e) {
    FLog::logPrintf(FLog::Warning.value, FLog::Warning.name,
                    "[FLog::Warning] Failed to write user defaults to '%s': %s", path_.c_str(),
                    e.what());
    return false;
  }
}

bool UserDefaultsSuite::removeObject(const std::string& key) {
  const ZVT::json::Document suite = loadSuite(path_);
  // An absent key is a success without a write, so removing from a suite that was never saved
  // makes neither folder nor file.
  if (!suite[key].exists()) return true;
  try {
    return writeWhole(rewriteSuite(suite, key, nullptr));
  } catch (const std::exception& e) {
    FLog::logPrintf(FLog::Warning.value, FLog::Warning.name,
                    "[FLog::Warning] Failed to write user defaults to '%s': %s", path_.c_str(),
                    e.what());
    return false;
  }
}

// Each step returns 0 or an error number, and the first failure ends the call. The folder check
// has to come before the replacement, so that no text goes into a folder that fails it.
bool UserDefaultsSuite::writeWhole(const std::string& text) {
  if (const int made = ZVT::platform::makePrivateFolders(folder_); made != 0) {
    logWriteFailure(path_, made);
    return false;
  }
  // The folder must be this user's; a private one stays private.
  if (const int checked = ZVT::platform::checkPrivateFolder(folder_.c_str(), /*tighten=*/true);
      checked != 0) {
    logWriteFailure(path_, checked);
    return false;
  }
  if (const int error = ZVT::platform::replaceOwnerOnly(path_, text.data(), text.size());
      error != 0) {
    logWriteFailure(path_, error);
    return false;
  }
  return true;
}

void ChannelStore::setSuiteSuffix(std::string&& suffix) { suffixStorage() = std::move(suffix); }

const std::string& ChannelStore::suiteSuffix() { return suffixStorage(); }

std::string ChannelStore::suiteName(bool isPlayer) {
  if (!isPlayer) return kVantrySuite;
  // Without this case an empty suffix would leave a trailing dot and so name a different file.
  // With "x1" the result is "com.zorvat.ZorvatPlayerChannel.x1".
  if (suiteSuffix().empty()) return kPlayerSuite;
  return fmt::format("{}.{}", kPlayerSuite, suiteSuffix());
}

std::optional<UserDefaultsSuite> ChannelStore::openSuite(const std::string& suiteName) {
  std::optional<UserDefaultsSuite> suite = UserDefaultsSuite::open(suiteName);
  if (!suite)
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to create user defaults for suit name '%s'",
                    suiteName.c_str());
  return suite;
}

void ChannelStore::save(bool isPlayer, const std::string& baseHost, const std::string& channel) {
  const std::string name = suiteName(isPlayer);
  std::optional<UserDefaultsSuite> suite = openSuite(name);
  if (!suite) return;
  suite->setString(baseHost, ZVT::toLowerAscii(channel));
  FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                  "[FLog::Output] Saved channel '%.*s' to '%s' for baseUrl '%.*s'",
                  static_cast<int>(channel.size()), channel.data(), name.c_str(),
                  static_cast<int>(baseHost.size()), baseHost.data());
}

std::string ChannelStore::read(bool isPlayer, const std::string& baseHost) {
  const std::optional<UserDefaultsSuite> suite = openSuite(suiteName(isPlayer));
  if (!suite) return {};
  // Lower-cased again because the file may hold text that save did not write: "MiXed" reads as
  // "mixed".
  return ZVT::toLowerAscii(suite->stringForKey(baseHost).value_or(std::string()));
}

// Unlike saving "", this takes the member out of the file, though read returns "" in both cases.
void ChannelStore::remove(bool isPlayer, const std::string& baseHost) {
  const std::string name = suiteName(isPlayer);
  std::optional<UserDefaultsSuite> suite = openSuite(name);
  if (!suite) return;
  suite->removeObject(baseHost);
  FLog::logPrintf(FLog::Output.value, FLog::Output.name,
                  "[FLog::Output] Deleted channel from '%s' for baseUrl '%.*s'", name.c_str(),
                  static_cast<int>(baseHost.size()), baseHost.data());
}
