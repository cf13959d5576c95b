/*
 * Composes the short texts a command-line program shows after a wrong call or below its usage
 * text. Each text is built as a plain string by one function, and a partner sends it to standard
 * error through a shared writer that flushes at once, so the wording can be had without capturing
 * a stream.
 */
#include "crashreport/usage.h"

#include <cstdio>
#include <cstring>

#include "crashreport/version.h"

namespace crashpad {
namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string ProgramName(const char* argv0) {
  if (argv0 == nullptr) return std::string();
  std::string path(argv0);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // A lone "/" is kept, since cutting after its slash would leave nothing; "/opt/tool//" is
  // trimmed to "/opt/tool" and gives "tool".
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string UsageHintText(const std::string& program_name, const char* message) {
  std::string text;
  if (message != nullptr && *message != '\0') text += program_name + ": " + message + "\n";
  text += program_name + ": Try '" + program_name + " --help' for more information.\n";
  return text;
}

void UsageHint(const std::string& program_name, const char* message) {
  writeStderr(UsageHintText(program_name, message));
}

std::string UsageTailText(const std::string& program_name) {
  return "\nReport bugs to the maintainers of " + program_name + ".\nCrash-report library " +
         kCrashReportLibraryVersion + ".\n";
}

void UsageTail(const std::string& program_name) { writeStderr(UsageTailText(program_name)); }

}  // namespace crashpad
