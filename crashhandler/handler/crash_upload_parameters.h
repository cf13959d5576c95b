// The text fields of a crash upload and the two places an upload goes.
#pragma once

#include <map>
#include <string>

namespace crashpad {

// Field name to value, ordered by the names' bytes.
using CrashUploadParameters = std::map<std::string, std::string>;

enum CrashUploadDestination : int {
  // The crash-collection endpoint of --url, "Backtrace" in the logs.
  kCrashUploadDestinationBacktrace = 0,
  kCrashUploadDestinationSentry = 1,
};

}  // namespace crashpad
