/*
 * Adapts a C file or a C++ stream to the export callback shape; failures stay in the stream, as no
 * callback returns a result.
 */
#include "profiler/export/write_callbacks.h"

void MicroProfileWriteToFile(void* handle, size_t size, const char* data) {
  // An empty piece leaves before `handle` or `data` is used.
  if (size == 0) return;
  std::fwrite(data, size, 1, static_cast<FILE*>(handle));
}

void MicroProfileWriteToStream(void* handle, size_t size, const char* data) {
  static_cast<std::ostream*>(handle)->write(data, static_cast<std::streamsize>(size));
}

void MicroProfileWriteToStream32(void* handle, uint32_t size, const char* data) {
  MicroProfileWriteToStream(handle, size, data);
}
