#include "base/data/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/data/hex_base64.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"

namespace ZVT::Crypto {
namespace {

// sodium_init only selects the fastest compression function for this
// processor; hashing is correct without it, so its result is not checked.
void initSodiumOnce() {
  static const int result = sodium_init();
  (void)result;
}

// The digests are fetched once: an implicit fetch at every init would look
// the algorithm up in the provider tables again.
const EVP_MD* md5Digest() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* sha1Digest() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

std::string toLowerHex(const std::string& bytes) {
  return Crypto::toHex(bytes.data(), bytes.size(), true);
}

bool validVariableLength(size_t digestLength) {
  return digestLength >= static_cast<size_t>(kMinVariableDigestLength) &&
         digestLength <= static_cast<size_t>(kMaxVariableDigestLength);
}

// Feeds a range of any length in pieces the state accepts.
void feed(HashState* state, const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t piece = std::min(length, Hash::kMaxUpdatePiece);
    state->update(in, piece);
    in += piece;
    length -= piece;
  }
}

// Creates a state, hashes the range once and returns the digest bytes; the
// handle destroys the state on every path.
template <typename Create>
std::string oneShot(const void* data, size_t length, Create create) {
  if (data == nullptr && length != 0) return std::string();
  Hash hash;
  create(hash);
  hash.update(data, length);
  return hash.digest();
}

}  // namespace

// The state pools hand out 8-byte aligned slots.
static_assert(alignof(HashStateMd5) <= 8 && alignof(HashStateSha1) <= 8 &&
              alignof(HashStateBlake2b) <= 8 && alignof(HashStateBlake3) <= 8);

// --- StatePool ---------------------------------------------------------------------

StatePool::StatePool(size_t slotSize, size_t slotAlignment, bool alignedHeap)
    : slotSize_((std::max(slotSize, sizeof(void*)) + slotAlignment - 1) / slotAlignment *
                slotAlignment),
      slotAlignment_(slotAlignment),
      alignedHeap_(alignedHeap) {
  slots_ = static_cast<uint8_t*>(Memory::allocateAligned(slotSize_ * capacity_, slotAlignment_));
}

StatePool::~StatePool() {
  Memory::deallocateAligned(slots_);
  slots_ = nullptr;
}

void* StatePool::slotAt(uint32_t index) const { return slots_ + size_t{index} * slotSize_; }

uint32_t StatePool::indexOf(const void* block) const {
  if (!contains(block)) return kNone;
  return static_cast<uint32_t>((static_cast<const uint8_t*>(block) - slots_) / slotSize_);
}

bool StatePool::contains(const void* block) const {
  const auto* p = static_cast<const uint8_t*>(block);
  return slots_ != nullptr && p >= slots_ && p < slots_ + slotSize_ * capacity_;
}

void* StatePool::acquire(size_t size) {
  if (slots_ != nullptr && size <= slotSize_) {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      const auto index = static_cast<uint32_t>(head);
      if (index >= capacity_) break;
      void* slot = slotAt(index);
      // Another thread may pop and reuse this slot meanwhile; the word is
      // then stale, and the counter in head makes the exchange fail.
      void* next = __atomic_load_n(static_cast<void**>(slot), __ATOMIC_RELAXED);
      const uint64_t replacement = (head & 0xFFFFFFFF00000000ull) | indexOf(next);
      if (head_.compare_exchange_weak(head, replacement, std::memory_order_acquire,
                                      std::memory_order_acquire))
        return slot;
    }
    uint32_t fresh = freshCount_.load(std::memory_order_relaxed);
    while (fresh < capacity_) {
      if (freshCount_.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed))
        return slotAt(fresh);
    }
  }
  if (alignedHeap_) return Memory::allocateOrDieAligned(size, slotAlignment_);
  return ::operator new(size);
}

void StatePool::release(void* block) {
  if (block == nullptr) return;
  if (!contains(block)) {
    if (alignedHeap_) {
      Memory::deallocateAligned(block);
    } else {
      ::operator delete(block);
    }
    return;
  }
  const uint32_t index = indexOf(block);
  uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    const auto first = static_cast<uint32_t>(head);
    void* next = first < capacity_ ? slotAt(first) : nullptr;
    __atomic_store_n(static_cast<void**>(block), next, __ATOMIC_RELAXED);
    const uint64_t replacement = (((head >> 32) + 1) << 32) | index;
    if (head_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                    std::memory_order_relaxed))
      return;
  }
}

// --- States --------------------------------------------------------------------

HashState::~HashState() { OPENSSL_cleanse(digest, static_cast<size_t>(digestLength)); }

EvpHashState::EvpHashState(uint8_t* digestBuffer, int32_t length, const EVP_MD* md)
    : HashState(digestBuffer, length), context_(EVP_MD_CTX_new()), md_(md) {
  if (context_ == nullptr) throw std::bad_alloc();
}

EvpHashState::~EvpHashState() { EVP_MD_CTX_free(context_); }

void EvpHashState::reset() {
  started = true;
  finalized = false;
  EVP_DigestInit_ex2(context_, md_, nullptr);
}

void EvpHashState::update(const void* data, size_t length) {
  EVP_DigestUpdate(context_, data, length);
}

void EvpHashState::finalize() { EVP_DigestFinal_ex(context_, digest, nullptr); }

HashStateMd5::HashStateMd5() : EvpHashState(digestBuffer_, kMd5DigestLength, md5Digest()) {}

StatePool& HashStateMd5::pool() {
  static StatePool pool(sizeof(HashStateMd5), 8, false);
  return pool;
}

HashStateSha1::HashStateSha1() : EvpHashState(digestBuffer_, kSha1DigestLength, sha1Digest()) {}

StatePool& HashStateSha1::pool() {
  static StatePool pool(sizeof(HashStateSha1), 8, false);
  return pool;
}

HashStateBlake2b::HashStateBlake2b(int32_t length) : HashState(digestBuffer_, length) {
  initSodiumOnce();
  library_ = static_cast<crypto_generichash_blake2b_state*>(
      libraryPool().acquire(sizeof(crypto_generichash_blake2b_state)));
}

HashStateBlake2b::~HashStateBlake2b() {
  sodium_memzero(library_, sizeof(crypto_generichash_blake2b_state));
  libraryPool().release(library_);
}

void HashStateBlake2b::reset() {
  started = true;
  finalized = false;
  crypto_generichash_blake2b_init(library_, nullptr, 0, static_cast<size_t>(digestLength));
}

void HashStateBlake2b::update(const void* data, size_t length) {
  crypto_generichash_blake2b_update(library_, static_cast<const unsigned char*>(data),
                                    static_cast<unsigned long long>(length));
}

void HashStateBlake2b::finalize() {
  crypto_generichash_blake2b_final(library_, digest, static_cast<size_t>(digestLength));
}

StatePool& HashStateBlake2b::pool() {
  static StatePool pool(sizeof(HashStateBlake2b), 8, false);
  return pool;
}

StatePool& HashStateBlake2b::libraryPool() {
  static StatePool pool(sizeof(crypto_generichash_blake2b_state), 64, true);
  return pool;
}

HashStateBlake3::HashStateBlake3(int32_t length) : HashState(digestBuffer_, length) {}

void HashStateBlake3::reset() {
  started = true;
  finalized = false;
  hasher_.init();
}

void HashStateBlake3::update(const void* data, size_t length) { hasher_.update(data, length); }

void HashStateBlake3::finalize() { hasher_.finalize(digest, static_cast<size_t>(digestLength)); }

StatePool& HashStateBlake3::pool() {
  static StatePool pool(sizeof(HashStateBlake3), 8, false);
  return pool;
}

// --- Hash ----------------------------------------------------------------------

Hash::~Hash() { clear(); }

Hash& Hash::operator=(Hash&& other) noexcept {
  if (this != &other) {
    clear();
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

void Hash::clear() {
  delete state_;
  state_ = nullptr;
}

void Hash::adopt(HashState* state) {
  state->finalized = false;
  std::memset(state->digest, 0, static_cast<size_t>(state->digestLength));
  state->reset();
  state_ = state;
}

void Hash::createMd5(Hash& hash) {
  hash.clear();
  hash.adopt(new HashStateMd5());
}

void Hash::createSha1(Hash& hash) {
  hash.clear();
  hash.adopt(new HashStateSha1());
}

void Hash::createBlake2b(Hash& hash, int digestLength) {
  hash.clear();
  if (digestLength < kMinVariableDigestLength || digestLength > kMaxVariableDigestLength) return;
  hash.adopt(new HashStateBlake2b(digestLength));
}

void Hash::createBlake3(Hash& hash, int digestLength) {
  hash.clear();
  if (digestLength < kMinVariableDigestLength || digestLength > kMaxVariableDigestLength) return;
  hash.adopt(new HashStateBlake3(digestLength));
}

void Hash::reset() {
  if (state_ == nullptr) return;
  state_->finalized = false;
  std::memset(state_->digest, 0, static_cast<size_t>(state_->digestLength));
  state_->reset();
}

void Hash::update(const void* data, size_t length) {
  if (state_ == nullptr || data == nullptr || length == 0) return;
  feed(state_, data, length);
}

HashState* Hash::finalized() {
  if (state_ != nullptr && !state_->finalized) {
    state_->finalized = true;
    state_->finalize();
  }
  return state_;
}

int Hash::finalize(void* out, size_t capacity) {
  HashState* state = finalized();
  if (state == nullptr) return 0;
  const auto length = static_cast<size_t>(state->digestLength);
  if (out != nullptr && capacity >= length) std::memcpy(out, state->digest, length);
  return state->digestLength;
}

void Hash::appendDigest(std::string& out) {
  HashState* state = finalized();
  if (state == nullptr) return;
  out.append(reinterpret_cast<const char*>(state->digest),
             static_cast<size_t>(state->digestLength));
}

void Hash::digest(std::string& out) {
  out.clear();
  appendDigest(out);
}

std::string Hash::digest() {
  std::string out;
  appendDigest(out);
  return out;
}

void Hash::appendHexDigest(std::string& out) {
  HashState* state = finalized();
  if (state == nullptr) return;
  out += Crypto::toHex(state->digest, static_cast<size_t>(state->digestLength), true);
}

void Hash::hexDigest(std::string& out) {
  out.clear();
  appendHexDigest(out);
}

std::string Hash::hexDigest() {
  std::string out;
  appendHexDigest(out);
  return out;
}

// --- One-shot and keyed digests ---------------------------------------------------

std::string md5(const void* data, size_t length) {
  return oneShot(data, length, [](Hash& h) { Hash::createMd5(h); });
}

std::string md5Hex(const void* data, size_t length) { return toLowerHex(md5(data, length)); }

std::string sha1(const void* data, size_t length) {
  return oneShot(data, length, [](Hash& h) { Hash::createSha1(h); });
}

std::string sha1Hex(const void* data, size_t length) { return toLowerHex(sha1(data, length)); }

std::string blake3(const void* data, size_t length, size_t digestLength) {
  if (!validVariableLength(digestLength)) return std::string();
  return oneShot(data, length,
                 [&](Hash& h) { Hash::createBlake3(h, static_cast<int>(digestLength)); });
}

std::string blake3Hex(const void* data, size_t length, size_t digestLength) {
  return toLowerHex(blake3(data, length, digestLength));
}

std::string blake2b(const void* data, size_t length, size_t digestLength) {
  if (!validVariableLength(digestLength)) return std::string();
  return oneShot(data, length,
                 [&](Hash& h) { Hash::createBlake2b(h, static_cast<int>(digestLength)); });
}

std::string blake2bHex(const void* data, size_t length, size_t digestLength) {
  return toLowerHex(blake2b(data, length, digestLength));
}

std::string keyedBlake2b(const void* data, size_t length, const void* key, size_t keyLength,
                         size_t digestLength) {
  // A short key gives a weak hash and an empty one none at all, and the
  // library cannot use a long one: all are refused rather than reported as
  // a keyed digest.
  if (keyLength < kBlake2bMinKeyLength) {
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
             "[FLog::Error] Blake2b key size below minimum size of 16. Computed hash will be "
             "insecure.");
    return std::string();
  }
  if (keyLength > kBlake2bMaxKeyLength) {
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error,
             "[FLog::Error] Blake2b key size is above maximum size of 64.");
    return std::string();
  }
  if (!validVariableLength(digestLength) || key == nullptr || (data == nullptr && length != 0))
    return std::string();
  initSodiumOnce();
  static const unsigned char kNothing = 0;
  const auto* in = data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing;
  std::string out(digestLength, '\0');
  if (crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(out.data()), digestLength, in,
                                 static_cast<unsigned long long>(length),
                                 static_cast<const unsigned char*>(key), keyLength) != 0)
    return std::string();
  return out;
}

std::string keyedBlake2bHex(const void* data, size_t length, const void* key, size_t keyLength,
                            size_t digestLength) {
  return toLowerHex(keyedBlake2b(data, length, key, keyLength, digestLength));
}

std::string keyedBlake3(const void* data, size_t length, const void* key, size_t keyLength,
                        size_t digestLength) {
  // Any other length would be read as 32 bytes: past the end of a short key.
  if (keyLength != kBlake3KeyedKeyLength) {
    FLOG_FMT(FLog::Error, FLog::LogSeverity::Error, "[FLog::Error] Blake3 key size must be {}",
             kBlake3KeyedKeyLength);
    return std::string();
  }
  if (!validVariableLength(digestLength) || key == nullptr || (data == nullptr && length != 0))
    return std::string();
  Blake3Hasher hasher;
  hasher.initKeyed(static_cast<const uint8_t*>(key));
  hasher.update(data, length);
  std::string out(digestLength, '\0');
  hasher.finalize(out.data(), out.size());
  return out;
}

std::string keyedBlake3Hex(const void* data, size_t length, const void* key, size_t keyLength,
                           size_t digestLength) {
  return toLowerHex(keyedBlake3(data, length, key, keyLength, digestLength));
}

// --- HMAC ----------------------------------------------------------------------

HmacState::HmacState(Hash& innerHash) : inner(innerHash) {
  // Until a key is set the outer block is that of the empty key.
  std::memset(outerKey, 0x5C, sizeof(outerKey));
}

HmacState::~HmacState() { OPENSSL_cleanse(outerKey, sizeof(outerKey)); }

void HmacState::setKey(const void* key, size_t keyLength) {
  uint8_t shortKey[kHmacBlockLength];
  const auto* k = static_cast<const uint8_t*>(key);
  if (keyLength > kHmacBlockLength) {
    inner.reset();
    inner.update(key, keyLength);
    keyLength = static_cast<size_t>(inner.finalize(shortKey, sizeof(shortKey)));
    k = shortKey;
  }
  uint8_t innerKey[kHmacBlockLength];
  for (size_t i = 0; i < kHmacBlockLength; ++i) {
    const uint8_t byte = i < keyLength ? k[i] : 0;
    outerKey[i] = byte ^ 0x5C;
    innerKey[i] = byte ^ 0x36;
  }
  keyed = true;
  finalized = false;
  inner.reset();
  inner.update(innerKey, sizeof(innerKey));
  OPENSSL_cleanse(innerKey, sizeof(innerKey));
  OPENSSL_cleanse(shortKey, sizeof(shortKey));
}

void HmacState::finish() {
  if (finalized) return;
  uint8_t innerDigest[kSha1DigestLength];
  const int length = inner.finalize(innerDigest, sizeof(innerDigest));
  if (length >= 0 && static_cast<size_t>(length) <= sizeof(innerDigest)) {
    inner.reset();
    inner.update(outerKey, sizeof(outerKey));
    inner.update(innerDigest, static_cast<size_t>(length));
    inner.finalize(nullptr, 0);
  }
  OPENSSL_cleanse(innerDigest, sizeof(innerDigest));
  finalized = true;
}

HmacStateMd5::HmacStateMd5() : HmacState(innerHash_) { Hash::createMd5(innerHash_); }

HmacStateSha1::HmacStateSha1() : HmacState(innerHash_) { Hash::createSha1(innerHash_); }

Hmac::~Hmac() { clear(); }

Hmac& Hmac::operator=(Hmac&& other) noexcept {
  if (this != &other) {
    clear();
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

void Hmac::clear() {
  delete state_;
  state_ = nullptr;
}

void Hmac::adopt(HmacState* state) { state_ = state; }

void Hmac::createMd5(Hmac& hmac) {
  hmac.clear();
  hmac.adopt(new HmacStateMd5());
}

void Hmac::createSha1(Hmac& hmac) {
  hmac.clear();
  hmac.adopt(new HmacStateSha1());
}

void Hmac::setKey(const void* key, size_t keyLength) {
  if (state_ != nullptr) state_->setKey(key, keyLength);
}

void Hmac::update(const void* data, size_t length) {
  if (state_ != nullptr) state_->inner.update(data, length);
}

Hash* Hmac::finished() {
  if (state_ == nullptr) return nullptr;
  state_->finish();
  return &state_->inner;
}

int Hmac::finalize(void* out, size_t capacity) {
  Hash* inner = finished();
  return inner != nullptr ? inner->finalize(out, capacity) : 0;
}

void Hmac::appendDigest(std::string& out) {
  if (Hash* inner = finished()) inner->appendDigest(out);
}

void Hmac::digest(std::string& out) {
  out.clear();
  appendDigest(out);
}

std::string Hmac::digest() {
  std::string out;
  appendDigest(out);
  return out;
}

void Hmac::appendHexDigest(std::string& out) {
  if (Hash* inner = finished()) inner->appendHexDigest(out);
}

void Hmac::hexDigest(std::string& out) {
  out.clear();
  appendHexDigest(out);
}

std::string Hmac::hexDigest() {
  std::string out;
  appendHexDigest(out);
  return out;
}

namespace {

template <typename Create>
std::string hmacOneShot(const void* data, size_t length, const void* key, size_t keyLength,
                        Create create) {
  if ((data == nullptr && length != 0) || (key == nullptr && keyLength != 0)) return std::string();
  Hmac hmac;
  create(hmac);
  hmac.setKey(key, keyLength);
  hmac.update(data, length);
  return hmac.digest();
}

}  // namespace

std::string hmacMd5(const void* data, size_t length, const void* key, size_t keyLength) {
  return hmacOneShot(data, length, key, keyLength, [](Hmac& h) { Hmac::createMd5(h); });
}

std::string hmacMd5Hex(const void* data, size_t length, const void* key, size_t keyLength) {
  return toLowerHex(hmacMd5(data, length, key, keyLength));
}

std::string hmacSha1(const void* data, size_t length, const void* key, size_t keyLength) {
  return hmacOneShot(data, length, key, keyLength, [](Hmac& h) { Hmac::createSha1(h); });
}

std::string hmacSha1Hex(const void* data, size_t length, const void* key, size_t keyLength) {
  return toLowerHex(hmacSha1(data, length, key, keyLength));
}

}  // namespace ZVT::Crypto
