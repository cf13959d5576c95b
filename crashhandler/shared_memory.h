// A named block of memory that processes of one installation share: a POSIX
// shared-memory object (under /dev/shm) divided into named segments laid
// end to end in registration order.
//
// The object has no lock of its own: its users hold an
// InterprocessReadWriteLock (interprocess_rw_lock.h) around every read and
// write. The object is created 0600 and used only when it belongs to the
// calling user. Failures come back as SharedMemoryError values; misuse
// (duplicate segment names, initialising without segments) is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/hash_map.h"

namespace ZVT {

// The program's executable path, canonical (SystemUtil's).
std::string getExecutablePath();

}  // namespace ZVT

namespace ZVT::Vantry {

// A failure of a shared-memory operation: a negative code of its own or the
// positive errno of a failed system call, and a message.
struct SharedMemoryError {
  static constexpr int kNoSegment = -1;
  static constexpr int kObjectTooSmall = -2;
  static constexpr int kUnknownSegment = -3;
  static constexpr int kNoData = -4;
  static constexpr int kWriteOutOfBounds = -5;
  static constexpr int kReadOffsetOutOfBounds = -6;
  static constexpr int kReadLengthOutOfBounds = -7;

  int code = 0;
  std::string message;

  // "<message> (Code <code>)".
  std::string toString() const;
};

class ISharedMemory {
 public:
  enum class InitializeOutcome : int { kCreated = 0, kOpened = 1, kFailed = 2 };
  using Segments = std::vector<std::pair<std::string, size_t>>;
  using InitializeResult = std::pair<InitializeOutcome, std::optional<SharedMemoryError>>;
  using WriteResult = std::pair<bool, std::optional<SharedMemoryError>>;
  using ReadResult = std::pair<std::vector<uint8_t>, std::optional<SharedMemoryError>>;

  ISharedMemory() = default;
  virtual ~ISharedMemory() = default;
  ISharedMemory(const ISharedMemory&) = delete;
  ISharedMemory& operator=(const ISharedMemory&) = delete;

  // Adds the segments in list order, each at the end of the ones before it.
  // Only before initialize (afterwards a warning, and nothing changes); a
  // name registered twice is fatal.
  virtual void registerSegments(const Segments& segments) = 0;
  // Opens the object, or creates it zero-filled at the registered size, and
  // maps it. Fatal without a registered segment.
  virtual InitializeResult initialize() = 0;
  // Removes the object's name; mappings that exist stay valid, and the next
  // initialize anywhere creates a new object.
  virtual void unlink() = 0;
  // Copies `length` bytes to `offset` within the segment. Before initialize:
  // not written and no error.
  virtual WriteResult write(const std::string& segment, const void* data, size_t length,
                            size_t offset) = 0;
  // A copy of `length` bytes from `offset` within the segment (without a
  // length: to the segment's end). Before initialize: no bytes, no error.
  virtual ReadResult read(const std::string& segment, size_t offset,
                          std::optional<size_t> length = std::nullopt) = 0;
};

class SharedMemory final : public ISharedMemory {
 public:
  // `name` is the object's name as shm_open takes it.
  explicit SharedMemory(std::string name);
  // Unmaps; the object itself stays until unlinked.
  ~SharedMemory() override;

  void registerSegments(const Segments& segments) override;
  InitializeResult initialize() override;
  void unlink() override;
  WriteResult write(const std::string& segment, const void* data, size_t length,
                    size_t offset) override;
  ReadResult read(const std::string& segment, size_t offset,
                  std::optional<size_t> length = std::nullopt) override;

  const std::string& name() const { return name_; }
  bool isInitialized() const { return initialized_; }
  size_t totalLength() const { return totalLength_; }

 private:
  struct Segment {
    size_t size;
    size_t offset;
  };

  std::string name_;
  bool initialized_ = false;
  void* mapping_ = nullptr;
  size_t totalLength_ = 0;
  TVQ::HashMap<std::string, Segment> segments_;
};

// Makes the shared memory of that name, not yet initialised; an installed
// factory makes it instead.
using SharedMemoryFactory = std::unique_ptr<ISharedMemory> (*)(const std::string& name);
std::unique_ptr<ISharedMemory> createSharedMemory(const std::string& name);
// Installs the factory (null: none) and returns the previous one. Meant for
// start-up; nothing installs one in the crash handler.
SharedMemoryFactory setSharedMemoryFactory(SharedMemoryFactory factory);

// The installation key "<executable folder>:<version>:<base URL>:<channel>",
// the channel "production" when it counts as production.
std::string makeInstallationKey(const std::string& executableFolder, const std::string& version,
                                const std::string& baseUrl, const std::string& channel);
// The first 30 lower-case hexadecimal characters of the BLAKE3 digest of
// "<key>:<base name>".
std::string makeSharedMemoryName(const std::string& installationKey, const std::string& baseName);
// The same over this process's installation key, built on the first call
// from the executable's folder, the program version and the global base URL
// and channel as they are then, and kept.
std::string makeSharedMemoryName(const std::string& baseName);

}  // namespace ZVT::Vantry
