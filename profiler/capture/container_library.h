// The capture library's one-time, process-wide set-up: the container
// defaults that every file header carries and every loaded container is
// compared with, and the table of LZ4 frame functions through which the
// LZ4 stage reaches the LZ4 library (platform/lz4_library.h: liblz4 is
// loaded at the table's first use after the set-up, not at start). Until
// LibKZ::Initialize has run the defaults are zero and the table is empty.
#pragma once

#include <lz4frame.h>

#include <cstddef>
#include <cstdint>

namespace QDMX {

// The process-wide container defaults.
struct ContainerDefaults {
  uint64_t producerId = 0;  // 56 bits
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
};

// The defaults as they stand (all zero before the set-up).
ContainerDefaults GetContainerDefaults();
// Replaces the defaults; only the low 56 bits of the producer id are kept.
void SetContainerDefaults(uint64_t producerId, uint8_t majorVersion, uint8_t minorVersion);

// The LZ4 frame functions, in the order the library installs them.
struct LZ4FrameFunctions {
  size_t headerCapacity = 0;  // the largest frame header: 19 bytes
  size_t (*compressBound)(size_t srcSize, const LZ4F_preferences_t* preferences) = nullptr;
  LZ4F_errorCode_t (*createCompressionContext)(LZ4F_cctx** context, unsigned version) = nullptr;
  LZ4F_errorCode_t (*freeCompressionContext)(LZ4F_cctx* context) = nullptr;
  size_t (*compressBegin)(LZ4F_cctx* context, void* dst, size_t dstCapacity,
                          const LZ4F_preferences_t* preferences) = nullptr;
  size_t (*compressUpdate)(LZ4F_cctx* context, void* dst, size_t dstCapacity, const void* src,
                           size_t srcSize, const LZ4F_compressOptions_t* options) = nullptr;
  size_t (*compressEnd)(LZ4F_cctx* context, void* dst, size_t dstCapacity,
                        const LZ4F_compressOptions_t* options) = nullptr;
  LZ4F_errorCode_t (*createDecompressionContext)(LZ4F_dctx** context, unsigned version) = nullptr;
  LZ4F_errorCode_t (*freeDecompressionContext)(LZ4F_dctx* context) = nullptr;
  size_t (*decompress)(LZ4F_dctx* context, void* dst, size_t* dstSize, const void* src,
                       size_t* srcSize, const LZ4F_decompressOptions_t* options) = nullptr;
  unsigned (*isError)(LZ4F_errorCode_t code) = nullptr;
};

// The table as it stands: every entry empty before the set-up, and when
// liblz4 cannot be loaded; the first call after the set-up loads it.
const LZ4FrameFunctions& GetLZ4FrameFunctions();

// The defaults that LibKZ::Initialize installs.
inline constexpr uint64_t kProducerId = 0xC5A83F01030308;
inline constexpr uint8_t kMajorFormatVersion = 1;
inline constexpr uint8_t kMinorFormatVersion = 1;
inline constexpr size_t kLZ4FrameHeaderCapacity = 19;

}  // namespace QDMX

namespace LibKZ {

// Sets the container defaults (producer id 0xC5A83F01030308, versions 1.1)
// and opens the LZ4 frame function table, once per process; later calls
// change nothing. Two first calls at once both store the same values.
void Initialize();

}  // namespace LibKZ
