/*
 * Exercises the helpers that run real programs as test peers: one-shot commands, a throwaway
 * certificate authority, and servers started as child processes on 127.0.0.1. A server test builds
 * a peer, asserts ok() before using its port or url(), sends requests with the curl program, and
 * checks curl's output and exit code against what the peer logged or recorded. The tests on
 * TestPeersServers share one authority and one leaf, made before the first of them runs and
 * deleted after the last. Timing tests compare a steady clock with limits set far from the bound
 * under test, so a slow machine does not fail them.
 */
#include "testsupport/peers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ZVT::Http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a result of 400 or more means that at least 400 ms really
// passed. The steady clock keeps changes of the system time out of it.
long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(TestPeersRunProgram, KeepsOutputErrorsAndExitCode) {
  // The script echoes the line it read from its input, so "in" coming back as "out:in" shows that
  // the input arrived. Output and errors get different text to show that the two streams are kept
  // apart.
  const ProgramResult result =
      runProgram({"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, "in\n");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "out:in\n");
  EXPECT_EQ(result.errors, "err\n");
  // A program that cannot be found gives 127, the same code a shell uses for an unknown command.
  EXPECT_EQ(runProgram({"no-such-program-zvt"}).exitCode, 127);
}

TEST(TestPeersRunProgram, KillsAProgramAtTheBound) {
  const auto start = Clock::now();
  // A process exit status lies between 0 and 255, so -1 cannot be mistaken for a code the program
  // chose. The 5000 ms limit below sits between the 200 ms bound and the 20 s sleep, which tells a
  // kill from a normal end.
  EXPECT_EQ(runProgram({"sleep", "20"}, "", 200).exitCode, -1);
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
  // The same leaf is checked against a second, unrelated authority. Without this, a verify that
  // accepted everything would pass too.
  EXPECT_NE(runProgram({"openssl", "verify", "-CAfile", other.caCert(), leaf.cert}).exitCode, 0);
  // The authority is one, the leaf is none.
  const std::string caText =
      runProgram({"openssl", "x509", "-in", ca.caCert(), "-noout", "-text"}).output;
  EXPECT_NE(caText.find("CA:TRUE"), std::string::npos);
  const std::string leafText =
      runProgram({"openssl", "x509", "-in", leaf.cert, "-noout", "-text"}).output;
  EXPECT_NE(leafText.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(leafText.find("IP Address:127.0.0.1"), std::string::npos);

  // Exit code 0 with -inform DER shows that the converted file parses as a DER certificate; the
  // file's mere existence would not.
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
  // Without -f, curl exits with 0 for an HTTP error page too, so the body is checked as well as
  // the exit code.
  EXPECT_NE(trusted.output.find("<HTML>"), std::string::npos);
  TestCertificates other("Other Test CA");
  ASSERT_TRUE(other.ok());
  // 60: the peer's certificate could not be verified.
  EXPECT_EQ(runProgram({"curl", "-sS", "--max-time", "10", "--cacert", other.caCert(), peer.url()})
                .exitCode,
            60);
}

// Answers a GET with its first argument followed by the path, so "hello" and /x give "hello/x".
// Port 0 lets the system choose a free port, which is printed as the first line. HTTPServer is
// already listening when its constructor returns, so a client that reads the port can connect at
// once. The flush matters because Python buffers output that goes to a pipe, and serve_forever
// never returns to empty that buffer.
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
  // Taken while the peer still runs, so the request after stop() goes to the port that was really
  // in use.
  const std::string url = peer.url("/x");
  peer.stop();
  EXPECT_FALSE(peer.ok());
  // 7: nothing accepts on the port any more.
  EXPECT_EQ(runProgram({"curl", "-sS", "--max-time", "10", url}).exitCode, 7);
}

TEST(TestPeersProcess, ReadyLineAfterOtherOutput) {
  // The first line lacks the word "listening" and must be passed over, yet kept in output(). The
  // port comes from the text alone: nothing listens on 4321. With exec, sleep replaces the shell
  // under the same pid, so ending the peer leaves no sleep behind.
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
  // The macro passes only if its block records exactly one non-fatal failure containing the given
  // text. That failure comes from the peer itself; if EXPECT_FALSE failed as well, there would be
  // two and the test would fail.
  EXPECT_NONFATAL_FAILURE(
      {
        ProcessPeer silent({"sleep", "20"}, "", 300);
        EXPECT_FALSE(silent.ok());
      },
      "did not get ready within 300 ms");
  EXPECT_LT(millisSince(start), 5000);
  start = Clock::now();
  // The bound is 20 s but the limit below is 10 s, so passing means the wait ended with the
  // process. The expected text is what the script printed, which shows that the failure message
  // carries the peer's output.
  EXPECT_NONFATAL_FAILURE(
      {
        ProcessPeer ended({"sh", "-c", "echo no port here"}, "", 20000);
        EXPECT_FALSE(ended.ok());
      },
      "no port here");
  EXPECT_LT(millisSince(start), 10000);
}

// The curl command line, bounded, quiet but for errors.
ProgramResult curl(std::vector<std::string> args) {
  // The fixed options go in front because the first element is the program to run: {"-i", url}
  // becomes curl -sS --max-time 10 -i url. The vector is taken by value, so the caller's list is
  // not changed.
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
  return runProgram(args);
}

// A folder of certificates shared by the tests below: making them takes
// several runs of openssl.
class TestPeersServers : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Success is not checked here but in SetUp(),
  // where a failed ASSERT keeps that test's body from running.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    leaf_ = certs_->makeLeaf("server");
  }
  // leaf_ keeps its old paths after this, so neither it nor ca() may be used once the suite has
  // ended. A repeated run assigns both members anew in SetUpTestSuite().
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    ASSERT_FALSE(leaf_.cert.empty());
  }
  static std::string ca() { return certs_->caCert(); }

  static TestCertificates* certs_;
  static TestCertificates::Leaf leaf_;
};
TestCertificates* TestPeersServers::certs_ = nullptr;
TestCertificates::Leaf TestPeersServers::leaf_;

TEST_F(TestPeersServers, NginxServesFilesOverHttp11) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.output();
  ASSERT_TRUE(nginx.writeFile("a.txt", "plain file\n"));
  ASSERT_TRUE(nginx.writeFile("deep/b.json", "{}"));
  // curl writes the -w text straight after the body, so the expected output is the file, its
  // newline, then " 1.1 text/plain".
  const ProgramResult got = curl({"-w", " %{http_version} %{content_type}", nginx.url("/a.txt")});
  EXPECT_EQ(got.exitCode, 0) << got.errors;
  EXPECT_EQ(got.output, "plain file\n 1.1 text/plain");
  EXPECT_EQ(curl({nginx.url("/deep/b.json")}).output, "{}");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", nginx.url("/missing")}).output, "404");
  // nginx logs a request when it has finished with it, which can be after curl has its answer. The
  // 3 passed here is the number of requests made so far.
  EXPECT_NE(nginx.accessLog(3).find(" HTTP/1.1 200 GET /a.txt"), std::string::npos)
      << nginx.accessLog();
}

TEST_F(TestPeersServers, NginxOverTlsSpeaksH2ThroughTheTestAuthority) {
  NginxOptions options;
  options.tls = leaf_;
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.output();
  ASSERT_TRUE(nginx.writeFile("index.html", "<p>tls</p>"));
  // rfind with position 0 looks for a match at the very start only, so a result of 0 means "begins
  // with".
  EXPECT_EQ(nginx.url().rfind("https://127.0.0.1:", 0), 0u);
  const ProgramResult h2 =
      curl({"--cacert", ca(), "--http2", "-w", " %{http_version}", nginx.url("/index.html")});
  EXPECT_EQ(h2.exitCode, 0) << h2.errors;
  EXPECT_EQ(h2.output, "<p>tls</p> 2");
  // The same server must also serve a client that offers only HTTP/1.1; the version is agreed
  // during the TLS handshake.
  const ProgramResult h1 =
      curl({"--cacert", ca(), "--http1.1", "-w", " %{http_version}", nginx.url("/index.html")});
  EXPECT_EQ(h1.output, "<p>tls</p> 1.1") << h1.errors;
  // 60: not trusted without the authority.
  TestCertificates other("Other Test CA");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(curl({"--cacert", other.caCert(), nginx.url("/index.html")}).exitCode, 60);
  // Only two requests are expected in the log, since the untrusting client gave up in the
  // handshake and sent none. nginx writes the version as HTTP/2.0 where curl prints 2.
  EXPECT_NE(nginx.accessLog(2).find(" HTTP/2.0 200 GET /index.html"), std::string::npos)
      << nginx.accessLog();
}

TEST_F(TestPeersServers, NginxTakesLocationsAndHttpText) {
  NginxOptions options;
  // nginx accepts limit_req_zone only at the http level, while the limit_req that uses the zone
  // "one" stands in a location. Hence the two separate option texts.
  options.httpText = "limit_req_zone $binary_remote_addr zone=one:1m rate=1r/m;";
  // The "always" is needed because nginx otherwise leaves add_header out of a 503 answer.
  // limit_req_status replaces the default refusal code, 503, with 429.
  options.serverText = R"(
    location = /moved { return 302 /a.txt; }
    location = /busy { add_header Retry-After 1 always; return 503; }
    location /whole/ { max_ranges 0; }
    location /limited/ { limit_req zone=one; limit_req_status 429; }
  )";
  NginxPeer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.output();
  ASSERT_TRUE(nginx.writeFile("a.txt", "moved here"));
  ASSERT_TRUE(nginx.writeFile("whole/f.txt", "0123456789abcdef"));
  ASSERT_TRUE(nginx.writeFile("limited/f.txt", "x"));
  EXPECT_EQ(curl({"-L", nginx.url("/moved")}).output, "moved here");
  const ProgramResult busy = curl({"-i", nginx.url("/busy")});
  EXPECT_NE(busy.output.find(" 503 "), std::string::npos) << busy.output;
  EXPECT_NE(busy.output.find("Retry-After: 1\r\n"), std::string::npos) << busy.output;
  // A range asked of a location without ranges gets the whole file, 200.
  EXPECT_EQ(curl({"-r", "0-3", "-w", " %{http_code}", nginx.url("/whole/f.txt")}).output,
            "0123456789abcdef 200");
  // The counterpart to the case above: where ranges are allowed, bytes 0 to 3 of "moved here" are
  // "move", with status 206.
  EXPECT_EQ(curl({"-r", "0-3", "-w", " %{http_code}", nginx.url("/a.txt")}).output, "move 206");
  // One a minute: the second at once is refused.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", nginx.url("/limited/f.txt")}).output,
            "200");
  // Must follow the request above directly, as the pair relies on order: no burst is configured,
  // so the first uses up the minute's allowance. Requests to other locations do not count against
  // it.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", nginx.url("/limited/f.txt")}).output,
            "429");
}

TEST_F(TestPeersServers, NghttpdServesH2OverTlsAndH2c) {
  NghttpdOptions options;
  options.tls = leaf_;
  NghttpdPeer tls(options);
  ASSERT_TRUE(tls.ok()) << tls.output();
  ASSERT_TRUE(tls.writeFile("f.txt", "over tls"));
  const ProgramResult h2 =
      curl({"--cacert", ca(), "--http2", "-w", " %{http_version}", tls.url("/f.txt")});
  EXPECT_EQ(h2.exitCode, 0) << h2.errors;
  EXPECT_EQ(h2.output, "over tls 2");

  NghttpdPeer clear;
  ASSERT_TRUE(clear.ok()) << clear.output();
  ASSERT_TRUE(clear.writeFile("g.txt", "in the clear"));
  EXPECT_EQ(clear.url("/g.txt").rfind("http://", 0), 0u);
  // Without TLS there is no handshake in which to agree on HTTP/2, so curl is told to speak it
  // from the first byte. Plain --http2 would start with an HTTP/1.1 request asking for an upgrade.
  const ProgramResult h2c =
      curl({"--http2-prior-knowledge", "-w", " %{http_version}", clear.url("/g.txt")});
  EXPECT_EQ(h2c.exitCode, 0) << h2c.errors;
  EXPECT_EQ(h2c.output, "in the clear 2");
}

TEST_F(TestPeersServers, TwoPeersAtOnceHaveTheirOwnPorts) {
  NginxPeer first;
  NginxPeer second;
  NghttpdPeer third;
  ASSERT_TRUE(first.ok() && second.ok() && third.ok())
      << first.output() << second.output() << third.output();
  EXPECT_NE(first.port(), second.port());
  EXPECT_NE(first.port(), third.port());
  EXPECT_NE(second.port(), third.port());
  // The same file name with different content in each shows that the peers do not share a folder,
  // as well as having different ports.
  ASSERT_TRUE(first.writeFile("who", "first"));
  ASSERT_TRUE(second.writeFile("who", "second"));
  EXPECT_EQ(curl({first.url("/who")}).output, "first");
  EXPECT_EQ(curl({second.url("/who")}).output, "second");
}

// Whether process `pid` is gone, reaped (no zombie left).
bool processGone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST_F(TestPeersServers, APeerKilledMidTestIsReaped) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.output();
  // The pid and URL are read while the peer is alive, since both are needed after its death.
  const int pid = nginx.pid();
  const std::string url = nginx.url("/");
  // The signal comes from another program, so the peer object is not told and has to notice the
  // death itself.
  ASSERT_EQ(runProgram({"kill", "-KILL", std::to_string(pid)}).exitCode, 0);
  // Bounds the polling, so a peer that never notices fails the check below instead of hanging the
  // test.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (nginx.running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(nginx.running());
  // A dead child keeps its /proc entry as a zombie until its parent waits for it, so a missing
  // entry proves the reaping. The curl check after it proves that no other process still holds the
  // listening socket.
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(curl({url}).exitCode, 7);
  nginx.stop();  // nothing left to stop: returns at once

  // One that is still running when the object goes is killed and reaped.
  int scriptedPid = 0;
  {
    ScriptedPeer scripted;
    ASSERT_TRUE(scripted.ok()) << scripted.output();
    scriptedPid = scripted.pid();
    // Guards the check after the block: /proc/0 does not exist, so a pid left at 0 would look like
    // a reaped process.
    EXPECT_FALSE(processGone(scriptedPid));
  }
  EXPECT_TRUE(processGone(scriptedPid));
}

// A peer told its port whose first start is given a port that is taken:
// it says so and is started again on another.
class TakenPortPeer : public ProcessPeer {
 public:
  // Starts from the constructor body because the command builder uses attempts_, which is
  // initialised only after the base class. The builder captures by reference, so it must not be
  // called once this constructor has returned. "Could not listen" is the text in nghttpd's output
  // that marks a taken port.
  TakenPortPeer(int takenPort, int timeoutMs) {
    startOnFreePort(
        [&](int port) {
          // The count is read before it is raised: the first call sees 0 and gets takenPort, the
          // second sees 1 and gets the port offered, leaving attempts_ at 2.
          return std::vector<std::string>{"nghttpd", "--no-tls", "-a", "127.0.0.1",
                                          std::to_string(attempts_++ == 0 ? takenPort : port)};
        },
        "Could not listen", timeoutMs);
  }
  int attempts() const { return attempts_; }

 private:
  int attempts_ = 0;
};

TEST_F(TestPeersServers, APortTakenInBetweenIsGivenUpForAnother) {
  NginxPeer holder;
  ASSERT_TRUE(holder.ok()) << holder.output();
  const auto start = Clock::now();
  TakenPortPeer peer(holder.port(), 10000);
  EXPECT_TRUE(peer.ok()) << peer.output();
  EXPECT_EQ(peer.attempts(), 2);
  EXPECT_NE(peer.port(), holder.port());
  // The message of the failed first start must still be in output() after the second one
  // succeeded.
  EXPECT_NE(peer.output().find("Could not listen"), std::string::npos) << peer.output();
  // Half the 10 s bound: the taken port has to be recognised from the message, not by waiting the
  // time out.
  EXPECT_LT(millisSince(start), 5000);
}

// Ignores the port it is offered and runs sleep, which stays alive and never listens. Neither an
// exit nor an accepted connection can end the wait, which leaves the time bound.
class NeverListens : public ProcessPeer {
 public:
  explicit NeverListens(int timeoutMs) {
    startOnFreePort([](int) { return std::vector<std::string>{"sleep", "20"}; }, "", timeoutMs);
  }
};

TEST(TestPeersProcess, APortThatNeverAcceptsIsGivenUpAtTheBound) {
  const auto start = Clock::now();
  EXPECT_NONFATAL_FAILURE(
      {
        NeverListens peer(300);
        EXPECT_FALSE(peer.ok());
      },
      "did not get ready within 300 ms");
  EXPECT_LT(millisSince(start), 5000);
}

TEST_F(TestPeersServers, ScriptedPeerAnswersInTurnAndRecordsRequests) {
  ScriptedPeer peer(
      {ScriptedAnswer(503, "later").header("Retry-After", "1"),
       ScriptedAnswer(201, "made").header("X-Answer", "two").header("Content-Type", "text/plain")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  ProgramResult got = curl({"-i", "-H", "X-Retry-Attempt: 1", peer.url("/shop/items/5?x=1")});
  EXPECT_EQ(got.exitCode, 0) << got.errors;
  EXPECT_NE(got.output.find("HTTP/1.1 503 "), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("Retry-After: 1\r\n"), std::string::npos) << got.output;
  // The script sets no Content-Length, so the peer adds it from the body: "later" has 5 bytes.
  EXPECT_NE(got.output.find("Content-Length: 5\r\n"), std::string::npos) << got.output;
  EXPECT_EQ(got.output.substr(got.output.size() - 5), "later");

  const std::string body(3000, 'b');
  // --data-binary makes this a POST and sends the body unchanged. The -H replaces the form content
  // type that curl would otherwise send.
  got = curl(
      {"-i", "--data-binary", body, "-H", "Content-Type: application/x-thing", peer.url("/post")});
  EXPECT_NE(got.output.find("HTTP/1.1 201 "), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("X-Answer: two\r\n"), std::string::npos) << got.output;
  // Queued after the start; then the queue is empty.
  ASSERT_TRUE(peer.answer(204));
  EXPECT_EQ(curl({"-w", "%{http_code}", peer.url("/third")}).output, "204");
  // An unscripted request gets a 404 with a fixed body, and is recorded like the others: it is
  // requests[3] below.
  EXPECT_EQ(curl({"-w", " %{http_code}", peer.url("/fourth")}).output, "no scripted answer\n 404");

  // The curl runs came one after another, so the indexes follow the order of the calls above.
  const std::vector<ScriptedRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/shop/items/5?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // Sent as X-Retry-Attempt and looked up in lower case: header names match regardless of case.
  EXPECT_EQ(requests[0].header("x-retry-attempt"), "1");
  EXPECT_TRUE(requests[0].hasHeader("Host"));
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-thing");
  EXPECT_EQ(requests[3].target, "/fourth");
}

TEST_F(TestPeersServers, ScriptedPeerDelaysRepeatsAndHangsUp) {
  // The first answer is used up by /gone. The repeated one is not used up and goes on to serve /a,
  // /b and /c.
  ScriptedPeer peer(
      {ScriptedAnswer().hangingUp(), ScriptedAnswer(200, "slow").delay(400).repeated()});
  ASSERT_TRUE(peer.ok()) << peer.output();
  // 52: the connection closed with nothing answered.
  EXPECT_EQ(curl({peer.url("/gone")}).exitCode, 52);
  // The repeated answer serves two at once, both in flight at the server.
  const auto start = Clock::now();
  // --parallel-immediate makes curl open a second connection at once rather than wait to see
  // whether the first can be shared. Both bodies are the same, so the order in which they finish
  // does not matter.
  const ProgramResult both =
      curl({"--parallel", "--parallel-immediate", peer.url("/a"), peer.url("/b")});
  EXPECT_EQ(both.output, "slowslow") << both.errors;
  EXPECT_GE(millisSince(start), 400);
  EXPECT_EQ(curl({peer.url("/c")}).output, "slow");
  ASSERT_TRUE(peer.waitForRequests(4, 5000));
  const std::vector<ScriptedRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Either of /a and /b may arrive first, so the larger count is taken: the later one finds the
  // other still held by its 400 ms delay. /c is sent after both are done and counts only itself.
  EXPECT_EQ(std::max(requests[1].inFlight, requests[2].inFlight), 2);
  EXPECT_EQ(requests[3].inFlight, 1);
  // No fifth request is coming, so the wait must run out and say so.
  EXPECT_FALSE(peer.waitForRequests(5, 50));
}

TEST_F(TestPeersServers, ScriptedPeerOverTls) {
  ScriptedPeer peer({ScriptedAnswer(200, "secret").header("Set-Cookie", "a=b; Secure")}, leaf_);
  ASSERT_TRUE(peer.ok()) << peer.output();
  EXPECT_EQ(peer.url("/x").rfind("https://127.0.0.1:", 0), 0u);
  const ProgramResult got = curl({"--cacert", ca(), "-H", "Authorization: Bearer t", "-w",
                                  " %{http_version}", peer.url("/x")});
  EXPECT_EQ(got.exitCode, 0) << got.errors << peer.output();
  EXPECT_EQ(got.output, "secret 1.1");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer t");
  // A client that does not trust the leaf gets nothing, and the peer goes on.
  TestCertificates other("Other Test CA");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(curl({"--cacert", other.caCert(), peer.url("/y")}).exitCode, 60);
  // The only scripted answer went to /x, so a 404 is right here. It shows that the peer still
  // completes handshakes and answers after the refused one.
  EXPECT_EQ(curl({"--cacert", ca(), "-w", "%{http_code}", peer.url("/z")}).output,
            "no scripted answer\n404");
}

}  // namespace
}  // namespace ZVT::Http::testing
