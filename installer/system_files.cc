// MacUtil's file operations: removing and moving application bundles,
// deleting downloads, freeing cache space and the install folder's write
// check. Nothing here follows a symbolic link: bundles and caches lie in
// folders the user shares with whatever else runs as the user.
#include <fmt/format.h>

#include <cerrno>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "platform/files/disk_space.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"

namespace {

using installer_paths::itemExists;
using installer_paths::joinPath;

namespace pf = ZVT::platform;

// The file domain's "no such file" of a read.
constexpr long kFileReadNoSuchFile = 260;

// Gives the caller's error when there is one and otherwise `local`, so that code can fill in an
// error without null checks. The result is a reference, so `local` must live as long as it is
// used.
std::optional<InstallerError>& errorSlot(std::optional<InstallerError>* error,
                                         std::optional<InstallerError>& local) {
  return error != nullptr ? *error : local;
}

// An error the caller already holds is renamed and given the new message in place rather than
// replaced; with a null pointer nothing happens.
void fail(std::optional<InstallerError>* error, const char* name, const std::string& message) {
  if (error == nullptr) return;
  if (*error) {
    (*error)->setName(name);
    (*error)->setMessage(message);
  } else {
    error->emplace(name, message);
  }
}

// Accepts exactly two lower-case hexadecimal digits: "a7" passes, while "A7" and "a7f" do not.
bool isCacheFolderName(const std::string& name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

bool endsWith(const std::string& text, std::string_view end) {
  // The size is compared first, since the unsigned subtraction would wrap for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Byte counts for one run, shared by every level of the walk so that space freed deep in one
// branch stops all the others.
struct Reclaim {
  double required = 0;
  double freed = 0;
};

// Walks `folder` depth first in the order the file system lists it,
// deleting cache files until enough is freed. Hidden names and ".app"
// folders are passed over; links are neither entered nor deleted.
void reclaimFrom(const std::string& folder, const std::string& folderName, Reclaim* state) {
  std::vector<pf::FolderEntry> entries;
  // A folder that cannot be listed is logged and passed over; the walk goes on with its siblings.
  if (const int rc = pf::listFolder(folder, &entries); rc != 0) {
    MacUtil::logLine("WARNING", "MacUtil::acquireMoreDiskSpaceFromDirectory", __LINE__,
                     fmt::format("Error enumerating directory: {}, Error: {}", folder,
                                 PlatformError::fromFileErrno(rc, folder).localizedDescription()));
    return;
  }
  for (const pf::FolderEntry& entry : entries) {
    // Tested before each entry, so the walk also ends promptly after a subfolder has freed enough.
    if (state->required <= state->freed) return;
    if (entry.name.empty() || entry.name[0] == '.') continue;
    const std::string path = joinPath(folder, entry.name);
    if (entry.kind == pf::FileKind::kFolder) {
      if (!endsWith(entry.name, ".app")) reclaimFrom(path, entry.name, state);
      continue;
    }
    // Only the name of the folder directly around a file counts: "a7/file" may be deleted, but
    // "a7/sub/file" may not, because "sub" is not such a name.
    if (entry.kind != pf::FileKind::kRegular || !isCacheFolderName(folderName)) continue;
    // The size is added only after a successful deletion; a file that cannot be deleted is passed
    // over and the search goes on.
    if (pf::removeFile(path) == 0) state->freed += static_cast<double>(entry.size);
  }
}

}  // namespace

// Moves the item to a temporary folder first and deletes it there, so that its place is free even
// if the deletion then fails. When the move is not possible, the item is deleted where it stands.
bool MacUtil::removeItemNamed(const std::string& name, const std::string& folder,
                              std::optional<InstallerError>* error) {
  constexpr const char* kTarget = "removeItemNamed";
  std::optional<InstallerError> local;
  std::optional<InstallerError>& err = errorSlot(error, local);
  // The error is filled in before any step has failed, so it may be set even when the result is
  // true; callers must go by the result.
  if (!err) err.emplace("ErrorRemovingApp");

  const std::string item = joinPath(folder, name);
  if (!itemExists(item)) return true;

  // One error for all steps: a later step that goes well leaves an earlier
  // step's error standing.
  std::optional<PlatformError> lastError;
  // Names the latest step that kept the item from being moved, and ends up in the metadata as
  // "MoveToTempFailure".
  const char* failedStep = nullptr;
  std::string toDelete = item;
  bool moved = false;

  std::optional<PlatformError> tempError;
  const std::optional<std::string> temp = getPublicTempDir(&tempError);
  if (!temp) {
    const PlatformError stepError =
        tempError.value_or(PlatformError::fromFileErrno(EIO, std::string()));
    didLogError(&stepError, kTarget,
                fmt::format("Failed to create tmp dir {}. Try to delete anyway", item));
    err->setMetadataValue("getPublicTempDirError", fmt::format("{}", stepError.code()));
    lastError = stepError;
    failedStep = "getPublicTempDirError";
  } else {
    // An item called "Foo.app" is parked as "old_Foo.app", the same name at each removal, so a
    // leftover from an earlier one has to be cleared first.
    const std::string old = *temp + fmt::format("{}_{}", "old", name);
    if (itemExists(old)) {
      if (const int rc = pf::removeTree(old); rc != 0 && rc != ENOENT) {
        const PlatformError stepError = PlatformError::fromFileErrno(rc, old);
        didLogError(&stepError, kTarget,
                    fmt::format("Failed to remove existing old application at {}. Try to delete "
                                "anyway",
                                *temp));
        err->setMetadataValue("removeExistingOldAppAtTemp", fmt::format("{}", stepError.code()));
        lastError = stepError;
        failedStep = "removeExistingOldAppAtTemp";
      }
    }
    // Looks again instead of relying on the result above: while something still occupies the
    // parking place, the move is skipped and the item is deleted in place.
    if (!itemExists(old)) {
      if (const int rc = pf::moveTree(item, old); rc != 0) {
        const PlatformError stepError = PlatformError::fromFileErrno(rc, item);
        didLogError(
            &stepError, kTarget,
            fmt::format("Failed to move old app from {} to {}. Try to delete anyway", item, old));
        err->setMetadataValue("moveFromApplicationToTemp", fmt::format("{}", stepError.code()));
        lastError = stepError;
        failedStep = "moveFromApplicationToTemp";
      } else {
        // From here on the deletion must aim at the parked copy, as the original path is now free.
        toDelete = old;
        moved = true;
      }
    }
  }

  // ENOENT counts as deleted, since the aim is only that nothing is left there.
  if (const int rc = pf::removeTree(toDelete); rc != 0 && rc != ENOENT)
    lastError = PlatformError::fromFileErrno(rc, toDelete);
  if (lastError)
    didLogError(&*lastError, kTarget, fmt::format("Failed to delete old app at {}", toDelete));

  // After a move the folder is clear, so a parked copy that could not be deleted is logged but is
  // no failure. Without a move, success needs a run in which no step left an error.
  if (moved || !lastError) return true;
  err->setMessage(getErrorInfo(&*lastError));
  // Works on a copy that already holds the values set by the steps above, then writes it back
  // whole. Erasing "MoveToTempFailure" clears an old entry from an error the caller passed in.
  InstallerDictionary metadata = err->metadata();
  metadata["ErrorCode"] = fmt::format("{}", lastError->code());
  if (failedStep)
    metadata["MoveToTempFailure"] = std::string(failedStep);
  else
    metadata.erase("MoveToTempFailure");
  err->setMetadata(std::move(metadata));
  return false;
}

bool MacUtil::moveItemAtPath(const std::string& sourcePath, const std::string& folder,
                             const std::string& name, std::optional<InstallerError>* error) {
  constexpr const char* kTarget = "moveItemAtPath";
  // Checked before anything is changed, so a missing source leaves the installed item in its
  // place.
  if (!itemExists(sourcePath)) {
    const std::string message = fmt::format("Failed to find file at {}", sourcePath);
    logLine("ERROR", "MacUtil::moveItemAtPath", __LINE__, message);
    fail(error, "ErrorMovingApp", message);
    return false;
  }
  if (const int rc = pf::makePrivateFolders(folder); rc != 0) {
    const PlatformError stepError = PlatformError::fromFileErrno(rc, folder);
    const std::string message = fmt::format("Failed to create folder {}.", folder);
    didLogError(&stepError, kTarget, message);
    fail(error, "ErrorMovingApp", message);
    return false;
  }
  // A separate error is used because removeItemNamed fills it in even when it succeeds; the
  // caller's error is touched only on failure.
  std::optional<InstallerError> removeError;
  if (!removeItemNamed(name, folder, &removeError)) {
    if (error) *error = removeError;
    return false;
  }
  const std::string destination = joinPath(folder, name);
  // The old item is out of the way by now, so a failure here leaves nothing under the destination
  // name from before.
  const int rc = pf::moveTree(sourcePath, destination);
  if (rc != 0) {
    const PlatformError stepError = PlatformError::fromFileErrno(rc, sourcePath);
    const std::string message =
        fmt::format("Failed to move from {} to {}.", sourcePath, destination);
    didLogError(&stepError, kTarget, message);
    fail(error, "ErrorMovingApp", message);
    if (error) {
      (*error)->setMetadataValue("ErrorCode", fmt::format("{}", stepError.code()));
      (*error)->setMetadataValue("Domain", stepError.domain());
    }
  } else {
    logLine("INFO", "MacUtil::moveItemAtPath", __LINE__,
            fmt::format("Successfully moved {} to {}.", sourcePath, destination));
  }
  // This runs after a failed move too, because the old item has left its place either way. The
  // loaded check comes first, so the flag is not read before flags are available.
  if (Flag::areFlagsLoaded() && FFlag::RemoveDeletedAppFromDock.get()) {
    std::vector<std::string> paths;
    // The new path is listed only if the move succeeded; the old item's temporary path is added
    // whenever there is one.
    if (rc == 0) paths.push_back(destination);
    if (std::optional<std::string> old = temporaryOldAppPathWithName(name)) paths.push_back(*old);
    removeDeletedZorvatAppsFromDockAtPaths(paths);
  }
  return rc == 0;
}

// A file that is already gone counts as removed, whether it was missing at the check or vanished
// before the deletion, which then gives ENOENT.
bool MacUtil::removeZipFile(const std::string& path, std::optional<InstallerError>* error) {
  if (!itemExists(path)) return true;
  const int rc = pf::removeFile(path);
  if (rc == 0 || rc == ENOENT) return true;
  const PlatformError stepError = PlatformError::fromFileErrno(rc, path);
  didLogError(&stepError, path, fmt::format("Failed to delete zip file at {}", path));
  std::optional<InstallerError> local;
  std::optional<InstallerError>& err = errorSlot(error, local);
  if (!err) err.emplace("ErrorRemovingApp");
  err->setMessage(getErrorInfo(&stepError));
  err->setMetadataValue("ErrorCode", fmt::format("{}", stepError.code()));
  err->setMetadataValue("ZipFilePath", path);
  return false;
}

// Does no work and leaves `error` untouched; the constant true lets an install sequence carry on
// past this step.
bool MacUtil::removeQuarantineAttributeFromFile(const std::string& path,
                                                std::optional<InstallerError>* error) {
  (void)path;
  (void)error;
  return true;
}

bool MacUtil::acquireMoreDiskSpaceFromDirectory(const std::string& folder,
                                                double requiredSpaceBytes,
                                                std::optional<PlatformError>* error) {
  constexpr const char* kMethod = "MacUtil::acquireMoreDiskSpaceFromDirectory";
  pf::FileInfo info;
  if (pf::describePath(folder.c_str(), &info) != 0 || info.kind != pf::FileKind::kFolder) {
    const std::string message = fmt::format(
        "Failed to acquire more disk space. Path does not exist or is not a directory: {}", folder);
    logLine("WARNING", kMethod, __LINE__, message);
    if (error)
      error->emplace(kCocoaErrorDomain, kFileReadNoSuchFile,
                     PlatformError::UserInfo{{kLocalizedDescriptionKey, message}});
    return false;
  }
  // Nothing has been freed yet, so a request of zero bytes or less succeeds without deleting
  // anything.
  Reclaim state;
  state.required = requiredSpaceBytes;
  // Closing slashes are removed so that the last part of the path is a real name: "/x/cache/"
  // would otherwise give an empty one. That name matters, as files directly in the starting folder
  // are judged by it.
  const std::string start = installer_paths::withoutTrailingSlashes(folder);
  const size_t slash = start.find_last_of('/');
  reclaimFrom(start, slash == std::string::npos ? start : start.substr(slash + 1), &state);
  if (state.required <= state.freed) {
    logLine("INFO", kMethod, __LINE__,
            fmt::format("Acquired enough disk space ({:f}MB) from cache", state.freed / 1e6));
    return true;
  }
  // Files deleted so far stay deleted although the goal was missed. Megabytes here are millions of
  // bytes, so 2500000 prints as 2.500000MB.
  const std::string message = fmt::format(
      "Insufficient disk space acquired. Acquired space: {:f}MB. Required space: {:f}MB",
      state.freed / 1e6, state.required / 1e6);
  logLine("INFO", kMethod, __LINE__, message);
  if (error)
    error->emplace(kCocoaErrorDomain, CocoaErrorCode::kFileWriteOutOfSpace,
                   PlatformError::UserInfo{{kLocalizedDescriptionKey, message}});
  return false;
}

// Returns 0 or an error code; `*bytes` is written only on success, so the caller must test the
// result before using it.
int MacUtil::availableDiskSpaceBytes(const std::string& path, double* bytes) {
  uint64_t available = 0;
  const int rc = pf::availableDiskSpace(path.c_str(), &available);
  if (rc == 0) *bytes = static_cast<double>(available);
  return rc;
}

// Finds out by really creating a file, which also catches obstacles that permission bits do not
// show, such as a read-only mount. Returns 0 or the errno of the step that failed.
int MacUtil::checkWriteAccess(const std::string& folder) {
  const std::string path = joinPath(folder, ".zorvat_write_check");
  // Truncating lets a check file left by an earlier run be used again instead of standing in the
  // way.
  pf::ScopedFd fd = pf::openOwnerOnly(path.c_str(), pf::CreateMode::kTruncate);
  if (!fd) return errno;
  if (fd.close() != 0) return errno;
  // The result is ignored: the folder has already proved writable, and a leftover does not change
  // the answer.
  pf::removeFile(path);
  return 0;
}
