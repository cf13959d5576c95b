/*
 * Answers questions about the machine, the operating system and processes, and can start or kill a
 * process. Requests go largely through the platform layer, whose raw figures are converted to
 * pages, bytes, MiB or percentages. Figures that change are read again on demand, while facts such
 * as the processor description and device model are read once and kept. CPU load is the part with
 * an order of calls: initProcessStatistics sets the baseline in a structure the caller owns, and
 * updateProcessStatistics measures from it and moves it forward.
 */
#include "base/runtime/system_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/main_bundle.h"
#include "base/tasks/thread.h"
#include "platform/cpu.h"
#include "platform/pages.h"
#include "platform/process/process_info.h"
#include "platform/process/process_spawn.h"
#include "platform/process/system_info.h"

// Only a fake total above 0 replaces the machine's memory size, counted in MiB.
// FileDescriptorLimitMin is the soft limit that raiseFileDescriptorLimit asks for; 0 or less turns
// the raise off.
ZVT_FINT(DebugFakeTotalMemoryAvailableMB, 0)
ZVT_FINT(FileDescriptorLimitMin, 2560)
ZVT_DFLOG(FileDescriptorLimitLog, 0, 3)
ZVT_DFLOG(SystemUtilMonitoring, 0, 3)

namespace ZVT::SystemUtil {

namespace {

constexpr uint64_t kMiB = 1048576;

platform::MemInfo memInfo() {
  platform::MemInfo info;
  platform::readMemInfo(&info);
  return info;
}

platform::ProcessMemory processMemory() {
  platform::ProcessMemory memory;
  platform::readProcessMemory(&memory);
  return memory;
}

// The first caller reads the description and later ones share it. The object is never deleted, so
// the reference stays valid while static objects are destroyed at exit.
const platform::CpuInfo& cpuInfo() {
  static const platform::CpuInfo* const info = [] {
    auto* i = new platform::CpuInfo();
    platform::readCpuInfo(i);
    return i;
  }();
  return *info;
}

// Gives "env" for "/usr/bin/env", the whole text when there is no slash, and an empty name for a
// path that ends in one.
std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<int> processesWithExecutable(const std::string& executable) {
  std::vector<int> pids;
  for (const int64_t pid : platform::listProcessIds())
    if (platform::processExecutable(pid) == executable) pids.push_back(static_cast<int>(pid));
  return pids;
}

}  // namespace

bool isDebuggerAttached() { return platform::isBeingTraced(); }

// --- Paths ---------------------------------------------------------------------

std::string getResourcePath(const std::string& subPath) {
  std::string path = MainBundle::get().resourcePath();
  if (!subPath.empty()) {
    // Adds a separator only where the base lacks it: "/app" with "fonts" becomes "/app/fonts", and
    // the return line appends the closing slash.
    if (path.empty() || path.back() != '/') path += '/';
    path += subPath;
  }
  return path + "/";
}

std::string getExecutablePath() { return platform::currentExecutable(); }

// --- Process identity and control ----------------------------------------------

int getProcessId() { return static_cast<int>(platform::currentProcessId()); }

std::string getProcessName(int pid) { return fileName(platform::processExecutable(pid)); }

std::vector<int> findProcessesByName(const std::string& name) {
  std::vector<int> pids;
  // An empty name would match processes whose executable path comes back empty.
  if (name.empty()) return pids;
  for (const int64_t pid : platform::listProcessIds())
    if (getProcessName(static_cast<int>(pid)) == name) pids.push_back(static_cast<int>(pid));
  return pids;
}

std::vector<int> getRunningInstances() { return getRunningInstances(MainBundle::get()); }

std::vector<int> getRunningInstances(const MainBundle& bundle) {
  const std::string application = bundle.applicationPath();
  // The full path tells instances of this bundle from other programs with the same file name.
  // Without an identifier or a path, the calling process's own name is used. The calling process
  // is not filtered out of either list.
  if (!bundle.identifier.empty() && !application.empty())
    return processesWithExecutable(application);
  return findProcessesByName(getProcessName(getProcessId()));
}

// Signal 0 delivers nothing and only checks that the process exists and may be signalled, so one
// that this process may not signal counts as not alive. The pid test comes first because kill
// treats 0 and negative numbers as groups of processes.
bool isProcessAlive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

bool killProcess(int pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

bool startNewProcess(const std::string& path, const std::vector<std::string>& args) {
  std::string reason;
  if (platform::spawnDetached(path, args, &reason)) return true;
  FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                  "[FLog::Error] startNewProcess exception - '%s'", reason.c_str());
  return false;
}

namespace {

// Runs a desktop helper found on PATH, with nothing of ours on its standard
// streams, at most `timeoutMs`; true when it exited 0. Its standard output
// goes to `output` when given.
bool runDesktopHelper(const std::string& program, const std::vector<std::string>& args,
                      int timeoutMs, std::string* output) {
  platform::SpawnOptions options;
  options.searchPath = true;
  options.nullStdio = true;
  std::string error;
  return platform::runToExit(program, args, options, &error, timeoutMs, output) == 0;
}

}  // namespace

bool openFileWithDefaultApplication(const std::string& path) {
  return runDesktopHelper("xdg-open", {path}, 30000, nullptr);
}

// A bare name such as "viewer" is started as "/usr/bin/env viewer" followed by the file, so env
// finds it on PATH; a name with a slash is started directly.
bool openFileWithApplication(const std::string& path, const std::string& application) {
  if (application.empty()) return false;
  std::string reason;
  return platform::spawnDetached(
      application.find('/') == std::string::npos ? "/usr/bin/env" : application,
      application.find('/') == std::string::npos ? std::vector<std::string>{application, path}
                                                 : std::vector<std::string>{path},
      &reason);
}

bool hasApplicationForFile(const std::string& path) {
  std::string type;
  if (!runDesktopHelper("xdg-mime", {"query", "filetype", path}, 10000, &type)) return false;
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  // The second query needs a type as its argument. The trailing newline was cut off above because
  // it would have become part of that argument.
  if (type.empty()) return false;
  std::string application;
  if (!runDesktopHelper("xdg-mime", {"query", "default", type}, 10000, &application)) return false;
  // A zero exit status is not enough: blank output means that no default application was named.
  return application.find_first_not_of(" \n") != std::string::npos;
}

void setCurrentThreadQos() {}

bool isInRoutine() { return TVQ::this_thread::isRoutine(); }

void initializeThreadPlatformState() {}

void releaseThreadPlatformState() {}

// --- Memory -----------------------------------------------------------------------

bool getHostMemoryStatistics(HostMemoryStatistics* out) {
  *out = HostMemoryStatistics{};
  platform::MemInfo info;
  const uint64_t page = platform::pageSize();
  // *out has been reset already, so a failed call leaves default figures. A zero page size would
  // break the divisions below.
  if (page == 0 || !platform::readMemInfo(&info)) return false;
  out->freeCount = info.free / page;
  out->inactiveCount = info.inactive / page;
  out->externalPageCount = (info.activeFile + info.inactiveFile) / page;
  out->availableCount = info.available / page;
  out->wiredCount = info.unevictable / page;
  const uint64_t used = info.total > info.free ? info.total - info.free : 0;
  // Counts as active whatever is neither free nor inactive, clamped at 0 because the figures are
  // unsigned. With 1000 pages in total, 200 free and 300 inactive, 800 are used and 500 active.
  out->activeCount = used / page > out->inactiveCount ? used / page - out->inactiveCount : 0;
  return true;
}

// The clamp stops the unsigned difference from wrapping when speculative pages outnumber free
// ones. With 100 free, 30 speculative, 5 purgeable and 25 external pages of 4096 bytes, the sum is
// 100 pages, or 409600 bytes.
uint64_t availablePhysicalMemoryOf(const HostMemoryStatistics& stats, uint64_t pageSize) {
  const uint64_t free =
      stats.speculativeCount > stats.freeCount ? 0 : stats.freeCount - stats.speculativeCount;
  return (free + stats.purgeableCount + stats.externalPageCount) * pageSize;
}

uint64_t getAvailablePhysicalMemory() {
  HostMemoryStatistics stats;
  const uint64_t page = platform::pageSize();
  if (page == 0 || !getHostMemoryStatistics(&stats)) return 0;
  return availablePhysicalMemoryOf(stats, page);
}

uint64_t getProcessMemoryFootprint() {
  // The memory only this process keeps alive: its anonymous and shared
  // resident pages and what it has swapped out.
  const platform::ProcessMemory memory = processMemory();
  return memory.residentAnonymous + memory.residentShared + memory.swapped;
}

int64_t getTotalPhysicalMemory() {
  const int32_t fake = FInt::DebugFakeTotalMemoryAvailableMB.get();
  // Widened before the multiplication: 2048 MiB is 2147483648 bytes, one more than a 32-bit int
  // holds.
  if (fake > 0) return int64_t{fake} * int64_t{kMiB};
  return static_cast<int64_t>(memInfo().total);
}

int64_t getTotalPhysicalMemoryBytes() { return getTotalPhysicalMemory(); }

uint64_t getTotalPhysicalMemoryMB() { return memInfo().total / kMiB; }

uint64_t getAvailableMemoryMB() {
  const platform::MemInfo info = memInfo();
  return (info.free + info.inactive) / kMiB;
}

uint64_t getMajorPageFaults() {
  uint64_t minor = 0, major = 0;
  return platform::readPageFaults(&minor, &major) ? major : 0;
}

uint64_t getPageFaults() {
  uint64_t minor = 0, major = 0;
  return platform::readPageFaults(&minor, &major) ? minor + major : 0;
}

uint64_t getUsedSwapBytes() {
  const platform::MemInfo info = memInfo();
  return info.swapTotal > info.swapFree ? info.swapTotal - info.swapFree : 0;
}

uint64_t getTotalSwapBytes() { return memInfo().swapTotal; }

uint64_t getFreeSwapBytes() { return memInfo().swapFree; }

uint64_t getVirtualSizeBytes() { return processMemory().virtualSize; }

uint64_t getPeakResidentBytes() { return processMemory().peakResident; }

bool getMemoryFigures(MemoryFigures* out) {
  *out = MemoryFigures{};
  platform::MemInfo info;
  const uint64_t page = platform::pageSize();
  const bool host = page != 0 && platform::readMemInfo(&info);
  if (host) {
    const int32_t fake = FInt::DebugFakeTotalMemoryAvailableMB.get();
    out->totalPhysical = fake > 0 ? uint64_t(fake) * kMiB : info.total;
    HostMemoryStatistics stats;
    stats.freeCount = info.free / page;
    stats.externalPageCount = (info.activeFile + info.inactiveFile) / page;
    out->availablePhysical = availablePhysicalMemoryOf(stats, page);
    out->totalSwap = info.swapTotal;
    out->freeSwap = info.swapFree;
    out->usedSwap = info.swapTotal > info.swapFree ? info.swapTotal - info.swapFree : 0;
  }
  // The process figures are filled even when the host reading failed; the return value speaks for
  // the host part only.
  const platform::ProcessMemory memory = processMemory();
  // This is the same sum as in getProcessMemoryFootprint, so the two must change together.
  out->footprint = memory.residentAnonymous + memory.residentShared + memory.swapped;
  out->virtualSize = memory.virtualSize;
  out->peakResident = memory.peakResident;
  out->majorFaults = getMajorPageFaults();
  return host;
}

// --- CPU ----------------------------------------------------------------------------

std::string getCpuBrandString() { return cpuInfo().brand; }

// Takes one increment as one clock cycle: 3000000 increments in 1000000 ns give 3000 MHz.
// Multiplying first keeps the fraction that an early integer division would lose. A run timed at 0
// ns returns 0 instead of dividing by it.
int estimateCpuFrequencyMHz() {
  uint64_t increments = 0, nanos = 0;
  platform::timeIncrementRun(&increments, &nanos);
  if (nanos < 1) return 0;
  return static_cast<int>(increments * 1000 / nanos);
}

int estimateCpuFrequencyMHz(int core) { return core < 0 ? 0 : estimateCpuFrequencyMHz(); }

// Read once per process. The divisor is 1048576, so 3000000000 Hz comes out as 2861.
int getCpuFrequencyMax() {
  static const int value = static_cast<int>(platform::cpuFrequencyMaxHz() / kMiB);
  return value;
}

int getCpuFrequencyMin() {
  static const int value = static_cast<int>(platform::cpuFrequencyMinHz() / kMiB);
  return value;
}

int getCpuFrequencyMax(int core) { return core < 0 ? 0 : getCpuFrequencyMax(); }

int getCpuFrequencyMin(int core) { return core < 0 ? 0 : getCpuFrequencyMin(); }

int getLogicalCpuCount() {
  const int n = platform::onlineProcessorCount();
  return n > 0 ? n : 1;
}

int getPhysicalCpuCount() {
  const int n = cpuInfo().physicalCores;
  return n > 0 ? n : getLogicalCpuCount();
}

int getCpuPackageCount() {
  const int n = cpuInfo().packages;
  return n > 0 ? n : 1;
}

bool is64BitCapable() {
  const std::string machine = platform::machineArchitecture();
  return machine == "x86_64" || machine == "aarch64" || machine == "arm64";
}

int getApicId() { return platform::apicId(); }

uint32_t getCpuFeatureBits() { return getCpuCapabilities(); }

int isTranslated() { return 0; }

// The codes are 1 for 32-bit x86, 2 for x86_64, 3 for 64-bit ARM and 0 for unknown. The
// translation test comes first because it settles the answer without the machine name.
int getHostArchitecture() {
  const int translated = isTranslated();
  if (translated == 1) return 3;
  if (translated != 0) return 0;
  const std::string machine = platform::machineArchitecture();
  if (machine == "x86_64") return 2;
  // Matches names such as "i686": four characters, an "i" in front and "86" at the end.
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return 1;
  if (machine == "aarch64" || machine == "arm64") return 3;
  return 0;
}

bool canRunArchitecture(int code) {
  const int host = getHostArchitecture();
  return code == host || (code == 2 && host == 3 && isTranslated() == 1);
}

namespace detail {

uint32_t cpuCapabilitiesFrom(uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                             uint64_t savedRegisterState) {
  constexpr uint64_t kSavesYmm = 0x6;   // SSE and AVX state
  constexpr uint64_t kSavesZmm = 0xE6;  // the same and the three AVX-512 states
  uint32_t mask = 0;
  if (leaf1Edx & (1u << 25)) mask |= kCpuSse;
  if (leaf1Ecx & (1u << 19)) mask |= kCpuSse41;
  // The processor bit alone does not allow AVX: the system must also save the wide registers
  // across task switches, or their contents would be lost. A saved state of 0x7 masked with 0x6
  // gives 0x6 and passes; 0x3 gives 0x2 and fails.
  const bool avxUsable =
      (leaf1Ecx & (1u << 28)) != 0 && (savedRegisterState & kSavesYmm) == kSavesYmm;
  if (avxUsable) {
    mask |= kCpuAvx;
    if (leaf7Ebx & (1u << 5)) mask |= kCpuAvx2;
  }
  // A state of 0x7 masked with 0xE6 leaves 0x6, so a system that saves only the SSE and AVX state
  // fails here, while 0xE7 passes.
  if ((leaf7Ebx & (1u << 16)) != 0 && (savedRegisterState & kSavesZmm) == kSavesZmm)
    mask |= kCpuAvx512;
  return mask;
}

}  // namespace detail

uint32_t getCpuCapabilities() {
  static const uint32_t mask = [] {
    platform::CpuidRegisters basic;
    platform::CpuidRegisters extended;
    if (!platform::cpuid(1, 0, basic)) return 0u;
    platform::cpuid(7, 0, extended);  // absent leaf: zeroes, no extended bits
    return detail::cpuCapabilitiesFrom(basic.ecx, basic.edx, extended.ebx,
                                       platform::osSavedRegisterState());
  }();
  return mask;
}

// --- Operating system and device ----------------------------------------------------

std::string getPlatformName() { return "Linux"; }

std::string getOSName() {
  const std::string name = platform::osReleaseField("NAME");
  return name.empty() ? "Linux" : name;
}

std::string getPlatformVendor() { return getPlatformVendorPair().first; }

std::pair<std::string, std::string> getPlatformVendorPair() {
  return {platform::readSysfsText("/sys/class/dmi/id/sys_vendor"), ""};
}

int getPlatformId() { return 0; }

std::string getOSVersion() {
  long major = 0, minor = 0, patch = 0;
  const std::string release = platform::kernelRelease();
  // Parts that do not parse keep their 0: "1.2-x" gives "1.2.0", and text after the third number
  // is ignored.
  std::sscanf(release.c_str(), "%ld.%ld.%ld", &major, &minor, &patch);
  // Large enough for three longs of up to 20 characters, two dots and the terminator, 63 bytes in
  // all.
  char text[64];
  std::snprintf(text, sizeof(text), "%ld.%ld.%ld", major, minor, patch);
  return text;
}

std::string getDeviceModel() {
  static const std::string* const model = [] {
    std::string name = platform::readSysfsText("/sys/class/dmi/id/product_name");
    return new std::string(name.empty() ? "PC" : name);
  }();
  return *model;
}

std::string getMachineName() {
  static const std::string* const machine = new std::string(platform::machineArchitecture());
  return *machine;
}

std::string getMainDisplayName() { return "Main Display"; }

std::string getGpuName() { return getMainDisplayName(); }

int getMainDisplayWidth() { return 0; }

int getMainDisplayHeight() { return 0; }

std::string getMainDisplayResolution() {
  return std::to_string(getMainDisplayWidth()) + "x" + std::to_string(getMainDisplayHeight());
}

int getBatteryLevelPercent() { return platform::batteryLevelPercent(); }

int getThermalState() {
  const int pressure = platform::thermalPressure();
  // Leaves a gap above 0: pressure 1 becomes 2 and pressure 2 becomes 3.
  return pressure == 0 ? 0 : pressure + 1;
}

int64_t getFileDescriptorUsage() {
  // The listing buffer of the original query held 3000 entries.
  const int open = platform::countOpenDescriptors(3000);
  const int64_t limit = platform::descriptorLimit();
  // The limit goes in the upper 32 bits and the open count in the lower: a limit of 1024 with 10
  // open gives 4398046511114. The cast to 32 bits keeps a negative count from spreading its sign
  // over the limit.
  return static_cast<int64_t>((static_cast<uint64_t>(limit) << 32) | static_cast<uint32_t>(open));
}

void raiseFileDescriptorLimit() {
  uint64_t soft = 0, hard = 0;
  if (!platform::getDescriptorLimits(&soft, &hard)) {
    // Saved first, because the logging calls may change errno.
    const int error = errno;
    FLOG_FMT(DFLog::FileDescriptorLimitLog, FLog::LogSeverity::Error,
             "[DFLog::FileDescriptorLimitLog] Failed to get file descriptor limit: {} {}", error,
             std::strerror(error));
    return;
  }
  const int64_t wanted = FInt::FileDescriptorLimitMin.get();
  // The sign test must come first: converted to unsigned, a negative target would turn into a huge
  // one.
  if (wanted <= 0 || soft >= static_cast<uint64_t>(wanted)) {
    FLOG_FMT(
        DFLog::FileDescriptorLimitLog, FLog::LogSeverity::Info,
        "[DFLog::FileDescriptorLimitLog] Current file descriptor limit is {}, no need to increase",
        soft);
    return;
  }
  FLOG_FMT(DFLog::FileDescriptorLimitLog, FLog::LogSeverity::Warning,
           "[DFLog::FileDescriptorLimitLog] Current file descriptor limit is {}, increasing to {}",
           soft, wanted);
  if (!platform::setDescriptorSoftLimit(static_cast<uint64_t>(wanted))) {
    const int error = errno;
    FLOG_FMT(DFLog::FileDescriptorLimitLog, FLog::LogSeverity::Error,
             "[DFLog::FileDescriptorLimitLog] Failed to increase file descriptor limit: {} {}",
             error, std::strerror(error));
  }
}

// Call this before updateProcessStatistics, which subtracts the times stored here. If the reading
// fails, the load and size fields are 0 and the time fields keep their earlier contents.
void initProcessStatistics(ProcessStatistics* stats) {
  stats->residentBytes = 0;
  stats->virtualBytes = 0;
  stats->systemCpuPercent = 0;
  stats->userCpuPercent = 0;
  platform::CpuTimes times;
  if (!platform::readCpuTimes(&times)) {
    FLOG_FMT(DFLog::SystemUtilMonitoring, FLog::LogSeverity::Warning,
             "[DFLog::SystemUtilMonitoring] ERROR - SystemUtil::initProcessStatistics failed");
    return;
  }
  stats->userMicros = times.userMicros;
  stats->systemMicros = times.systemMicros;
  stats->wallMicros = times.wallMicros;
}

void updateProcessStatistics(ProcessStatistics* stats) {
  platform::CpuTimes times;
  if (!platform::readCpuTimes(&times)) {
    FLOG_FMT(DFLog::SystemUtilMonitoring, FLog::LogSeverity::Warning,
             "[DFLog::SystemUtilMonitoring] ERROR - SystemUtil::updateProcessStatistics failed");
    return;
  }
  const int64_t wall = times.wallMicros - stats->wallMicros;
  // Without elapsed time the earlier percentages stay, and nothing is divided by 0.
  if (wall > 0) {
    // The load is a share of one processor: 500000 microseconds of user time over 1000000 of wall
    // time is 50, and several busy threads can pass 100.
    stats->userCpuPercent = static_cast<float>(
        100.0 * static_cast<double>(times.userMicros - stats->userMicros) / wall);
    stats->systemCpuPercent = static_cast<float>(
        100.0 * static_cast<double>(times.systemMicros - stats->systemMicros) / wall);
  }
  // Moved only after the differences are taken; the next call measures from here.
  stats->userMicros = times.userMicros;
  stats->systemMicros = times.systemMicros;
  stats->wallMicros = times.wallMicros;
  platform::ProcessMemory memory;
  if (platform::readProcessMemory(&memory)) {
    stats->residentBytes = memory.resident;
    stats->virtualBytes = memory.virtualSize;
  }
}

// The token is always null and endActivity ignores its argument, so the pair has no effect.
void* beginActivity(const std::string&) { return nullptr; }

void endActivity(void*) {}

}  // namespace ZVT::SystemUtil
