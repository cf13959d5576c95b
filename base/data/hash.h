// The hash layer: incremental MD5, SHA-1, BLAKE2b and BLAKE3 states behind
// one interface, an owning handle, one-shot digests as bytes or lower-case
// hex text, keyed BLAKE2b and BLAKE3, and HMAC over MD5 and SHA-1.
//
// MD5 and SHA-1 come from OpenSSL's EVP interface, BLAKE2b from libsodium,
// BLAKE3 from blake3.h. States live in small lock-free pools of four slots
// per class, so up to four live states of a class cost no heap traffic; more
// come from the heap and go back there.
//
// Every digest accessor finalises once: repeated calls return the same
// digest until `reset` (or, for HMAC, `setKey`) starts over. Lengths are
// byte counts of any size; long inputs reach the libraries in pieces.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/data/blake3.h"

struct crypto_generichash_blake2b_state;

namespace ZVT::Crypto {

inline constexpr int kMd5DigestLength = 16;
inline constexpr int kSha1DigestLength = 20;
// Digest lengths of the BLAKE2b and BLAKE3 states and one-shots.
inline constexpr int kMinVariableDigestLength = 1;
inline constexpr int kMaxVariableDigestLength = 64;
// The smallest and largest BLAKE2b digest lengths in bytes.
inline constexpr size_t kBlake2bMinDigestLength = 1;
inline constexpr size_t kBlake2bMaxDigestLength = 64;
// Key lengths the keyed hashes accept.
inline constexpr size_t kBlake2bMinKeyLength = 16;
inline constexpr size_t kBlake2bMaxKeyLength = 64;
inline constexpr size_t kBlake3KeyedKeyLength = kBlake3KeyLength;
// The HMAC block size of MD5 and SHA-1.
inline constexpr size_t kHmacBlockLength = 64;

// A fixed pool of `capacity` object slots, lock-free and safe from any
// thread. A free slot's first word links to the next free slot. When every
// slot is in use, objects come from the heap (operator new, or the aligned
// allocator for pools made with `alignedHeap`) and go back there.
class StatePool {
 public:
  static constexpr uint32_t kCapacity = 4;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  StatePool(size_t slotSize, size_t slotAlignment, bool alignedHeap);
  ~StatePool();
  StatePool(const StatePool&) = delete;
  StatePool& operator=(const StatePool&) = delete;

  // Storage for one object of at most the slot size.
  void* acquire(size_t size);
  // Gives back storage from `acquire`.
  void release(void* block);
  // Whether `block` is one of the pool's slots.
  bool contains(const void* block) const;

 private:
  uint32_t indexOf(const void* block) const;
  void* slotAt(uint32_t index) const;

  std::atomic<uint32_t> freshCount_{0};
  // Low half: the first free slot (kNone for none); high half: a counter
  // stepped by every push, so that a slot popped and pushed back in between
  // fails the compare-and-swap.
  std::atomic<uint64_t> head_{kNone};
  // A free slot's successor on the free list (kNone for the last). Kept
  // apart from the slots: a taker reads the link of the slot it found first
  // while another thread may already have taken that slot and be building an
  // object in it; the compare-and-swap then fails, but the read must not meet
  // the object's stores.
  std::atomic<uint32_t> links_[kCapacity] = {};
  uint8_t* slots_ = nullptr;
  uint32_t capacity_ = kCapacity;
  size_t slotSize_;
  size_t slotAlignment_;
  bool alignedHeap_;
};

// An incremental hash state. Subclasses own the digest buffer that `digest`
// points to; the destructor zeroes it.
class HashState {
 public:
  virtual ~HashState();
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;

  // Starts a new hash.
  virtual void reset() = 0;
  // Adds bytes; `length` is at most Hash::kMaxUpdatePiece.
  virtual void update(const void* data, size_t length) = 0;
  // Writes digestLength bytes to the digest buffer.
  virtual void finalize() = 0;

  bool started = false;
  bool finalized = false;
  uint8_t* digest;
  int32_t digestLength;

 protected:
  HashState(uint8_t* digestBuffer, int32_t length) : digest(digestBuffer), digestLength(length) {}
};

// A digest of OpenSSL 3, which keeps its contexts opaque: the state holds
// one.
class EvpHashState : public HashState {
 public:
  ~EvpHashState() override;
  void reset() override;
  void update(const void* data, size_t length) override;
  void finalize() override;

 protected:
  EvpHashState(uint8_t* digestBuffer, int32_t length, const EVP_MD* md);

 private:
  EVP_MD_CTX* context_;
  const EVP_MD* md_;
};

class HashStateMd5 final : public EvpHashState {
 public:
  HashStateMd5();

  static StatePool& pool();
  static void* operator new(size_t size) { return pool().acquire(size); }
  static void operator delete(void* block) { pool().release(block); }

 private:
  uint8_t digestBuffer_[kMd5DigestLength];
};

class HashStateSha1 final : public EvpHashState {
 public:
  HashStateSha1();

  static StatePool& pool();
  static void* operator new(size_t size) { return pool().acquire(size); }
  static void operator delete(void* block) { pool().release(block); }

 private:
  uint8_t digestBuffer_[kSha1DigestLength];
};

class HashStateBlake2b final : public HashState {
 public:
  // `length` 1 to 64.
  explicit HashStateBlake2b(int32_t length);
  ~HashStateBlake2b() override;
  void reset() override;
  void update(const void* data, size_t length) override;
  void finalize() override;

  static StatePool& pool();
  // The pool of the library states, whose slots are 64-byte aligned.
  static StatePool& libraryPool();
  static void* operator new(size_t size) { return pool().acquire(size); }
  static void operator delete(void* block) { pool().release(block); }

 private:
  uint8_t digestBuffer_[kMaxVariableDigestLength];
  crypto_generichash_blake2b_state* library_;
};

class HashStateBlake3 final : public HashState {
 public:
  // `length` 1 to 64.
  explicit HashStateBlake3(int32_t length);
  ~HashStateBlake3() override = default;
  void reset() override;
  void update(const void* data, size_t length) override;
  void finalize() override;

  static StatePool& pool();
  static void* operator new(size_t size) { return pool().acquire(size); }
  static void operator delete(void* block) { pool().release(block); }

 private:
  uint8_t digestBuffer_[kMaxVariableDigestLength];
  Blake3Hasher hasher_;
};

// The owning handle of one hash state (or of none). Operations on an empty
// handle do nothing and yield an empty digest.
class Hash {
 public:
  // Inputs are handed to the state in pieces of at most this many bytes.
  static constexpr size_t kMaxUpdatePiece = size_t{1} << 30;

  Hash() = default;
  ~Hash();
  Hash(Hash&& other) noexcept = default;
  Hash& operator=(Hash&& other) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Each empties `hash`, then gives it a new, reset state.
  static void createMd5(Hash& hash);
  static void createSha1(Hash& hash);
  // A digest length outside 1 to 64 leaves `hash` empty.
  static void createBlake2b(Hash& hash, int digestLength);
  static void createBlake3(Hash& hash, int digestLength);

  // Starts a new hash with the same algorithm and length.
  void reset();
  void update(const void* data, size_t length);
  // Finalises once; copies the digest to `out` when `out` is non-null and
  // `capacity` holds it. Returns the digest length either way (0 when
  // empty).
  int finalize(void* out, size_t capacity);
  // Appends the digest bytes to `out`.
  void appendDigest(std::string& out);
  void digest(std::string& out);
  std::string digest();
  // Appends two lower-case hex digits per digest byte, high nibble first.
  void appendHexDigest(std::string& out);
  void hexDigest(std::string& out);
  std::string hexDigest();

  bool empty() const { return state_ == nullptr; }
  HashState* state() const { return state_.get(); }
  // Destroys the state, leaving the handle empty.
  void clear();

 private:
  void adopt(HashState* state);
  // The finalised state, or null for an empty handle.
  HashState* finalized();

  std::unique_ptr<HashState> state_;
};

// One-shot digests: the bytes as a string, or lower-case hex text of twice
// the digest length. A null `data` with a non-zero `length`, or a digest
// length outside 1 to 64, gives the empty string.
std::string md5(const void* data, size_t length);
std::string md5Hex(const void* data, size_t length);
std::string sha1(const void* data, size_t length);
std::string sha1Hex(const void* data, size_t length);
std::string blake3(const void* data, size_t length, size_t digestLength);
std::string blake3Hex(const void* data, size_t length, size_t digestLength);
// The BLAKE2b digest is computed for the digest length (the length is part
// of the hash, so a short digest is not a prefix of a long one).
std::string blake2b(const void* data, size_t length, size_t digestLength);
std::string blake2bHex(const void* data, size_t length, size_t digestLength);

// Keyed hashes. A key of the wrong size is refused: it is logged on the
// Error channel and the result is the empty string, never a digest. BLAKE2b
// takes keys of 16 to 64 bytes, BLAKE3 exactly 32. Digest length 1 to 64.
std::string keyedBlake2b(const void* data, size_t length, const void* key, size_t keyLength,
                         size_t digestLength);
std::string keyedBlake2bHex(const void* data, size_t length, const void* key, size_t keyLength,
                            size_t digestLength);
std::string keyedBlake3(const void* data, size_t length, const void* key, size_t keyLength,
                        size_t digestLength);
std::string keyedBlake3Hex(const void* data, size_t length, const void* key, size_t keyLength,
                           size_t digestLength);

// An HMAC state (RFC 2104): the outer key block, the inner hash it owns
// through a subclass, and its flags.
class HmacState {
 public:
  virtual ~HmacState();
  HmacState(const HmacState&) = delete;
  HmacState& operator=(const HmacState&) = delete;

  // Keys the state and starts a new message.
  void setKey(const void* key, size_t keyLength);
  // The HMAC finalisation; runs once until the next `setKey`.
  void finish();

  uint8_t outerKey[kHmacBlockLength];
  Hash& inner;
  bool keyed = false;
  bool finalized = false;

 protected:
  explicit HmacState(Hash& innerHash);
};

class HmacStateMd5 final : public HmacState {
 public:
  HmacStateMd5();

 private:
  Hash innerHash_;
};

class HmacStateSha1 final : public HmacState {
 public:
  HmacStateSha1();

 private:
  Hash innerHash_;
};

// The owning handle of one HMAC state. Operations on an empty handle do
// nothing and yield an empty digest.
class Hmac {
 public:
  Hmac() = default;
  ~Hmac();
  Hmac(Hmac&& other) noexcept = default;
  Hmac& operator=(Hmac&& other) noexcept;
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // Each empties `hmac`, then gives it a new state, not yet keyed.
  static void createMd5(Hmac& hmac);
  static void createSha1(Hmac& hmac);

  // Must come before `update`. Keys longer than the block are hashed first.
  void setKey(const void* key, size_t keyLength);
  void update(const void* data, size_t length);
  // As for Hash, after the HMAC finalisation.
  int finalize(void* out, size_t capacity);
  void appendDigest(std::string& out);
  void digest(std::string& out);
  std::string digest();
  void appendHexDigest(std::string& out);
  void hexDigest(std::string& out);
  std::string hexDigest();

  bool empty() const { return state_ == nullptr; }
  void clear();

 private:
  void adopt(HmacState* state);
  // The inner handle after the HMAC finalisation, or null when empty.
  Hash* finished();

  std::unique_ptr<HmacState> state_;
};

std::string hmacMd5(const void* data, size_t length, const void* key, size_t keyLength);
std::string hmacMd5Hex(const void* data, size_t length, const void* key, size_t keyLength);
std::string hmacSha1(const void* data, size_t length, const void* key, size_t keyLength);
std::string hmacSha1Hex(const void* data, size_t length, const void* key, size_t keyLength);

}  // namespace ZVT::Crypto
