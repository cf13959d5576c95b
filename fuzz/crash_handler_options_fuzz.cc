// A client's command line for the crash handler (one argument a line; a NUL
// also ends one, as it does in a real vector)
// through the option walks, the Sentry options and the text the log shows
// of it, with the invariants they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "crashhandler/vantry_crashpad_handler.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Writable copies of the arguments in a vector of exactly argc + 1 slots, so
// that a write past its end is caught.
struct Vector {
  explicit Vector(const std::vector<std::string>& args) : texts(args) {
    argc = static_cast<int>(texts.size());
    slots = std::make_unique<char*[]>(texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) slots[i] = texts[i].data();
    slots[texts.size()] = nullptr;
  }
  std::vector<std::string> texts;
  std::unique_ptr<char*[]> slots;
  int argc;
};

// The remaining arguments are the original ones, in order, minus some.
bool isSubsequence(const Vector& after, const std::vector<std::string>& before) {
  size_t j = 0;
  for (int i = 0; i < after.argc; ++i) {
    while (j < before.size() && before[j] != after.slots[i]) ++j;
    if (j == before.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size() && args.size() < 64;) {
    size_t end = input.find_first_of(std::string("\n\0", 2), start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<const char*> texts;
  for (const std::string& a : args) texts.push_back(a.c_str());
  const std::string logged = ZVT::commandLineForLog(static_cast<int>(texts.size()), texts.data());
  check(logged.size() >= args.size() - 1);

  for (const char* option : {"--crashCounter", "--channel", "--sentryUrl", "--"}) {
    Vector v(args);
    const std::string value = ZVT::takeArgumentValue(&v.argc, v.slots.get(), option, "default",
                                                     std::numeric_limits<size_t>::max());
    check(v.argc >= 0 && v.argc <= static_cast<int>(args.size()));
    check(v.slots[v.argc] == nullptr);
    check(isSubsequence(v, args));
    for (int i = 0; i < v.argc; ++i)
      check(std::strncmp(v.slots[i], option, std::strlen(option)) != 0);
    (void)ZVT::commandLineForLog(v.argc, v.slots.get());
  }

  Vector v(args);
  ZVT::SentryOptions options;
  ZVT::takeSentryOptions(&v.argc, v.slots.get(), &options);
  check(v.argc >= 0 && v.argc <= static_cast<int>(args.size()));
  check(v.slots[v.argc] == nullptr);
  for (int i = 0; i < v.argc; ++i) check(v.slots[i] != nullptr);
  (void)ZVT::commandLineForLog(v.argc, v.slots.get());
  return 0;
}
