/*
 * Keeps an append-only log of installation progress for each product and reads back its last line.
 * Starting truncates the file to one opening line, recording appends to it, and reading cuts the
 * last line into fields and turns them into a record. The file operations take the same named lock
 * and hold it while they touch the file, so the size check and the writes of one call cannot
 * interleave with another's. Paths are fixed in the constructor; the managers hold no other state,
 * so the file itself is what callers share.
 */
#include "installer/status_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data/temp_file.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"
#include "installer/installer_flags.h"
#include "installer/named_mutex.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

namespace {

// Lines of the channel as plain lines: their level decides, as for every
// other line of the installer's channels.
template <typename... Args>
void statusLog(fmt::format_string<Args...> format, Args&&... args) {
  // When the low eight bits of the flag's value are zero, this returns before any formatting, so a
  // silent channel costs no string building.
  if ((FLog::StatusFileManagerLogV2.value & 0xFF) == 0) return;
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  // The finished line goes through "%s" because a message or path may contain percent signs, which
  // would otherwise be read as conversions.
  FLog::logPrintf(FLog::StatusFileManagerLogV2.value, FLog::StatusFileManagerLogV2.name, "%s",
                  line.c_str());
}

// Returns false so that a caller can store the reason and leave in one statement; a null `error`
// drops the text.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Writes the whole text at the end of the file open as `fd`.
bool writeText(int fd, const std::string& text) {
  return ZVT::platform::writeAll(fd, text.data(), text.size());
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isFieldBreak(char c) { return c == ' ' || c == '\t'; }

// The last piece between line breaks, or the one before it when the text
// ends with a break.
std::string_view lastLine(std::string_view text) {
  size_t end = text.size();
  // Only one closing break is dropped: "12 FAILED 3 x\n\n" still ends in a break afterwards, so
  // the result is the empty line between the two.
  if (end > 0 && isLineBreak(text[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isLineBreak(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// Fields at every single space or tab, so that joining them with single
// spaces gives the message back as it was written.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // The loop runs one step past the end so that the last field is stored too; an empty line
  // therefore gives one empty field, not none.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || isFieldBreak(line[i])) {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// The number at the front of the field; 0 without one.
double leadingNumber(std::string_view field) {
  double value = 0;
  const char* begin = field.data();
  // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  if (!field.empty() && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, field.data() + field.size(), value);
  return result.ec == std::errc() ? value : 0;
}

// The integer at the front of the field, held to 32 bits; 0 without one.
int32_t leadingInteger(std::string_view field) {
  int64_t value = 0;
  const char* begin = field.data();
  if (!field.empty() && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, field.data() + field.size(), value);
  // Out of range here means beyond 64 bits, where from_chars leaves `value` unchanged, so the sign
  // character picks the limit. A number such as 99999999999 still fits 64 bits and is cut to the
  // 32-bit maximum by the clamp below.
  if (result.ec == std::errc::result_out_of_range)
    return !field.empty() && field[0] == '-' ? std::numeric_limits<int32_t>::min()
                                             : std::numeric_limits<int32_t>::max();
  if (result.ec != std::errc()) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

const char* installerStatusName(InstallerStatus status) {
  switch (status) {
    case InstallerStatus::Success:
      return "SUCCESS";
    case InstallerStatus::InProgress:
      return "IN_PROGRESS";
    case InstallerStatus::Failed:
      break;
  }
  return "FAILED";
}

// Both managers are built on the first call, whichever product it asks for, so both paths are
// settled at that moment.
StatusFileManager& StatusFileManager::instance(bool isPlayer) {
  static StatusFileManager player(kPlayerFolder);
  static StatusFileManager vantry(kVantryFolder);
  return isPlayer ? player : vantry;
}

StatusFileManager::StatusFileManager(const std::string& productFolder) {
  std::string folder = ZVT::FileSystem::getUserDirectory(false, ZVT::FileSystem::kUserDirectoryData,
                                                         productFolder.c_str());
  // The stored folder ends in a slash, but an empty one stays empty, since adding a slash would
  // turn it into the root folder.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folderPath_ = folder;
  filePath_ = ZVT::joinPathComponent(folderPath_, kFileName);
}

std::string StatusFileManager::formatLine(InstallerStatus status, const std::string& message) {
  std::string text = message;
  // Each break becomes one space, so "a\r\nb" is written as "a  b" and the record stays on one
  // line.
  std::replace_if(text.begin(), text.end(), isLineBreak, ' ');
  return fmt::format("{} {} {} {}\n", ZVT::Time::nowUnixSeconds(), installerStatusName(status),
                     ZVT::SystemUtil::getProcessId(), text);
}

// The caller must already hold the named lock. Each lock object opens the lock file for itself, so
// taking it again here would wait on the caller's own.
bool StatusFileManager::startLocked(std::string* error) {
  std::string notFolder;
  if (const int made = ZVT::platform::makePrivateFolders(folderPath_, &notFolder); made != 0) {
    const char* reason = std::strerror(made);
    statusLog("[FLog::StatusFileManagerLogV2] Failed to create directory at: {}. Error: {}",
              folderPath_, reason);
    return fail(error, reason);
  }
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(filePath_.c_str(), ZVT::platform::CreateMode::kTruncate);
  // The close is part of the test because some file systems report a failed write only then.
  if (fd && writeText(fd.get(), formatLine(InstallerStatus::InProgress, "Installer started")) &&
      fd.close() == 0)
    return true;
  // errno is copied before logging, which may change it.
  const int code = errno;
  statusLog("[FLog::StatusFileManagerLogV2] Error was code: {} - message: {}", code,
            std::strerror(code));
  return fail(error, std::strerror(code));
}

bool StatusFileManager::start(std::string* error) {
  NamedMutexLock hold(kLockName);
  return startLocked(error);
}

bool StatusFileManager::record(InstallerStatus status, const std::string& message,
                               std::string* error) {
  // The time is taken before waiting for the lock, so lines stand in the order the lock was
  // gained, which can differ slightly from the order of their times.
  const std::string line = formatLine(status, message);
  statusLog(
      "[FLog::StatusFileManagerLogV2] Recording {} status with message {} in status file at {}",
      installerStatusName(status), message, filePath_);
  NamedMutexLock hold(kLockName);
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(filePath_.c_str(), ZVT::platform::CreateMode::kAppend);
  if (!fd) {
    // No folder yet (or something in the way): start the file afresh.
    if (!startLocked(nullptr))
      return fail(error,
                  fmt::format("Status file does not exist and cannot be created at {}", filePath_));
    // Starting left a file with its opening line; opening it again for appending puts the new line
    // after that one.
    fd = ZVT::platform::openOwnerOnly(filePath_.c_str(), ZVT::platform::CreateMode::kAppend);
    if (!fd) return fail(error, std::strerror(errno));
  } else {
    // A file that was missing has just been made empty: it starts as start
    // would have started it.
    ZVT::platform::FileInfo info;
    // The size is read under the lock, so no other manager can write the opening line between this
    // check and the write below.
    if (const int failed = ZVT::platform::describeOpenFile(fd.get(), &info); failed != 0)
      return fail(error, std::strerror(failed));
    if (info.size == 0 &&
        !writeText(fd.get(), formatLine(InstallerStatus::InProgress, "Installer started")))
      return fail(error, std::strerror(errno));
  }
  if (!writeText(fd.get(), line) || fd.close() != 0) return fail(error, std::strerror(errno));
  return true;
}

StatusFileManager::Record StatusFileManager::readLast(std::string* error) {
  Record record;
  ZVT::platform::WholeFile file;
  {
    // The lock covers only the read; parsing works on the copy in memory.
    NamedMutexLock hold(kLockName);
    file = ZVT::platform::readWholeFile(filePath_.c_str(), SIZE_MAX);
    if (!file.ok()) {
      const char* reason = std::strerror(file.error);
      statusLog("[FLog::StatusFileManagerLogV2] Error reading file: {}", reason);
      if (error != nullptr) *error = reason;
      record.pid = ZVT::SystemUtil::getProcessId();
      return record;
    }
  }
  // The fields are views into `file.content`, so `file` must outlive them; the message is copied
  // into the record below.
  const std::vector<std::string_view> fields = splitFields(lastLine(file.content));
  if (!fields.empty()) record.time = leadingNumber(fields[0]);
  const std::string_view name = fields.size() > 1 ? fields[1] : std::string_view();
  if (name == "SUCCESS") {
    record.status = InstallerStatus::Success;
  } else if (name == "IN_PROGRESS") {
    record.status = InstallerStatus::InProgress;
  } else if (name != "FAILED") {
    // Names are compared exactly, so "success" in lower case lands here as well. "FAILED" needs no
    // branch because a new record already has that status.
    statusLog("[FLog::StatusFileManagerLogV2] Invalid Installer status: {}", name);
    record.status = InstallerStatus::Failed;
  }
  if (fields.size() > 2) record.pid = leadingInteger(fields[2]);
  // Everything from the fourth field on is the message. Joining puts a space at every break, so
  // runs of spaces survive while a tab comes back as a space.
  for (size_t i = 3; i < fields.size(); ++i) {
    if (i > 3) record.message += ' ';
    record.message.append(fields[i]);
  }
  return record;
}

// Something else at the path, such as a folder, counts as no status file.
bool StatusFileManager::exists() {
  NamedMutexLock hold(kLockName);
  ZVT::platform::FileInfo info;
  return ZVT::platform::describePath(filePath_.c_str(), &info) == 0 &&
         info.kind == ZVT::platform::FileKind::kRegular;
}

bool StatusFileManager::remove() {
  NamedMutexLock hold(kLockName);
  ZVT::FileSystem::ErrorCode ec;
  if (ZVT::FileSystem::remove(ZVT::FileSystem::Path(filePath_), ec) && !ec) return true;
  // A false result without an error code is taken to mean that nothing was there, so the text for
  // ENOENT serves as the reason.
  const std::string reason = ec ? ec.message() : std::strerror(ENOENT);
  statusLog("[FLog::StatusFileManagerLogV2] Removing status file failed: {}", reason);
  return false;
}
