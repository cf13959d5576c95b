/*
 * Writes a container of chunks as a binary or text export, and builds the page whose script
 * elements load the viewer. The mode selects a table row, which supplies the writer's arguments
 * and says whether a page is built. A session export checks and refreshes the session and then
 * uses the same container write; a streamed capture drives its writer directly and gets its page
 * at the end. The base path is shared by the whole process: it is checked before it is stored, and
 * read afresh under a lock for each page.
 */
#include "profiler/capture/capture_export.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "profiler/capture/container_context.h"
#include "profiler/capture/container_format.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/stream_processor.h"

namespace LibKZ {
namespace {

struct ModeRow {
  uint8_t encoding;
  bool streamChunks;
  bool binary;
  bool page;
};

// Indexed by the ExportMode value, so the rows must keep the order of that enum. The last two rows
// differ only in the page.
constexpr ModeRow kModes[] = {
    {QDMX::Raw, false, true, false},
    {QDMX::LZ4, true, true, false},
    {QDMX::LZ4Base64, true, false, false},
    {QDMX::LZ4Base64, true, false, true},
};

// The page lists the scripts in this order, and a browser runs plain script elements in document
// order.
constexpr const char* kViewerScripts[] = {"libkz.js", "tools.js", "viewer.js"};

// The base path is read by page builds on any thread.
std::mutex& BasePathLock() {
  static std::mutex lock;
  return lock;
}
std::string& BasePath() {
  static std::string path;
  return path;
}

bool StartsWith(const char* text, uint32_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Whether `text` may stand inside the double-quoted src attribute of the
// page and still only name a folder of scripts: no byte that ends the
// attribute or the tag, starts a character reference or an escape (either
// could spell a quote or ".." after the check), or ends the path; no
// segment that climbs out of the folder; no scheme but https.
bool AcceptableBasePath(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
      case '"':
      case '\'':
      case '<':
      case '>':
      case '\\':
      case '&':
      case '%':
      case '?':
      case '#':
      case '`':
        return false;
      default:
        break;
    }
  }
  uint32_t pathStart = 0;
  if (StartsWith(text, length, "https://")) {
    pathStart = 8;
    // A host must follow.
    if (length == pathStart || text[pathStart] == '/') return false;
  } else {
    // Reading the first byte relies on the caller having dealt with length 0.
    if (text[0] == '/') return false;                             // absolute, or "//host"
    if (std::memchr(text, ':', length) != nullptr) return false;  // any other scheme
  }
  // Segments between slashes: ".." anywhere is refused.
  uint32_t segment = pathStart;
  // Running up to and including `length` closes the last segment: for "assets/.." the segment
  // starts at 7 and ends at i = 9, two bytes, so it is refused. The end test comes first because
  // the text need not be terminated.
  for (uint32_t i = pathStart; i <= length; ++i) {
    if (i == length || text[i] == '/') {
      if (i - segment == 2 && text[segment] == '.' && text[segment + 1] == '.') return false;
      segment = i + 1;
    }
  }
  return true;
}

// The output of ExportSessionToExternalTool: only empty input succeeds.
class ExternalToolOutput : public QDMX::IStreamProcessor {
 public:
  ExternalToolOutput() : QDMX::IStreamProcessor(nullptr) {}
  bool Process(const void*, uint32_t length) override { return length == 0; }
};

}  // namespace

// Length 0 is handled before the null check, so a null text with no length resets the path. The
// checks run outside the lock, which covers only the change itself.
bool SetViewerBasePath(const char* text, uint32_t length) {
  if (length == 0) {
    std::lock_guard<std::mutex> hold(BasePathLock());
    BasePath().clear();
    return true;
  }
  if (text == nullptr || length > kMaxViewerBasePathLength) return false;
  if (std::memchr(text, '\0', length) != nullptr) return false;
  if (!AcceptableBasePath(text, length)) return false;
  std::lock_guard<std::mutex> hold(BasePathLock());
  BasePath().assign(text, length);
  return true;
}

// The copy is made while the lock is held, so the caller's string is unaffected by a later change.
std::string GetViewerBasePath() {
  std::lock_guard<std::mutex> hold(BasePathLock());
  return BasePath();
}

std::string BuildViewerPage(uint8_t major, uint8_t minor) {
  std::string base = GetViewerBasePath();
  if (base.empty()) base = ".";
  // Both "assets" and "assets/" lead to "assets/1.1/".
  if (base.back() != '/') base += '/';
  // The longest version, "255.255", takes seven characters and the terminator.
  char version[8];
  const int n = std::snprintf(version, sizeof version, "%u.%u", static_cast<unsigned>(major),
                              static_cast<unsigned>(minor));
  if (n <= 0 || n > 7) return std::string();
  base.append(version, static_cast<size_t>(n));
  base += '/';
  std::string page = "\n<!DOCTYPE html>\n<html>\n";
  for (const char* script : kViewerScripts) {
    page += "<script src=\"";
    page += base;
    page += script;
    page += "\"></script>\n";
  }
  page += "</html>\n";
  return page;
}

bool WriteContainer(QDMX::ContainerContext& container, uint32_t mode,
                    QDMX::IStreamProcessor* output) {
  if (output == nullptr) return false;
  // Either a valid loaded header or chunks added in memory will do; without the header the page
  // version falls back to 1.1.
  const bool loadedValid = container.dataContext != nullptr && container.fileInfo.valid;
  if (!loadedValid && container.chunks.empty()) return false;
  const ModeRow& row = kModes[mode <= kExportTextWithPage ? mode : kExportBinaryRaw];
  std::string page;
  // The span only points into `page`, so both are declared out here to live until Write returns.
  QDMX::TextSpan span;
  if (row.page) {
    const uint8_t major = loadedValid ? container.fileInfo.majorVersion : 1;
    const uint8_t minor = loadedValid ? container.fileInfo.minorVersion : 1;
    page = BuildViewerPage(major, minor);
    if (page.empty()) return false;
    span.data = page.data();
    span.length = static_cast<uint32_t>(page.size());
  }
  return container.Write(output, row.encoding, row.streamChunks, row.binary, true,
                         row.page ? &span : nullptr);
}

bool ExportSession(KzSession* session, uint32_t mode, QDMX::IStreamProcessor* output) {
  // The mode is refused here because WriteContainer would turn an unknown one into mode 0.
  if (session == nullptr || !session->container || mode > kExportTextWithPage) return false;
  // The refresh comes first, so the checks below see the state it leaves.
  if (session->invalidated && !KzRefreshSession(session)) return false;
  const QDMX::ContainerContext& container = *session->container;
  if (container.dataContext == nullptr || !container.fileInfo.valid) return false;
  return WriteContainer(*session->container, mode, output);
}

bool ExportSessionToExternalTool(KzSession* session, uint32_t mode) {
  ExternalToolOutput output;
  return ExportSession(session, mode, &output);
}

bool BeginStreamingWrite(QDMX::StreamingWriter& writer, QDMX::IStreamProcessor* output) {
  return writer.Begin(output, QDMX::LZ4Base64, false);
}

// The base path is read here, not at Begin, so a change made during the capture shows in the page.
// If the page is empty, the writer's Finish is not called.
bool FinishStreamingWrite(QDMX::StreamingWriter& writer) {
  const std::string page = BuildViewerPage(1, 1);
  if (page.empty()) return false;
  const QDMX::TextSpan span{page.data(), static_cast<uint32_t>(page.size())};
  return writer.Finish(&span);
}

}  // namespace LibKZ
