// Test support: a page opened the way a person opens a saved file, in
// Debian's headless chromium, and the document it ended with. The browser
// runs with its own profile in the test's folder and no sandbox (the tests
// run as root), and is killed when it has not ended within the bound.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process/program_test_util.h"

namespace LibKZ::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserResult {
  // The browser ended by itself with status 0.
  bool ok = false;
  int exitCode = -1;
  // The serialised document after the scripts ran (chromium's --dump-dom).
  std::string dom;
  // What the browser wrote on standard error, for failure messages.
  std::string errors;
};

inline bool BrowserAvailable() {
  std::error_code error;
  const auto status = std::filesystem::status(kChromium, error);
  return !error && std::filesystem::is_regular_file(status) &&
         (status.permissions() & std::filesystem::perms::owner_exec) !=
             std::filesystem::perms::none;
}

// "file://" and `path` (absolute), with every byte outside the unreserved
// set and "/" percent-encoded.
inline std::string FileUrl(const std::string& path) {
  std::string url = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// Opens the page at `path` with `profileFolder` as the browser's user data
// folder (the test's own folder, removed with it), lets the page run for 5
// seconds of virtual time and returns the document.
inline BrowserResult DumpDom(const std::string& path, const std::string& profileFolder,
                             int timeoutMs = 60000) {
  const auto run = ZVT::platform::testing::runProgram(
      {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profileFolder,
       "--virtual-time-budget=5000", "--dump-dom", FileUrl(path)},
      "", timeoutMs);
  BrowserResult result;
  result.exitCode = run.exitCode;
  result.ok = run.exitCode == 0;
  result.dom = run.output;
  result.errors = run.errors;
  return result;
}

}  // namespace LibKZ::testing
