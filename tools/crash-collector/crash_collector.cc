// crash-collector: a crash-collection endpoint on 127.0.0.1 for tests and
// the demo. It accepts multipart/form-data POSTs on any path, stores each
// upload (gzip undone) in a folder of its own under --dir, and answers 200
// with the upload's id as the body. On request it fails instead: it answers
// 500, stalls without answering, or closes the connection without an answer.
//
// Each upload is the folder <dir>/<id>/ (moved into place whole):
//   request.json  method, target, headers, the text fields (name to value),
//                 "received_ns" (CLOCK_REALTIME nanoseconds, as text, when
//                 the whole request had arrived)
//                 and every part in name order: name, file name (file parts
//                 only), content type, size and the file holding its bytes
//   parts/NNN     the bytes of part NNN as received
//   files/NAME    each file part's bytes under its file name ("/" and a
//                 leading "." replaced by "_")
//
// With --body-bytes=N every answer to an upload (the 200 with the id and the
// 500 alike) carries a body of N bytes: its usual text, then filler; 0 keeps
// the usual text. Such a body is streamed, never held whole.
//
// The control path /__control (GET or POST) answers the current mode
// ("fail-mode=MODE\n", then "body-bytes=N\n" when N is not 0), and with
// ?fail-mode=none|500|stall|close or ?body-bytes=N switches first.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/data/json_writer.h"
#include "platform/fd.h"
#include "platform/files/file_open.h"

namespace {

constexpr char kControlPath[] = "/__control";

enum class FailMode { kNone, k500, kStall, kClose };

const char* failModeName(FailMode mode) {
  switch (mode) {
    case FailMode::kNone:
      return "none";
    case FailMode::k500:
      return "500";
    case FailMode::kStall:
      return "stall";
    case FailMode::kClose:
      return "close";
  }
  return "none";
}

bool parseFailMode(const std::string& text, FailMode* mode) {
  for (FailMode m : {FailMode::kNone, FailMode::k500, FailMode::kStall, FailMode::kClose}) {
    if (text == failModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

std::atomic<FailMode> g_mode{FailMode::kNone};
std::string g_dir;
int g_stall_seconds = 600;
std::atomic<uint64_t> g_body_bytes{0};
std::mutex g_stall_mutex;
std::condition_variable g_stall_wake;
// Set by the stopper thread under g_stall_mutex (for the stalled requests' waits);
// main reads it without the mutex once the server has ended.
std::atomic<bool> g_stopping{false};

std::string randomId() {
  unsigned char bytes[16];
  size_t done = 0;
  while (done < sizeof(bytes)) {
    const ssize_t got = ZVT::platform::retryOnEintr(
        [&] { return getrandom(bytes + done, sizeof(bytes) - done, 0); });
    if (got < 0) {
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool writeFile(const std::string& path, const std::string& data) {
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kExclusive);
  if (!fd) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ZVT::platform::retryOnEintr(
        [&] { return write(fd.get(), data.data() + done, data.size() - done); });
    if (wrote < 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return fd.close() == 0;
}

std::string safeFileName(const std::string& name) {
  std::string out = name.empty() ? std::string("_") : name;
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (out[0] == '.') out[0] = '_';
  return out;
}

// The socket of the request's connection: the one whose local and peer
// ports are the request's (httplib gives handlers no socket, and the open
// descriptors are few); -1 when it is gone.
int connectionOf(const httplib::Request& req) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

void closeConnectionOf(const httplib::Request& req) {
  const int fd = connectionOf(req);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Holds the request without an answer until the client gives up, the
// stall time ends or the server stops, so that a stalled request never
// keeps one of the server's threads after its client has gone.
void stall(const httplib::Request& req) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_stall_seconds);
  std::unique_lock<std::mutex> lock(g_stall_mutex);
  while (!g_stopping && std::chrono::steady_clock::now() < end) {
    g_stall_wake.wait_for(lock, std::chrono::milliseconds(100));
    const int fd = connectionOf(req);
    char byte;
    if (fd < 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
  }
  lock.unlock();
  closeConnectionOf(req);
}

// Stores the upload; the id, or "" when it cannot be stored.
std::string storeUpload(const httplib::Request& req) {
  timespec received;
  clock_gettime(CLOCK_REALTIME, &received);
  const std::string id = randomId();
  const std::string temp = g_dir + "/.tmp-" + id;
  if (mkdir(temp.c_str(), 0700) != 0 || mkdir((temp + "/parts").c_str(), 0700) != 0 ||
      mkdir((temp + "/files").c_str(), 0700) != 0)
    return std::string();

  ZVT::json::Writer json(ZVT::json::Writer::Type::kPretty);
  json.startObject();
  json.keyValue("method", req.method);
  json.keyValue("target", req.target);
  json.keyValue("path", req.path);
  json.keyValue("received_ns", std::to_string(static_cast<uint64_t>(received.tv_sec) * 1000000000u +
                                              static_cast<uint64_t>(received.tv_nsec)));
  json.string("headers").startObject();
  for (const auto& [name, value] : req.headers) json.keyValue(name, value);
  json.endObject();
  json.string("fields").startObject();
  for (const auto& [name, part] : req.files) {
    if (part.filename.empty()) json.keyValue(name, part.content);
  }
  json.endObject();
  json.string("parts").startArray();
  int index = 0;
  for (const auto& [name, part] : req.files) {
    char number[16];
    std::snprintf(number, sizeof(number), "%03d", index++);
    if (!writeFile(temp + "/parts/" + number, part.content)) return std::string();
    json.startObject();
    json.keyValue("name", name);
    if (!part.filename.empty()) {
      json.keyValue("filename", part.filename);
      const std::string stored = "files/" + safeFileName(part.filename);
      // A second part of the same file name keeps only its parts/ copy.
      if (writeFile(temp + "/" + stored, part.content)) json.keyValue("file", stored);
    }
    json.keyValue("content_type", part.content_type);
    json.string("size").int64(static_cast<int64_t>(part.content.size()));
    json.keyValue("data", std::string("parts/") + number);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  if (!writeFile(temp + "/request.json", json.toString() + "\n")) return std::string();
  if (rename(temp.c_str(), (g_dir + "/" + id).c_str()) != 0) return std::string();
  return id;
}

bool parseByteCount(const char* text, uint64_t* count) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) return false;
  *count = value;
  return true;
}

// `text` as the answer's body, followed by filler up to --body-bytes.
void setAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  const uint64_t size = g_body_bytes.load();
  if (size == 0) {
    res.set_content(text, "text/plain");
    return;
  }
  res.set_content_provider(static_cast<size_t>(size), "text/plain",
                           [text](size_t offset, size_t length, httplib::DataSink& sink) {
                             static const std::string kFiller(64 * 1024, 'x');
                             if (offset < text.size()) {
                               const size_t n = std::min(length, text.size() - offset);
                               return sink.write(text.data() + offset, n);
                             }
                             return sink.write(kFiller.data(), std::min(length, kFiller.size()));
                           });
}

void handleUpload(const httplib::Request& req, httplib::Response& res) {
  switch (g_mode.load()) {
    case FailMode::k500:
      setAnswer(res, 500, "failing on request\n");
      return;
    case FailMode::kStall:
      stall(req);
      return;
    case FailMode::kClose:
      closeConnectionOf(req);
      return;
    case FailMode::kNone:
      break;
  }
  if (!req.is_multipart_form_data()) {
    res.status = 400;
    res.set_content("expected multipart/form-data\n", "text/plain");
    return;
  }
  const std::string id = storeUpload(req);
  if (id.empty()) {
    res.status = 507;
    res.set_content("cannot store the upload\n", "text/plain");
    return;
  }
  std::printf("upload %s %s (%zu parts)\n", id.c_str(), req.target.c_str(), req.files.size());
  std::fflush(stdout);
  setAnswer(res, 200, id);
}

void handleControl(const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("fail-mode")) {
    FailMode mode;
    if (!parseFailMode(req.get_param_value("fail-mode"), &mode)) {
      res.status = 400;
      res.set_content("fail-mode is none, 500, stall or close\n", "text/plain");
      return;
    }
    g_mode.store(mode);
  }
  if (req.has_param("body-bytes")) {
    uint64_t size = 0;
    if (!parseByteCount(req.get_param_value("body-bytes").c_str(), &size)) {
      res.status = 400;
      res.set_content("body-bytes is a decimal byte count\n", "text/plain");
      return;
    }
    g_body_bytes.store(size);
  }
  std::string state = std::string("fail-mode=") + failModeName(g_mode.load()) + "\n";
  if (const uint64_t size = g_body_bytes.load(); size != 0)
    state += "body-bytes=" + std::to_string(size) + "\n";
  res.set_content(state, "text/plain");
}

void usage(const char* me) {
  std::fprintf(stderr,
               "Usage: %s [--port=PORT] [--dir=DIR] [--fail-mode=none|500|stall|close]\n"
               "          [--stall-seconds=N] [--body-bytes=N]\n"
               "Stores multipart uploads to 127.0.0.1:PORT (0: any free port, printed) in DIR.\n",
               me);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string dir = ".";
  FailMode mode = FailMode::kNone;
  static const option kOptions[] = {
      {"port", required_argument, nullptr, 'p'},
      {"dir", required_argument, nullptr, 'd'},
      {"fail-mode", required_argument, nullptr, 'f'},
      {"stall-seconds", required_argument, nullptr, 's'},
      {"body-bytes", required_argument, nullptr, 'b'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    char* end = nullptr;
    switch (opt) {
      case 'p':
        port = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*optarg == '\0' || *end != '\0' || port < 0 || port > 65535) {
          std::fprintf(stderr, "%s: bad --port %s\n", argv[0], optarg);
          return 2;
        }
        break;
      case 'd':
        dir = optarg;
        break;
      case 'f':
        if (!parseFailMode(optarg, &mode)) {
          std::fprintf(stderr, "%s: --fail-mode is none, 500, stall or close\n", argv[0]);
          return 2;
        }
        break;
      case 's':
        g_stall_seconds = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*optarg == '\0' || *end != '\0' || g_stall_seconds < 0) {
          std::fprintf(stderr, "%s: bad --stall-seconds %s\n", argv[0], optarg);
          return 2;
        }
        break;
      case 'b': {
        uint64_t size = 0;
        if (!parseByteCount(optarg, &size)) {
          std::fprintf(stderr, "%s: bad --body-bytes %s\n", argv[0], optarg);
          return 2;
        }
        g_body_bytes.store(size);
        break;
      }
      case 'h':
        usage(argv[0]);
        return 0;
      default:
        usage(argv[0]);
        return 2;
    }
  }
  if (optind != argc) {
    usage(argv[0]);
    return 2;
  }
  if (const int error = ZVT::platform::makePrivateFolder(dir.c_str()); error != 0) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], dir.c_str(), std::strerror(error));
    return 1;
  }
  g_dir = dir;
  g_mode.store(mode);

  // SIGTERM and SIGINT end the server from a thread of their own: stopping
  // it is not safe inside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.set_payload_max_length(size_t{1} << 30);
  server.Get(kControlPath, handleControl);
  server.Post(kControlPath, handleControl);
  server.Post(".*", handleUpload);
  server.Put(".*", handleUpload);

  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", argv[0], port);
    return 1;
  }
  std::printf("crash-collector listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);

  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    {
      std::lock_guard<std::mutex> lock(g_stall_mutex);
      g_stopping = true;
    }
    g_stall_wake.notify_all();
    server.stop();
  });
  const bool served = server.listen_after_bind();
  if (!g_stopping) {
    // The server ended by itself: wake the stopper thread so it can end.
    kill(getpid(), SIGTERM);
  }
  stopper.join();
  return served || g_stopping ? 0 : 1;
}
