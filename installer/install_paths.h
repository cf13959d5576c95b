// Path helpers shared by the installer's units.
#pragma once

#include <string>

#include "platform/files/file_open.h"

namespace installer_paths {

// Whether anything, a link included, is at the path (no link followed).
inline bool itemExists(const std::string& path) {
  ZVT::platform::FileInfo info;
  return ZVT::platform::describePath(path.c_str(), &info) == 0;
}

// `path` without its trailing '/' characters; the root stays "/".
inline std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// `folder` + "/" + `name`, without a second '/' when the folder ends with
// one; an empty folder gives the name alone.
inline std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace installer_paths
