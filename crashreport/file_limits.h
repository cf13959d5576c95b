// The "file-limits" annotation: the handler's limit of open files and how
// many it has open, recorded in its own crash-report info record before each
// pending report is processed, so that a handler that fails or crashes for
// want of descriptors carries the reason in its own report.
#pragma once

#include <string>

namespace crashpad {

inline constexpr char kFileLimitsAnnotation[] = "file-limits";

// "soft=S hard=H open=N": RLIMIT_NOFILE's soft and hard limits ("unlimited"
// for no limit, "?" when unknown) and the count of open descriptors ("?"
// when /proc/self/fd cannot be read).
std::string FileLimitsText();

// Stores FileLimitsText under "file-limits" in this process's record; false
// when the record has no room for it.
bool RecordFileLimitsAnnotation();

}  // namespace crashpad
