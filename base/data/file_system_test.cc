/*
 * Checks the file-system layer in three areas: path helpers, operations in their throwing and
 * error-code forms, and the guard that turns exceptions into error codes. The path tests need no
 * files, while the fixture-based ones build real files, folders and links in a temporary folder
 * and compare return values, codes and what is left on disk. Where silence is part of the expected
 * result, the log channel is opened and captured before the calls are made. The guard tests pass
 * bodies that throw, so that the log text and the resulting code can be followed from a known
 * exception.
 */
#include "base/data/file_system.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <cctype>
#include <string>

#include "base/flags/flags_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::FileSystem {
namespace {

namespace FS = ::ZVT::FileSystem;

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;

// A fresh folder for one test, removed afterwards.
class FileSystemTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // content is on disk when the path is returned. Parent folders are not created: a name such as
  // "full/inside" needs its folder first.
  Path file(const char* name, const std::string& content) {
    Path p = dir_ / name;
    std::ofstream(p.string(), std::ios::binary) << content;
    return p;
  }

  ZVT::test::TempFolder folder_{"fs-test"};
  // Initialised from folder_, so it must stay declared after it.
  Path dir_{folder_.path()};
};

TEST(FileSystemPathTest, Construction) {
  EXPECT_EQ(Path(std::string("a/b")).string(), "a/b");
  EXPECT_EQ(Path("abcdef", 3).string(), "abc");
  // A null pointer gives an empty path whatever the length says.
  EXPECT_TRUE(Path(static_cast<const char*>(nullptr), 5).empty());
  EXPECT_EQ(Path::fromText("x/y.txt").string(), "x/y.txt");
  EXPECT_TRUE(Path::fromText(nullptr).empty());
  // No zero byte within the maximum: the text is not taken.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_TRUE(Path::fromText(unterminated, sizeof unterminated).empty());
  // The terminator counts towards the maximum: "abc" takes four bytes, so 4 accepts it and 3 does
  // not.
  EXPECT_EQ(Path::fromText("abc", 4).string(), "abc");
  EXPECT_TRUE(Path::fromText("abc", 3).empty());
}

TEST(FileSystemPathTest, PureHelpers) {
  EXPECT_EQ(FS::extension(Path("archive.tar.gz")).string(), ".gz");
  EXPECT_EQ(FS::stem(Path("archive.tar.gz")).string(), "archive.tar");
  // The dots of "." and ".." are the name itself and start no extension.
  EXPECT_EQ(FS::extension(Path(".")).string(), "");
  EXPECT_EQ(FS::extension(Path("..")).string(), "");
  EXPECT_EQ(FS::extension(Path("README")).string(), "");
  EXPECT_FALSE(FS::isNativeName(" lead"));
  EXPECT_FALSE(FS::isNativeName("a/b"));
  EXPECT_FALSE(FS::isNativeName(""));
  EXPECT_TRUE(FS::isNativeName("report.json"));
  EXPECT_EQ(FS::dotPath().string(), ".");
  EXPECT_EQ(FS::dotDotPath().string(), "..");
  EXPECT_TRUE(FS::isDirectoryType(boost::filesystem::directory_file));
  EXPECT_FALSE(FS::isDirectoryType(boost::filesystem::regular_file));
  EXPECT_TRUE(FS::isRegularFileType(boost::filesystem::regular_file));
  // A status built from a type alone carries Boost's "permissions not known" marker; only the next
  // one is given real bits.
  EXPECT_FALSE(FS::permissionsKnown(FileStatus(boost::filesystem::regular_file)));
  EXPECT_TRUE(FS::permissionsKnown(
      FileStatus(boost::filesystem::regular_file, boost::filesystem::owner_read)));
  const std::string name = FS::uniquePath().string();
  // Four groups of four hex digits and three dashes: 16 + 3 = 19. The dashes sit at indexes 4, 9
  // and 14, which are the ones where i % 5 is 4.
  ASSERT_EQ(name.size(), 19u);
  for (size_t i = 0; i < name.size(); ++i)
    EXPECT_TRUE(i % 5 == 4 ? name[i] == '-' : std::isxdigit(static_cast<unsigned char>(name[i])))
        << name;
  EXPECT_NE(FS::uniquePath(), FS::uniquePath());
}

TEST_F(FileSystemTest, MissingFilesInErrorCodeFormsAreSilent) {
  // Opened at Verbose so that an empty log at the end means nothing was reported, not that a
  // threshold held it back.
  ScopedChannel open(FLog::Output, 6, FLog::LogSeverity::Verbose);
  LogCapture log;
  const Path missing = dir_ / "missing";
  ErrorCode ec;

  EXPECT_FALSE(FS::exists(missing, ec));
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_EQ(ec.category(), boost::system::system_category());

  // A stale error is planted first: a missing file is no error for remove, so the call has to
  // clear the code, not merely leave it alone.
  ec.assign(5, boost::system::generic_category());
  EXPECT_FALSE(FS::remove(missing, ec));
  EXPECT_FALSE(ec);

  EXPECT_EQ(FS::fileSize(missing, ec), static_cast<uint64_t>(-1));
  EXPECT_EQ(ec.value(), ENOENT);

  EXPECT_FALSE(FS::isDirectory(missing, ec));
  EXPECT_FALSE(FS::isRegularFile(missing, ec));
  EXPECT_TRUE(FS::canonical(missing, ec).empty());
  EXPECT_EQ(ec.value(), ENOENT);
  FS::lastWriteTime(missing, 0, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  FS::rename(missing, dir_ / "other", ec);
  EXPECT_EQ(ec.value(), ENOENT);
  // The code still holds ENOENT from the rename above, so this also shows that removeAll resets
  // it.
  EXPECT_EQ(FS::removeAll(missing, ec), 0u);
  EXPECT_FALSE(ec);

  // Checked before the throwing forms below run, so it speaks for the error-code forms alone.
  EXPECT_TRUE(log.all().empty());
  EXPECT_THROW(FS::fileSize(missing), boost::filesystem::filesystem_error);
  // Even without an error code, status reports a missing file as a type and does not throw.
  EXPECT_EQ(FS::status(missing).type(), boost::filesystem::file_not_found);
}

TEST_F(FileSystemTest, OperationsOnRealFiles) {
  const Path a = file("a.txt", "hello");
  ErrorCode ec;
  EXPECT_EQ(FS::fileSize(a), 5u);
  EXPECT_EQ(FS::fileSize(a, ec), 5u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(FS::exists(a) && FS::isRegularFile(a) && !FS::isDirectory(a));
  EXPECT_TRUE(FS::isDirectory(dir_) && FS::exists(dir_, ec) && !ec);

  // copyFile refuses an existing target unless told to overwrite.
  const Path b = file("b.txt", "xy");
  FS::copyFile(a, b, ec);
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_THROW(FS::copyFile(a, b), boost::filesystem::filesystem_error);
  // The sizes tell the contents apart: 2 means b still holds "xy" after both refusals, 5 means it
  // received "hello".
  EXPECT_EQ(FS::fileSize(b), 2u);
  FS::copyFile(a, b, kCopyOverwriteIfExists, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(FS::fileSize(b), 5u);
  FS::copyFile(a, dir_ / "c.txt");
  EXPECT_TRUE(FS::equivalent(a, a));
  // After the overwrite a and b hold the same bytes, yet they are two files: equivalent compares
  // identity, not content.
  EXPECT_FALSE(FS::equivalent(a, b, ec));

  FS::lastWriteTime(a, 1000000000);
  EXPECT_EQ(FS::lastWriteTime(a), 1000000000);
  EXPECT_EQ(FS::lastWriteTime(a, ec), 1000000000);

  FS::rename(b, dir_ / "renamed.txt");
  EXPECT_FALSE(FS::exists(b));
  EXPECT_TRUE(FS::remove(dir_ / "renamed.txt", ec));

  EXPECT_TRUE(FS::createDirectory(dir_ / "sub"));
  // An existing folder gives false because nothing was created.
  EXPECT_FALSE(FS::createDirectory(dir_ / "sub", ec));
  EXPECT_TRUE(FS::createDirectories(dir_ / "sub/x/y", ec));
  EXPECT_TRUE(FS::isEmpty(dir_ / "sub/x/y"));
  EXPECT_FALSE(FS::isEmpty(dir_ / "sub"));

  FS::createSymlink(a, dir_ / "link");
  // isSymlink looks at the link itself, whereas the type tests look at what it points to.
  EXPECT_TRUE(FS::isSymlink(dir_ / "link"));
  EXPECT_FALSE(FS::isSymlink(a));
  EXPECT_TRUE(FS::isRegularFile(dir_ / "link"));  // links are followed
  FS::createDirectorySymlink(dir_ / "sub", dir_ / "dlink", ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(FS::isDirectory(dir_ / "dlink"));
  // Both sides are made canonical, because the temporary folder's own path may run through links.
  EXPECT_EQ(FS::canonical(dir_ / "dlink/x/../x"), FS::canonical(dir_ / "sub/x"));
  // The relative path is resolved against the given base, not the working directory.
  EXPECT_EQ(FS::canonical(Path("sub/x"), dir_, ec), FS::canonical(dir_ / "sub/x"));

  FS::permissions(a, boost::filesystem::owner_read | boost::filesystem::owner_write);
  EXPECT_EQ(FS::status(a).permissions(),
            boost::filesystem::owner_read | boost::filesystem::owner_write);
  // With remove_perms the bits are taken away from the current ones: read and write minus write
  // leaves read. Without such a flag, as above, the bits replace the old ones.
  FS::permissions(a, boost::filesystem::remove_perms | boost::filesystem::owner_write, ec);
  EXPECT_EQ(FS::status(a).permissions(), boost::filesystem::owner_read);

  // sub, x and y.
  EXPECT_EQ(FS::removeAll(dir_ / "sub", ec), 3u);
  EXPECT_FALSE(FS::exists(dir_ / "sub"));

  EXPECT_EQ(FS::absolute(Path("q"), dir_), dir_ / "q");
  EXPECT_TRUE(FS::systemComplete(Path("q")).is_absolute());
  EXPECT_EQ(FS::initialPath(), FS::initialPath());
  EXPECT_EQ(FS::currentPath(), boost::filesystem::current_path());
  EXPECT_FALSE(FS::tempDirectoryPath(ec).empty());
}

TEST_F(FileSystemTest, AvailableSpace) {
  ErrorCode ec;
  const uint64_t bytes = FS::availableSpaceBytes(dir_, ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(bytes, 0u);
  // The largest value is what the error-code form returns on failure.
  EXPECT_NE(bytes, UINT64_MAX);
  // Python's view of the same volume, allowing for other writers meanwhile.
  const std::string command = "python3 -c 'import os; s = os.statvfs(\"" + dir_.string() +
                              "\"); print(s.f_bavail * s.f_frsize)'";
  // The command prints the blocks open to unprivileged users times the block unit, which is a
  // number of bytes.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  unsigned long long reference = 0;
  // One parsed number is required, so a missing interpreter stops the test here and is not
  // compared as 0.
  ASSERT_EQ(std::fscanf(pipe, "%llu", &reference), 1);
  ::pclose(pipe);
  // Subtracts the smaller from the larger, since an unsigned difference would wrap around.
  const uint64_t difference = bytes > reference ? bytes - reference : reference - bytes;
  // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
  EXPECT_LT(difference, uint64_t{256} << 20) << bytes << " vs " << reference;

  EXPECT_EQ(FS::availableSpaceBytes(dir_ / "missing", ec), UINT64_MAX);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_EQ(ec.category(), boost::system::system_category());
  // Caught by hand because the exact message matters, not just the type.
  try {
    FS::availableSpaceBytes(dir_ / "missing");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZVT::availableSpaceBytes failed");
  }
}

// Exceptions thrown inside an error-code form.
struct BoostOnly : boost::exception {};

TEST_F(FileSystemTest, RemoveIfExistsFailsOnlyWhenTheRemovalFails) {
  ScopedChannel open(FLog::Output, 6, FLog::LogSeverity::Verbose);
  LogCapture log;
  const Path regular = file("regular", "x");
  const Path target = file("target", "kept");
  const Path link = dir_ / "link";
  const Path dangling = dir_ / "dangling";
  const Path emptyFolder = dir_ / "empty";
  const Path fullFolder = dir_ / "full";
  // The setup calls Boost directly, so it does not depend on the layer being tested.
  boost::filesystem::create_symlink(target, link);
  boost::filesystem::create_symlink(dir_ / "nothing", dangling);
  boost::filesystem::create_directory(emptyFolder);
  boost::filesystem::create_directory(fullFolder);
  file("full/inside", "y");
  // Success means that nothing is left at the path, so missing entries count as true. Only the
  // folder with content is expected to fail and stay.
  const struct {
    Path path;
    bool result;
    bool gone;
  } cases[] = {
      {regular, true, true},
      {link, true, true},
      {dangling, true, true},
      {emptyFolder, true, true},
      {fullFolder, false, false},
      {dir_ / "missing", true, true},
      {dir_ / "missing/below", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FS::removeIfExists(c.path), c.result) << c.path;
    ErrorCode ec;
    // symlink_status does not follow links; a following check would call the dangling link missing
    // even if it had not been removed.
    EXPECT_EQ(
        boost::filesystem::symlink_status(c.path, ec).type() == boost::filesystem::file_not_found,
        c.gone)
        << c.path;
  }
  // A link goes, what it named stays.
  EXPECT_TRUE(boost::filesystem::exists(target));
  // The refused removal of the full folder is silent too.
  EXPECT_TRUE(log.all().empty());
}

TEST(FileSystemGuardTest, CaughtExceptionsAreLoggedAndTurnedIntoCodeOne) {
  ScopedChannel open(FLog::Output, 6, FLog::LogSeverity::Error);
  LogCapture log;
  ErrorCode ec;
  // The body throws, so the guard returns false, stores 1 in the generic category and logs the
  // exception's text under the given name.
  EXPECT_FALSE(detail::runGuarded(
      "ZVT::FileSystem::fileSize", ec, [](void*, ErrorCode&) { throw std::bad_alloc(); }, nullptr));
  EXPECT_EQ(ec.value(), 1);
  EXPECT_EQ(ec.category(), boost::system::generic_category());
  EXPECT_EQ(log.count("[FLog::Output] ZVT::FileSystem::fileSize failed: std::bad_alloc"), 1u);

  log.clear();
  EXPECT_FALSE(detail::runGuarded(
      "ZVT::FileSystem::copy", ec, [](void*, ErrorCode&) { throw BoostOnly(); }, nullptr));
  // BoostOnly is not a std::exception and has no what(), so the fixed prefix and the type name are
  // looked for separately.
  EXPECT_EQ(log.count("[FLog::Output] ZVT::FileSystem::copy failed: "), 1u);
  EXPECT_EQ(log.count("BoostOnly"), 1u);

  // A body that succeeds keeps what boost stored.
  EXPECT_TRUE(detail::runGuarded(
      "x", ec,
      [](void*, ErrorCode& code) { code.assign(ENOENT, boost::system::system_category()); },
      nullptr));
  // True says only that the body did not throw: the operation itself may have failed, as the
  // ENOENT it stored shows.
  EXPECT_EQ(ec.value(), ENOENT);

  // Below the Error threshold nothing is written, the code is still set.
  ScopedChannel quiet(FLog::Output, 6, FLog::LogSeverity::Critical);
  log.clear();
  // Emptied so that the 1 expected below can only come from this call.
  ec.clear();
  EXPECT_FALSE(detail::runGuarded(
      "ZVT::FileSystem::fileSize", ec, [](void*, ErrorCode&) { throw std::bad_alloc(); }, nullptr));
  EXPECT_EQ(ec.value(), 1);
  EXPECT_TRUE(log.all().empty());
}

TEST(FileSystemGuardDeathTest, UnknownExceptionIsFatal) {
  // The statement runs in a child process, which has to die from SIGTRAP. An int is neither a
  // standard nor a Boost exception, so it is not turned into a code. The expected text is a
  // regular expression, hence the escaped braces and parentheses.
  EXPECT_EXIT(
      {
        ErrorCode ec;
        detail::runGuarded(
            "ZVT::FileSystem::rename", ec, [](void*, ErrorCode&) { throw 42; }, nullptr);
      },
      ::testing::KilledBySignal(SIGTRAP),
      "ZVTCRASH: \\{\\} failed with unknown exception \\(ZVT::FileSystem::rename\\)");
}

}  // namespace
}  // namespace ZVT::FileSystem
