// The WebSocket (ZVT::WebSocket over the running HTTP client) against a
// connect-only libcurl handle driven by wslay in a plain loop, both talking
// to the same echo server, started here on 127.0.0.1 (a thread per
// connection, wslay in server mode on a non-blocking socket):
//
//   WsEcho/zvt/N: one binary message of N bytes sent and its echo taken
//     through the socket's callback (the worker frames and sends it, reads
//     the echo, and a callback thread delivers it).
//   WsEcho/ref_curl_wslay/N: the same round trip with libcurl and wslay
//     alone: curl_easy_send/recv under wslay's callbacks, poll(2) for the
//     answer; nothing of ours inside.
//   WslayPool/zvt: one 40-byte block taken and given back (the pool of
//     HttpWslayPoolSize blocks), against WslayPool/ref_malloc: malloc and
//     free of 40 bytes.
//
// The reference runs in this process, so its libcurl is the one the engine
// loaded and set up; a round trip allocates little either way.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "net/cache/web_socket.h"
#include "net/cache/wslay_pool.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_facade.h"

namespace {

// Both ends of the opening handshake depend on this: RFC 6455 has the server append it to the
// client's key before hashing. The echo server answers with the result, and RefClient::open()
// looks for the same text.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Computes the Sec-WebSocket-Accept value: SHA-1 over key plus kGuid, then base64. The 20 digest
// bytes always become 28 characters, so with the terminating NUL that EVP_EncodeBlock writes, 29
// of the 64 bytes are used. The returned length leaves the NUL out.
std::string acceptOf(const std::string& key) {
  const std::string text = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

// --- The echo server ------------------------------------------------------------

class EchoServer {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, and getsockname() writes it
  // back into `address`. Listening starts before the acceptor thread does, so a client that
  // connects at once waits in the backlog instead of being refused. port_ does not change after
  // this.
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("echo server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. stop_ is set first so that the serving loops end, then shutdown() wakes the
  // acceptor out of its blocking accept4(). Only the acceptor appends to connections_, so once it
  // is joined the vector can be walked without a lock.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& thread : connections_) thread.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept failure ends the thread. This is also the normal way out, when the destructor
      // shuts the listener down.
      if (fd < 0) return;
      // Small echoes go out at once, as libcurl's side sends them.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // Finished threads stay in the vector, still joinable, until the destructor joins them.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // What wslay hands back to the callbacks as `user`. It lives on the stack of serve(), which
  // frees the context before returning.
  struct Connection {
    int fd;
    wslay_event_context_ptr context = nullptr;
  };

  static ssize_t onRecv(wslay_event_context_ptr ctx, uint8_t* buffer, size_t length, int,
                        void* user) {
    // The descriptor itself is a blocking one, used that way for the handshake; MSG_DONTWAIT makes
    // only the wslay phase non-blocking.
    const ssize_t n = ::recv(static_cast<Connection*>(user)->fd, buffer, length, MSG_DONTWAIT);
    if (n > 0) return n;
    // WOULDBLOCK merely ends the current wslay_event_recv() without an error. A return of 0, the
    // peer having closed, counts as a failure, so that wslay_event_recv() fails and serve() leaves
    // its loop.
    wslay_event_set_error(ctx, n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)
                                   ? WSLAY_ERR_WOULDBLOCK
                                   : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  static ssize_t onSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t length, int,
                        void* user) {
    const ssize_t n =
        ::send(static_cast<Connection*>(user)->fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    wslay_event_set_error(ctx, errno == EAGAIN || errno == EWOULDBLOCK
                                   ? WSLAY_ERR_WOULDBLOCK
                                   : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  static void onMessage(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg,
                        void*) {
    // wslay reports control frames here too, but queues the replies to ping and close itself;
    // echoing them would send a second answer.
    if (wslay_is_ctrl_frame(arg->opcode)) return;
    const wslay_event_msg echo = {arg->opcode, arg->msg, arg->msg_length};
    // wslay copies the message when it is queued, so the echo may go out after arg->msg has ceased
    // to be valid.
    wslay_event_queue_msg(ctx, &echo);
  }

  // Runs one connection from handshake to close on its own thread: reads up to the blank line that
  // ends the request, answers 101, then lets wslay parse and write frames whenever poll() reports
  // the socket ready.
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string key;
    const size_t at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) {
      // The second find() succeeds because the loop above read on until a blank line, so a line
      // end follows every header.
      const size_t start = at + std::strlen("Sec-WebSocket-Key: ");
      key = request.substr(start, request.find("\r\n", start) - start);
    }
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: " +
        acceptOf(key) + "\r\n\r\n";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size())) {
      ::close(fd);
      return;
    }
    Connection connection{fd};
    // The third slot is the mask generator, null here because a server sends its frames unmasked.
    const wslay_event_callbacks callbacks = {&onRecv, &onSend, nullptr,   nullptr,
                                             nullptr, nullptr, &onMessage};
    wslay_event_context_server_init(&connection.context, &callbacks, &connection);
    while (!stop_ && (wslay_event_want_read(connection.context) ||
                      wslay_event_want_write(connection.context))) {
      pollfd watched = {
          fd,
          static_cast<short>(POLLIN | (wslay_event_want_write(connection.context) ? POLLOUT : 0)),
          0};
      // The 100 ms limit is what lets an idle connection notice stop_; without it the destructor's
      // join could wait for as long as the client stayed silent.
      if (::poll(&watched, 1, 100) < 0) break;
      // Hang-up and error also lead into the receive, whose failing recv() then ends the loop.
      if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          wslay_event_recv(connection.context) != 0)
        break;
      // Asked again after the receive, because onMessage may just have queued an echo; it then
      // goes out in this pass rather than after another poll().
      if (wslay_event_want_write(connection.context) && wslay_event_send(connection.context) != 0)
        break;
    }
    wslay_event_context_free(connection.context);
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

EchoServer& server() {
  // Started on first use, shared by both echo benchmarks and never destroyed, so program exit does
  // not wait for its threads.
  static EchoServer* const echo = new EchoServer;
  return *echo;
}

std::string payloadOf(size_t size) {
  std::string bytes(size, '\0');
  // A fixed pattern, the same on each run: bytes 0, 1, 8 and 9 are 0, 31, 248 and 28 (279 - 251).
  // It repeats every 251 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  return bytes;
}

// --- Ours ---------------------------------------------------------------------------

void WsEcho_zvt(benchmark::State& state) {
  Flag::setFlagsLoaded();
  ZVT::Http::init();
  const std::string payload = payloadOf(static_cast<size_t>(state.range(0)));
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t echoes = 0;
  bool open = false;
  bool failed = false;
  std::shared_ptr<ZVT::WebSocket> socket = ZVT::WebSocket::create();
  if (!socket) {
    state.SkipWithError("no socket");
    return;
  }
  socket->setUrl("ws://127.0.0.1:" + std::to_string(server().port()) + "/echo");
  // Runs on another thread than the benchmark loop, hence the mutex around the shared locals. An
  // echo of the wrong size is not counted, so it shows up as a timeout; the contents are not
  // compared.
  socket->connect([&](int32_t type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == ZVT::WebSocket::Binary && text.size() == payload.size()) ++echoes;
    if (type == ZVT::WebSocket::StateChanged && text == "open") open = true;
    if (type == ZVT::WebSocket::Error) failed = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for() returns the predicate's value, which is also true on failure, so `failed` has to
    // be tested separately.
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return open || failed; }) ||
        failed) {
      state.SkipWithError("the socket did not open");
      return;
    }
  }
  for (auto _ : state) {
    // Taken before the send, so an echo that arrives before the wait begins still satisfies the
    // predicate. One message is in flight at a time, which makes this a measure of latency, not of
    // pipelined throughput.
    const uint64_t before = echoes;
    socket->sendBinary(payload);
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10),
                          [&] { return echoes > before || failed; }) ||
        failed) {
      state.SkipWithError("no echo");
      break;
    }
  }
  socket->close();
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(2), [&] { return failed; });
  // Each payload travels out and back, hence the 2: at 65536 bytes an iteration counts 131072.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// --- The reference ----------------------------------------------------------------

struct RefClient {
  CURL* easy = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  wslay_event_context_ptr context = nullptr;
  size_t received = 0;

  // The result is ignored on purpose: callers retry their non-blocking call whether the socket
  // became ready or the second ran out.
  void waitFor(short events) {
    pollfd watched = {fd, events, 0};
    ::poll(&watched, 1, 1000);
  }
  static ssize_t onRecv(wslay_event_context_ptr ctx, uint8_t* buffer, size_t length, int,
                        void* user) {
    size_t n = 0;
    const CURLcode code = curl_easy_recv(static_cast<RefClient*>(user)->easy, buffer, length, &n);
    // CURLE_OK with zero bytes means the peer closed the connection, so it is treated as a failure
    // and not as data.
    if (code == CURLE_OK && n > 0) return static_cast<ssize_t>(n);
    wslay_event_set_error(ctx,
                          code == CURLE_AGAIN ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  static ssize_t onSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t length, int,
                        void* user) {
    size_t n = 0;
    const CURLcode code = curl_easy_send(static_cast<RefClient*>(user)->easy, data, length, &n);
    if (code == CURLE_OK) return static_cast<ssize_t>(n);
    wslay_event_set_error(ctx,
                          code == CURLE_AGAIN ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  // Clients must mask every frame, so wslay asks here for a fresh masking key for each one.
  static int onMask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(std::rand());
    return 0;
  }
  static void onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                        void* user) {
    if (arg->opcode == WSLAY_BINARY_FRAME) static_cast<RefClient*>(user)->received += 1;
  }

  // Connects, performs the upgrade by hand and creates the wslay context. On failure it returns at
  // once and leaves the clean-up of whatever exists to the destructor.
  bool open(int port) {
    easy = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // libcurl only connects and sends no request of its own; the connection is then used through
    // curl_easy_send() and curl_easy_recv(). That is why the URL can be a plain http one.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return false;
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string request = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    size_t offset = 0;
    while (offset < request.size()) {
      size_t n = 0;
      const CURLcode code =
          curl_easy_send(easy, request.data() + offset, request.size() - offset, &n);
      if (code == CURLE_AGAIN) {
        waitFor(POLLOUT);
      } else if (code != CURLE_OK) {
        return false;
      }
      // After CURLE_AGAIN n is still 0, so the same bytes are offered again.
      offset += n;
    }
    std::string answer;
    // Reading past the blank line would lose frame bytes, but the server sends none until it has
    // received a message.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char buffer[1000];
      size_t n = 0;
      const CURLcode code = curl_easy_recv(easy, buffer, sizeof(buffer), &n);
      if (code == CURLE_AGAIN) {
        waitFor(POLLIN);
        continue;
      }
      if (code != CURLE_OK || n == 0) return false;
      answer.append(buffer, n);
    }
    if (answer.find(acceptOf(key)) == std::string::npos) return false;
    const wslay_event_callbacks callbacks = {&onRecv, &onSend, &onMask,   nullptr,
                                             nullptr, nullptr, &onMessage};
    return wslay_event_context_client_init(&context, &callbacks, this) == 0;
  }
  // Queues one message and pumps wslay until a whole binary message has come back. A large payload
  // may need several passes: while part of it is unsent, POLLOUT is watched too, and arriving data
  // is read in between. A receive that finds nothing yet returns 0, and the loop goes on.
  bool roundTrip(const std::string& payload) {
    const wslay_event_msg message = {
        WSLAY_BINARY_FRAME, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    if (wslay_event_queue_msg(context, &message) != 0) return false;
    const size_t before = received;
    while (received == before) {
      if (wslay_event_want_write(context) && wslay_event_send(context) != 0) return false;
      waitFor(static_cast<short>(POLLIN | (wslay_event_want_write(context) ? POLLOUT : 0)));
      if (wslay_event_recv(context) != 0) return false;
    }
    return true;
  }
  ~RefClient() {
    // Both checks are needed because open() can fail before either exists. The socket belongs to
    // the easy handle, which closes it, so fd is not closed here.
    if (context != nullptr) wslay_event_context_free(context);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

void WsEcho_ref_curl_wslay(benchmark::State& state) {
  const std::string payload = payloadOf(static_cast<size_t>(state.range(0)));
  RefClient client;
  if (!client.open(server().port())) {
    state.SkipWithError("the reference did not open");
    return;
  }
  for (auto _ : state) {
    if (!client.roundTrip(payload)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// --- The pool ----------------------------------------------------------------------

void WslayPool_zvt(benchmark::State& state) {
  // Built outside the timed loop, so only taking and giving back a block is measured.
  ZVT::WslayPool pool(12);
  for (auto _ : state) {
    void* block = pool.allocate(40);
    benchmark::DoNotOptimize(block);
    pool.release(block);
  }
}

void WslayPool_ref_malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(40);
    // Without this the compiler may remove the malloc and free pair altogether, leaving an empty
    // loop.
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

}  // namespace

// Wall time is used because the benchmark thread mostly waits while other threads do the work,
// which its CPU time would miss. The sizes also use different frame headers: 100 fits the 7-bit
// length, while 65536 is one more than the 16-bit length can hold and takes the 64-bit one.
BENCHMARK(WsEcho_zvt)->Name("WsEcho/zvt")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(WsEcho_ref_curl_wslay)
    ->Name("WsEcho/ref_curl_wslay")
    ->Arg(100)
    ->Arg(65536)
    ->UseRealTime();
BENCHMARK(WslayPool_zvt)->Name("WslayPool/zvt");
BENCHMARK(WslayPool_ref_malloc)->Name("WslayPool/ref_malloc");

BENCHMARK_MAIN();
