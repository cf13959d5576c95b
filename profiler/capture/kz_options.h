// The option tables of the iterators: a size-prefixed flatbuffers table that
// the caller places at the start of an iterator's options buffer, which may
// be longer than the table. The buffer is outside input.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "profiler/capture/capture_records.h"

namespace LibKZ {

// Whether `buffer` starts with a size-prefixed table of type T whose prefix
// does not pass the buffer's end, verified with the library's limits.
template <typename T>
bool VerifyOptions(const std::vector<uint8_t>& buffer) {
  if (buffer.size() < sizeof(uint32_t)) return false;
  uint32_t prefix = 0;
  std::memcpy(&prefix, buffer.data(), sizeof prefix);
  if (uint64_t{prefix} + sizeof prefix > buffer.size() ||
      uint64_t{prefix} + sizeof prefix > kVerifyMaxSize) {
    return false;
  }
  flatbuffers::Verifier verifier = MakeVerifier(buffer.data(), prefix + sizeof prefix);
  return verifier.VerifySizePrefixedBuffer<T>(nullptr);
}

}  // namespace LibKZ
