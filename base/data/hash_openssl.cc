// The digests over OpenSSL: MD5, SHA-1 and HMAC over either.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "base/data/hash.h"
#include "base/data/hash_impl.h"
#include "platform/openssl_library.h"

namespace ZVT::Crypto {

using detail::oneShot;
using detail::toLowerHex;

namespace {

// The digests are fetched once: an implicit fetch at every init would look
// the algorithm up in the provider tables again.
const EVP_MD* md5Digest() {
  // The fetched digest is kept for the life of the process. The states store the bare pointer and
  // share it, so none of them may free it.
  static const EVP_MD* const md = platform::openSsl().EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* sha1Digest() {
  static const EVP_MD* const md = platform::openSsl().EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

EvpHashState::EvpHashState(uint8_t* digestBuffer, int32_t length, const EVP_MD* md)
    : HashState(digestBuffer, length), context_(platform::openSsl().EVP_MD_CTX_new()), md_(md) {
  // A throw here skips `~EvpHashState`, which has no context to free, and the new-expression hands
  // the object's storage back through the class's operator delete.
  if (context_ == nullptr) throw std::bad_alloc();
}

EvpHashState::~EvpHashState() { platform::openSsl().EVP_MD_CTX_free(context_); }

void EvpHashState::reset() {
  started = true;
  finalized = false;
  // Initialising again discards whatever the context had absorbed, so one context serves any
  // number of messages in turn.
  platform::openSsl().EVP_DigestInit_ex2(context_, md_, nullptr);
}

void EvpHashState::update(const void* data, size_t length) {
  platform::openSsl().EVP_DigestUpdate(context_, data, length);
}

// The null argument declines the length report; the library writes the algorithm's full digest, so
// `digest` must have room for 16 bytes with MD5 and 20 with SHA-1. The context then takes no more
// input until `reset`.
void EvpHashState::finalize() { platform::openSsl().EVP_DigestFinal_ex(context_, digest, nullptr); }

// The base receives the address of `digestBuffer_` before that member's turn to be initialised, so
// the base constructors may store the pointer but not use the bytes.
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

void Hash::createMd5(Hash& hash) {
  hash.clear();
  hash.adopt(new HashStateMd5());
}

void Hash::createSha1(Hash& hash) {
  hash.clear();
  hash.adopt(new HashStateSha1());
}

std::string md5(const void* data, size_t length) {
  return oneShot(data, length, [](Hash& h) { Hash::createMd5(h); });
}

std::string md5Hex(const void* data, size_t length) { return toLowerHex(md5(data, length)); }

std::string sha1(const void* data, size_t length) {
  return oneShot(data, length, [](Hash& h) { Hash::createSha1(h); });
}

std::string sha1Hex(const void* data, size_t length) { return toLowerHex(sha1(data, length)); }

// --- HMAC ----------------------------------------------------------------------

HmacState::HmacState(Hash& innerHash) : inner(innerHash) {
  // Until a key is set the outer block is that of the empty key.
  std::memset(outerKey, 0x5C, sizeof(outerKey));
}

// The outer block is the key XORed with a constant and so reveals it; OPENSSL_cleanse is a wipe
// the optimiser does not remove.
HmacState::~HmacState() { platform::openSsl().OPENSSL_cleanse(outerKey, sizeof(outerKey)); }

// Prepares both HMAC passes: the outer key block is stored for `finish`, and the inner one is
// absorbed at once, so message bytes can then go straight to `inner`.
void HmacState::setKey(const void* key, size_t keyLength) {
  uint8_t shortKey[kHmacBlockLength];
  const auto* k = static_cast<const uint8_t*>(key);
  // A 64-byte key is used as it is. A 65-byte key is replaced by its own digest, 16 bytes for MD5
  // or 20 for SHA-1, computed with `inner` before that starts on the message.
  if (keyLength > kHmacBlockLength) {
    inner.reset();
    inner.update(key, keyLength);
    keyLength = static_cast<size_t>(inner.finalize(shortKey, sizeof(shortKey)));
    k = shortKey;
  }
  uint8_t innerKey[kHmacBlockLength];
  for (size_t i = 0; i < kHmacBlockLength; ++i) {
    // Shorter keys are padded with zeros to the block size, and with `keyLength` 0 a null key is
    // never read. A key byte 0x0B gives 0x57 in the outer block and 0x3D in the inner; a padding
    // byte gives 0x5C and 0x36.
    const uint8_t byte = i < keyLength ? k[i] : 0;
    outerKey[i] = byte ^ 0x5C;
    innerKey[i] = byte ^ 0x36;
  }
  keyed = true;
  finalized = false;
  // This reset also drops the hash of a long key, which `inner` may still hold.
  inner.reset();
  inner.update(innerKey, sizeof(innerKey));
  platform::openSsl().OPENSSL_cleanse(innerKey, sizeof(innerKey));
  platform::openSsl().OPENSSL_cleanse(shortKey, sizeof(shortKey));
}

// Computes H(outer key block, H(inner key block, message)), using the same `inner` for both
// passes. The flag check matters: a second run would take the finished HMAC for the inner digest
// and hash it again.
void HmacState::finish() {
  if (finalized) return;
  // Sized for the longer of the two digests; MD5 fills only 16 of the 20 bytes, and `length` tells
  // how many to feed to the outer pass.
  uint8_t innerDigest[kSha1DigestLength];
  const int length = inner.finalize(innerDigest, sizeof(innerDigest));
  if (length >= 0 && static_cast<size_t>(length) <= sizeof(innerDigest)) {
    // The inner digest has to be copied out before this reset, which starts the outer pass in the
    // same state.
    inner.reset();
    inner.update(outerKey, sizeof(outerKey));
    inner.update(innerDigest, static_cast<size_t>(length));
    // Nothing is copied out here: the result stays in `inner`, where the `Hash` accessors find it.
    inner.finalize(nullptr, 0);
  }
  platform::openSsl().OPENSSL_cleanse(innerDigest, sizeof(innerDigest));
  finalized = true;
}

// The base binds its reference to `innerHash_` before that member is constructed, so it must not
// use the handle; the hash state is created in the body, once the member exists.
HmacStateMd5::HmacStateMd5() : HmacState(innerHash_) { Hash::createMd5(innerHash_); }

HmacStateSha1::HmacStateSha1() : HmacState(innerHash_) { Hash::createSha1(innerHash_); }

Hmac::~Hmac() { clear(); }

Hmac& Hmac::operator=(Hmac&& other) noexcept {
  if (this != &other) {
    // Only the pointer moves. The state stays at its address, so its `inner` reference to its own
    // member remains valid.
    state_ = std::move(other.state_);
  }
  return *this;
}

void Hmac::clear() { state_.reset(); }

void Hmac::adopt(HmacState* state) { state_.reset(state); }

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

// Every digest accessor goes through here, then reads the result from the inner handle as if it
// were a plain hash.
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
  // A null pointer is accepted only with length 0, so an empty message or empty key still gets a
  // real HMAC.
  if ((data == nullptr && length != 0) || (key == nullptr && keyLength != 0)) return std::string();
  Hmac hmac;
  create(hmac);
  // The key must go in first: `setKey` resets the inner hash and would discard message bytes added
  // earlier.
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
