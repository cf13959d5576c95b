// The archives that the installer's tests and the demo serve: the client
// bundles that scripts/make-client-archive.sh lays out around the stub
// client (tools/stub-client), and the installer bundle of a self-update.
// Their layout, their signatures as the installer checks them, what the
// installer's own unpacking makes of them, and the stub's record of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "installer/installer_program_test_util.h"
#include "installer/system_services.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = ZVT::platform;
namespace pt = ZVT::platform::testing;

using installer_program_test::splitLines;
using installer_program_test::stringsOf;
using installer_program_test::trimmed;

const std::string kScript = installer_program_test::archiveScriptPath();
const std::string kStub = installer_program_test::stubClientPath();

// The version identifier the archives are signed for.
const std::string kGuid = "version-0a1b2c3d4e5f";

class ClientArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pt::ProgramResult made = pt::runProgram({"bash", kScript, "keygen", key_});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    publicKey_ = trimmed(made.output);
    ASSERT_EQ(publicKey_.size(), 44u) << publicKey_;
    pf::FileInfo info;
    ASSERT_EQ(pf::describePath(key_.c_str(), &info), 0);
    EXPECT_EQ(info.permissions, 0600u);
  }

  // Runs the script with `args`, failing the test when it fails.
  void script(std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", kScript});
    const pt::ProgramResult result = pt::runProgram(args, "", 60000);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }

  std::set<std::string> entries(const std::string& zip) {
    const pt::ProgramResult listed = pt::runProgram({"unzip", "-Z1", zip});
    EXPECT_EQ(listed.exitCode, 0) << listed.errors;
    const std::vector<std::string> names = splitLines(listed.output);
    return {names.begin(), names.end()};
  }

  // Whether `file` matches `signatureFile` (default: file.sig) as the
  // installer checks an archive of version `guid` (default: kGuid).
  bool verify(const std::string& file, std::string signatureFile = "",
              const std::string& guid = kGuid) {
    if (signatureFile.empty()) signatureFile = file + ".sig";
    std::optional<InstallerError> error;
    return MacUtil::verifyArchiveSignatureWithKey(file, guid, pt::readTextFile(signatureFile),
                                                  publicKey_, &error);
  }

  // The archive unpacked by the installer's own code into a fresh folder.
  std::string unpack(const std::string& zip) {
    const std::string folder = folder_.child("unpacked-" + std::to_string(++unpacks_));
    std::optional<InstallerError> error;
    EXPECT_TRUE(MacUtil::unzipFile(zip, folder, std::nullopt, &error))
        << (error ? error->message() : "");
    return folder;
  }

  ZVT::test::TempFolder folder_{"zvt-client-archive"};
  std::string key_ = folder_.child("signing.pem");
  std::string publicKey_;
  int unpacks_ = 0;
};

struct BundleCase {
  std::string product;
  std::string top;
  // Folder in the archive (below the top), identifier, executable.
  std::vector<std::vector<std::string>> bundles;
};

TEST_F(ClientArchiveTest, ClientArchivesHoldTheBundlesTheInstallerUnpacks) {
  const std::vector<BundleCase> cases = {
      {"player", "ZorvatPlayer.app", {{"", "com.zorvat.ZorvatPlayer", "ZorvatPlayer"}}},
      {"vantry",
       "ZorvatVantry.app",
       {{"", "com.Zorvat.ZorvatVantry", "ZorvatVantry"},
        {"/Contents/MacOS/ZorvatVantry.app", "com.Zorvat.ZorvatVantry.Checker",
         "ZorvatVantryChecker"}}},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.product);
    const std::string zip = folder_.child(c.product + ".zip");
    ASSERT_NO_FATAL_FAILURE(script({c.product, "--stub", kStub, "--key", key_, "--guid", kGuid,
                                    "--out", zip, "--version", "2.5.0.77"}));

    std::set<std::string> expected;
    for (const auto& bundle : c.bundles) {
      const std::string contents = c.top + bundle[0] + "/Contents/";
      for (const std::string& name :
           std::vector<std::string>{"", "Info.plist", "MacOS/", "MacOS/" + bundle[2], "Resources/",
                                    "Resources/AppIcon.png"})
        expected.insert(contents + name);
      expected.insert(c.top + bundle[0] + "/");
    }
    EXPECT_EQ(entries(zip), expected);

    EXPECT_TRUE(verify(zip));
    // The same bytes under another version's name, or one that is the
    // signed one with a byte more or less, are refused.
    for (const char* other :
         {"version-0a1b2c3d4e5e", "version-0a1b2c3d4e5f0", "version-0a1b2c3d4e5", ""})
      EXPECT_FALSE(verify(zip, "", other)) << other;
    std::string flipped = pt::readTextFile(zip);
    flipped[flipped.size() / 3] ^= 0x01;
    ASSERT_TRUE(pt::writeTextFile(folder_.child("flipped.zip"), flipped));
    EXPECT_FALSE(verify(folder_.child("flipped.zip"), zip + ".sig"));

    const std::string folder = unpack(zip);
    for (const auto& bundle : c.bundles) {
      const std::string path = folder + "/" + c.top + bundle[0];
      EXPECT_EQ(MacUtil::getPlistValueForKey(path, "CFBundleIdentifier"), bundle[1]);
      EXPECT_EQ(MacUtil::getPlistValueForKey(path, "CFBundleExecutable"), bundle[2]);
      EXPECT_EQ(MacUtil::getPlistValueForKey(path, "CFBundleVersion"), "2.5.0.77");
      pf::FileInfo info;
      ASSERT_EQ(pf::describePath((path + "/Contents/MacOS/" + bundle[2]).c_str(), &info), 0);
      EXPECT_EQ(info.permissions, 0755u);
      EXPECT_EQ(pt::readTextFile(path + "/Contents/MacOS/" + bundle[2]), pt::readTextFile(kStub));
      // The icon the launcher entry names.
      EXPECT_EQ(pt::readTextFile(path + "/Contents/Resources/AppIcon.png").substr(0, 8),
                "\x89PNG\r\n\x1a\n");
    }
  }
}

TEST_F(ClientArchiveTest, ExtraEntriesReachTheUnpackerWhichRefusesTheHostileOnes) {
  const std::string zip = folder_.child("hostile.zip");
  ASSERT_NO_FATAL_FAILURE(script({"player", "--stub", kStub, "--key", key_, "--guid", kGuid,
                                  "--out", zip, "--extra-entry", "../escaped=evil", "--extra-link",
                                  "ZorvatPlayer.app/Contents/etc=/etc"}));
  const std::set<std::string> names = entries(zip);
  EXPECT_TRUE(names.count("../escaped"));
  EXPECT_TRUE(names.count("ZorvatPlayer.app/Contents/etc"));
  // Signed like any other, so that what refuses it is the unpack.
  EXPECT_TRUE(verify(zip));

  const std::string folder = folder_.child("into");
  std::optional<InstallerError> error;
  EXPECT_FALSE(MacUtil::unzipFile(zip, folder, std::nullopt, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name(), "ErrorUnzipFailure");
  EXPECT_FALSE(fs::exists(folder_.child("escaped")));
  EXPECT_FALSE(fs::exists(folder + "/ZorvatPlayer.app"));
}

TEST_F(ClientArchiveTest, InstallerArchiveAndSignature) {
  // An installer bundle as the build lays it out, a link in it.
  const std::string bundle = folder_.child("build/Installer.app");
  fs::create_directories(bundle + "/Contents/MacOS");
  ASSERT_TRUE(pt::writeTextFile(bundle + "/Contents/Info.plist", "<plist/>"));
  fs::copy_file(kStub, bundle + "/Contents/MacOS/ZorvatVantryInstaller");
  fs::create_symlink("MacOS", bundle + "/Contents/Programs");
  const std::string zip = folder_.child("ZorvatVantry.zip");
  ASSERT_NO_FATAL_FAILURE(
      script({"installer", "--bundle", bundle, "--name", "ZorvatVantryInstaller.app", "--key", key_,
              "--guid", kGuid, "--out", zip}));
  EXPECT_EQ(entries(zip), (std::set<std::string>{
                              "ZorvatVantryInstaller.app/",
                              "ZorvatVantryInstaller.app/Contents/",
                              "ZorvatVantryInstaller.app/Contents/Info.plist",
                              "ZorvatVantryInstaller.app/Contents/MacOS/",
                              "ZorvatVantryInstaller.app/Contents/MacOS/ZorvatVantryInstaller",
                              "ZorvatVantryInstaller.app/Contents/Programs",
                          }));
  EXPECT_TRUE(verify(zip));
  const std::string folder = unpack(zip);
  EXPECT_TRUE(fs::is_symlink(folder + "/ZorvatVantryInstaller.app/Contents/Programs"));

  // A file signed on its own, as the tests do to a download they change.
  const std::string file = folder_.child("answer.bin");
  ASSERT_TRUE(pt::writeTextFile(file, "some bytes"));
  ASSERT_NO_FATAL_FAILURE(script({"sign", "--key", key_, "--guid", kGuid, file}));
  EXPECT_EQ(pt::readTextFile(file + ".sig").size(), 64u);
  EXPECT_TRUE(verify(file));
  EXPECT_FALSE(verify(file, "", "version-other"));
  EXPECT_FALSE(verify(zip, file + ".sig"));
  // Nothing is signed without a version, nor for one the installer would
  // refuse to fetch.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"sign", "--key", key_, file},
        {"sign", "--key", key_, "--guid", "a/../x", file},
        {"sign", "--key", key_, "--guid", "..", file},
        {"player", "--stub", kStub, "--key", key_, "--out", folder_.child("no-guid.zip")}}) {
    std::vector<std::string> args = refused;
    args.insert(args.begin(), {"bash", kScript});
    EXPECT_NE(pt::runProgram(args, "", 60000).exitCode, 0) << installer_program_test::joined(args);
  }
  EXPECT_FALSE(fs::exists(folder_.child("no-guid.zip")));
}

// The stub as a client installed from an archive: started with a pipe on
// descriptor 3, it writes down how it ran.
class StubRunTest : public ClientArchiveTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClientArchiveTest::SetUp());
    const std::string zip = folder_.child("player.zip");
    ASSERT_NO_FATAL_FAILURE(
        script({"player", "--stub", kStub, "--key", key_, "--guid", kGuid, "--out", zip}));
    const std::string folder = unpack(zip);
    // An identifier of the test's own: an installer of the program tests
    // running meanwhile ends every player client of this user, and would
    // end this one.
    const std::string plist = folder + "/ZorvatPlayer.app/Contents/Info.plist";
    ASSERT_TRUE(pt::writeTextFile(
        plist, installer_program_test::rewritePlist(
                   pt::readTextFile(plist), {{"CFBundleIdentifier", "com.zorvat.test.StubRun"}})));
    ASSERT_EQ(MacUtil::getPlistValueForKey(folder + "/ZorvatPlayer.app", "CFBundleIdentifier"),
              "com.zorvat.test.StubRun");
    program_ = fs::canonical(folder + "/ZorvatPlayer.app/Contents/MacOS/ZorvatPlayer").string();
    fs::create_directories(records_);
  }

  // Starts the client with `args` after argv[0] and `env` added, through sh
  // so that the read end of `pipe`, when given, becomes its descriptor 3;
  // without one its descriptor 3 is closed. Its id.
  int start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            pt::Pipe* pipe) {
    std::vector<std::string> argv = {
        "sh", "-c", pipe ? "exec \"$0\" \"$@\" 3<&0 </dev/null" : "exec \"$0\" \"$@\" 3<&-",
        program_};
    argv.insert(argv.end(), args.begin(), args.end());
    pt::ChildOptions options;
    options.env = pt::currentEnvironment();
    options.env.push_back("ZVT_STUB_RECORD_DIR=" + records_);
    options.env.insert(options.env.end(), env.begin(), env.end());
    if (pipe) options.stdinFd = pipe->read.get();
    options.killWithParent = true;
    return pt::startProcess(argv, options);
  }

  std::vector<std::string> records() {
    return splitLines(pt::readTextFile(records_ + "/runs.jsonl"));
  }

  std::string program_;
  std::string records_ = folder_.child("records");
};

TEST_F(StubRunTest, RecordsArgumentsDescriptorsAndDescriptor3) {
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool withFd3;
    bool check;
    int exitCode;
  };
  const std::string token = "launch-token \"quoted\"\n\x01 \xc3\xa9";
  const std::vector<Run> runs = {
      // A check run, its argument holding what JSON must escape.
      {{"-check", "true", "tab\there \"\\\x7f"},
       {"ZVT_STUB_MARKER=checker", "ZVT_STUB_CHECK_EXIT=3"},
       true,
       true,
       3},
      // The client itself: the check's exit status is not its own.
      {{"-launch", "x"}, {"ZVT_STUB_CHECK_EXIT=3"}, false, false, 0},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const Run& run = runs[i];
    pt::Pipe pipe = pt::makePipe();
    ASSERT_TRUE(pipe.read);
    const int pid = start(run.args, run.env, run.withFd3 ? &pipe : nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pt::writeAll(pipe.write.get(), token.data(), token.size()));
    pipe.write.reset();
    pipe.read.reset();
    EXPECT_EQ(pt::exitCodeOf(pt::waitChild(pid, 30000)), run.exitCode);

    const std::vector<std::string> got = records();
    ASSERT_EQ(got.size(), i + 1);
    const ZVT::json::Document line(got[i].data(), got[i].size());
    ASSERT_TRUE(line.isObject()) << got[i];
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    EXPECT_EQ(line["pid"].getInt64(), pid);
    EXPECT_EQ(stringsOf(line["argv"]), argv);
    EXPECT_EQ(stringsOf(line["cmdline"]), argv);
    EXPECT_EQ(line["exe"].getString(), program_);
    // Started in the test's session, the stub leads none. Where that
    // session's leader lies outside our process namespace (a container's
    // runner), the kernel names the session 0, so only the sign is sure.
    ASSERT_TRUE(line["sid"].isInt64() && line["pgid"].isInt64()) << got[i];
    EXPECT_GE(line["sid"].getInt64(), 0);
    EXPECT_NE(line["sid"].getInt64(), pid);
    EXPECT_GE(line["pgid"].getInt64(), 0);
    std::vector<int64_t> fds;
    for (size_t f = 0; f < line["fds"].size(); ++f) fds.push_back(line["fds"][f].getInt64(-1));
    EXPECT_TRUE(std::is_sorted(fds.begin(), fds.end()));
    EXPECT_EQ(std::count(fds.begin(), fds.end(), 3), run.withFd3 ? 1 : 0);
    EXPECT_EQ(line["check"].isTrue(), run.check);
    if (run.withFd3) {
      EXPECT_EQ(line["fd3"].getString(), token);
      EXPECT_TRUE(line["fd3_eof"].isTrue());
      EXPECT_EQ(line["fd_targets"]["3"].getString().rfind("pipe:", 0), 0u);
      EXPECT_EQ(line["env_marker"].getString(), "checker");
    } else {
      EXPECT_TRUE(line["fd3"].isNull());
      EXPECT_TRUE(line["env_marker"].isNull());
    }
  }
}

TEST_F(StubRunTest, LingersThroughAnIgnoredSigterm) {
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore);
    const size_t before = records().size();
    std::vector<std::string> env = {"ZVT_STUB_LINGER_MS=60000"};
    if (ignore) env.push_back("ZVT_STUB_IGNORE_SIGTERM=1");
    const int pid = start({}, env, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ZVT::test::eventually([&] { return records().size() > before; }, 20.0, 10));
    ASSERT_EQ(pt::runProgram({"kill", "-TERM", std::to_string(pid)}).exitCode, 0);
    int status = 0;
    if (ignore) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(pt::reapIfEnded(pid, &status), 0) << "ended despite ignoring SIGTERM";
      EXPECT_EQ(pt::waitChild(pid, 0), -1);  // killed here
    } else {
      status = pt::waitChild(pid, 20000);
      EXPECT_EQ(pt::signalOf(status), SIGTERM);
    }
  }
}

}  // namespace
