/*
 * Maps one named POSIX shared-memory object into the process and copies bytes in and out of its
 * segments. Registration comes first and fixes each segment's offset and the total length;
 * initialize then opens or creates the object and maps that length, after which the layout is
 * frozen. write and read find a segment by name, check the range and copy through the mapping. The
 * free functions at the end choose the implementation and derive object names, so that processes
 * of one installation arrive at the same object.
 */
#include "crashhandler/shared_memory.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/data/build_info.h"
#include "base/data/hash.h"
#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/global_state.h"
#include "base/runtime/system_util.h"
#include "platform/files/file_open.h"
#include "platform/pages.h"
#include "platform/files/shared_memory.h"

ZVT_FLOG(VantrySharedMemory, 6, 3)

namespace ZVT {

std::string getExecutablePath() { return SystemUtil::getExecutablePath(); }

}  // namespace ZVT

namespace ZVT::Vantry {

namespace {

constexpr size_t kNameLength = 30;

// The default argument is evaluated at the call, so errno is read before formatting can change it.
SharedMemoryError systemError(const char* what, int error = errno) {
  return SharedMemoryError{error, fmt::format("{} failed: {}", what, std::strerror(error))};
}

std::atomic<SharedMemoryFactory> g_factory{nullptr};

}  // namespace

std::string SharedMemoryError::toString() const {
  return fmt::format("{} (Code {})", message, code);
}

SharedMemory::SharedMemory(std::string name) : name_(std::move(name)) {}

SharedMemory::~SharedMemory() {
  // totalLength_ is still the length that was mapped, because registerSegments changes nothing
  // once the object is initialised.
  if (mapping_ != nullptr) platform::unmap(mapping_, totalLength_);
}

void SharedMemory::registerSegments(const Segments& segments) {
  // Growing totalLength_ now would let segments reach past the mapping and make the destructor
  // unmap the wrong length.
  if (initialized_) {
    FLOG_FMT(
        FLog::VantrySharedMemory, FLog::LogSeverity::Warning,
        "[FLog::VantrySharedMemory] Trying to register segments after SharedMemory {} has been "
        "initialized!",
        name_);
    return;
  }
  for (const auto& [segmentName, size] : segments) {
    // The running total is the new segment's offset: sizes 4 and 124 get offsets 0 and 4 and leave
    // a total of 128.
    if (!segments_.emplace(segmentName, Segment{size, totalLength_}).inserted)
      ZVT::crash(CrashType::HardAssert,
                 fmt::format("Duplicate segment name {}", segmentName).c_str());
    totalLength_ += size;
  }
}

ISharedMemory::InitializeResult SharedMemory::initialize() {
  // Tests the total, so segments that are all of size zero count as none registered.
  if (totalLength_ == 0)
    ZVT::crash(CrashType::HardAssert,
               fmt::format("No Segment has been registered for SharedMemory {}", name_).c_str());
  // A repeated call reports kOpened, even if this instance created the object, and keeps the
  // present mapping.
  if (initialized_) return {InitializeOutcome::kOpened, std::nullopt};

  auto fail = [](SharedMemoryError error) -> InitializeResult {
    return {InitializeOutcome::kFailed, std::move(error)};
  };

  using platform::SharedMemoryOpen;
  InitializeOutcome outcome = InitializeOutcome::kOpened;
  // Needed only until the object is mapped: the mapping outlives it.
  platform::ScopedFd descriptor =
      platform::openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting);
  if (!descriptor && errno == ENOENT) {
    // Exclusive creation: of two processes that both found nothing, one
    // creates and the other opens what it made, so neither takes a
    // half-made object for its own.
    descriptor = platform::openSharedMemory(name_.c_str(), SharedMemoryOpen::kCreateExclusive);
    if (descriptor) {
      outcome = InitializeOutcome::kCreated;
      if (const int error = platform::resizeSharedMemory(descriptor.get(), totalLength_);
          error != 0) {
        // Left behind, an empty object would refuse every later start.
        platform::unlinkSharedMemory(name_.c_str());
        return fail(systemError("ftruncate", error));
      }
    } else if (errno == EEXIST) {
      // If the object is unlinked before this second open, the call fails instead of trying to
      // create again.
      descriptor = platform::openSharedMemory(name_.c_str(), SharedMemoryOpen::kExisting);
      if (!descriptor) return fail(systemError("shm_open"));
    } else {
      return fail(systemError("shm_open(O_CREAT)"));
    }
  } else if (!descriptor) {
    return fail(systemError("shm_open"));
  }

  // Asks through the descriptor, not the name, so the checks below concern the very object that
  // gets mapped, even if the name has since moved to another.
  platform::FileInfo status;
  if (const int error = platform::describeOpenFile(descriptor.get(), &status); error != 0)
    return fail(systemError("fstat", error));
  // Only an object of our own user is trusted with the state it holds.
  if (!platform::ownedByEffectiveUser(status))
    return fail(SharedMemoryError{
        EPERM, fmt::format("Shared Memory object {} belongs to user {}, not to user {}", name_,
                           status.owner, platform::effectiveUserId())});
  // Touching mapped pages past the object's end would raise SIGBUS. A larger object is accepted,
  // with its first totalLength_ bytes mapped.
  if (static_cast<uint64_t>(status.size) < totalLength_)
    return fail(SharedMemoryError{
        SharedMemoryError::kObjectTooSmall,
        fmt::format("Shared Memory object {}'s size {} is smaller than its requested total size {}",
                    name_, status.size, totalLength_)});

  void* mapping = platform::mapSharedMemory(descriptor.get(), totalLength_);
  if (mapping == nullptr) return fail(systemError("mmap"));
  // Set after the last step that can fail, so a failed call leaves the instance uninitialised and
  // it can be tried again.
  mapping_ = mapping;
  initialized_ = true;
  return {outcome, std::nullopt};
}

// Leaves initialized_ and the mapping alone: a later initialize on this instance returns early,
// and a new object needs another instance.
void SharedMemory::unlink() { platform::unlinkSharedMemory(name_.c_str()); }

namespace {
SharedMemoryError unknownSegment(const std::string& segment) {
  return {SharedMemoryError::kUnknownSegment,
          fmt::format("{} is not a registered segment", segment)};
}
}  // namespace

ISharedMemory::WriteResult SharedMemory::write(const std::string& segment, const void* data,
                                               size_t length, size_t offset) {
  if (!initialized_) return {false, std::nullopt};
  const auto it = segments_.find(segment);
  if (it == segments_.end()) return {false, unknownSegment(segment)};
  if (data == nullptr)
    return {false, SharedMemoryError{SharedMemoryError::kNoData,
                                     fmt::format("No valid data for {}", segment)}};
  const Segment& s = it->value;
  // length is compared first so that the subtraction can't wrap. With size 124 and length 4 the
  // last offset accepted is 120; a sum would wrap to 0 for offset SIZE_MAX and length 1.
  if (length > s.size || offset > s.size - length)
    return {false, SharedMemoryError{SharedMemoryError::kWriteOutOfBounds,
                                     fmt::format("Out of bounds for {}-{}-{}-{}", segment, length,
                                                 offset, s.size)}};
  std::memcpy(static_cast<uint8_t*>(mapping_) + s.offset + offset, data, length);
  return {true, std::nullopt};
}

ISharedMemory::ReadResult SharedMemory::read(const std::string& segment, size_t offset,
                                             std::optional<size_t> length) {
  if (!initialized_) return {{}, std::nullopt};
  const auto it = segments_.find(segment);
  if (it == segments_.end()) return {{}, unknownSegment(segment)};
  const Segment& s = it->value;
  const auto outOfBounds = [&](int code) {
    return ReadResult{{},
                      SharedMemoryError{code, fmt::format("Out of bounds for {}-{}-{}-{}", segment,
                                                          length.value_or(0), offset, s.size)}};
  };
  // An offset at the segment's end is refused even for zero bytes, whereas write accepts a
  // zero-length copy there.
  if (offset >= s.size) return outOfBounds(SharedMemoryError::kReadOffsetOutOfBounds);
  // The offset is below the size here, so at least one byte remains: offset 100 of 124 leaves 24.
  const size_t count = length.value_or(s.size - offset);
  if (count > s.size - offset) return outOfBounds(SharedMemoryError::kReadLengthOutOfBounds);
  const uint8_t* from = static_cast<const uint8_t*>(mapping_) + s.offset + offset;
  return {std::vector<uint8_t>(from, from + count), std::nullopt};
}

std::unique_ptr<ISharedMemory> createSharedMemory(const std::string& name) {
  if (const SharedMemoryFactory factory = g_factory.load(std::memory_order_acquire))
    return factory(name);
  return std::make_unique<SharedMemory>(name);
}

SharedMemoryFactory setSharedMemoryFactory(SharedMemoryFactory factory) {
  return g_factory.exchange(factory, std::memory_order_acq_rel);
}

std::string makeInstallationKey(const std::string& executableFolder, const std::string& version,
                                const std::string& baseUrl, const std::string& channel) {
  // Channels that count as production collapse into one word, so their processes share a key.
  return fmt::format(
      "{}:{}:{}:{}", executableFolder, version, baseUrl,
      GlobalState::isProductionChannel(channel) ? std::string("production") : channel);
}

std::string makeSharedMemoryName(const std::string& installationKey, const std::string& baseName) {
  const std::string text = fmt::format("{}:{}", installationKey, baseName);
  return Crypto::blake3Hex(text.data(), text.size(), 32).substr(0, kNameLength);
}

std::string makeSharedMemoryName(const std::string& baseName) {
  static const std::string key = [] {
    const std::string executable = getExecutablePath();
    const size_t slash = executable.rfind('/');
    // "/opt/a/prog" gives "/opt/a", "/prog" keeps its slash as "/", and a path without a slash
    // gives an empty folder.
    const std::string folder =
        slash == std::string::npos ? std::string() : executable.substr(0, slash == 0 ? 1 : slash);
    return makeInstallationKey(folder, kProgramVersion, GlobalState::getBaseUrl(),
                               GlobalState::getChannelAsSet());
  }();
  return makeSharedMemoryName(key, baseName);
}

}  // namespace ZVT::Vantry
