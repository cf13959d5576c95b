// Finding the previous sessions among 10,000 session files of processes
// that no longer run, in one folder:
//   SessionDiscovery/ours: discoverMemProfSessions with plain naming (the folder listed
//              with the file times, every name parsed by the canonical
//              rule, the stale-temporary sweep's own listing included),
//   against a bare readdir loop that takes the digits of each matching
//   name with strtoul into a hash set: what a caller would write without
//   the lock, legacy and temporary rules.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include "analytics/mem_prof_storage.h"
#include "bench/bench_process_util.h"

namespace {

constexpr int kFiles = 10000;

// The files live in memory where it can, so that the disk's write-back
// does not land on one side; removed when the program ends.
struct SessionFolder {
  std::string path = zvt_bench::memoryFolder("zvt-session-discovery");
  SessionFolder() {
    for (int i = 1; i <= kFiles; ++i)
      std::ofstream(path + "/memProfStorageVantry" + std::to_string(100000 + i) + ".json") << "{}";
  }
  ~SessionFolder() { zvt_bench::removeFolder(path); }
};

const std::string& sessionFolder() {
  static const SessionFolder folder;
  return folder.path;
}

void Discovery(benchmark::State& state) {
  const std::string& folder = sessionFolder();
  for (auto _ : state) {
    std::unordered_set<int32_t> locks;
    auto found = ZVT::discoverMemProfSessions(folder, "", false, {}, 0, locks);
    if (found.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(Discovery)->Name("SessionDiscovery/ours")->Unit(benchmark::kMillisecond);

void Reference(benchmark::State& state) {
  const std::string& folder = sessionFolder();
  constexpr char kPrefix[] = "memProfStorageVantry";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  for (auto _ : state) {
    std::unordered_set<int32_t> found;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = readdir(dir)) {
      const size_t length = std::strlen(entry->d_name);
      if (length < kPrefixLength + 5 || std::strncmp(entry->d_name, kPrefix, kPrefixLength) != 0 ||
          std::strcmp(entry->d_name + length - 5, ".json") != 0)
        continue;
      char* end = nullptr;
      const unsigned long id = std::strtoul(entry->d_name + kPrefixLength, &end, 10);
      if (end == entry->d_name + length - 5) found.insert(static_cast<int32_t>(id));
    }
    closedir(dir);
    if (found.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(Reference)->Name("SessionDiscovery/ref_readdir_strtoul")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
