// Reads any bytes as the installer's status file: readLast may not crash,
// and whatever it reads back has a known status and a one-line message. The
// same bytes written as a message come back with only their line and field
// breaks turned into spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/runtime/system_util.h"
#include "installer/status_file.h"

namespace {

StatusFileManager* manager = nullptr;
std::string* folder = nullptr;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zvt-status-line-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  folder = new std::string(pattern);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  });
  const std::string& root = *folder;
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  manager = new StatusFileManager(StatusFileManager::kPlayerFolder);
  std::string error;
  if (!manager->start(&error)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  writeFile(manager->filePath(), text);
  std::string error;
  StatusFileManager::Record record = manager->readLast(&error);
  if (!error.empty()) __builtin_trap();
  const int32_t status = static_cast<int32_t>(record.status);
  if (status < 0 || status > 2) __builtin_trap();
  if (record.message.find_first_of("\r\n") != std::string::npos) __builtin_trap();

  writeFile(manager->filePath(), StatusFileManager::formatLine(InstallerStatus::Success, text));
  record = manager->readLast(&error);
  std::string expected = text;
  for (char& c : expected)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  if (record.status != InstallerStatus::Success || record.message != expected ||
      record.pid != ZVT::SystemUtil::getProcessId())
    __builtin_trap();
  return 0;
}
