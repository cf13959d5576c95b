/*
 * Runs the MacUtil functions against real files, child processes and tools such as openssl, and
 * checks what is left on disk as well as what is returned. The signature and bundle tests use
 * fixtures that build their inputs in a temporary folder; the bundle fixture also points TMPDIR
 * there, and the desktop tests do the same with XDG_DATA_HOME. Failures are read through an
 * optional error that a call fills, whose name, code or metadata is then compared. Tests that
 * redirect standard error do so in a forked child, because the change affects a whole process.
 */
#include "installer/system_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/data/file_system.h"
#include "base/runtime/date_time.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"
#include "platform/files/file_tree.h"
#include "platform/process/system_info.h"
#include "platform/process/child_test_util.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = ZVT::platform;
namespace pt = ZVT::platform::testing;

// A link counts as existing whatever it points to, since describePath reports on the link itself;
// the cross-file-system test relies on the same behaviour to see kLink.
bool exists(const std::string& path) {
  pf::FileInfo info;
  return pf::describePath(path.c_str(), &info) == 0;
}

// The two markers keep a missing key apart from a value that is not a string, so a test can ask
// for mere presence by comparing with "<absent>". The dictionary is held in a local so that the
// iterator stays valid.
std::string metadataText(const InstallerError& error, const std::string& key) {
  const InstallerDictionary metadata = error.metadata();
  const auto found = metadata.find(key);
  if (found == metadata.end()) return "<absent>";
  const std::string* text = std::get_if<std::string>(&found->second);
  return text ? *text : "<number>";
}

// Creates the missing parent folders first, so tests can name a deep path directly. A failed
// ASSERT leaves just this helper: the calling test is marked as failed but runs on.
void makeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(pt::writeTextFile(path, text)) << path;
}

// --- Archive signatures ------------------------------------------------------

class ArchiveSignatureTest : public ::testing::Test {
 protected:
  // The order matters: sign() reads the archive and signer.pem, so both must exist before it is
  // called. A failed ASSERT here keeps the test body from running with a bad signature.
  void SetUp() override {
    archive_ = folder_.child("client.zip");
    std::string bytes;
    // 131 is odd, so the low byte takes all 256 values before it repeats: 0, 131, 6 (262 - 256)
    // and so on. The archive therefore holds zero bytes too, and its 100000 bytes end 1696 bytes
    // into a 4096-byte page.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 131) & 0xff);
    makeFile(archive_, bytes);
    key_ = makeKey("signer");
    other_ = makeKey("other");
    signature_ = sign("signer", archive_, kGuid);
    ASSERT_EQ(signature_.size(), 64u);
  }

  static constexpr const char* kGuid = "version-5a1c0ffee0d1";

  // An Ed25519 key made by openssl; its public half as Base64 of the raw
  // 32 bytes (the end of the DER form).
  std::string makeKey(const std::string& name) {
    const std::string pem = folder_.child(name + ".pem");
    EXPECT_EQ(pt::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}).exitCode,
              0);
    const std::string der = folder_.child(name + ".der");
    EXPECT_EQ(
        pt::runProgram({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der})
            .exitCode,
        0);
    const std::string raw = pt::readTextFile(der);
    // The DER form of an Ed25519 public key is a 12-byte header followed by the 32 key bytes, 44
    // in all.
    EXPECT_EQ(raw.size(), 44u);
    // With -A the Base64 comes as one line without a line break, so the output can serve as the
    // key unchanged. 32 bytes give 44 characters.
    const pt::ProgramResult b64 =
        pt::runProgram({"openssl", "base64", "-A"}, raw.substr(raw.size() - 32));
    return b64.output;
  }

  // openssl's signature of `message` (a file's bytes, a zero byte and a
  // version identifier, when one is given).
  std::string sign(const std::string& name, const std::string& file,
                   const std::optional<std::string>& guid) {
    const std::string message = folder_.child(name + ".message");
    // The zero byte needs the counted constructor, as a literal "\0" would convert to an empty
    // string. Without a guid neither the zero byte nor a version is added, which gives a signature
    // of the bare archive.
    makeFile(message, pt::readTextFile(file) + (guid ? std::string(1, '\0') + *guid : ""));
    const std::string out = folder_.child(name + ".sig");
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
    EXPECT_EQ(pt::runProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                              folder_.child(name + ".pem"), "-in", message, "-out", out})
                  .exitCode,
              0);
    // Returns the bytes and not the path, because the next call with the same key name overwrites
    // both the message and the .sig file.
    return pt::readTextFile(out);
  }

  // Checks on each call that an error is set exactly when verification fails, and that it has the
  // one expected name, so the tests below need to compare just the result.
  bool verify(const std::string& file, const std::string& signature, const std::string& key,
              const std::string& guid = kGuid) {
    std::optional<InstallerError> error;
    const bool ok = MacUtil::verifyArchiveSignatureWithKey(file, guid, signature, key, &error);
    EXPECT_EQ(ok, !error.has_value());
    if (error) {
      EXPECT_EQ(error->name(), "ErrorArchiveSignature");
    }
    return ok;
  }

  ZVT::test::TempFolder folder_{"zvt-sig"};
  // archive_ is a path, key_ and other_ are Base64 public keys, and signature_ holds the raw 64
  // bytes.
  std::string archive_, key_, other_, signature_;
};

TEST_F(ArchiveSignatureTest, OpensslSignatureVerifies) {
  EXPECT_TRUE(verify(archive_, signature_, key_));
  // Archive lengths that end on a page and inside one, and no archive bytes
  // at all: the version follows wherever the archive ends.
  for (const size_t length : {size_t{0}, size_t{4096}, size_t{4095}, size_t{8193}}) {
    SCOPED_TRACE(length);
    const std::string file = folder_.child("sized.zip");
    // With 4095 bytes the separating zero byte fills the page and the version starts the next one;
    // with 4096 the zero byte itself starts a new page; 8193 ends one byte into the third.
    makeFile(file, std::string(length, 'z'));
    EXPECT_TRUE(verify(file, sign("signer", file, kGuid), key_));
  }
}

// Each case changes one input and keeps the others valid, so a refusal can be put down to that
// input. The altered archives differ from the signed one by a single bit in the middle or by the
// last byte.
TEST_F(ArchiveSignatureTest, RefusesWhatTheKeyDidNotSign) {
  std::string flipped = pt::readTextFile(archive_);
  flipped[flipped.size() / 2] ^= 0x01;
  makeFile(folder_.child("flipped.zip"), flipped);
  const std::string whole = pt::readTextFile(archive_);
  makeFile(folder_.child("cut.zip"), whole.substr(0, whole.size() - 1));

  EXPECT_FALSE(verify(folder_.child("flipped.zip"), signature_, key_));
  EXPECT_FALSE(verify(folder_.child("cut.zip"), signature_, key_));
  EXPECT_FALSE(verify(archive_, signature_, other_));
  // The signature binds the version: the archive under another version's
  // name, or signed alone as bare bytes, is refused.
  for (const char* guid : {"version-5a1c0ffee0d2", "version-5a1c0ffee0d", "", "x"})
    EXPECT_FALSE(verify(archive_, signature_, key_, guid)) << guid;
  EXPECT_FALSE(verify(archive_, sign("signer", archive_, std::nullopt), key_));
  // An empty version does not turn the check into one of the bare archive: a signature made
  // without the separating zero byte is still refused.
  EXPECT_FALSE(verify(archive_, sign("signer", archive_, std::nullopt), key_, ""));
  EXPECT_FALSE(verify(archive_, signature_.substr(0, 63), key_));
  EXPECT_FALSE(verify(archive_, "", key_));
  // An archive that cannot be read is reported under the same error name as a wrong signature,
  // which verify() checks.
  EXPECT_FALSE(verify(folder_.child("missing.zip"), signature_, key_));
}

TEST_F(ArchiveSignatureTest, WithoutAValidKeyEveryArchiveIsRefused) {
  EXPECT_FALSE(verify(archive_, signature_, ""));
  // 40 Base64 characters decode to 30 bytes, two short of a key. The next case keeps the full
  // length but starts with a character outside the Base64 alphabet.
  EXPECT_FALSE(verify(archive_, signature_, key_.substr(0, 40)));
  EXPECT_FALSE(verify(archive_, signature_, "!" + key_.substr(1)));
  // The test program lies in no bundle: its Info.plist names no key.
  std::optional<InstallerError> error;
  EXPECT_FALSE(MacUtil::verifyArchiveSignature(archive_, kGuid, signature_, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorArchiveSignature");
}

// --- Removing and moving bundles ---------------------------------------------

class BundleFilesTest : public ::testing::Test {
 protected:
  // The folder name ends in the effective user id, so each user has a folder of their own below
  // TMPDIR. This must match the path that MacUtil builds, or the tests would look in the wrong
  // place.
  std::string publicTemp() const {
    return folder_.child("tmp/zorvat-" + std::to_string(pf::effectiveUserId()));
  }

  // The declaration order is needed: folder_ is made under the original TMPDIR, tmpRoot_ then
  // creates the folder inside it, and tmpdir_ points the variable there. Destruction runs the
  // other way, so TMPDIR is restored before folder_ goes.
  ZVT::test::TempFolder folder_{"zvt-bundles"};
  std::string tmpRoot_ = [this] {
    fs::create_directories(folder_.child("tmp"));
    return folder_.child("tmp");
  }();
  pt::ScopedEnv tmpdir_{"TMPDIR", tmpRoot_};
};

// Removing something that is not there counts as success and must have no side effect, so the
// public folder is not created for it.
TEST_F(BundleFilesTest, RemovingAMissingItemSucceedsWithoutTheTemporaryFolder) {
  std::optional<InstallerError> error;
  EXPECT_TRUE(MacUtil::removeItemNamed("Gone.app", folder_.child("apps"), &error));
  EXPECT_FALSE(exists(publicTemp()));
}

TEST_F(BundleFilesTest, RemovesThroughThePrivateTemporaryFolder) {
  makeFile(folder_.child("apps/Player.app/Contents/Info.plist"), "x");
  // A copy left by an earlier removal occupies the name that the item is moved to; it has to be
  // cleared before the move can work.
  makeFile(publicTemp() + "/old_Player.app/stale", "y");
  const std::string outside = folder_.child("outside");
  makeFile(outside + "/keep", "k");
  // Deleting the bundle must remove this link and not follow it, which the check for the outside
  // file proves.
  ZVT::FileSystem::createDirectorySymlink(outside, folder_.child("apps/Player.app/link"));

  std::optional<InstallerError> error;
  EXPECT_TRUE(MacUtil::removeItemNamed("Player.app", folder_.child("apps"), &error));
  EXPECT_FALSE(exists(folder_.child("apps/Player.app")));
  EXPECT_FALSE(exists(publicTemp() + "/old_Player.app"));
  EXPECT_TRUE(exists(outside + "/keep"));
  pf::FileInfo info;
  ASSERT_EQ(pf::describePath(publicTemp().c_str(), &info), 0);
  // The folder existed before the call, made by makeFile with whatever mode the umask gave, yet it
  // must end up open to its owner alone.
  EXPECT_EQ(info.permissions, 0700u);
}

// A false result does not mean that the item is still there: when the move to the temporary folder
// fails, the item is deleted where it lies and the failure is still reported. MoveToTempFailure
// holds the name of the failed step, and that name is in turn a key with the details.
TEST_F(BundleFilesTest, FailedStepsStillDeleteTheItemAndNameTheStep) {
  struct Case {
    const char* what;
    std::string name;
    bool tempIsAFile;
    const char* step;
  };
  const std::vector<Case> cases = {
      {"public folder taken by a file", "Player.app", true, "getPublicTempDirError"},
      // "old_" makes the name one longer than a file name may be.
      {"move refused", std::string(252, 'n'), false, "moveFromApplicationToTemp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left at this path; otherwise the plain file of the first case
    // would make the second fail at the wrong step.
    pf::removeTree(publicTemp());
    if (c.tempIsAFile) makeFile(publicTemp(), "not a folder");
    // 252 characters are within the 255 that a file name may have, so the item can be created
    // here, but "old_" brings its name in the temporary folder to 256.
    makeFile(folder_.child("apps/" + c.name + "/file"), "x");
    std::optional<InstallerError> error;
    EXPECT_FALSE(MacUtil::removeItemNamed(c.name, folder_.child("apps"), &error));
    EXPECT_FALSE(exists(folder_.child("apps/" + c.name)));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->name(), "ErrorRemovingApp");
    EXPECT_EQ(metadataText(*error, "MoveToTempFailure"), c.step);
    EXPECT_NE(metadataText(*error, c.step), "<absent>");
    EXPECT_NE(metadataText(*error, "ErrorCode"), "<absent>");
    EXPECT_NE(error->message().find("Domain="), std::string::npos);
  }
}

TEST_F(BundleFilesTest, AnOldCopyThatCannotGoLeavesTheItemDeletedAndAFailure) {
  if (pf::effectiveUserId() == 0) GTEST_SKIP() << "permissions do not bind root";
  makeFile(publicTemp() + "/old_Player.app/stale", "y");
  // Removing an entry needs write permission on the folder that holds it. Without it
  // old_Player.app cannot go, even though its own contents could be deleted.
  fs::permissions(publicTemp(), fs::perms::owner_read | fs::perms::owner_exec);
  makeFile(folder_.child("apps/Player.app/file"), "x");
  std::optional<InstallerError> error;
  EXPECT_FALSE(MacUtil::removeItemNamed("Player.app", folder_.child("apps"), &error));
  // Restored before the checks, since a failed ASSERT would leave the test early and the fixture
  // could then not clear the folder.
  fs::permissions(publicTemp(), fs::perms::owner_all);
  EXPECT_FALSE(exists(folder_.child("apps/Player.app")));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(metadataText(*error, "MoveToTempFailure"), "removeExistingOldAppAtTemp");
}

// The move replaces the installed bundle and does not merge into it, so a file found just in the
// old one must disappear. The second call repeats the first with the source gone and must name the
// missing path.
TEST_F(BundleFilesTest, MovesOntoAnInstalledBundle) {
  makeFile(folder_.child("apps/Player.app/old-only"), "old");
  makeFile(folder_.child("new/Player.app/Contents/MacOS/player"), "new");
  std::optional<InstallerError> error;
  ASSERT_TRUE(MacUtil::moveItemAtPath(folder_.child("new/Player.app"), folder_.child("apps"),
                                      "Player.app", &error));
  EXPECT_EQ(pt::readTextFile(folder_.child("apps/Player.app/Contents/MacOS/player")), "new");
  EXPECT_FALSE(exists(folder_.child("apps/Player.app/old-only")));
  EXPECT_FALSE(exists(folder_.child("new/Player.app")));

  EXPECT_FALSE(MacUtil::moveItemAtPath(folder_.child("new/Player.app"), folder_.child("apps"),
                                       "Player.app", &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorMovingApp");
  EXPECT_EQ(error->message(), "Failed to find file at " + folder_.child("new/Player.app"));
}

TEST_F(BundleFilesTest, MovesAcrossFileSystemsKeepingLinksAndModes) {
  uint64_t shm = 0, here = 0;
  // A rename cannot cross file systems, so the move has to copy and then delete. The test means
  // something only where the two device numbers differ.
  if (pf::fileSystemDevice("/dev/shm", &shm) != 0 ||
      pf::fileSystemDevice(folder_.path(), &here) != 0 || shm == here)
    GTEST_SKIP() << "/dev/shm is no other file system here";
  // TempFolder honours TMPDIR: only the source is made on the other file
  // system, the public temporary folder stays in this test's folder.
  std::optional<ZVT::test::TempFolder> shmFolder;
  {
    pt::ScopedEnv shmTmp("TMPDIR", "/dev/shm");
    shmFolder.emplace("zvt-shm");
  }
  const std::string bundle = shmFolder->child("Player.app");
  makeFile(bundle + "/Contents/MacOS/player", "#!/bin/sh\n");
  fs::permissions(bundle + "/Contents/MacOS/player", fs::perms(0755));
  // The link is relative to Contents, so it still resolves after the move, provided its text is
  // copied unchanged and not resolved first.
  ZVT::FileSystem::createSymlink("MacOS/player", bundle + "/Contents/current");
  makeFile(folder_.child("apps/Player.app/old"), "old");

  std::optional<InstallerError> error;
  ASSERT_TRUE(MacUtil::moveItemAtPath(bundle, folder_.child("apps"), "Player.app", &error));
  const std::string moved = folder_.child("apps/Player.app");
  pf::FileInfo info;
  ASSERT_EQ(pf::describePath((moved + "/Contents/MacOS/player").c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0755u);
  ASSERT_EQ(pf::describePath((moved + "/Contents/current").c_str(), &info), 0);
  EXPECT_EQ(info.kind, pf::FileKind::kLink);
  EXPECT_EQ(fs::read_symlink(moved + "/Contents/current"), "MacOS/player");
  EXPECT_FALSE(exists(moved + "/old"));
  EXPECT_FALSE(exists(bundle));
  std::vector<pf::FolderEntry> left;
  // One entry, the bundle itself, may remain in the target folder.
  ASSERT_EQ(pf::listFolder(folder_.child("apps"), &left), 0);
  EXPECT_EQ(left.size(), 1u) << "no staging folder is left beside the target";
}

TEST_F(BundleFilesTest, RemovingAZipFile) {
  const std::string zip = folder_.child("client.zip");
  makeFile(zip, "PK");
  std::optional<InstallerError> error;
  EXPECT_TRUE(MacUtil::removeZipFile(zip, &error));
  EXPECT_FALSE(exists(zip));
  // The second removal finds no file and still succeeds without setting an error, so callers may
  // repeat it. Clearing the quarantine attribute is just as lenient about a missing file.
  EXPECT_TRUE(MacUtil::removeZipFile(zip, &error));
  EXPECT_FALSE(error.has_value());
  EXPECT_TRUE(MacUtil::removeQuarantineAttributeFromFile(zip, &error));
}

// The check returns 0 when the folder can be written to, and leaves no probe file behind. If a
// link already has the probe's name the check must fail, as opening it would alter the file it
// points to.
TEST_F(BundleFilesTest, WriteCheckNeverWritesThroughALink) {
  const std::string target = folder_.child("precious");
  makeFile(target, "keep me");
  fs::create_directories(folder_.child("install"));
  EXPECT_EQ(MacUtil::checkWriteAccess(folder_.child("install")), 0);
  EXPECT_FALSE(exists(folder_.child("install/.zorvat_write_check")));
  ZVT::FileSystem::createSymlink(target, folder_.child("install/.zorvat_write_check"));
  EXPECT_NE(MacUtil::checkWriteAccess(folder_.child("install")), 0);
  EXPECT_EQ(pt::readTextFile(target), "keep me");
  EXPECT_NE(MacUtil::checkWriteAccess(folder_.child("missing")), 0);
}

// --- Disk space ---------------------------------------------------------------

TEST(DiskReclaimTest, DeletesOnlyCacheFilesAndEntersNoLinks) {
  ZVT::test::TempFolder folder("zvt-reclaim");
  const std::string cache = folder.child("cache");
  // The files set up here all lie outside what may be deleted, each in its own way: an upper-case
  // folder name, a hidden folder, an .app folder, a file in no subfolder, and folders reached
  // through links. Later "0f" and "e1" show names that do qualify.
  makeFile(cache + "/AB/upper", std::string(100, 'u'));
  makeFile(cache + "/.hidden/aa/h", std::string(100, 'h'));
  makeFile(cache + "/Thing.app/aa/p", std::string(100, 'p'));
  makeFile(cache + "/loose", std::string(100, 'l'));
  makeFile(folder.child("elsewhere/cd/outside"), std::string(100, 'o'));
  ZVT::FileSystem::createDirectorySymlink(folder.child("elsewhere/cd"), cache + "/cd");
  ZVT::FileSystem::createDirectorySymlink(folder.child("elsewhere"), cache + "/linked");

  std::optional<PlatformError> error;
  // Nothing qualifies yet, so no space can be freed and the call must fail without touching a
  // file.
  EXPECT_FALSE(MacUtil::acquireMoreDiskSpaceFromDirectory(cache, 10e6, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), 640);
  for (const char* kept : {"/AB/upper", "/.hidden/aa/h", "/Thing.app/aa/p", "/loose"})
    EXPECT_TRUE(exists(cache + kept)) << kept;
  EXPECT_TRUE(exists(folder.child("elsewhere/cd/outside")));

  makeFile(cache + "/0f/a", std::string(300, 'a'));
  makeFile(cache + "/0f/b", std::string(300, 'b'));
  makeFile(cache + "/e1/c", std::string(300, 'c'));
  // The error of the failed call is still in the variable and would spoil the check after the next
  // one.
  error.reset();
  // One file frees 300 bytes, which is under 500; the second brings it to 600 and the work stops,
  // leaving one of three. The test counts the files because it does not rely on the order in which
  // they go.
  EXPECT_TRUE(MacUtil::acquireMoreDiskSpaceFromDirectory(cache, 500, &error));
  EXPECT_FALSE(error.has_value());
  int left = 0;
  for (const char* name : {"/0f/a", "/0f/b", "/e1/c"}) left += exists(cache + name) ? 1 : 0;
  EXPECT_EQ(left, 1) << "stops once enough is freed";

  EXPECT_FALSE(MacUtil::acquireMoreDiskSpaceFromDirectory(folder.child("nope"), 1, &error));
  ASSERT_TRUE(error.has_value());
  // A missing folder gives a code different from that of a folder with too little to free.
  EXPECT_EQ(error->code(), 260);
}

// --- Log file -----------------------------------------------------------------

TEST(LogFileTest, StandardErrorOfTheProcessAndItsChildrenLandsInTheLog) {
  ZVT::test::TempFolder folder("zvt-log");
  const std::string logs = folder.child("Logs/deep");
  // The redirection changes standard error for the whole process, so it happens in a child and the
  // test runner keeps its own. The exit codes 2 and 3 tell which step failed.
  const int pid = pt::forkChild([&] {
    std::shared_ptr<LogFileHandle> handle = MacUtil::redirectNSLogToDir(logs, "installer.log");
    if (!handle) return 2;
    MacUtil::logLine("INFO", "LogFileTest", 7, "from the installer");
    std::string reason;
    // The shell inherits the redirected standard error and runs detached, so it may write after
    // the forked child has ended. That is why its line is polled for below, for up to 5 seconds.
    if (!pf::spawnDetached("/bin/sh", {"-c", "echo from the child >&2"}, &reason)) return 3;
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 10000)), 0);
  const std::string log = logs + "/installer.log";
  EXPECT_TRUE(ZVT::test::eventually(
      [&] { return pt::readTextFile(log).find("from the child\n") != std::string::npos; }, 5.0));
  EXPECT_NE(pt::readTextFile(log).find("INFO LogFileTest [Line 7] from the installer\n"),
            std::string::npos);
  pf::FileInfo info;
  ASSERT_EQ(pf::describePath(log.c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0600u);
}

// No child is needed here because no call may succeed: a folder below a plain file, an empty name
// and a link in the log's place are all refused. A successful call would redirect the test
// runner's own standard error.
TEST(LogFileTest, RefusesWhatItCannotMakeAndLeavesStandardErrorAlone) {
  ZVT::test::TempFolder folder("zvt-log");
  makeFile(folder.child("file"), "x");
  EXPECT_EQ(MacUtil::redirectNSLogToDir(folder.child("file/logs"), "a.log"), nullptr);
  EXPECT_EQ(MacUtil::redirectNSLogToDir(folder.path(), ""), nullptr);
  makeFile(folder.child("precious"), "keep");
  ZVT::FileSystem::createSymlink(folder.child("precious"), folder.child("planted.log"));
  EXPECT_EQ(MacUtil::redirectNSLogToDir(folder.path(), "planted.log"), nullptr);
  EXPECT_EQ(pt::readTextFile(folder.child("precious")), "keep");
}

TEST(LogFileTest, ANameTakenKeepsItsFileAndTheNewLogGetsANameOfItsOwn) {
  ZVT::test::TempFolder folder("zvt-log");
  makeFile(folder.child("run.log"), "an earlier run's log\n");
  const int pid = pt::forkChild([&] {
    std::shared_ptr<LogFileHandle> handle = MacUtil::redirectNSLogToDir(folder.path(), "run.log");
    if (!handle) return 2;
    MacUtil::logLine("INFO", "LogFileTest", 9, "this run");
    // The number goes before the extension, so run.log becomes run-2.log. Code 3 reports a log
    // opened under another name.
    return handle->path == folder.child("run-2.log") ? 0 : 3;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 10000)), 0);
  EXPECT_EQ(pt::readTextFile(folder.child("run.log")), "an earlier run's log\n");
  EXPECT_NE(
      pt::readTextFile(folder.child("run-2.log")).find("INFO LogFileTest [Line 9] this run\n"),
      std::string::npos);
}

// --- Desktop entries ------------------------------------------------------------

std::map<std::string, std::string> readEntryKeys(const std::string& path, std::string* group) {
  // The first line goes to group; each line after it must be key=value, so even a blank line or a
  // comment counts as a failure.
  std::map<std::string, std::string> keys;
  std::istringstream in(pt::readTextFile(path));
  std::string line;
  std::getline(in, *group);
  while (std::getline(in, line)) {
    // Splits at the first '=' so that a value may contain more of them.
    const size_t equals = line.find('=');
    EXPECT_NE(equals, std::string::npos) << line;
    // emplace does not overwrite, and its second result is false when the key is already there; a
    // repeated key is thus reported instead of hidden.
    EXPECT_TRUE(keys.emplace(line.substr(0, equals), line.substr(equals + 1)).second)
        << "duplicate key in " << line;
  }
  return keys;
}

TEST(DesktopEntryTest, AddsFindsAndDropsTheEntryOfABundle) {
  ZVT::test::TempFolder folder("zvt-desktop");
  // Entries are written below XDG_DATA_HOME, so this keeps the test away from the user's own
  // applications.
  pt::ScopedEnv data("XDG_DATA_HOME", folder.child("data"));
  // The space, the quotes, the dollar sign and the percent sign in these names meet different
  // rules of the Exec key. In the value a quote first becomes \" and then \\", while 100% becomes
  // 100%%.
  const std::string bundle = folder.child("apps/My \"Player\".app");
  makeFile(bundle + "/Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>run$me 100%</string>"
           "<key>CFBundleIconFile</key><string>icon</string></dict></plist>");
  makeFile(bundle + "/Contents/MacOS/run$me 100%", "#!/bin/sh\n");
  makeFile(bundle + "/Contents/Resources/icon.png", "png");

  // On this platform the request to add a Dock icon is answered by writing a desktop entry.
  MacUtil::sendEventToAppleScript("ZorvatPlayer", "ADD_ICON_TO_DOCK", {bundle});
  // The space and both quotes each become an underscore, so My "Player" gives My__Player_.
  const std::string entry = folder.child("data/applications/zorvat-My__Player_.desktop");
  ASSERT_EQ(MacUtil::desktopEntryPathForBundle(bundle), entry);
  std::string group;
  const auto keys = readEntryKeys(entry, &group);
  EXPECT_EQ(group, "[Desktop Entry]");
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "My \"Player\"");
  // Quoted, with the quoting rule's escapes, then the string rule's
  // doubled backslashes, and "%" doubled.
  EXPECT_EQ(keys.at("Exec"), "\"" + folder.child("apps/My \\\\\"Player\\\\\".app") +
                                 "/Contents/MacOS/run\\\\$me 100%%\"");
  // The plist says just "icon"; the entry gets the full path of the file found in Resources, with
  // its extension.
  EXPECT_EQ(keys.at("Icon"), bundle + "/Contents/Resources/icon.png");
  pf::FileInfo info;
  ASSERT_EQ(pf::describePath(entry.c_str(), &info), 0);
  EXPECT_EQ(info.permissions, 0600u);
  // The desktop's own checker reads it as a valid entry, escapes and all.
  const auto validation = pt::runProgram({"desktop-file-validate", entry});
  EXPECT_EQ(validation.exitCode, 0) << validation.output << validation.errors;
  // The checker can print warnings and still exit with 0, so its output must be empty as well.
  EXPECT_EQ(validation.output + validation.errors, "");

  EXPECT_TRUE(MacUtil::isAppInDock(bundle));
  EXPECT_FALSE(MacUtil::isAppInDock(folder.child("apps/Other.app")));

  MacUtil::removeDeletedZorvatAppsFromDockAtPaths({bundle});
  EXPECT_TRUE(exists(entry)) << "the bundle is still there";
  pf::removeTree(bundle);
  // The path is another spelling of the same bundle. Neither x nor the bundle exists by now, so
  // the match has to come from normalizing the text and not from asking the file system.
  MacUtil::removeDeletedZorvatAppsFromDockAtPaths({folder.child("apps/./x/../My \"Player\".app")});
  EXPECT_FALSE(exists(entry));
  EXPECT_FALSE(MacUtil::isAppInDock(bundle));
}

// The plist names an executable with a step up out of its folder, and the bundle holds no such
// file. The call must return false and write nothing, although the entry's path can still be
// computed.
TEST(DesktopEntryTest, ABundleWithoutAnExecutableGetsNoEntry) {
  ZVT::test::TempFolder folder("zvt-desktop");
  pt::ScopedEnv data("XDG_DATA_HOME", folder.child("data"));
  makeFile(folder.child("B.app/Contents/Info.plist"),
           "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>../evil</string></dict></plist>");
  EXPECT_FALSE(MacUtil::addDesktopEntryForBundle(folder.child("B.app")));
  EXPECT_FALSE(exists(MacUtil::desktopEntryPathForBundle(folder.child("B.app"))));
}

// --- Small texts ----------------------------------------------------------------

TEST(MacUtilTextTest, NamesPathsAndVersions) {
  EXPECT_EQ(MacUtil::bundleNameFromIdentifier("a.b.c"), "c");
  // With both flags off "b" is left out of the path. The third case shows that empty parts vanish
  // without leaving a double slash.
  EXPECT_EQ(MacUtil::buildInstallerChannelUrlPath(false, "b", false, "mac", "F"), "/mac/F");
  EXPECT_EQ(MacUtil::buildInstallerChannelUrlPath(true, "b", true, "mac/arm64", "F"),
            "/b/channel/common/mac/arm64/F");
  EXPECT_EQ(MacUtil::buildInstallerChannelUrlPath(true, "", false, "", "F"), "/F");
  EXPECT_EQ(MacUtil::getErrorInfo(nullptr), "UNKNOWN");
  const PlatformError denied = PlatformError::fromFileErrno(EACCES);
  // rfind with position 0 can match at the start alone, so comparing with 0 is a test for a
  // prefix; the checks below use it too.
  EXPECT_EQ(MacUtil::getErrorInfo(&denied).rfind("[513] Domain=NSCocoaErrorDomain Message=", 0),
            0u);

  const std::string version = MacUtil::getOSVersionString();
  // The last part of the version is cut off before comparing: 6.8.0 becomes 6.8, which must begin
  // a release such as 6.8.0-generic.
  EXPECT_EQ(pf::kernelRelease().rfind(version.substr(0, version.rfind('.')), 0), 0u) << version;
  EXPECT_EQ(MacUtil::getUserAgentName().rfind("Linux " + version + "/", 0), 0u);
  EXPECT_TRUE(MacUtil::isOSVersionGreaterThan(2, 6));
  EXPECT_FALSE(MacUtil::isOSVersionGreaterThan(1000, 0));

  const std::string now = MacUtil::currentLocalTimeString();
  // 23 characters are 10 for the date, an underscore, 8 for the time, a point and 3 digits of
  // milliseconds, which puts the separators at 4, 10 and 19.
  ASSERT_EQ(now.size(), 23u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], '_');
  EXPECT_EQ(now[19], '.');
  // Quoted letters are copied without their quotes, so at seven o'clock the text is "at 07", five
  // characters.
  EXPECT_EQ(MacUtil::currentTimeStringWithFormat("'at' HH", std::string("UTC")).size(), 5u);
  EXPECT_GE(MacUtil::currentSecondsSince(0), 1.6e9);
  // Works on the text alone: the double slash and "." collapse and "b/.." cancels out, though none
  // of these folders need exist.
  EXPECT_EQ(MacUtil::normalizedDockPath("/nonexistent//a/./b/../c"), "/nonexistent/a/c");
}

// The installer's time texts are base's breakdown of the same clock: a
// text read between two readings of it matches one of them.
TEST(MacUtilTextTest, TimeTextsAgreeWithTheBaseClock) {
  namespace T = ZVT::Time;
  // text calls the function under test, expected formats the same moment with the base library,
  // and utc selects the breakdown that expected receives.
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::function<std::string(const T::CivilTime&)> expected;
    bool utc;
  };
  const Case cases[] = {
      {"local log stamp", [] { return MacUtil::currentLocalTimeString().substr(0, 19); },
       [](const T::CivilTime& c) {
         // Cut after the seconds, because the fraction would differ between the readings and
         // nothing could match.
         return T::formatCivilTime(c, "-", "_", ":", ".").substr(0, 19);
       },
       false},
      {"UTC pattern",
       [] {
         return MacUtil::currentTimeStringWithFormat("yyyy-MM-dd'T'HH:mm:ss Z", std::string("UTC"));
       },
       [](const T::CivilTime& c) {
         return T::formatCivilTime(c, "-", "T", ":", ".").substr(0, 19) + " +0000";
       },
       true},
      {"twelve-hour clock", [] { return MacUtil::currentTimeStringWithFormat("yy hh a", "UTC"); },
       [](const T::CivilTime& c) {
         // Hours 0 and 12 both show as 12, and 13 shows as 1. Year and hour are padded to two
         // digits, so 2005 gives "05".
         const unsigned hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
         return (c.year % 100 < 10 ? "0" : "") + std::to_string(c.year % 100) + " " +
                (hour < 10 ? "0" : "") + std::to_string(hour) + (c.hour < 12 ? " AM" : " PM");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto breakDown = [&c](int64_t nanos) {
      return c.utc ? T::breakDownUtc(nanos) : T::breakDownLocal(nanos);
    };
    // If the second or hour changes while the text is being made, it matches the later reading
    // instead of the earlier one.
    const std::string before = c.expected(breakDown(T::nowUnixNanoseconds()));
    const std::string text = c.text();
    const std::string after = c.expected(breakDown(T::nowUnixNanoseconds()));
    EXPECT_TRUE(text == before || text == after) << text << " vs " << before << " / " << after;
  }
  const std::string stamp = MacUtil::currentLocalTimeString();
  ASSERT_EQ(stamp.size(), 23u);
  // Characters 20 to 22, after the point, must all be digits.
  EXPECT_EQ(stamp.find_first_not_of("0123456789", 20), std::string::npos) << stamp;
}

TEST(MacUtilTextTest, Utf8OfData) {
  const char withZero[] = {'a', 'b', 0, 'c', 0};
  // Text ends at the first zero byte, so "ab" is kept of the five bytes and the c behind the zero
  // is dropped.
  EXPECT_EQ(asUTF8String(withZero, sizeof withZero), "ab");
  EXPECT_EQ(asUTF8String("abc", 3), "abc");
  EXPECT_EQ(asUTF8String("\xc3\xa9", 2), "\xc3\xa9");
  // A lead byte without its continuation is invalid, and so is the next case, a surrogate (U+D800)
  // written as three bytes. Both give no value, whereas zero bytes of input give an empty text.
  EXPECT_EQ(asUTF8String("\xc3", 1), std::nullopt);
  EXPECT_EQ(asUTF8String("\xed\xa0\x80", 3), std::nullopt);
  EXPECT_EQ(asUTF8String("x", 0), "");
  EXPECT_EQ(asUTF8String(nullptr, 4), std::nullopt);
}

}  // namespace
