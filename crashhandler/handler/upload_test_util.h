// Test helpers of the upload side of the handler: reports written into a
// real database from a small fixture snapshot, a transport that makes the
// library's real exchange with a shorter time limit, a closed port, and
// scoped hooks and handler annotations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/database.h"
#include "crashreport/database_test_util.h"
#include "crashreport/http_transport.h"
#include "crashreport/minidump_file_writer.h"
#include "crashreport/process_snapshot.h"
#include "crashreport/upload_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace crashpad::test {

using AnnotationList = std::initializer_list<std::pair<const std::string, std::string>>;

inline constexpr char kFixtureClientId[] = "00112233-4455-6677-8899-aabbccddeeff";

// A crashed process as a snapshot: one thread, a SIGSEGV, and the
// annotations a test gives it.
class FixtureSnapshot : public ProcessSnapshot {
 public:
  FixtureSnapshot(std::map<std::string, std::string> process_annotations,
                  std::vector<ModuleSnapshot> modules = {}) {
    pid_ = 4321;
    ThreadSnapshot thread;
    thread.threadId = 4321;
    thread.stackStart = 0x7ffd0000;
    thread.stack = std::string(64, 's');
    threads_.push_back(thread);
    exception_ = ExceptionSnapshot{4321, 11, 1, 0x18};
    ModuleSnapshot main;
    main.path = "/usr/bin/fixture";
    main.base = 0x400000;
    main.size = 0x1000;
    modules_.push_back(main);
    for (ModuleSnapshot& module : modules) modules_.push_back(std::move(module));
    processAnnotations_ = std::move(process_annotations);
    clientId_.InitializeFromString(kFixtureClientId);
  }
  // A braced list of one pair would otherwise also read as a copy.
  FixtureSnapshot(AnnotationList process_annotations, std::vector<ModuleSnapshot> modules = {})
      : FixtureSnapshot(std::map<std::string, std::string>(process_annotations),
                        std::move(modules)) {}
};

inline ModuleSnapshot ModuleWith(std::map<std::string, std::string> simple,
                                 std::vector<std::string> list = {},
                                 std::vector<AnnotationObjectSnapshot> objects = {}) {
  static uint64_t next_base = 0x10000000;
  ModuleSnapshot module;
  module.path = "/usr/lib/libfixture" + std::to_string(next_base) + ".so";
  module.base = next_base;
  module.size = 0x1000;
  next_base += 0x100000;
  module.simpleAnnotations = std::move(simple);
  module.annotationsList = std::move(list);
  module.annotationObjects = std::move(objects);
  return module;
}

// Writes the snapshot as a minidump report, with attachments (name to
// bytes); its UUID (zero when writing failed).
inline UUID WriteFixtureReport(CrashReportDatabase* database, const FixtureSnapshot& snapshot,
                               const std::map<std::string, std::string>& attachments = {}) {
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  if (database->PrepareNewCrashReport(&report) != CrashReportDatabase::kNoError) return UUID();
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  const std::optional<std::string> bytes = writer.Serialize();
  if (!bytes || !report->Writer()->Write(*bytes)) return UUID();
  for (const auto& [name, data] : attachments) {
    FileWriter* attachment = report->AddAttachment(name);
    if (attachment == nullptr || !attachment->Write(data)) return UUID();
  }
  UUID uuid;
  if (database->FinishedWritingCrashReport(std::move(report), &uuid) !=
      CrashReportDatabase::kNoError)
    return UUID();
  return uuid;
}

// The report as the database knows it; an unknown one reads as never
// completed, with a zero UUID.
inline CrashReportDatabase::Report LookUp(CrashReportDatabase* database, const UUID& uuid) {
  CrashReportDatabase::Report report;
  if (database->LookUpCrashReport(uuid, &report) != CrashReportDatabase::kNoError)
    return CrashReportDatabase::Report();
  return report;
}

// Waits (at most `seconds`) until `done` holds.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads a body stream owned by another transport.
class BorrowedBodyStream : public HTTPBodyStream {
 public:
  explicit BorrowedBodyStream(HTTPBodyStream* stream) : stream_(stream) {}
  ssize_t GetBytesBuffer(uint8_t* buffer, size_t max_len) override {
    return stream_->GetBytesBuffer(buffer, max_len);
  }
  bool Reset() override { return stream_->Reset(); }

 private:
  HTTPBodyStream* stream_;
};

// The library's own transport, sending what it is given, with its time
// limit held to `cap` seconds; records the limit and URL each request was
// given.
class CappedTimeoutTransport : public HTTPTransport {
 public:
  struct Seen {
    std::vector<double> timeouts;
    std::vector<std::string> urls;
  };
  CappedTimeoutTransport(double cap, Seen* seen) : cap_(cap), seen_(seen) {}

  bool ExecuteSynchronously(std::string* response_body) override {
    if (seen_ != nullptr) {
      seen_->timeouts.push_back(timeout());
      seen_->urls.push_back(url());
    }
    std::unique_ptr<HTTPTransport> inner = HTTPTransport::Create();
    if (!inner) return false;
    inner->SetURL(url());
    inner->SetMethod(method());
    for (const auto& [name, value] : headers()) inner->SetHeader(name, value);
    if (body_stream() != nullptr)
      inner->SetBodyStream(std::make_unique<BorrowedBodyStream>(body_stream()));
    inner->SetTimeout(std::min(timeout(), cap_));
    const bool ok = inner->ExecuteSynchronously(response_body);
    set_response_status(inner->response_status());
    set_response_body_length(inner->response_body_length());
    return ok;
  }

 private:
  double cap_;
  Seen* seen_;
};

// A port of 127.0.0.1 on which nothing listens.
inline int ClosedPort() { return ZVT::platform::testing::closedLoopbackPort(); }

// Installs hooks 0 and 5 for the test's duration.
class ScopedHooks {
 public:
  ScopedHooks(UploadParametersHook parameters, UploadResultHook result) {
    SetUploadParametersHook(parameters);
    SetUploadResultHook(result);
  }
  ~ScopedHooks() {
    SetUploadParametersHook(nullptr);
    SetUploadResultHook(nullptr);
  }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// Sets handler annotations for the test's duration and removes them after.
class ScopedHandlerAnnotations {
 public:
  explicit ScopedHandlerAnnotations(std::map<std::string, std::string> annotations)
      : annotations_(std::move(annotations)) {
    for (const auto& [key, value] : annotations_)
      CrashpadInfo::instance()->setSimpleAnnotation(key, value);
  }
  explicit ScopedHandlerAnnotations(AnnotationList annotations)
      : ScopedHandlerAnnotations(std::map<std::string, std::string>(annotations)) {}
  ~ScopedHandlerAnnotations() {
    for (const auto& [key, value] : annotations_)
      CrashpadInfo::instance()->clearSimpleAnnotation(key);
  }
  ScopedHandlerAnnotations(const ScopedHandlerAnnotations&) = delete;
  ScopedHandlerAnnotations& operator=(const ScopedHandlerAnnotations&) = delete;

 private:
  std::map<std::string, std::string> annotations_;
};

// The message of the first captured line that starts with `prefix`,
// without the line's end; "(none)" when no line does.
inline std::string LogLineStartingWith(LogCapture& log, const std::string& prefix) {
  for (std::string line : log.lines()) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  return "(none)";
}

// The stored upload that carries the report's minidump, with its id;
// false when the collector has none.
inline bool FindUploadOf(const Collector& collector, const UUID& uuid, Collector::Upload* upload,
                         std::string* id = nullptr) {
  for (const std::string& candidate : collector.Uploads()) {
    Collector::Upload read;
    if (!collector.Read(candidate, &read)) continue;
    const Collector::Part* dump = read.part("upload_file_minidump");
    if (dump != nullptr && dump->filename == uuid.ToString() + ".dmp") {
      *upload = std::move(read);
      if (id != nullptr) *id = candidate;
      return true;
    }
  }
  return false;
}

// A report database with uploads enabled, a collector as the Backtrace
// endpoint and another as the Sentry endpoint.
class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backtrace_.ok());
    ASSERT_TRUE(sentry_.ok());
    database_ = CrashReportDatabase::Initialize(folder_.path());
    ASSERT_TRUE(database_);
    ASSERT_TRUE(database_->GetSettings()->SetUploadsEnabled(true));
  }

  // Options without the rate limit and without the folder watch, so that
  // only announced reports are taken.
  static CrashReportUploadThread::Options NoRateLimit() {
    CrashReportUploadThread::Options options;
    options.rate_limit = false;
    options.watch_pending_reports = false;
    return options;
  }

  // The report was uploaded to the Backtrace collector, which answered
  // with a body larger than the transport keeps: the stored answer is the
  // kept head, which starts with the collector's id of the upload.
  void ExpectKeptHeadOfTheCollectorsAnswer(const CrashReportDatabase::Report& report) {
    ASSERT_EQ(report.id.size(), HTTPTransport::kMaxResponseBodySize);
    Collector::Upload upload;
    std::string id;
    ASSERT_TRUE(FindUploadOf(backtrace_, report.uuid, &upload, &id));
    EXPECT_EQ(report.id.compare(0, id.size(), id), 0);
  }

  // Announces the reports to a started thread and waits until each one left
  // the pending state.
  void Process(CrashReportUploadThread* thread, const std::vector<UUID>& uuids) {
    for (const UUID& uuid : uuids) thread->ReportPending(uuid);
    ASSERT_TRUE(WaitFor([&] {
      for (const UUID& uuid : uuids)
        if (!LookUp(database_.get(), uuid).completed) return false;
      return true;
    })) << "reports still pending";
  }

  TempFolder folder_;
  std::unique_ptr<CrashReportDatabase> database_;
  Collector backtrace_;
  Collector sentry_;
};

}  // namespace crashpad::test
