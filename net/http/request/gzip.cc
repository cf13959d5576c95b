#include "net/http/request/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"

ZVT_FFLAG(HttpGzipSizeWindowToBody, false)

namespace ZVT::Http {

namespace {

// Output grows in steps of this size past the first guess.
constexpr size_t kGrowStep = 32768;
// Offset of the gzip header's operating-system byte, and "unknown".
constexpr size_t kOsByte = 9;
constexpr size_t kGzipHeaderSize = 10;

voidpf allocateForZlib(voidpf, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return ZVT::Memory::allocate(static_cast<size_t>(items) * size);
}

void freeForZlib(voidpf, voidpf block) { ZVT::Memory::deallocate(block); }

}  // namespace

int gzipWindowBits(size_t length) {
  if (Flag::areFlagsLoaded() && FFlag::HttpGzipSizeWindowToBody.get()) {
    // deflate keeps 262 bytes of look-ahead out of its window.
    for (int w = 9; w <= 14; ++w) {
      if ((size_t{1} << w) - 262 >= length) return w + 16;
    }
  }
  return 31;
}

int32_t gzipCompress(const void* bytes, size_t length, std::string& output) {
  z_stream stream{};
  stream.zalloc = allocateForZlib;
  stream.zfree = freeForZlib;
  stream.opaque = Z_NULL;
  const int init = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits(length),
                                8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) return init;

  // Built aside and swapped in on success, so that `bytes` may come from
  // `output` and a failure leaves `output` as it was.
  std::string produced;
  produced.resize(length <= kGrowStep ? length + 32 : kGrowStep);
  stream.next_out = reinterpret_cast<Bytef*>(produced.data());
  stream.avail_out = static_cast<uInt>(produced.size());

  // zlib counts input in 32-bit units: a larger body goes in in pieces.
  const Bytef* next = static_cast<const Bytef*>(bytes);
  size_t left = length;
  int status;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const size_t piece = std::min<size_t>(left, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(piece);
      next += piece;
      left -= piece;
    }
    status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_END || status != Z_OK) break;
    if (stream.avail_out == 0) {
      const size_t used = produced.size();
      produced.resize(used + kGrowStep);
      stream.next_out = reinterpret_cast<Bytef*>(produced.data() + used);
      stream.avail_out = static_cast<uInt>(kGrowStep);
    }
  }
  produced.resize(static_cast<size_t>(reinterpret_cast<char*>(stream.next_out) - produced.data()));
  const int end = deflateEnd(&stream);
  if (status != Z_STREAM_END) return status;
  if (end != Z_OK) return end;
  if (produced.size() < kGzipHeaderSize) return -1;
  produced[kOsByte] = static_cast<char>(255);
  output.swap(produced);
  return 0;
}

}  // namespace ZVT::Http
