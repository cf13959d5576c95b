// Facts about the machine and about processes that the kernel publishes
// under /proc and /sys, plus process start-up by argument vector. Readers
// that take a root folder read a tree of that layout, so that tests can
// hand them one of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZVT::platform {

// --- Processes -----------------------------------------------------------

// The target of /proc/PID/exe, without the kernel's " (deleted)" mark; empty
// when the link cannot be read (no such process, or not ours to inspect).
std::string processExecutable(int64_t pid);

// Every process id under /proc, ascending.
std::vector<int64_t> listProcessIds();

// The canonical path of this program (/proc/self/exe); empty on failure.
std::string currentExecutable();

// Starts `path` with `args` as argv[1..] through posix_spawn, never a shell;
// the child is reaped in the background. On failure returns false and puts
// the reason into `error`. The same as process_spawn.h's spawnDetached with
// default options.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args,
                   std::string* error);

// --- Memory --------------------------------------------------------------

// The fields of /proc/meminfo that the runtime reads, in bytes.
struct MemInfo {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
  uint64_t inactive = 0;
  uint64_t activeFile = 0;
  uint64_t inactiveFile = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
  // Pages the kernel cannot reclaim (mlock'ed, ramfs, ...): "Unevictable".
  uint64_t unevictable = 0;
};
bool readMemInfo(MemInfo* out, const char* path = "/proc/meminfo");

// Fields of /proc/self/status, in bytes: resident, its anonymous and shared
// memory parts, virtual size, peak resident size and swapped-out size.
struct ProcessMemory {
  uint64_t resident = 0;
  uint64_t residentAnonymous = 0;
  uint64_t residentShared = 0;
  uint64_t virtualSize = 0;
  uint64_t peakResident = 0;
  uint64_t swapped = 0;
};
bool readProcessMemory(ProcessMemory* out, const char* path = "/proc/self/status");

// Minor and major faults of this process; false on failure.
bool readPageFaults(uint64_t* minor, uint64_t* major);

// Resource usage of this process and the wall clock, in microseconds.
struct CpuTimes {
  int64_t userMicros = 0;
  int64_t systemMicros = 0;
  int64_t wallMicros = 0;
};
bool readCpuTimes(CpuTimes* out);

// --- CPU -----------------------------------------------------------------

// From /proc/cpuinfo: the first "model name", and the counts of distinct
// (physical id, core id) pairs and of distinct physical ids (0 when the
// file has none).
struct CpuInfo {
  std::string brand;
  int physicalCores = 0;
  int packages = 0;
};
bool readCpuInfo(CpuInfo* out, const char* path = "/proc/cpuinfo");

// The first CPU's highest and lowest frequency in Hz from cpufreq; 0 when
// the machine does not publish them.
uint64_t cpuFrequencyMaxHz();
uint64_t cpuFrequencyMinHz();

// The initial APIC id of the calling CPU from cpuid leaf 1, or -1 when the
// processor has no APIC (or is not x86).
int apicId();

// Cycles of a fixed run of dependent increments against the monotonic
// clock: the run's instruction count and the nanoseconds it took.
void timeIncrementRun(uint64_t* increments, uint64_t* nanos);

// --- Operating system and device -----------------------------------------

// uname(2): the kernel's name ("Linux"), release ("6.1.0-13-amd64") and
// machine ("x86_64"); empty when the call fails.
std::string kernelName();
std::string kernelRelease();
std::string machineArchitecture();

// A field of an os-release file (NAME, VERSION_ID, PRETTY_NAME), unquoted;
// empty when absent.
std::string osReleaseField(const char* key, const char* path = "/etc/os-release");

// One line of a sysfs text file, trimmed; empty when unreadable.
std::string readSysfsText(const std::string& path);

// Battery charge in percent over the batteries under `root`
// (/sys/class/power_supply): the first battery whose charge or energy has
// a positive full value gives now x 100 / full; else its "capacity"; 0
// without a battery.
int batteryLevelPercent(const std::string& root = "/sys/class/power_supply");

// The machine's thermal pressure from the zones under `root`
// (/sys/class/thermal): 1 nominal, 2 fair (a passive trip reached), 3
// serious (hot), 4 critical; 0 when there is no zone with a temperature.
int thermalPressure(const std::string& root = "/sys/class/thermal");

// Open descriptors of this process, counted up to `limit`; -1 on failure.
int countOpenDescriptors(int limit);
// The system configuration's descriptor limit (sysconf _SC_OPEN_MAX).
int64_t descriptorLimit();
// The soft and hard RLIMIT_NOFILE; false with errno set on failure.
bool getDescriptorLimits(uint64_t* soft, uint64_t* hard);
bool setDescriptorSoftLimit(uint64_t soft);

}  // namespace ZVT::platform
