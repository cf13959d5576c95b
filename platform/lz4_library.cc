/*
 * Binds liblz4's frame functions to a table of pointers at run time. The three public calls share
 * one process-wide lazy loader, which is given the library's name and the routine that fills the
 * table. Asking for the table triggers the load; the other two calls report how it stands.
 */
#include "platform/lz4_library.h"

#include <string>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime name of the library that Debian's liblz4-dev links against.
constexpr char kLz4Soname[] = "liblz4.so.1";

template <typename F>
bool resolve(void* handle, const char* name, F* into, std::string& error) {
  return resolveLibrarySymbol(handle, "liblz4", name, into, error);
}

bool resolveAll(void* handle, Lz4Library& l, std::string& e) {
  bool ok = true;
  // Every entry is looked up, so that the error names the first missing one.
  ok &= resolve(handle, "LZ4F_compressBound", &l.compressBound, e);
  ok &= resolve(handle, "LZ4F_createCompressionContext", &l.createCompressionContext, e);
  ok &= resolve(handle, "LZ4F_freeCompressionContext", &l.freeCompressionContext, e);
  ok &= resolve(handle, "LZ4F_compressBegin", &l.compressBegin, e);
  ok &= resolve(handle, "LZ4F_compressUpdate", &l.compressUpdate, e);
  ok &= resolve(handle, "LZ4F_compressEnd", &l.compressEnd, e);
  ok &= resolve(handle, "LZ4F_createDecompressionContext", &l.createDecompressionContext, e);
  ok &= resolve(handle, "LZ4F_freeDecompressionContext", &l.freeDecompressionContext, e);
  ok &= resolve(handle, "LZ4F_decompress", &l.decompress, e);
  ok &= resolve(handle, "LZ4F_isError", &l.isError, e);
  return ok;
}

// The loader is allocated once, under the thread-safe initialisation of a local static, and never
// deleted, so code that runs during static destruction can still use it.
LazyLibrary<Lz4Library>& library() {
  static LazyLibrary<Lz4Library>* const loaded =
      new LazyLibrary<Lz4Library>(kLz4Soname, &resolveAll);
  return *loaded;
}

}  // namespace

const Lz4Library* getLz4Library() { return library().get(); }

bool isLz4LibraryLoaded() { return library().isLoaded(); }

std::string getLz4LibraryError() { return library().error(); }

}  // namespace ZVT::platform
