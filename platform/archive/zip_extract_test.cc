/*
 * Runs extractZip on real archives in a temporary folder and checks the result, the reported entry
 * and what is left on disk. The fixture keeps the target folder `out` beside a witness file `keep`
 * in `parent`, so a write one level too high shows up in a listing. Archives come from the zip
 * tool or from a python3 script fed with "name=mode=text" specs; some tests then patch the bytes
 * to get names, checksums or sizes the script would not write. Success is compared with what unzip
 * makes of the same archive, and failure with the state before the call. Failing system calls are
 * staged in a forked child, which reports back through a pipe.
 */
#include "platform/archive/zip_extract.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process/pipe.h"
#include "platform/process/child_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = ZVT::platform;
namespace pt = ZVT::platform::testing;

// The mode is set by chmod after the write, so the umask has no say in it. A failed ASSERT returns
// from this helper only: the test is marked failed but goes on.
void makeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(pt::writeTextFile(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs a shell command line in `folder`, the folder passed as $1.
pt::ProgramResult shellIn(const std::string& folder, const std::string& command) {
  // The arguments after the command line become $0 ("sh") and $1 (the folder), so a folder name
  // with spaces or quotes needs no escaping. `command` itself is pasted in and read as shell text.
  return pt::runProgram({"sh", "-c", "cd \"$1\" && " + command, "sh", folder});
}

// Runs a python3 script with its arguments (sys.argv[1:]).
void python(const std::string& script, const std::vector<std::string>& args) {
  // With -c, python sets sys.argv[0] to "-c", so `args` begin at sys.argv[1].
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const pt::ProgramResult result = pt::runProgram(argv);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
}

// Every name below `root` (relative, links not entered) with what lstat
// says of it and, for links, the target.
struct Item {
  // The whole st_mode, file type bits included, so a file in place of a link or folder counts as a
  // difference.
  mode_t mode;
  // In seconds; held at 0 for folders and links, which takes their times out of comparisons.
  time_t mtime;
  std::string target;
  bool operator==(const Item&) const = default;
};

std::map<std::string, Item> listTree(const std::string& root) {
  std::map<std::string, Item> items;
  std::error_code ec;
  // An iteration error ends the walk quietly and gives a shorter map, an empty one for a missing
  // root. Callers therefore need a check on the size or on expected names.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    EXPECT_EQ(::lstat(it->path().c_str(), &info), 0);
    Item item{info.st_mode, S_ISDIR(info.st_mode) ? 0 : info.st_mtime, std::string()};
    if (S_ISLNK(info.st_mode)) {
      item.target = fs::read_symlink(it->path()).string();
      // Link times are not kept by every unzip.
      item.mtime = 0;
    }
    // Lexically: fs::relative would resolve the links.
    items[it->path().lexically_relative(root).string()] = item;
  }
  return items;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Writes zips: each argument "@PATH" starts one, the arguments after it
// are its entries, each "name=mode=text" (a mode with 0o120000 makes a
// link to the text).
constexpr char kMakeZips[] = R"(
import sys, zipfile
archives = []
for arg in sys.argv[1:]:
    if arg.startswith('@'):
        archives.append((arg[1:], []))
    else:
        archives[-1][1].append(arg)
for path, specs in archives:
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
        for spec in specs:
            name, mode, text = spec.split('=', 2)
            info = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 12, 30, 0))
            info.create_system = 3
            info.external_attr = int(mode, 8) << 16
            z.writestr(info, text)
)";

class ZipExtractTest : public ::testing::Test {
 protected:
  // `keep` lies next to `out`, where an entry named "../x" would land.
  void SetUp() override {
    fs::create_directories(folder_.child("parent/out"));
    makeFile(folder_.child("parent/keep"), "kept");
  }

  // The paths of zips of the entries given, made by one python3 run (its
  // start is slow).
  std::vector<std::string> zips(const std::vector<std::vector<std::string>>& entries) {
    // The paths come back in the order of `entries`, so a caller can pair archive i with its case
    // i. The archives lie beside `parent`, not in it, and so do not disturb expectNothingWritten.
    std::vector<std::string> paths, args;
    for (const std::vector<std::string>& list : entries) {
      paths.push_back(folder_.child("archive" + std::to_string(++zips_) + ".zip"));
      args.push_back("@" + paths.back());
      args.insert(args.end(), list.begin(), list.end());
    }
    python(kMakeZips, args);
    return paths;
  }
  std::string zip(const std::vector<std::string>& entries) { return zips({entries}).front(); }

  std::string out() const { return folder_.child("parent/out"); }

  // The parent holds only the folder and its own file, the folder nothing.
  void expectNothingWritten() {
    EXPECT_EQ(namesIn(folder_.child("parent")), (std::set<std::string>{"keep", "out"}));
    EXPECT_EQ(pt::readTextFile(folder_.child("parent/keep")), "kept");
    EXPECT_TRUE(namesIn(out()).empty());
  }

  ZVT::test::TempFolder folder_{"zvt-unzip"};
  // Numbers the archives, so that several calls in one test get archive1.zip, archive2.zip and so
  // on instead of overwriting each other.
  int zips_ = 0;
};

TEST_F(ZipExtractTest, UnpacksAZipMadeOnUnixAsUnzipDoes) {
  const std::string source = folder_.child("source");
  makeFile(source + "/Player.app/Contents/Info.plist", "<plist/>", 0644);
  makeFile(source + "/Player.app/Contents/MacOS/player", std::string(300000, 'x') + "end", 0755);
  makeFile(source + "/Player.app/Contents/Resources/secret", "s", 0600);
  makeFile(source + "/Player.app/Contents/Resources/empty", "", 0644);
  // Incompressible bytes too, so that deflate stores some as they are.
  std::string noise;
  // A linear congruential generator modulo 2^32, of which the top byte is kept: the same noise on
  // every run. The first step gives 1103527590, whose top byte is 65, an 'A'.
  for (uint32_t i = 0, x = 1; i < 200000; ++i)
    noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  makeFile(source + "/Player.app/Contents/Resources/noise.bin", noise, 0644);
  // No file lies in this folder, so only its own entry in the archive can bring it back.
  fs::create_directories(source + "/Player.app/Contents/Empty");
  ASSERT_EQ(::chmod((source + "/Player.app/Contents/Resources").c_str(), 0750), 0);
  fs::create_directory_symlink("MacOS", source + "/Player.app/Contents/current");
  fs::create_symlink("../MacOS/player", source + "/Player.app/Contents/Resources/player");
  // Set after the file is written, since a write would move the time to now.
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (source + "/Player.app/Contents/Info.plist").c_str(),
                  std::array<timespec, 2>{timespec{1500000000, 0}, timespec{1500000000, 0}}.data(),
                  0),
      0);
  const std::string archive = folder_.child("tree.zip");
  // --symlinks stores the links themselves instead of the files they lead to. Zipping from within
  // `source` makes the entry names start at Player.app.
  ASSERT_EQ(shellIn(source, "zip -q --symlinks -r \"$1/../tree.zip\" Player.app").exitCode, 0);

  const pf::ZipExtractResult result = pf::extractZip(archive, out());
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(result.statusCode(), 0);

  const std::string reference = folder_.child("reference");
  fs::create_directories(reference);
  ASSERT_EQ(pt::runProgram({"unzip", "-o", "-q", archive, "-d", reference}).exitCode, 0);
  const pt::ProgramResult diff =
      pt::runProgram({"diff", "-r", "--no-dereference", out(), reference});
  EXPECT_EQ(diff.exitCode, 0) << diff.output << diff.errors;
  const auto ours = listTree(out());
  const auto theirs = listTree(reference);
  std::string names;
  for (const auto& [name, item] : ours) names += name + " ";
  // Five folders (Player.app, Contents, MacOS, Resources, Empty), five files and two links. A walk
  // cut short would fail here.
  EXPECT_EQ(ours.size(), 12u) << names;
  for (const auto& [name, item] : theirs) {
    const auto found = ours.find(name);
    ASSERT_NE(found, ours.end()) << name;
    EXPECT_EQ(found->second.mode, item.mode) << name;
    EXPECT_EQ(found->second.target, item.target) << name;
    EXPECT_EQ(found->second.mtime, item.mtime) << name;
  }
  EXPECT_EQ(ours.at("Player.app/Contents/Info.plist").mtime, 1500000000);
  EXPECT_EQ(ours.at("Player.app/Contents/Resources/player").target, "../MacOS/player");
}

TEST_F(ZipExtractTest, RefusesEntriesThatWriteOutsideAndTakesBackWhatItMade) {
  // An absolute path outside the temporary folder; the process number keeps test runs at the same
  // time apart.
  const std::string outside = "/tmp/zvt-zip-slip-" + std::to_string(::getpid());
  struct Case {
    std::vector<std::string> entries;
    std::string refused;
  };
  // Each case puts a harmless entry first, so a refusal has to leave no trace of that one either.
  // In the last case the target c/../../.. read from a/b goes down to depth 3 and back up to 0,
  // the target folder itself; it is refused all the same, as a ".." after a name is.
  const std::vector<Case> cases = {
      {{"ok.txt=100644=fine", "../x=100644=escaped"}, "../x"},
      {{"ok.txt=100644=fine", outside + "=100644=escaped"}, outside},
      {{"ok.txt=100644=fine", "a/b=100644=inside", "a/../../x=100644=escaped"}, "a/../../x"},
      // A link to the root, then a file through it.
      {{"ok.txt=100644=fine", "root=120777=/", "root" + outside + "=100644=escaped"}, "root"},
      // A link that stays inside still takes no file through it.
      {{"dir/ok.txt=100644=fine", "in=120777=dir", "in/x=100644=escaped"}, "in/x"},
      {{"ok.txt=100644=fine", "up=120777=../.."}, "up"},
      {{"a/ok.txt=100644=fine", "a/up=120777=../../x"}, "a/up"},
      {{"a/ok.txt=100644=fine", "a/b/up=120777=c/../../.."}, "a/b/up"},
  };
  std::vector<std::vector<std::string>> lists;
  for (const Case& c : cases) lists.push_back(c.entries);
  const std::vector<std::string> archives = zips(lists);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.refused);
    const pf::ZipExtractResult result = pf::extractZip(archives[i], out());
    EXPECT_EQ(result.status, pf::ZipExtractStatus::kRefused);
    EXPECT_EQ(result.statusCode(), 1);
    EXPECT_EQ(result.entry, c.refused);
    EXPECT_NE(result.message.find(c.refused), std::string::npos) << result.message;
    // Also the precondition of the next round: all cases unpack into the same folder, which is not
    // cleared in between.
    expectNothingWritten();
    // symlink_status does not follow links, so a dangling link left there would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_.child("x"))));
  }
}

TEST_F(ZipExtractTest, RefusesANameHoldingANul) {
  // zipfile cuts names at a NUL; the byte is put in afterwards, in the
  // local and the central header alike.
  const std::string path = zip({"ok.txt=100644=fine", "evilX../x=100644=escaped"});
  std::string bytes = pt::readTextFile(path);
  // One byte replaces one byte, so the lengths and offsets in the archive still hold, and the
  // checksum covers only the contents. Each round destroys the match it found, which ends the
  // loop.
  for (size_t at; (at = bytes.find("evilX")) != std::string::npos;) bytes[at + 4] = '\0';
  ASSERT_TRUE(pt::writeTextFile(path, bytes));
  const pf::ZipExtractResult result = pf::extractZip(path, out());
  EXPECT_EQ(result.status, pf::ZipExtractStatus::kRefused) << result.message;
  EXPECT_NE(result.message.find("NUL"), std::string::npos) << result.message;
  expectNothingWritten();
}

TEST(ZipLinkTest, LinksMayOnlyPointInside) {
  struct Case {
    std::vector<std::string> entry;
    std::string target;
    bool inside;
  };
  // `entry` is the link's own path in parts, and the target is read from the folder that holds it.
  // From a/l, ".." reaches the top folder, which still counts as inside; "../.." goes one above
  // it. "x/.." is refused although it seems to lead back to a: x may itself be a link, and then
  // ".." leads elsewhere. The last target is built with its length, or it would end at the NUL.
  const std::vector<Case> cases = {
      {{"a", "l"}, "..", true},
      {{"a", "l"}, "../b/c", true},
      {{"a", "l"}, "./x/./y", true},
      {{"l"}, "x", true},
      {{"l"}, "..", false},
      {{"a", "l"}, "../..", false},
      {{"a", "l"}, "x/../..", false},
      {{"a", "l"}, "x/..", false},
      {{"a", "l"}, "/etc/passwd", false},
      {{"a", "l"}, "", false},
      {{"a", "l"}, std::string("x\0y", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pf::zipLinkStaysInside(c.entry, c.target), c.inside) << c.target;
}

// The special bits and the write bits of group and others go, the rest stays: 4777, 2775 and 1777
// all become 0755, and 0666 becomes 0644.
TEST_F(ZipExtractTest, DropsSetuidAndSharedWriteBits) {
  const pf::ZipExtractResult result = pf::extractZip(
      zip({"tool=104777=x", "group=102775=y", "shared/=41777=", "shared/f=100666=z"}), out());
  ASSERT_TRUE(result.ok()) << result.message;
  auto modeOf = [&](const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::lstat((out() + "/" + name).c_str(), &info), 0);
    return info.st_mode;
  };
  EXPECT_EQ(modeOf("tool"), static_cast<mode_t>(S_IFREG | 0755));
  EXPECT_EQ(modeOf("group"), static_cast<mode_t>(S_IFREG | 0755));
  EXPECT_EQ(modeOf("shared"), static_cast<mode_t>(S_IFDIR | 0755));
  EXPECT_EQ(modeOf("shared/f"), static_cast<mode_t>(S_IFREG | 0644));
}

TEST_F(ZipExtractTest, ReplacesExistingFilesAsUnzipOverwriteDoes) {
  makeFile(out() + "/existing.txt", "old");
  // A link already in the way, leading out of the folder. It must be replaced and not written
  // through, or `keep` would change.
  fs::create_symlink(folder_.child("parent/keep"), out() + "/planted");
  makeFile(out() + "/other", "untouched");
  // existing.txt occurs twice in the archive; the later entry wins.
  const pf::ZipExtractResult result = pf::extractZip(
      zip({"existing.txt=100644=new", "planted=100644=written", "existing.txt=100600=newer"}),
      out());
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(pt::readTextFile(out() + "/existing.txt"), "newer");
  EXPECT_EQ(pt::readTextFile(out() + "/planted"), "written");
  EXPECT_FALSE(fs::is_symlink(out() + "/planted"));
  EXPECT_EQ(pt::readTextFile(folder_.child("parent/keep")), "kept");
  EXPECT_EQ(namesIn(out()), (std::set<std::string>{"existing.txt", "other", "planted"}));
}

TEST_F(ZipExtractTest, ABadCrcFailsAndPutsBackWhatWasThere) {
  makeFile(out() + "/existing.txt", "old");
  const std::string payload(4000, 'P');
  const std::string path =
      zip({"existing.txt=100644=new", "dir/first=100644=one", "dir/second=100644=" + payload});
  std::string bytes = pt::readTextFile(path);
  const size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // The entries are stored uncompressed, so the payload stands in the file as it is. Flipping one
  // bit in its middle keeps all sizes right and leaves only the checksum to tell.
  bytes[at + 2000] ^= 0x01;
  ASSERT_TRUE(pt::writeTextFile(path, bytes));

  const pf::ZipExtractResult result = pf::extractZip(path, out());
  EXPECT_EQ(result.status, pf::ZipExtractStatus::kFailed);
  EXPECT_EQ(result.zipError, ZIP_ER_CRC) << result.message;
  EXPECT_EQ(result.statusCode(), ZIP_ER_CRC);
  EXPECT_EQ(result.entry, "dir/second");
  EXPECT_EQ(namesIn(out()), (std::set<std::string>{"existing.txt"}));
  EXPECT_EQ(pt::readTextFile(out() + "/existing.txt"), "old");
}

// Makes every later call of the system call `number` in this process fail
// with EIO (its other calls, fchmodat among them, still work). False when
// the kernel refuses the filter.
bool failSystemCall(long number) {
  // Loads the call number and compares it. On a match the jump skips 0 instructions and reaches
  // the EIO return; otherwise it skips 1 and reaches the allow return.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A mode or a time that cannot be set fails the unpack like a write that
// fails, and what it made is taken back, the file it replaced put back.
TEST_F(ZipExtractTest, AModeOrTimeThatCannotBeSetFailsAndPutsBackWhatWasThere) {
  struct Case {
    const char* label;
    long call;
    std::vector<std::string> entries;
    std::string entry;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"file mode",
       SYS_fchmod,
       {"dir/first=100644=one", "existing.txt=100644=new"},
       "dir/first",
       "cannot set the mode"},
      {"file time",
       SYS_utimensat,
       {"dir/first=100644=one", "existing.txt=100644=new"},
       "dir/first",
       "cannot set the time"},
      // A folder's mode is set last, after a link replaced the file.
      {"folder mode",
       SYS_fchmod,
       {"dir/=40500=", "existing.txt=120777=dir"},
       "dir",
       "cannot set the mode"},
  };
  std::vector<std::vector<std::string>> lists;
  for (const Case& c : cases) lists.push_back(c.entries);
  const std::vector<std::string> archives = zips(lists);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case starts from a folder that holds just the old file.
    fs::remove_all(out());
    fs::create_directories(out());
    makeFile(out() + "/existing.txt", "old");
    pf::PipeEnds report = pf::makePipe();
    ASSERT_TRUE(report.read);
    const std::string archive = archives[i];
    // A seccomp filter cannot be taken off again, so it is installed in a child and the test
    // process keeps its system calls. The exit codes 100 and 101 mark failures of the set-up, not
    // of the unpacking.
    const int pid = pt::forkChild([&] {
      report.read.reset();
      if (!failSystemCall(c.call)) return 100;
      const pf::ZipExtractResult result = pf::extractZip(archive, out());
      const std::string told = result.entry + "\n" + result.message;
      if (::write(report.write.get(), told.data(), told.size()) < 0) return 101;
      return result.statusCode();
    });
    ASSERT_GT(pid, 0);
    // Must come before the read loop: while the parent holds a write end, read would never report
    // the end of the data.
    report.write.reset();
    std::string told;
    char buffer[512];
    // Reads to the end before waiting for the child, which so cannot get stuck on a full pipe.
    for (ssize_t n; (n = ::read(report.read.get(), buffer, sizeof buffer)) > 0;)
      told.append(buffer, static_cast<size_t>(n));
    const int status = pt::waitChild(pid, 30000);
    ASSERT_NE(pt::exitCodeOf(status), 100) << "no seccomp filter";
    EXPECT_EQ(pt::exitCodeOf(status), ZIP_ER_WRITE) << told;
    // The child sends the entry on the first line and the message after it.
    EXPECT_EQ(told.substr(0, told.find('\n')), c.entry);
    EXPECT_NE(told.find(c.what + ": Input/output error"), std::string::npos) << told;
    EXPECT_EQ(namesIn(out()), (std::set<std::string>{"existing.txt"}));
    EXPECT_EQ(pt::readTextFile(out() + "/existing.txt"), "old");
  }
}

TEST_F(ZipExtractTest, EntriesBeyondTheFreeSpaceFailBeforeWriting) {
  // Each entry's central record claims nearly 4 GiB; together more than
  // the disk holds.
  constexpr char kInflate[] = R"(
import os, struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
pos = 0
while True:
    pos = data.find(b'PK\x01\x02', pos)
    if pos < 0: break
    struct.pack_into('<I', data, pos + 24, 0xfffffffe)
    pos += 4
open(path, 'wb').write(data)
st = os.statvfs(os.path.dirname(path))
assert st.f_bavail * st.f_frsize < 0xfffffffe * (data.count(b'PK\x01\x02')), 'disk too large'
)";
  // A hundred claims of 0xfffffffe bytes add up to about 429 GB, though each entry really holds
  // one byte. The script's assert stops the set-up on a disk with more free space than that. One
  // more, 0xffffffff, would be the Zip64 mark instead of a size.
  std::vector<std::string> entries;
  for (int i = 0; i < 100; ++i) entries.push_back("f" + std::to_string(i) + "=100644=x");
  const std::string path = zip(entries);
  python(kInflate, {path});
  const pf::ZipExtractResult result = pf::extractZip(path, out());
  EXPECT_EQ(result.status, pf::ZipExtractStatus::kFailed);
  EXPECT_EQ(result.zipError, ZIP_ER_WRITE) << result.message;
  EXPECT_EQ(result.systemError, ENOSPC);
  expectNothingWritten();
}

// A file that is there but is no zip and a file that is missing give different libzip codes.
TEST_F(ZipExtractTest, ReportsWhatIsNoArchive) {
  makeFile(folder_.child("not.zip"), "plain text, no archive");
  pf::ZipExtractResult result = pf::extractZip(folder_.child("not.zip"), out());
  EXPECT_EQ(result.status, pf::ZipExtractStatus::kFailed);
  EXPECT_EQ(result.zipError, ZIP_ER_NOZIP);
  result = pf::extractZip(folder_.child("missing.zip"), out());
  EXPECT_EQ(result.zipError, ZIP_ER_NOENT);
  expectNothingWritten();
}

}  // namespace
