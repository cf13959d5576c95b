/*
 * Forwards file operations to boost.filesystem, with a plain form that lets exceptions through and
 * a noexcept form that reports into an ErrorCode. The noexcept forms mostly hand a lambda to
 * withErrorCode or withErrorCodeVoid, and both run it in guarded, which logs, sets the code and
 * decides between returning and ending the process. A caller can therefore meet two kinds of
 * failure: boost's own failure value with the code boost set, or a neutral value after a caught
 * exception. removeAll and availableSpaceBytes handle their failures themselves.
 */
#include "base/data/file_system.h"

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "platform/files/disk_space.h"

namespace ZVT {
namespace FileSystem {

namespace bfs = boost::filesystem;

namespace {

// The category is what tells a caught exception from a failure of the system, which comes in the
// system category. The value alone does not, since 1 is also EPERM.
void setCaught(ErrorCode& ec) { ec.assign(1, boost::system::generic_category()); }

// The texts of one error-code form: its log lines and its crash message.
struct GuardTexts {
  const char* name;
  // copyFile without an option logs fixed texts and crashes with no detail.
  bool fixedCopyFileTexts = false;
};

// Runs `body` under the exception guard; false after a caught exception.
template <typename Body>
bool guarded(const GuardTexts& texts, ErrorCode& ec, Body&& body) noexcept {
  // The order of the handlers matters. filesystem_error and bad_alloc derive from std::exception
  // and stop at the first; the second is for types that derive from boost::exception alone. The
  // function is noexcept, so an exception thrown while a handler builds its text ends the process.
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    if (texts.fixedCopyFileTexts)
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
               "[FLog::Output] ZVT::FileSystem::copyFile failed: {}", e.what());
    else
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error, "[FLog::Output] {} failed: {}", texts.name,
               e.what());
    setCaught(ec);
    return false;
  } catch (const boost::exception& e) {
    // boost::exception has no what(), so the log gets the demangled dynamic type and boost's
    // diagnostic text instead.
    const std::string typeName = boost::core::demangle(typeid(e).name());
    const std::string info = boost::diagnostic_information(e, true);
    if (texts.fixedCopyFileTexts)
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
               "[FLog::Output] ZVT::FileSystem::copyFile failed: {} {}", typeName, info);
    else
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error, "[FLog::Output] {} failed: {} {}",
               texts.name, typeName, info);
    setCaught(ec);
    return false;
  } catch (...) {
    if (texts.fixedCopyFileTexts) {
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
               "[FLog::Output] ZVT::FileSystem::copyFile failed with unknown exception");
      setCaught(ec);
      // crashWithName must not return here: this handler has no result to give back.
      crashWithName("ZVT::FileSystem::copyFile failed with unknown exception", "");
    }
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
             "[FLog::Output] {} failed with unknown exception", texts.name);
    setCaught(ec);
    // The crash text is a fixed model; the operation goes in the detail.
    crashWithName("{} failed with unknown exception", texts.name);
  }
}

// The usual error-code form: boost's result, or `onException` after a
// caught exception.
template <typename R, typename Body>
R withErrorCode(const char* name, ErrorCode& ec, R onException, Body&& body) noexcept {
  // Failures that boost reports through ec pass through with boost's value, and onException is for
  // caught exceptions only. For fileSize that means all ones with ec set in the first case and 0
  // in the second.
  R result = onException;
  if (!guarded(GuardTexts{name}, ec, [&] { result = body(); })) return onException;
  return result;
}

template <typename Body>
void withErrorCodeVoid(const char* name, ErrorCode& ec, Body&& body) noexcept {
  guarded(GuardTexts{name}, ec, body);
}

}  // namespace

Path Path::fromText(const char* text, size_t maxLength) {
  if (!text) return Path();
  // The search is bounded, so an unterminated buffer is not read past maxLength. The zero byte
  // counts towards the limit: with maxLength 4, "abc" is taken and "abcd" gives the empty path.
  const void* end = std::memchr(text, 0, maxLength);
  if (!end) return Path();
  return Path(text, static_cast<size_t>(static_cast<const char*>(end) - text));
}

// --- Both forms --------------------------------------------------------------

uint64_t fileSize(const Path& path) { return bfs::file_size(path); }
uint64_t fileSize(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode<uint64_t>("ZVT::FileSystem::fileSize", ec, 0,
                                 [&] { return bfs::file_size(path, ec); });
}

bool equivalent(const Path& a, const Path& b) { return bfs::equivalent(a, b); }
bool equivalent(const Path& a, const Path& b, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::equivalent", ec, false,
                       [&] { return bfs::equivalent(a, b, ec); });
}

void copy(const Path& from, const Path& to) { bfs::copy(from, to); }
void copy(const Path& from, const Path& to, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::copy", ec, [&] { bfs::copy(from, to, ec); });
}

namespace {
bfs::copy_options copyOptions(int copyOption) {
  // Any value other than 1 means no overwriting, so an unknown option such as 2 fails on an
  // existing target.
  return copyOption == kCopyOverwriteIfExists ? bfs::copy_options::overwrite_existing
                                              : bfs::copy_options::none;
}
}  // namespace

void copyFile(const Path& from, const Path& to) {
  bfs::copy_file(from, to, bfs::copy_options::none);
}
void copyFile(const Path& from, const Path& to, ErrorCode& ec) noexcept {
  // The flag belongs to this overload alone; the one with an option goes through the usual texts,
  // with the name as the crash detail.
  GuardTexts texts{"ZVT::FileSystem::copyFile", true};
  guarded(texts, ec, [&] { bfs::copy_file(from, to, bfs::copy_options::none, ec); });
}
void copyFile(const Path& from, const Path& to, int copyOption) {
  bfs::copy_file(from, to, copyOptions(copyOption));
}
void copyFile(const Path& from, const Path& to, int copyOption, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::copyFile", ec,
                    [&] { bfs::copy_file(from, to, copyOptions(copyOption), ec); });
}

namespace {
// Everything else counts as existing, including devices and types boost cannot name. Callers that
// pass a status with links followed get false for a dangling link, because its target is not
// found.
bool existsType(FileType type) { return type != bfs::status_error && type != bfs::file_not_found; }
}  // namespace

bool exists(const Path& path) { return existsType(bfs::status(path).type()); }
bool exists(const Path& path, ErrorCode& ec) noexcept {
  // False can mean that the file is missing or that its status could not be read, for example for
  // lack of rights on a parent folder; ec tells which.
  return withErrorCode("ZVT::FileSystem::exists", ec, false,
                       [&] { return existsType(bfs::status(path, ec).type()); });
}

bool remove(const Path& path) { return bfs::remove(path); }
bool remove(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::remove", ec, false, [&] { return bfs::remove(path, ec); });
}

bool removeIfExists(const Path& path) noexcept {
  ErrorCode ec;
  // The link itself, not what it names: a dangling link is there too.
  const bool present = withErrorCode("ZVT::FileSystem::removeIfExists", ec, false, [&] {
    return existsType(bfs::symlink_status(path, ec).type());
  });
  // ENOTDIR means that a parent in the path is a file, so nothing can lie below it. Any other
  // error, such as EACCES, gives false, and so does a caught exception, whose code matches neither
  // condition.
  if (!present) {
    // Nothing there, or nothing to be known of it.
    return !ec || ec == boost::system::errc::no_such_file_or_directory ||
           ec == boost::system::errc::not_a_directory;
  }
  // The lookup also finds boost's remove, but ours is the exact match for Path. If the entry
  // vanished since the check, remove reports no error and the result is still true.
  remove(path, ec);
  return !ec;
}

void rename(const Path& from, const Path& to) { bfs::rename(from, to); }
void rename(const Path& from, const Path& to, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::rename", ec, [&] { bfs::rename(from, to, ec); });
}

std::time_t lastWriteTime(const Path& path) { return bfs::last_write_time(path); }
std::time_t lastWriteTime(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode<std::time_t>("ZVT::FileSystem::lastWriteTime", ec, 0,
                                    [&] { return bfs::last_write_time(path, ec); });
}
void lastWriteTime(const Path& path, std::time_t seconds) { bfs::last_write_time(path, seconds); }
void lastWriteTime(const Path& path, std::time_t seconds, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::lastWriteTime(set)", ec,
                    [&] { bfs::last_write_time(path, seconds, ec); });
}

bool createDirectory(const Path& path) { return bfs::create_directory(path); }
bool createDirectory(const Path& path, ErrorCode& ec) noexcept {
  // False with a clear ec means that the directory was already there; false with ec set is a
  // failure.
  return withErrorCode("ZVT::FileSystem::createDirectory", ec, false,
                       [&] { return bfs::create_directory(path, ec); });
}

bool createDirectories(const Path& path) { return bfs::create_directories(path); }
bool createDirectories(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::createDirectories", ec, false,
                       [&] { return bfs::create_directories(path, ec); });
}

// status follows links, so a link to a directory counts as a directory. The same holds for
// isRegularFile.
bool isDirectory(const Path& path) { return bfs::status(path).type() == bfs::directory_file; }
bool isDirectory(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::isDirectory", ec, false,
                       [&] { return bfs::status(path, ec).type() == bfs::directory_file; });
}

bool isRegularFile(const Path& path) { return bfs::status(path).type() == bfs::regular_file; }
bool isRegularFile(const Path& path, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::isRegularFile", ec, false,
                       [&] { return bfs::status(path, ec).type() == bfs::regular_file; });
}

Path tempDirectoryPath() { return bfs::temp_directory_path(); }
Path tempDirectoryPath(ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::tempDirectoryPath", ec, Path(),
                       [&] { return Path(bfs::temp_directory_path(ec)); });
}

Path canonical(const Path& path) { return bfs::canonical(path, bfs::current_path()); }
Path canonical(const Path& path, ErrorCode& ec) noexcept {
  // Both returns name Path because a lambda has one deduced return type, and boost's canonical
  // returns its own path type.
  return withErrorCode("ZVT::FileSystem::canonical", ec, Path(), [&] {
    const Path base = bfs::current_path(ec);
    // Going on would resolve against an empty base and let canonical overwrite the code that
    // explains the failure.
    if (ec) return Path();
    return Path(bfs::canonical(path, base, ec));
  });
}
Path canonical(const Path& path, const Path& base) { return bfs::canonical(path, base); }
Path canonical(const Path& path, const Path& base, ErrorCode& ec) noexcept {
  return withErrorCode("ZVT::FileSystem::canonical(p,b)", ec, Path(),
                       [&] { return Path(bfs::canonical(path, base, ec)); });
}

uint64_t removeAll(const Path& path) { return bfs::remove_all(path); }
uint64_t removeAll(const Path& path, ErrorCode& ec) noexcept {
  // Exceptions of other types leave through noexcept, i.e. terminate.
  try {
    return bfs::remove_all(path, ec);
  } catch (const std::exception& e) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
             "[FLog::Output] ZVT::FileSystem::removeAll failed: {}", e.what());
  } catch (const boost::exception& e) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
             "[FLog::Output] ZVT::FileSystem::removeAll failed: {} {}",
             boost::core::demangle(typeid(e).name()), boost::diagnostic_information(e, true));
  }
  // Reached only from the two handlers, as the normal path returns inside the try. The 0 does not
  // prove that nothing was deleted: entries removed before the exception stay removed.
  setCaught(ec);
  return 0;
}

void createDirectorySymlink(const Path& target, const Path& link) {
  bfs::create_directory_symlink(target, link);
}
void createDirectorySymlink(const Path& target, const Path& link, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::createDirectorySymlink", ec,
                    [&] { bfs::create_directory_symlink(target, link, ec); });
}

void createSymlink(const Path& target, const Path& link) { bfs::create_symlink(target, link); }
void createSymlink(const Path& target, const Path& link, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::createSymlink", ec,
                    [&] { bfs::create_symlink(target, link, ec); });
}

void permissions(const Path& path, Permissions perms) { bfs::permissions(path, perms); }
void permissions(const Path& path, Permissions perms, ErrorCode& ec) noexcept {
  withErrorCodeVoid("ZVT::FileSystem::permissions", ec, [&] { bfs::permissions(path, perms, ec); });
}

uint64_t availableSpaceBytes(const Path& path, ErrorCode& ec) noexcept {
  uint64_t bytes = 0;
  if (const int error = platform::availableDiskSpace(path.c_str(), &bytes); error != 0) {
    ec.assign(error, boost::system::system_category());
    // This value passes any "is there enough room" comparison, so callers have to look at ec
    // first.
    return std::numeric_limits<uint64_t>::max();
  }
  // Clears whatever an earlier call left in ec, so a reused code does not look like a failure.
  ec.assign(0, boost::system::system_category());
  return bytes;
}

uint64_t availableSpaceBytes(const Path& path) {
  ErrorCode ec;
  // The text of the exception is fixed, so the error number in ec does not reach the caller; the
  // other form is the one that gives it.
  const uint64_t bytes = availableSpaceBytes(path, ec);
  if (ec)
    boost::throw_exception(
        std::runtime_error("ZVT::availableSpaceBytes failed"),
        boost::source_location(
            __FILE__, 16,
            "uintmax_t ZVT::FileSystem::availableSpaceBytes(const ZVT::FileSystem::Path &)"));
  return bytes;
}

// --- Throwing form only ------------------------------------------------------

bool isEmpty(const Path& path) { return bfs::is_empty(path); }
FileStatus status(const Path& path) { return bfs::status(path); }
// symlink_status is needed here: status would follow the link and report the type of its target.
bool isSymlink(const Path& path) { return bfs::symlink_status(path).type() == bfs::symlink_file; }
Path currentPath() { return bfs::current_path(); }
// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
void currentPath(const Path& path) { bfs::current_path(path); }
Path initialPath() { return bfs::initial_path(); }
Path absolute(const Path& path, const Path& base) { return bfs::absolute(path, base); }
Path systemComplete(const Path& path) { return bfs::system_complete(path); }
// 16 random hex digits, 64 bits. This makes a relative name and creates nothing, so the caller
// still has to create the file and handle a clash.
Path uniquePath() { return bfs::unique_path("%%%%-%%%%-%%%%-%%%%"); }

// --- Pure helpers ------------------------------------------------------------

Path stem(const Path& path) { return path.stem(); }
// Only the last dot counts: "a.tar.gz" has the extension ".gz" and the stem "a.tar".
Path extension(const Path& path) { return path.extension(); }
bool isNativeName(const std::string& text) { return bfs::native(text); }
Path dotPath() { return Path("."); }
Path dotDotPath() { return Path(".."); }
bool isDirectoryType(FileType type) { return type == bfs::directory_file; }
bool isRegularFileType(FileType type) { return type == bfs::regular_file; }
bool permissionsKnown(const FileStatus& status) {
  return status.permissions() != bfs::perms_not_known;
}

namespace detail {

// A plain function pointer and a context let tests reach the guard while its template stays
// private to this source; context is passed on untouched.
bool runGuarded(const char* name, ErrorCode& ec, void (*body)(void* context, ErrorCode& ec),
                void* context) noexcept {
  return guarded(GuardTexts{name}, ec, [&] { body(context, ec); });
}

}  // namespace detail

}  // namespace FileSystem
}  // namespace ZVT
