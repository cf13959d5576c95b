// Extended attributes of files: where a download's origin is kept
// ("user.xdg.origin.url", which browsers and file managers write).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ZVT::platform {

// The value of the attribute `name` of the file at `path` (a symbolic link
// followed). None when the attribute is missing or empty, when the file
// system keeps none, or when it cannot be read; a value that grows while it
// is read is read again.
std::optional<std::string> readExtendedAttribute(const std::string& path, const char* name);

// Sets the attribute `name` of the file at `path` (a symbolic link followed)
// to `value`, creating or replacing it. 0, or the errno (ENOTSUP when the
// file system keeps no such attributes).
int writeExtendedAttribute(const std::string& path, const char* name, std::string_view value);

}  // namespace ZVT::platform
