// liblz4's frame functions, loaded the first time a capture is compressed
// or decompressed rather than at start: every program links the profiler,
// whose capture container reaches LZ4 through a table, and most of them
// (the crash handler above all) never write a capture, so they must not map
// one more library for their whole life. The program is never linked
// against it; only its headers are needed to build.
#pragma once

#include <lz4frame.h>

#include <string>

namespace ZVT::platform {

// The entry points of the library that this system calls, with liblz4's
// own signatures.
struct Lz4Library {
  decltype(&::LZ4F_compressBound) compressBound;
  decltype(&::LZ4F_createCompressionContext) createCompressionContext;
  decltype(&::LZ4F_freeCompressionContext) freeCompressionContext;
  decltype(&::LZ4F_compressBegin) compressBegin;
  decltype(&::LZ4F_compressUpdate) compressUpdate;
  decltype(&::LZ4F_compressEnd) compressEnd;
  decltype(&::LZ4F_createDecompressionContext) createDecompressionContext;
  decltype(&::LZ4F_freeDecompressionContext) freeDecompressionContext;
  decltype(&::LZ4F_decompress) decompress;
  decltype(&::LZ4F_isError) isError;
};

// The loaded library; the first call loads it, on any thread, and every
// later one returns the same table at once. Null when liblz4 cannot be
// loaded, for the rest of the process (getLz4LibraryError says why).
const Lz4Library* getLz4Library();

// True once some call has loaded it; for tests and diagnostics. Loads
// nothing.
bool isLz4LibraryLoaded();

// Why the load failed; empty while it has not failed.
std::string getLz4LibraryError();

}  // namespace ZVT::platform
