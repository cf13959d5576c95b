// Test support of the HTTP client: peers on free ports of 127.0.0.1 and
// the certificates they present.
//
//   - runProgram (platform/test_program.h): a program run to its end within
//     a bound, its output kept;
//   - TestCertificates: a certificate authority made with the openssl
//     command line in a folder of its own, and leaves it signed;
//   - ProcessPeer: any program that listens on a port it chose itself and
//     prints that port once it listens; the test waits (bounded) for that
//     line, and the program is killed when the object goes;
//   - TlsPeer: `openssl s_server -www` with a given certificate;
//   - PythonPeer: a python3 script as a peer.
//
// A peer binds port 0 and reports the port the kernel gave it, so two tests
// never race for one port; the line is printed after the socket listens, so
// the port accepts connections once the wait returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/test_child.h"
#include "platform/test_descriptors.h"
#include "platform/test_program.h"
#include "platform/test_temp_folder.h"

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

  // A server certificate for 127.0.0.1 and localhost, signed by the CA, as
  // `name`.pem with its key `name`.key; empty paths when it failed.
  Leaf makeLeaf(const std::string& name, const std::string& commonName = "127.0.0.1") {
    Leaf leaf{folder_.child(name + ".pem"), folder_.child(name + ".key")};
    const std::string request = folder_.child(name + ".csr");
    const bool made = run({"openssl", "req", "-new", "-config", config(), "-newkey", "ec",
                           "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           leaf.key, "-out", request, "-subj", "/CN=" + commonName}) &&
                      run({"openssl", "x509", "-req", "-in", request, "-CA", caCert(), "-CAkey",
                           caKey(), "-set_serial", std::to_string(++serial_), "-days", "2",
                           "-extfile", config(), "-extensions", "leaf", "-out", leaf.cert});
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

// A program as a peer of the test. It is started with its standard output
// and error on one pipe, which a thread of the peer reads to the end (so
// the program never blocks on a full pipe; output() shows what it said);
// its standard input is /dev/null. The constructor waits at most
// `timeoutMs` for the first whole line holding `readyText` (any first line
// when that is empty): the port is the number after that line's last ':',
// or the whole line's number when it has none. The program is killed
// (SIGKILL) and reaped when the peer goes, and also when the thread that
// started it ends first.
class ProcessPeer {
 public:
  ProcessPeer(const std::vector<std::string>& argv, std::string readyText, int timeoutMs = 10000)
      : readyText_(std::move(readyText)) {
    pt::Pipe pipe = pt::makePipe();
    const platform::ScopedFd null = pt::openExisting("/dev/null", pt::Access::kRead);
    if (!pipe.read || !null) return;
    pt::ChildOptions options;
    options.stdinFd = null.get();
    options.stdoutFd = pipe.write.get();
    options.stderrFd = pipe.write.get();
    options.killWithParent = true;
    pid_ = pt::startProcess(argv, options);
    pipe.write.reset();
    if (pid_ < 0) return;
    reader_ = std::thread([this, fd = std::move(pipe.read)] { readAll(fd.get()); });
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!changed_.wait_until(lock, deadline, [&] { return findReadyLine() || ended_; }) ||
        !findReadyLine()) {
      ADD_FAILURE() << "peer " << argv[0] << " did not get ready within " << timeoutMs
                    << " ms; it said:\n"
                    << output_;
    }
  }
  ~ProcessPeer() { stop(); }
  ProcessPeer(const ProcessPeer&) = delete;
  ProcessPeer& operator=(const ProcessPeer&) = delete;

  // Started and listening on its port.
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  // All that the program wrote so far.
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // Kills and reaps the program, and waits for the rest of its output.
  void stop() {
    if (pid_ > 0) {
      pt::waitChild(pid_, 0);
      pid_ = -1;
    }
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Reads until every writer is gone, or for a moment after stop() when
  // something the program started keeps the pipe open.
  void readAll(int fd) {
    char buffer[4096];
    for (;;) {
      if (!pt::waitReadable(fd, 50)) {
        if (stopping_) break;
        continue;
      }
      const auto n = pt::readSome(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Under mutex_: whether the ready line is in; sets the port from it.
  bool findReadyLine() {
    if (port_ > 0) return true;
    for (size_t start = 0;;) {
      const size_t end = output_.find('\n', start);
      if (end == std::string::npos) return false;
      const std::string line = output_.substr(start, end - start);
      start = end + 1;
      if (line.find(readyText_) == std::string::npos) continue;
      const size_t colon = line.rfind(':');
      const int port = std::atoi(line.c_str() + (colon == std::string::npos ? 0 : colon + 1));
      if (port > 0 && port < 65536) {
        port_ = port;
        return true;
      }
    }
  }

  const std::string readyText_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  int port_ = 0;
  int pid_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// `openssl s_server -www` on a free port of 127.0.0.1, presenting `cert`
// with its `key` (and `extraArgs` after them, e.g. "-CAfile", "-Verify");
// it answers each GET with a page about the TLS session.
class TlsPeer : public ProcessPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key,
          const std::vector<std::string>& extraArgs = {})
      : ProcessPeer(arguments(cert, key, extraArgs), "ACCEPT") {}

  // "https://127.0.0.1:PORT/".
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/"; }

 private:
  static std::vector<std::string> arguments(const std::string& cert, const std::string& key,
                                            const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert,      "-key",     key,       "-www"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return argv;
  }
};

// A python3 script (its text, run with `python3 -c`) given `args`; it binds
// 127.0.0.1 port 0, listens, and then prints its port alone on its first
// line, flushed: print(server.server_address[1], flush=True).
class PythonPeer : public ProcessPeer {
 public:
  explicit PythonPeer(const std::string& script, const std::vector<std::string>& args = {})
      : ProcessPeer(arguments(script, args), "") {}

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  static std::vector<std::string> arguments(const std::string& script,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace ZVT::Http::testing
