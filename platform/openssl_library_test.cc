#include "platform/openssl_library.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ZVT::platform {
namespace {

std::string hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The loaded entry points are OpenSSL's own: a SHA-256 through them gives the
// published test vector, and the memory BIO macros over BIO_ctrl work.
TEST(OpenSslLibrary, LoadsOnFirstUseAndItsEntryPointsWork) {
  const OpenSslLibrary& ssl = openSsl();
  EXPECT_TRUE(isOpenSslLoaded());
  std::array<unsigned char, 32> digest{};
  unsigned int written = 0;
  ASSERT_EQ(ssl.EVP_Digest("abc", 3, digest.data(), &written, ssl.EVP_sha256(), nullptr), 1);
  ASSERT_EQ(written, digest.size());
  EXPECT_EQ(hex(digest.data(), digest.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  BIO* memory = ssl.BIO_new(ssl.BIO_s_mem());
  ASSERT_NE(memory, nullptr);
  char* data = nullptr;
  EXPECT_EQ(ssl.memData(memory, &data), 0);
  ssl.BIO_free(memory);
  // A file BIO over a path that does not exist reports it.
  BIO* file = ssl.BIO_new(ssl.BIO_s_file());
  ASSERT_NE(file, nullptr);
  EXPECT_LE(ssl.readFilename(file, "/nonexistent/zvt-openssl-test.pem"), 0);
  ssl.BIO_free(file);
  ssl.ERR_clear_error();
  EXPECT_EQ(&openSsl(), &ssl) << "loaded once";
}

}  // namespace
}  // namespace ZVT::platform
