// Test support of the HTTP client: a test certificate authority that the
// transport trusts while the object lives, with a leaf for 127.0.0.1 signed
// by it for the test's TLS peers.
#pragma once

#include <string>

#include "net/http/transport/cert_store.h"
#include "testsupport/peers.h"

namespace ZVT::Http::testing {

class TrustedTestCertificates {
 public:
  TrustedTestCertificates() : leaf_(certificates_.makeLeaf("peer")) {
    Http::detail::resetCertStoreForTesting();
    const std::string caCert = certificates_.caCert();
    locateCaCertPemPath([caCert] { return caCert; });
  }
  ~TrustedTestCertificates() { Http::detail::resetCertStoreForTesting(); }
  TrustedTestCertificates(const TrustedTestCertificates&) = delete;
  TrustedTestCertificates& operator=(const TrustedTestCertificates&) = delete;

  // Whether the authority and the leaf were made; error() says why not.
  bool ok() const { return certificates_.ok() && !leaf_.cert.empty(); }
  const std::string& error() const { return certificates_.error(); }
  const TestCertificates::Leaf& leaf() const { return leaf_; }
  std::string caCert() const { return certificates_.caCert(); }

 private:
  TestCertificates certificates_;
  TestCertificates::Leaf leaf_;
};

}  // namespace ZVT::Http::testing
