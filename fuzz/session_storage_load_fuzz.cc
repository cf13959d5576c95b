// A local storage file's bytes, as another process (or damage) may leave
// them, through the store's load: whatever loads as string items is written
// back by a flush, and a second store loading that file holds the same
// items. A file that does not load leaves the store empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "analytics/local_storage.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Made on first use and never destroyed, so that the exit handler that
// removes it still has its name.
const std::string& folder() {
  static const std::string* const made = [] {
    auto* path =
        new std::string((std::filesystem::temp_directory_path() /
                         ("zvt-session-storage-fuzz-" + std::to_string(std::random_device{}())))
                            .string());
    std::filesystem::create_directories(*path);
    // The run leaves nothing behind in the temporary folder.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return path;
  }();
  return *made;
}

class FileStore : public ZVT::LocalStorage {
 public:
  std::string getFilePath() override { return folder() + "/store.json"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder() + "/store.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto first = std::make_shared<FileStore>();
  first->loadBlocking();
  const ZVT::LocalStorage::ItemMap items = first->getItems();
  if (first->getLoadState() != ZVT::LocalStorage::LoadState::Loaded) {
    check(items.empty());
    return 0;
  }
  check(first->flushBlocking() == ZVT::LocalStorage::FlushResult::Written);
  auto second = std::make_shared<FileStore>();
  second->loadBlocking();
  check(second->getLoadState() == ZVT::LocalStorage::LoadState::Loaded);
  check(second->getLoadResult() == "success");
  check(second->getItems() == items);
  return 0;
}
