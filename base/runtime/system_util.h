// What the rest of the system asks about the machine and the process: paths,
// process identity and control, memory, CPU, operating-system and device
// figures, the descriptor limit and process CPU statistics. Free functions;
// values that cannot change are read once. Failures come back as the result
// each function names (false, 0, -1 or an empty text); nothing raises.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZVT {
struct MainBundle;
}

namespace ZVT::SystemUtil {

// True when a debugger (any tracer) is attached to this process; a query
// that fails counts as not attached. Safe on the fatal path: no allocation,
// no lock.
bool isDebuggerAttached();

// --- Paths -----------------------------------------------------------------

// The bundle's resource folder, then "/" and `subPath` when given, then "/".
std::string getResourcePath(const std::string& subPath = std::string());
// This program's canonical path; empty when it cannot be read.
std::string getExecutablePath();

// --- Process identity and control ------------------------------------------

int getProcessId();
// The file name of the process's executable (the whole name, not the
// kernel's 15-character command); empty when there is no such process or it
// cannot be inspected.
std::string getProcessName(int pid);
std::vector<int> findProcessesByName(const std::string& name);
// The running instances of the bundle's application: processes whose
// executable is the file Info.plist names. Without a bundle identifier, the
// processes with this program's name.
std::vector<int> getRunningInstances();
std::vector<int> getRunningInstances(const MainBundle& bundle);
bool isProcessAlive(int pid);
bool killProcess(int pid);
// Starts a program with an argument vector (never a shell); false, with the
// reason logged, when it cannot be started.
bool startNewProcess(const std::string& path, const std::vector<std::string>& args);
// xdg-open, started with an argument vector; true when it reports success.
bool openFileWithDefaultApplication(const std::string& path);
// Starts the named program (found on PATH) with the file; true when it
// started.
bool openFileWithApplication(const std::string& path, const std::string& application);
// True when the desktop database names a default application for the
// file's type.
bool hasApplicationForFile(const std::string& path);

// Threads have no quality-of-service classes here; it does nothing, also on
// kernel routines.
void setCurrentThreadQos();
bool isInRoutine();
void initializeThreadPlatformState();
void releaseThreadPlatformState();

// --- Memory ------------------------------------------------------------------

// The host's memory figures in pages. Linux has no speculative or purgeable
// pages: they read 0; external pages are the file-backed ones; wired pages
// are the ones the kernel cannot reclaim ("Unevictable").
struct HostMemoryStatistics {
  uint64_t freeCount = 0;
  uint64_t activeCount = 0;
  uint64_t inactiveCount = 0;
  uint64_t speculativeCount = 0;
  uint64_t purgeableCount = 0;
  uint64_t externalPageCount = 0;
  uint64_t availableCount = 0;
  uint64_t wiredCount = 0;
};
bool getHostMemoryStatistics(HostMemoryStatistics* out);
// (free − speculative, not below 0) + purgeable + external, in bytes.
uint64_t availablePhysicalMemoryOf(const HostMemoryStatistics& stats, uint64_t pageSize);
uint64_t getAvailablePhysicalMemory();
uint64_t getProcessMemoryFootprint();
// Installed memory in bytes; `DebugFakeTotalMemoryAvailableMB` MiB instead
// when that flag is positive.
int64_t getTotalPhysicalMemory();
int64_t getTotalPhysicalMemoryBytes();
uint64_t getTotalPhysicalMemoryMB();
uint64_t getAvailableMemoryMB();
uint64_t getMajorPageFaults();
uint64_t getPageFaults();
uint64_t getUsedSwapBytes();
uint64_t getTotalSwapBytes();
uint64_t getFreeSwapBytes();
uint64_t getVirtualSizeBytes();
uint64_t getPeakResidentBytes();

// The memory figures above of one moment, from one read each of the host's
// and the process's memory files and one fault count: what a caller that
// wants several of them asks instead of each getter. False when the host's
// file cannot be read (the process's figures then read 0 too when theirs
// fails).
struct MemoryFigures {
  uint64_t totalPhysical = 0;      // getTotalPhysicalMemory (the fake flag included)
  uint64_t availablePhysical = 0;  // getAvailablePhysicalMemory
  uint64_t footprint = 0;          // getProcessMemoryFootprint
  uint64_t totalSwap = 0;
  uint64_t freeSwap = 0;
  uint64_t usedSwap = 0;
  uint64_t virtualSize = 0;
  uint64_t peakResident = 0;
  uint64_t majorFaults = 0;
};
bool getMemoryFigures(MemoryFigures* out);

// --- CPU ---------------------------------------------------------------------

std::string getCpuBrandString();
int estimateCpuFrequencyMHz();
int estimateCpuFrequencyMHz(int core);
// Hz / 1048576, read once; 0 when the machine does not publish them.
int getCpuFrequencyMax();
int getCpuFrequencyMin();
int getCpuFrequencyMax(int core);
int getCpuFrequencyMin(int core);
int getLogicalCpuCount();
int getPhysicalCpuCount();
int getCpuPackageCount();
bool is64BitCapable();
int getApicId();
// The capability bits of getCpuCapabilities, under the name the telemetry
// readers use.
uint32_t getCpuFeatureBits();
// 0 not recognised, 1 x86, 2 x86_64, 3 arm64.
int getHostArchitecture();
// 1 translated, 0 native (always, here), -1 unknown.
int isTranslated();
bool canRunArchitecture(int code);

// Bits of the processor capability mask.
inline constexpr uint32_t kCpuSse = 0x1;
inline constexpr uint32_t kCpuAvx = 0x2;
inline constexpr uint32_t kCpuAvx2 = 0x4;
inline constexpr uint32_t kCpuAvx512 = 0x8;
inline constexpr uint32_t kCpuSse41 = 0x10;
inline constexpr uint32_t kCpuNeon = 0x100;
inline constexpr uint32_t kCpuVfpv4 = 0x200;
inline constexpr uint32_t kCpuArmv82 = 0x400;
inline constexpr uint32_t kCpuArmv82DotProd = 0x800;

// The capabilities of this processor that programs may use, as kCpu*
// bits: an AVX kind counts only when the operating system also saves its
// registers. Read on the first call, then kept; any thread.
uint32_t getCpuCapabilities();

namespace detail {
// The mask for the registers of identification leaves 1 and 7 (sub-leaf 0)
// and the saved-register-state word (see platform/cpu.h).
uint32_t cpuCapabilitiesFrom(uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                             uint64_t savedRegisterState);
}  // namespace detail

// --- Operating system and device -----------------------------------------------

std::string getPlatformName();
std::string getOSName();
std::string getPlatformVendor();
std::pair<std::string, std::string> getPlatformVendorPair();
int getPlatformId();
// The kernel's version as "major.minor.patch".
std::string getOSVersion();
std::string getDeviceModel();
std::string getMachineName();
// No display is asked for: the name is fixed and the sizes are 0.
std::string getMainDisplayName();
// The graphics device's name as the analytics texts carry it: the main
// display's name, as no device is asked for.
std::string getGpuName();
int getMainDisplayWidth();
int getMainDisplayHeight();
std::string getMainDisplayResolution();
int getBatteryLevelPercent();
// 2 nominal, 3 fair, 4 serious, 5 critical; 0 unknown.
int getThermalState();
// Open descriptors (low 32 bits, -1 on failure) and the system
// configuration's limit (high 32 bits).
int64_t getFileDescriptorUsage();
// Raises the soft descriptor limit to `FileDescriptorLimitMin` when it is
// lower; never lowers it.
void raiseFileDescriptorLimit();

// A process's resource use between two readings.
struct ProcessStatistics {
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  float systemCpuPercent = 0;
  float userCpuPercent = 0;
  int64_t userMicros = 0;
  int64_t systemMicros = 0;
  int64_t wallMicros = 0;
};
void initProcessStatistics(ProcessStatistics* stats);
void updateProcessStatistics(ProcessStatistics* stats);

// Sleep-preventing activities do not exist here: begin gives null and end
// does nothing.
void* beginActivity(const std::string& reason);
void endActivity(void* activity);

}  // namespace ZVT::SystemUtil
