// The transfer engine against peers on 127.0.0.1: a python3 peer that
// answers every request with bytes the test gives it, then closes the
// connection or keeps it open without a word more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/redaction_mark.h"
#include "net/transfer/curl_easy.h"
#include "net/transfer/curl_multi.h"
#include "platform/curl_library.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Transfer {
namespace {

namespace pt = ZVT::platform::testing;

// Reads each request's head, sends the file "answer" as it is, then closes
// ("close") or keeps the connection open and silent ("stall"). It writes
// its port to the file "port" once it listens.
constexpr char kPeerScript[] = R"PY(
import os, socket, sys, threading, time
folder, mode = sys.argv[1], sys.argv[2]
answer = open(os.path.join(folder, 'answer'), 'rb').read()
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(16)
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(server.getsockname()[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
def serve(conn):
    head = b''
    while b'\r\n\r\n' not in head:
        got = conn.recv(4096)
        if not got:
            break
        head += got
    conn.sendall(answer)
    if mode == 'stall':
        time.sleep(30)
    conn.close()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// Runs the python peer as a child process for the life of the object. The two sides meet in a
// temporary folder: the test leaves the answer there, and the peer leaves its port. The peer
// serves each connection on a thread of its own, so one object can answer several transfers.
class AnsweringPeer {
 public:
  AnsweringPeer(const std::string& answer, const char* mode) {
    // The answer must be in place before the child starts, because the script reads it once at
    // start-up. If the write fails, no child is started and port() stays 0.
    if (!pt::writeTextFile(folder_.child("answer"), answer)) return;
    pid_ = pt::startProcess({"python3", "-c", kPeerScript, folder_.path(), mode});
    ZVT::test::eventually(
        [&] {
          // The script renames a finished file to "port", so a number read here is never half
          // written. Until it appears, atoi of empty text gives 0 and the wait goes on.
          port_ = std::atoi(pt::readTextFile(folder_.child("port")).c_str());
          return port_ > 0;
        },
        10.0);
  }
  ~AnsweringPeer() {
    // This body runs before the members are destroyed, so the folder is still there while the
    // child is dealt with.
    if (pid_ > 0) pt::waitChild(pid_, 0);
  }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  ZVT::test::TempFolder folder_{"transfer-peer"};
  int pid_ = -1;
  // Stays 0 when the peer did not come up in time, which the tests check before they use url().
  int port_ = 0;
};

// Keeps what the callbacks hand it; refuses the body when told to.
class RecordingSink final : public Sink {
 public:
  size_t onHeaderLine(std::string_view line) override {
    // Copies the line, since the view ends with the callback.
    lines.emplace_back(line);
    return line.size();
  }
  size_t onBodyData(std::string_view data) override {
    body.append(data);
    // Returning 0 for a block that holds bytes is what makes libcurl end the transfer with
    // CURLE_WRITE_ERROR. The refused bytes have already been added to `body`.
    return refuseBody ? 0 : data.size();
  }

  std::vector<std::string> lines;
  std::string body;
  bool refuseBody = false;
};

struct Outcome {
  // Starts as a failure, so a transfer that never ran or never ended cannot pass for CURLE_OK;
  // classifyResult maps this code to kOther.
  CURLcode result = CURLE_FAILED_INIT;
  int ended = 0;
  std::string errorText;
};

// Runs one transfer of `url` on a multi loop to its end (bounded), with the
// common set-up and `options` on top.
Outcome runTransfer(const std::string& url, RecordingSink& sink, EasyOptions options = {}) {
  Outcome outcome;
  const platform::CurlLibrary* curl = platform::getCurlLibrary();
  if (curl == nullptr) {
    ADD_FAILURE() << platform::getCurlLibraryError();
    return outcome;
  }
  MultiLoop loop(*curl);
  EXPECT_TRUE(loop.isOpen());
  platform::CurlEasyHandle easy(curl->easy_init());
  char errorBuffer[CURL_ERROR_SIZE];
  options.url = url.c_str();
  options.errorBuffer = errorBuffer;
  // Half of the 20 seconds the loop below allows, so a connection that hangs is reported by
  // libcurl itself before the test gives up on it.
  if (options.connectTimeoutMs < 0) options.connectTimeoutMs = 10000;
  EXPECT_EQ(applyEasyOptions(*curl, easy.get(), options), CURLE_OK);
  EXPECT_EQ(attachSink(*curl, easy.get(), &sink), CURLE_OK);
  EXPECT_EQ(loop.add(easy.get()), CURLM_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (outcome.ended == 0 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(loop.perform(), CURLM_OK);
    // The callback takes the handle out of the multi handle, as takeEnded leaves it in. That is
    // allowed here because takeEnded copies the handle and result out of the message before
    // calling, and removal invalidates the message.
    loop.takeEnded([&](CURL* ended, CURLcode result) {
      EXPECT_EQ(ended, easy.get());
      EXPECT_EQ(loop.remove(ended), CURLM_OK);
      outcome.result = result;
      ++outcome.ended;
    });
    // Sleeps until there is socket activity, but at most 100 ms, so the deadline is checked
    // regularly even when the peer is silent. Once the transfer has ended there is nothing left to
    // wait for.
    if (outcome.ended == 0) loop.poll(100);
  }
  EXPECT_EQ(outcome.ended, 1) << "the transfer of " << url << " did not end in time";
  // Passes through the redaction because this text ends up in the failure messages of the tests.
  outcome.errorText = redactedErrorText(errorBuffer, url);
  return outcome;
}

TEST(TransferEngineTest, CallbacksHandTheHeadLineByLineAndTheBodyToTheSink) {
  // The answer holds two heads, an interim 100 and the final 200. X-Kind has extra blanks on both
  // sides of its value to show that parsing trims them, while the sink still gets the raw line.
  AnsweringPeer peer(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Kind:  plain \r\nContent-Length: 5\r\n\r\nhello",
      "close");
  ASSERT_GT(peer.port(), 0);
  RecordingSink sink;
  const Outcome outcome = runTransfer(peer.url(), sink);
  EXPECT_EQ(outcome.result, CURLE_OK) << outcome.errorText;
  EXPECT_EQ(classifyResult(outcome.result), Failure::kNone);
  EXPECT_EQ(sink.body, "hello");

  // The interim answer's head comes too; each line whole, with its end.
  std::vector<HeaderLine::Kind> kinds;
  std::vector<long> statuses;
  std::string fields;
  for (const std::string& line : sink.lines) {
    ASSERT_TRUE(line.ends_with("\r\n")) << line;
    const HeaderLine parsed = parseHeaderLine(line);
    kinds.push_back(parsed.kind);
    if (parsed.kind == HeaderLine::Kind::kStatus) statuses.push_back(parsed.status);
    // The parsed name and value are views into `line`, so they are copied into `fields` while it
    // is at hand.
    if (parsed.kind == HeaderLine::Kind::kField)
      fields += std::string(parsed.name) + "=" + std::string(parsed.value) + ";";
  }
  using Kind = HeaderLine::Kind;
  // Six lines in all: status 100 and its blank line, then status 200, X-Kind, Content-Length and
  // the closing blank line.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kStatus, Kind::kEnd, Kind::kStatus, Kind::kField,
                                      Kind::kField, Kind::kEnd}));
  EXPECT_EQ(statuses, (std::vector<long>{100, 200}));
  EXPECT_EQ(fields, "X-Kind=plain;Content-Length=5;");
}

// Feeds the parser directly, including forms the peer above does not send. A status line without a
// space keeps status 0, a bare "\n" ends a head just as "\r\n" does, and a name with nothing after
// its colon is still a field.
TEST(TransferEngineTest, HeaderLinesOfEveryKind) {
  const struct {
    std::string_view line;
    HeaderLine::Kind kind;
    long status;
    std::string_view name;
    std::string_view value;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", HeaderLine::Kind::kStatus, 206, "", ""},
      {"HTTP/2 404\r\n", HeaderLine::Kind::kStatus, 404, "", ""},
      {"HTTP/1.1\r\n", HeaderLine::Kind::kStatus, 0, "", ""},
      {"Content-Range: bytes 5-9/10\r\n", HeaderLine::Kind::kField, 0, "Content-Range",
       "bytes 5-9/10"},
      {"ETag:\t\"x:y\" \r\n", HeaderLine::Kind::kField, 0, "ETag", "\"x:y\""},
      {"Empty:\r\n", HeaderLine::Kind::kField, 0, "Empty", ""},
      {"\r\n", HeaderLine::Kind::kEnd, 0, "", ""},
      {"\n", HeaderLine::Kind::kEnd, 0, "", ""},
      {"no colon here\r\n", HeaderLine::Kind::kOther, 0, "", ""},
  };
  for (const auto& c : cases) {
    const HeaderLine parsed = parseHeaderLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.status, c.status) << c.line;
    EXPECT_EQ(parsed.name, c.name) << c.line;
    EXPECT_EQ(parsed.value, c.value) << c.line;
  }
}

// What real transfers that fail end with, and which of them count as cut.
TEST(TransferEngineTest, FailedTransfersAreClassified) {
  // Announces 10 bytes, sends 3 and closes, which libcurl reports as CURLE_PARTIAL_FILE. The
  // silent peer below closes without a byte and gives CURLE_GOT_NOTHING; both fall into
  // kClosedEarly.
  AnsweringPeer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "close");
  AnsweringPeer silent("", "close");
  // The connection stays open for 30 seconds after 3 of 10 bytes, longer than runTransfer waits,
  // so this case depends on the idle limit to end in time.
  AnsweringPeer stalled("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "stall");
  AnsweringPeer garbage("HTTP/1.1 2x0 OK\r\n\r\n", "close");
  AnsweringPeer whole("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "close");
  ASSERT_GT(shortBody.port(), 0);
  ASSERT_GT(silent.port(), 0);
  ASSERT_GT(stalled.port(), 0);
  ASSERT_GT(garbage.port(), 0);
  ASSERT_GT(whole.port(), 0);
  const int closed = pt::closedLoopbackPort();
  ASSERT_GT(closed, 0);

  EasyOptions idle;
  // Ends the transfer once less than a byte a second has come for one second, reported as
  // CURLE_OPERATION_TIMEDOUT.
  idle.idleSeconds = 1;
  EasyOptions httpsOnly;
  // The peer's URL is plain http, so libcurl turns the transfer down because of its scheme.
  httpsOnly.protocols = "https";
  const struct {
    const char* what;
    std::string url;
    EasyOptions options;
    bool refuseBody;
    Failure failure;
    bool cut;
  } cases[] = {
      {"a body shorter than announced", shortBody.url(), {}, false, Failure::kClosedEarly, true},
      {"nothing at all", silent.url(), {}, false, Failure::kClosedEarly, true},
      {"a peer that goes quiet", stalled.url(), idle, false, Failure::kTimedOut, true},
      {"a body the sink refuses", whole.url(), {}, true, Failure::kWriteRefused, false},
      {"a scheme the handle may not speak", whole.url(), httpsOnly, false,
       Failure::kUnsupportedProtocol, false},
      {"a port nobody listens on",
       "http://127.0.0.1:" + std::to_string(closed) + "/",
       {},
       false,
       Failure::kConnectFailed,
       false},
      // libcurl reads a status line it cannot parse as HTTP/0.9, which it
      // does not speak.
      {"an answer in no HTTP version",
       garbage.url(),
       {},
       false,
       Failure::kUnsupportedProtocol,
       false},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    sink.refuseBody = c.refuseBody;
    const Outcome outcome = runTransfer(c.url, sink, c.options);
    EXPECT_EQ(classifyResult(outcome.result), c.failure)
        << c.what << ": " << outcome.result << " " << outcome.errorText;
    EXPECT_EQ(isCut(classifyResult(outcome.result)), c.cut) << c.what;
    // The library said why, in its buffer.
    EXPECT_FALSE(outcome.errorText.empty()) << c.what;
  }
}

// Covers a query quoted twice in one message, a fragment that is not part of the query, a message
// that does not quote it, an empty query, a URL without one, and a null buffer.
TEST(TransferEngineTest, TheLibrarysErrorTextNeverShowsTheQuery) {
  const std::string mark(kRedactionMark);
  const struct {
    const char* buffer;
    std::string_view url;
    std::string expected;
  } cases[] = {
      {"Failed to GET /x?token=abc&k=1: token=abc&k=1 refused", "https://h/x?token=abc&k=1",
       "Failed to GET /x?" + mark + ": " + mark + " refused"},
      {"Failed /x?t=1", "https://h/x?t=1#part", "Failed /x?" + mark},
      {"Could not resolve host: h", "https://h/x?t=1", "Could not resolve host: h"},
      {"Nothing secret at /x?", "https://h/x?", "Nothing secret at /x?"},
      {"No query /x", "https://h/x", "No query /x"},
      {nullptr, "https://h/x?t=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedErrorText(c.buffer, c.url), c.expected) << c.url;

  // A buffer the library filled to its end without a NUL is read to its
  // size, no further.
  char full[CURL_ERROR_SIZE + 8];
  std::fill(std::begin(full), std::end(full), 'x');
  // The empty URL has no query, so the text comes back unchanged and its length shows just how far
  // the buffer was read. The 8 extra bytes would make it longer if the bound were ignored.
  EXPECT_EQ(redactedErrorText(full, "").size(), size_t{CURL_ERROR_SIZE});
}

}  // namespace
}  // namespace ZVT::Transfer
