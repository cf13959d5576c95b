// Naming of the buffers' temporary files. They are created with
// createFileExclusive (base/data/file_util.h): new, 0600, never through a
// link.
#pragma once

#include <string>

namespace ZVT {

// `directory` + `name` as a path component: a '/' goes between them unless
// the directory ends with one; an empty directory gives the name alone, and
// an empty name the directory alone.
std::string joinPathComponent(const std::string& directory, const std::string& name);

}  // namespace ZVT
