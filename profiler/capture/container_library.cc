#include "profiler/capture/container_library.h"

#include <atomic>

namespace QDMX {
namespace {

// The defaults and the table are read from any thread that writes or loads
// a container; the set-up may run on another, so every value is atomic and
// the table is published whole through one pointer.
std::atomic<uint64_t> producerIdDefault{0};
std::atomic<uint8_t> majorVersionDefault{0};
std::atomic<uint8_t> minorVersionDefault{0};

const LZ4FrameFunctions kEmptyTable{};
const LZ4FrameFunctions kLibraryTable{
    kLZ4FrameHeaderCapacity,
    LZ4F_compressBound,
    LZ4F_createCompressionContext,
    LZ4F_freeCompressionContext,
    LZ4F_compressBegin,
    LZ4F_compressUpdate,
    LZ4F_compressEnd,
    LZ4F_createDecompressionContext,
    LZ4F_freeDecompressionContext,
    LZ4F_decompress,
    LZ4F_isError,
};
std::atomic<const LZ4FrameFunctions*> installedTable{&kEmptyTable};

std::atomic<bool> setUpDone{false};

}  // namespace

ContainerDefaults GetContainerDefaults() {
  ContainerDefaults defaults;
  defaults.producerId = producerIdDefault.load(std::memory_order_acquire);
  defaults.majorVersion = majorVersionDefault.load(std::memory_order_acquire);
  defaults.minorVersion = minorVersionDefault.load(std::memory_order_acquire);
  return defaults;
}

void SetContainerDefaults(uint64_t producerId, uint8_t majorVersion, uint8_t minorVersion) {
  producerIdDefault.store(producerId & 0x00FFFFFFFFFFFFFF, std::memory_order_release);
  majorVersionDefault.store(majorVersion, std::memory_order_release);
  minorVersionDefault.store(minorVersion, std::memory_order_release);
}

const LZ4FrameFunctions& GetLZ4FrameFunctions() {
  return *installedTable.load(std::memory_order_acquire);
}

}  // namespace QDMX

namespace LibKZ {

void Initialize() {
  if (QDMX::setUpDone.load(std::memory_order_acquire)) return;
  QDMX::SetContainerDefaults(QDMX::kProducerId, QDMX::kMajorFormatVersion,
                             QDMX::kMinorFormatVersion);
  QDMX::installedTable.store(&QDMX::kLibraryTable, std::memory_order_release);
  QDMX::setUpDone.store(true, std::memory_order_release);
}

}  // namespace LibKZ
