// gzip coding of request bodies ("Content-Encoding: gzip") over zlib's
// stream API. The compressor's memory comes from the memory layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"

// Sizes deflate's window to small bodies (a 512-byte window up to 250 bytes).
ZVT_DECLARE_FFLAG(HttpGzipSizeWindowToBody)

namespace ZVT::Http {

// The window value given to deflateInit2 for a body of `length` bytes: 31
// (gzip wrapper, 32 KiB window), or with HttpGzipSizeWindowToBody on (and
// the flags loaded) 16 + the smallest w in 9..14 with 2^w - 262 >= length.
int gzipWindowBits(size_t length);

// Replaces `output` with the gzip stream of the bytes (library default
// level), its operating-system byte (offset 9) set to 255, "unknown".
// 0 on success, else zlib's status (deflate's before deflateEnd's), or -1
// when the output is shorter than a gzip header. `bytes` may lie inside
// `output`.
int32_t gzipCompress(const void* bytes, size_t length, std::string& output);

}  // namespace ZVT::Http
