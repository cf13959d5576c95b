// The crash-report library's version, and the texts that name it: the
// `--version` output of its programs and the User-Agent of its uploads.
#pragma once

#include <string>

namespace crashpad {

inline constexpr char kCrashReportLibraryVersion[] = "1.0.0";

// "<program> (crash-report library) 1.0.0\n", with `program_name` as given.
std::string VersionText(const std::string& program_name);

// Writes VersionText to standard output.
void PrintVersion(const std::string& program_name);

// "crashreport/1.0.0 libcurl/<its version>".
std::string UserAgent();

}  // namespace crashpad
