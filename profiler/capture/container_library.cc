#include "profiler/capture/container_library.h"

#include <atomic>

#include "platform/lz4_library.h"

namespace QDMX {
namespace {

// The defaults and the table are read from any thread that writes or loads
// a container; the set-up may run on another, so every value is atomic and
// the table, made once under its static's guard, is handed out only after
// the set-up's flag.
std::atomic<uint64_t> producerIdDefault{0};
std::atomic<uint8_t> majorVersionDefault{0};
std::atomic<uint8_t> minorVersionDefault{0};

const LZ4FrameFunctions kEmptyTable{};

// The table of the loaded library, made at the first use after the set-up:
// liblz4 is mapped only by a process that compresses or decompresses, not
// by every one that links the container (the set-up runs in any program
// that takes a profiler token). Empty when the library cannot be loaded,
// which every LZ4 stage reads as a library not set up.
const LZ4FrameFunctions& loadedTable() {
  static const LZ4FrameFunctions* const table = []() -> const LZ4FrameFunctions* {
    const ZVT::platform::Lz4Library* lz4 = ZVT::platform::getLz4Library();
    if (lz4 == nullptr) return &kEmptyTable;
    static const LZ4FrameFunctions library{
        kLZ4FrameHeaderCapacity,
        lz4->compressBound,
        lz4->createCompressionContext,
        lz4->freeCompressionContext,
        lz4->compressBegin,
        lz4->compressUpdate,
        lz4->compressEnd,
        lz4->createDecompressionContext,
        lz4->freeDecompressionContext,
        lz4->decompress,
        lz4->isError,
    };
    return &library;
  }();
  return *table;
}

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
  if (!setUpDone.load(std::memory_order_acquire)) return kEmptyTable;
  return loadedTable();
}

}  // namespace QDMX

namespace LibKZ {

void Initialize() {
  if (QDMX::setUpDone.load(std::memory_order_acquire)) return;
  QDMX::SetContainerDefaults(QDMX::kProducerId, QDMX::kMajorFormatVersion,
                             QDMX::kMinorFormatVersion);
  QDMX::setUpDone.store(true, std::memory_order_release);
}

}  // namespace LibKZ
