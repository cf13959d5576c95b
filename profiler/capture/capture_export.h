// Exporting a whole container to a stream processor, and the small viewer
// page that turns a text-form export into a file a browser opens: the
// container sits in an HTML comment, and the page after it loads the
// viewer's three scripts from a process-wide base path.
//
// Every operation reports failure as false (or an empty page); a failed
// write leaves what the output already received.
#pragma once

#include <cstdint>
#include <string>

struct KzSession;

namespace QDMX {
class ContainerContext;
class IStreamProcessor;
class StreamingWriter;
}  // namespace QDMX

namespace LibKZ {

// The output modes of WriteContainer: the form, the chunk encoding and the
// chunk layout, and whether the viewer page follows the index.
enum ExportMode : uint32_t {
  kExportBinaryRaw = 0,     // binary form, raw chunks, compact layout
  kExportBinaryLZ4 = 1,     // binary form, LZ4 chunks, streamed layout
  kExportText = 2,          // HTML-comment text form, LZ4 and Base64, streamed
  kExportTextWithPage = 3,  // as 2, then "-->" and the viewer page
};

// The longest base path SetViewerBasePath takes.
inline constexpr uint32_t kMaxViewerBasePathLength = 4096;

// Writes every chunk of `container` and an index to `output` in `mode`
// (a mode above 3 is written as mode 0). False for a container that was
// neither loaded and found valid nor holds any chunk, for a null output,
// or when the write fails.
bool WriteContainer(QDMX::ContainerContext& container, uint32_t mode,
                    QDMX::IStreamProcessor* output);

// The viewer page for version `major`.`minor`: a doctype, an html element
// and one script element per viewer script under "BASE/MAJOR.MINOR/".
// Empty when the version text does not fit.
std::string BuildViewerPage(uint8_t major, uint8_t minor);

// Writes the container `session` loaded (refreshed first when the session
// is marked invalidated) as WriteContainer does. False for no session, no
// container, a mode above 3, a failed refresh, or a container that was not
// loaded and found valid.
bool ExportSession(KzSession* session, uint32_t mode, QDMX::IStreamProcessor* output);
// The same into an output for an external tool that takes no bytes yet: it
// succeeds only for an export that writes nothing, which no export does.
bool ExportSessionToExternalTool(KzSession* session, uint32_t mode);

// Sets the process-wide base the viewer page loads its scripts from. A
// length of 0 goes back to the default (the page's own folder). The text
// lands inside a double-quoted attribute of a page a browser runs, so only
// a relative path (no scheme, not starting with "/") or an "https://" URL
// is taken, and none with a quote, "<", ">", "&", "%", "?", "#", a
// backslash, whitespace, a control or non-ASCII byte, a zero byte, or a
// ".." segment; nor a null text with a non-zero length or one longer than
// kMaxViewerBasePathLength. A refused text leaves the path as it was and
// gives false (the caller logs it).
bool SetViewerBasePath(const char* text, uint32_t length);
// The current base path (empty for the default).
std::string GetViewerBasePath();

// Begins `writer` on `output` in the text form with LZ4 and Base64, for a
// capture streamed while it runs.
bool BeginStreamingWrite(QDMX::StreamingWriter& writer, QDMX::IStreamProcessor* output);
// Ends it with the index and the viewer page for version 1.1.
bool FinishStreamingWrite(QDMX::StreamingWriter& writer);

}  // namespace LibKZ
