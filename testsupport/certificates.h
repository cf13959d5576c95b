// Test support of every folder's tests: a certificate authority of the
// test's own, made with the openssl command line in a folder of its own,
// and the leaves it signs for the test's TLS peers.
#pragma once

#include <string>
#include <vector>

#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Http::testing {

namespace pt = ZVT::platform::testing;

using pt::ProgramResult;
using pt::readTextFile;
using pt::runProgram;
using pt::writeTextFile;

// A certificate authority ("Zorvat Test CA" unless named otherwise, P-256
// key, valid for two days) made with `openssl req` in a folder of its own,
// and leaves signed by it with `openssl x509`. Nothing is made when the
// openssl command line fails: ok() then says false and error() why.
class TestCertificates {
 public:
  // A certificate and its key, PEM files.
  struct Leaf {
    std::string cert;
    std::string key;
  };

  explicit TestCertificates(const std::string& commonName = "Zorvat Test CA")
      : folder_("zvt-certs") {
    if (!writeTextFile(config(), kConfig)) {
      error_ = "cannot write " + config();
      return;
    }
    run({"openssl",
         "req",
         "-x509",
         "-config",
         config(),
         "-extensions",
         "ca",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         caKey(),
         "-out",
         caCert(),
         "-days",
         "2",
         "-subj",
         "/CN=" + commonName});
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_.path(); }
  std::string caCert() const { return folder_.child("ca.pem"); }
  std::string caKey() const { return folder_.child("ca.key"); }

  // A server certificate for `altNames` (openssl's subjectAltName form;
  // 127.0.0.1 and localhost unless given), signed by the CA, as `name`.pem
  // with its key `name`.key; empty paths when it failed.
  Leaf makeLeaf(const std::string& name, const std::string& commonName = "127.0.0.1",
                const std::string& altNames = kLeafNames) {
    Leaf leaf{folder_.child(name + ".pem"), folder_.child(name + ".key")};
    const std::string request = folder_.child(name + ".csr");
    const std::string extensions = folder_.child(name + ".cnf");
    if (altNames != kLeafNames && !writeTextFile(extensions, leafExtensions(altNames))) {
      error_ = "cannot write " + extensions;
      return Leaf{};
    }
    const bool made = run({"openssl", "req", "-new", "-config", config(), "-newkey", "ec",
                           "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           leaf.key, "-out", request, "-subj", "/CN=" + commonName}) &&
                      run({"openssl", "x509", "-req", "-in", request, "-CA", caCert(), "-CAkey",
                           caKey(), "-set_serial", std::to_string(++serial_), "-days", "2",
                           "-extfile", altNames == kLeafNames ? config() : extensions,
                           "-extensions", "leaf", "-out", leaf.cert});
    return made ? leaf : Leaf{};
  }

  // Writes the PEM certificate `pem` in DER form to `der`.
  bool toDer(const std::string& pem, const std::string& der) {
    return run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der});
  }

 private:
  static constexpr const char* kConfig =
      "[req]\n"
      "distinguished_name = dn\n"
      "prompt = no\n"
      "[dn]\n"
      "CN = unused\n"
      "[ca]\n"
      "basicConstraints = critical,CA:TRUE\n"
      "keyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[leaf]\n"
      "basicConstraints = critical,CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid\n";
  static constexpr const char* kLeafNames = "IP:127.0.0.1,DNS:localhost";

  // The [leaf] section of kConfig for other names.
  static std::string leafExtensions(const std::string& altNames) {
    return "[leaf]\n"
           "basicConstraints = critical,CA:FALSE\n"
           "keyUsage = critical,digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = " +
           altNames +
           "\n"
           "subjectKeyIdentifier = hash\n"
           "authorityKeyIdentifier = keyid\n";
  }

  std::string config() const { return folder_.child("openssl.cnf"); }

  bool run(const std::vector<std::string>& argv) {
    if (!error_.empty()) return false;
    const ProgramResult result = runProgram(argv);
    if (result.exitCode != 0) error_ = argv[1] + " failed: " + result.errors;
    return error_.empty();
  }

  ZVT::test::TempFolder folder_;
  std::string error_;
  int serial_ = 1;
};

}  // namespace ZVT::Http::testing
