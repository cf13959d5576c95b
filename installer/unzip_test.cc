/*
 * Runs MacUtil's two unzip calls and its zip removal against real archives in a temporary folder.
 * The fixture zips a small bundle and sets up an older copy of it beside an unrelated app; the
 * tests unpack over that copy and compare files, error fields and log text. The log is read by
 * capturing standard error, and a capture has to be ended with captureEnd() before the next one
 * starts. Error objects are reset or made anew between failures, because the code under test
 * reuses one that is already filled.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/system_services.h"
#include "platform/files/file_open.h"
#include "platform/env_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = ZVT::platform;
namespace pt = ZVT::platform::testing;

// Returns void because ASSERT_TRUE needs that. A failed write ends this helper and marks the test
// as failed, but the calling test goes on.
void makeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(pt::writeTextFile(path, text)) << path;
}

// Puts "#" before numbers, so a status stored as the number 1 reads "#1" and cannot be mistaken
// for the text "1". A missing key gives "<absent>", which lets one comparison cover all three
// outcomes.
std::string metadataText(const InstallerError& error, const std::string& key) {
  const InstallerDictionary metadata = error.metadata();
  const auto found = metadata.find(key);
  if (found == metadata.end()) return "<absent>";
  if (const std::string* text = std::get_if<std::string>(&found->second)) return *text;
  return "#" + std::to_string(static_cast<long>(std::get<double>(found->second)));
}

class MacUtilUnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client bundle, zipped as the build does it.
    makeFile(folder_.child("build/Player.app/Contents/MacOS/player"), "new player");
    makeFile(folder_.child("build/Player.app/Contents/Info.plist"), "<plist/>");
    // The relative target resolves inside Contents, so the link still works wherever the bundle is
    // unpacked. The --symlinks option below stores it as a link; without it zip would follow it
    // and store a copy of the folder.
    fs::create_directory_symlink("MacOS", folder_.child("build/Player.app/Contents/current"));
    // The paths go in as $1 and $2, after "sh" as $0, so the script needs no escaping for them.
    // Changing into the build folder first makes the entry names start at Player.app.
    ASSERT_EQ(pt::runProgram({"sh", "-c", "cd \"$1\" && zip -q --symlinks -r \"$2\" Player.app",
                              "sh", folder_.child("build"), zip_})
                  .exitCode,
              0);
    // An installed copy with a file the new one does not have.
    makeFile(folder_.child("apps/Player.app/Contents/stale"), "old");
    // A neighbour that no archive contains, there to show that replacing one app leaves the others
    // alone.
    makeFile(folder_.child("apps/Other.app/keep"), "other");
  }

  // The archive with one byte of its stored entry flipped, so that its CRC
  // fails after the entries before it were written.
  std::string badCrcZip() {
    const std::string path = folder_.child("bad.zip");
    const std::string payload(5000, 'Q');
    makeFile(folder_.child("bad/Player.app/a"), "first");
    makeFile(folder_.child("bad/Player.app/b"), payload);
    // Uses -0 to store the entries uncompressed, so that the payload can be found as plain bytes
    // in the archive.
    EXPECT_EQ(pt::runProgram({"sh", "-c", "cd \"$1\" && zip -q -0 -r \"$2\" Player.app", "sh",
                              folder_.child("bad"), path})
                  .exitCode,
              0);
    std::string bytes = pt::readTextFile(path);
    const size_t at = bytes.find(payload);
    EXPECT_NE(at, std::string::npos);
    // Flips one bit inside the payload, turning 'Q' (0x51) into 'q' (0x71). Length and offsets
    // stay the same, so the archive still opens and the damage shows up in the checksum.
    bytes[at + 100] ^= 0x20;
    EXPECT_TRUE(pt::writeTextFile(path, bytes));
    return path;
  }

  // Ends the running capture as well as returning its text.
  std::string captureEnd() { return ::testing::internal::GetCapturedStderr(); }

  // The order of declaration matters: zip_ and tmpRoot_ are built from folder_, and tmpdir_ from
  // tmpRoot_. They are destroyed in reverse, so the folder goes last.
  ZVT::test::TempFolder folder_{"zvt-unzip-mac"};
  std::string zip_ = folder_.child("client.zip");
  // Creates the folder while initialising the member, so TMPDIR names an existing folder before
  // SetUp runs.
  std::string tmpRoot_ = [this] {
    fs::create_directories(folder_.child("tmp"));
    return folder_.child("tmp");
  }();
  pt::ScopedEnv tmpdir_{"TMPDIR", tmpRoot_};
};

TEST_F(MacUtilUnzipTest, ClientDownloadReplacesTheNamedItem) {
  const std::string apps = folder_.child("apps");
  std::optional<InstallerError> error;
  ::testing::internal::CaptureStderr();
  const bool done = MacUtil::unzipFile(zip_, apps, std::string("Player.app"), &error);
  const std::string log = captureEnd();
  ASSERT_TRUE(done) << log;
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(pt::readTextFile(apps + "/Player.app/Contents/MacOS/player"), "new player");
  // read_symlink fails on anything but a link, so this also shows that the entry was not unpacked
  // as a copy.
  EXPECT_EQ(fs::read_symlink(apps + "/Player.app/Contents/current"), "MacOS");
  // The new bundle has no such file; had it been unpacked over the old copy without a removal,
  // this one would remain.
  EXPECT_FALSE(fs::exists(apps + "/Player.app/Contents/stale"));
  EXPECT_EQ(pt::readTextFile(apps + "/Other.app/keep"), "other");
  EXPECT_NE(log.find("INFO MacUtil::unzipFile [Line "), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully unzipped " + zip_ + " into " + apps), std::string::npos) << log;

  // Into a folder still to be made, and without an error asked for.
  EXPECT_TRUE(MacUtil::unzipFile(zip_, folder_.child("new/deeper"), std::nullopt, nullptr));
  EXPECT_TRUE(fs::is_regular_file(folder_.child("new/deeper/Player.app/Contents/Info.plist")));
}

TEST_F(MacUtilUnzipTest, ClientDownloadFailures) {
  std::optional<InstallerError> error;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(MacUtil::unzipFile(folder_.child("missing.zip"), folder_.child("apps"), std::nullopt,
                                  &error));
  std::string log = captureEnd();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorUnzipFailure");
  EXPECT_EQ(error->message(), "Failed to find zip file at " + folder_.child("missing.zip"));
  EXPECT_NE(log.find("ERROR MacUtil::unzipFile [Line "), std::string::npos) << log;
  // The same failure with no error asked for, which must return false without touching the null
  // pointer.
  EXPECT_FALSE(MacUtil::unzipFile(folder_.child("missing.zip"), folder_.child("apps"), std::nullopt,
                                  nullptr));

  // A file where the folder should be.
  makeFile(folder_.child("blocker"), "x");
  error.reset();
  ::testing::internal::CaptureStderr();
  // The parent of the wanted folder is a regular file, so the folder cannot be made whatever the
  // permissions are.
  EXPECT_FALSE(MacUtil::unzipFile(zip_, folder_.child("blocker/apps"), std::nullopt, &error));
  log = captureEnd();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorUnzipFailure");
  // rfind with position 0 matches at the start or nowhere, so this tests that the message begins
  // with a bracket.
  EXPECT_EQ(error->message().rfind("[", 0), 0u) << error->message();
  EXPECT_NE(metadataText(*error, "ErrorCode"), "<absent>");
  EXPECT_NE(log.find("Failed to create temp folder at " + folder_.child("blocker/apps") +
                     " Target: unzipFile"),
            std::string::npos)
      << log;
}

TEST_F(MacUtilUnzipTest, AFailedUnpackReportsLibzipsCodeAndLeavesNothing) {
  const std::string apps = folder_.child("apps");
  const std::string bad = badCrcZip();
  std::optional<InstallerError> error;
  ::testing::internal::CaptureStderr();
  // The old copy is removed before the unpack begins, so the bad checksum is met when nothing is
  // left to fall back on.
  EXPECT_FALSE(MacUtil::unzipFile(bad, apps, std::string("Player.app"), &error));
  const std::string log = captureEnd();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorUnzipFailure");
  EXPECT_EQ(error->message(), "Failed to unzip " + bad + " into " + apps + ". Exit code " +
                                  std::to_string(ZIP_ER_CRC));
  EXPECT_EQ(metadataText(*error, "UnzipTaskStatus"), "#" + std::to_string(ZIP_ER_CRC));
  // This comes from the extractor's own message, logged ahead of the summary line, which names
  // just the archive and the folder.
  EXPECT_NE(log.find("Player.app/b"), std::string::npos) << "the entry is named: " << log;
  // The item deleted by name is gone, what was made again is taken back,
  // the rest stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps + "/Player.app")));
  EXPECT_EQ(pt::readTextFile(apps + "/Other.app/keep"), "other");

  // A refused entry is status 1.
  const std::string slip = folder_.child("slip.zip");
  // Python's zipfile writes the entry name as given, including the "..". The harmless entry stands
  // before it, so the test can tell whether a refusal leaves earlier entries behind.
  pt::ProgramResult made =
      pt::runProgram({"python3", "-c",
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('ok', 'x'); "
                      "z.writestr('../escaped', 'x')",
                      slip});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  error.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(MacUtil::unzipFile(slip, apps, std::nullopt, &error));
  captureEnd();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(metadataText(*error, "UnzipTaskStatus"), "#1");
  EXPECT_FALSE(fs::exists(apps + "/ok"));
  // "../escaped" seen from the apps folder would land exactly here.
  EXPECT_FALSE(fs::exists(folder_.child("escaped")));
}

TEST_F(MacUtilUnzipTest, SelfUpdateReplacesItselfBesideItself) {
  const std::string apps = folder_.child("apps");
  std::optional<InstallerError> error;
  ::testing::internal::CaptureStderr();
  // The error is not checked after this call, because the method fills the slot before it unpacks
  // and leaves it filled on success.
  const bool done = MacUtil::unzipFileIntoParentFolder(zip_, apps, "Player.app", &error);
  const std::string log = captureEnd();
  ASSERT_TRUE(done) << log;
  EXPECT_EQ(pt::readTextFile(apps + "/Player.app/Contents/MacOS/player"), "new player");
  EXPECT_FALSE(fs::exists(apps + "/Player.app/Contents/stale"));
  EXPECT_NE(log.find("unzipped " + zip_ + " to " + apps + "."), std::string::npos) << log;
}

// The expected name depends on how far the call gets: a missing archive and a failed unpack are
// ErrorUnzipFailure, while a folder that cannot be made keeps the initial ErrorRemovingApp.
TEST_F(MacUtilUnzipTest, SelfUpdateFailuresKeepTheirNames) {
  const std::string apps = folder_.child("apps");
  struct Case {
    std::string zip;
    std::string folder;
    std::string name;
    std::string message;
    // In the form metadataText() returns, so "<absent>" marks the cases that fail before the
    // unpack.
    std::string status;
  };
  makeFile(folder_.child("blocker"), "x");
  makeFile(folder_.child("text.zip"), "not an archive");
  const std::vector<Case> cases = {
      {folder_.child("missing.zip"), apps, "ErrorUnzipFailure",
       "Failed to find zip file at " + folder_.child("missing.zip"), "<absent>"},
      {zip_, folder_.child("blocker/apps"), "ErrorRemovingApp",
       "Failed to create folder " + folder_.child("blocker/apps") + ".", "<absent>"},
      {folder_.child("text.zip"), apps, "ErrorUnzipFailure",
       "Failed to unzip " + folder_.child("text.zip") + " into " + apps + ". task exit code " +
           std::to_string(ZIP_ER_NOZIP),
       "#" + std::to_string(ZIP_ER_NOZIP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Made anew for each case. If the error of the first case were carried over, the second would
    // report ErrorUnzipFailure, since the folder step sets a message but no name.
    std::optional<InstallerError> error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(MacUtil::unzipFileIntoParentFolder(c.zip, c.folder, "Player.app", &error));
    captureEnd();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->name(), c.name);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(metadataText(*error, "UnzipTaskStatus"), c.status);
  }
  // The text file exists, so the last case gets as far as removing Player.app; the neighbour must
  // survive that too.
  EXPECT_EQ(pt::readTextFile(apps + "/Other.app/keep"), "other");
}

TEST_F(MacUtilUnzipTest, RemovingTheZip) {
  std::optional<InstallerError> error;
  // Both calls share one error, which must still be empty after the second, when the file is
  // already gone.
  EXPECT_TRUE(MacUtil::removeZipFile(zip_, &error));
  EXPECT_FALSE(fs::exists(zip_));
  EXPECT_TRUE(MacUtil::removeZipFile(zip_, &error)) << "a missing zip is no failure";
  EXPECT_FALSE(error.has_value());

  // A folder at the name cannot be unlinked, not even by root.
  const std::string folder = folder_.child("folder.zip");
  // Creates the folder along with a file in it, which also shows below that nothing inside was
  // deleted.
  makeFile(folder + "/inside", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(MacUtil::removeZipFile(folder, &error));
  const std::string log = captureEnd();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message().rfind("[", 0), 0u) << error->message();
  EXPECT_NE(metadataText(*error, "ErrorCode"), "<absent>");
  EXPECT_EQ(metadataText(*error, "ZipFilePath"), folder);
  // The target logged here is the zip's own path, unlike unzipFile, which logs a fixed word.
  EXPECT_NE(log.find("Failed to delete zip file at " + folder + " Target: " + folder),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(folder + "/inside"));
}

}  // namespace
