// Blake3Hasher: the BLAKE3 hash function in its three modes (plain hash,
// keyed hash, key derivation) with output of any length.
//
// Input may arrive in pieces of any size; the digest depends only on the
// concatenated bytes. Whole runs of 1 KiB chunks are compressed several at a
// time with the widest vector unit the processor offers (AVX-512 sixteen at
// a time, AVX2 eight, SSE4.1 four, else one by one); every path gives the
// same bytes. A hasher is a plain value of about 2 KiB: copyable, no heap, one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ZVT::Crypto {

inline constexpr size_t kBlake3KeyLength = 32;
inline constexpr size_t kBlake3OutLength = 32;
inline constexpr size_t kBlake3BlockLength = 64;
inline constexpr size_t kBlake3ChunkLength = 1024;
// Enough levels for 2^54 chunks, i.e. 2^64 bytes of input.
inline constexpr size_t kBlake3MaxDepth = 54;

// The compression paths, narrowest first.
enum class Blake3Backend : uint8_t {
  kPortable = 0,
  kSse41 = 1,
  kAvx2 = 2,
  kAvx512 = 3,
};

// The widest path this processor supports.
Blake3Backend blake3BestBackend();
// The path in use (by default the best one).
Blake3Backend blake3CurrentBackend();
// Selects a path for the whole process, at most the best supported one, and
// returns the previous one. Meant for tests and benchmarks that compare
// paths; not to be called while other threads hash.
Blake3Backend blake3SetBackend(Blake3Backend backend);
const char* blake3BackendName(Blake3Backend backend);

class Blake3Hasher {
 public:
  // A plain (unkeyed) hasher.
  Blake3Hasher();

  // Restarts in plain mode.
  void init();
  // Restarts in keyed mode with exactly kBlake3KeyLength key bytes.
  void initKeyed(const uint8_t key[kBlake3KeyLength]);
  // Restarts in key-derivation mode; `context` should be a fixed,
  // application-specific string. The input then is the key material.
  void initDeriveKey(const void* context, size_t contextLength);
  void initDeriveKey(std::string_view context) { initDeriveKey(context.data(), context.size()); }

  // Starts over with the same mode and key.
  void reset();

  // Adds `length` bytes (null `data` is allowed when `length` is 0).
  void update(const void* data, size_t length);

  // Writes `outLength` bytes of output; 32 bytes are the standard digest,
  // longer output extends it (a shorter one is its prefix). The hasher is
  // left as it was: more input may follow.
  void finalize(void* out, size_t outLength) const;
  // The output bytes starting at byte `seek` of the extended output.
  void finalizeSeek(uint64_t seek, void* out, size_t outLength) const;

 private:
  void initWith(const uint32_t key[8], uint8_t flags);
  void chunkReset(uint64_t counter);
  size_t chunkLength() const;
  void chunkUpdate(const uint8_t* data, size_t length);
  void mergeStack(uint64_t totalChunks);
  void pushCv(const uint8_t cv[32], uint64_t chunkCounter);

  uint32_t key_[8];
  uint8_t flags_;
  // The chunk being filled: its chaining value, index, the block not yet
  // compressed and how many blocks were compressed before it.
  uint32_t chunkCv_[8];
  uint64_t chunkCounter_;
  uint8_t buffer_[kBlake3BlockLength];
  uint8_t bufferLength_;
  uint8_t blocksCompressed_;
  // Chaining values of finished subtrees, largest first, each 32 bytes;
  // one more than the depth, for the value pushed before the final merge.
  uint8_t stackLength_;
  uint8_t stack_[(kBlake3MaxDepth + 1) * kBlake3OutLength];
};

}  // namespace ZVT::Crypto
