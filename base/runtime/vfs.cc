/*
 * Implements file access on stdio: the default file system opens a stream and hands it to an
 * object that owns it. A null stream means closed, and the methods test for it before touching the
 * file.
 */
#include "base/runtime/vfs.h"

#include <ctime>

#include "base/data/file_system.h"
#include "base/data/shared_buffer.h"

namespace ZVT::VFS {

// The result of fclose is lost here; a caller who must know that buffered writes succeeded calls
// close() first.
VfsFdDefault::~VfsFdDefault() {
  if (stream_) std::fclose(stream_);
}

bool VfsFdDefault::close() {
  if (!stream_) return false;
  const int rc = std::fclose(stream_);
  // Cleared even when fclose fails, as the stream is unusable either way and the destructor must
  // not close it again.
  stream_ = nullptr;
  return rc == 0;
}

// Seeks to the end, reads the offset and rewinds, so the caller's position is lost.
int64_t VfsFdDefault::size() {
  if (!stream_ || fseeko(stream_, 0, SEEK_END) != 0) return -1;
  const off_t length = ftello(stream_);
  if (fseeko(stream_, 0, SEEK_SET) != 0) return -1;
  return length;
}

size_t VfsFdDefault::read(void* buffer, size_t length) {
  if (!stream_) return 0;
  return std::fread(buffer, 1, length, stream_);
}

size_t VfsFdDefault::write(const void* data, size_t length) {
  if (!stream_) return 0;
  return std::fwrite(data, 1, length, stream_);
}

bool VfsFdDefault::seek(int64_t offset) {
  return stream_ && fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void* VfsFdDefault::map(size_t length) {
  if (!stream_ || length == 0) return nullptr;
  return mapFileReadOnly(stream_, length);
}

namespace {
std::unique_ptr<VfsFd> openStream(const std::string& path, const char* mode) {
  FILE* stream = std::fopen(path.c_str(), mode);
  if (!stream) return nullptr;
  return std::make_unique<VfsFdDefault>(stream);
}
}  // namespace

std::unique_ptr<VfsFd> VfsTypeDefaultImpl::openForWriting(const std::string& path) {
  return openStream(path, "wb");
}

std::unique_ptr<VfsFd> VfsTypeDefaultImpl::openForReading(const std::string& path) {
  return openStream(path, "rb");
}

bool VfsTypeDefaultImpl::touch(const std::string& path) {
  FileSystem::ErrorCode error;
  FileSystem::lastWriteTime(FileSystem::Path(path), std::time(nullptr), error);
  return !error;
}

void createDefaultVfs(std::unique_ptr<Vfs>& out, int mode) {
  (void)mode;
  out = std::make_unique<VfsTypeDefaultImpl>();
}

}  // namespace ZVT::VFS

namespace ZVT {

// The address stays the same for the thread's life and is invalid once that thread ends.
uint8_t* getBlockingCallMarker() {
  thread_local uint8_t marker = 0;
  return &marker;
}

}  // namespace ZVT
