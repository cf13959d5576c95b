/*
 * Formats the process's descriptor limits and open count as one line and stores it as an
 * annotation; a value that cannot be read becomes "?".
 */
#include "crashreport/file_limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include "crashreport/crashpad_info.h"

namespace crashpad {
namespace {

std::string limitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

// Descriptors open in this process, the one reading the folder not counted.
long openDescriptorsOrMinusOne() {
  DIR* folder = opendir("/proc/self/fd");
  // Opening the folder takes a descriptor itself, so at the soft limit this fails and the text
  // says open=?.
  if (folder == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  // With 0, 1 and 2 open, the folder also lists its own descriptor, 3: count is 4, the result 3.
  return count - 1;
}

}  // namespace

std::string FileLimitsText() {
  rlimit limit{};
  const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
  const long open = openDescriptorsOrMinusOne();
  return "soft=" + (known ? limitText(limit.rlim_cur) : std::string("?")) +
         " hard=" + (known ? limitText(limit.rlim_max) : std::string("?")) +
         " open=" + (open >= 0 ? std::to_string(open) : std::string("?"));
}

bool RecordFileLimitsAnnotation() {
  return CrashpadInfo::instance()->setSimpleAnnotation(kFileLimitsAnnotation, FileLimitsText());
}

}  // namespace crashpad
