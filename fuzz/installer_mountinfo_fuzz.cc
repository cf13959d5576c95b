// Reads any bytes as a mount table (/proc/PID/mountinfo), as the installer
// does to find the disk image it was started from. Parsing may not crash;
// every entry has an absolute mount point and a file system type, and comes
// back the same when written as a line again; the mount found for a path
// holds it by whole components, and a mount point's own path finds a mount
// at that very folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/mount_info.h"

namespace {

using ZVT::platform::MountEntry;

// The kernel's escape of a field: space, tab, line feed and backslash.
std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const unsigned v = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + ((v >> 6) & 7));
      out += static_cast<char>('0' + ((v >> 3) & 7));
      out += static_cast<char>('0' + (v & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// The components of an absolute path, or none for a relative one or one
// with "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool same(const MountEntry& a, const MountEntry& b) {
  return a.mountPoint == b.mountPoint && a.root == b.root && a.source == b.source &&
         a.fsType == b.fsType;
}

void checkHolding(const std::vector<MountEntry>& entries, const std::string& path) {
  const std::optional<MountEntry> found = ZVT::platform::mountHolding(entries, path);
  const auto target = components(path);
  if (!target) {
    if (found) __builtin_trap();
    return;
  }
  if (!found) return;
  const auto point = components(found->mountPoint);
  if (!point || point->size() > target->size()) __builtin_trap();
  for (size_t i = 0; i < point->size(); ++i)
    if ((*point)[i] != (*target)[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<MountEntry> entries = ZVT::platform::parseMountInfo(text);
  size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  if (entries.size() > lines) __builtin_trap();

  for (const MountEntry& entry : entries) {
    if (entry.mountPoint.empty() || entry.mountPoint.front() != '/' || entry.fsType.empty() ||
        entry.root.empty())
      __builtin_trap();
    const std::string line = "1 0 0:0 " + escape(entry.root) + " " + escape(entry.mountPoint) +
                             " rw shared:1 - " + escape(entry.fsType) + " " + escape(entry.source) +
                             " rw";
    const std::vector<MountEntry> again = ZVT::platform::parseMountInfo(line);
    if (again.size() != 1 || !same(again[0], entry)) __builtin_trap();
  }

  for (const char* path :
       {"/", "/proc/self", "/mnt/a/b", "/media/u/My Disk/x", "relative", "/mnt/../etc", ""})
    checkHolding(entries, path);
  // Paths from the input: each mount point itself and below it, and the
  // first line read as a path.
  for (size_t i = 0; i < entries.size() && i < 8; ++i) {
    const std::string& point = entries[i].mountPoint;
    checkHolding(entries, point + "/x");
    const auto own = components(point);
    const std::optional<MountEntry> found = ZVT::platform::mountHolding(entries, point);
    if (own && (!found || components(found->mountPoint) != own)) __builtin_trap();
    if (!own && found) __builtin_trap();
    if (!ZVT::platform::loopBackingFile(entries[i].source, "/nonexistent-zvt-sys").empty())
      __builtin_trap();
  }
  checkHolding(entries, std::string(text.substr(0, text.find('\n'))));
  return 0;
}
