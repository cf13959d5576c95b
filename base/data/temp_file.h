// Creation of the buffers' temporary files.
#pragma once

#include <cstdio>
#include <string>

namespace ZVT {

// Creates `path` as a new file that only its owner may read and write
// (0600) and opens it for writing as a stdio stream (mode "wb"). Never opens
// a file that is already there, and never follows a symbolic link at the
// path (a link there, dangling or not, counts as there): null with errno
// EEXIST then, or the open's own errno.
FILE* createPrivateFile(const std::string& path);

// `directory` + `name` as a path component: a '/' goes between them unless
// the directory ends with one; an empty directory gives the name alone.
std::string joinPathComponent(const std::string& directory, const std::string& name);

}  // namespace ZVT
