// The HTML viewer pages of a raw capture image: the compressed page (the
// image itself, zlib-compressed and Base64-encoded in an HTML comment, which
// the viewer script decodes in the browser), the viewer page (a data script
// of constructor calls wrapped in InitDataImpl, then the viewer script) and
// the legacy page; reading a compressed page back into the image; and the
// small writers the page exports share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "profiler/export/write_callbacks.h"

struct MicroProfileDumpContext;

// Reads a viewer asset ("zvtasset://configs/PerformanceConfigs/pelmeter.js"
// and ".../pelmeter.tools.js") into `out`; true when `out` now holds the
// file's content. The programs install none; a host (or a test) may.
using MicroProfileAssetReader = std::function<bool(const char* path, std::string& out)>;

// The first registration wins: false (and `reader` dropped) while one is
// set. An empty callable is refused.
bool MicroProfileSetAssetReader(MicroProfileAssetReader reader);
// True when a reader is set.
bool MicroProfileHasAssetReader();
// For tests: drops the reader and empties the page caches.
void MicroProfileResetViewerAssetsForTesting();

inline constexpr const char* kMicroProfileViewerAsset =
    "zvtasset://configs/PerformanceConfigs/pelmeter.js";
inline constexpr const char* kMicroProfileViewerToolsAsset =
    "zvtasset://configs/PerformanceConfigs/pelmeter.tools.js";

// A loaded page declares an image of at most this many bytes after its first
// eight; a larger size is refused before anything is allocated.
inline constexpr uint32_t kMicroProfileViewerPageMaxImage = 1u << 30;

// Writes one page of the finished image held by `context`: the compressed
// page when the viewer assets can be read, else the viewer page
// (FFlagMicroprofilerHtmlV2Output) or the legacy page. The compressed page
// releases the context's image on the way; the caller disposes of the
// context as usual.
void MicroProfileDumpHtmlWithViewer(MicroProfileDumpContext& context,
                                    MicroProfileWriteCallback callback, void* handle);

// The compressed page alone; false, with nothing written and the image kept,
// when the assets are missing or the image does not compress.
bool MicroProfileDumpCompressedViewerPage(MicroProfileDumpContext& context,
                                          MicroProfileWriteCallback callback, void* handle);

// The viewer page (legacy false) or the legacy page of an image in memory;
// what the image does not hold in a readable form is left out. Used by
// MicroProfileDumpHtmlWithViewer when no compressed page is written.
void MicroProfileWriteViewerPage(std::span<const uint8_t> image, bool legacy,
                                 MicroProfileWriteCallback callback, void* handle);

// The compressed page over an image in memory (its bytes 4-7 the magic "P3LM");
// `release` (may be empty) is called once the image has been compressed and
// its first eight bytes written, so that the caller can free it before the
// Base64 text is produced.
bool MicroProfileDumpCompressedViewerPage(const uint8_t* image, size_t size,
                                          const std::function<void()>& release,
                                          MicroProfileWriteCallback callback, void* handle);

// Replaces `out` by the block: u32 source size, u32 zlib stream length, the
// zlib stream (default level) of the source. Gives the block's length, or -1
// when zlib fails or the stream does not fit in `size` bytes.
int64_t MicroProfileCompressBlock(const void* source, size_t size, std::string& out);

// True when the bytes begin with "<!--" and the magic "P3LM".
bool MicroProfileIsViewerPage(const void* bytes, size_t size);

// When `buffer` holds a compressed page, replaces it by the raw image the
// page carries and gives the decoder's result; otherwise false with `buffer`
// untouched. After a false result of the decoder `buffer` holds no image.
bool MicroProfileLoadViewerPage(std::string& buffer);

// Rebuilds the raw image from the first comment of `page`: true only when
// the declared size is at most kMicroProfileViewerPageMaxImage and the zlib
// stream inflates to exactly that many bytes.
bool MicroProfileDecodeViewerPage(std::string_view page, std::string& out);

// The text a string reference of the context's finished image names, or
// null for a negative reference, one outside the string section or a text
// without its NUL there.
const char* MicroProfileRawGetString(const MicroProfileDumpContext& context, int32_t reference);

// The payload of the first extension block named `name` whose version is
// `version` (any version for 0), its item count in `count` (when given);
// null when the image holds no such block. Points into the context's image.
const uint8_t* MicroProfileRawFindExtension(const MicroProfileDumpContext& context,
                                            const char* name, uint32_t version,
                                            uint32_t* count = nullptr);

// Text of a counter value, NUL-terminated in `buffer` (at least 28 bytes for
// format 0): "0" for 0; format 0 in groups of three digits ("-1 234 567");
// format 1 in bytes ("512b", "1.50kb", ...); any other format the empty text.
// Gives the text's length.
size_t MicroProfileFormatCounterText(int format, int64_t value, char* buffer, size_t size);

// One array element in one callback call: 0-9 as a digit, larger values as
// "0x" and lower-case hex digits; "n" when `bigInt` (a BigInt literal); then
// ",".
void MicroProfileWriteHexValue(MicroProfileWriteCallback callback, void* handle, uint64_t value,
                               bool bigInt = false);

// Writes the NUL-terminated text.
void MicroProfileWriteText(MicroProfileWriteCallback callback, void* handle, const char* text);
