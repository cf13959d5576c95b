// Process command lines: joining and filtering the raw argument vector that
// main receives (narrow and wide forms), and ZVT::CommandLine, a program name
// with an argument list that can be built piece by piece and turned into one
// quoted text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/runtime/string_slice.h"

namespace ZVT {

class CommandLine {
 public:
  // program = argv[0], arguments = argv[1] to argv[argc − 1]. With argc < 1
  // or a null argv both stay empty; null entries are read as empty texts.
  CommandLine(int argc, const char* const* argv);
  CommandLine(std::string program, std::vector<std::string> arguments);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // The arguments (with `withProgram`, the program first) as one text: each
  // piece trimmed of blanks, put between double quotes when it holds a blank,
  // with a backslash before each of its double quotes, the pieces separated
  // by single blanks. Backslashes are not escaped.
  std::string toString(bool withProgram = false) const;

  // Replaces the argument at `index`; false (nothing changed) when there is
  // no such argument.
  bool setArgument(size_t index, std::string text);
  void addArgument(std::string text);
  // Appends copies of the other's arguments (not its program).
  void addArguments(const CommandLine& other);
  // Appends `name` and `value` as two arguments.
  void addOption(std::string name, std::string value);
  // As addOption, only when `value` is not empty.
  void addOptionIfValue(std::string name, std::string value);
  void clearArguments();

 private:
  std::string program_;
  std::vector<std::string> arguments_;
};

// True when every byte (code unit) is above 0x20 and below 0x80: no blank, no
// control character, nothing outside ASCII. True for the empty text.
bool isPlainArgument(const char* text, size_t length);
bool isPlainArgument(const wchar_t* text, size_t length);

// argv[first] to argv[argc − 1] joined with single blanks, unquoted; empty
// when first ≥ argc. A negative `first` starts at argv[0].
std::string joinArguments(int argc, const char* const* argv, int first);
std::wstring joinArguments(int argc, const wchar_t* const* argv, int first);

// Removes, keeping the order of the rest, every argument whose first
// min(length of prefix, n) characters equal those of `prefix` (n = -1, the
// default, compares the whole prefix). When anything was removed, argc
// becomes the number kept, argv[argc] is set to null and the last removed
// argument is returned. Null, with nothing changed, when nothing matched,
// the prefix is null or empty, argc < 1 or argv is null.
char* removeArgumentsWithPrefix(int& argc, char** argv, const char* prefix,
                                size_t n = static_cast<size_t>(-1));
wchar_t* removeArgumentsWithPrefix(int& argc, wchar_t** argv, const wchar_t* prefix,
                                   size_t n = static_cast<size_t>(-1));

}  // namespace ZVT
