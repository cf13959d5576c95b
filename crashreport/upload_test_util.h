// Test helpers of the upload side: a temporary folder, the local crash
// collector as a peer on 127.0.0.1 (testsupport/peers.h), the uploads it stored, the
// growth of the process's peak memory, and running Debian's programs as
// references.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/data/json_document.h"
#include "crashreport/http_transport.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "testsupport/peers.h"

namespace crashpad::test {

using ZVT::test::TempFolder;

inline bool WriteTestFile(const std::string& path, const std::string& data) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  return std::fclose(file) == 0 && ok;
}

inline bool ReadTestFile(const std::string& path, std::string* out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out->clear();
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out->append(buffer, got);
  std::fclose(file);
  return true;
}

// Runs argv (no shell) with `input` on its standard input; the exit status
// (-1 when it could not run) and its standard output in *output.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      std::string* output) {
  const ZVT::platform::testing::ProgramResult result =
      ZVT::platform::testing::runProgram(argv, input);
  if (output != nullptr) *output = result.output;
  return result.exitCode;
}

inline std::string CollectorPath() {
  return std::string(ZVT_BINARY_DIR) + "/tools/crash-collector/crash-collector";
}

// The crash collector on a free port of 127.0.0.1 with its own upload
// folder.
class Collector {
 public:
  explicit Collector(const std::vector<std::string>& extra_args = {})
      : dir_(temp_.path() + "/uploads"), process_(arguments(dir_, extra_args), "") {}

  bool ok() const { return process_.ok(); }
  int port() const { return process_.port(); }
  std::string url(const std::string& path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  const std::string& dir() const { return dir_; }

  // Switches the failure mode through the control path.
  bool SetFailMode(const std::string& mode) {
    const std::string expected = "fail-mode=" + mode + "\n";
    std::string state;
    return Control("fail-mode=" + mode, &state) && state.compare(0, expected.size(), expected) == 0;
  }

  // Makes every answer to an upload carry a body of `bytes` bytes (0: the
  // usual text alone).
  bool SetBodyBytes(uint64_t bytes) {
    std::string state;
    return Control("body-bytes=" + std::to_string(bytes), &state) &&
           (bytes == 0
                ? state.find("body-bytes=") == std::string::npos
                : state.find("body-bytes=" + std::to_string(bytes) + "\n") != std::string::npos);
  }

  // The ids of the stored uploads, sorted.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> ids;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
      }
      closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // One stored upload: its request record and its parts.
  struct Part {
    std::string name, filename, content_type, data;
  };
  struct Upload {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Part> parts;
    std::string header(const std::string& name) const {
      for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
      }
      return std::string();
    }
    const Part* part(const std::string& name) const {
      for (const Part& p : parts) {
        if (p.name == name) return &p;
      }
      return nullptr;
    }
  };
  bool Read(const std::string& id, Upload* upload) const {
    const std::string base = dir_ + "/" + id + "/";
    std::string json;
    if (!ReadTestFile(base + "request.json", &json)) return false;
    ZVT::json::Document document(json.data(), json.size());
    if (!document.isValid()) return false;
    const ZVT::json::Value& root = document;
    upload->method = root["method"].getString();
    upload->target = root["target"].getString();
    upload->headers.clear();
    for (auto it = root["headers"].memberBegin(); it != root["headers"].memberEnd(); ++it)
      upload->headers.emplace_back(it.name(), it.value().getString());
    upload->parts.clear();
    const ZVT::json::Value parts = root["parts"];
    for (size_t i = 0; i < parts.size(); ++i) {
      Part part;
      part.name = parts[i]["name"].getString();
      part.filename = parts[i]["filename"].getString();
      part.content_type = parts[i]["content_type"].getString();
      if (!ReadTestFile(base + parts[i]["data"].getString(), &part.data)) return false;
      upload->parts.push_back(std::move(part));
    }
    return true;
  }

 private:
  static std::vector<std::string> arguments(const std::string& dir,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {CollectorPath(), "--port=0", "--dir=" + dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A control request with `query`; the collector's state in *state.
  bool Control(const std::string& query, std::string* state) {
    auto transport = HTTPTransport::Create();
    transport->SetMethod("GET");
    transport->SetURL(url("/__control?" + query));
    transport->SetTimeout(30);
    return transport->ExecuteSynchronously(state);
  }

  TempFolder temp_;
  std::string dir_;
  ZVT::Http::testing::ProcessPeer process_;
};

// The growth of this process's peak resident memory since construction:
// the kernel's high-water mark is reset then, and compared with the
// resident size of that moment.
class PeakMemoryGrowth {
 public:
  PeakMemoryGrowth() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    reset_ = fd >= 0 && write(fd, "5", 1) == 1;
    if (fd >= 0) close(fd);
    start_ = StatusKilobytes("VmRSS:");
  }
  PeakMemoryGrowth(const PeakMemoryGrowth&) = delete;
  PeakMemoryGrowth& operator=(const PeakMemoryGrowth&) = delete;

  // False when the high-water mark could not be reset or read.
  bool ok() const { return reset_ && start_ > 0; }
  // Bytes the peak rose above the resident size at construction.
  uint64_t bytes() const {
    const uint64_t peak = StatusKilobytes("VmHWM:");
    return peak > start_ ? (peak - start_) * 1024 : 0;
  }

 private:
  static uint64_t StatusKilobytes(const char* key) {
    std::string status;
    if (!ReadTestFile("/proc/self/status", &status)) return 0;
    const size_t at = status.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
  }

  bool reset_ = false;
  uint64_t start_ = 0;
};

}  // namespace crashpad::test
