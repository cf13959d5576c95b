// The main of the fuzz targets outside libFuzzer (the sanitizer test
// tree's seed program): its first argument names the target, which then
// runs once on each file named, and on each regular file of each folder
// named, in name order, as libFuzzer runs a corpus. Arguments that begin
// with "-" are libFuzzer's options and are skipped. Without any input it
// runs the empty one. Each input is handed over in a buffer of its own
// size, so that a read past its end is the sanitizer's to report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

bool runFile(const FuzzTarget& target, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
  const std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  target.testOneInput(data.get(), bytes.size());
  return true;
}

const FuzzTarget* findTarget(const char* name) {
  size_t count = 0;
  const FuzzTarget* targets = fuzzTargets(&count);
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(targets[i].name, name) == 0) return &targets[i];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET [INPUT...]\n", argv[0]);
    return 2;
  }
  const FuzzTarget* found = findTarget(argv[1]);
  if (found == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  const FuzzTarget& target = *found;
  // The target sees its inputs as its own program would: the target's
  // name stands where the program's name was.
  --argc;
  ++argv;
  if (target.initialize != nullptr) target.initialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.empty() || argument[0] == '-') continue;
    std::error_code ec;
    if (!fs::is_directory(argument, ec)) {
      inputs.emplace_back(argument);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argument, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argument.c_str(), ec.message().c_str());
      return 1;
    }
    if (files.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argument.c_str());
      return 1;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  if (inputs.empty()) {
    const uint8_t none = 0;
    target.testOneInput(&none, 0);
    std::fprintf(stderr, "ran the empty input\n");
    return 0;
  }
  for (const fs::path& input : inputs)
    if (!runFile(target, input)) return 1;
  std::fprintf(stderr, "ran %zu inputs\n", inputs.size());
  return 0;
}
