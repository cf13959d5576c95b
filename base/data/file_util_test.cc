/*
 * Checks the file and path helpers by their visible effects. The file tests work in a temporary
 * folder and look at return values, errno, exception texts and what is left on disk. The fixture
 * writes and reads its samples with standard streams, so a helper is not checked by means of
 * itself. The path tests run tables of input and expected text and are mostly pure string work.
 * Several of them pin down how one helper's result differs from that of a close relative.
 */
#include "base/data/file_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/files/file_open.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

using FileSystem::ErrorCode;
using FileSystem::Path;

// A fresh folder for one test, removed afterwards.
class FileUtilTest : public ::testing::Test {
 protected:
  // The stream is a temporary that is destroyed at the end of the statement, so the content is
  // flushed and the file closed before the path is returned. Binary mode keeps the bytes as given.
  Path put(const char* name, const std::string& content) {
    Path p = dir_ / name;
    std::ofstream(p.string(), std::ios::binary) << content;
    return p;
  }
  // A file that cannot be opened also gives an empty string, so comparing with "" does not prove
  // that the file exists.
  static std::string contentOf(const Path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before dir_, whose initialiser calls folder_.path(): members are
  // initialised in declaration order.
  ZVT::test::TempFolder folder_{"file-util"};
  // Canonical, so that results of weaklyCanonical can be compared with it as text even where the
  // temporary folder is reached through a link.
  Path dir_ = FileSystem::canonical(Path(folder_.path()));
};

// Reads what is left of an open file and closes it.
std::string drain(std::FILE* file) {
  // Takes over the stream: the caller's pointer must not be used after the call. Reading starts at
  // the current position, so a caller that has just written has to seek first.
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  std::fclose(file);
  return out;
}

TEST_F(FileUtilTest, OpenModes) {
  const Path p = dir_ / "f.bin";
  std::FILE* f = openFileForWrite(p);
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  // Append starts at the end of the five bytes written above, so the file becomes "hello world".
  // The path is given as a Path, a std::string and a C string in turn across these calls.
  ASSERT_NE(f = openFileForAppend(p.string()), nullptr);
  std::fputs(" world", f);
  std::fclose(f);
  ASSERT_NE(f = openFileForRead(p.c_str()), nullptr);
  EXPECT_EQ(drain(f), "hello world");

  ASSERT_NE(f = openFileForUpdate(p), nullptr);
  std::fputs("J", f);
  // C requires a seek or flush between writing and reading on an update stream. It also goes back
  // to the start, so drain sees the "J" that replaced the "h" at offset 0.
  std::fseek(f, 0, SEEK_SET);
  EXPECT_EQ(drain(f), "Jello world") << "update keeps the rest";

  ASSERT_NE(f = openFileForWrite(p.string()), nullptr);
  // Nothing is written between open and close, so the empty content below comes from the opening
  // alone.
  std::fclose(f);
  EXPECT_EQ(contentOf(p), "") << "write truncates";

  const Path missing = dir_ / "missing";
  // Cleared before each failing call, so that a value left by an earlier call cannot satisfy the
  // check.
  errno = 0;
  EXPECT_EQ(openFileForRead(missing), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(openFileForUpdate(missing), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(FileSystem::exists(missing)) << "update never creates";
  errno = 0;
  // Append may create the file itself but not its parent folder "no", hence ENOENT.
  EXPECT_EQ(openFileForAppend((dir_ / "no" / "dir").string()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileUtilTest, ExclusiveCreationTakesOnlyAFreeNameAndFollowsNoLink) {
  const Path p = dir_ / "new";
  std::FILE* f = createFileExclusive(p);
  ASSERT_NE(f, nullptr);
  std::fputs("mine", f);
  std::fclose(f);
  platform::FileInfo info;
  ASSERT_EQ(platform::describePath(p.c_str(), &info), 0);
  // The mask keeps the nine permission bits. 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(info.permissions & 0777, 0600u);

  errno = 0;
  // The name is taken now. The unchanged "mine" below shows that the refused call did not truncate
  // the file either.
  EXPECT_EQ(createFileExclusive(p), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contentOf(p), "mine");

  // A link planted at the name, to an existing file or to a missing one:
  // refused, and nothing is written through it.
  const Path victim = put("victim", "keep");
  const Path toVictim = dir_ / "to-victim";
  const Path dangling = dir_ / "dangling";
  const Path danglingTarget = dir_ / "would-be-created";
  // The target comes first, the name of the new link second.
  FileSystem::createSymlink(victim, toVictim);
  FileSystem::createSymlink(danglingTarget, dangling);
  // The dangling link is the harder case: a check that follows links would find nothing there,
  // although the name itself is in use. Both must report EEXIST.
  for (const Path& link : {toVictim, dangling}) {
    errno = 0;
    EXPECT_EQ(createFileExclusive(link), nullptr) << link;
    EXPECT_EQ(errno, EEXIST) << link;
  }
  EXPECT_EQ(contentOf(victim), "keep");
  // Opening through the dangling link with plain creation would have made this file.
  EXPECT_FALSE(FileSystem::exists(danglingTarget));

  errno = 0;
  EXPECT_EQ(createFileExclusive(dir_ / "no" / "dir"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileUtilTest, RemoveFile) {
  const Path p = put("gone", "x");
  ErrorCode ec;
  // The result tells whether something was removed, the error code whether the attempt failed. A
  // missing file therefore gives false together with a clear code.
  EXPECT_TRUE(removeFile(p, ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(FileSystem::exists(p));
  EXPECT_FALSE(removeFile(p, ec));
  EXPECT_FALSE(ec) << "a missing file is no error";
}

TEST_F(FileUtilTest, TryReadFileReadsRegularFilesOnly) {
  std::string big(300000, '\0');
  // The i * 7 term alone repeats every 256 bytes; i / 251 shifts it, so a block read twice or out
  // of place shows up. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 modulo 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const Path bigFile = put("big", big);
  EXPECT_EQ(tryReadFile(bigFile), big);
  EXPECT_EQ(tryReadFile(bigFile.c_str()), big);
  // An empty file is a success with an empty string, distinct from the nullopt of a failure.
  EXPECT_EQ(tryReadFile(put("empty", "")), std::string());

  EXPECT_EQ(tryReadFile(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(tryReadFile(dir_), std::nullopt) << "a directory";
  EXPECT_EQ(tryReadFile(static_cast<const char*>(nullptr)), std::nullopt);
  // A text of 50,000 characters or more is the empty path.
  std::string longName = dir_.string() + "/" + std::string(50000, 'a');
  EXPECT_EQ(tryReadFile(longName.c_str()), std::nullopt);

  // The superuser may read a file whatever its permission bits say, so the check would fail when
  // run as root.
  if (platform::effectiveUserId() != 0) {
    const Path locked = put("locked", "secret");
    std::filesystem::permissions(locked.string(), std::filesystem::perms::none);
    EXPECT_EQ(tryReadFile(locked), std::nullopt);
  }
}

TEST_F(FileUtilTest, ReadFileNamesTheFileWhenItFails) {
  EXPECT_EQ(readFile(put("a", "abc")), "abc");
  const Path missing = dir_ / "missing";
  try {
    // The call has to throw: if it returns, the FAIL below ends the test.
    readFile(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Error 2 is ENOENT. The message holds the path, the number and the system's text for it, so
    // all three are compared.
    EXPECT_EQ(std::string(e.what()), "Could not read content for file '" + missing.string() +
                                         "'. Error: 2, msg: 'No such file or directory'");
  }
  // A directory is refused as well, here through the C string form.
  EXPECT_THROW(readFile(dir_.c_str()), std::runtime_error);
}

TEST_F(FileUtilTest, WriteFileReportsBytesThatNeverReachTheFile) {
  const Path p = dir_ / "w";
  // The explicit length keeps the zero byte in the middle; built from the literal alone, the
  // string would end after "a".
  const std::string data("a\0b", 3);
  EXPECT_TRUE(writeFile(p, data.data(), data.size()));
  EXPECT_EQ(contentOf(p), data);
  // A null pointer is accepted with length 0, and the three bytes written before are gone.
  EXPECT_TRUE(writeFile(p, nullptr, 0));
  EXPECT_EQ(contentOf(p), "");

  // The device opens fine and takes the bytes into the stream's buffer; they
  // fail only when flushed.
  if (platform::testing::mayWrite("/dev/full")) {
    // Success thus has to cover the flush or close as well, not just the count of bytes the stream
    // accepted.
    EXPECT_FALSE(writeFile(Path("/dev/full"), "abc", 3));
    EXPECT_THROW(writeFileOrThrow(Path("/dev/full"), "abc", 3), std::runtime_error);
  }

  const Path nowhere = dir_ / "no" / "file";
  EXPECT_FALSE(writeFile(nowhere, "x", 1));
  try {
    writeFileOrThrow(nowhere, "x", 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write to '" + nowhere.string() + "'");
  }
}

TEST_F(FileUtilTest, WriteFileIfChangedLeavesEqualContentAlone) {
  const Path p = put("c", "same");
  // A fixed time far in the past makes any rewrite visible; a time taken from the clock could be
  // equal before and after a quick rewrite.
  FileSystem::lastWriteTime(p, 1000000);
  EXPECT_FALSE(isFileContentDifferent(p, "same"));
  EXPECT_FALSE(writeFileIfChanged(p, "same"));
  EXPECT_EQ(FileSystem::lastWriteTime(p), 1000000) << "not rewritten";

  // Both texts have four bytes, so the sizes cannot settle it and the contents must be compared.
  // The next line differs in size already, five bytes against four.
  EXPECT_TRUE(isFileContentDifferent(p, "sane")) << "same length, other bytes";
  EXPECT_TRUE(isFileContentDifferent(p, "same!"));
  EXPECT_TRUE(writeFileIfChanged(p, "sane"));
  EXPECT_EQ(contentOf(p), "sane");

  const Path fresh = dir_ / "fresh";
  // A missing file differs even from empty content. That is why writeFileIfChanged creates it
  // here, and why the second call finds nothing to do.
  EXPECT_TRUE(isFileContentDifferent(fresh, ""));
  EXPECT_TRUE(writeFileIfChanged(fresh, ""));
  EXPECT_TRUE(FileSystem::isRegularFile(fresh));
  EXPECT_FALSE(writeFileIfChanged(fresh, ""));

  EXPECT_TRUE(isFileContentDifferent(dir_, "")) << "a directory is no match";
  // A failed write throws; false is kept for content that was already equal.
  EXPECT_THROW(writeFileIfChanged(dir_ / "no" / "file", "x"), std::runtime_error);
}

TEST(PathFunctions, NormalizeAndStrip) {
  const struct {
    const char* in;
    const char* normal;
  } cases[] = {
      {"a/b/./", "a/b"},     {"..", ".."},  {"/", ""},       {"", ""},        {"a/./b/../c", "a/c"},
      {"/a/b/", "/a/b"},     {"a/..", "."}, {"../..", ".."}, {"a//b", "a/b"}, {"a/./b", "a/b"},
      {"/a/b/c/..", "/a/b"},
  };
  // In "a/./b/../c" the "." goes and ".." cancels "b", which gives "a/c". Both "/" and "" become
  // the empty path, which matters for relativePath: a base of "/" acts like no base.
  for (const auto& c : cases) EXPECT_EQ(normalizePath(Path(c.in)).string(), c.normal) << c.in;

  // Dot elements are dropped here without being applied: "a/./b/../c" keeps "b" and gives "a/b/c",
  // where normalizePath gives "a/c". The path is changed in place.
  const struct {
    const char* in;
    const char* stripped;
  } strips[] = {
      {"a/./b/../c", "a/b/c"}, {"/x/./y/", "/x/y"}, {"", ""}, {"../..", ""}, {"/..", "/"}};
  for (const auto& c : strips) {
    Path p(c.in);
    stripDotElements(p);
    EXPECT_EQ(p.string(), c.stripped) << c.in;
  }
}

TEST(PathFunctions, RelativePathMatchesWholeElements) {
  // Both sides are normalised first: "a/x/../c/d" becomes "a/c/d", and taking off "a/c" leaves
  // "/d". A match must end at a separator, so "/a/bc" is not below "/a/b". Empty stands both for
  // no match and for equal paths.
  const struct {
    const char* path;
    const char* base;
    const char* relative;
  } cases[] = {
      {"/a/b/c", "/a/b", "/c"},
      {"/a/b/c/d", "/a/b/", "/c/d"},
      {"/a/b/c/./", "/a/./b", "/c"},
      {"a/x/../c/d", "a/c", "/d"},
      {"/a/b/c", "/x", ""},
      {"/a/bc", "/a/b", ""},
      {"/a/b", "/a/bc", ""},
      {"/a/b.txt", "/a/b", ""},
      {"/a/b", "/a/b", ""},
      {"/a", "/a/b", ""},
      {"a/b", "/a", ""},
      {"/a/B/c", "/a/b", ""},
      // An empty normalised base gives the path back untouched.
      {"a/./b/", "", "a/./b/"},
      {"/a/b", "/", "/a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relativePath(Path(c.path), Path(c.base)).string(), c.relative)
        << c.path << " below " << c.base;

  // Case is ignored for matching, but the rest is returned as spelled in the path: "/Cd".
  EXPECT_EQ(relativePathInsensitive(Path("/A/b/Cd"), Path("/a/B")).string(), "/Cd");
  EXPECT_EQ(relativePathInsensitive(Path("/a/BC"), Path("/a/b")).string(), "");
  EXPECT_EQ(relativePathInsensitive(Path("/a/b"), Path("/A/B")).string(), "");
}

TEST(PathFunctions, Containment) {
  // An equal path counts as within, which the empty result of relativePath cannot express.
  // "a/../../x" normalises to "../x" and so lies outside "a". An absolute and a relative path
  // never match in these rows.
  const struct {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/a/b/c", "/a/b", true},  {"/a/b", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"a/b", "/a", false},      {"/a/b", "a", false},   {"/a", "/a/b", false},
      {"a/b/", "a/.", true},     {"x", ".", true},       {"a/../b", "b", true},
      {"/A/b", "/a", false},     {"../x", ".", false},   {"../../x", "..", false},
      {"a/../../x", "a", false}, {"../x", "..", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPathWithin(Path(c.path), Path(c.base)), c.within) << c.path << " in " << c.base;

  // The question is whether the path climbs above its own start. "a/../../x" goes to depth 1, 0
  // and then -1, while "a/../x" stops at 0 before going down again. An absolute path passes too.
  EXPECT_FALSE(isPathContained(Path("../x")));
  EXPECT_FALSE(isPathContained(Path("a/../../x")));
  EXPECT_TRUE(isPathContained(Path("a/../x")));
  EXPECT_TRUE(isPathContained(Path("/x")));
  EXPECT_TRUE(isPathContained(Path("")));
}

TEST(PathFunctions, SmallHelpers) {
  EXPECT_EQ(toPath("a/b").string(), "a/b");
  const char text[] = "dir/name.txt-and-more";
  // 12 is the length of "dir/name.txt", four characters and eight; the text behind it must be
  // ignored. A trailing slash gives ".", but empty text gives an empty name.
  EXPECT_EQ(fileNameOf(text, 12), "name.txt");
  EXPECT_EQ(fileNameOf("dir/", 4), ".");
  EXPECT_EQ(fileNameOf("", 0), "");
  EXPECT_TRUE(hasParentPath(Path("a/b")));
  // The root counts as the parent of "/a", but has no parent itself.
  EXPECT_TRUE(hasParentPath(Path("/a")));
  EXPECT_FALSE(hasParentPath(Path("a")));
  EXPECT_FALSE(hasParentPath(Path("/")));

  // The input is UTF-8: the bytes C3 A9 form the one character U+00E9, and E2 82 AC form U+20AC.
  EXPECT_EQ(toWidePath("d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC"), L"d\u00e9j\u00e0/\u20ac");
  EXPECT_EQ(toWidePath(""), L"");
  // The byte FF cannot occur in UTF-8, so the conversion throws.
  EXPECT_ANY_THROW(toWidePath("bad\xFF"));
}

TEST_F(FileUtilTest, WeaklyCanonicalResolvesTheExistingHead) {
  ASSERT_TRUE(FileSystem::createDirectory(dir_ / "real"));
  FileSystem::createDirectorySymlink(dir_ / "real", dir_ / "link");
  // The link exists and is resolved to "real". The tail "missing/../x" does not exist, so it is
  // folded as text and leaves "x".
  EXPECT_EQ(weaklyCanonical(dir_ / "link" / "missing" / ".." / "x").string(),
            (dir_ / "real" / "x").string());
  EXPECT_EQ(weaklyCanonical(dir_ / "link").string(), (dir_ / "real").string());
  // The second argument is the folder from which a relative path starts; without it, as below, the
  // current directory serves.
  EXPECT_EQ(weaklyCanonical(Path("link/a/b"), dir_).string(), (dir_ / "real" / "a" / "b").string());

  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  const Path previous = FileSystem::currentPath();
  FileSystem::currentPath(dir_);
  EXPECT_EQ(weaklyCanonical(Path("link/new")).string(), (dir_ / "real" / "new").string());
  FileSystem::currentPath(previous);

  // A dangling link does not exist, so it is left in the tail unresolved.
  FileSystem::createSymlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(weaklyCanonical(dir_ / "dangling" / "x").string(), (dir_ / "dangling" / "x").string());
}

TEST(PathFunctions, ReservedDeviceNames) {
  // Case, anything from the first dot on, and spaces before that dot are ignored, but a leading
  // space is not. COM and LPT need exactly one digit, or a superscript 1, 2 or 3, which are C2 B9,
  // C2 B2 and C2 B3 in UTF-8. C3 B9 shares its last byte with superscript 1 and must still be
  // refused, so both bytes count.
  const struct {
    const char* name;
    bool reserved;
  } cases[] = {
      {"con", true},
      {"Nul.txt", true},
      {"AUX ", true},
      {"aux  .log", true},
      {"com1", true},
      {"LPT9", true},
      {"COM0", true},
      {"LPT\xC2\xB9", true},
      {"com\xC2\xB2.x", true},
      {"Lpt\xC2\xB3", true},
      {"CONIN$", true},
      {"conout$.y", true},
      {"PRN", true},
      {"COM10", false},
      {"CONSOLE", false},
      {"LPT", false},
      {"", false},
      {"COMx", false},
      {"LPT\xC2\xB4", false},
      {" CON", false},
      {"CONIN", false},
      {"nul_", false},
      {"COM\xC3\xB9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isReservedDeviceName(c.name, std::strlen(c.name)), c.reserved) << c.name;
  EXPECT_FALSE(isReservedDeviceName(nullptr, 0));
  // The first three characters spell "CON"; reading on to the terminator would see "CONx".
  EXPECT_TRUE(isReservedDeviceName("CONx", 3)) << "only the given length counts";
}

}  // namespace
}  // namespace ZVT
