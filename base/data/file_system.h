// The file-system layer: free functions over boost.filesystem that the rest
// of the system calls instead of touching the file system directly.
//
// Most operations come in two forms. The throwing form lets boost's
// exceptions (boost::filesystem::filesystem_error) reach the caller and logs
// nothing. The error-code form takes an ErrorCode last and lets no ordinary
// exception out: file-system failures come back in the error code (errno,
// system category) with boost's failure value as the result, silently; an
// exception raised inside is logged on FLog::Output with severity Error,
// turned into value 1 of the generic category and answered with a neutral
// result; an exception of unknown type is logged and made fatal.
//
// The layer keeps no state of its own and may be called from any thread.
// Call the operations qualified (ZVT::FileSystem::rename): since Path is a
// boost path, an unqualified call also finds boost's own functions.
#pragma once

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace ZVT {
namespace FileSystem {

using ErrorCode = boost::system::error_code;
using FileStatus = boost::filesystem::file_status;
// status error 0, file not found 1, regular file 2, directory 3, symlink 4.
using FileType = boost::filesystem::file_type;
using Permissions = boost::filesystem::perms;

// The longest zero-terminated text that callers hand to Path::fromText.
inline constexpr size_t kMaxPathTextLength = 50000;

// boost.filesystem's path under the layer's own name: one byte string in the
// native form ('/' separators). Converts both ways with boost's path, so
// every boost operation and path method applies to it.
class Path : public boost::filesystem::path {
 public:
  using boost::filesystem::path::path;

  Path() = default;
  Path(const boost::filesystem::path& other) : boost::filesystem::path(other) {}
  Path(boost::filesystem::path&& other) noexcept : boost::filesystem::path(std::move(other)) {}
  Path(const std::string& text) : boost::filesystem::path(text) {}
  Path(std::string&& text) : boost::filesystem::path(std::move(text)) {}
  // `length` bytes at `data`; a null pointer gives the empty path.
  Path(const char* data, size_t length)
      : boost::filesystem::path(data ? std::string(data, length) : std::string()) {}

  // A zero-terminated text, taken only when its zero byte lies within
  // `maxLength` bytes; a null pointer or a longer text gives the empty path.
  static Path fromText(const char* text, size_t maxLength = kMaxPathTextLength);
};

// --- Operations with a throwing and an error-code form -----------------------

uint64_t fileSize(const Path& path);
uint64_t fileSize(const Path& path, ErrorCode& ec) noexcept;

// True when both name the same file.
bool equivalent(const Path& a, const Path& b);
bool equivalent(const Path& a, const Path& b, ErrorCode& ec) noexcept;

void copy(const Path& from, const Path& to);
void copy(const Path& from, const Path& to, ErrorCode& ec) noexcept;

// Copy options of copyFile: 0 fails when the target exists, 1 overwrites it.
inline constexpr int kCopyFailIfExists = 0;
inline constexpr int kCopyOverwriteIfExists = 1;

// Fails when the target exists.
void copyFile(const Path& from, const Path& to);
void copyFile(const Path& from, const Path& to, ErrorCode& ec) noexcept;
void copyFile(const Path& from, const Path& to, int copyOption);
void copyFile(const Path& from, const Path& to, int copyOption, ErrorCode& ec) noexcept;

// True unless the status (links followed) is status error or file not found.
bool exists(const Path& path);
bool exists(const Path& path, ErrorCode& ec) noexcept;

// True when something was removed; a missing file is no error.
bool remove(const Path& path);
bool remove(const Path& path, ErrorCode& ec) noexcept;

// Removes whatever is at the path, a symbolic link itself (dangling or not)
// included, when something is there. False only when that removal failed
// (a folder that is not empty, a folder one may not write); a name with
// nothing at it is no error. Never raises.
bool removeIfExists(const Path& path) noexcept;

void rename(const Path& from, const Path& to);
void rename(const Path& from, const Path& to, ErrorCode& ec) noexcept;

// The modification time in seconds since the epoch.
std::time_t lastWriteTime(const Path& path);
std::time_t lastWriteTime(const Path& path, ErrorCode& ec) noexcept;
// Sets the modification time.
void lastWriteTime(const Path& path, std::time_t seconds);
void lastWriteTime(const Path& path, std::time_t seconds, ErrorCode& ec) noexcept;

// True when a directory was created.
bool createDirectory(const Path& path);
bool createDirectory(const Path& path, ErrorCode& ec) noexcept;
// True when any directory was created.
bool createDirectories(const Path& path);
bool createDirectories(const Path& path, ErrorCode& ec) noexcept;

bool isDirectory(const Path& path);
bool isDirectory(const Path& path, ErrorCode& ec) noexcept;
bool isRegularFile(const Path& path);
bool isRegularFile(const Path& path, ErrorCode& ec) noexcept;

// The system's temporary directory (TMPDIR and its kin, else /tmp).
Path tempDirectoryPath();
Path tempDirectoryPath(ErrorCode& ec) noexcept;

// The canonical absolute path; relative paths are resolved against the
// working directory, or against `base`.
Path canonical(const Path& path);
Path canonical(const Path& path, ErrorCode& ec) noexcept;
Path canonical(const Path& path, const Path& base);
Path canonical(const Path& path, const Path& base, ErrorCode& ec) noexcept;

// The number of files and directories removed. The error-code form catches
// standard and boost exceptions only; any other ends the process through
// the terminate path.
uint64_t removeAll(const Path& path);
uint64_t removeAll(const Path& path, ErrorCode& ec) noexcept;

void createDirectorySymlink(const Path& target, const Path& link);
void createDirectorySymlink(const Path& target, const Path& link, ErrorCode& ec) noexcept;
void createSymlink(const Path& target, const Path& link);
void createSymlink(const Path& target, const Path& link, ErrorCode& ec) noexcept;

// Sets, adds or removes permission bits (boost's value with its modifiers).
void permissions(const Path& path, Permissions perms);
void permissions(const Path& path, Permissions perms, ErrorCode& ec) noexcept;

// Bytes available to unprivileged users on the path's volume. The
// error-code form returns all ones on failure with errno in the code, and
// neither logs nor catches; the throwing form throws a std::runtime_error
// "ZVT::availableSpaceBytes failed".
uint64_t availableSpaceBytes(const Path& path);
uint64_t availableSpaceBytes(const Path& path, ErrorCode& ec) noexcept;

// --- Throwing form only ------------------------------------------------------

// True for an empty file or directory.
bool isEmpty(const Path& path);
FileStatus status(const Path& path);
// The link itself is a symbolic link; the link is not followed.
bool isSymlink(const Path& path);
Path currentPath();
void currentPath(const Path& path);
// The working directory at the first call, kept for the process's life.
Path initialPath();
Path absolute(const Path& path, const Path& base);
Path systemComplete(const Path& path);
// A random name of the model "%%%%-%%%%-%%%%-%%%%", each % a hex digit.
Path uniquePath();

// --- Pure helpers ------------------------------------------------------------

// The file name without its extension.
Path stem(const Path& path);
// The file name's extension with its dot; empty when there is none.
Path extension(const Path& path);
// Non-empty, no leading space, no '/'.
bool isNativeName(const std::string& text);
Path dotPath();
Path dotDotPath();
bool isDirectoryType(FileType type);
bool isRegularFileType(FileType type);
// False when the permission bits are the not-known value 0xFFFF.
bool permissionsKnown(const FileStatus& status);

namespace detail {

// The exception guard of the error-code forms, for tests: runs `body` with
// `ec`; returns false after a caught exception (logged as operation `name`,
// ec set to 1 of the generic category). An exception of unknown type is
// logged and ends the process.
bool runGuarded(const char* name, ErrorCode& ec, void (*body)(void* context, ErrorCode& ec),
                void* context) noexcept;

}  // namespace detail

}  // namespace FileSystem
}  // namespace ZVT
