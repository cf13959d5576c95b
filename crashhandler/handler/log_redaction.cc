#include "crashhandler/handler/log_redaction.h"

#include <memory>
#include <vector>

#include "base/runtime/command_line.h"
#include "net/http/request/url_redaction.h"

namespace crashpad {

namespace {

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

std::string RedactAnnotation(std::string_view pair) {
  const size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::string(pair);
  const std::string_view key = pair.substr(0, equals);
  return std::string(pair.substr(0, equals + 1)) +
         std::string(RedactAnnotationValue(key, pair.substr(equals + 1)));
}

std::string RedactUrl(std::string_view url) {
  return ZVT::Http::redactUrlForLog(ZVT::StringSlice(url));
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
