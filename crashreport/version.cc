/*
 * Builds the version line and the upload agent string around one library constant; the agent also
 * asks libcurl for its version at run time.
 */
#include "crashreport/version.h"

#include <cstdio>

#include "platform/curl_library.h"

namespace crashpad {

std::string VersionText(const std::string& program_name) {
  return program_name + " (crash-report library) " + kCrashReportLibraryVersion + "\n";
}

void PrintVersion(const std::string& program_name) {
  const std::string text = VersionText(program_name);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string UserAgent() {
  std::string agent = std::string("crashreport/") + kCrashReportLibraryVersion;
  const ZVT::platform::CurlLibrary* curl = ZVT::platform::getCurlLibrary();
  // With no curl library, or no version string from it, the agent stays "crashreport/1.0.0".
  const curl_version_info_data* info = curl ? curl->version_info(CURLVERSION_NOW) : nullptr;
  if (info != nullptr && info->version != nullptr)
    agent += std::string(" libcurl/") + info->version;
  return agent;
}

}  // namespace crashpad
