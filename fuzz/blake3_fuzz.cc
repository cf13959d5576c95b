// BLAKE3 over arbitrary bytes and arbitrary piece sizes: the widest vector
// path fed in one piece must give the same output as the portable path fed
// in the pieces the input's first bytes choose. Its seeds reach up to some
// tens of kilobytes, which raises libFuzzer's -max_len to match, so that
// several chunks and subtrees are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/data/blake3.h"

using ZVT::Crypto::Blake3Backend;
using ZVT::Crypto::Blake3Hasher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t outLength = 1 + (static_cast<size_t>(data[1]) << 1);
  const uint8_t splitSeed = data[2];
  data += 3;
  size -= 3;
  uint8_t key[ZVT::Crypto::kBlake3KeyLength] = {};
  std::memcpy(key, data, size < sizeof(key) ? size : sizeof(key));

  auto start = [&](Blake3Hasher& hasher) {
    if (mode == 1) hasher.initKeyed(key);
    if (mode == 2) hasher.initDeriveKey("fuzz context");
  };
  uint8_t whole[512];
  uint8_t pieces[512];

  ZVT::Crypto::blake3SetBackend(ZVT::Crypto::blake3BestBackend());
  Blake3Hasher a;
  start(a);
  a.update(data, size);
  a.finalize(whole, outLength);

  ZVT::Crypto::blake3SetBackend(Blake3Backend::kPortable);
  Blake3Hasher b;
  start(b);
  uint32_t state = splitSeed * 2654435761u + 1;
  for (size_t at = 0; at < size;) {
    state = state * 1103515245u + 12345u;
    size_t n = (state >> 8) % 3000;
    if (n > size - at) n = size - at;
    b.update(data + at, n);
    at += n;
  }
  b.finalize(pieces, outLength);
  ZVT::Crypto::blake3SetBackend(ZVT::Crypto::blake3BestBackend());
  if (std::memcmp(whole, pieces, outLength) != 0) std::abort();
  return 0;
}
