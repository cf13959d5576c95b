#include "crashhandler/handler/log_redaction.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/runtime/command_line.h"

namespace crashpad {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` starts: after "scheme://", after a leading
// "//", else at 0. Text that only looks like a scheme ("host:8080/p",
// "user:pass@host") has no "//" after its colon and starts the authority.
size_t authorityStart(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isSchemeCharacter(url[i], i == 0)) ++i;
  if (i > 0 && url.substr(i, 3) == "://") return i + 3;
  if (url.substr(0, 2) == "//") return 2;
  return 0;
}

enum class ValueKind { kNone, kAnnotation, kUrl, kArgument };

ValueKind optionValueKind(std::string_view name) {
  for (std::string_view option : {"--annotation", "--monitor-self-annotation"})
    if (name == option) return ValueKind::kAnnotation;
  for (std::string_view option : {"--url", "--sentryUrl", "--baseUrl"})
    if (name == option) return ValueKind::kUrl;
  if (name == "--monitor-self-argument") return ValueKind::kArgument;
  return ValueKind::kNone;
}

// Walks a command line one argument at a time, knowing which option the
// next argument is the value of. The values of --monitor-self-argument are
// the second handler's own arguments and are shown as its command line
// would show them.
class CommandLineRedactor {
 public:
  explicit CommandLineRedactor(bool isSecondHandler = false) : isSecondHandler_(isSecondHandler) {}
  CommandLineRedactor(const CommandLineRedactor&) = delete;
  CommandLineRedactor& operator=(const CommandLineRedactor&) = delete;

  // The argument as the log shows it.
  std::string piece(std::string_view argument) {
    if (pending_ != ValueKind::kNone) {
      const ValueKind kind = pending_;
      pending_ = ValueKind::kNone;
      return value(kind, argument);
    }
    // Unwrapped in a loop, however deep the nesting, never by recursion.
    static constexpr std::string_view kArgumentPrefix = "--monitor-self-argument=";
    if (argument.starts_with(kArgumentPrefix)) {
      std::string shown;
      while (argument.starts_with(kArgumentPrefix)) {
        shown += kArgumentPrefix;
        argument.remove_prefix(kArgumentPrefix.size());
      }
      return shown + secondHandler().piece(argument);
    }
    const size_t equals = argument.find('=');
    if (equals == std::string_view::npos) {
      pending_ = optionValueKind(argument);
      return std::string(argument);
    }
    return std::string(argument.substr(0, equals + 1)) +
           value(optionValueKind(argument.substr(0, equals)), argument.substr(equals + 1));
  }

 private:
  CommandLineRedactor& secondHandler() {
    if (isSecondHandler_) return *this;
    if (!second_) second_ = std::make_unique<CommandLineRedactor>(true);
    return *second_;
  }

  std::string value(ValueKind kind, std::string_view text) {
    switch (kind) {
      case ValueKind::kAnnotation:
        return RedactAnnotation(text);
      case ValueKind::kUrl:
        return RedactUrl(text);
      case ValueKind::kArgument:
        return secondHandler().piece(text);
      case ValueKind::kNone:
        break;
    }
    return std::string(text);
  }

  const bool isSecondHandler_;
  ValueKind pending_ = ValueKind::kNone;
  std::unique_ptr<CommandLineRedactor> second_;
};

}  // namespace

bool IsSecretAnnotationKey(std::string_view key) {
  std::string lower;
  lower.reserve(key.size());
  for (char c : key) lower += lowerAscii(c);
  for (std::string_view word :
       {"token", "password", "passwd", "secret", "key", "auth", "cookie", "credential", "ticket"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string_view RedactAnnotationValue(std::string_view key, std::string_view value) {
  return IsSecretAnnotationKey(key) ? std::string_view(kRedacted) : value;
}

std::string RedactAnnotation(std::string_view pair) {
  const size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::string(pair);
  const std::string_view key = pair.substr(0, equals);
  return std::string(pair.substr(0, equals + 1)) +
         std::string(RedactAnnotationValue(key, pair.substr(equals + 1)));
}

std::string RedactUrl(std::string_view url) {
  const size_t start = authorityStart(url);
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  std::string shown(url.substr(0, start));
  if (at != std::string_view::npos) {
    shown += kRedacted;
    shown += url.substr(start + at, end - start - at);
  } else {
    shown += url.substr(start, end - start);
  }
  const std::string_view rest = url.substr(end);
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) return shown + std::string(rest);
  return shown + std::string(rest.substr(0, query + 1)) + kRedacted;
}

std::string RedactCommandLine(int argc, const char* const* argv) {
  CommandLineRedactor redactor;
  std::vector<std::string> pieces;
  for (int i = 0; argv != nullptr && i < argc; ++i)
    pieces.push_back(redactor.piece(argv[i] != nullptr ? argv[i] : ""));
  std::vector<const char*> texts;
  texts.reserve(pieces.size());
  for (const std::string& piece : pieces) texts.push_back(piece.c_str());
  return ZVT::joinArguments(static_cast<int>(texts.size()), texts.data(), 0);
}

}  // namespace crashpad
