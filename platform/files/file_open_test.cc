#include "platform/files/file_open.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

TEST(FileOpen, ExclusiveFileIsOwnerOnlyAndClosedOnExec) {
  const ZVT::test::TempFolder folder("file-open");
  const std::string path = folder.child("f");
  std::FILE* file = createFileExclusive(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(std::fputs("x", file), 1);
  std::fclose(file);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1);

  errno = 0;
  EXPECT_EQ(createFileExclusive(path.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
}

std::string readAll(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[64];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

void writeText(const std::string& path, const char* text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs(text, file);
  std::fclose(file);
}

TEST(FileOpen, OwnerOnlyModesOnNewOldAndLinkedNames) {
  struct Case {
    CreateMode mode;
    bool existing;      // "old" is at the name before the call
    int error;          // 0: opened; then "new" is written
    const char* after;  // the file's content afterwards
    int link_error;     // what a symbolic link at the name gives
    bool readable;      // the descriptor reads back what it wrote
  };
  const Case cases[] = {
      {CreateMode::kExclusive, false, 0, "new", EEXIST, false},
      {CreateMode::kExclusive, true, EEXIST, "old", EEXIST, false},
      {CreateMode::kTruncate, false, 0, "new", ELOOP, false},
      {CreateMode::kTruncate, true, 0, "new", ELOOP, false},
      {CreateMode::kAppend, true, 0, "oldnew", ELOOP, false},
      {CreateMode::kKeep, false, 0, "new", ELOOP, true},
      {CreateMode::kKeep, true, 0, "new", ELOOP, true},  // written over from the start
      {CreateMode::kTruncateReadWrite, false, 0, "new", ELOOP, true},
      {CreateMode::kTruncateReadWrite, true, 0, "new", ELOOP, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    const ZVT::test::TempFolder folder("owner-only");
    const std::string path = folder.child("f");
    if (c.existing) writeText(path, "old");
    errno = 0;
    ScopedFd fd = openOwnerOnly(path.c_str(), c.mode);
    if (c.error != 0) {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error);
    } else {
      ASSERT_TRUE(fd.valid());
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(::write(fd.get(), "new", 3), 3);
      char back[8] = {};
      EXPECT_EQ(::pread(fd.get(), back, sizeof back, 0), c.readable ? 3 : -1);
      if (c.readable) {
        EXPECT_STREQ(back, "new");
      }
      fd.reset();
    }
    EXPECT_EQ(readAll(path), c.after);
    if (!c.existing) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A link at the name, whether its target exists or not, is never
    // followed: the target stays untouched or unmade.
    const std::string target = folder.child("target");
    writeText(target, "kept");
    const std::string link = folder.child("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = folder.child("dangling");
    ASSERT_EQ(::symlink(folder.child("nothing").c_str(), dangling.c_str()), 0);
    for (const std::string& name : {link, dangling}) {
      errno = 0;
      EXPECT_FALSE(openOwnerOnly(name.c_str(), c.mode).valid());
      EXPECT_EQ(errno, c.link_error);
    }
    EXPECT_EQ(readAll(target), "kept");
    EXPECT_NE(::access(folder.child("nothing").c_str(), F_OK), 0);
  }
}

// The stream form: emptying, appending or keeping an existing file, making
// a new one 0600, and refusing a link at the name without touching its
// target.
TEST(FileOpen, OwnerOnlyStreamsWriteByTheModeAndRefuseLinks) {
  const ZVT::test::TempFolder folder("file-open");
  struct Case {
    const char* what;
    CreateMode mode;
    const char* before;  // null: no file
    const char* after;
  };
  const Case cases[] = {
      {"new file", CreateMode::kTruncate, nullptr, "new"},
      {"emptied", CreateMode::kTruncate, "old text", "new"},
      {"appended", CreateMode::kAppend, "old ", "old new"},
      {"kept, written from the start", CreateMode::kKeep, "old text", "new text"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.child("s" + std::to_string(n++));
    if (c.before != nullptr) writeText(path, c.before);
    std::FILE* file = openOwnerOnlyStream(path.c_str(), c.mode);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(std::fputs("new", file), 1);
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(readAll(path), c.after);
    if (c.before == nullptr) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  const std::string target = folder.child("target");
  writeText(target, "keep");
  const std::string link = folder.child("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(openOwnerOnlyStream(link.c_str(), CreateMode::kTruncate), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(readAll(target), "keep");
}

TEST(FileOpen, ReplacingWritesAWholeNewOwnerOnlyFileAndLeavesNoOther) {
  const ZVT::test::TempFolder folder("file-replace");
  const std::string path = folder.child("f");
  const std::string outside = folder.child("outside");
  writeText(path, "old and longer");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(replaceOwnerOnly(path, "new", 3), 0);
  EXPECT_EQ(readAll(path), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the name is replaced; its target is left alone.
  writeText(outside, "theirs");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  ASSERT_EQ(replaceOwnerOnly(path, "ours", 4), 0);
  EXPECT_EQ(readAll(outside), "theirs");
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(path), "ours");

  // A folder at the name cannot be replaced: its errno, and no new file
  // is left beside it.
  const std::string taken = folder.child("taken");
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((taken + "/inside").c_str(), 0700), 0);
  EXPECT_NE(replaceOwnerOnly(taken, "x", 1), 0);
  EXPECT_EQ(replaceOwnerOnly(folder.child("missing/f"), "x", 1), ENOENT);
  int entries = 0;
  if (DIR* dir = ::opendir(folder.path().c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++entries;
    ::closedir(dir);
  }
  EXPECT_EQ(entries, 3);  // f, outside, taken
}

TEST(FileOpen, RenamingWithoutReplacingLeavesWhatIsThere) {
  const ZVT::test::TempFolder folder("file-rename");
  const std::string from = folder.child("from");
  const std::string to = folder.child("to");
  writeText(from, "moved");
  writeText(to, "there");
  EXPECT_EQ(renameNoReplace(from.c_str(), to.c_str()), EEXIST);
  ASSERT_EQ(::unlink(to.c_str()), 0);
  ASSERT_EQ(::symlink(folder.child("nowhere").c_str(), to.c_str()), 0);
  EXPECT_EQ(renameNoReplace(from.c_str(), to.c_str()), EEXIST) << "a dangling link counts";
  EXPECT_EQ(readAll(from), "moved");
  ASSERT_EQ(::unlink(to.c_str()), 0);
  EXPECT_EQ(renameNoReplace(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(readAll(to), "moved");
  EXPECT_EQ(renameNoReplace(from.c_str(), to.c_str()), ENOENT);
}

TEST(FileOpen, OpenAtResolvesFromTheFolder) {
  const ZVT::test::TempFolder folder("owner-only-at");
  ScopedFd dir(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ScopedFd fd = openOwnerOnlyAt(dir.get(), "g", CreateMode::kExclusive);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(::access(folder.child("g").c_str(), F_OK), 0);
  EXPECT_EQ(makePrivateFolderAt(dir.get(), "sub"), 0);
  EXPECT_EQ(makePrivateFolderAt(dir.get(), "sub"), 0);  // already there
  FileInfo info;
  ASSERT_EQ(describePath(folder.child("sub").c_str(), &info), 0);
  EXPECT_EQ(info.kind, FileKind::kFolder);
  EXPECT_EQ(info.permissions, 0700u);
}

TEST(FileOpen, DescribeTellsKindOwnerAndSize) {
  const ZVT::test::TempFolder folder("describe");
  const std::string path = folder.child("f");
  writeText(path, "12345");
  FileInfo info;
  ASSERT_EQ(describePath(path.c_str(), &info), 0);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 5);
  EXPECT_TRUE(ownedByEffectiveUser(info));
  EXPECT_EQ(info.owner, static_cast<uint32_t>(::geteuid()));

  const std::string link = folder.child("l");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(describePath(link.c_str(), &info), 0);
  EXPECT_EQ(info.kind, FileKind::kLink);

  ScopedFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(describeOpenFile(fd.get(), &info), 0);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(describePath(folder.child("missing").c_str(), &info), ENOENT);
  EXPECT_EQ(describeOpenFile(-1, &info), EBADF);
}

TEST(FileOpen, PrivateFoldersAreMadeWithTheirParents) {
  const ZVT::test::TempFolder folder("private-folders");
  const std::string deep = folder.child("a/b/c");
  EXPECT_EQ(makePrivateFolders(deep), 0);
  for (const char* part : {"a", "a/b", "a/b/c"}) {
    FileInfo info;
    ASSERT_EQ(describePath(folder.child(part).c_str(), &info), 0) << part;
    EXPECT_EQ(info.kind, FileKind::kFolder);
    EXPECT_EQ(info.permissions, 0700u) << part;
  }
  EXPECT_EQ(makePrivateFolders(deep), 0);  // all there already

  // A file in the way is named, since ENOTDIR alone does not say where.
  writeText(folder.child("a/file"), "x");
  std::string not_folder;
  EXPECT_EQ(makePrivateFolders(folder.child("a/file/d/e"), &not_folder), ENOTDIR);
  EXPECT_EQ(not_folder, folder.child("a/file"));
  EXPECT_EQ(makePrivateFolders(""), ENOENT);
}

TEST(FileOpen, PrivateFolderCheck) {
  const ZVT::test::TempFolder folder("private-check");
  const std::string open_folder = folder.child("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
  EXPECT_EQ(checkPrivateFolder(open_folder.c_str(), false), EACCES);
  EXPECT_EQ(checkPrivateFolder(open_folder.c_str(), true), 0);
  FileInfo info;
  ASSERT_EQ(describePath(open_folder.c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0700u);
  EXPECT_EQ(checkPrivateFolder(open_folder.c_str(), false), 0);

  const std::string link = folder.child("link");
  ASSERT_EQ(::symlink(open_folder.c_str(), link.c_str()), 0);
  EXPECT_EQ(checkPrivateFolder(link.c_str(), false), ENOTDIR);
  EXPECT_EQ(checkPrivateFolder(link.c_str(), false, /*follow_link=*/true), 0);

  writeText(folder.child("file"), "x");
  EXPECT_EQ(checkPrivateFolder(folder.child("file").c_str(), true), ENOTDIR);
  EXPECT_EQ(checkPrivateFolder(folder.child("missing").c_str(), true), ENOENT);
  if (::geteuid() == 0) {
    // Root can hand a folder to another user and see it refused.
    const std::string foreign = folder.child("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(checkPrivateFolder(foreign.c_str(), true), EPERM);
  }
}

TEST(FileOpen, WritableFolderCheck) {
  const ZVT::test::TempFolder folder("writable-check");
  EXPECT_TRUE(isWritableFolder(folder.path()));
  writeText(folder.child("file"), "x");
  EXPECT_FALSE(isWritableFolder(folder.child("file")));
  EXPECT_FALSE(isWritableFolder(folder.child("missing")));
  EXPECT_FALSE(isWritableFolder(""));
  ASSERT_EQ(::symlink(folder.path().c_str(), folder.child("link").c_str()), 0);
  EXPECT_TRUE(isWritableFolder(folder.child("link")));

  // Permission is the effective user's: root passes every mode bit, so a
  // child that became another user asks in its place.
  const std::string closed = folder.child("closed");
  const std::string open = folder.child("open");
  ASSERT_EQ(::mkdir(closed.c_str(), 0500), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // The child names them from inside the folder, which it may search: the
  // folders above it may be closed to that user.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  const int child = testing::forkChild([&] {
    if (::chdir(folder.path().c_str()) != 0) return 10;
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      return 11;
    return (isWritableFolder("closed") ? 1 : 0) | (isWritableFolder("open") ? 0 : 2);
  });
  ASSERT_GT(child, 0);
  const int status = testing::waitChild(child, 10000);
  ASSERT_TRUE(testing::exitedNormally(status)) << status;
  EXPECT_EQ(testing::exitCodeOf(status), 0);
}

TEST(FileOpen, WritableByOwnerOnlyCheck) {
  const ZVT::test::TempFolder folder("owner-writable");
  const std::string path = folder.child("f");
  ScopedFd made = openOwnerOnly(path.c_str(), CreateMode::kExclusive);
  ASSERT_TRUE(made);
  FileInfo info;
  ASSERT_EQ(describeOpenFile(made.get(), &info), 0);
  EXPECT_EQ(checkWritableByOwnerOnly(info), 0);
  // Others may read it; only their writing makes it untrusted.
  const struct {
    mode_t mode;
    int expected;
  } modes[] = {{0644, 0}, {0400, 0}, {0620, EACCES}, {0602, EACCES}, {0666, EACCES}};
  for (const auto& c : modes) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(describePath(path.c_str(), &info), 0);
    EXPECT_EQ(checkWritableByOwnerOnly(info), c.expected) << std::oct << c.mode;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  const std::string link = folder.child("l");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(describePath(link.c_str(), &info), 0);
  EXPECT_EQ(checkWritableByOwnerOnly(info), EINVAL);
  ASSERT_EQ(describePath(folder.path().c_str(), &info), 0);
  EXPECT_EQ(checkWritableByOwnerOnly(info), EINVAL);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(describeOpenFile(made.get(), &info), 0);
    EXPECT_EQ(checkWritableByOwnerOnly(info), EPERM);
  }
}

}  // namespace
}  // namespace ZVT::platform
