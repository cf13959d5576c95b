/*
 * Checks the test helpers against real programs: sh, sleep, openssl, curl and a small Python
 * server. runProgram is tried first, as the later tests judge certificates and servers by its exit
 * codes and output. TestCertificates supplies the authority and leaf files that openssl, curl and
 * TlsPeer are given; a second authority shows that the same checks can also fail. The remaining
 * tests cover how peers get ready, stop and give up in time.
 */
#include "net/http/test_peers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ZVT::Http::testing {
namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(TestPeersRunProgram, KeepsOutputErrorsAndExitCode) {
  // read takes the line without its newline and echo adds one back, so the input "in\n" returns as
  // "out:in\n".
  const ProgramResult result =
      runProgram({"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, "in\n");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "out:in\n");
  EXPECT_EQ(result.errors, "err\n");
  EXPECT_EQ(runProgram({"no-such-program-zvt"}).exitCode, 127);
}

TEST(TestPeersRunProgram, KillsAProgramAtTheBound) {
  const auto start = Clock::now();
  EXPECT_EQ(runProgram({"sleep", "20"}, "", 200).exitCode, -1);
  // The limit lies far above the 200 ms bound, to allow for a slow machine, and far below the 20 s
  // the sleep would take.
  EXPECT_LT(millisSince(start), 5000);
}

TEST(TestPeersCertificates, LeafVerifiesAgainstItsAuthorityOnly) {
  TestCertificates ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  TestCertificates other("Other Test CA");
  ASSERT_TRUE(other.ok()) << other.error();
  const TestCertificates::Leaf leaf = ca.makeLeaf("server");
  ASSERT_FALSE(leaf.cert.empty()) << ca.error();
  EXPECT_EQ(runProgram({"openssl", "verify", "-CAfile", ca.caCert(), leaf.cert}).exitCode, 0);
  // The same leaf passes just above, so a failure here comes from the authority and not from a
  // damaged certificate.
  EXPECT_NE(runProgram({"openssl", "verify", "-CAfile", other.caCert(), leaf.cert}).exitCode, 0);
  // The authority is one, the leaf is none.
  const std::string caText =
      runProgram({"openssl", "x509", "-in", ca.caCert(), "-noout", "-text"}).output;
  EXPECT_NE(caText.find("CA:TRUE"), std::string::npos);
  const std::string leafText =
      runProgram({"openssl", "x509", "-in", leaf.cert, "-noout", "-text"}).output;
  EXPECT_NE(leafText.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(leafText.find("IP Address:127.0.0.1"), std::string::npos);

  const std::string der = ca.folder() + "/ca.der";
  ASSERT_TRUE(ca.toDer(ca.caCert(), der));
  EXPECT_EQ(runProgram({"openssl", "x509", "-inform", "DER", "-in", der, "-noout"}).exitCode, 0);
}

TEST(TestPeersTls, CurlTrustsTheServerThroughItsAuthority) {
  TestCertificates ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  const TestCertificates::Leaf leaf = ca.makeLeaf("server");
  ASSERT_FALSE(leaf.cert.empty());
  TlsPeer peer(leaf.cert, leaf.key);
  ASSERT_TRUE(peer.ok()) << peer.output();
  const ProgramResult trusted =
      runProgram({"curl", "-sS", "--max-time", "10", "--cacert", ca.caCert(), peer.url()});
  EXPECT_EQ(trusted.exitCode, 0) << trusted.errors;
  EXPECT_NE(trusted.output.find("<HTML>"), std::string::npos);
  TestCertificates other("Other Test CA");
  ASSERT_TRUE(other.ok());
  // 60: the peer's certificate could not be verified.
  EXPECT_EQ(runProgram({"curl", "-sS", "--max-time", "10", "--cacert", other.caCert(), peer.url()})
                .exitCode,
            60);
}

// Port 0 lets the system choose a free port, which the script prints as its first line; flush=True
// matters because Python buffers output that goes to a pipe. The body joins the first argument and
// the path, so "hello" and /x give hello/x.
constexpr const char* kEchoServer = R"(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (sys.argv[1] + self.path).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

TEST(TestPeersPython, ServesUntilStopped) {
  PythonPeer peer(kEchoServer, {"hello"});
  ASSERT_TRUE(peer.ok()) << peer.output();
  const ProgramResult got = runProgram({"curl", "-sS", "--max-time", "10", peer.url("/x")});
  EXPECT_EQ(got.exitCode, 0) << got.errors;
  EXPECT_EQ(got.output, "hello/x");
  const std::string url = peer.url("/x");
  peer.stop();
  EXPECT_FALSE(peer.ok());
  // 7: nothing accepts on the port any more.
  EXPECT_EQ(runProgram({"curl", "-sS", "--max-time", "10", url}).exitCode, 7);
}

TEST(TestPeersProcess, ReadyLineAfterOtherOutput) {
  // exec puts the sleep in the shell's place, so the peer is one process and not a shell with a
  // child.
  ProcessPeer peer({"sh", "-c", "echo starting; echo 'listening on 127.0.0.1:4321'; exec sleep 20"},
                   "listening");
  EXPECT_TRUE(peer.ok());
  EXPECT_EQ(peer.port(), 4321);
  EXPECT_NE(peer.output().find("starting\n"), std::string::npos);
}

TEST(TestPeersProcess, WaitsAreBounded) {
  // A peer that never says it is ready is given up at the bound; one that
  // ends is given up when it ends, not at the bound.
  auto start = Clock::now();
  // The macro wants exactly one non-fatal failure with this text, so the EXPECT_FALSE inside must
  // hold, or it would add a second one.
  EXPECT_NONFATAL_FAILURE(
      {
        ProcessPeer silent({"sleep", "20"}, "", 300);
        EXPECT_FALSE(silent.ok());
      },
      "did not get ready within 300 ms");
  EXPECT_LT(millisSince(start), 5000);
  start = Clock::now();
  EXPECT_NONFATAL_FAILURE(
      {
        ProcessPeer ended({"sh", "-c", "echo no port here"}, "", 20000);
        EXPECT_FALSE(ended.ok());
      },
      "no port here");
  // Half of the 20 s bound: staying under it shows that the program's end, not the bound, ended
  // the wait.
  EXPECT_LT(millisSince(start), 10000);
}

}  // namespace
}  // namespace ZVT::Http::testing
