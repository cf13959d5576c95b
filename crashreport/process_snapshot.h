// What a crash report knows of a process: its threads with registers and
// stacks, its modules with their build ids and annotations, the captured
// memory, the exception, the Linux files and the report's own annotations.
//
// `crashpad::ProcessSnapshot` holds that data; two sources fill it:
// `crashpad::ProcessSnapshotLinux` (process_snapshot_linux.h) reads a live,
// stopped process, and `crashpad::ProcessSnapshotMinidump`
// (process_snapshot_minidump.h) reads a written minidump back. The minidump
// writer and the user-stream data sources take either.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/minidump_format.h"
#include "crashreport/uuid.h"

namespace crashpad {

struct AnnotationObjectSnapshot {
  std::string name;
  uint16_t type = 0;  // kAnnotationType* of crashpad_info_layout.h
  std::string value;  // raw bytes
  bool operator==(const AnnotationObjectSnapshot&) const = default;
};

struct ThreadSnapshot {
  uint32_t threadId = 0;
  MinidumpContextAmd64 context{};  // contextFlags 0 when none could be read
  uint64_t stackStart = 0;
  std::string stack;  // the captured stack bytes from stackStart
};

struct ModuleSnapshot {
  std::string path;
  uint64_t base = 0;
  uint64_t size = 0;
  std::string buildId;  // raw bytes; empty when the module has none

  // The client's annotations that live in this module.
  std::map<std::string, std::string> simpleAnnotations;
  std::vector<std::string> annotationsList;
  std::vector<AnnotationObjectSnapshot> annotationObjects;
};

struct MemorySnapshot {
  uint64_t start = 0;
  std::string bytes;
};

struct ExceptionSnapshot {
  uint32_t threadId = 0;
  uint32_t signo = 0;
  uint32_t code = 0;  // si_code
  uint64_t address = 0;
  // For readers that want the exception as a list of codes: signal, si_code
  // and the address.
  std::vector<uint64_t> Codes() const { return {signo, code, address}; }
};

// Whether `signo` with `code` (its si_code) is the kernel's report of a bad
// memory access, whose address is the one that faulted: SIGSEGV with
// SEGV_MAPERR or SEGV_ACCERR, SIGBUS with BUS_ADRERR. A signal that a
// process sent (kill's SI_USER, tgkill's SI_TKILL, ...) is none, and
// neither are the other codes of these signals.
bool IsBadAccessSignal(uint32_t signo, int32_t code);

struct SystemSnapshot {
  uint16_t processorLevel = 0;
  uint16_t processorRevision = 0;
  uint8_t cpuCount = 0;
  uint32_t osMajor = 0, osMinor = 0, osBuild = 0;
  std::string osVersionText;  // uname's sysname, release, version, machine
  std::array<uint32_t, 3> cpuVendor{};
  uint32_t cpuVersion = 0, cpuFeatures = 0;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;

  uint32_t ProcessID() const { return pid_; }
  const std::vector<ThreadSnapshot>& Threads() const { return threads_; }
  const std::vector<ModuleSnapshot>& Modules() const { return modules_; }
  const std::vector<MemorySnapshot>& ExtraMemory() const { return memory_; }
  const std::optional<ExceptionSnapshot>& Exception() const { return exception_; }
  const SystemSnapshot& System() const { return system_; }
  // Process start (seconds since 1970) and CPU times in seconds.
  uint32_t ProcessStartTime() const { return startTime_; }
  uint32_t UserTime() const { return userTime_; }
  uint32_t KernelTime() const { return kernelTime_; }
  uint32_t SnapshotTime() const { return snapshotTime_; }

  // The Linux streams by stream type (kMinidumpStreamLinux*); never the
  // environment.
  const std::map<uint32_t, std::string>& LinuxFiles() const { return linuxFiles_; }

  // The report's process annotations (the handler's --annotation values),
  // its client id and its report id.
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const {
    return processAnnotations_;
  }
  const UUID& ClientID() const { return clientId_; }
  const UUID& ReportID() const { return reportId_; }

  void SetAnnotationsSimpleMap(std::map<std::string, std::string> annotations) {
    processAnnotations_ = std::move(annotations);
  }
  void SetClientID(const UUID& id) { clientId_ = id; }
  void SetReportID(const UUID& id) { reportId_ = id; }

 protected:
  uint32_t pid_ = 0;
  std::vector<ThreadSnapshot> threads_;
  std::vector<ModuleSnapshot> modules_;
  std::vector<MemorySnapshot> memory_;
  std::optional<ExceptionSnapshot> exception_;
  SystemSnapshot system_;
  uint32_t startTime_ = 0, userTime_ = 0, kernelTime_ = 0, snapshotTime_ = 0;
  std::map<uint32_t, std::string> linuxFiles_;
  std::map<std::string, std::string> processAnnotations_;
  UUID clientId_;
  UUID reportId_;
};

}  // namespace crashpad
