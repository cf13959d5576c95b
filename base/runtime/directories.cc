/*
 * Finds the per-user cache root and makes folders under it on request. Environment variables and
 * the account's home give the base path, tempFolderName gives the last part, and getTempRoot keeps
 * the result for the life of the process. getCacheDirectory is where that text meets the disk: it
 * makes and checks the root before a subfolder, then turns an error code into a log entry and an
 * exception.
 */
#include "base/runtime/directories.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/data/file_system.h"
#include "base/flags/flog.h"
#include "base/flags/format.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/files/file_open.h"
#include "platform/process/user_account.h"

namespace ZVT::FileSystem {

namespace {

// A function-local static is built on first use, so the name can be set or read even while other
// files' statics are still being initialised.
std::string& tempFolderName() {
  static std::string name = "Zorvat";
  return name;
}

}  // namespace

std::string getHomeDirectory() {
  // An empty or relative HOME counts as unset, because paths built from it would change with the
  // working directory.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return platform::effectiveUserHome();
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
  if (const int error = platform::makePrivateFolders(path); error != 0) {
    // The helper returns an errno value, so the system category makes ec.message() the system's
    // own text for it.
    ec.assign(error, boost::system::system_category());
    return false;
  }
  return true;
}

namespace {

// The root must be a folder of this user that nobody else can enter.
// The root is followed when it is a symbolic link: the user may have put
// it elsewhere.
bool makeRootPrivate(const std::string& root, ErrorCode& ec) {
  int error = platform::checkPrivateFolder(root.c_str(), /*tighten=*/true, /*follow_link=*/true);
  // Anything but a folder of this user is refused alike.
  if (error == ENOTDIR) error = EPERM;
  if (error != 0) {
    ec.assign(error, boost::system::system_category());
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
    // The order matters: the root is made and checked before anything is put below it. The chain
    // stops at the first failure, so ec still holds that step's error for the message.
    if (!createPrivateDirectories(root, ec) || !makeRootPrivate(root, ec) ||
        !createPrivateDirectories(text, ec)) {
      reportFileSystemError(text, ec, "unable to create");
      throwRuntimeError("FileSystem unable to create \"%s\", %s", text.c_str(),
                        ec.message().c_str());
    }
  } else if (create && !makeRootPrivate(root, ec)) {
    // Here the folder already exists, but its root did not pass the check, so it is not handed
    // out.
    reportFileSystemError(text, ec, "unable to create");
    throwRuntimeError("FileSystem unable to create \"%s\", %s", text.c_str(), ec.message().c_str());
  }
  return ZVT::FileSystem::isDirectory(path, ec) ? text : std::string();
}

}  // namespace ZVT::FileSystem
