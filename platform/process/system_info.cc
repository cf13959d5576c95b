/*
 * Reads facts about the machine and its processes from /proc, /sys, system calls and cpuid, and
 * caches none of the readings. The memory files go through readKiloFields, which matches each line
 * against a table of keys; cpuinfo and os-release are first read into a list of lines. Single
 * sysfs values pass through readSysfsText, and numbers from there through readLong. Failure shows
 * as false, an empty result, 0 or -1, depending on the function.
 */
#include "platform/process/system_info.h"

#include "platform/cpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/process/pipe.h"
#include "platform/process/process_spawn.h"

namespace ZVT::platform {

namespace {

// Digits only, without a sign: of the entries under /proc, "1234" passes while "self" and ".." do
// not. An empty string is no number.
bool isNumber(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string trim(std::string s) {
  // isspace is undefined for negative values other than EOF, so each byte is taken as unsigned
  // char.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() points just past the last character that is not a space. A string of blanks is already
  // empty here, and nothing more is erased.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// One "Key:   1234 kB" field of a /proc file and where its value goes.
struct KiloKey {
  // Written without the colon, which kiloValue expects right after it.
  std::string_view key;
  uint64_t* out;
};

// The value of a "Key:   1234 kB" line in bytes (the number as it stands
// without the kB unit); false when the line is not that key's.
bool kiloValue(std::string_view line, std::string_view key, uint64_t* out) {
  // The colon must follow the key at once, so "Inactive" does not match an "Inactive(file):" line.
  // The size check comes first and keeps the index in range.
  if (line.size() <= key.size() || line[key.size()] != ':' || line.compare(0, key.size(), key) != 0)
    return false;
  std::string_view rest = line.substr(key.size() + 1);
  const size_t digits = rest.find_first_not_of(" \t");
  if (digits == std::string_view::npos) return false;
  rest.remove_prefix(digits);
  uint64_t value = 0;
  // from_chars needs no terminating zero, which a view into the read buffer does not have. A
  // number too large for 64 bits is an error, and the line then counts as not matching.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data()) return false;
  // What follows the digits: for "16 kB" this is " kB", and the result is 16 * 1024 = 16384.
  const std::string_view unit(end, static_cast<size_t>(rest.data() + rest.size() - end));
  *out = unit.find("kB") != std::string_view::npos ? value * 1024 : value;
  return true;
}

// The memory files of /proc are a few kilobytes; a FIFO or a file that
// never ends is cut here.
constexpr size_t kMaxKiloFileBytes = 64 * 1024;

// Reads the whole file into a buffer of its own (one read for these small
// files) and fills the keys it has; a bit per key found (bit i for
// keys[i]), 0 when the file cannot be read.
uint64_t readKiloFields(const char* path, const KiloKey* keys, size_t count) {
  const ScopedFd fd = openFile(path, OpenMode::kRead);
  if (!fd) return 0;
  char stackBuffer[8192];
  std::string heapBuffer;
  char* buffer = stackBuffer;
  size_t capacity = sizeof stackBuffer;
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      // The buffer doubles from 8192 bytes up to 65536. When that is full too, reading stops and
      // the part read so far is still parsed.
      if (capacity >= kMaxKiloFileBytes) break;
      heapBuffer.assign(buffer, used);
      heapBuffer.resize(capacity * 2);
      // Fetched again after each resize, which may have moved the string's memory.
      buffer = heapBuffer.data();
      capacity *= 2;
    }
    const int64_t n = readSome(fd.get(), buffer + used, capacity - used);
    // An error discards what earlier reads delivered, so the caller never gets fields from a file
    // read in part.
    if (n < 0) return 0;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // One bit per key, so a table can hold at most 64 keys.
  uint64_t found = 0;
  std::string_view text(buffer, used);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline leaves `end` at npos: the line takes all that remains, and the
    // empty text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    for (size_t i = 0; i < count; ++i) {
      // A key already found is not tried again, so the first of two lines with the same key wins.
      if ((found >> i & 1) == 0 && kiloValue(line, keys[i].key, keys[i].out)) {
        found |= uint64_t{1} << i;
        break;
      }
    }
  }
  return found;
}

// Appends to `lines`. An empty file gives true and no lines; false means that it could not be
// opened.
bool readLines(const char* path, std::vector<std::string>* lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines->push_back(line);
  return true;
}

// Takes the number at the start of the file's first line and ignores what follows it. `ok` tells a
// real 0 from the 0 returned for a file that is unreadable, empty or not numeric.
int64_t readLong(const std::string& path, bool* ok) {
  const std::string text = readSysfsText(path);
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // must not be left there.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  *ok = !text.empty() && end != text.c_str() && errno == 0;
  return *ok ? value : 0;
}

}  // namespace

std::string processExecutable(int64_t pid) {
  if (pid <= 0) return {};
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%lld/exe", static_cast<long long>(pid));
  std::string target(4096, '\0');
  const ssize_t n = readlink(link, target.data(), target.size());
  // readlink adds no terminator and cuts a long target silently. A result that fills the buffer
  // may be cut, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  static const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

// Empty when /proc cannot be opened. The ids are a snapshot: a listed process may have ended
// before the caller uses its id.
std::vector<int64_t> listProcessIds() {
  std::vector<int64_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    if (isNumber(entry->d_name)) pids.push_back(std::strtoll(entry->d_name, nullptr, 10));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string currentExecutable() {
  // Given a null buffer, realpath allocates the result, which is freed below once it has been
  // copied.
  char* resolved = realpath("/proc/self/exe", nullptr);
  if (!resolved) {
    // The program's file was replaced or removed while it runs (an
    // upgrade in place): the link still names where it was.
    return processExecutable(getpid());
  }
  std::string path(resolved);
  std::free(resolved);
  return path;
}

bool spawnDetached(const std::string& path, const std::vector<std::string>& args,
                   std::string* error) {
  return spawnDetached(path, args, SpawnOptions{}, error);
}

bool readMemInfo(MemInfo* out, const char* path) {
  *out = MemInfo{};
  // The return value tests bit 0, so MemTotal must stay first in the table. Any other key the file
  // lacks leaves its field at 0.
  const KiloKey keys[] = {
      {"MemTotal", &out->total},          {"MemFree", &out->free},
      {"MemAvailable", &out->available},  {"Inactive", &out->inactive},
      {"Active(file)", &out->activeFile}, {"Inactive(file)", &out->inactiveFile},
      {"SwapTotal", &out->swapTotal},     {"SwapFree", &out->swapFree},
      {"Unevictable", &out->unevictable},
  };
  return readKiloFields(path, keys, std::size(keys)) & 1;
}

bool readProcessMemory(ProcessMemory* out, const char* path) {
  *out = ProcessMemory{};
  // VmRSS must stay first here for the same reason: a status file without it makes the call return
  // false.
  const KiloKey keys[] = {
      {"VmRSS", &out->resident},          {"RssAnon", &out->residentAnonymous},
      {"RssShmem", &out->residentShared}, {"VmSize", &out->virtualSize},
      {"VmHWM", &out->peakResident},      {"VmSwap", &out->swapped},
  };
  return readKiloFields(path, keys, std::size(keys)) & 1;
}

bool readPageFaults(uint64_t* minor, uint64_t* major) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  *minor = static_cast<uint64_t>(usage.ru_minflt);
  *major = static_cast<uint64_t>(usage.ru_majflt);
  return true;
}

bool readCpuTimes(CpuTimes* out) {
  rusage usage{};
  timeval now{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || gettimeofday(&now, nullptr) != 0) return false;
  // Widened before the multiplication, so a 32-bit tv_sec could not overflow. 2 s and 500 us give
  // 2000500.
  out->userMicros = int64_t{usage.ru_utime.tv_sec} * 1000000 + usage.ru_utime.tv_usec;
  out->systemMicros = int64_t{usage.ru_stime.tv_sec} * 1000000 + usage.ru_stime.tv_usec;
  // This is the settable system clock, so the difference of two readings also contains any change
  // made to the clock in between.
  out->wallMicros = int64_t{now.tv_sec} * 1000000 + now.tv_usec;
  return true;
}

bool readCpuInfo(CpuInfo* out, const char* path) {
  *out = CpuInfo{};
  std::vector<std::string> lines;
  if (!readLines(path, &lines)) return false;
  std::set<std::pair<std::string, std::string>> cores;
  std::set<std::string> packages;
  std::string physicalId, coreId;
  // Ends one processor's block. Two hardware threads that both report package 0 and core 3 insert
  // the same pair, which the set counts once. A block without a physical id adds nothing.
  auto endProcessor = [&] {
    if (!physicalId.empty()) {
      packages.insert(physicalId);
      cores.insert({physicalId, coreId});
    }
    physicalId.clear();
    coreId.clear();
  };
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A blank line separates two processors; other lines without a colon are skipped.
      if (trim(line).empty()) endProcessor();
      continue;
    }
    const std::string key = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (key == "model name" && out->brand.empty()) out->brand = value.substr(0, 511);
    if (key == "physical id") physicalId = value;
    if (key == "core id") coreId = value;
  }
  // Records a last block that no blank line follows. If one did, the ids are already clear and
  // this changes nothing.
  endProcessor();
  out->physicalCores = static_cast<int>(cores.size());
  out->packages = static_cast<int>(packages.size());
  return true;
}

uint64_t cpuFrequencyMaxHz() {
  bool ok = false;
  const int64_t khz = readLong("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &ok);
  // cpufreq publishes kHz: 3600000 becomes 3600000000 Hz.
  return ok && khz > 0 ? static_cast<uint64_t>(khz) * 1000 : 0;
}

uint64_t cpuFrequencyMinHz() {
  bool ok = false;
  const int64_t khz = readLong("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", &ok);
  return ok && khz > 0 ? static_cast<uint64_t>(khz) * 1000 : 0;
}

int apicId() {
  CpuidRegisters leaf1;
  // Bit 9 of EDX in leaf 1 reports an APIC on the chip; without it the id is not used.
  if (!cpuid(1, 0, leaf1) || !(leaf1.edx & (1u << 9))) return -1;
  // The id is the top byte of EBX, so 0 to 255: 0x05100800 gives 5. It belongs to the CPU the
  // thread is on at this moment and may differ on the next call.
  return static_cast<int>(leaf1.ebx >> 24);
}

void timeIncrementRun(uint64_t* increments, uint64_t* nanos) {
  // 49 passes of 1024 make 50176 increments, the value returned in `increments`.
  constexpr int kPasses = 49;
  constexpr int kPerPass = 1024;
  timespec start, end;
  uint64_t counter = 0;
#if defined(__x86_64__) || defined(__i386__)
  // Lets earlier memory accesses and instructions finish first, so that their cost does not fall
  // into the timed run.
  __asm__ __volatile__("mfence\n\tlfence" ::: "memory");
#endif
  clock_gettime(CLOCK_MONOTONIC_RAW, &start);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int i = 0; i < kPerPass; ++i) {
      // Each increment depends on the one before and cannot be folded.
      __asm__ __volatile__("add $1, %0" : "+r"(counter));
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  // Holds the second clock reading back until the increments are done; otherwise the processor
  // could read the clock early.
  __asm__ __volatile__("mfence\n\tlfence" ::: "memory");
#endif
  clock_gettime(CLOCK_MONOTONIC_RAW, &end);
  *increments = counter;
  const int64_t elapsed =
      (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  *nanos = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

std::string kernelName() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::string kernelRelease() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::string machineArchitecture() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string osReleaseField(const char* key, const char* path) {
  std::vector<std::string> lines;
  if (!readLines(path, &lines)) return {};
  const size_t keyLength = std::strlen(key);
  for (const auto& line : lines) {
    // With the '=' required right after the key, VERSION does not match a VERSION_ID line. The
    // first matching line decides.
    if (line.compare(0, keyLength, key) != 0 || line.size() <= keyLength || line[keyLength] != '=')
      continue;
    std::string value = trim(line.substr(keyLength + 1));
    // One pair of equal quotes is removed, so "12" in quotes becomes 12. The size check keeps a
    // lone quote from serving as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string readSysfsText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  return trim(line);
}

int batteryLevelPercent(const std::string& root) {
  DIR* dir = opendir(root.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  // readdir promises no order; sorting makes BAT0 come before BAT1 on every call.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string base = root + "/" + name + "/";
    if (readSysfsText(base + "type") != "Battery") continue;
    // A battery may publish charge or energy files. The unit cancels out in the ratio: 30 now of
    // 40 full gives 75, with any fraction dropped.
    for (const char* kind : {"charge", "energy"}) {
      bool okNow = false, okFull = false;
      const int64_t now = readLong(base + kind + "_now", &okNow);
      const int64_t full = readLong(base + kind + "_full", &okFull);
      if (okNow && okFull && full > 0) return static_cast<int>(now * 100 / full);
    }
    // Used when neither pair is complete. Without a capacity either, the next battery is tried.
    bool ok = false;
    const int64_t capacity = readLong(base + "capacity", &ok);
    if (ok) return static_cast<int>(capacity);
  }
  return 0;
}

int thermalPressure(const std::string& root) {
  DIR* dir = opendir(root.c_str());
  if (!dir) return 0;
  std::vector<std::string> zones;
  while (dirent* entry = readdir(dir))
    if (std::strncmp(entry->d_name, "thermal_zone", 12) == 0) zones.push_back(entry->d_name);
  closedir(dir);
  // The highest level over all zones and trips wins; nothing below lowers it.
  int pressure = 0;
  for (const auto& zone : zones) {
    const std::string base = root + "/" + zone + "/";
    bool ok = false;
    const int64_t temp = readLong(base + "temp", &ok);
    if (!ok) continue;
    // A readable temperature alone makes the pressure 1, even in a zone without trip points.
    pressure = std::max(pressure, 1);
    for (int trip = 0; trip < 32; ++trip) {
      const std::string prefix = base + "trip_point_" + std::to_string(trip) + "_";
      const std::string type = readSysfsText(prefix + "type");
      // Trip points are taken as numbered from 0 without gaps, so the first missing type ends the
      // zone's list.
      if (type.empty()) break;
      bool tripOk = false;
      const int64_t limit = readLong(prefix + "temp", &tripOk);
      // A trip counts as reached when the temperature equals it. At 96000, a passive trip at 95000
      // gives 2 while a critical one at 105000 is passed over. Limits of 0 or less are ignored,
      // and so are types not named below.
      if (!tripOk || limit <= 0 || temp < limit) continue;
      if (type == "critical")
        pressure = std::max(pressure, 4);
      else if (type == "hot")
        pressure = std::max(pressure, 3);
      else if (type == "passive")
        pressure = std::max(pressure, 2);
    }
  }
  return pressure;
}

int countOpenDescriptors(int limit) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  // The open directory has a descriptor of its own, which the listing shows and the count must
  // leave out.
  const int own = dirfd(dir);
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (!isNumber(entry->d_name)) continue;
    if (std::atoi(entry->d_name) == own) continue;
    // Stopping here spares a process with many descriptors the full walk; a result equal to
    // `limit` means at least that many.
    if (++count >= limit) break;
  }
  closedir(dir);
  return count;
}

int64_t descriptorLimit() { return sysconf(_SC_OPEN_MAX); }

bool getDescriptorLimits(uint64_t* soft, uint64_t* hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  *soft = limit.rlim_cur;
  *hard = limit.rlim_max;
  return true;
}

bool setDescriptorSoftLimit(uint64_t soft) {
  rlimit limit{};
  // Read first so that setrlimit gets the hard limit back unchanged. A soft limit above the hard
  // one makes it fail with EINVAL.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace ZVT::platform
