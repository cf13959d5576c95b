/*
 * Opens files in fixed binary modes, reads and writes whole files, and compares and reshapes
 * paths. Reading goes through tryReadFile, which the throwing readers and the content comparison
 * build on; writing goes through writeFile in the same way, and writeFileIfChanged joins the two.
 * The path functions mostly work on lexically normal forms and walk them element by element, so
 * that a partial name never matches. Only weaklyCanonical among them consults the disk.
 */
#include "base/data/file_util.h"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <utility>

#include "base/flags/format.h"
#include "base/runtime/string_slice.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"

namespace ZVT {

using FileSystem::ErrorCode;
using FileSystem::Path;

// --- Opening -----------------------------------------------------------------

std::FILE* openFileForRead(const std::string& path) { return std::fopen(path.c_str(), "rb"); }
// The pointer goes straight to fopen, so it must be a zero-terminated text and not null.
std::FILE* openFileForRead(const char* path) { return std::fopen(path, "rb"); }
std::FILE* openFileForRead(const Path& path) { return std::fopen(path.c_str(), "rb"); }

std::FILE* openFileForWrite(const std::string& path) { return std::fopen(path.c_str(), "wb"); }
std::FILE* openFileForWrite(const char* path) { return std::fopen(path, "wb"); }
std::FILE* openFileForWrite(const Path& path) { return std::fopen(path.c_str(), "wb"); }

std::FILE* openFileForAppend(const std::string& path) { return std::fopen(path.c_str(), "ab"); }
std::FILE* openFileForAppend(const char* path) { return std::fopen(path, "ab"); }
std::FILE* openFileForAppend(const Path& path) { return std::fopen(path.c_str(), "ab"); }

// Keeps the existing content and does not create a missing file. C requires a flush or a
// repositioning between writing and reading on such a stream.
std::FILE* openFileForUpdate(const Path& path) { return std::fopen(path.c_str(), "r+b"); }

std::FILE* createFileExclusive(const Path& path) {
  return platform::createFileExclusive(path.c_str());
}

bool removeFile(const Path& path, ErrorCode& ec) { return FileSystem::remove(path, ec); }

// --- Whole files -------------------------------------------------------------

std::optional<std::string> tryReadFile(const Path& path) {
  ErrorCode ec;
  if (!FileSystem::exists(path, ec) || ec) return std::nullopt;
  // Turns away folders and pipes before they are opened; opening a pipe for reading could block
  // until a writer appears.
  if (!FileSystem::isRegularFile(path, ec) || ec) return std::nullopt;
  platform::WholeFile file = platform::readWholeFile(path.c_str(), SIZE_MAX);
  if (!file.ok()) return std::nullopt;
  // A member is not moved implicitly on return, so without std::move the whole content would be
  // copied.
  return std::move(file.content);
}

std::optional<std::string> tryReadFile(const char* path) {
  // A null pointer becomes the empty path, which does not exist, so the result is empty too.
  return tryReadFile(Path::fromText(path));
}

namespace {

[[noreturn]] void throwUnreadable(const char* path) {
  // Saved first, because building the message may itself change errno.
  const int error = errno;
  throwRuntimeError("Could not read content for file '%s'. Error: %d, msg: '%s'", path, error,
                    systemErrorMessage(error).c_str());
}

}  // namespace

std::string readFile(const Path& path) {
  std::optional<std::string> content = tryReadFile(path);
  if (!content) throwUnreadable(path.c_str());
  return std::move(*content);
}

std::string readFile(const char* path) {
  std::optional<std::string> content = tryReadFile(path);
  // Null must not reach the "%s" of the message.
  if (!content) throwUnreadable(path != nullptr ? path : "");
  return std::move(*content);
}

bool writeFile(const Path& path, const void* data, size_t length) {
  // Opening already discards the old content, so a later failure does not bring it back.
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  // With length 0 the data pointer is not used and may be null; the result is an empty file.
  if (length > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  // The stream buffers: a full disk shows only when the bytes are flushed
  // and the file is closed, so success is decided after both.
  out.flush();
  const bool written = !out.bad();
  out.close();
  // A failed close sets the fail bit, and fail() reports the bad bit as well.
  return written && !out.fail();
}

void writeFileOrThrow(const Path& path, const void* data, size_t length) {
  if (!writeFile(path, data, length)) throwRuntimeError("Could not write to '%s'", path.c_str());
}

// Goes from cheap to costly: existence, then size, and only for equal sizes the bytes. Errors
// count as different, so a caller goes on to write and meets the real failure there.
bool isFileContentDifferent(const Path& path, const std::string& content) {
  ErrorCode ec;
  if (!FileSystem::exists(path, ec) || ec) return true;
  const uint64_t size = FileSystem::fileSize(path, ec);
  if (ec || size != content.size()) return true;
  const std::optional<std::string> current = tryReadFile(path);
  return !current || *current != content;
}

bool writeFileIfChanged(const Path& path, const std::string& content) {
  // Skipping the write also leaves the modification time untouched.
  if (!isFileContentDifferent(path, content)) return false;
  writeFileOrThrow(path, content.data(), content.size());
  return true;
}

// --- Paths -------------------------------------------------------------------

Path toPath(const std::string& text) { return Path(text); }

std::string fileNameOf(const char* text, size_t length) {
  return Path(text, length).filename().string();
}

bool hasParentPath(const Path& path) { return path.has_parent_path(); }

std::wstring toWidePath(const std::string& text) {
  // The facet is static, and the reference count of 1 tells locales that they must not delete it.
  static const boost::filesystem::detail::utf8_codecvt_facet utf8(1);
  return Path(text).wstring(utf8);
}

namespace {

bool isDotElement(const boost::filesystem::path& element) {
  return element.native() == "." || element.native() == "..";
}

// Counts the root as an element: "/a" gives 2.
size_t elementCount(const Path& path) {
  size_t count = 0;
  for (auto it = path.begin(); it != path.end(); ++it) ++count;
  return count;
}

bool sameElement(const boost::filesystem::path& a, const boost::filesystem::path& b,
                 bool insensitive) {
  if (!insensitive) return a.native() == b.native();
  return StringSlice(a.native()).compareInsensitive(StringSlice(b.native())) == 0;
}

// Whole elements, never characters: "/a/bc" does not lie below "/a/b".
Path relativePathOf(const Path& path, const Path& base, bool insensitive) {
  const Path normalPath = normalizePath(path);
  const Path normalBase = normalizePath(base);
  // A base of "/" also ends here, since it normalises to the empty path. The path is returned as
  // given, not normalised.
  if (normalBase.empty()) return path;
  auto element = normalPath.begin();
  // For "/a/b/c" and "/a/b" the elements "/", "a" and "b" match and "c" is left over. A path that
  // runs out first is not below the base.
  for (const boost::filesystem::path& baseElement : normalBase) {
    if (element == normalPath.end() || !sameElement(*element, baseElement, insensitive))
      return Path();
    ++element;
  }
  // The rest as an absolute path of the remaining elements, the form callers
  // of this function expect ("/c" for "/a/b/c" below "/a/b").
  std::string rest;
  for (; element != normalPath.end(); ++element) {
    rest += '/';
    rest += element->native();
  }
  Path result(std::move(rest));
  // Leading ".." elements survive normalising: "../../x" below ".." leaves "/../x", which becomes
  // "/x" here.
  stripDotElements(result);
  return result;
}

}  // namespace

Path normalizePath(const Path& path) {
  Path normal = path.lexically_normal();
  // The count keeps a lone element: "../.." loses one ".." and stops at "..".
  while (!normal.empty() && elementCount(normal) > 1 && isDotElement(normal.filename()))
    normal = normal.parent_path();
  std::string text = std::move(normal).string();
  if (!text.empty() && text.back() == '/') text.pop_back();
  return Path(std::move(text));
}

// Drops ".." without resolving it, so "a/../b" becomes "a/b". Normalise first where the meaning
// must be kept.
void stripDotElements(Path& path) {
  if (path.empty()) return;
  Path rebuilt;
  for (const boost::filesystem::path& element : path) {
    if (!isDotElement(element)) rebuilt /= element;
  }
  path = std::move(rebuilt);
}

Path relativePath(const Path& path, const Path& base) { return relativePathOf(path, base, false); }

Path relativePathInsensitive(const Path& path, const Path& base) {
  return relativePathOf(path, base, true);
}

bool isPathWithin(const Path& path, const Path& base) {
  const Path normalPath = path.lexically_normal();
  const Path normalBase = base.lexically_normal();
  // A base of "." has no element left to compare below, so without this test every absolute path
  // would pass as lying within it.
  if (normalPath.has_root_directory() != normalBase.has_root_directory()) return false;
  auto baseEnd = normalBase.end();
  // A final "." would demand a matching "." in the path. The emptiness test comes first because an
  // empty path has no element to step back over.
  if (normalBase.begin() != baseEnd && normalBase.filename().native() == ".") --baseEnd;
  auto element = normalPath.begin();
  for (auto baseElement = normalBase.begin(); baseElement != baseEnd; ++baseElement) {
    if (element == normalPath.end() || element->native() != baseElement->native()) return false;
    ++element;
  }
  // A normal form keeps ".." only where it cannot be resolved, which here
  // means right after the base: such a path leaves the base.
  return element == normalPath.end() || element->native() != "..";
}

bool isPathContained(const Path& path) {
  // Compares characters, not elements, so a name such as "..x" gives false too, while absolute and
  // empty paths give true.
  return path.lexically_normal().native().compare(0, 2, "..") != 0;
}

Path weaklyCanonical(const Path& path, const Path& base) {
  Path head = path.is_absolute() ? path : FileSystem::absolute(path, base);
  Path tail;
  // Moves missing elements from head to tail: with only "/d" existing, "/d/x/y" ends as head "/d"
  // and tail "x/y". The parent test ends the loop at the top.
  while (!FileSystem::exists(head) && head.has_parent_path()) {
    tail = Path(head.filename() / tail);
    head = Path(head.parent_path());
  }
  // Only the missing rest is normalised lexically. In the existing part ".." may follow a link, so
  // it has to be resolved on disk.
  return Path(FileSystem::canonical(head, base) / tail.lexically_normal());
}

Path weaklyCanonical(const Path& path) { return weaklyCanonical(path, FileSystem::currentPath()); }

bool isReservedDeviceName(const char* text, size_t length) {
  StringSlice name(text, length);
  // The first dot counts, so "nul.tar.gz" is judged as "nul"; spaces are trimmed after the cut,
  // which makes "con .txt" a match as well.
  const uint64_t dot = name.find('.');
  if (dot != StringSlice::npos) name = name.substr(0, dot);
  while (!name.empty() && name[name.size() - 1] == ' ') name = name.substr(0, name.size() - 1);
  auto is = [&name](const char* word) { return name.compareInsensitive(StringSlice(word)) == 0; };
  switch (name.size()) {
    case 3:
      return is("CON") || is("PRN") || is("AUX") || is("NUL");
    case 6:
      return is("CONIN$");
    case 7:
      return is("CONOUT$");
    default:
      break;
  }
  // Names of three, six or seven bytes have been decided above, so a bare "COM" does not get here.
  if (!name.startsWithInsensitive(StringSlice("COM", 3)) &&
      !name.startsWithInsensitive(StringSlice("LPT", 3)))
    return false;
  if (name.size() == 4) return name[3] >= '0' && name[3] <= '9';
  // "¹", "²" and "³" in UTF-8: C2 B9, C2 B2, C2 B3.
  if (name.size() == 5) {
    // A superscript takes two bytes, hence the length of 5. The casts matter where char is signed,
    // as 0xC2 would then compare as a negative number. "COM10" also has five bytes but fails on
    // its fourth.
    const auto second = static_cast<unsigned char>(name[4]);
    return static_cast<unsigned char>(name[3]) == 0xC2 &&
           (second == 0xB9 || second == 0xB2 || second == 0xB3);
  }
  return false;
}

}  // namespace ZVT
