#include "base/runtime/directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/data/file_system.h"
#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/file_system_helpers.h"

namespace ZVT::FileSystem {

namespace {

std::string& tempFolderName() {
  static std::string name = "Zorvat";
  return name;
}

}  // namespace

std::string getHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> scratch(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string getXdgHome(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const std::string home = getHomeDirectory();
  if (home.empty()) return {};
  return home + "/" + fallback;
}

namespace {

std::string computeTempRoot() {
  std::string base = getXdgHome("XDG_CACHE_HOME", ".cache");
  if (base.empty())
    reportFileSystemError(base, ErrorCode(ENOENT, boost::system::system_category()),
                          "unable to find temp dir");
  return (Path(base) / tempFolderName()).string();
}

}  // namespace

bool createPrivateDirectories(const std::string& path, ErrorCode& ec) {
  std::string prefix;
  prefix.reserve(path.size());
  size_t position = 0;
  while (position < path.size()) {
    size_t next = path.find('/', position + 1);
    if (next == std::string::npos) next = path.size();
    prefix.assign(path, 0, next);
    position = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    ec.assign(ENOTDIR, boost::system::system_category());
    return false;
  }
  return true;
}

namespace {

// The root must be a folder of this user that nobody else can enter.
bool makeRootPrivate(const std::string& root, ErrorCode& ec) {
  struct stat status;
  if (::stat(root.c_str(), &status) != 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    ec.assign(EPERM, boost::system::system_category());
    return false;
  }
  if ((status.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  return true;
}

}  // namespace

void setTempFolderName(std::string&& name) { tempFolderName() = std::move(name); }

std::string getTempRoot() {
  static const std::string root = computeTempRoot();
  return root;
}

std::string getCacheDirectory(bool create, const char* subFolder) {
  const std::string root = getTempRoot();
  Path path(root);
  if (subFolder && subFolder[0]) path /= subFolder;
  const std::string text = path.string();

  ErrorCode ec;
  if (!ZVT::FileSystem::isDirectory(path, ec)) {
    if (!create) return {};
    if (!createPrivateDirectories(root, ec) || !makeRootPrivate(root, ec) || !createPrivateDirectories(text, ec)) {
      reportFileSystemError(text, ec, "unable to create");
      throwRuntimeError("FileSystem unable to create \"%s\", %s", text.c_str(),
                        ec.message().c_str());
    }
  } else if (create && !makeRootPrivate(root, ec)) {
    reportFileSystemError(text, ec, "unable to create");
    throwRuntimeError("FileSystem unable to create \"%s\", %s", text.c_str(), ec.message().c_str());
  }
  return ZVT::FileSystem::isDirectory(path, ec) ? text : std::string();
}

}  // namespace ZVT::FileSystem
