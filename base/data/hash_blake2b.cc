// BLAKE2b over libsodium, plain and keyed.
#include <sodium.h>

#include "base/data/hash.h"
#include "base/data/hash_impl.h"
#include "base/flags/flog.h"

namespace ZVT::Crypto {

using detail::oneShot;
using detail::toLowerHex;
using detail::validVariableLength;

namespace {

// sodium_init only selects the fastest compression function for this
// processor; hashing is correct without it, so its result is not checked.
void initSodiumOnce() {
  // The function-local static makes the first caller run sodium_init while racing threads wait for
  // it; later calls only test the guard.
  static const int result = sodium_init();
  (void)result;
}

}  // namespace

// One state takes storage from two pools: this object from `pool()`, and the library state, which
// needs 64-byte alignment, from `libraryPool()`. The library state is raw storage until `reset`
// initialises it.
HashStateBlake2b::HashStateBlake2b(int32_t length) : HashState(digestBuffer_, length) {
  initSodiumOnce();
  library_ = static_cast<crypto_generichash_blake2b_state*>(
      libraryPool().acquire(sizeof(crypto_generichash_blake2b_state)));
}

HashStateBlake2b::~HashStateBlake2b() {
  // The wipe comes before the release, because a released slot may at once go to another thread.
  // Unlike a plain memset, sodium_memzero is not optimised away on storage about to be given up.
  sodium_memzero(library_, sizeof(crypto_generichash_blake2b_state));
  libraryPool().release(library_);
}

void HashStateBlake2b::reset() {
  started = true;
  finalized = false;
  // A null key of length 0 selects plain BLAKE2b. The digest length goes into the initial state,
  // so `finalize` has to pass the same value; both read `digestLength`.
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
  // The last argument keeps the alignment when more than four states are live and blocks come from
  // the heap.
  static StatePool pool(sizeof(crypto_generichash_blake2b_state), 64, true);
  return pool;
}

void Hash::createBlake2b(Hash& hash, int digestLength) {
  // Clearing first gives the old state's storage back before the new one is requested, and leaves
  // the handle empty if the length is refused.
  hash.clear();
  if (digestLength < kMinVariableDigestLength || digestLength > kMaxVariableDigestLength) return;
  hash.adopt(new HashStateBlake2b(digestLength));
}

std::string blake2b(const void* data, size_t length, size_t digestLength) {
  // Checked as size_t, before the cast to int: with a 64-bit size_t, 4294967328 would narrow to 32
  // and pass the check in `createBlake2b`.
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
  // These cases give the empty string without logging; only a key of the wrong size is logged, and
  // that is tested first.
  if (!validVariableLength(digestLength) || key == nullptr || (data == nullptr && length != 0))
    return std::string();
  initSodiumOnce();
  static const unsigned char kNothing = 0;
  // An empty input may come with a null pointer; the library then gets a valid address from which
  // it reads 0 bytes.
  const auto* in = data != nullptr ? static_cast<const unsigned char*>(data) : &kNothing;
  std::string out(digestLength, '\0');
  // On failure the zero-filled `out` is dropped, so it can't pass for a digest.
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

}  // namespace ZVT::Crypto
