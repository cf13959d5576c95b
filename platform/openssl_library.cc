/*
 * Loads libcrypto and libssl at run time and fills a table of function pointers from them. The
 * first openSsl() call runs load(), which opens both libraries and looks up each listed name;
 * later calls return the same table. A library or symbol that is missing ends the process, so
 * callers never receive a partly filled table.
 */
#include "platform/openssl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime names of Debian's OpenSSL 3 (package libssl3); libssl's own
// dependency brings libcrypto with it.
constexpr char kCryptoSoname[] = "libcrypto.so.3";
constexpr char kSslSoname[] = "libssl.so.3";

// Set after the last lookup in load(); its release store pairs with the acquire load in
// isOpenSslLoaded().
std::atomic<bool> g_loaded{false};

[[noreturn]] void giveUp(const std::string& why) {
  std::fprintf(stderr, "OpenSSL cannot be loaded: %s\n", why.c_str());
  std::abort();
}

void* openLibrary(const char* soname) {
  std::string error;
  void* handle = loadSharedLibrary(soname, &error);
  if (handle == nullptr) giveUp(error);
  return handle;
}

// F is deduced from the table's member, so each symbol is cast to the exact signature declared for
// it.
template <typename F>
void resolve(void* handle, const char* soname, const char* name, F* into) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) giveUp(std::string(soname) + " lacks " + name);
  *into = reinterpret_cast<F>(symbol);
}

OpenSslLibrary load() {
  OpenSslLibrary l{};
  // The handles are not closed, since the pointers in the table are valid only while the libraries
  // stay mapped.
  void* crypto = openLibrary(kCryptoSoname);
  void* ssl = openLibrary(kSslSoname);
// One name serves as both symbol and member: ZVT_CRYPTO(BIO_new) looks up "BIO_new" and stores it
// in l.BIO_new. A member added to the struct needs a line here too, or it stays null.
#define ZVT_CRYPTO(name) resolve(crypto, kCryptoSoname, #name, &l.name)
#define ZVT_SSL(name) resolve(ssl, kSslSoname, #name, &l.name)
  ZVT_CRYPTO(BIO_ctrl);
  ZVT_CRYPTO(BIO_free);
  ZVT_CRYPTO(BIO_new);
  ZVT_CRYPTO(BIO_s_file);
  ZVT_CRYPTO(BIO_s_mem);
  ZVT_CRYPTO(CRYPTO_free);
  ZVT_CRYPTO(CRYPTO_set_mem_functions);
  ZVT_CRYPTO(ERR_clear_error);
  ZVT_CRYPTO(ERR_get_error);
  ZVT_CRYPTO(EVP_Digest);
  ZVT_CRYPTO(EVP_DigestFinal_ex);
  ZVT_CRYPTO(EVP_DigestInit_ex2);
  ZVT_CRYPTO(EVP_DigestUpdate);
  ZVT_CRYPTO(EVP_MD_CTX_free);
  ZVT_CRYPTO(EVP_MD_CTX_new);
  ZVT_CRYPTO(EVP_MD_fetch);
  ZVT_CRYPTO(EVP_sha256);
  ZVT_CRYPTO(OPENSSL_atexit);
  ZVT_CRYPTO(OPENSSL_cleanse);
  ZVT_CRYPTO(OPENSSL_thread_stop);
  ZVT_CRYPTO(PEM_read_bio_X509);
  ZVT_CRYPTO(PEM_write_bio_X509);
  ZVT_CRYPTO(X509_STORE_CTX_get_current_cert);
  ZVT_CRYPTO(X509_STORE_CTX_set_error);
  ZVT_CRYPTO(X509_digest);
  ZVT_CRYPTO(X509_free);
  ZVT_CRYPTO(X509_get_X509_PUBKEY);
  ZVT_CRYPTO(d2i_X509_bio);
  ZVT_CRYPTO(i2d_X509_PUBKEY);
  ZVT_SSL(SSL_CTX_get_verify_mode);
  ZVT_SSL(SSL_CTX_set_verify);
  ZVT_SSL(SSL_version);
#undef ZVT_CRYPTO
#undef ZVT_SSL
  g_loaded.store(true, std::memory_order_release);
  return l;
}

}  // namespace

// The static's initialization runs once even when several threads call first together; the others
// wait for it.
const OpenSslLibrary& openSsl() {
  // Never destroyed: callers at exit (a digest in a static destructor, the
  // TLS layer's own exit handler) still reach it.
  static const OpenSslLibrary* const library = new OpenSslLibrary(load());
  return *library;
}

bool isOpenSslLoaded() { return g_loaded.load(std::memory_order_acquire); }

}  // namespace ZVT::platform
