#include "analytics/mem_prof_storage.h"

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/runtime/string_slice.h"
#include "base/runtime/time.h"
#include "platform/files/file_open.h"

namespace ZVT {

std::optional<int32_t> parseProcessFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() < kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = rest.substr(0, rest.size() - kSuffix.size());
  uint64_t value = 0;
  if (!parseUnsignedInteger(StringSlice(digits.data(), digits.size()), 10, value))
    return std::nullopt;
  if (value > 2147483647u) return std::nullopt;
  // Formatted again, the number must give exactly the digits: this refuses
  // signs, blanks and leading zeros whatever the parser lets through.
  char text[16];
  const auto written = std::to_chars(text, text + sizeof(text), value);
  if (std::string_view(text, static_cast<size_t>(written.ptr - text)) != digits)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string getMemProfLockFileName(std::string_view environmentPrefix, int32_t id) {
  std::string name(environmentPrefix);
  name += kMemProfLockFilePrefix;
  name += std::to_string(id);
  name += ".json";
  return name;
}

void createMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id) {
  const std::string path = directory + "/" + getMemProfLockFileName(environmentPrefix, id);
  // Exclusive creation is the existence test: whatever holds the name stays.
  std::FILE* file = platform::createFileExclusive(path.c_str());
  if (file == nullptr) return;
  const uint64_t millis = static_cast<uint64_t>(Time::nowUnixMilliseconds());
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * i));
  const bool written = std::fwrite(bytes, 1, sizeof(bytes), file) == sizeof(bytes);
  // A short lock file would read as another time: better none at all.
  if ((std::fclose(file) != 0 || !written)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

bool removeMemProfLockFile(const std::string& directory, std::string_view environmentPrefix,
                           int32_t id) {
  std::error_code error;
  std::filesystem::remove(directory + "/" + getMemProfLockFileName(environmentPrefix, id), error);
  return !error;
}

}  // namespace ZVT
