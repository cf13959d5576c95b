#include "platform/files/mount_info.h"

#include <cerrno>
#include <cstddef>

#include "platform/fd.h"
#include "platform/files/file_io.h"

namespace ZVT::platform {

namespace {

// A mount table of tens of thousands of mounts stays far below this; a
// file that never ends (a FIFO passed as the path) does not.
constexpr size_t kMaxMountInfoBytes = size_t{64} << 20;
// A path (PATH_MAX) with the kernel's " (deleted)" and a line feed.
constexpr size_t kMaxBackingFileBytes = 4096 + 16;

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, line feed and backslash as \ooo; anything
// else after a backslash is taken as it stands.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fields of one line, split at each single space: an empty source
// shows as two spaces in a row and stays an empty field.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    if (space == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, space - start));
    start = space + 1;
  }
}

bool isDeviceNumber(std::string_view s) {
  const size_t colon = s.find(':');
  return colon != std::string_view::npos && isDigits(s.substr(0, colon)) &&
         isDigits(s.substr(colon + 1));
}

// 36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw
// id parent dev root point options [optional...] - type source super
std::optional<MountEntry> parseLine(std::string_view line) {
  const std::vector<std::string_view> fields = fieldsOf(line);
  if (fields.size() < 9 || !isDigits(fields[0]) || !isDigits(fields[1]) ||
      !isDeviceNumber(fields[2]) || fields[3].empty() || fields[4].empty() || fields[5].empty())
    return std::nullopt;
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // The type and the source follow; the super options may be missing.
  if (separator + 2 >= fields.size() || fields[separator + 1].empty()) return std::nullopt;
  MountEntry entry;
  entry.mountPoint = unescape(fields[4]);
  if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') return std::nullopt;
  entry.root = unescape(fields[3]);
  entry.fsType = unescape(fields[separator + 1]);
  entry.source = unescape(fields[separator + 2]);
  return entry;
}

// The components of an absolute path; false for a relative one or one
// with "..".
bool componentsOf(std::string_view path, std::vector<std::string_view>* out) {
  out->clear();
  if (path.empty() || path.front() != '/') return false;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out->push_back(part);
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (std::optional<MountEntry> entry = parseLine(text.substr(start, end - start)))
      entries.push_back(std::move(*entry));
    start = end + 1;
  }
  return entries;
}

bool readMountInfo(std::vector<MountEntry>* out, const char* path) {
  const WholeFile file = readWholeFile(path, kMaxMountInfoBytes);
  if (!file.ok()) return false;
  *out = parseMountInfo(file.content);
  return true;
}

std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& entries,
                                       const std::string& path) {
  std::vector<std::string_view> target;
  if (!componentsOf(path, &target)) return std::nullopt;
  const MountEntry* best = nullptr;
  size_t bestDepth = 0;
  std::vector<std::string_view> point;
  for (const MountEntry& entry : entries) {
    if (!componentsOf(entry.mountPoint, &point) || point.size() > target.size()) continue;
    bool holds = true;
    for (size_t i = 0; i < point.size() && holds; ++i) holds = point[i] == target[i];
    // Two mount points of one depth that both hold the path are the same
    // folder: the later, newer mount wins.
    if (holds && (best == nullptr || point.size() >= bestDepth)) {
      best = &entry;
      bestDepth = point.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string loopBackingFile(const std::string& source, const std::string& sysRoot) {
  constexpr std::string_view kPrefix = "/dev/loop";
  if (source.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  const std::string_view number = std::string_view(source).substr(kPrefix.size());
  if (!isDigits(number)) return {};
  const std::string path = sysRoot + "/block/loop" + std::string(number) + "/loop/backing_file";
  WholeFile file = readWholeFile(path.c_str(), kMaxBackingFileBytes);
  if (!file.ok()) return {};
  std::string& text = file.content;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace ZVT::platform
