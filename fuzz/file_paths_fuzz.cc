// Outside path texts (archive entry names, paths from settings) through the
// lexical path functions. The input is a path and a base, split at the first
// zero byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/data/file_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(text, 0, size);
  const size_t pathLength =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
  const ZVT::FileSystem::Path path(text, pathLength);
  const ZVT::FileSystem::Path base =
      zero ? ZVT::FileSystem::Path(text + pathLength + 1, size - pathLength - 1)
           : ZVT::FileSystem::Path();

  const ZVT::FileSystem::Path normal = ZVT::normalizePath(path);
  if (!normal.empty() && normal.native().size() > 1 && normal.native().back() == '/')
    __builtin_trap();
  const ZVT::FileSystem::Path normalBase = ZVT::normalizePath(base);
  for (bool insensitive : {false, true}) {
    const ZVT::FileSystem::Path rest =
        insensitive ? ZVT::relativePathInsensitive(path, base) : ZVT::relativePath(path, base);
    // Below a non-empty base, what is left is empty or absolute.
    if (!normalBase.empty() && !rest.empty() && rest.native()[0] != '/') __builtin_trap();
  }
  (void)ZVT::isPathWithin(path, base);
  (void)ZVT::isPathContained(path);
  ZVT::FileSystem::Path stripped = path;
  ZVT::stripDotElements(stripped);
  for (const auto& element : stripped) {
    if (element.native() == "." || element.native() == "..") __builtin_trap();
  }
  (void)ZVT::isReservedDeviceName(text, pathLength);
  (void)ZVT::fileNameOf(text, pathLength);
  (void)ZVT::hasParentPath(path);
  return 0;
}
