/*
 * Gives the installer its operating-system services: log lines, Info.plist values, time and
 * version strings, private temporary folders, the log file and the check of a downloaded archive.
 * Info.plist is the common source: plistValueAt feeds the bundle's identity, the User-Agent, the
 * executable path and the signing key. Messages go through logLine to standard error, so once
 * redirectNSLogToDir has succeeded the same calls write to the log file. That function hands its
 * handle back without storing it; keeping it for the whole process is a separate call to
 * setLogFileHandle. The stored handle is the shared state here and sits behind a mutex. Failures
 * are mostly reported as an empty result, with the cause logged or put into an error argument.
 */
#include "installer/system_services.h"

#include <fmt/format.h>
#include <plist/plist.h>
#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/data/base64_string.h"
#include "base/data/file_system.h"
#include "base/flags/zvt_assert.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/date_time.h"
#include "base/runtime/main_bundle.h"
#include "base/runtime/time.h"
#include "installer/install_paths.h"
#include "platform/files/file_io.h"
#include "platform/files/file_mapping.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/pages.h"
#include "platform/process/process_info.h"
#include "platform/process/stream_redirect.h"
#include "platform/process/system_info.h"

namespace {

// Guards g_logHandle, which logFileHandle and setLogFileHandle may touch from different threads.
// Keep any new access behind this lock.
std::mutex g_logHandleMutex;
std::shared_ptr<LogFileHandle> g_logHandle;

// Turns a scalar node into text. The empty result for other types looks the same as an empty
// string value, so callers must ask plistNodeHasText first.
std::string plistNodeText(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      // libplist allocates a copy of the string for the caller, so it is copied into `text` and
      // then released with free.
      char* value = nullptr;
      plist_get_string_val(node, &value);
      std::string text = value ? value : "";
      std::free(value);
      return text;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return std::to_string(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return fmt::format("{}", value);
    }
    default:
      return {};
  }
}

// This list must match the cases of plistNodeText: a type added there but not here would still be
// reported as absent.
bool plistNodeHasText(plist_t node) {
  const plist_type type = plist_get_node_type(node);
  return type == PLIST_STRING || type == PLIST_BOOLEAN || type == PLIST_UINT || type == PLIST_REAL;
}

// Reads the whole file on each call and looks `key` up in the top-level dictionary; nested
// dictionaries are not searched. An unreadable file, one that does not parse, a root that is no
// dictionary, a missing key and a non-scalar value all give none, so callers cannot tell these
// apart.
std::optional<std::string> plistValueAt(const std::string& plistPath, std::string_view key) {
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Property lists are small; a huge file is not one.
  if (data.empty() || data.size() > (16u << 20)) return std::nullopt;
  plist_t root = nullptr;
  // The size limit above (16 MiB) also keeps this narrowing to 32 bits from losing anything.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  // Frees the whole tree on each return below. The node looked up belongs to that tree, so its
  // text has to be copied out before this function ends.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  const std::string name(key);
  plist_t node = plist_dict_get_item(root, name.c_str());
  if (!node || !plistNodeHasText(node)) return std::nullopt;
  return plistNodeText(node);
}

// A UTF-8 check by the standard's table: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool isValidUtf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // `extra` is the number of continuation bytes the lead byte calls for. The bytes 80 to C1 and
    // F5 to FF match no branch: they are continuation bytes, leads of overlong pairs or leads
    // beyond the Unicode range.
    size_t extra = 0;
    // These bounds apply to the second byte alone; later ones may be anything from 80 to BF. For
    // example E0 9F BF would spell U+07FF, which fits in two bytes, so E0 needs at least A0. After
    // ED, 9F is the last value below the surrogates, which start at U+D800.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end, and keeps the reads below inside the buffer. With n =
    // 2 and a three-byte lead at i = 0, 0 + 2 >= 2 fails the text; with n = 3 it passes.
    if (i + extra >= n) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

// The pattern over base's breakdown of the moment (its year, month and
// offset taken as they are).
std::string formatTime(std::string_view pattern, const ZVT::Time::CivilTime& civil) {
  const int millis = static_cast<int>(civil.nanoseconds / 1000000);
  const long offsetSeconds = static_cast<long>(civil.offset / ZVT::Time::kNanosPerSecond);
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      const size_t end = pattern.find('\'', i + 1);
      // Two quotes in a row stand for one literal quote, and this must be tested before quoted
      // text, which would otherwise come out empty.
      if (end == i + 1) {
        out += '\'';
        i += 2;
        continue;
      }
      // Quoted text is copied without being read as fields. When the closing quote is missing, the
      // rest of the pattern counts as quoted.
      out += pattern.substr(i + 1, (end == std::string_view::npos ? pattern.size() : end) - i - 1);
      i = end == std::string_view::npos ? pattern.size() : end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'y':
        // Exactly two letters mean the year within its century, so 2031 gives "31"; other runs
        // print the full year, padded with zeros to the run's length.
        out += run == 2 ? fmt::format("{:02}", civil.year % 100)
                        : fmt::format("{:0{}}", civil.year, run);
        break;
      case 'M':
        out += fmt::format("{:0{}}", civil.month, run);
        break;
      case 'd':
        out += fmt::format("{:0{}}", civil.dayOfMonth, run);
        break;
      case 'H':
        out += fmt::format("{:0{}}", civil.hour, run);
        break;
      case 'h':
        // On the twelve-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
        out += fmt::format("{:0{}}", civil.hour % 12 == 0 ? 12 : civil.hour % 12, run);
        break;
      case 'm':
        out += fmt::format("{:0{}}", civil.minute, run);
        break;
      case 's':
        out += fmt::format("{:0{}}", civil.second, run);
        break;
      case 'S': {
        // Fractions of a second: the leading digits of the milliseconds.
        std::string digits = fmt::format("{:03}", millis);
        // Cuts or pads on the right, since these are digits after a decimal point: 45 ms is "045",
        // so "S" gives "0", "SSS" gives "045" and "SSSSS" gives "04500".
        digits.resize(run, '0');
        out += digits;
        break;
      }
      case 'a':
        out += civil.hour < 12 ? "AM" : "PM";
        break;
      case 'Z': {
        // The sign is taken off before dividing, so that hours and minutes both come out positive
        // behind one sign: -12600 seconds is 210 minutes and prints as "-0330".
        const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
        out +=
            fmt::format("{}{:02}{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
        break;
      }
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Common exit for each refusal of an archive: logs the message, then stores it. A null `error`
// means that the caller wants just the log line; an error already made keeps its identity and gets
// the new message; an empty one is filled with a new error.
void makeSignatureError(std::optional<InstallerError>* error, const std::string& message) {
  MacUtil::logLine("ERROR", "MacUtil::verifyArchiveSignature", __LINE__, message);
  if (error == nullptr) return;
  if (*error)
    (*error)->setMessage(message);
  else
    error->emplace("ErrorArchiveSignature", message);
}

// The 32 key bytes of a Base64 text of exactly one key (44 characters, one
// "=" of padding); anything else gives none.
std::optional<std::string> decodeSigningKey(std::string_view text) {
  // Spaces, tabs and newlines around the key are tolerated, as text in an XML property list may be
  // indented; inside the key they fail the alphabet check below.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  // 32 bytes are 256 bits, which take 43 characters of six bits, and one "=" fills the last group
  // of four. The length test comes first, so that text[43] exists.
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  for (size_t i = 0; i < 43; ++i)
    if (ZVT::base64CharValue(text[i]) < 0) return std::nullopt;
  std::string key;
  ZVT::base64DecodeToString(text.data(), text.size(), key);
  // The verification takes a bare pointer to the key and reads this many bytes, so a shorter
  // result must not get past here.
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return key;
}

}  // namespace

// --- Log lines ---------------------------------------------------------------

void MacUtil::logLine(const char* level, const char* method, int line, std::string_view text) {
  // The line is put together first and written with a single call, so that lines from several
  // threads do not mix within the stream. The flush makes it visible at once, even if the program
  // ends abruptly afterwards.
  const std::string out = fmt::format("{} {} [Line {}] {}\n", level, method, line, text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string MacUtil::getErrorInfo(const PlatformError* error) {
  if (error == nullptr) return "UNKNOWN";
  return error->describe();
}

bool MacUtil::didLogError(const PlatformError* error, std::string_view target,
                          std::string_view message) {
  if (error == nullptr) return false;
  logLine("ERROR", "MacUtil::didLogError", __LINE__,
          fmt::format("{} Target: {}, {}", message, target, getErrorInfo(error)));
  return true;
}

// --- Bundle, time and text ---------------------------------------------------

std::optional<std::string> MacUtil::getPlistValueForKey(std::string_view key) {
  const ZVT::MainBundle& bundle = ZVT::MainBundle::get();
  // A program run outside a bundle has no Info.plist of its own, so each key is absent and
  // bundleIdentifier and bundleVersion give "".
  if (!bundle.inBundle()) return std::nullopt;
  return plistValueAt(bundle.contentsPath + "/Info.plist", key);
}

std::optional<std::string> MacUtil::getPlistValueForKey(const std::string& bundlePath,
                                                        std::string_view key) {
  return plistValueAt(bundlePath + "/Contents/Info.plist", key);
}

std::string MacUtil::bundleExecutablePath(const std::string& bundlePath) {
  const std::optional<std::string> name = getPlistValueForKey(bundlePath, "CFBundleExecutable");
  // The name comes from the bundle's own file and becomes part of a path. Refusing slashes, "."
  // and ".." keeps the result a direct entry of Contents/MacOS.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == "..")
    return std::string();
  return bundlePath + "/Contents/MacOS/" + *name;
}

std::string MacUtil::bundleIdentifier() {
  return getPlistValueForKey("CFBundleIdentifier").value_or("");
}

std::string MacUtil::bundleVersion() { return getPlistValueForKey("CFBundleVersion").value_or(""); }

std::string MacUtil::bundleNameFromIdentifier(const std::string& identifier) {
  const size_t dot = identifier.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == identifier.size()) {
    const std::string message = fmt::format("Invalid bundle identifier: {}", identifier);
    // The handler's answer decides whether to stop in the debugger. If execution goes on, the
    // caller gets "" and must cope with it.
    if (ZVT::handleAssertion("bundle identifier with a last component", __FILE__, __LINE__,
                             __func__, message.c_str()))
      ZVT_DEBUG_BREAK();
    return {};
  }
  return identifier.substr(dot + 1);
}

// Uses the wall clock, because the start is given in seconds since 1970. The result can therefore
// be negative when the start lies ahead or the clock was set back, so it is no steady measure of
// elapsed time. After a failed assertion the subtraction still goes ahead.
double MacUtil::currentSecondsSince(double epochSeconds) {
  if (epochSeconds < 0) {
    const std::string message = fmt::format("Invalid start epoch seconds {:.6f}", epochSeconds);
    if (ZVT::handleAssertion("epochSeconds >= 0", __FILE__, __LINE__, __func__, message.c_str()))
      ZVT_DEBUG_BREAK();
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - epochSeconds;
}

std::string MacUtil::currentTimeStringWithFormat(std::string_view pattern,
                                                 const std::optional<std::string>& timeZone) {
  const int64_t now = ZVT::Time::nowUnixNanoseconds();
  // The presence of `timeZone` makes the choice, not its text: the values the header allows, "UTC"
  // and "GMT", both mean the UTC breakdown.
  return formatTime(pattern,
                    timeZone ? ZVT::Time::breakDownUtc(now) : ZVT::Time::breakDownLocal(now));
}

std::string MacUtil::currentLocalTimeString() {
  // Base's form has nine digits of fraction: the first three are the
  // milliseconds.
  const ZVT::Time::CivilTime local = ZVT::Time::breakDownLocal(ZVT::Time::nowUnixNanoseconds());
  // 23 characters are ten of date, the underscore, eight of time, the point and three digits.
  // redirectNSLogToDir relies on this layout when it takes the first 19 to drop the fraction.
  return ZVT::Time::formatCivilTime(local, "-", "_", ":", ".").substr(0, 23);
}

// --- System version ----------------------------------------------------------

namespace {

// The leading numbers of a kernel release ("6.1.0-13-amd64" gives 6, 1, 0).
void kernelVersion(long* major, long* minor, long* patch) {
  const std::string release = ZVT::platform::kernelRelease();
  // Parts that are not found stay 0, so a release "5.10" gives 5, 10, 0, and an unreadable one
  // gives 0, 0, 0 rather than an error.
  long parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3 && at < release.size(); ++i) {
    long value = 0;
    size_t digits = 0;
    // Nine digits at most keep the value within a 32-bit long. A longer number is cut there, and
    // since the next character is then a digit and not a dot, parsing ends with that part.
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && digits < 9) {
      value = value * 10 + (release[at] - '0');
      ++at, ++digits;
    }
    if (digits == 0) break;
    parts[i] = value;
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  *major = parts[0], *minor = parts[1], *patch = parts[2];
}

}  // namespace

std::string MacUtil::getOSVersionString() {
  long major = 0, minor = 0, patch = 0;
  kernelVersion(&major, &minor, &patch);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

bool MacUtil::isOSVersionGreaterThan(int32_t major, int32_t minor) {
  long running = 0, runningMinor = 0, patch = 0;
  kernelVersion(&running, &runningMinor, &patch);
  // The comparison is strict and leaves the patch number out: against (6, 1), a kernel 6.1.9 gives
  // false, while 6.2.0 and 7.0.0 give true. Callers pass the last version they do not accept.
  if (running > major || (running == major && runningMinor > minor)) return true;
  logLine("ERROR", "MacUtil::isOSVersionGreaterThan", __LINE__,
          fmt::format("Your MacOS version {}.{}.{} is no longer supported", running, runningMinor,
                      patch));
  return false;
}

std::string MacUtil::getUserAgentName() {
  return fmt::format("Linux {}/{} {}", getOSVersionString(), bundleIdentifier(), bundleVersion());
}

// --- Temporary folders -------------------------------------------------------

std::optional<std::string> MacUtil::getPublicTempDir(std::optional<PlatformError>* error) {
  ZVT::FileSystem::ErrorCode ec;
  std::string root = ZVT::FileSystem::tempDirectoryPath(ec).string();
  // The temporary folder may be unset or unusable; /tmp then serves as the root, so this step does
  // not fail the call.
  if (ec || root.empty()) root = "/tmp";
  root = installer_paths::withoutTrailingSlashes(std::move(root));
  const std::string folder = fmt::format("{}/zorvat-{}", root, ZVT::platform::effectiveUserId());
  int rc = ZVT::platform::makePrivateFolder(folder.c_str());
  // The name is predictable and the root is shared with other users, so a folder that already
  // exists is normal but may not be ours. Both a new and a found folder go through the check, and
  // its result replaces EEXIST.
  if (rc == 0 || rc == EEXIST) rc = ZVT::platform::checkPrivateFolder(folder.c_str(), true);
  if (rc != 0) {
    if (error) *error = PlatformError::fromFileErrno(rc, folder);
    return std::nullopt;
  }
  // The trailing slash is part of the contract: temporaryOldAppPathWithName appends a file name
  // directly.
  return folder + "/";
}

std::optional<std::string> MacUtil::getPrivateTempDir(std::optional<PlatformError>* error) {
  const std::string working = installer_paths::withoutTrailingSlashes(
      ZVT::FileSystem::getUserDirectory(false, ZVT::FileSystem::kUserDirectoryData));
  // `rc` carries the first failure through the steps: with no working folder it starts as ENOENT,
  // and the unique folder is tried only when the parents are in place.
  int rc = working.empty() ? ENOENT : ZVT::platform::makePrivateFolders(working);
  std::string folder;
  if (rc == 0) rc = ZVT::platform::makeUniqueFolder(working + "/TemporaryItems.", &folder);
  if (rc != 0) {
    if (error) *error = PlatformError::fromFileErrno(rc, working);
    return std::nullopt;
  }
  return folder + "/";
}

std::optional<std::string> MacUtil::temporaryOldAppPathWithName(const std::string& name) {
  // The reason for a failure is dropped here; callers learn just that there is no path. The path
  // depends on the name alone and nothing is created at it, so an item from an earlier run may
  // already be there.
  const std::optional<std::string> folder = getPublicTempDir(nullptr);
  if (!folder) return std::nullopt;
  return *folder + fmt::format("{}_{}", "old", name);
}

// --- Log file ----------------------------------------------------------------

std::shared_ptr<LogFileHandle> MacUtil::redirectNSLogToDir(const std::string& folder) {
  const std::string program = baseName(ZVT::platform::currentExecutable());
  // The process id too: two runs started in the same second each get a
  // file of their own.
  return redirectNSLogToDir(
      folder, fmt::format("{}_{}_{}.log", program, currentLocalTimeString().substr(0, 19),
                          ZVT::platform::currentProcessId()));
}

std::shared_ptr<LogFileHandle> MacUtil::redirectNSLogToDir(const std::string& folder,
                                                           const std::string& fileName) {
  constexpr const char* kMethod = "MacUtil::redirectNSLogToDir";
  if (folder.empty() || ZVT::platform::makePrivateFolders(folder) != 0) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Failed to create log directory {}, Logs will go to stderr only", folder));
    return nullptr;
  }
  if (fileName.empty()) {
    logLine("ERROR", kMethod, __LINE__, "Failed to create log file, filename is empty");
    return nullptr;
  }
  // Always a new owner-only file, never one that is there (another run's
  // log, or a link planted at the name): a name that is taken gets a
  // "-2", "-3", ... before its extension.
  const size_t dot = fileName.rfind('.');
  // A name with no dot, or with its only dot in front, counts as all stem: "run.log" becomes
  // "run-2.log", but ".log" becomes ".log-2".
  const std::string stem =
      dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
  auto handle = std::make_shared<LogFileHandle>();
  std::string path;
  // Tries the plain name, then "-2" up to "-100". Exclusive creation makes the test for a free
  // name and the taking of it one step, so two processes cannot end up with the same file.
  for (int attempt = 1; attempt <= 100 && !handle->fd; ++attempt) {
    path = attempt == 1 ? fmt::format("{}/{}", folder, fileName)
                        : fmt::format("{}/{}-{}{}", folder, stem, attempt, extension);
    handle->fd = ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kExclusive);
    // errno must be read right after the open, before another call can change it. Only a taken
    // name is worth another attempt; a failure such as a missing permission would repeat for each
    // name.
    if (handle->fd || errno != EEXIST) break;
    // A link at the name is somebody's plant: no log file then.
    ZVT::platform::FileInfo info;
    if (ZVT::platform::describePath(path.c_str(), &info) != 0 ||
        info.kind != ZVT::platform::FileKind::kRegular)
      break;
  }
  handle->path = path;
  if (!handle->fd) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Failed to open log file {}, Logs will go to stderr only", path));
    return nullptr;
  }
  // Text still buffered belongs to the old target and must leave before the descriptor behind
  // standard error changes.
  std::fflush(stderr);
  if (ZVT::platform::redirectStream(ZVT::platform::StandardStream::kError, handle->fd.get()) != 0) {
    logLine("ERROR", kMethod, __LINE__,
            fmt::format("Failed to direct stderr to file {}, Logs will go to stderr only", path));
    // Returning here drops the sole reference to the handle, so the new file does not stay open
    // when standard error was not pointed at it.
    return nullptr;
  }
  return handle;
}

std::shared_ptr<LogFileHandle> MacUtil::logFileHandle() {
  std::lock_guard<std::mutex> lock(g_logHandleMutex);
  // Returns a shared reference, so the handle stays alive for this caller even if another thread
  // replaces the global one straight afterwards.
  return g_logHandle;
}

void MacUtil::setLogFileHandle(std::shared_ptr<LogFileHandle> handle) {
  std::lock_guard<std::mutex> lock(g_logHandleMutex);
  g_logHandle = std::move(handle);
}

// --- Other -------------------------------------------------------------------

std::string MacUtil::buildInstallerChannelUrlPath(bool withBucket, const std::string& bucketName,
                                                  bool isNonProductionChannel,
                                                  const std::string& deployPathExtension,
                                                  const std::string& fileName) {
  // Parts that are switched off or empty are left out together with their slash, so no double
  // slash arises from them. With bucket "b", the non-production channel, extension "x" and file
  // "f.zip" the path is "/b/channel/common/x/f.zip"; with just the file it is "/f.zip".
  std::string path = "/";
  if (withBucket && !bucketName.empty()) path += bucketName + "/";
  if (isNonProductionChannel) path += "channel/common/";
  if (!deployPathExtension.empty()) path += deployPathExtension + "/";
  path += fileName;
  return path;
}

bool MacUtil::verifyArchiveSignature(const std::string& archivePath,
                                     std::string_view versionIdentifier, std::string_view signature,
                                     std::optional<InstallerError>* error) {
  const std::optional<std::string> key = getPlistValueForKey("ArchiveSigningKey");
  // A missing key is no special case: it is passed on as text that decodeSigningKey rejects for
  // its length, so the archive is refused rather than let through unchecked.
  return verifyArchiveSignatureWithKey(archivePath, versionIdentifier, signature, key.value_or(""),
                                       error);
}

bool MacUtil::verifyArchiveSignatureWithKey(const std::string& archivePath,
                                            std::string_view versionIdentifier,
                                            std::string_view signature, std::string_view keyBase64,
                                            std::optional<InstallerError>* error) {
  const std::optional<std::string> key = decodeSigningKey(keyBase64);
  if (!key) {
    makeSignatureError(error, "No valid archive signing key; the archive is refused");
    return false;
  }
  // The library call takes no length for the signature and reads exactly this many bytes, so the
  // size must be settled before it.
  if (signature.size() != crypto_sign_BYTES) {
    makeSignatureError(error,
                       fmt::format("Archive signature of {} bytes is refused", signature.size()));
    return false;
  }
  // sodium_init gives 0 the first time and 1 when it has already run, so calling it for each
  // archive is fine; only a negative result is a failure.
  if (sodium_init() < 0) {
    makeSignatureError(error, "The signature library could not start");
    return false;
  }
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openFile(archivePath.c_str(), ZVT::platform::OpenMode::kRead);
  ZVT::platform::FileInfo info;
  // Type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that is mapped below, even if the name is pointed elsewhere meanwhile. A folder or a pipe
  // has no size that could serve as the message length.
  if (!fd || ZVT::platform::describeOpenFile(fd.get(), &info) != 0 ||
      info.kind != ZVT::platform::FileKind::kRegular) {
    makeSignatureError(error, fmt::format("Failed to read archive {}", archivePath));
    return false;
  }
  // The signed message is the archive, a zero byte and the version it is
  // published under: an archive of one version never passes for another's.
  // The archive's pages come from the file; only the tail is the block's.
  const auto length = static_cast<uint64_t>(info.size);
  const size_t tail = 1 + versionIdentifier.size();
  // The detached check wants the whole message in one contiguous block; mapping gives that without
  // first reading a large archive into a buffer.
  auto* message =
      static_cast<unsigned char*>(ZVT::platform::mapFileWithTail(fd.get(), length, tail));
  if (message == nullptr) {
    makeSignatureError(error, fmt::format("Failed to map archive {}", archivePath));
    return false;
  }
  // For an archive of 1000 bytes and version "1.2.3", the tail is 6 bytes: the zero goes to offset
  // 1000, the version to 1001 through 1005, and 1006 bytes are verified. The signing side must
  // build the same layout.
  message[length] = 0;
  std::memcpy(message + length + 1, versionIdentifier.data(), versionIdentifier.size());
  const int verdict = crypto_sign_verify_detached(
      reinterpret_cast<const unsigned char*>(signature.data()), message, length + tail,
      reinterpret_cast<const unsigned char*>(key->data()));
  // Released before the verdict is looked at, so that both outcomes give the mapping back. The
  // length must be the one used for mapping, tail included.
  ZVT::platform::unmap(message, static_cast<size_t>(length + tail));
  if (verdict != 0) {
    makeSignatureError(error, fmt::format("Archive {} does not match its signature for version {}",
                                          archivePath, versionIdentifier));
    return false;
  }
  logLine("INFO", "MacUtil::verifyArchiveSignature", __LINE__,
          fmt::format("Archive {} matches its signature for version {}", archivePath,
                      versionIdentifier));
  return true;
}

std::optional<std::string> asUTF8String(const void* bytes, size_t length) {
  if (bytes == nullptr) {
    MacUtil::logLine("WARNING", "asUTF8String", __LINE__, "data content is NULL");
    return std::nullopt;
  }
  const auto* s = static_cast<const unsigned char*>(bytes);
  // Testing the length first keeps an empty buffer from being read at index -1. The zero at the
  // end also bounds the scan below, which needs no length check: the six bytes "ab", 0, "cd", 0
  // give "ab".
  if (length > 0 && s[length - 1] == 0) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    length = n;
  }
  // Runs on the shortened length, so bytes after the first zero cannot make the text invalid. When
  // the last byte is not 0, zeros inside the data are valid UTF-8 and stay in the result.
  if (!isValidUtf8(s, length)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s), length);
}
