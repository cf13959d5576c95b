#include "platform/files/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace ZVT::platform {

namespace {

// The kernel's own bound on one value (XATTR_SIZE_MAX).
constexpr size_t kMaxValueBytes = 65536;
// How often a value that keeps growing between the two calls is asked for.
constexpr int kAttempts = 4;

}  // namespace

std::optional<std::string> readExtendedAttribute(const std::string& path, const char* name) {
  if (name == nullptr) return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
    if (size <= 0 || static_cast<size_t>(size) > kMaxValueBytes) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew since the size was asked
    if (got <= 0) return std::nullopt;
    value.resize(static_cast<size_t>(got));
    return value;
  }
  return std::nullopt;
}

int writeExtendedAttribute(const std::string& path, const char* name, std::string_view value) {
  if (name == nullptr) return EINVAL;
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace ZVT::platform
