/*
 * Tests the machine and process figures against independent sources: the kernel's /proc files,
 * `uname`, and reference helpers. Where the real machine cannot supply a case, the tests build
 * one, as a small folder tree in a temporary folder or as hand-filled numbers. Tests of process
 * lookup start a copy of /bin/sleep under another name, poll until it shows up, then kill it. The
 * fake-memory flag, the log callback and the soft descriptor limit belong to the whole process, so
 * a test that changes one sets it back for the tests that follow.
 */
#include "base/runtime/system_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/main_bundle.h"
#include "platform/pages.h"
#include "platform/process/process_spawn.h"
#include "platform/process/system_info.h"
#include "platform/system_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "platform/eventually_test_util.h"

// Written directly by the memory tests. A positive value replaces the real total, so comparisons
// with the kernel's total need it at 0 or below.
ZVT_DECLARE_FINT(DebugFakeTotalMemoryAvailableMB)
ZVT_DECLARE_FINT(FileDescriptorLimitMin)

namespace {

namespace fs = std::filesystem;
using namespace ZVT::SystemUtil;
namespace reference = ZVT::platform::testing;

// Replaces a file that already exists, which the tests use to change one value in a tree. The
// unnamed stream closes at the end of its statement, so the text is written before the next call
// reads it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Copies a system program under a new name and makes it executable.
fs::path copyProgram(const fs::path& to) {
  fs::create_directories(to.parent_path());
  // `sleep` takes its seconds as an argument: a copy started with "30" lives long enough to be
  // found, and ends by itself if a failed assertion skips the kill.
  fs::copy_file("/bin/sleep", to, fs::copy_options::overwrite_existing);
  // Replaces the whole mode with read, write and execute for the owner.
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

using ZVT::test::eventually;

TEST(SystemUtil, NamesProcessesByTheirWholeExecutableName) {
  ZVT::test::TempFolder dir("zvt-sysutil");
  // Cut to 15 characters this would read "ZorvatCrashHand", so a lookup that relied on the
  // kernel's command could not match the full name.
  const std::string name = "ZorvatCrashHandlerWithALongName";  // past the kernel's 15 characters
  const fs::path program = copyProgram(dir.fsPath() / name);
  ASSERT_TRUE(startNewProcess(program, {"30"}));
  std::vector<int> found;
  // The assignment inside the condition keeps the last result, so `found` holds the ids once the
  // wait succeeds.
  ASSERT_TRUE(eventually([&] { return !(found = findProcessesByName(name)).empty(); }));
  // Stops the test here on any other count, as the lines below index `found[0]`.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(getProcessName(found[0]), name);
  EXPECT_TRUE(isProcessAlive(found[0]));
  EXPECT_TRUE(killProcess(found[0]));
  // Polled because a killed child keeps its id until its parent has waited for it.
  EXPECT_TRUE(eventually([&] { return !isProcessAlive(found[0]); }))
      << "the child is reaped in the background";

  // 0x7ffffff0 is 2147483632, far above the highest id Linux hands out (4194304), so no process
  // can have it.
  EXPECT_EQ(getProcessName(0x7ffffff0), "");
  EXPECT_EQ(getProcessName(-1), "");
  EXPECT_FALSE(isProcessAlive(0x7ffffff0));
  // This is the test program's own file name; renaming that program means changing the text here
  // too.
  EXPECT_EQ(getProcessName(getProcessId()), "base_runtime_tests");
  // The kernel names the caller's own process folder by its id.
  EXPECT_EQ(std::to_string(getProcessId()), fs::read_symlink("/proc/self").string());
}

// `captureLine` gets no context argument, so the lines it collects have to live in a global.
std::vector<std::string> g_lines;
// Stores a copy of the text, so the lines can be read after the logging call has returned.
void captureLine(uint64_t, const char*, const char* line) { g_lines.push_back(line); }

TEST(SystemUtil, AMissingProgramFailsWithItsReasonLogged) {
  g_lines.clear();
  FLog::setLogCallback(&captureLine);
  EXPECT_FALSE(startNewProcess("/nonexistent/zvt-program", {"a"}));
  // Removed before the assertions, so that a failing one cannot leave the callback installed for
  // later tests.
  FLog::setLogCallback(nullptr);
  // `back()` on an empty vector is undefined, hence the fatal check first.
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(
      g_lines.back().find("[FLog::Error] startNewProcess exception - 'No such file or directory'"),
      std::string::npos)
      << g_lines.back();
}

TEST(SystemUtil, RunningInstancesFollowTheBundlesApplication) {
  // Outside a bundle: the processes with this program's name, this one
  // among them.
  const std::vector<int> own = getRunningInstances();
  // Only membership is checked: other processes with the same program name may be running too.
  EXPECT_NE(std::find(own.begin(), own.end(), getProcessId()), own.end());

  // A bundle whose Info.plist names its application: the handler inside it
  // counts the application's processes, never itself.
  ZVT::test::TempFolder dir("zvt-sysutil");
  const fs::path contents = dir.fsPath() / "Zorvat.app" / "Contents";
  writeFile(contents / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.zorvat.client</string>
  <key>CFBundleExecutable</key><string>ZorvatClient</string>
</dict></plist>)");
  const fs::path application = copyProgram(contents / "MacOS" / "ZorvatClient");
  // No file is created at this path. The bundle is worked out from the path and from Info.plist,
  // not from the handler's own file.
  const fs::path handler = contents / "MacOS" / "ZorvatCrashHandler";
  const ZVT::MainBundle bundle = ZVT::MainBundle::forExecutable(handler);
  EXPECT_TRUE(bundle.inBundle());
  EXPECT_EQ(bundle.bundlePath, (dir.fsPath() / "Zorvat.app").string());
  EXPECT_EQ(bundle.identifier, "com.zorvat.client");
  EXPECT_EQ(bundle.applicationPath(), application.string());
  EXPECT_EQ(bundle.resourcePath(), (contents / "Resources").string());
  // Nothing has been started yet, so instances found further down come from this test's own start.
  EXPECT_TRUE(getRunningInstances(bundle).empty());

  ASSERT_TRUE(startNewProcess(application, {"30"}));
  std::vector<int> instances;
  ASSERT_TRUE(eventually([&] { return !(instances = getRunningInstances(bundle)).empty(); }));
  EXPECT_EQ(getProcessName(instances[0]), "ZorvatClient");
  for (int pid : instances) killProcess(pid);

  // A plist that names a path is not followed out of the bundle.
  writeFile(contents / "Info.plist", R"(<?xml version="1.0"?><plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>x</string>
  <key>CFBundleExecutable</key><string>../../../bin/sh</string></dict></plist>)");
  // Built anew from the same path because Info.plist has just been rewritten; `bundle` above was
  // made from the earlier text.
  EXPECT_EQ(ZVT::MainBundle::forExecutable(handler).applicationPath(), "");

  // No Contents folder above: the executable's folder is the bundle.
  const ZVT::MainBundle bare = ZVT::MainBundle::forExecutable("/usr/local/bin/tool");
  EXPECT_FALSE(bare.inBundle());
  EXPECT_EQ(bare.resourcePath(), "/usr/local/bin");
  // Compares just the last 7 characters, the length of "/fonts/", because the folder before them
  // depends on where the test program lies.
  EXPECT_EQ(getResourcePath("fonts").substr(getResourcePath("fonts").size() - 7), "/fonts/");
}

TEST(SystemUtil, MemoryFiguresAgreeWithTheKernel) {
  reference::KernelMemory kernel;
  ASSERT_TRUE(reference::readKernelMemory(&kernel));
  const int64_t total = static_cast<int64_t>(kernel.totalRam);
  FInt::DebugFakeTotalMemoryAvailableMB.value = 0;
  EXPECT_EQ(getTotalPhysicalMemory(), total);
  EXPECT_EQ(getTotalPhysicalMemoryMB(), static_cast<uint64_t>(total) / 1048576);
  FInt::DebugFakeTotalMemoryAvailableMB.value = 8192;
  // 8192 MiB × 1048576 = 8589934592 bytes.
  EXPECT_EQ(getTotalPhysicalMemory(), 8589934592LL);
  FInt::DebugFakeTotalMemoryAvailableMB.value = -5;
  // A negative flag counts as unset, so the real total comes back.
  EXPECT_EQ(getTotalPhysicalMemoryBytes(), total);
  FInt::DebugFakeTotalMemoryAvailableMB.value = 0;

  EXPECT_GT(getAvailablePhysicalMemory(), 0u);
  EXPECT_LE(getAvailablePhysicalMemory(), static_cast<uint64_t>(total));
  EXPECT_GT(getAvailableMemoryMB(), 0u);
  EXPECT_GT(getProcessMemoryFootprint(), 0u);
  EXPECT_GE(getPeakResidentBytes(), getProcessMemoryFootprint() / 2);
  EXPECT_GT(getVirtualSizeBytes(), getPeakResidentBytes());
  EXPECT_EQ(getTotalSwapBytes(), kernel.totalSwap);
  EXPECT_EQ(getUsedSwapBytes() + getFreeSwapBytes(), getTotalSwapBytes());
  EXPECT_GE(getPageFaults(), getMajorPageFaults());
  EXPECT_GT(getPageFaults(), 0u);

  // Filled by hand, so the arithmetic is checked without reading the host.
  HostMemoryStatistics stats;
  stats.freeCount = 10;
  stats.speculativeCount = 25;  // above free: counts no free pages, never wraps
  stats.purgeableCount = 3;
  stats.externalPageCount = 4;
  // 10 free − 25 speculative stops at 0; 0 + 3 + 4 = 7 pages, or 28672 bytes.
  EXPECT_EQ(availablePhysicalMemoryOf(stats, 4096), 7u * 4096);
  stats.speculativeCount = 6;
  // 10 − 6 = 4 free pages; 4 + 3 + 4 = 11 pages.
  EXPECT_EQ(availablePhysicalMemoryOf(stats, 4096), 11u * 4096);
}

// One read of each memory file gives what the single getters give, and the
// unevictable pages the kernel reports as the wired ones.
TEST(SystemUtil, MemoryFiguresOfOneMomentAgreeWithTheGetters) {
  const uint64_t page = 4096;
  // 256 × 4096 = 1048576 bytes: the process's own figures may move by 1 MiB between the two
  // readings.
  const uint64_t band = 256 * page;
  // Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to a
  // huge value.
  auto near = [band](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= band; };
  MemoryFigures figures;
  ASSERT_TRUE(getMemoryFigures(&figures));
  EXPECT_EQ(figures.totalPhysical, static_cast<uint64_t>(getTotalPhysicalMemory()));
  EXPECT_EQ(figures.totalSwap, getTotalSwapBytes());
  EXPECT_EQ(figures.usedSwap + figures.freeSwap, figures.totalSwap);
  EXPECT_TRUE(near(figures.footprint, getProcessMemoryFootprint()));
  EXPECT_TRUE(near(figures.virtualSize, getVirtualSizeBytes()));
  // The peak and the fault count grow as the process runs, so the earlier reading may be lower
  // than the getter's but not higher. The order of the two readings matters here.
  EXPECT_LE(figures.peakResident, getPeakResidentBytes());
  EXPECT_LE(figures.majorFaults, getMajorPageFaults());
  // Host memory moves on a shared machine: within 64 MiB of the getter.
  const uint64_t available = getAvailablePhysicalMemory();
  EXPECT_LE(std::max(figures.availablePhysical, available) -
                std::min(figures.availablePhysical, available),
            uint64_t{64} << 20);
  FInt::DebugFakeTotalMemoryAvailableMB.value = 16384;
  ASSERT_TRUE(getMemoryFigures(&figures));
  // The combined reading must follow the fake flag as the single getter does: 16384 << 20 =
  // 17179869184 bytes.
  EXPECT_EQ(figures.totalPhysical, uint64_t{16384} << 20);
  FInt::DebugFakeTotalMemoryAvailableMB.value = 0;

  uint64_t unevictableKb = 0;
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  ASSERT_NE(meminfo, nullptr);
  char line[256];
  // `sscanf` leaves the variable alone on lines that do not start with the literal text, so the
  // value survives the rest of the file.
  while (std::fgets(line, sizeof line, meminfo) != nullptr)
    std::sscanf(line, "Unevictable: %lu kB", &unevictableKb);
  std::fclose(meminfo);
  HostMemoryStatistics stats;
  ASSERT_TRUE(getHostMemoryStatistics(&stats));
  const uint64_t pageSize = ZVT::platform::pageSize();
  // The file gives kB and the statistics give pages: with 4096-byte pages, 8192 kB is 2048 pages.
  // The two readings happen at different moments, so 256 pages of difference are accepted.
  EXPECT_LE(std::max(stats.wiredCount, unevictableKb * 1024 / pageSize) -
                std::min(stats.wiredCount, unevictableKb * 1024 / pageSize),
            uint64_t{256});
}

TEST(SystemUtil, CpuAndHostFigures) {
  EXPECT_EQ(getLogicalCpuCount(), static_cast<int>(reference::sysconfOnlineProcessors()));
  EXPECT_GE(getPhysicalCpuCount(), 1);
  EXPECT_LE(getPhysicalCpuCount(), getLogicalCpuCount());
  EXPECT_GE(getCpuPackageCount(), 1);
  EXPECT_GT(estimateCpuFrequencyMHz(), 0);
  // A core number that cannot exist gives 0, not the figure of some other core.
  EXPECT_EQ(estimateCpuFrequencyMHz(-1), 0);
  EXPECT_EQ(getCpuFrequencyMax(-1), 0);
  // Also holds where the machine publishes no frequencies, as both then read 0.
  EXPECT_GE(getCpuFrequencyMax(), getCpuFrequencyMin());
#if defined(__x86_64__)
  EXPECT_EQ(getHostArchitecture(), 2);
  EXPECT_TRUE(is64BitCapable());
  EXPECT_TRUE(canRunArchitecture(2));
  EXPECT_FALSE(canRunArchitecture(3)) << "arm64 code needs an arm64 host";
  EXPECT_GE(getApicId(), 0);
  EXPECT_FALSE(getCpuBrandString().empty());
#endif
  EXPECT_EQ(isTranslated(), 0);

  std::string release;
  ZVT::platform::SpawnOptions options;
  // Lets "uname" be found on PATH, as it is given without a folder.
  options.searchPath = true;
  ASSERT_EQ(ZVT::platform::runToExit("uname", {"-r"}, options, nullptr, 10000, &release), 0);
  const std::string version = getOSVersion();
  // Compares only the leading part: a release such as "6.8.0-45-generic" matches the version
  // "6.8.0", and the trailing newline does not matter.
  EXPECT_EQ(release.compare(0, version.size(), version), 0) << version << " vs " << release;
  EXPECT_EQ(getMainDisplayResolution(), "0x0");
  EXPECT_FALSE(getDeviceModel().empty());
}

TEST(SystemUtil, BatteryAndThermalStateFromSysfsTrees) {
  ZVT::test::TempFolder dir("zvt-sysutil");
  const fs::path power = dir.fsPath() / "power_supply";
  EXPECT_EQ(ZVT::platform::batteryLevelPercent(power), 0) << "no tree";
  writeFile(power / "AC" / "type", "Mains\n");
  EXPECT_EQ(ZVT::platform::batteryLevelPercent(power), 0) << "no battery";
  writeFile(power / "BAT0" / "type", "Battery\n");
  writeFile(power / "BAT0" / "capacity", "80\n");
  EXPECT_EQ(ZVT::platform::batteryLevelPercent(power), 80);
  writeFile(power / "BAT0" / "energy_now", "50000\n");
  writeFile(power / "BAT0" / "energy_full", "200000\n");
  // 50000 of 200000 is 25 percent; the energy pair wins over the `capacity` file, which still says
  // 80.
  EXPECT_EQ(ZVT::platform::batteryLevelPercent(power), 25);
  writeFile(power / "BAT0" / "energy_full", "0\n");
  // Dividing by a full value of 0 is impossible, so the reading falls back to `capacity`.
  EXPECT_EQ(ZVT::platform::batteryLevelPercent(power), 80) << "a zero full value is not used";

  const fs::path thermal = dir.fsPath() / "thermal";
  EXPECT_EQ(ZVT::platform::thermalPressure(thermal), 0);
  // The trip point is fixed at 50000, in thousandths of a degree. 40000 lies below it and gives 1;
  // 60000 lies above it, and the trip's type then decides between 2, 3 and 4. A temperature that
  // is not a number gives 0.
  const struct {
    const char* temp;
    const char* trip;
    int pressure;
  } cases[] = {
      {"40000", "passive", 1},  {"60000", "passive", 2},     {"60000", "hot", 3},
      {"60000", "critical", 4}, {"nonsense", "critical", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trip);
    // Clears the previous case's zone, so each result comes from its own three files.
    fs::remove_all(thermal);
    writeFile(thermal / "thermal_zone0" / "temp", c.temp);
    writeFile(thermal / "thermal_zone0" / "trip_point_0_type", c.trip);
    writeFile(thermal / "thermal_zone0" / "trip_point_0_temp", "50000");
    EXPECT_EQ(ZVT::platform::thermalPressure(thermal), c.pressure);
  }
  const int state = getThermalState();
  // A different scale from `thermalPressure`: 0 for unknown, then 2 to 5, so 1 is not a valid
  // answer.
  EXPECT_TRUE(state == 0 || (state >= 2 && state <= 5)) << state;
}

// The open-file limits as the kernel reports them (/proc/self/limits);
// "unlimited" reads as the largest value.
bool openFileLimits(uint64_t* soft, uint64_t* hard) {
  std::ifstream in("/proc/self/limits");
  std::string line;
  const std::string name = "Max open files";
  while (std::getline(in, line)) {
    // The name itself contains spaces, so it is matched as a prefix and cut off before the rest is
    // split into soft limit, hard limit and unit.
    if (line.compare(0, name.size(), name) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string softText, hardText;
    fields >> softText >> hardText;
    auto value = [](const std::string& text) {
      // `std::stoull` throws on a word, so "unlimited" has to be handled first.
      return text == "unlimited" ? UINT64_MAX : std::stoull(text);
    };
    *soft = value(softText);
    *hard = value(hardText);
    return true;
  }
  // Reached when the file cannot be opened or has no such line; the outputs are then left
  // untouched.
  return false;
}

TEST(SystemUtil, DescriptorUsageAndLimit) {
  const int64_t before = getFileDescriptorUsage();
  // Each stream holds a descriptor of its own.
  std::vector<std::FILE*> files;
  for (int i = 0; i < 10; ++i) files.push_back(std::fopen("/dev/null", "r"));
  // Read while the ten streams are still open; closing them first would hide the difference.
  const int64_t after = getFileDescriptorUsage();
  for (std::FILE* file : files)
    if (file != nullptr) std::fclose(file);
  // The low half is cast to a signed 32-bit value, so a failed count would read as -1. The streams
  // account for exactly 10 more.
  EXPECT_EQ(static_cast<int32_t>(after & 0xffffffff) - static_cast<int32_t>(before & 0xffffffff),
            10);
  uint64_t savedSoft = 0, savedHard = 0;
  ASSERT_TRUE(openFileLimits(&savedSoft, &savedHard));
  // The high half carries the limit: a soft limit of 1024 with 15 open descriptors packs as (1024
  // << 32) + 15.
  EXPECT_EQ(static_cast<uint64_t>(after >> 32), savedSoft);

  // A soft limit cannot exceed the hard one, and the last case below sets 4096.
  if (savedHard < 4096) GTEST_SKIP() << "the hard limit is too low to test raising";
  // Starts below the minimum of 2560 expected further down, so the call has something to raise.
  ASSERT_TRUE(ZVT::platform::setDescriptorSoftLimit(1024));
  raiseFileDescriptorLimit();
  uint64_t soft = 0, hard = 0;
  ASSERT_TRUE(openFileLimits(&soft, &hard));
  EXPECT_EQ(soft, 2560u);
  // The hard limit must stay as it was: an unprivileged process that lowers it cannot raise it
  // again.
  EXPECT_EQ(hard, savedHard);
  ASSERT_TRUE(ZVT::platform::setDescriptorSoftLimit(4096));
  raiseFileDescriptorLimit();
  ASSERT_TRUE(openFileLimits(&soft, &hard));
  EXPECT_EQ(soft, 4096u) << "a higher limit is never lowered";
  ZVT::platform::setDescriptorSoftLimit(savedSoft);
}

TEST(SystemUtil, ProcessStatisticsMeasureTheInterval) {
  ProcessStatistics stats;
  initProcessStatistics(&stats);
  // Starting a measurement does not fill in the sizes; the update does.
  EXPECT_EQ(stats.residentBytes, 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Spins instead of sleeping, because only running code uses processor time. `volatile` keeps the
  // compiler from dropping the writes.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < end) spin = spin + 1;
  updateProcessStatistics(&stats);
  EXPECT_GT(stats.userCpuPercent + stats.systemCpuPercent, 0.0f);
  // 100 percent stands for one fully used processor, so with 8 of them the bound is 801, the extra
  // 1 being slack for timing.
  EXPECT_LE(stats.userCpuPercent, 100.0f * getLogicalCpuCount() + 1);
  EXPECT_GT(stats.residentBytes, 0u);
  EXPECT_GT(stats.virtualBytes, stats.residentBytes);
}

}  // namespace

namespace ZVT::SystemUtil {
namespace {

// The feature words of the first processor in /proc/cpuinfo (the kernel's
// own reading, which already leaves out what the kernel does not enable).
std::set<std::string> kernelCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // `rfind` with position 0 matches only at the start of the line. Arm kernels title this line
    // "Features", so there the set stays empty and the test below skips.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    // Returns after the first processor's line, without reading the others.
    return flags;
  }
  return {};
}

TEST(CpuCapabilities, MatchTheKernelsReading) {
  const std::set<std::string> flags = kernelCpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no x86 feature list in /proc/cpuinfo";
  const uint32_t mask = getCpuCapabilities();
  const struct {
    uint32_t bit;
    const char* flag;
  } features[] = {{kCpuSse, "sse"},
                  {kCpuAvx, "avx"},
                  {kCpuAvx2, "avx2"},
                  {kCpuAvx512, "avx512f"},
                  {kCpuSse41, "sse4_1"}};
  // Checked both ways: a bit without its kernel word fails, and so does a word without its bit.
  for (const auto& f : features) EXPECT_EQ((mask & f.bit) != 0, flags.count(f.flag) == 1) << f.flag;
  // An x86 processor must not report any of the Arm bits.
  EXPECT_EQ(mask & (kCpuNeon | kCpuVfpv4 | kCpuArmv82 | kCpuArmv82DotProd), 0u);
  EXPECT_EQ(getCpuCapabilities(), mask) << "read once, then kept";
}

TEST(CpuCapabilities, VectorKindsNeedTheOperatingSystemToSaveTheirRegisters) {
  // SSE is a bit of EDX, while SSE4.1 and AVX are bits of ECX; the rows below must put each in its
  // own column.
  constexpr uint32_t kSse = 1u << 25, kSse41 = 1u << 19, kAvx = 1u << 28;  // leaf 1
  constexpr uint32_t kAvx2 = 1u << 5, kAvx512F = 1u << 16;                 // leaf 7
  // `saved` has one bit per register set the system keeps: 0x3 covers the x87 and XMM registers,
  // 0x4 adds YMM, and 0xE0 adds the mask and ZMM registers. So 0x7 is enough for AVX and AVX2,
  // while AVX-512 needs 0xE7.
  const struct {
    uint32_t ecx, edx, ebx7;
    uint64_t saved;
    uint32_t mask;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {kSse41, kSse, 0, 0x3, kCpuSse | kCpuSse41},
      {kAvx, kSse, kAvx2, 0x7, kCpuSse | kCpuAvx | kCpuAvx2},
      {kAvx, kSse, kAvx2, 0x3, kCpuSse},  // YMM state not saved
      {0, kSse, kAvx2, 0x7, kCpuSse},     // AVX2 bit without AVX
      {kAvx, kSse, kAvx2 | kAvx512F, 0xE7, kCpuSse | kCpuAvx | kCpuAvx2 | kCpuAvx512},
      {kAvx, kSse, kAvx2 | kAvx512F, 0x7, kCpuSse | kCpuAvx | kCpuAvx2},  // ZMM not saved
  };
  // Compares the whole mask, so a surplus bit fails as well as a missing one. The inputs are plain
  // numbers, so the rows do not depend on the processor running the test.
  for (const auto& c : cases)
    EXPECT_EQ(detail::cpuCapabilitiesFrom(c.ecx, c.edx, c.ebx7, c.saved), c.mask)
        << std::hex << c.ecx << ' ' << c.ebx7 << ' ' << c.saved;
}

}  // namespace
}  // namespace ZVT::SystemUtil
