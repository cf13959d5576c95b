// MacUtil's unzipping: the client download into its folder and the
// installer's own update beside itself. The archive is read in this
// process, never by a tool on the path.
#include <fmt/format.h>

#include <cerrno>

#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/archive/zip_extract.h"

namespace {

using installer_paths::itemExists;
using installer_paths::joinPath;

namespace pf = ZVT::platform;

// Names the caller's error (made when it holds none yet), when the caller
// asked for one.
InstallerError* nameError(std::optional<InstallerError>* error, const char* name,
                          const std::string& message) {
  // Callers must check the returned pointer before adding metadata, as it is null when no error
  // was asked for.
  if (error == nullptr) return nullptr;
  if (*error) {
    (*error)->setName(name);
    (*error)->setMessage(message);
  } else {
    error->emplace(name, message);
  }
  // Points into the caller's optional, so it is good only while that still holds the error.
  return &**error;
}

// The unpack itself; on failure the line that names the entry, then the
// caller's own.
pf::ZipExtractResult unpack(const char* method, const std::string& zipPath,
                            const std::string& folder) {
  pf::ZipExtractResult result = pf::extractZip(zipPath, folder);
  // The method name is the caller's, but the line number is the one in this helper.
  if (!result.ok()) MacUtil::logLine("ERROR", method, __LINE__, result.message);
  return result;
}

}  // namespace

// Checks for the archive first, so a missing one leaves the folder and the installed item
// untouched. After that the folder is made, the named item removed and the archive unpacked. A
// failed unpack therefore comes after the old item is already gone.
bool MacUtil::unzipFile(const std::string& zipPath, const std::string& folder,
                        const std::optional<std::string>& removingFolderItemNamedIfExists,
                        std::optional<InstallerError>* error) {
  constexpr const char* kMethod = "MacUtil::unzipFile";
  constexpr const char* kTarget = "unzipFile";
  if (!itemExists(zipPath)) {
    const std::string message = fmt::format("Failed to find zip file at {}", zipPath);
    logLine("ERROR", kMethod, __LINE__, message);
    nameError(error, "ErrorUnzipFailure", message);
    return false;
  }
  if (const int rc = pf::makePrivateFolders(folder); rc != 0) {
    const PlatformError stepError = PlatformError::fromFileErrno(rc, folder);
    didLogError(&stepError, kTarget, fmt::format("Failed to create temp folder at {}", folder));
    // The code is stored as text here, while the unpack status further down is stored as a number;
    // readers of the metadata must expect both kinds.
    if (InstallerError* err = nameError(error, "ErrorUnzipFailure", getErrorInfo(&stepError)))
      err->setMetadataValue("ErrorCode", fmt::format("{}", stepError.code()));
    return false;
  }
  // An empty name counts as no name, since it picks out no item within the folder.
  if (removingFolderItemNamedIfExists && !removingFolderItemNamedIfExists->empty()) {
    const std::string item = joinPath(folder, *removingFolderItemNamedIfExists);
    if (itemExists(item)) {
      // ENOENT means the item vanished after the check, which is the wanted state anyway. Other
      // failures are logged but do not stop the unpack, and the caller's error is left as it was.
      if (const int rc = pf::removeTree(item); rc != 0 && rc != ENOENT) {
        const PlatformError stepError = PlatformError::fromFileErrno(rc, item);
        didLogError(
            &stepError, kTarget,
            fmt::format("Failed to remove existing item at {}. Will continue and try to unzip",
                        item));
      }
    }
  }
  const pf::ZipExtractResult result = unpack(kMethod, zipPath, folder);
  if (!result.ok()) {
    const std::string message = fmt::format("Failed to unzip {} into {}. Exit code {}", zipPath,
                                            folder, result.statusCode());
    logLine("ERROR", kMethod, __LINE__, message);
    if (InstallerError* err = nameError(error, "ErrorUnzipFailure", message))
      err->setMetadataValue("UnzipTaskStatus", static_cast<double>(result.statusCode()));
    return false;
  }
  logLine("INFO", kMethod, __LINE__,
          fmt::format("Successfully unzipped {} into {}", zipPath, folder));
  return true;
}

// Stricter than unzipFile: if the old item cannot be removed, the call ends before anything is
// unpacked. Go by the return value and not by whether `error` is filled, because the slot holds an
// error from the start and keeps it on success.
bool MacUtil::unzipFileIntoParentFolder(const std::string& zipPath, const std::string& parentFolder,
                                        const std::string& fileName,
                                        std::optional<InstallerError>* error) {
  constexpr const char* kMethod = "MacUtil::unzipFileIntoParentFolder";
  std::optional<InstallerError> local;
  // Falls back to the local one, so that the steps below can write to an error without testing for
  // null.
  std::optional<InstallerError>* slot = error != nullptr ? error : &local;
  // This name stands for the folder and removal steps, which do not set another here. An error
  // already in the slot keeps its own name until a later step changes it.
  if (!*slot) slot->emplace("ErrorRemovingApp");
  InstallerError& err = **slot;

  if (!itemExists(zipPath)) {
    const std::string message = fmt::format("Failed to find zip file at {}", zipPath);
    logLine("ERROR", kMethod, __LINE__, message);
    err.setName("ErrorUnzipFailure");
    err.setMessage(message);
    return false;
  }
  if (const int rc = pf::makePrivateFolders(parentFolder); rc != 0) {
    const PlatformError stepError = PlatformError::fromFileErrno(rc, parentFolder);
    const std::string message = fmt::format("Failed to create folder {}.", parentFolder);
    didLogError(&stepError, "unzipFile", message);
    err.setMessage(message);
    return false;
  }
  // The slot is passed along so that the removal can describe its own failure to the caller.
  if (!removeItemNamed(fileName, parentFolder, slot)) return false;
  // From here a failure belongs to the unpack, so the name changes before extraction starts.
  err.setName("ErrorUnzipFailure");
  const pf::ZipExtractResult result = unpack(kMethod, zipPath, parentFolder);
  if (!result.ok()) {
    const std::string message = fmt::format("Failed to unzip {} into {}. task exit code {}",
                                            zipPath, parentFolder, result.statusCode());
    logLine("ERROR", kMethod, __LINE__, message);
    err.setMessage(message);
    err.setMetadataValue("UnzipTaskStatus", static_cast<double>(result.statusCode()));
    return false;
  }
  logLine("INFO", kMethod, __LINE__, fmt::format("unzipped {} to {}.", zipPath, parentFolder));
  return true;
}
