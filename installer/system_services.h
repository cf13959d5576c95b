// MacUtil: every operating-system service the installer needs beyond its
// URL sessions, as static functions: Info.plist values and the bundle's
// identity, time strings, the system's version and the User-Agent,
// temporary folders, the log file that standard error is pointed at,
// launcher (desktop) entries, removing and moving application bundles,
// freeing disk space from the content cache, the download path of a
// channel, the check of an archive's signature and error texts.
//
// Failing file operations answer false and hand back an InstallerError
// through their `error` argument. An in-out error is filled in when the
// caller passes one already made; otherwise one named "ErrorRemovingApp"
// is made. Log lines read "LEVEL method [Line n] text" and go to standard
// error, which redirectNSLogToDir points at the log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/installer_error.h"
#include "installer/platform_error.h"
#include "platform/fd.h"
#include "platform/gui/widgets.h"

// The installer's log file, held open while standard error points at it.
struct LogFileHandle {
  std::string path;
  ZVT::platform::ScopedFd fd;
};

class MacUtil {
 public:
  MacUtil() = delete;

  // --- Log lines -----------------------------------------------------------
  // Writes "LEVEL method [Line n] text" and a newline to standard error.
  static void logLine(const char* level, const char* method, int line, std::string_view text);
  // Logs "ERROR … <message> Target: <target>, <getErrorInfo(error)>" when
  // there is an error; returns whether there was one.
  static bool didLogError(const PlatformError* error, std::string_view target,
                          std::string_view message);
  // "[<code>] Domain=<domain> Message=<description>", or "UNKNOWN".
  static std::string getErrorInfo(const PlatformError* error);

  // --- Bundle, time and text -----------------------------------------------
  // The main bundle's Info.plist value for `key` as text (strings as they
  // are, integers and reals in decimal, booleans "true"/"false"); none when
  // absent or of another type.
  static std::optional<std::string> getPlistValueForKey(std::string_view key);
  // The same for the Info.plist of the bundle folder `bundlePath`.
  static std::optional<std::string> getPlistValueForKey(const std::string& bundlePath,
                                                        std::string_view key);
  // "<bundle>/Contents/MacOS/<CFBundleExecutable>" of the bundle folder
  // `bundlePath`; "" when its Info.plist names no plain file name.
  static std::string bundleExecutablePath(const std::string& bundlePath);
  static std::string bundleIdentifier();
  static std::string bundleVersion();
  // The text after the last "." ("com.example.Name" gives "Name"). An
  // identifier without a dot or ending in one fails an assertion.
  static std::string bundleNameFromIdentifier(const std::string& identifier);
  // Seconds from `epochSeconds` (since 1970) to now; a negative start
  // fails an assertion.
  static double currentSecondsSince(double epochSeconds);
  // The current time formatted by a date pattern (yyyy, yy, MM, dd, HH,
  // hh, mm, ss, SSS, a, Z; 'quoted' text; other characters as they are) in
  // `timeZone` ("UTC" or "GMT"; none is the local zone).
  static std::string currentTimeStringWithFormat(std::string_view pattern,
                                                 const std::optional<std::string>& timeZone);
  // "yyyy-MM-dd_HH:mm:ss.SSS" in the local zone.
  static std::string currentLocalTimeString();

  // --- System version ------------------------------------------------------
  // "major.minor.patch" of the running kernel.
  static std::string getOSVersionString();
  // Whether the kernel's (major, minor) is above the pair; logs and
  // answers false otherwise.
  static bool isOSVersionGreaterThan(int32_t major, int32_t minor);
  // "Linux <version>/<bundle identifier> <bundle version>".
  static std::string getUserAgentName();

  // --- Temporary folders ---------------------------------------------------
  // "<temp root>/zorvat-<uid>/": this user's own 0700 folder, made when
  // missing; one another user made, or a link, is refused.
  static std::optional<std::string> getPublicTempDir(std::optional<PlatformError>* error);
  // A fresh 0700 folder in the installer's working folder.
  static std::optional<std::string> getPrivateTempDir(std::optional<PlatformError>* error);
  // "<public temp>/old_<name>", or none when that folder cannot be made.
  static std::optional<std::string> temporaryOldAppPathWithName(const std::string& name);

  // --- Log file ------------------------------------------------------------
  // "<process name>_<yyyy-MM-dd_HH:mm:ss>_<pid>.log" in `folder`.
  static std::shared_ptr<LogFileHandle> redirectNSLogToDir(const std::string& folder);
  // Makes the folder, creates the file new (0600; a file of that name
  // already there is kept, and the name gets "-2", "-3", ... before its
  // extension; a link there is refused) and points standard error at it.
  // None, with a log line, when any step fails; logging then stays on
  // standard error.
  static std::shared_ptr<LogFileHandle> redirectNSLogToDir(const std::string& folder,
                                                           const std::string& fileName);
  static std::shared_ptr<LogFileHandle> logFileHandle();
  static void setLogFileHandle(std::shared_ptr<LogFileHandle> handle);

  // --- Launcher entries ----------------------------------------------------
  // "$XDG_DATA_HOME/applications".
  static std::string desktopEntriesFolder();
  // The entry "zorvat-<bundle name>.desktop" for the bundle at `bundlePath`.
  static std::string desktopEntryPathForBundle(const std::string& bundlePath);
  // Writes (atomically, 0600) the launcher entry of the bundle: its
  // executable quoted as Exec, its Resources icon as Icon. False when the
  // bundle names no executable or the file cannot be written.
  static bool addDesktopEntryForBundle(const std::string& bundlePath);
  // Whether one of the installer's entries starts a program whose path
  // contains `appPath`.
  static bool isAppInDock(const std::string& appPath);
  // Drops the installer's entries whose bundle is one of `appPaths` that no
  // longer exist, then refreshes the desktop's entry cache when any went.
  static void removeDeletedZorvatAppsFromDockAtPaths(const std::vector<std::string>& appPaths);
  // Links resolved (as far as the path exists), "." and ".." and repeated
  // separators removed.
  static std::string normalizedDockPath(const std::string& path);
  // The launcher's handlers by name: "add_icon_to_dock" with the bundle's
  // path adds its launcher entry. Logs how that went.
  static void sendEventToAppleScript(const std::string& scriptName, const std::string& eventName,
                                     const std::vector<std::string>& params);

  // --- Files and folders ---------------------------------------------------
  // Removes the item `name` in `folder` by moving it to the public
  // temporary folder and deleting it there. `error` is in-out.
  static bool removeItemNamed(const std::string& name, const std::string& folder,
                              std::optional<InstallerError>* error);
  // Puts `sourcePath` into `folder` as `name`, replacing what is there.
  static bool moveItemAtPath(const std::string& sourcePath, const std::string& folder,
                             const std::string& name, std::optional<InstallerError>* error);
  // Deletes a downloaded archive when it exists. `error` is in-out.
  static bool removeZipFile(const std::string& path, std::optional<InstallerError>* error);
  // Nothing marks downloads as quarantined here: always succeeds.
  static bool removeQuarantineAttributeFromFile(const std::string& path,
                                                std::optional<InstallerError>* error);
  // Deletes content-cache files (regular files in folders named by two
  // lower-case hex digits; hidden names, ".app" folders and links are not
  // entered) until `requiredSpaceBytes` are freed. False with a Cocoa
  // error 260 (no folder) or 640 (not enough freed).
  static bool acquireMoreDiskSpaceFromDirectory(const std::string& folder,
                                                double requiredSpaceBytes,
                                                std::optional<PlatformError>* error);
  // The bytes free for this user on the file system of `path`; 0, or the
  // errno.
  static int availableDiskSpaceBytes(const std::string& path, double* bytes);
  // Creates (or empties) ".zorvat_write_check" in `folder`, a link there
  // refused, then removes it: 0 when the folder is writable, else the errno.
  static int checkWriteAccess(const std::string& folder);

  // --- Unzipping -----------------------------------------------------------
  // Archives are unpacked in this process (platform/archive/zip_extract.h): no
  // entry writes outside the folder or through a link, and a failed unpack
  // takes away what it made. "UnzipTaskStatus" is libzip's error code, or 1
  // for a refused entry.
  //
  // For the client download: makes `folder` (with its parents), deletes the
  // item `removingFolderItemNamedIfExists` there when one is named (a
  // failure is logged and the unpack goes on), then unpacks. An error is
  // made only when `error` is given ("ErrorUnzipFailure").
  static bool unzipFile(const std::string& zipPath, const std::string& folder,
                        const std::optional<std::string>& removingFolderItemNamedIfExists,
                        std::optional<InstallerError>* error);
  // For the self-update: removes `fileName` in `parentFolder` with
  // removeItemNamed (its failure ends the operation), then unpacks into
  // `parentFolder`. `error` is in-out.
  static bool unzipFileIntoParentFolder(const std::string& zipPath, const std::string& parentFolder,
                                        const std::string& fileName,
                                        std::optional<InstallerError>* error);

  // --- Interface -----------------------------------------------------------
  // What a nib's objects are connected to: its outlets, by the objects' ids.
  class NibOwner {
   public:
    virtual ~NibOwner() = default;
    // The owner's class name, for the log.
    virtual std::string nibOwnerClassName() const = 0;
    // The nib's object of id `name`; ids the owner has no outlet for are
    // ignored.
    virtual void connectOutlet(const std::string& name, const ZVT::gui::ObjectRef& object) = 0;
  };

  // The folder that nibs (GtkBuilder files "<name>.ui") and the images they
  // name are read from: the main bundle's Resources unless set.
  static std::string nibFolder();
  static void setNibFolder(const std::string& folder);
  // Loads the nib `nibName` on the toolkit's thread, hands each of its
  // objects that has an id to `owner` as the outlet of that name, and
  // returns its first top-level object of the class `className` (or of a
  // subclass). None, logged, when there is no owner, the nib does not load
  // (or the toolkit does not run) or it holds no such object.
  static ZVT::gui::ObjectRef loadNibNamed(const std::string& nibName, const std::string& className,
                                          NibOwner* owner);

  // --- Other ---------------------------------------------------------------
  static std::string buildInstallerChannelUrlPath(bool withBucket, const std::string& bucketName,
                                                  bool isNonProductionChannel,
                                                  const std::string& deployPathExtension,
                                                  const std::string& fileName);

  // Whether `signature` (64 bytes) is the Ed25519 signature, by the key
  // that the main bundle's Info.plist names as "ArchiveSigningKey" (Base64
  // of 32 bytes), of the archive's bytes at `archivePath` followed by a
  // zero byte and `versionIdentifier`, the version it is published under.
  // Without a valid key every archive is refused. On refusal `error`
  // receives an "ErrorArchiveSignature" error.
  static bool verifyArchiveSignature(const std::string& archivePath,
                                     std::string_view versionIdentifier, std::string_view signature,
                                     std::optional<InstallerError>* error);
  // The same against the Base64 key given.
  static bool verifyArchiveSignatureWithKey(const std::string& archivePath,
                                            std::string_view versionIdentifier,
                                            std::string_view signature, std::string_view keyBase64,
                                            std::optional<InstallerError>* error);
};

// MacUtil::logLine by its short name, for the units that write many lines.
inline constexpr auto logLine = &MacUtil::logLine;

// The bytes as text: up to the first zero byte when the last byte is 0,
// else the whole as UTF-8. None for data without bytes (logged) and for
// bytes that are not UTF-8; "" for an empty buffer.
std::optional<std::string> asUTF8String(const void* bytes, size_t length);
