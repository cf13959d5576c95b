// Small file and path functions over the file-system layer and the C file
// functions: opening files in the system's fixed modes, whole-file reading
// and writing, lexical path functions and the test for names that other
// platforms reserve for devices.
//
// The open functions return the C library's FILE handle, or null with errno
// set. The path functions are lexical (they never touch the file system)
// unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "base/data/file_system.h"

namespace ZVT {

// --- Opening -----------------------------------------------------------------

// "rb".
std::FILE* openFileForRead(const std::string& path);
std::FILE* openFileForRead(const char* path);
std::FILE* openFileForRead(const FileSystem::Path& path);
// "wb": created or truncated.
std::FILE* openFileForWrite(const std::string& path);
std::FILE* openFileForWrite(const char* path);
std::FILE* openFileForWrite(const FileSystem::Path& path);
// "ab".
std::FILE* openFileForAppend(const std::string& path);
std::FILE* openFileForAppend(const char* path);
std::FILE* openFileForAppend(const FileSystem::Path& path);
// "r+b": an existing file, read and written.
std::FILE* openFileForUpdate(const FileSystem::Path& path);
// A new file for writing ("wbx"): fails with EEXIST when anything exists at
// the path, a symbolic link included (it is not followed). The file is
// created owner-only (0600), so that a name in a shared folder gives no one
// else its content.
std::FILE* createFileExclusive(const FileSystem::Path& path);

// FileSystem::remove in its error-code form: true when a file was removed;
// a missing file is no error.
bool removeFile(const FileSystem::Path& path, FileSystem::ErrorCode& ec);

// --- Whole files -------------------------------------------------------------

// The bytes of an existing regular file; nothing for a missing, non-regular
// or unreadable file. Never throws for those.
std::optional<std::string> tryReadFile(const FileSystem::Path& path);
// The same for a zero-terminated text; a text of 50,000 characters or more
// is taken as the empty path (and so yields nothing).
std::optional<std::string> tryReadFile(const char* path);
// tryReadFile, throwing std::runtime_error "Could not read content for file
// '<path>'. Error: <errno>, msg: '<message>'" when it yields nothing.
std::string readFile(const FileSystem::Path& path);
std::string readFile(const char* path);

// Replaces the file's content with the bytes (created or truncated). True
// only when every byte reached the file: the stream opened, and writing,
// flushing and closing it all succeeded.
bool writeFile(const FileSystem::Path& path, const void* data, size_t length);
// writeFile, throwing std::runtime_error "Could not write to '<path>'" when
// it fails.
void writeFileOrThrow(const FileSystem::Path& path, const void* data, size_t length);
// False only when the file exists, has the content's length and holds
// exactly its bytes.
bool isFileContentDifferent(const FileSystem::Path& path, const std::string& content);
// Writes (writeFileOrThrow) only when isFileContentDifferent; returns
// whether it wrote.
bool writeFileIfChanged(const FileSystem::Path& path, const std::string& content);

// --- Paths -------------------------------------------------------------------

FileSystem::Path toPath(const std::string& text);
// The last element of the text read as a path ("." after a trailing "/").
std::string fileNameOf(const char* text, size_t length);
bool hasParentPath(const FileSystem::Path& path);
// The text decoded as UTF-8. Throws boost::filesystem's conversion error
// (a std::system_error kin) for bytes that are not UTF-8.
std::wstring toWidePath(const std::string& text);

// The lexically normal form without trailing "." and ".." elements (while
// more than one element is left) and without a trailing "/": "a/b/./"
// gives "a/b", ".." stays "..", "/" gives the empty path.
FileSystem::Path normalizePath(const FileSystem::Path& path);
// Rebuilds the path from its elements without any "." or ".." element.
void stripDotElements(FileSystem::Path& path);

// What is left of `path` below `base`, both normalised (normalizePath), as
// an absolute path of the remaining elements: "/a/b/c" below "/a/b" is
// "/c". The base must match whole leading elements ("/a/bc" is not below
// "/a/b"). The path itself when the normalised base is empty; the empty
// path when it is not below the base or equals it.
FileSystem::Path relativePath(const FileSystem::Path& path, const FileSystem::Path& base);
// As relativePath, elements compared ASCII case-insensitively; the result
// keeps the path's own case.
FileSystem::Path relativePathInsensitive(const FileSystem::Path& path,
                                         const FileSystem::Path& base);

// Whether the lexically normal path lies at or below the lexically normal
// base, element by element and case-sensitively. A final "." of the base is
// ignored. False when exactly one of them is absolute, and false for a path
// that leaves the base through ".." ("../x" is not within ".").
bool isPathWithin(const FileSystem::Path& path, const FileSystem::Path& base);
// False when the lexically normal form begins with "..".
bool isPathContained(const FileSystem::Path& path);

// Reads the file system: the canonical form (links resolved) of the longest
// existing leading part of the path, made absolute against `base` (the
// working directory when not given), followed by the lexically normal rest.
// The file-system layer's errors pass through as its exceptions.
FileSystem::Path weaklyCanonical(const FileSystem::Path& path, const FileSystem::Path& base);
FileSystem::Path weaklyCanonical(const FileSystem::Path& path);

// Whether the name, cut at its first "." and without trailing spaces, is a
// device name that other platforms reserve: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM or LPT followed by one decimal digit or by the superscript
// one, two or three; ASCII case-insensitive.
bool isReservedDeviceName(const char* text, size_t length);

}  // namespace ZVT
