// The shipped ZorvatVantryInstaller as its whole-program tests meet it, all
// on 127.0.0.1:
//
//   - one user's worth of folders (HOME and the XDG folders, the runtime
//     folder 0700) in a temporary folder;
//   - a test certificate authority, nginx over TLS as the content-delivery
//     host ("DefaultCdn") serving the signed client archives that
//     scripts/make-client-archive.sh makes around the stub client, and the
//     telemetry collector over TLS as the web services ("BaseServer"),
//     answering the settings, version and redemption requests from its
//     script and logging every request, telemetry included;
//   - a copy of an installer bundle per test, its Info.plist rewritten to
//     point at those peers and to trust the test signing key, with the
//     test authority as the CA bundle the program finds beside itself;
//   - the program started with "-stderr" (its log in a file of the test)
//     or without (its log file under $XDG_STATE_HOME/Zorvat/Logs), never
//     with a display unless a test gives one, and waited for within a
//     bound: a run that overruns is killed and fails the test with its log;
//   - what a run leaves: the status file, the stub client's records, the
//     collector's events, and a loop-mounted disk image with its download
//     origin for the hand-off (as root only).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/runtime/url.h"
#include "installer/configuration.h"
#include "testsupport/peers.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/files/xattr.h"

namespace installer_program_test {

namespace fs = std::filesystem;
namespace pt = ZVT::platform::testing;
using ZVT::Http::testing::CollectedRequest;
using ZVT::Http::testing::CollectorOptions;
using ZVT::Http::testing::NginxOptions;
using ZVT::Http::testing::NginxPeer;
using ZVT::Http::testing::TelemetryCollectorPeer;
using ZVT::Http::testing::TestCertificates;

// How long one run of the installer may take on a loaded machine under the
// sanitizers: the start event alone may wait 2 s, and every request of the
// flow is one more TLS connection.
constexpr int kRunBoundMs = 120000;

inline long monotonicMs() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

inline std::string builtBundle(bool vantry) {
  return std::string(ZVT_BINARY_DIR) + "/installer/" +
         (vantry ? "ZorvatVantryInstaller.app" : "ZorvatPlayerInstaller.app");
}
inline std::string stubClientPath() {
  return std::string(ZVT_BINARY_DIR) + "/tools/stub-client/stub-client";
}
inline std::string archiveScriptPath() {
  return std::string(ZVT_SOURCE_DIR) + "/scripts/make-client-archive.sh";
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether this process's effective user is root.
inline bool runningAsRoot() { return ZVT::platform::effectiveUserId() == 0; }

using pt::findSystemTool;

// The system-wide applications folder takes a first install when it is
// writable; the tests expect the user's own.
inline std::string systemFolderInTheWay() {
  const std::string folder = Configuration::systemApplicationsFolder();
  return ZVT::platform::isWritableFolder(folder)
             ? folder + " is writable: a first install goes there"
             : std::string();
}

// A JSON text of `text`.
inline std::string jsonString(std::string_view text) {
  ZVT::json::Writer writer;
  writer.string(text);
  return writer.toString();
}

// --- The products ---------------------------------------------------------------

// What the tests need to know of each installer: its names on the services
// and the CDN, its archives, its status-file folder and its telemetry.
struct Product {
  bool vantry = false;
  const char* archiveKind;        // make-client-archive.sh's product word
  const char* verName;            // the client-version service's name
  const char* settingGroup;       // the settings service's group
  const char* zipFileName;        // "<guid>-<this>" on the CDN
  const char* archiveBundle;      // the bundle folder at the archive's top
  const char* clientBundleName;   // the installed bundle's name
  const char* clientIdentifier;   // its bundle identifier
  const char* selfUpdateArchive;  // "<guid>-<this>": the self-update
  const char* selfUpdateBundle;   // the new installer's bundle name
  const char* statusFolder;       // under $XDG_DATA_HOME/Zorvat
  const char* startEndTarget;     // the "MacInstaller" events' event-ingest target
  const char* eventTarget;        // the other events' target
  const char* lockName;           // the single-instance lock's file name
};

inline const Product kPlayer{false,
                             "player",
                             "MacPlayer",
                             "MacClientBootstrapper",
                             "ZorvatPlayer.zip",
                             "ZorvatPlayer.app",
                             "Zorvat.app",
                             "com.zorvat.ZorvatPlayer",
                             "Zorvat.zip",
                             "ZorvatPlayerInstaller.app",
                             "ZorvatPlayerInstaller",
                             "client",
                             "player",
                             "com.zorvat.player.installer.lock"};
inline const Product kVantry{true,
                             "vantry",
                             "MacVantry",
                             "MacVantryBootstrapper",
                             "ZorvatVantryApp.zip",
                             "ZorvatVantry.app",
                             "ZorvatVantry.app",
                             "com.Zorvat.ZorvatVantry",
                             "ZorvatVantry.zip",
                             "ZorvatVantryInstaller.app",
                             "ZorvatVantryInstaller",
                             "vantry",
                             "vantry",
                             "com.zorvat.vantry.installer.lock"};

// --- The web services' script ------------------------------------------------------

// What the collector answers besides telemetry: the settings of both
// products' groups (with or without a channel bucket), the client version
// and the token redemption. Each is a route of the collector's script.
struct Services {
  // Settings flags, "FFlagX" = "True" and so on.
  std::map<std::string, std::string> flags;
  // Replaces the settings answer's whole body when set.
  std::optional<std::string> settingsBody;
  std::string version = "1.2.0.34";
  std::string guid = "version-5a1c0ffee0d1";
  // Replaces the version answer's whole body when set.
  std::optional<std::string> versionBody;
  int versionStatus = 200;
  // The redemption answer (a JSON object's text).
  std::string redeemBody = "{}";
};

// A route of the collector's script.
inline std::string scriptRoute(const std::string& method, const std::string& pathKey,
                               const std::string& path, int status, const std::string& body,
                               const std::string& contentType = "application/json") {
  return "{\"method\": " + jsonString(method) + ", " + jsonString(pathKey) + ": " +
         jsonString(path) + ", \"status\": " + std::to_string(status) +
         ", \"headers\": {\"Content-Type\": " + jsonString(contentType) +
         "}, \"body\": " + jsonString(body) + "}";
}

inline std::string settingsBodyOf(const Services& services) {
  if (services.settingsBody) return *services.settingsBody;
  std::string members;
  for (const auto& [key, value] : services.flags)
    members += (members.empty() ? "" : ", ") + jsonString(key) + ": " + jsonString(value);
  return "{\"applicationSettings\": {" + members + "}}";
}

inline std::string scriptOf(const Services& services) {
  const std::string version =
      services.versionBody ? *services.versionBody
                           : "{\"version\": " + jsonString(services.version) +
                                 ", \"clientVersionUpload\": " + jsonString(services.guid) + "}";
  const std::string settings = settingsBodyOf(services);
  const bool html = settings.find("<!DOCTYPE html>") != std::string::npos;
  return "{\"routes\": [" +
         scriptRoute("GET", "path_prefix", "/v2/settings/application/", 200, settings,
                     html ? "text/html" : "application/json") +
         ", " +
         scriptRoute("GET", "path_prefix", "/v2/client-version/", services.versionStatus, version) +
         ", " +
         scriptRoute("POST", "path", "/deferred-deep-link/token-api/redeem-token", 200,
                     services.redeemBody) +
         "]}";
}

// --- What a run leaves -----------------------------------------------------------------

// A line of the status file: "<time> <STATUS> <pid> <message>".
struct StatusLine {
  std::string status;
  long pid = 0;
  std::string message;
};

inline std::vector<StatusLine> parseStatusFile(const std::string& text) {
  std::vector<StatusLine> out;
  for (const std::string& line : splitLines(text)) {
    if (line.empty()) continue;
    StatusLine parsed;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos) continue;
    parsed.status = line.substr(a + 1, b - a - 1);
    parsed.pid = std::atol(line.substr(b + 1, c - b - 1).c_str());
    parsed.message = line.substr(c + 1);
    out.push_back(std::move(parsed));
  }
  return out;
}

inline std::vector<std::string> messagesOf(const std::vector<StatusLine>& lines) {
  std::vector<std::string> out;
  for (const StatusLine& line : lines) out.push_back(trimmed(line.message));
  return out;
}

// One run of the stub client, as it wrote it down.
struct StubRun {
  long pid = 0;
  std::vector<std::string> argv;
  std::string exe;
  std::vector<std::string> cmdline;
  std::optional<std::string> fd3;
  std::vector<int> fds;
  std::map<int, std::string> fdTargets;  // what each descriptor is open on
  long sid = 0;
  long pgid = 0;
  bool check = false;
  std::string line;  // the record as written
};

inline std::vector<std::string> stringsOf(const ZVT::json::Value& array) {
  std::vector<std::string> out;
  for (size_t i = 0; i < array.size(); ++i) out.push_back(array[i].getString());
  return out;
}

inline std::vector<StubRun> parseStubRuns(const std::string& text) {
  std::vector<StubRun> out;
  for (const std::string& line : splitLines(text)) {
    if (line.empty()) continue;
    const ZVT::json::Document record(line.data(), line.size());
    if (!record.isObject()) {
      ADD_FAILURE() << "a stub record that is no JSON object: " << line;
      continue;
    }
    StubRun run;
    run.pid = static_cast<long>(record["pid"].getInt64());
    run.argv = stringsOf(record["argv"]);
    run.exe = record["exe"].getString();
    run.cmdline = stringsOf(record["cmdline"]);
    if (record["fd3"].isString()) run.fd3 = record["fd3"].getString();
    const ZVT::json::Value fds = record["fds"];
    for (size_t i = 0; i < fds.size(); ++i) run.fds.push_back(fds[i].getInt());
    const ZVT::json::Value targets = record["fd_targets"];
    for (auto member = targets.memberBegin(); member != targets.memberEnd(); ++member)
      run.fdTargets[std::atoi(member->name().c_str())] = member->value().getString();
    run.sid = static_cast<long>(record["sid"].getInt64());
    run.pgid = static_cast<long>(record["pgid"].getInt64());
    run.check = record["check"].getBool();
    run.line = line;
    out.push_back(std::move(run));
  }
  return out;
}

inline bool hasSequence(const std::vector<std::string>& list,
                        const std::vector<std::string>& sequence) {
  if (sequence.empty()) return true;
  for (size_t i = 0; i + sequence.size() <= list.size(); ++i)
    if (std::equal(sequence.begin(), sequence.end(), list.begin() + static_cast<long>(i)))
      return true;
  return false;
}

inline std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) out += (out.empty() ? "" : " ") + item;
  return out;
}

// An event-ingest row: its pairs, split at '&' and '=' with the URL
// encoding undone, in the order sent.
using ZVT::Http::testing::EventRow;

inline std::vector<EventRow> eventRowsOf(const CollectedRequest& request) {
  return ZVT::Http::testing::legacyEventRows(request);
}

inline std::optional<std::string> valueOf(const EventRow& row, const std::string& key) {
  for (const auto& [k, v] : row)
    if (k == key) return v;
  return std::nullopt;
}

inline std::string rowText(const EventRow& row) {
  std::string out;
  for (const auto& [k, v] : row) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

// --- The disk image ------------------------------------------------------------------

using pt::runNoting;

// An ext4 disk image of `bytes`, mounted, as the disk image a browser
// downloaded: its download origin is the image file's
// "user.xdg.origin.url". Root only; skipReason() says why it could not be
// made.
class DiskImage : public pt::LoopImage {
 public:
  DiskImage(const std::string& folder, uint64_t bytes) : pt::LoopImage(folder, {bytes}) {}

  // Sets the image file's download origin; 0 or the errno.
  int setOrigin(const std::string& url) const {
    return ZVT::platform::writeExtendedAttribute(imagePath(), "user.xdg.origin.url", url);
  }
};

// A folder bind-mounted on itself read-only for the object's life (root
// only; skipReason() says why not).
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::string& folder) : folder_(folder) {
    if (!runningAsRoot()) {
      skip_ = "a read-only mount needs root";
      return;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const std::string mount = findSystemTool("mount");
    if (mount.empty()) {
      skip_ = "no mount";
      return;
    }
    if (!run({mount, "--bind", folder_, folder_})) return;
    mounted_ = true;
    if (!run({mount, "-o", "remount,bind,ro", folder_})) return;
    readOnly_ = true;
  }
  ~ReadOnlyMount() {
    if (mounted_ && !run({findSystemTool("umount"), folder_}))
      run({findSystemTool("umount"), "-l", folder_});
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  bool ok() const { return readOnly_; }
  const std::string& skipReason() const { return skip_; }

 private:
  bool run(const std::vector<std::string>& argv) { return runNoting(argv, 30000, &skip_); }

  std::string folder_;
  std::string skip_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

// --- The fixture ---------------------------------------------------------------------------

// One started installer.
struct InstallerRun {
  int pid = -1;
  std::string bundle;
  std::string logPath;  // with "-stderr"; else the log is found under Logs
  long startedMs = 0;
  int status = -1;  // the wait status once it ended
  bool ended = false;
};

struct RunOptions {
  std::vector<std::string> args;
  // The log on the test's file (standard error) rather than the program's
  // own log file.
  bool toStderr = true;
  // "NAME=VALUE" entries for the program's environment.
  std::vector<std::string> env;
  // The X display the program may use; none gives the terminal view.
  std::string display;
};

// Rewrites the <string> values of `values`' keys in a property list's text,
// adding the keys that are not there.
inline std::string rewritePlist(std::string text,
                                const std::map<std::string, std::string>& values) {
  const auto escaped = [](const std::string& value) {
    std::string out;
    for (const char c : value) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out += c;
    }
    return out;
  };
  for (const auto& [key, value] : values) {
    const std::string keyTag = "<key>" + key + "</key>";
    const size_t at = text.find(keyTag);
    if (at != std::string::npos) {
      const size_t open = text.find("<string>", at);
      const size_t close = text.find("</string>", open);
      const size_t empty = text.find("<string/>", at);
      if (empty != std::string::npos && (open == std::string::npos || empty < open)) {
        text.replace(empty, 9, "<string>" + escaped(value) + "</string>");
      } else if (open != std::string::npos && close != std::string::npos) {
        text.replace(open + 8, close - open - 8, escaped(value));
      }
      continue;
    }
    const size_t dictEnd = text.rfind("</dict>");
    if (dictEnd == std::string::npos) continue;
    text.insert(dictEnd, "\t" + keyTag + "\n\t<string>" + escaped(value) + "</string>\n");
  }
  return text;
}

class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    home_ = folder_.child("home");
    for (const char* sub : {"", "/.local/share", "/.config", "/.cache", "/.local/state"})
      ASSERT_EQ(ZVT::platform::makePrivateFolders(home_ + sub), 0) << sub;
    runtime_ = folder_.child("run");
    records_ = folder_.child("records");
    for (const std::string& made : {runtime_, records_})
      ASSERT_EQ(ZVT::platform::makePrivateFolders(made), 0) << made;

    // The signing key the bundles trust.
    key_ = folder_.child("signing.pem");
    const pt::ProgramResult made = pt::runProgram({"bash", archiveScriptPath(), "keygen", key_});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    publicKey_ = trimmed(made.output);
    ASSERT_EQ(publicKey_.size(), 44u) << publicKey_;

    scriptPath_ = folder_.child("services.json");
    ASSERT_TRUE(writeServices(services_));
    CollectorOptions options;
    options.scriptPath = scriptPath_;
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
  }

  void TearDown() override {
    for (const std::unique_ptr<InstallerRun>& run : runs_) kill(*run);
    // ZVT_INSTALLER_TEST_SHOW=1 shows it for a run that passed too.
    if (HasFailure() || std::getenv("ZVT_INSTALLER_TEST_SHOW") != nullptr) printState();
  }

  // Everything a failure needs to be understood: the logs of every run,
  // the status files, the stub's records, the requests each peer took.
  void printState() {
    for (const std::unique_ptr<InstallerRun>& run : runs_)
      std::fprintf(stderr, "--- installer %d log\n%s\n", run->pid, logOf(*run).c_str());
    for (const Product* product : {&kPlayer, &kVantry}) {
      const std::string status = pt::readTextFile(statusFilePath(*product));
      if (!status.empty())
        std::fprintf(stderr, "--- %s status file\n%s\n", product->statusFolder, status.c_str());
    }
    std::fprintf(stderr, "--- stub records\n%s\n", pt::readTextFile(stubRecordPath()).c_str());
    if (cdn_)
      std::fprintf(stderr, "--- CDN access log\n%s\n--- nginx said\n%s\n",
                   cdn_->accessLog().c_str(), cdn_->output().c_str());
    if (collector_) {
      std::string list;
      for (const CollectedRequest& r : collector_->requests()) {
        list += r.method + " " + r.target + " -> " + r.answer + "\n";
        for (const EventRow& row : eventRowsOf(r)) list += "    " + rowText(row) + "\n";
      }
      std::fprintf(stderr, "--- collector requests\n%s--- collector said\n%s\n", list.c_str(),
                   collector_->output().c_str());
    }
  }

  // --- The peers -------------------------------------------------------------------

  // Replaces the collector's script (beside it, then renamed over it, so
  // the collector never reads part of it).
  bool writeServices(const Services& services) {
    services_ = services;
    const std::string next = scriptPath_ + ".next";
    return pt::writeTextFile(next, scriptOf(services)) &&
           std::rename(next.c_str(), scriptPath_.c_str()) == 0;
  }
  const Services& services() const { return services_; }

  // The CDN, started on first use (with `serverText` in its server block
  // when a test starts it itself first).
  NginxPeer& cdn(const std::string& serverText = "") {
    if (!cdn_) {
      NginxOptions options;
      options.tls = certs_.makeLeaf("cdn");
      options.serverText = serverText;
      cdn_ = std::make_unique<NginxPeer>(options);
      EXPECT_TRUE(cdn_->ok()) << cdn_->output();
    }
    return *cdn_;
  }
  std::string cdnAuthority() { return "127.0.0.1:" + std::to_string(cdn().port()); }
  TelemetryCollectorPeer& collector() { return *collector_; }

  // The CDN path of a file in the deploy path, production ("/mac/…") or
  // another channel ("/channel/common/mac/…").
  static std::string cdnPath(const std::string& fileName, bool nonProduction = false) {
    return std::string(nonProduction ? "/channel/common" : "") + "/mac/" + fileName;
  }
  std::string clientArchivePath(const Product& product, bool nonProduction = false) const {
    return cdnPath(services_.guid + "-" + product.zipFileName, nonProduction);
  }

  // Runs make-client-archive.sh with `args`; false (and a failure) when it
  // failed.
  bool archiveScript(std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", archiveScriptPath()});
    const pt::ProgramResult result = pt::runProgram(args, "", 120000);
    EXPECT_EQ(result.exitCode, 0) << joined(args) << ": " << result.errors;
    return result.exitCode == 0;
  }

  // The product's client archive and its signature at the CDN path `path`
  // (made once per test under the test's folder, then copied there),
  // signed as an archive of version `guid` (the services' one when empty).
  bool serveClientArchive(const Product& product, const std::string& path,
                          const std::vector<std::string>& extraArgs = {},
                          const std::string& guid = "") {
    const std::string zip = folder_.child(std::string("made-") + product.archiveKind + "-" +
                                          std::to_string(++archives_) + ".zip");
    std::vector<std::string> args = {product.archiveKind,
                                     "--stub",
                                     stubClientPath(),
                                     "--key",
                                     key_,
                                     "--guid",
                                     guid.empty() ? services_.guid : guid,
                                     "--out",
                                     zip};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!archiveScript(args)) return false;
    return serveFile(zip, path) && serveFile(zip + ".sig", path + ".sig");
  }

  // Copies `file` to the CDN path `path`.
  bool serveFile(const std::string& file, const std::string& path) {
    const std::string target = cdn().root() + path;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << file << " -> " << target << ": " << ec.message();
    return !ec;
  }

  // --- The installer bundle -----------------------------------------------------------

  // The Info.plist values every test bundle gets.
  std::map<std::string, std::string> basePlist() {
    return {{"BaseServer", collector_->baseUrl()},
            {"DefaultCdn", cdnAuthority()},
            {"ArchiveSigningKey", publicKey_}};
  }

  // A copy of the product's installer bundle under `parent` (the test's
  // "bundles" folder by default): its program hard-linked where the file
  // system allows (else copied), its Info.plist rewritten with basePlist()
  // and `plist`, and the test authority as ssl/cacert.pem beside the
  // program. Its path.
  std::string prepareBundle(const Product& product,
                            const std::map<std::string, std::string>& plist = {},
                            std::string parent = "") {
    if (parent.empty()) parent = folder_.child("bundles/" + std::to_string(++bundles_));
    const std::string from = builtBundle(product.vantry);
    const std::string bundle = parent + "/" + fs::path(from).filename().string();
    std::error_code ec;
    fs::create_directories(bundle + "/Contents/MacOS/ssl", ec);
    fs::create_directories(bundle + "/Contents/Resources", ec);
    EXPECT_FALSE(ec) << ec.message();
    for (const fs::directory_entry& entry :
         fs::directory_iterator(from + "/Contents/Resources", ec))
      fs::copy_file(entry.path(),
                    bundle + "/Contents/Resources/" + entry.path().filename().string(),
                    fs::copy_options::overwrite_existing, ec);
    const std::string program = "/Contents/MacOS/ZorvatVantryInstaller";
    fs::create_hard_link(from + program, bundle + program, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(from + program, bundle + program, fs::copy_options::overwrite_existing, ec);
    }
    EXPECT_FALSE(ec) << "cannot place the program in " << bundle << ": " << ec.message();
    fs::copy_file(certs_.caCert(), bundle + "/Contents/MacOS/ssl/cacert.pem",
                  fs::copy_options::overwrite_existing, ec);
    std::map<std::string, std::string> values = basePlist();
    for (const auto& [key, value] : plist) values[key] = value;
    EXPECT_TRUE(
        pt::writeTextFile(bundle + "/Contents/Info.plist",
                          rewritePlist(pt::readTextFile(from + "/Contents/Info.plist"), values)));
    return bundle;
  }

  static std::string programOf(const std::string& bundle) {
    return bundle + "/Contents/MacOS/ZorvatVantryInstaller";
  }

  // --- Runs -------------------------------------------------------------------------------

  // The program's environment: only the user's folders, the stub's record
  // folder, the sanitizers' settings and PATH; no display unless given.
  std::vector<std::string> environment(const RunOptions& options) const {
    std::vector<std::string> env = {
        "HOME=" + home_,
        "XDG_DATA_HOME=" + home_ + "/.local/share",
        "XDG_CONFIG_HOME=" + home_ + "/.config",
        "XDG_CACHE_HOME=" + home_ + "/.cache",
        "XDG_STATE_HOME=" + home_ + "/.local/state",
        "XDG_RUNTIME_DIR=" + runtime_,
        "ZVT_STUB_RECORD_DIR=" + records_,
        "LANG=C.UTF-8",
        "TMPDIR=" + folder_.path(),
    };
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);
    env.insert(env.end(), options.env.begin(), options.env.end());
    return env;
  }

  // Starts the bundle's program in a session of its own (no controlling
  // terminal, so the terminal view draws nothing), standard input on
  // /dev/null.
  InstallerRun& start(const std::string& bundle, const RunOptions& options = {}) {
    runs_.push_back(std::make_unique<InstallerRun>());
    InstallerRun& run = *runs_.back();
    run.bundle = bundle;
    run.logPath = folder_.child("installer-" + std::to_string(runs_.size()) + ".log");
    const ZVT::platform::ScopedFd log =
        ZVT::platform::openOwnerOnly(run.logPath.c_str(), ZVT::platform::CreateMode::kAppend);
    const ZVT::platform::ScopedFd null = pt::openExisting("/dev/null", pt::Access::kReadWrite);
    pt::ChildOptions child;
    child.env = environment(options);
    child.stdinFd = null.get();
    child.stdoutFd = log.get();
    child.stderrFd = log.get();
    child.killWithParent = true;
    // setsid(1) makes the session in place (the child leads no group yet),
    // so the id is the program's own.
    std::vector<std::string> argv = {findSystemTool("setsid"), programOf(bundle)};
    if (options.toStderr) argv.push_back("-stderr");
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    run.startedMs = monotonicMs();
    run.pid = pt::startProcess(argv, child);
    EXPECT_GT(run.pid, 0) << "cannot start " << programOf(bundle);
    return run;
  }

  // Waits (at most `boundMs`) for the run to end: its exit code, or -1
  // after a failure that shows its log when it overran (it is killed) or
  // ended by a signal.
  int waitExit(InstallerRun& run, int boundMs = kRunBoundMs) {
    if (!run.ended) {
      const long left = std::max<long>(0, boundMs - (monotonicMs() - run.startedMs));
      run.status = pt::waitChild(run.pid, static_cast<int>(left));
      run.ended = true;
      if (run.status == -1) {
        ADD_FAILURE() << "the installer " << run.pid << " still ran after " << boundMs
                      << " ms and was killed; its log:\n"
                      << logOf(run);
        return -1;
      }
    }
    if (!pt::exitedNormally(run.status)) {
      ADD_FAILURE() << "the installer " << run.pid << " ended by signal "
                    << pt::signalOf(run.status) << "; its log:\n"
                    << logOf(run);
      return -1;
    }
    return pt::exitCodeOf(run.status);
  }

  // Waits for the run's end as waitExit does; `endMs` gets how long the
  // run's termination took, from its log's first
  // "AppDelegate::applicationWillTerminate" line to its exit, as seen from
  // here (both polled every 5 ms), or -1 when that line never came.
  int waitExitTimingTheEnd(InstallerRun& run, long* endMs, int boundMs = kRunBoundMs) {
    long terminating = -1;
    long ended = -1;
    while (running(run) && monotonicMs() - run.startedMs < boundMs) {
      if (terminating < 0 && contains(logOf(run), "AppDelegate::applicationWillTerminate [Line"))
        terminating = monotonicMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!running(run)) ended = monotonicMs();
    if (terminating < 0 && contains(logOf(run), "AppDelegate::applicationWillTerminate [Line"))
      terminating = ended;
    *endMs = terminating < 0 || ended < 0 ? -1 : ended - terminating;
    return waitExit(run, boundMs);
  }

  // The entries of the working folder that are sessions' folders of
  // downloads ("RemoteSession-…").
  std::vector<std::string> sessionFoldersLeft() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(workingFolder(), ec))
      if (entry.path().filename().string().rfind("RemoteSession-", 0) == 0)
        left.push_back(entry.path().filename().string());
    return left;
  }

  // Waits (bounded) until the run has part of a download in a session's
  // folder; false when the run ended first or the bound passed.
  bool waitForDownloadInProgress(InstallerRun& run, int boundMs = 60000) {
    const auto downloading = [&] {
      std::error_code ec;
      for (const std::string& session : sessionFoldersLeft())
        for (const fs::directory_entry& entry :
             fs::directory_iterator(workingFolder() + "/" + session, ec))
          if (entry.path().filename().string().rfind("download-", 0) == 0 &&
              entry.file_size(ec) > 0)
            return true;
      return false;
    };
    ZVT::test::eventually([&] { return downloading() || !running(run); }, boundMs / 1000.0, 10);
    return running(run) && downloading();
  }

  // Starts and waits.
  int runInstaller(const std::string& bundle, const RunOptions& options = {},
                   InstallerRun** out = nullptr) {
    InstallerRun& run = start(bundle, options);
    if (out != nullptr) *out = &run;
    return waitExit(run);
  }

  // Kills the run (SIGKILL) unless it has ended, and reaps it.
  void kill(InstallerRun& run) {
    if (run.ended) return;
    run.status = pt::waitChild(run.pid, 0);
    run.ended = true;
  }

  bool running(InstallerRun& run) {
    if (run.ended) return false;
    int status = 0;
    if (pt::reapIfEnded(run.pid, &status) == run.pid) {
      run.status = status;
      run.ended = true;
    }
    return !run.ended;
  }

  // Waits (bounded) until the run's log holds `text`; false when the run
  // ended first or the bound passed.
  bool waitForLog(InstallerRun& run, const std::string& text, int boundMs = 60000) {
    ZVT::test::eventually([&] { return contains(logOf(run), text) || !running(run); },
                          boundMs / 1000.0, 20);
    return contains(logOf(run), text);
  }

  // The run's log: the test's file, and every log file the program made
  // under the state folder's Logs.
  std::string logOf(const InstallerRun& run) const {
    std::string text = pt::readTextFile(run.logPath);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder(), ec))
      text +=
          "[" + entry.path().filename().string() + "]\n" + pt::readTextFile(entry.path().string());
    return text;
  }
  std::string logsFolder() const { return home_ + "/.local/state/Zorvat/Logs"; }

  // --- What runs leave ----------------------------------------------------------------------

  std::string dataHome() const { return home_ + "/.local/share"; }
  std::string workingFolder() const { return dataHome() + "/Zorvat"; }
  std::string userApplications() const { return workingFolder() + "/Applications"; }
  std::string statusFilePath(const Product& product) const {
    return workingFolder() + "/" + product.statusFolder + "/InstallerInfo.log";
  }
  std::vector<StatusLine> statusLines(const Product& product) const {
    return parseStatusFile(pt::readTextFile(statusFilePath(product)));
  }
  std::string stubRecordPath() const { return records_ + "/runs.jsonl"; }
  std::vector<StubRun> stubRuns() const {
    return parseStubRuns(pt::readTextFile(stubRecordPath()));
  }
  // The stub's runs once at least `count` are recorded, waiting at most
  // `boundMs`: a launched client is not waited for.
  std::vector<StubRun> waitForStubRuns(size_t count, int boundMs = 30000) const {
    std::vector<StubRun> runs;
    ZVT::test::eventually(
        [&] {
          runs = stubRuns();
          return runs.size() >= count;
        },
        boundMs / 1000.0, 20);
    return runs;
  }

  // The player client of the archive served at clientArchivePath(kPlayer),
  // installed in `apps` as an earlier run would have left it, started there
  // and ignoring SIGTERM (it lingers a minute): a client that will not
  // quit when the installer asks. Its pid once its run is recorded; -1,
  // with a failure, when it cannot be had.
  int startOldClientIgnoringSigterm(const std::string& apps) {
    const std::string unpacked = folder_.child("old");
    if (ZVT::platform::makePrivateFolders(apps) != 0) {
      ADD_FAILURE() << "cannot make " << apps;
      return -1;
    }
    const pt::ProgramResult unzipped =
        pt::runProgram({"unzip", "-q", cdn().root() + clientArchivePath(kPlayer), "-d", unpacked});
    if (unzipped.exitCode != 0) {
      ADD_FAILURE() << unzipped.errors;
      return -1;
    }
    std::error_code ec;
    fs::rename(unpacked + "/" + kPlayer.archiveBundle, apps + "/" + kPlayer.clientBundleName, ec);
    if (ec) {
      ADD_FAILURE() << ec.message();
      return -1;
    }
    pt::ChildOptions child;
    child.env = {"ZVT_STUB_RECORD_DIR=" + records_, "ZVT_STUB_IGNORE_SIGTERM=1",
                 "ZVT_STUB_LINGER_MS=60000"};
    child.killWithParent = true;
    const int client = pt::startProcess(
        {apps + "/" + kPlayer.clientBundleName + "/Contents/MacOS/ZorvatPlayer", "-old"}, child);
    if (client <= 0) {
      ADD_FAILURE() << "the old client did not start";
      return -1;
    }
    if (waitForStubRuns(1).size() != 1u) {
      ADD_FAILURE() << "the old client's run was not recorded";
      return -1;
    }
    return client;
  }

  // The event-ingest rows of event `name` (and of type `eventType` when
  // given), under every target.
  std::vector<EventRow> events(const std::string& name, const std::string& eventType = "") const {
    std::vector<EventRow> out;
    for (const CollectedRequest& request : collector_->requests()) {
      if (request.path.size() < 4 || request.path.compare(request.path.size() - 4, 4, "/pbe") != 0)
        continue;
      for (EventRow& row : eventRowsOf(request)) {
        if (valueOf(row, "evt") != name) continue;
        if (!eventType.empty() && valueOf(row, "eventType") != eventType) continue;
        out.push_back(std::move(row));
      }
    }
    return out;
  }
  // The rows once there are at least `count`, waiting at most `boundMs`:
  // the end event is sent as the program ends, without waiting.
  std::vector<EventRow> waitForEvents(const std::string& name, const std::string& eventType,
                                      size_t count = 1, int boundMs = 20000) const {
    std::vector<EventRow> rows;
    ZVT::test::eventually(
        [&] {
          rows = events(name, eventType);
          return rows.size() >= count;
        },
        boundMs / 1000.0, 20);
    return rows;
  }
  // The end event's rows ("MacInstaller", "end").
  EventRow endEvent() const {
    const std::vector<EventRow> rows = waitForEvents("MacInstaller", "end");
    EXPECT_EQ(rows.size(), 1u) << "end events";
    return rows.empty() ? EventRow{} : rows.front();
  }

  // The collector's requests on `path` exactly, or under it with `prefix`.
  std::vector<CollectedRequest> requestsOn(const std::string& path, bool prefix = false) const {
    std::vector<CollectedRequest> out;
    for (CollectedRequest& request : collector_->requests())
      if (prefix ? request.path.rfind(path, 0) == 0 : request.path == path)
        out.push_back(std::move(request));
    return out;
  }

  // The CDN's access-log lines for `path` (the request target, query
  // included), each "CONNECTION REQUEST PROTOCOL STATUS METHOD TARGET";
  // with `how` ("GET", "206 GET"), only those whose method (and status)
  // it names.
  std::vector<std::string> cdnRequests(const std::string& path, const std::string& how = "") {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(cdn().accessLog())) {
      const size_t space = line.rfind(' ');
      if (space == std::string::npos || line.substr(space + 1) != path) continue;
      if (how.empty() || contains(line, " " + how + " ")) out.push_back(line);
    }
    return out;
  }

  // Every regular file under `folder`, relative to it.
  static std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), folder, ec).string());
    return out;
  }

  static bool exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  }

  ZVT::test::TempFolder folder_{"zvt-installer-program"};
  TestCertificates certs_;
  std::string home_;
  std::string runtime_;
  std::string records_;
  std::string key_;
  std::string publicKey_;
  std::string scriptPath_;
  Services services_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<NginxPeer> cdn_;
  std::vector<std::unique_ptr<InstallerRun>> runs_;
  int archives_ = 0;
  int bundles_ = 0;
};

}  // namespace installer_program_test
