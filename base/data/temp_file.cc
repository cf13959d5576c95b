/*
 * Joins a folder and a name with one slash, not doubling one the folder ends with.
 */
#include "base/data/temp_file.h"

namespace ZVT {

std::string joinPathComponent(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  if (directory.back() == '/') return directory + name;
  return directory + '/' + name;
}

}  // namespace ZVT
