// ZVT::VFS: a thin layer over files, so that callers open, read, write,
// size, seek and map files without naming the platform's file calls. The one
// implementation, the default file system, works on C stdio streams.
//
// Every operation reports failure through its result (null, false, -1 or a
// short count); nothing throws and nothing is logged. An open file is used by
// one caller at a time; a file-system object has no state and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ZVT::VFS {

// An open file.
class VfsFd {
 public:
  VfsFd() = default;
  VfsFd(const VfsFd&) = delete;
  VfsFd& operator=(const VfsFd&) = delete;
  // Closes the file when it is still open.
  virtual ~VfsFd() = default;

  // Closes the file: true when closing succeeded, false when it was not open.
  virtual bool close() = 0;
  // The file's length, leaving the position at the start; -1 on failure.
  virtual int64_t size() = 0;
  // Reads up to `length` bytes; the count read.
  virtual size_t read(void* buffer, size_t length) = 0;
  // Writes up to `length` bytes; the count written.
  virtual size_t write(const void* data, size_t length) = 0;
  // Moves to the absolute `offset`; false when not open or on failure.
  virtual bool seek(int64_t offset) = 0;
  // The first `length` bytes of the file mapped read-only and shared, or
  // null. The caller unmaps them (ZVT::unmapMemory with the same length).
  virtual void* map(size_t length) = 0;
};

// A file of the default file system: one stdio stream, null once closed.
class VfsFdDefault final : public VfsFd {
 public:
  // Takes ownership of `stream` (not null).
  explicit VfsFdDefault(FILE* stream) : stream_(stream) {}
  ~VfsFdDefault() override;

  bool close() override;
  int64_t size() override;
  size_t read(void* buffer, size_t length) override;
  size_t write(const void* data, size_t length) override;
  bool seek(int64_t offset) override;
  void* map(size_t length) override;

 private:
  FILE* stream_;
};

// A file system.
class Vfs {
 public:
  Vfs() = default;
  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;
  virtual ~Vfs() = default;

  // The file created or truncated for writing ("wb"), or null.
  virtual std::unique_ptr<VfsFd> openForWriting(const std::string& path) = 0;
  // The file opened for reading ("rb"), or null.
  virtual std::unique_ptr<VfsFd> openForReading(const std::string& path) = 0;
  // Sets the file's last write time to now; false when that fails (also
  // for a missing file, which is not created).
  virtual bool touch(const std::string& path) = 0;
  // Whether the file system can be used: the default one always can.
  virtual bool isAvailable() = 0;
  // Operations still in flight and the last error: always 0 for the
  // default file system, which works synchronously and keeps no state.
  virtual int pendingOperations() = 0;
  virtual int lastError() = 0;
};

// The default file system's place in the class tree.
class VfsTypeDefault : public Vfs {};

// The default file system over stdio; no data of its own.
class VfsTypeDefaultImpl final : public VfsTypeDefault {
 public:
  std::unique_ptr<VfsFd> openForWriting(const std::string& path) override;
  std::unique_ptr<VfsFd> openForReading(const std::string& path) override;
  bool touch(const std::string& path) override;
  bool isAvailable() override { return true; }
  int pendingOperations() override { return 0; }
  int lastError() override { return 0; }
};

// Stores a new default file system into `out`; every mode gives the same
// implementation.
void createDefaultVfs(std::unique_ptr<Vfs>& out, int mode);

}  // namespace ZVT::VFS

namespace ZVT {

// The calling thread's blocking-call marker byte (initially 0), which the
// task scheduler's lock check reads.
uint8_t* getBlockingCallMarker();

}  // namespace ZVT
