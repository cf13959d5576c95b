#include "platform/lz4_library.h"

#include <atomic>
#include <string>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime name of the library that Debian's liblz4-dev links against.
constexpr char kLz4Soname[] = "liblz4.so.1";

std::atomic<bool> g_loaded{false};

LibraryLoadError& loadError() {
  // Never destroyed: a user may ask at exit.
  static LibraryLoadError* const error = new LibraryLoadError;
  return *error;
}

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

const Lz4Library* load() {
  std::string error;
  void* handle = loadSharedLibrary(kLz4Soname, &error);
  if (handle == nullptr) {
    loadError().set("cannot load " + error);
    return nullptr;
  }
  // Never closed: a library whose functions were handed out stays mapped.
  static Lz4Library library;
  if (!resolveAll(handle, library, error)) {
    loadError().set(error);
    return nullptr;
  }
  g_loaded.store(true, std::memory_order_release);
  return &library;
}

}  // namespace

const Lz4Library* getLz4Library() {
  static const Lz4Library* const library = load();
  return library;
}

bool isLz4LibraryLoaded() { return g_loaded.load(std::memory_order_acquire); }

std::string getLz4LibraryError() { return loadError().get(); }

}  // namespace ZVT::platform
