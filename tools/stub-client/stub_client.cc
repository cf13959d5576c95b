// stub-client: what the installer's tests and the demo install in place of
// the client application and of its development-environment checker. It
// does nothing of theirs; each run only writes down how it was started, so
// that a test can see what the installer launched, with which arguments and
// descriptors, in which session, and whether it passed the launch token on
// descriptor 3.
//
// Each run appends one JSON line to "$ZVT_STUB_RECORD_DIR/runs.jsonl" (no
// record when the variable is unset or empty), written with one write(2) to
// the file opened O_APPEND, so that lines of runs at the same time never
// mix:
//   pid, ppid        this process and its parent
//   argv             the arguments, argv[0] included
//   exe              the target of /proc/self/exe
//   cmdline          /proc/self/cmdline split at its NUL bytes
//   cwd              the working folder
//   fd3              the text read from descriptor 3 until end of file (at
//                    most 64 KiB, for at most 5 s), or null when descriptor 3
//                    is not open
//   fd3_eof          whether that read reached the end of file (null when
//                    descriptor 3 is not open)
//   fds              the open descriptors, ascending, from /proc/self/fd
//   fd_targets       {"N": link target} for each of them
//   sid, pgid        the session and the process group
//   check            whether the arguments hold "-check" then "true": a run
//                    as the checker
//   env_marker       $ZVT_STUB_MARKER, or null
// Texts that are not UTF-8 keep each stray byte as \u00XX (its Latin-1
// reading), so that every line parses whatever the arguments held.
//
// The environment steers the rest:
//   ZVT_STUB_IGNORE_SIGTERM=1  SIGTERM is ignored from the start
//   ZVT_STUB_LINGER_MS=N       stays alive N ms (at most 60000) after the
//                              record, through any signal it ignores
//   ZVT_STUB_CHECK_EXIT=N      the exit status of a check run (default 0);
//                              every other run exits 0
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFd3MaxBytes = 64 * 1024;
constexpr int kFd3MaxMs = 5000;
constexpr long kMaxLingerMs = 60000;

// The length of the well-formed UTF-8 sequence at the start of `text`
// (no overlong forms, surrogates or code points above U+10FFFF), or 0.
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const size_t length = utf8SequenceLength(text.substr(i)); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

void appendJsonStringOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text)
    appendJsonString(out, *text);
  else
    out += "null";
}

void appendJsonStrings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, texts[i]);
  }
  out += ']';
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  return target;
}

std::string readWholeFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// What descriptor 3 holds, read until its end, 64 KiB or 5 s, whichever
// comes first; a writer that never closes its end costs the run 5 s, not a
// hang.
struct Fd3Text {
  std::string text;
  bool reachedEnd = false;
};

std::optional<Fd3Text> readFd3() {
  if (::fcntl(3, F_GETFD) == -1) return std::nullopt;
  Fd3Text result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFd3MaxMs);
  char buffer[4096];
  while (result.text.size() < kFd3MaxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd entry{3, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const size_t want = std::min(sizeof(buffer), kFd3MaxBytes - result.text.size());
    const ssize_t got = ::read(3, buffer, want);
    if (got > 0) {
      result.text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      result.reachedEnd = true;
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  return result;
}

// The open descriptors, without the one the listing itself holds.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A decimal number from the environment; `fallback` when unset or not one.
long environmentNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0') return fallback;
  return number;
}

bool isCheckRun(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-check") == 0 && std::strcmp(argv[i + 1], "true") == 0) return true;
  return false;
}

std::string recordLine(int argc, char** argv, bool check) {
  std::string line = "{\"pid\":" + std::to_string(::getpid());
  line += ",\"ppid\":" + std::to_string(::getppid());
  line += ",\"argv\":";
  appendJsonStrings(line, std::vector<std::string>(argv, argv + argc));
  line += ",\"exe\":";
  appendJsonStringOrNull(line, linkTarget("/proc/self/exe"));
  line += ",\"cmdline\":";
  appendJsonStrings(line, splitAtNul(readWholeFile("/proc/self/cmdline")));
  line += ",\"cwd\":";
  appendJsonStringOrNull(line, linkTarget("/proc/self/cwd"));
  const std::optional<Fd3Text> fd3 = readFd3();
  line += ",\"fd3\":";
  appendJsonStringOrNull(line, fd3 ? std::optional<std::string>(fd3->text) : std::nullopt);
  line += ",\"fd3_eof\":";
  line += fd3 ? (fd3->reachedEnd ? "true" : "false") : "null";
  const std::vector<int> fds = openDescriptors();
  line += ",\"fds\":[";
  for (size_t i = 0; i < fds.size(); ++i) line += (i > 0 ? "," : "") + std::to_string(fds[i]);
  line += "],\"fd_targets\":{";
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i > 0) line += ',';
    appendJsonString(line, std::to_string(fds[i]));
    line += ':';
    appendJsonStringOrNull(line, linkTarget("/proc/self/fd/" + std::to_string(fds[i])));
  }
  line += "},\"sid\":" + std::to_string(::getsid(0));
  line += ",\"pgid\":" + std::to_string(::getpgrp());
  line += ",\"check\":";
  line += check ? "true" : "false";
  line += ",\"env_marker\":";
  appendJsonStringOrNull(line, environment("ZVT_STUB_MARKER"));
  line += "}\n";
  return line;
}

// Appends the line with one write, so that it lands whole.
void record(const std::string& folder, const std::string& line) {
  const std::string path = folder + "/runs.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "stub-client: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const ssize_t wrote = ::write(fd, line.data(), line.size());
  if (wrote != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "stub-client: wrote %zd of %zu bytes to %s\n", wrote, line.size(),
                 path.c_str());
  ::close(fd);
}

// Sleeps the whole time: an interrupted sleep goes on for what is left.
void linger(long milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_until(
        std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything that takes time, so that a SIGTERM sent at once finds
  // it ignored.
  if (environment("ZVT_STUB_IGNORE_SIGTERM") == "1") ::signal(SIGTERM, SIG_IGN);
  const bool check = isCheckRun(argc, argv);
  const std::optional<std::string> folder = environment("ZVT_STUB_RECORD_DIR");
  if (folder && !folder->empty()) record(*folder, recordLine(argc, argv, check));
  const long lingerMs = std::clamp(environmentNumber("ZVT_STUB_LINGER_MS", 0), 0L, kMaxLingerMs);
  if (lingerMs > 0) linger(lingerMs);
  return check ? static_cast<int>(environmentNumber("ZVT_STUB_CHECK_EXIT", 0)) : 0;
}
