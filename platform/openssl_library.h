// OpenSSL's libcrypto and libssl, loaded the first time a digest, a
// certificate or a TLS callback needs them rather than at start: linked,
// they would be mapped and relocated in every process for its whole life
// (well over a megabyte of the crash handler's resident memory), although a
// crash handler that uploads nothing never calls them. The programs are
// never linked against them; only their headers are needed to build.
//
// libcurl, itself loaded on first use (platform/curl_library.h), links the
// same two libraries: whichever comes first loads them, and both use the
// one copy, so that the TLS objects libcurl hands to our callbacks are
// those of the functions here.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace ZVT::platform {

// The entry points this system calls, with OpenSSL's own signatures.
struct OpenSslLibrary {
  // libcrypto.
  decltype(&::BIO_ctrl) BIO_ctrl;
  decltype(&::BIO_free) BIO_free;
  decltype(&::BIO_new) BIO_new;
  decltype(&::BIO_s_file) BIO_s_file;
  decltype(&::BIO_s_mem) BIO_s_mem;
  decltype(&::CRYPTO_free) CRYPTO_free;
  decltype(&::CRYPTO_set_mem_functions) CRYPTO_set_mem_functions;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::EVP_Digest) EVP_Digest;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_DigestInit_ex2) EVP_DigestInit_ex2;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_MD_fetch) EVP_MD_fetch;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::OPENSSL_atexit) OPENSSL_atexit;
  decltype(&::OPENSSL_cleanse) OPENSSL_cleanse;
  decltype(&::OPENSSL_thread_stop) OPENSSL_thread_stop;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
  decltype(&::PEM_write_bio_X509) PEM_write_bio_X509;
  decltype(&::X509_STORE_CTX_get_current_cert) X509_STORE_CTX_get_current_cert;
  decltype(&::X509_STORE_CTX_set_error) X509_STORE_CTX_set_error;
  decltype(&::X509_digest) X509_digest;
  decltype(&::X509_free) X509_free;
  decltype(&::X509_get_X509_PUBKEY) X509_get_X509_PUBKEY;
  decltype(&::d2i_X509_bio) d2i_X509_bio;
  decltype(&::i2d_X509_PUBKEY) i2d_X509_PUBKEY;
  // libssl.
  decltype(&::SSL_CTX_get_verify_mode) SSL_CTX_get_verify_mode;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
  decltype(&::SSL_version) SSL_version;

  // OPENSSL_free and BIO_get_mem_data are macros over these entry points.
  void free(void* pointer) const { CRYPTO_free(pointer, OPENSSL_FILE, OPENSSL_LINE); }
  long memData(BIO* bio, char** data) const { return BIO_ctrl(bio, BIO_CTRL_INFO, 0, data); }
  // BIO_read_filename, a macro as well.
  long readFilename(BIO* bio, const char* path) const {
    return BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(path));
  }
};

// The libraries, loaded on the first call. Debian's libssl3 package
// provides both; a process where they cannot be loaded cannot hash or
// speak TLS, and it ends here with the loader's reason on standard error.
const OpenSslLibrary& openSsl();

// True once openSsl() has loaded them (for tests of what start-up maps).
bool isOpenSslLoaded();

}  // namespace ZVT::platform
