// Helpers of the task tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/runtime/time.h"

namespace ZVT::test {

// Polls `done` every millisecond or two for up to `seconds`; whether it
// came true.
template <typename F>
bool waitFor(F done, double seconds = 10) {
  const double end = ZVT::Time::now() + seconds;
  while (!done()) {
    if (ZVT::Time::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system names of this process's threads (/proc/self/task/*/comm); a
// thread that ends meanwhile may be missing or give an empty name.
inline std::vector<std::string> systemThreadNames() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace ZVT::test
