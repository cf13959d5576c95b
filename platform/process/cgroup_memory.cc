#include "platform/process/cgroup_memory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/files/file_io.h"
#include "platform/files/mount_info.h"

namespace ZVT::platform {

namespace {

// A control-group file holds one short line; a cgroup list of a process
// in many v1 hierarchies stays far below this.
constexpr size_t kMaxCgroupFileBytes = 64 * 1024;
// v1 writes "no limit" as the largest page count times the page size
// (0x7FFFFFFFFFFFF000 with 4 KiB pages); no real limit comes near 2^62.
constexpr uint64_t kNoLimitFloor = uint64_t{1} << 62;

bool readSmallFile(const std::string& path, std::string* out) {
  WholeFile file = readWholeFile(path.c_str(), kMaxCgroupFileBytes);
  if (!file.ok()) return false;
  *out = std::move(file.content);
  return true;
}

// A decimal number alone on its line (trailing blanks allowed).
bool parseNumber(std::string_view text, uint64_t* out) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A group outside the reader's cgroup namespace shows as "/../..": no
// folder of the mount is its, and walking up such a path would leave the
// cgroup file system.
bool hasParentStep(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The process's group in the unified hierarchy ("0::/path") and in the v1
// hierarchy that holds the memory controller ("N:memory:/path", the
// controller possibly among others: "N:cpu,memory:/path").
struct ProcessGroups {
  std::string unified;
  bool hasUnified = false;
  std::string memoryV1;
  bool hasMemoryV1 = false;
};

ProcessGroups parseProcessGroups(std::string_view text) {
  ProcessGroups groups;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/' || hasParentStep(path)) continue;
    if (id == "0" && controllers.empty()) {
      groups.unified = std::string(path);
      groups.hasUnified = true;
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        groups.memoryV1 = std::string(path);
        groups.hasMemoryV1 = true;
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return groups;
}

// `path` below the mount's root, as a suffix to put after its mount
// point ("" for the root itself); false when the group lies outside what
// the mount shows (another cgroup namespace's view).
bool relativeToMountRoot(const std::string& path, const std::string& mountRoot, std::string* out) {
  std::string rootPrefix = mountRoot;
  while (rootPrefix.size() > 1 && rootPrefix.back() == '/') rootPrefix.pop_back();
  if (rootPrefix == "/") {
    *out = path == "/" ? std::string() : path;
    return true;
  }
  if (path == rootPrefix) {
    out->clear();
    return true;
  }
  if (path.size() > rootPrefix.size() && path.compare(0, rootPrefix.size(), rootPrefix) == 0 &&
      path[rootPrefix.size()] == '/') {
    *out = path.substr(rootPrefix.size());
    return true;
  }
  return false;
}

// The group's folder and its parents up to the mount point, for the first
// mount of `fsType` that shows the group (and, with `marker`, holds that
// file at its mount point: which v1 hierarchy is the memory one).
CgroupMemoryChain chainFor(const std::string& root, const std::vector<MountEntry>& mounts,
                           const std::string& fsType, const std::string& groupPath,
                           const char* marker, int version) {
  CgroupMemoryChain chain;
  for (const MountEntry& mount : mounts) {
    if (mount.fsType != fsType) continue;
    std::string top = root + mount.mountPoint;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    if (marker != nullptr && !isFile(top + "/" + marker)) continue;
    std::string relative;
    if (!relativeToMountRoot(groupPath, mount.root, &relative)) continue;
    std::string folder = top + relative;
    while (folder.size() > top.size() && folder.back() == '/') folder.pop_back();
    if (!isFolder(folder)) continue;
    for (;;) {
      chain.folders.push_back(folder);
      if (folder.size() <= top.size()) break;
      const size_t slash = folder.rfind('/');
      if (slash == std::string::npos || slash < top.size()) {
        folder = top;
      } else {
        folder.resize(slash);
      }
    }
    chain.version = version;
    return chain;
  }
  return chain;
}

const char* limitFileOf(int version) {
  return version == 1 ? "/memory.limit_in_bytes" : "/memory.max";
}

const char* usageFileOf(int version) {
  return version == 1 ? "/memory.usage_in_bytes" : "/memory.current";
}

}  // namespace

CgroupMemoryChain findMemoryCgroupChain(const std::string& root) {
  std::string text;
  if (!readSmallFile(root + "/proc/self/cgroup", &text)) return {};
  const ProcessGroups groups = parseProcessGroups(text);
  if (!groups.hasUnified && !groups.hasMemoryV1) return {};
  std::vector<MountEntry> mounts;
  if (!readMountInfo(&mounts, (root + "/proc/self/mountinfo").c_str())) return {};
  // On a hybrid host the memory controller sits on its v1 hierarchy while
  // the unified one holds no controller: the v1 limit is the enforced one.
  if (groups.hasMemoryV1) {
    CgroupMemoryChain chain =
        chainFor(root, mounts, "cgroup", groups.memoryV1, "memory.limit_in_bytes", 1);
    if (!chain.folders.empty()) return chain;
  }
  if (groups.hasUnified) return chainFor(root, mounts, "cgroup2", groups.unified, nullptr, 2);
  return {};
}

bool readMemoryUsage(const std::string& folder, int version, uint64_t* usage) {
  std::string text;
  return readSmallFile(folder + usageFileOf(version), &text) && parseNumber(text, usage);
}

std::optional<CgroupMemoryLimit> readMemoryLimit(const CgroupMemoryChain& chain) {
  std::optional<CgroupMemoryLimit> best;
  for (const std::string& folder : chain.folders) {
    std::string text;
    uint64_t limit = 0;
    // "max", a missing file (the hierarchy's root, a group without the
    // controller) and anything that is not a number set no limit.
    if (!readSmallFile(folder + limitFileOf(chain.version), &text)) continue;
    if (!parseNumber(text, &limit) || limit >= kNoLimitFloor) continue;
    if (best && best->limit <= limit) continue;
    uint64_t usage = 0;
    // A limit whose usage cannot be read gives no room to compute.
    if (!readMemoryUsage(folder, chain.version, &usage)) continue;
    best = CgroupMemoryLimit{limit, usage, folder, chain.version};
  }
  return best;
}

std::optional<CgroupMemoryLimit> findMemoryLimit(const std::string& root) {
  return readMemoryLimit(findMemoryCgroupChain(root));
}

}  // namespace ZVT::platform
