// Helpers of the handlers' tests: a delegate serving a handshake
// connection on a thread of its own, crashme crashing against it with each
// answer and how long the client was held, files of every kind to attach,
// and what a report's attachments hold.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/user_stream_data_source.h"

namespace crashpad::test {

// A handshake connection whose server end `delegate` serves on a thread of
// its own; `client` is the client's end. end() closes the client's end and
// waits for the server to finish.
class ServedConnection {
 public:
  explicit ServedConnection(ExceptionHandlerServer::Delegate* delegate) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const int served = RunHandshakeServer(ends[0]);
    close(ends[0]);
    client = ends[1];
    server_ = std::make_unique<ExceptionHandlerServer>(served, false);
    serving_ = std::thread([this, delegate] { EXPECT_TRUE(server_->run(delegate)); });
  }
  ~ServedConnection() { end(); }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  void closeClient() {
    if (client >= 0) close(client);
    client = -1;
  }
  void end() {
    closeClient();
    if (serving_.joinable()) serving_.join();
  }

  int client = -1;

 private:
  std::unique_ptr<ExceptionHandlerServer> server_;
  std::thread serving_;
};

// One crashme run against a served connection.
struct ServedCrash {
  int status = -1;
  std::string marker;
  std::vector<ClientCrashAnswer> answers;
  // How long the delegate held the suspended client for each answer.
  std::vector<long> holdMs;
};

// Runs crashme with `args` (the crash last) against `delegate`, each answer
// the delegate gave kept; waits at most 30 s for it to end.
inline ServedCrash crashServed(ExceptionHandlerServer::Delegate* delegate,
                               const std::vector<std::string>& args) {
  struct Recording : ExceptionHandlerServer::Delegate {
    ExceptionHandlerServer::Delegate* inner;
    std::vector<ClientCrashAnswer> answers;
    std::vector<long> holdMs;
    ClientCrashAnswer HandleException(const ClientCrashRequest& request,
                                      const PeerCredentials& peer,
                                      const ProcessSuspender& suspended) override {
      const long start = monotonicMs();
      answers.push_back(inner->HandleException(request, peer, suspended));
      holdMs.push_back(monotonicMs() - start);
      return answers.back();
    }
  } recording;
  recording.inner = delegate;
  ServedCrash result;
  int marker[2];
  EXPECT_EQ(pipe2(marker, O_CLOEXEC), 0);
  ServedConnection connection(&recording);
  ChildOptions options;
  options.args = {"--handler-socket=" + std::to_string(connection.client),
                  "--marker-fd=" + std::to_string(marker[1])};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.keepFds = {connection.client, marker[1]};
  const pid_t pid = startChild(crashmePath(), options);
  connection.closeClient();
  close(marker[1]);
  // The server thread traces the client; waiting for the client from this
  // thread before the server is done would take the tracer's stop reports.
  // The marker pipe closes when the client is gone.
  result.marker = readAll(marker[0], 30000);
  close(marker[0]);
  connection.end();
  result.status = waitChild(pid, 30000);
  result.answers = recording.answers;
  result.holdMs = recording.holdMs;
  return result;
}

// Files of every kind an attachment path may name, made under `folder`.
// A reader that waits for a writer of the FIFO is let go after 20 s (the
// FIFO is opened for writing whenever a reader waits), so that no test
// waits on it for ever.
class AttachmentFiles {
 public:
  static constexpr int64_t kSparseSize = int64_t{3} << 30;
  static constexpr char kSmallContent[] = "attached bytes";

  explicit AttachmentFiles(const std::string& folder)
      : small(folder + "/small.txt"),
        fifo(folder + "/fifo"),
        sparse(folder + "/sparse"),
        link(folder + "/link"),
        directory(folder + "/directory"),
        socket(folder + "/socket") {
    bool made = write(small, kSmallContent);
    made = mkfifo(fifo.c_str(), 0600) == 0 && made;
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd >= 0 && ftruncate(fd, kSparseSize) == 0 && made;
    if (fd >= 0) close(fd);
    made = symlink(small.c_str(), link.c_str()) == 0 && made;
    made = mkdir(directory.c_str(), 0700) == 0 && made;
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    made = listening_ >= 0 && socket.size() < sizeof(address.sun_path) && made;
    if (made) {
      std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
      made = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(listening_, 1) == 0;
    }
    ok_ = made;
    const long start = monotonicMs();
    releaser_ = std::thread([this, start] {
      while (!stop_.load()) {
        if (monotonicMs() - start >= 20000) {
          const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0) close(writer);
        }
        usleep(20000);
      }
    });
  }
  ~AttachmentFiles() {
    stop_.store(true);
    releaser_.join();
    if (listening_ >= 0) close(listening_);
  }
  AttachmentFiles(const AttachmentFiles&) = delete;
  AttachmentFiles& operator=(const AttachmentFiles&) = delete;

  // Whether every file was made.
  bool ok() const { return ok_; }

  // Writes `content` at `path`, a new file; false when it cannot.
  static bool write(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
  }

  const std::string small;      // kSmallContent
  const std::string fifo;       // nobody writing
  const std::string sparse;     // kSparseSize bytes of holes
  const std::string link;       // a symbolic link to `small`
  const std::string directory;  // an empty folder
  const std::string socket;     // a listening Unix socket

 private:
  int listening_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread releaser_;
};

// Every attachment of the report, name to bytes.
inline std::map<std::string, std::string> attachmentsOf(CrashReportDatabase* database,
                                                        const CrashReportDatabase::Report& report) {
  std::map<std::string, std::string> contents;
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  EXPECT_EQ(database->GetReportForUploading(report.uuid, &upload, false),
            CrashReportDatabase::kNoError);
  if (!upload) return contents;
  std::vector<char> buffer(1 << 16);
  for (const auto& [name, reader] : upload->GetAttachments()) {
    std::string& bytes = contents[name];
    bytes.reserve(static_cast<size_t>(std::max<FileOffset>(reader->Size(), 0)));
    ssize_t n;
    while ((n = reader->Read(buffer.data(), buffer.size())) > 0) bytes.append(buffer.data(), n);
  }
  return contents;
}

// The lines of `log` that hold `text`, each whole.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A data source that counts its calls and sleeps `sleepMs` in each (none
// when 0); it adds no stream.
class CountingSource : public UserStreamDataSource {
 public:
  CountingSource(int sleepMs, std::atomic<int>* calls) : sleepMs_(sleepMs), calls_(calls) {}
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      ProcessSnapshot*) override {
    calls_->fetch_add(1);
    if (sleepMs_ > 0) usleep(static_cast<useconds_t>(sleepMs_) * 1000);
    return nullptr;
  }

 private:
  int sleepMs_;
  std::atomic<int>* calls_;
};

// A hold deadline that a test's gathering never reaches, so that what it
// looks at is cut by the other rules only.
inline constexpr int kGenerousHoldMs = 120000;

// The hold deadline set to `ms` while it lives.
class ScopedClientHoldDeadline {
 public:
  explicit ScopedClientHoldDeadline(int ms) { SetClientHoldDeadlineMsForTesting(ms); }
  ~ScopedClientHoldDeadline() { SetClientHoldDeadlineMsForTesting(-1); }
  ScopedClientHoldDeadline(const ScopedClientHoldDeadline&) = delete;
  ScopedClientHoldDeadline& operator=(const ScopedClientHoldDeadline&) = delete;
};

// What one attachment of a report should hold.
struct ExpectedAttachment {
  std::string path;     // the file attached
  std::string content;  // what the report keeps of it
  // Words of the one warning about it, which an attachment that is not
  // kept whole always has.
  std::vector<std::string> warning;
};
using ExpectedAttachments = std::map<std::string, ExpectedAttachment>;

// The attachments (name to path) to give a handler.
inline std::map<std::string, std::string> pathsOf(const ExpectedAttachments& expected) {
  std::map<std::string, std::string> paths;
  for (const auto& [name, attachment] : expected) paths[name] = attachment.path;
  return paths;
}

// Checks the report's attachments (`contents`) and the warnings in `log`
// against `expected`: each attachment holds its content, and has one
// WARNING line "attachment NAME: ..." with its words when it was not kept
// whole, none otherwise.
inline void ExpectAttachments(const std::map<std::string, std::string>& contents,
                              const std::string& log, const ExpectedAttachments& expected) {
  for (const auto& [name, attachment] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(contents.count(name), 1u);
    const std::string& bytes = contents.at(name);
    EXPECT_EQ(bytes.size(), attachment.content.size());
    EXPECT_TRUE(bytes == attachment.content);
    const std::vector<std::string> lines = linesWith(log, "attachment " + name + ": ");
    if (!attachment.warning.empty() || attachment.content.empty()) {
      ASSERT_EQ(lines.size(), 1u) << log;
      EXPECT_NE(lines[0].find(":WARNING:"), std::string::npos) << lines[0];
      for (const std::string& word : attachment.warning)
        EXPECT_NE(lines[0].find(word), std::string::npos) << word << " in " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << log;
    }
  }
}

}  // namespace crashpad::test
