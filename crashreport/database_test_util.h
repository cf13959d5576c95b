// Helpers of the database tests: temporary folders, reports with content
// that can be checked byte for byte, captured log lines, and child processes
// (this test program run again in a child mode).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crashreport/database.h"
#include "crashreport/file_io.h"
#include "crashreport/logging.h"
#include "platform/process/child_test_util.h"
#include "platform/files/temp_folder_test_util.h"

extern char** environ;

namespace crashpad::test {

using ZVT::test::TempFolder;

// The bytes a test writes as the minidump of the report `uuid`: a size and
// a pattern that both follow from the UUID, so that any cut or mix-up shows.
inline std::string minidumpBytes(const UUID& uuid) {
  const size_t size = 16384 + uuid.bytes[0] * 97 + uuid.bytes[1];
  std::string bytes = "MDMP" + uuid.ToString();
  uint32_t x = uuid.FirstGroup() | 1;
  while (bytes.size() < size) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(x >> 16));
  }
  return bytes;
}

inline std::string attachmentBytes(const UUID& uuid, const std::string& name) {
  std::string bytes = name + " of " + uuid.ToString() + "\n";
  if (name == "b.bin")
    for (int i = 0; i < 8192; ++i) bytes.push_back(static_cast<char>(i * 7 + uuid.bytes[2]));
  return bytes;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes and finishes a report with checkable content and the given
// attachments; the UUID, or a zero UUID on failure.
inline UUID writeReport(CrashReportDatabase* db, const std::vector<std::string>& attachments = {}) {
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  if (db->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) return UUID();
  const UUID uuid = report->ReportID();
  if (!report->Writer()->Write(minidumpBytes(uuid))) return UUID();
  for (const std::string& name : attachments) {
    FileWriter* writer = report->AddAttachment(name);
    if (writer == nullptr || !writer->Write(attachmentBytes(uuid, name))) return UUID();
  }
  UUID finished;
  if (db->FinishedWritingCrashReport(std::move(report), &finished) != CrashReportDatabase::kNoError)
    return UUID();
  return finished;
}

// Checks that a listed report is whole: its minidump and attachments hold
// exactly the bytes writeReport wrote, and its size adds them up.
inline void expectWhole(const std::string& db_path, const CrashReportDatabase::Report& report) {
  SCOPED_TRACE(report.uuid.ToString());
  const std::string dump = readWholeFile(report.file_path);
  EXPECT_TRUE(dump == minidumpBytes(report.uuid)) << "minidump of " << dump.size() << " bytes";
  uint64_t total = dump.size();
  for (const std::string& name : report.attachment_names) {
    const std::string bytes =
        readWholeFile(db_path + "/reports/" + report.uuid.ToString() + "/attachments/" + name);
    EXPECT_TRUE(bytes == attachmentBytes(report.uuid, name)) << name;
    total += bytes.size();
  }
  EXPECT_EQ(report.total_size, total);
}

// Every entry below `path`, relative to it, with its mode.
inline void walkTree(const std::string& path, const std::string& relative,
                     std::map<std::string, mode_t>* out) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string child = path + "/" + name;
    if (::lstat(child.c_str(), &st) != 0) continue;
    (*out)[relative + name] = st.st_mode;
    if (S_ISDIR(st.st_mode)) walkTree(child, relative + name + "/", out);
  }
  ::closedir(dir);
}

// Collects the library's log lines while it exists (they are not written).
class LogCapture {
 public:
  LogCapture() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      store().clear();
    }
    previous_ = SetLogMessageHandler(&LogCapture::onMessage);
  }
  ~LogCapture() { SetLogMessageHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without their severity and location prefix.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> messages;
    for (const Line& line : store()) messages.push_back(line.text.substr(line.start));
    return messages;
  }
  bool contains(const std::string& text) {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Every line whole, prefix included, one after the other.
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex());
    std::string all;
    for (const Line& line : store()) all += line.text;
    return all;
  }

 private:
  struct Line {
    std::string text;
    size_t start;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& store() {
    static std::vector<Line> s;
    return s;
  }
  static bool onMessage(LogSeverity, const char*, int, size_t start, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    store().push_back({text, start});
    return true;
  }
  LogMessageHandler previous_ = nullptr;
};

// Child processes: this program again, running only DatabaseChildProcess.Run
// with CRASHDB_CHILD_MODE and the given variables set.
inline pid_t spawnChild(const std::string& mode, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("CRASHDB_", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("CRASHDB_CHILD_MODE=" + mode);
  for (const auto& [key, value] : vars) env_strings.push_back("CRASHDB_" + key + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DatabaseChildProcess.Run";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The child's wait status.
inline int waitChild(pid_t pid) { return ZVT::platform::testing::waitChild(pid); }

inline std::string childVar(const char* name) {
  const char* value = std::getenv((std::string("CRASHDB_") + name).c_str());
  return value ? value : "";
}

}  // namespace crashpad::test
