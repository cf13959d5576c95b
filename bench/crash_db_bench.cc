// The crash-report database's disk work against the bare system calls it is
// made of.
//
// CrashDbFinish: a report with a 64 KiB minidump prepared, written and
// finished (every file and folder flushed, one folder rename), against one
// 64 KiB file written durably and atomically (write, fsync, rename, fsync of
// the folder), the least any crash-proof store pays.
// CrashDbUpload: a pending report taken for upload (lock, metadata read, the
// attempt counted) and recorded as uploaded, against two atomic replacements
// of a small file. CrashDbList: the pending reports of a database of 100,
// against opening and reading 100 small files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_process_util.h"
#include "crashreport/database.h"
#include "crashreport/file_io.h"

namespace {

// The static string is built on the first call and returned by reference, so later calls allocate
// nothing. It holds 64 * 1024 = 65,536 bytes of 'M', filler of the right size and not a parsable
// minidump.
const std::string& minidump() {
  static const std::string bytes(64 * 1024, 'M');
  return bytes;
}

// Takes one report through the database's whole write path: prepare, write, finish. Finishing
// consumes the report object and fills in the UUID, by which the upload benchmark then asks for
// the same report. A failed prepare or finish aborts, so that no failure is timed as a fast run.
crashpad::UUID writeReport(crashpad::CrashReportDatabase* db) {
  std::unique_ptr<crashpad::CrashReportDatabase::NewReport> report;
  if (db->PrepareNewCrashReport(&report) != crashpad::CrashReportDatabase::kNoError) std::abort();
  report->Writer()->Write(minidump());
  crashpad::UUID uuid;
  if (db->FinishedWritingCrashReport(std::move(report), &uuid) !=
      crashpad::CrashReportDatabase::kNoError)
    std::abort();
  return uuid;
}

// The order of steps gives the durability. The data is flushed under a temporary name first, so
// the rename can't expose a half-written file after a crash; the folder is flushed last, because
// the rename itself is a change to the folder. Both names lie in the same folder, which keeps the
// rename atomic and within one file system.
void durableReplace(int folder_fd, const std::string& name, const std::string& data) {
  const std::string temporary = name + ".tmp";
  const int fd =
      ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Evaluated left to right: write runs only on a valid descriptor, fsync only after a complete
  // write. A short write, say 4,096 of 65,536 bytes, counts as failure.
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) std::abort();
  ::fsync(folder_fd);
}

void CrashDbFinish_report(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  auto db = crashpad::CrashReportDatabase::Initialize(folder + "/db");
  for (auto _ : state) benchmark::DoNotOptimize(writeReport(db.get()));
  // The database object goes before the folder it works in is deleted.
  db.reset();
  zvt_bench::removeFolder(folder);
}
// Wall-clock time, because a flush mostly waits for the disk and would hardly show in processor
// time.
BENCHMARK(CrashDbFinish_report)->Name("CrashDbFinish/report_64k")->UseRealTime();

void CrashDbFinish_ref(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int i = 0;
  // The counter gives each iteration a new name (file0, file1, ...), so the rename adds a file, as
  // each finished report does, and replaces none.
  for (auto _ : state) durableReplace(fd, "file" + std::to_string(i++), minidump());
  ::close(fd);
  zvt_bench::removeFolder(folder);
}
BENCHMARK(CrashDbFinish_ref)->Name("CrashDbFinish/ref_durable_file_64k")->UseRealTime();

void CrashDbUpload_takeAndComplete(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  auto db = crashpad::CrashReportDatabase::Initialize(folder + "/db");
  for (auto _ : state) {
    // Writing the report is preparation and stays off the clock. Each iteration needs a new one,
    // since the previous report has already been recorded as uploaded.
    state.PauseTiming();
    const crashpad::UUID uuid = writeReport(db.get());
    state.ResumeTiming();
    std::unique_ptr<const crashpad::CrashReportDatabase::UploadReport> upload;
    if (db->GetReportForUploading(uuid, &upload) != crashpad::CrashReportDatabase::kNoError ||
        db->RecordUploadComplete(std::move(upload), "id") !=
            crashpad::CrashReportDatabase::kNoError)
      std::abort();
  }
  db.reset();
  zvt_bench::removeFolder(folder);
}
BENCHMARK(CrashDbUpload_takeAndComplete)->Name("CrashDbUpload/take_and_complete")->UseRealTime();

void CrashDbUpload_ref(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string record(300, 'r');
  for (auto _ : state) {
    // Fixed names: the first iteration creates both files, later ones replace them.
    durableReplace(fd, "metadata", record);
    durableReplace(fd, "settings", record);
  }
  ::close(fd);
  zvt_bench::removeFolder(folder);
}
BENCHMARK(CrashDbUpload_ref)->Name("CrashDbUpload/ref_two_durable_records")->UseRealTime();

void CrashDbList_pending(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  auto db = crashpad::CrashReportDatabase::Initialize(folder + "/db");
  for (int i = 0; i < 100; ++i) writeReport(db.get());
  std::vector<crashpad::CrashReportDatabase::Report> reports;
  for (auto _ : state) {
    db->GetPendingReports(&reports);
    benchmark::DoNotOptimize(reports.data());
  }
  // Checks the last listing: a call that appended to the reused vector would give 200 entries
  // after two iterations.
  if (reports.size() != 100) std::abort();
  db.reset();
  zvt_bench::removeFolder(folder);
}
BENCHMARK(CrashDbList_pending)->Name("CrashDbList/pending_100")->UseRealTime();

void CrashDbList_ref(benchmark::State& state) {
  const std::string folder = zvt_bench::makeTempFolder("crashdb-bench");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string record(300, 'r');
  for (int i = 0; i < 100; ++i) durableReplace(fd, "record" + std::to_string(i), record);
  // Larger than the 300-byte records, so one read call can take a whole file.
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const int file = ::openat(fd, ("record" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(file, buffer.data(), buffer.size()));
      ::close(file);
    }
  }
  ::close(fd);
  zvt_bench::removeFolder(folder);
}
BENCHMARK(CrashDbList_ref)->Name("CrashDbList/ref_read_100_files")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
