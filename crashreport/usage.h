// The command-line helpers of the crash-report library's programs: the
// program name for messages, the short hint after a wrong command line and
// the tail printed after a program's own usage text. All write to standard
// error.
#pragma once

#include <string>

namespace crashpad {

// The last path component of `argv0` ("" stays "").
std::string ProgramName(const char* argv0);

// Without a message: "<program>: Try '<program> --help' for more
// information.\n". With one: "<program>: <message>\n" first.
std::string UsageHintText(const std::string& program_name, const char* message);
void UsageHint(const std::string& program_name, const char* message);

// "\nReport bugs to the maintainers of <program>.\n" with the library's
// version on a line of its own.
std::string UsageTailText(const std::string& program_name);
void UsageTail(const std::string& program_name);

}  // namespace crashpad
