#include "installer/argument_domain.h"

#include <mutex>

namespace {

// Options that never take a value, whatever follows them.
bool standsAlone(std::string_view argument) {
  return argument == "-restarted" || argument == "-stderr";
}

bool isOption(std::string_view argument) { return !argument.empty() && argument.front() == '-'; }

struct ProcessState {
  std::mutex mutex;
  std::vector<std::string> arguments;
  ArgumentDomain domain;
};

ProcessState& processState() {
  static ProcessState* state = new ProcessState;  // read up to the process's end
  return *state;
}

}  // namespace

ArgumentDomain::ArgumentDomain(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!isOption(argument) || argument.size() == 1 || standsAlone(argument)) continue;
    if (i + 1 == arguments.size() || isOption(arguments[i + 1])) continue;
    values_.insert_or_assign(argument.substr(1), arguments[i + 1]);
    ++i;  // the value is taken; it names nothing itself
  }
}

std::optional<std::string> ArgumentDomain::value(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ArgumentDomain::setProcessArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    arguments.emplace_back(argv[i]);
  ArgumentDomain domain(arguments.size() > 1
                            ? std::vector<std::string>(arguments.begin() + 1, arguments.end())
                            : std::vector<std::string>());
  ProcessState& state = processState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.arguments = std::move(arguments);
  state.domain = std::move(domain);
}

const std::vector<std::string>& ArgumentDomain::processArguments() {
  // Set once at start, before anything reads it; the lock only orders that
  // first write with the readers.
  ProcessState& state = processState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.arguments;
}

const ArgumentDomain& ArgumentDomain::process() {
  ProcessState& state = processState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.domain;
}
