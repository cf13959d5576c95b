// Test support of every folder's tests: peers on free ports of 127.0.0.1
// (the certificates they present are testsupport/certificates.h's).
//
//   - runProgram (platform/process/program_test_util.h): a program run to its end within
//     a bound, its output kept;
//   - ProcessPeer: any program that listens on a port it chose itself and
//     prints that port once it listens; the test waits (bounded) for that
//     line, and the program is killed when the object goes;
//   - TlsPeer: `openssl s_server -www` with a given certificate;
//   - PythonPeer: a python3 script as a peer;
//   - ScriptedPeer: python3's http.server answering from a queue the test
//     fills, and keeping a record of the requests that came (TLS optional);
//   - NginxPeer: nginx with a configuration of its own in a folder of its
//     own, HTTP/1.1 or TLS (h2 on), serving files the test writes;
//   - NghttpdPeer: nghttpd, h2 over TLS or h2c, serving files the test
//     writes.
//
// Most peers bind port 0 and report the port the kernel gave it, so two
// tests never race for one port; the line is printed after the socket
// listens, so the port accepts connections once the wait returns. nginx
// and nghttpd cannot say their port: they are given a free one, tried
// again on another when the bind fails, and waited for (bounded) until the
// port accepts a connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "testsupport/certificates.h"

namespace ZVT::Http::testing {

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
  ProcessPeer(const std::vector<std::string>& argv, const std::string& readyText,
              int timeoutMs = 10000) {
    startWithReadyLine(argv, readyText, timeoutMs);
  }
  ~ProcessPeer() { stop(); }
  ProcessPeer(const ProcessPeer&) = delete;
  ProcessPeer& operator=(const ProcessPeer&) = delete;

  // Started and listening on its port (it may have ended since: running()).
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  // Whether the program still runs; one that ended is reaped here.
  bool running() {
    int status = 0;
    if (pid_ > 0 && pt::reapIfEnded(pid_, &status) == pid_) pid_ = -1;
    return pid_ > 0;
  }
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

 protected:
  // For peers that start their program themselves, with one of the two
  // starts below.
  ProcessPeer() = default;

  // Starts `argv` and waits for its ready line, as the public constructor.
  void startWithReadyLine(const std::vector<std::string>& argv, const std::string& readyText,
                          int timeoutMs) {
    readyText_ = readyText;
    if (!launch(argv)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!changed_.wait_until(lock, deadline, [&] { return findReadyLine() || ended_; }) ||
        !findReadyLine()) {
      ADD_FAILURE() << "peer " << argv[0] << " did not get ready within " << timeoutMs
                    << " ms; it said:\n"
                    << output_;
    }
  }

  // For a program that is told its port: starts `argvFor(port)` with a free
  // port of 127.0.0.1 and waits until that port accepts a connection. When
  // the program ends first, or says `failText` (its bind failed: another
  // process took the port in between), it is stopped and started again on
  // another port, at most `attempts` times in all. Everything is bounded by
  // `timeoutMs`; a peer that did not get ready adds a test failure.
  void startOnFreePort(const std::function<std::vector<std::string>(int port)>& argvFor,
                       const std::string& failText, int timeoutMs, int attempts = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string program = "program";
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const int port = pt::closedLoopbackPort();
      if (port <= 0) continue;
      const std::vector<std::string> argv = argvFor(port);
      if (argv.empty()) break;
      program = argv[0];
      const size_t from = outputSize();
      if (!launch(argv)) break;
      const auto failed = [&] {
        if (!running()) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        return !failText.empty() && output_.find(failText, from) != std::string::npos;
      };
      bool timedOut = false;
      for (;;) {
        if (failed()) break;
        // Short slices, so that a failed bind is seen soon.
        if (pt::loopbackPortAccepts(port, 20) && !failed()) {
          port_ = port;
          return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          timedOut = true;
          break;
        }
      }
      stop();
      if (timedOut) break;
      std::lock_guard<std::mutex> lock(mutex_);
      output_ += "[peer: not listening on port " + std::to_string(port) + "]\n";
    }
    ADD_FAILURE() << "peer " << program << " did not get ready within " << timeoutMs
                  << " ms; it said:\n"
                  << output();
  }

 private:
  size_t outputSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_.size();
  }

  // Starts `argv` with its output read by a new reader thread; false when
  // it could not be started.
  bool launch(const std::vector<std::string>& argv) {
    pt::Pipe pipe = pt::makePipe();
    const platform::ScopedFd null = pt::openExisting("/dev/null", pt::Access::kRead);
    if (!pipe.read || !null) return false;
    pt::ChildOptions options;
    options.stdinFd = null.get();
    options.stdoutFd = pipe.write.get();
    options.stderrFd = pipe.write.get();
    options.killWithParent = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = false;
    }
    stopping_ = false;
    pid_ = pt::startProcess(argv, options);
    pipe.write.reset();
    if (pid_ < 0) return false;
    reader_ = std::thread([this, fd = std::move(pipe.read)] { readAll(fd.get()); });
    return true;
  }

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

  std::string readyText_;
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

namespace detail {

// A file of the test written whole under its final name (a reader never
// sees part of it): written beside it, then renamed over it.
inline bool replaceFile(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  std::error_code ec;
  if (!writeTextFile(next, text)) return false;
  std::filesystem::rename(next, path, ec);
  return !ec;
}

// `text` written at `relative` (slashes make subfolders) inside `folder`.
inline bool writeUnder(const std::string& folder, const std::string& relative,
                       const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(folder) / relative;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return !ec && writeTextFile(path.string(), text);
}

// Hex fields of the scripted peer's files, "-" for none.
inline std::string encodeField(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}
inline std::string decodeField(const std::string& text) {
  if (text == "-") return {};
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

inline std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

inline bool sameName(const std::string& a, const std::string& b) {
  // Header names compare without regard to ASCII case; this layer sits
  // below the base's string utilities.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace detail

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of a ScriptedPeer: ScriptedAnswer(503, "later")
// .header("Retry-After", "1").delay(200).
struct ScriptedAnswer {
  // Not explicit: an answer may be given as {status, body}, or a status.
  ScriptedAnswer(int code = 200, std::string text = {}) : status(code), body(std::move(text)) {}

  ScriptedAnswer& header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return *this;
  }
  ScriptedAnswer& delay(int ms) {
    delayMs = ms;
    return *this;
  }
  ScriptedAnswer& repeated() {
    repeat = true;
    return *this;
  }
  ScriptedAnswer& hangingUp() {
    hangUp = true;
    return *this;
  }

  int status = 200;
  // Sent as given, after the server's own Server and Date; Content-Length
  // is added unless given here (or Transfer-Encoding is).
  HeaderList headers;
  std::string body;
  // Waited before anything of the answer is sent.
  int delayMs = 0;
  // Stays at the head of the queue: it answers this request and every one
  // after it (answers queued behind it are never reached).
  bool repeat = false;
  // The connection is closed without an answer (after the delay).
  bool hangUp = false;
};

// A request as a ScriptedPeer received it.
struct ScriptedRequest {
  std::string method;
  std::string target;   // the request line's target, e.g. "/a?b=c"
  std::string version;  // e.g. "HTTP/1.1"
  HeaderList headers;   // in the order they came
  std::string body;     // decoded when it came chunked
  // Requests being answered when this one had been read, itself included:
  // how many the client had in flight at the server.
  int inFlight = 0;

  bool hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return detail::sameName(h.first, name); });
  }
  // The first value of header `name` (any case); empty when there is none.
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (detail::sameName(h.first, name)) return h.second;
    return {};
  }
};

// python3's http.server (threaded, HTTP/1.1 with keep-alive) that answers
// each request with the next answer of a queue the test fills, and a 404
// "no scripted answer" when the queue is empty; with a leaf, over TLS (the
// ssl module; ALPN offers http/1.1 only). The answers are a file of the
// peer's folder, replaced whole by the test and read at each request; each
// request is written to a second file (before it is answered) that
// requests() reads back. A line of either file is fields apart by spaces,
// the numbers in decimal and the texts in hex, "-" for an empty one:
//   answers:  STATUS DELAY_MS FLAGS HEADERS BODY   (FLAGS: r repeat, h hang
//             up, - neither)
//   requests: METHOD TARGET VERSION HEADERS BODY IN_FLIGHT
// where HEADERS is "Name: value\r\n" for each header.
inline constexpr const char* kScriptedServerScript = R"(
import http.server, os, ssl, sys, threading, time

folder = sys.argv[1]
context = None
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    context.set_alpn_protocols(['http/1.1'])
lock = threading.Lock()
state = {'next': 0, 'inFlight': 0}

def encode(data):
    return data.hex() if data else '-'

def decode(text):
    return b'' if text == '-' else bytes.fromhex(text)

def take_answer():
    try:
        with open(os.path.join(folder, 'answers'), 'rb') as f:
            lines = [line for line in f.read().decode().split('\n') if line]
    except FileNotFoundError:
        lines = []
    if state['next'] >= len(lines):
        return None
    status, delay, flags, headers, body = lines[state['next']].split(' ')
    if 'r' not in flags:
        state['next'] += 1
    pairs = []
    for line in decode(headers).decode('latin-1').split('\r\n'):
        if line:
            name, _, value = line.partition(': ')
            pairs.append((name, value))
    return int(status), int(delay), flags, pairs, decode(body)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        # The handshake is made on the connection's own thread, so that a
        # client that never makes it holds up no other.
        if context is not None:
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        super().finish()
        if context is not None:
            self.request.close()

    def log_message(self, *args):
        pass

    def read_body(self):
        if 'chunked' in self.headers.get('Transfer-Encoding', '').lower():
            body = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get('Content-Length', 0)))

    def answer(self):
        body = self.read_body()
        headers = ''.join('%s: %s\r\n' % item for item in self.headers.items())
        with lock:
            state['inFlight'] += 1
            fields = [self.command.encode(), self.path.encode(), self.request_version.encode(),
                      headers.encode('latin-1'), body]
            with open(os.path.join(folder, 'requests'), 'a') as f:
                f.write(' '.join([encode(x) for x in fields] + [str(state['inFlight'])]) + '\n')
            answer = take_answer()
        try:
            self.send(answer)
        finally:
            with lock:
                state['inFlight'] -= 1

    def send(self, answer):
        if answer is None:
            answer = (404, 0, '-', [], b'no scripted answer\n')
        status, delay, flags, headers, body = answer
        time.sleep(delay / 1000)
        if 'h' in flags:
            self.close_connection = True
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        bodiless = status in (204, 304) or status < 200
        given = {name.lower() for name, _ in headers}
        if not bodiless and not given & {'content-length', 'transfer-encoding'}:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if not bodiless and self.command != 'HEAD':
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = answer

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        sys.stderr.write('connection from port %d: %r\n' % (client_address[1], sys.exc_info()[1]))

server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

namespace detail {

// The scripted peer's folder and its queue of answers, made before its
// server starts.
struct ScriptedFiles {
  explicit ScriptedFiles(std::vector<ScriptedAnswer> queued) : answers(std::move(queued)) {
    if (!writeAnswers()) ADD_FAILURE() << "cannot write " << folder.child("answers");
  }
  bool writeAnswers() const {
    std::string text;
    for (const ScriptedAnswer& a : answers) {
      std::string headers;
      for (const auto& [name, value] : a.headers) headers += name + ": " + value + "\r\n";
      std::string flags = std::string(a.repeat ? "r" : "") + (a.hangUp ? "h" : "");
      text += std::to_string(a.status) + " " + std::to_string(a.delayMs) + " " +
              (flags.empty() ? "-" : flags) + " " + encodeField(headers) + " " +
              encodeField(a.body) + "\n";
    }
    return replaceFile(folder.child("answers"), text);
  }

  ZVT::test::TempFolder folder{"zvt-scripted"};
  std::vector<ScriptedAnswer> answers;
};

}  // namespace detail

// The scripted peer (see kScriptedServerScript): `answers` queued before it
// starts; over TLS when `tls` names a leaf.
class ScriptedPeer : private detail::ScriptedFiles, public PythonPeer {
 public:
  explicit ScriptedPeer(std::vector<ScriptedAnswer> answers = {},
                        const TestCertificates::Leaf& tls = {})
      : detail::ScriptedFiles(std::move(answers)),
        PythonPeer(kScriptedServerScript, scriptArgs(folder, tls)),
        tls_(!tls.cert.empty()) {}
  ~ScriptedPeer() { stop(); }

  // Queues `answer` behind those given so far.
  bool answer(const ScriptedAnswer& answer) {
    answers.push_back(answer);
    return writeAnswers();
  }

  // The requests received so far, in the order they were read.
  std::vector<ScriptedRequest> requests() const {
    std::vector<ScriptedRequest> requests;
    const std::string text = readTextFile(folder.child("requests"));
    std::vector<std::string> lines = detail::splitOn(text, '\n');
    lines.pop_back();  // after the last newline: nothing, or a line not yet whole
    for (const std::string& line : lines) {
      const std::vector<std::string> f = detail::splitOn(line, ' ');
      if (f.size() != 6) continue;
      ScriptedRequest request;
      request.method = detail::decodeField(f[0]);
      request.target = detail::decodeField(f[1]);
      request.version = detail::decodeField(f[2]);
      for (const std::string& h : detail::splitOn(detail::decodeField(f[3]), '\n')) {
        const std::string header = !h.empty() && h.back() == '\r' ? h.substr(0, h.size() - 1) : h;
        const size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        const size_t value = header.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(header.substr(0, colon),
                                     value == std::string::npos ? "" : header.substr(value));
      }
      request.body = detail::decodeField(f[4]);
      request.inFlight = std::atoi(f[5].c_str());
      requests.push_back(std::move(request));
    }
    return requests;
  }

  // Whether at least `count` requests came within `timeoutMs`.
  bool waitForRequests(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (requests().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // "http://127.0.0.1:PORT", or https, followed by `path`.
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  static std::vector<std::string> scriptArgs(const ZVT::test::TempFolder& folder,
                                             const TestCertificates::Leaf& tls) {
    std::vector<std::string> args = {folder.path()};
    if (!tls.cert.empty()) args.insert(args.end(), {tls.cert, tls.key});
    return args;
  }

  bool tls_ = false;
};

// A peer that serves the files of a document root the test fills.
class DocumentRoot {
 public:
  explicit DocumentRoot(const std::string& prefix) : folder_(prefix) {
    std::error_code ec;
    std::filesystem::create_directories(folder_.child("root"), ec);
  }

  // The peer's own folder, and the document root inside it.
  const std::string& folder() const { return folder_.path(); }
  std::string root() const { return folder_.child("root"); }
  // Writes `text` as the file served at "/" + `relative` (slashes make
  // subfolders); false when that failed.
  bool writeFile(const std::string& relative, const std::string& text) const {
    return detail::writeUnder(root(), relative, text);
  }

 protected:
  const ZVT::test::TempFolder& temp() const { return folder_; }

 private:
  ZVT::test::TempFolder folder_;
};

struct NginxOptions {
  // TLS with this leaf (h2 on, chosen through ALPN); plain HTTP/1.1 when
  // it has no certificate.
  TestCertificates::Leaf tls;
  // Configuration text placed in the server block after its own: location
  // blocks (redirects, return codes, headers, `max_ranges 0`, `limit_req`)
  // or directives such as `keepalive_requests`.
  std::string serverText;
  // Configuration text placed in the http block, before the server: e.g.
  // `limit_req_zone`.
  std::string httpText;
  // Each access-log line ends with two more fields: the request's length
  // (request line, headers and body) and the bytes sent for it (headers
  // and body), as nginx counts them on the wire.
  bool logByteCounts = false;
  // Each access-log line ends with the request's If-Modified-Since value
  // in double quotes ("-" without one), after the byte counts.
  bool logIfModifiedSince = false;
};

// nginx as the test's own process, not the system's service: one process
// (`daemon off`, `master_process off`) with a configuration written in a
// folder of its own, which also holds its pid file, its temporary files,
// its access log and the document root; errors go to output(). It listens
// on 127.0.0.1 only.
class NginxPeer : public DocumentRoot, public ProcessPeer {
 public:
  explicit NginxPeer(NginxOptions options = {}, int timeoutMs = 10000)
      : DocumentRoot("zvt-nginx"), options_(std::move(options)) {
    std::error_code ec;
    std::filesystem::create_directories(temp().child("temp"), ec);
    startOnFreePort([this](int port) { return arguments(port); }, "bind() to", timeoutMs);
  }
  ~NginxPeer() { stop(); }

  bool tls() const { return !options_.tls.cert.empty(); }
  // "http://127.0.0.1:PORT" or https, followed by `path`.
  std::string url(const std::string& path = "/") const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The access log: a line per request answered, "CONNECTION REQUEST_NUMBER
  // PROTOCOL STATUS METHOD TARGET", where CONNECTION is nginx's serial
  // number of the connection and REQUEST_NUMBER the request's on it
  // (followed by "REQUEST_LENGTH BYTES_SENT" with logByteCounts, then by
  // "\"IF_MODIFIED_SINCE\"" with logIfModifiedSince).
  // nginx writes a request's line after the response has gone out, so a
  // client can read its answer before the line is there: this waits (up to
  // five seconds) until the log holds `atLeastLines` lines.
  std::string accessLog(std::size_t atLeastLines = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::string text = readTextFile(temp().child("access.log"));
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= atLeastLines ||
          std::chrono::steady_clock::now() >= deadline)
        return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static std::string quoted(const std::string& path) { return "\"" + path + "\""; }

  // Writes the configuration for `port`; the command line, or none when the
  // configuration could not be written.
  std::vector<std::string> arguments(int port) const {
    const std::string config = temp().child("nginx.conf");
    std::string text;
    const auto add = [&](const std::string& line) { text += line + "\n"; };
    add("daemon off;");
    add("master_process off;");
    add("worker_processes 1;");
    add("pid " + quoted(temp().child("nginx.pid")) + ";");
    add("error_log stderr warn;");
    add("events { worker_connections 1024; }");
    add("http {");
    add("default_type application/octet-stream;");
    add("types { text/html html; text/plain txt; application/json json; }");
    add(std::string("log_format zvt '$connection $connection_requests $server_protocol $status "
                    "$request_method $request_uri") +
        (options_.logByteCounts ? " $request_length $bytes_sent" : "") +
        (options_.logIfModifiedSince ? " \"$http_if_modified_since\"" : "") + "';");
    add("access_log " + quoted(temp().child("access.log")) + " zvt;");
    for (const std::string kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      add(kind + "_temp_path " + quoted(temp().child("temp/" + kind)) + ";");
    add(options_.httpText);
    add("server {");
    add("listen 127.0.0.1:" + std::to_string(port) + (tls() ? " ssl http2;" : ";"));
    add("server_name localhost;");
    add("root " + quoted(root()) + ";");
    if (tls()) {
      add("ssl_certificate " + quoted(options_.tls.cert) + ";");
      add("ssl_certificate_key " + quoted(options_.tls.key) + ";");
      add("ssl_protocols TLSv1.2 TLSv1.3;");
    }
    add(options_.serverText);
    add("}");
    add("}");
    if (!writeTextFile(config, text)) {
      ADD_FAILURE() << "cannot write " << config;
      return {};
    }
    // -e: the error log before the configuration is read, which would be
    // the system's otherwise.
    return {"nginx", "-p", temp().path() + "/", "-e", "stderr", "-c", config};
  }

  NginxOptions options_;
};

struct NghttpdOptions {
  // h2 over TLS with this leaf; h2c (`--no-tls`, prior knowledge or
  // Upgrade) when it has no certificate.
  TestCertificates::Leaf tls;
  // More options of nghttpd, e.g. "--max-concurrent-streams=4".
  std::vector<std::string> extraArgs;
};

// nghttpd (of nghttp2-server) serving the document root, on 127.0.0.1.
class NghttpdPeer : public DocumentRoot, public ProcessPeer {
 public:
  explicit NghttpdPeer(NghttpdOptions options = {}, int timeoutMs = 10000)
      : DocumentRoot("zvt-nghttpd"), options_(std::move(options)) {
    startOnFreePort([this](int port) { return arguments(port); }, "Could not listen", timeoutMs);
  }
  ~NghttpdPeer() { stop(); }

  bool tls() const { return !options_.tls.cert.empty(); }
  // "https://127.0.0.1:PORT" (or http for h2c) followed by `path`.
  std::string url(const std::string& path = "/") const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::vector<std::string> arguments(int port) const {
    std::vector<std::string> argv = {"nghttpd", "-a", "127.0.0.1", "-d", root()};
    if (!tls()) argv.push_back("--no-tls");
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    argv.push_back(std::to_string(port));
    if (tls()) argv.insert(argv.end(), {options_.tls.key, options_.tls.cert});
    return argv;
  }

  NghttpdOptions options_;
};

}  // namespace ZVT::Http::testing
