// The crash handler's command line (given by whichever client starts it)
// through the handler's option parse: lines of the input are the
// arguments. The parse must end without a fault, keep its promises on the
// options record, and leave the next parse unaffected.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crashhandler/handler/handler_main_internal.h"
#include "crashreport/logging.h"

namespace {

bool dropLine(crashpad::LogSeverity, const char*, int, size_t, const std::string&) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  crashpad::SetLogMessageHandler(dropLine);
  std::vector<std::string> args{"handler"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  crashpad::internal::HandlerOptions options;
  int operands = 0;
  // --help and the usage hints write to standard error.
  const int savedStderr = dup(STDERR_FILENO);
  dup2(devNull, STDERR_FILENO);
  const crashpad::internal::ParseResult result = crashpad::internal::ParseHandlerOptions(
      static_cast<int>(args.size()), argv.data(), &options, &operands);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);

  if (operands < 0 || operands > static_cast<int>(args.size()) - 1) std::abort();
  if (options.handshake_fd < -1) std::abort();
  for (const auto* map :
       {&options.annotations, &options.attachments, &options.monitor_self_annotations})
    for (const auto& [key, value] : *map)
      if (key.find('=') != std::string::npos) std::abort();
  if (result == crashpad::internal::ParseResult::kContinue) {
    std::vector<std::string> monitor = crashpad::internal::MonitorSelfArguments(options);
    if (monitor.size() < options.monitor_self_arguments.size() + 1) std::abort();
  }
  // A fresh parse of nothing gives the defaults whatever came before.
  crashpad::internal::HandlerOptions fresh;
  int none = 0;
  char program[] = "handler";
  char* empty[] = {program, nullptr};
  if (crashpad::internal::ParseHandlerOptions(1, empty, &fresh, &none) !=
          crashpad::internal::ParseResult::kContinue ||
      none != 0 || fresh.handshake_fd != -1 || !fresh.annotations.empty())
    std::abort();
  return 0;
}
