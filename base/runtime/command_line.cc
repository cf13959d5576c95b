/*
 * Builds, joins and filters command lines. CommandLine owns copies of its texts and quotes them
 * only when toString is called, while the free functions work directly on the caller's argument
 * vector. Templates hold the logic shared by the narrow and wide forms, and the public overloads
 * merely select the character type. Removal rearranges the caller's pointers in place and neither
 * copies nor frees a text.
 */
#include "base/runtime/command_line.h"

#include <cstring>
#include <cwchar>
#include <utility>

namespace ZVT {
namespace {

// One piece of a joined command line, followed by its separating blank.
void appendQuoted(std::string& out, const std::string& piece) {
  StringSlice text(piece);
  const uint64_t first = text.findFirstNot(' ');
  // An empty or all-blank piece adds only its separator, so it shows up as an extra blank between
  // its neighbours.
  if (first == StringSlice::npos) {
    out.push_back(' ');
    return;
  }
  // For "  a b " the first non-blank is at 2 and the last at 4, which gives a length of 3.
  text = text.substr(first, text.findLastNot(' ') + 1 - first);
  const bool quote = text.find(' ') != StringSlice::npos;
  if (quote) out.push_back('"');
  for (char c : text) {
    // The piece say "hi" comes out as "say \"hi\"".
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  out.push_back(' ');
}

template <class Char>
bool isPlain(const Char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, a byte such as 0xE9 is negative and turns into a huge unsigned value,
    // so the upper bound rejects it too.
    const auto unit = static_cast<unsigned long>(text[i]);
    if (unit <= 0x20 || unit >= 0x80) return false;
  }
  return true;
}

template <class Char>
std::basic_string<Char> join(int argc, const Char* const* argv, int first) {
  std::basic_string<Char> out;
  if (argv == nullptr) return out;
  const int start = first < 0 ? 0 : first;
  for (int i = start; i < argc; ++i) {
    // The blank depends on the position, not on the text so far, so a null entry between "a" and
    // "b" leaves two blanks.
    if (i != start) out.push_back(Char(' '));
    if (argv[i] != nullptr) out.append(argv[i]);
  }
  return out;
}

size_t textLength(const char* text) { return std::strlen(text); }
size_t textLength(const wchar_t* text) { return std::wcslen(text); }
int compareText(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
int compareText(const wchar_t* a, const wchar_t* b, size_t n) { return std::wcsncmp(a, b, n); }

// Compacts the vector in one pass, with `kept` as the next place to write. For {"p", "-x1", "b",
// "-x2"} and the prefix "-x", it leaves "p" and "b", sets argc to 2 and returns "-x2".
template <class Char>
Char* removeWithPrefix(int& argc, Char** argv, const Char* prefix, size_t n) {
  if (prefix == nullptr || prefix[0] == Char(0) || argc <= 0 || argv == nullptr) return nullptr;
  // With n = 0 no characters are compared, so every non-null argument matches.
  size_t compared = textLength(prefix);
  if (n < compared) compared = n;
  Char* lastRemoved = nullptr;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    Char* argument = argv[i];
    if (argument != nullptr && compareText(argument, prefix, compared) == 0) {
      lastRemoved = argument;
    } else {
      // `kept` never passes i, so no unread entry is overwritten. Null entries are kept as well.
      argv[kept++] = argument;
    }
  }
  if (lastRemoved == nullptr) return nullptr;
  argc = kept;
  // At least one entry was removed, so this index lies inside the old vector.
  argv[kept] = nullptr;
  return lastRemoved;
}

}  // namespace

CommandLine::CommandLine(int argc, const char* const* argv) {
  // Returning here also keeps argc - 1 below from going negative and becoming a huge size.
  if (argc < 1 || argv == nullptr) return;
  if (argv[0] != nullptr) program_ = argv[0];
  arguments_.reserve(static_cast<size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

CommandLine::CommandLine(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

std::string CommandLine::toString(bool withProgram) const {
  std::string out;
  if (withProgram) appendQuoted(out, program_);
  for (const std::string& argument : arguments_) appendQuoted(out, argument);
  // Each piece ends with a blank, so the last one is dropped; the text is empty only when there
  // were no pieces.
  if (!out.empty()) out.pop_back();
  return out;
}

bool CommandLine::setArgument(size_t index, std::string text) {
  if (index >= arguments_.size()) return false;
  arguments_[index] = std::move(text);
  return true;
}

void CommandLine::addArgument(std::string text) { arguments_.push_back(std::move(text)); }

void CommandLine::addArguments(const CommandLine& other) {
  // Copied first: `other` may be this command line.
  std::vector<std::string> copies = other.arguments_;
  for (std::string& argument : copies) arguments_.push_back(std::move(argument));
}

void CommandLine::addOption(std::string name, std::string value) {
  arguments_.push_back(std::move(name));
  arguments_.push_back(std::move(value));
}

void CommandLine::addOptionIfValue(std::string name, std::string value) {
  // An empty value drops the name too, so no option is left without its value.
  if (!value.empty()) addOption(std::move(name), std::move(value));
}

void CommandLine::clearArguments() { arguments_.clear(); }

bool isPlainArgument(const char* text, size_t length) { return isPlain(text, length); }
bool isPlainArgument(const wchar_t* text, size_t length) { return isPlain(text, length); }

std::string joinArguments(int argc, const char* const* argv, int first) {
  return join(argc, argv, first);
}
std::wstring joinArguments(int argc, const wchar_t* const* argv, int first) {
  return join(argc, argv, first);
}

char* removeArgumentsWithPrefix(int& argc, char** argv, const char* prefix, size_t n) {
  return removeWithPrefix(argc, argv, prefix, n);
}
wchar_t* removeArgumentsWithPrefix(int& argc, wchar_t** argv, const wchar_t* prefix, size_t n) {
  return removeWithPrefix(argc, argv, prefix, n);
}

}  // namespace ZVT
