// Reads any bytes as the installer's command line, one argument per piece
// between NUL bytes or line feeds, through its argument domain. Since no
// value starts with "-", no option is ever taken as a value: the pairs are
// exactly the options followed by a non-option, "-restarted" and "-stderr"
// excepted, and each name holds the value of its last such pair. Each value
// found is an argument of the input, and the process's domain (the same
// arguments behind a program path) is the same.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "installer/argument_domain.h"

namespace {

bool isOption(const std::string& argument) { return !argument.empty() && argument[0] == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n')
      arguments.emplace_back();
    else
      arguments.back().push_back(c);
  }

  std::map<std::string, std::string, std::less<>> expected;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (!isOption(name) || name.size() == 1 || name == "-restarted" || name == "-stderr") continue;
    if (isOption(arguments[i + 1])) continue;
    expected[name.substr(1)] = arguments[i + 1];
  }

  const ArgumentDomain domain(arguments);
  if (domain.values() != expected) __builtin_trap();
  if (domain.empty() != expected.empty()) __builtin_trap();
  for (const auto& [name, value] : domain.values()) {
    if (isOption(value)) __builtin_trap();
    bool given = false;
    for (size_t i = 0; i + 1 < arguments.size() && !given; ++i)
      given = arguments[i] == "-" + name && arguments[i + 1] == value;
    if (!given) __builtin_trap();
    if (domain.value(name) != value) __builtin_trap();
  }

  std::vector<const char*> argv = {"/opt/Zorvat/ZorvatVantryInstaller"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  ArgumentDomain::setProcessArguments(static_cast<int>(argv.size() - 1), argv.data());
  if (ArgumentDomain::process().values() != expected) __builtin_trap();
  if (ArgumentDomain::processArguments().size() != arguments.size() + 1) __builtin_trap();
  return 0;
}
