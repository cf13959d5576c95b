// The shipped ZorvatVantryInstaller's download end to end
// (installer_program_test_util.h): the version identifiers it takes into
// content-delivery paths, and the partial downloads that earlier runs left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "installer/deploy_paths.h"
#include "installer/installer_program_test_util.h"
#include "platform/eventually_test_util.h"

namespace installer_program_test {
namespace {

using ::testing::HasSubstr;

// --- Version identifiers ---------------------------------------------------------------

// The identifier names the archive in the CDN path, unencoded: one that could
// change the path never reaches the CDN.
TEST_F(InstallerProgramTest, AVersionIdentifierThatCouldSteerTheCdnPathIsRefused) {
  struct Case {
    const char* name;
    std::string guid;
    bool fromCommandLine = false;
  };
  const Case refused[] = {
      {"climbing", "a/../../x"},
      {"empty", ""},
      {"blank", "a b"},
      {"encoded slash", "a%2F"},
      {"two dots", ".."},
      {"three dots", "..."},
      {"control byte", std::string("a\x01") + "b"},
      {"backslash", "a\\b"},
      {"too long", std::string(kMaxVersionIdentifierLength + 1, 'a')},
      {"climbing, from the command line", "../x", true},
  };
  // What "a/../../x" would fetch once its dots are resolved.
  ASSERT_TRUE(serveClientArchive(kPlayer, "/x-" + std::string(kPlayer.zipFileName), {}, "x"));
  const std::string bundle = prepareBundle(kPlayer);
  size_t ends = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Services services;
    RunOptions options;
    if (c.fromCommandLine)
      options.args = {"-VersionGuid", c.guid};
    else
      services.guid = c.guid;
    ASSERT_TRUE(writeServices(services));
    EXPECT_EQ(runInstaller(bundle, options), 255);
    const std::vector<EventRow> rows = waitForEvents("MacInstaller", "end", ++ends);
    ASSERT_EQ(rows.size(), ends);
    EXPECT_EQ(valueOf(rows.back(), "FailingError"), "ErrorFetchVersionInfo")
        << rowText(rows.back());
    if (!c.guid.empty()) {
      EXPECT_THAT(valueOf(rows.back(), "ErrorFetchVersionInfo").value_or(""),
                  HasSubstr("is not a version identifier"))
          << rowText(rows.back());
    }
    // Not even the size of the download was asked for.
    EXPECT_EQ(cdn().accessLog(), "");
  }
  EXPECT_TRUE(stubRuns().empty());

  // Identifiers of every allowed character, up to the longest, are taken.
  const std::string longest = "Az09._-" + std::string(kMaxVersionIdentifierLength - 8, 'v') + ".";
  ASSERT_EQ(longest.size(), kMaxVersionIdentifierLength);
  for (const std::string& guid : {std::string("version-5a1c0ffee0d1"), std::string("1.2.0_rc-3"),
                                  std::string(".x"), longest}) {
    SCOPED_TRACE(guid);
    Services services;
    services.guid = guid;
    ASSERT_TRUE(writeServices(services));
    ASSERT_TRUE(serveClientArchive(kPlayer, clientArchivePath(kPlayer)));
    EXPECT_EQ(runInstaller(bundle), 0);
    EXPECT_EQ(cdnRequests(clientArchivePath(kPlayer), "200 GET").size(), 1u) << cdn().accessLog();
    const std::vector<EventRow> rows = waitForEvents("MacInstaller", "end", ++ends);
    ASSERT_EQ(rows.size(), ends);
    EXPECT_EQ(valueOf(rows.back(), "VersionGuid"), guid) << rowText(rows.back());
    EXPECT_FALSE(valueOf(rows.back(), "FailingError").has_value()) << rowText(rows.back());
  }
}

// --- Partial downloads -------------------------------------------------------------------

// The partial downloads under `folder`: background parts and their
// validators, foreground downloads and sessions' folders; with their bytes.
struct Partials {
  std::vector<std::string> names;
  uintmax_t bytes = 0;
};

Partials partialsUnder(const std::string& folder) {
  Partials found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string relative = fs::relative(it->path(), folder, ec).string();
    const bool partial = name.rfind("RemoteSession-", 0) == 0 || contains(name, ".part") ||
                         (name.rfind("download-", 0) == 0 && contains(name, ".tmp"));
    if (!partial) continue;
    found.names.push_back(relative);
    if (it->is_regular_file(ec)) found.bytes += it->file_size(ec);
  }
  return found;
}

class InstallerProgramPartialDownloadTest : public InstallerProgramTest {
 protected:
  // Services of version `guid`, downloading in the background or not.
  bool serve(const std::string& guid, bool background) {
    Services services;
    services.guid = guid;
    if (background) {
      // Every machine is in the experiment's one bucket, and the flag is on.
      services.flags["FStringMacProgressiveDownloadExperimentBucketSettings"] = "v5-0-99";
      services.flags["FFlagMacInstallerProgressiveDownload"] = "True";
    }
    return writeServices(services);
  }

  // Bytes that do not compress, so that a download takes a while.
  std::vector<std::string> noise() {
    std::vector<std::string> extra;
    for (int i = 0; i < 3; ++i) {
      const pt::ProgramResult made =
          pt::runProgram({"sh", "-c", "head -c 90000 /dev/urandom | base64 -w0"});
      EXPECT_EQ(made.exitCode, 0);
      extra.insert(extra.end(), {"--extra-entry", "ZorvatPlayer.app/Contents/Resources/noise" +
                                                      std::to_string(i) + ".txt=" + made.output});
    }
    return extra;
  }

  // Starts a run and kills it once `file()` names a file of at least 64 KiB
  // (the CDN sends 64 KiB a second); the file then.
  std::string killDuring(const std::string& bundle, const std::function<std::string()>& file) {
    InstallerRun& run = start(bundle);
    std::string found;
    std::error_code ec;
    ZVT::test::eventually(
        [&] {
          found = file();
          return !running(run) || (!found.empty() && fs::file_size(found, ec) >= 64 * 1024);
        },
        60.0, 20);
    EXPECT_TRUE(running(run)) << "the run ended before it was cut: " << logOf(run);
    kill(run);
    EXPECT_FALSE(found.empty()) << logOf(run);
    return found;
  }

  std::string partOf(const std::string& guid) const {
    return workingFolder() + "/com.zorvat.background.download/" + guid + ".part";
  }
  std::string existing(const std::string& path) const { return exists(path) ? path : ""; }
  // A foreground download in a session's folder.
  std::string foregroundDownload() const {
    std::error_code ec;
    for (const fs::directory_entry& folder : fs::directory_iterator(workingFolder(), ec)) {
      if (folder.path().filename().string().rfind("RemoteSession-", 0) != 0) continue;
      for (const fs::directory_entry& file : fs::directory_iterator(folder.path(), ec))
        if (file.path().filename().string().rfind("download-", 0) == 0) return file.path().string();
    }
    return "";
  }

  // Moves `path` into the test's stash, and back.
  std::string stash(const std::string& path) {
    const std::string to = folder_.child("stash/" + fs::path(path).filename().string());
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::rename(path, to, ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    return to;
  }
  void unstash(const std::string& stashed, const std::string& path) {
    std::error_code ec;
    fs::rename(stashed, path, ec);
    EXPECT_FALSE(ec) << stashed << ": " << ec.message();
  }
};

// Runs killed during their downloads leave a foreground download, another
// version's part and a part of the version the next run fetches: that run
// goes on from its own part, counts it as on the disk, and leaves nothing.
TEST_F(InstallerProgramPartialDownloadTest, AGoodInstallLeavesNoneAndGoesOnFromItsOwnPart) {
  if (const std::string reason = systemFolderInTheWay(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const std::string older = "version-0ld0ld0ld0ld";
  const std::string current = "version-5a1c0ffee0d1";
  cdn("location ~ \\.zip$ { limit_rate 64k; }");
  const std::vector<std::string> extra = noise();
  for (const std::string& guid : {older, current}) {
    const std::string path = cdnPath(guid + "-" + kPlayer.zipFileName);
    ASSERT_TRUE(serveClientArchive(kPlayer, path, extra, guid));
  }
  const std::string bundle = prepareBundle(kPlayer);

  // A foreground download of the current version, killed; its session's
  // folder kept aside while the next runs would take it away.
  ASSERT_TRUE(serve(current, /*background=*/false));
  const std::string download = killDuring(bundle, [&] { return foregroundDownload(); });
  ASSERT_FALSE(download.empty());
  const std::string sessionFolder = fs::path(download).parent_path().string();
  const std::string stashedSession = stash(sessionFolder);

  // A background download of the older version, killed, its part aside too.
  ASSERT_TRUE(serve(older, /*background=*/true));
  ASSERT_FALSE(killDuring(bundle, [&] { return existing(partOf(older)); }).empty());
  const std::string stashedPart = stash(partOf(older));
  const std::string stashedValidators = stash(partOf(older) + ".validators");

  // A background download of the current version, killed.
  ASSERT_TRUE(serve(current, /*background=*/true));
  ASSERT_FALSE(killDuring(bundle, [&] { return existing(partOf(current)); }).empty());
  std::error_code ec;
  const uintmax_t resumable = fs::file_size(partOf(current), ec);
  ASSERT_FALSE(ec) << ec.message();

  unstash(stashedSession, sessionFolder);
  unstash(stashedPart, partOf(older));
  unstash(stashedValidators, partOf(older) + ".validators");
  const Partials left = partialsUnder(workingFolder());
  EXPECT_GT(left.bytes, 3 * 64 * 1024u) << joined(left.names);

  InstallerRun* run = nullptr;
  ASSERT_EQ(runInstaller(bundle, {}, &run), 0);
  EXPECT_TRUE(exists(userApplications() + "/Zorvat.app/Contents/Resources/noise2.txt"));
  // The run went on from its part, and counted it as on the disk.
  const std::string archive = cdnPath(current + "-" + kPlayer.zipFileName);
  EXPECT_EQ(cdnRequests(archive, "206 GET").size(), 1u) << cdn().accessLog();
  EXPECT_THAT(logOf(*run), HasSubstr("The download goes on from the " + std::to_string(resumable) +
                                     " bytes of " + current + " already on disk"));
  const Partials after = partialsUnder(workingFolder());
  EXPECT_TRUE(after.names.empty()) << after.bytes << " bytes in " << joined(after.names);
}

}  // namespace
}  // namespace installer_program_test
