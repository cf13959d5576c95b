// Test support: a memory cgroup of the test's own, nested in the one this
// process runs in, with a limit and without swap, removed again at the end.
// Making one needs root and a memory controller the process can reach (a
// v2 group whose controller is enabled for it, or the v1 memory hierarchy
// of a hybrid host); when it cannot be made, skipReason() says why.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/process/cgroup_memory.h"

namespace ZVT::platform::testing {

class ScopedMemoryCgroup {
 public:
  explicit ScopedMemoryCgroup(uint64_t limitBytes) {
    if (::geteuid() != 0) {
      skip_ = "making a memory cgroup needs root";
      return;
    }
    const CgroupMemoryChain chain = findMemoryCgroupChain();
    if (chain.folders.empty()) {
      skip_ = "this process has no memory cgroup to nest one in";
      return;
    }
    version_ = chain.version;
    const std::string folder =
        chain.folders.front() + "/zvt-limit-" + std::to_string(static_cast<long>(::getpid()));
    if (::mkdir(folder.c_str(), 0755) != 0) {
      skip_ = "no memory cgroup can be made under " + chain.folders.front() + ": " +
              std::strerror(errno);
      return;
    }
    folder_ = folder;
    const std::string limit = std::to_string(limitBytes);
    if (version_ == 1) {
      if (!write("memory.limit_in_bytes", limit)) {
        skip_ = "the v1 limit cannot be set in " + folder_;
        return;
      }
      // Swap charged with memory: the limit then holds swap out too.
      if (::access((folder_ + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0 &&
          !write("memory.memsw.limit_in_bytes", limit)) {
        skip_ = "the v1 memory and swap limit cannot be set in " + folder_;
        return;
      }
      write("memory.swappiness", "0");
    } else {
      if (!write("memory.max", limit)) {
        skip_ = "the memory controller is not enabled for " + folder_;
        return;
      }
      write("memory.swap.max", "0");
    }
  }

  ~ScopedMemoryCgroup() {
    if (folder_.empty()) return;
    // A process that left it (or was reaped) may keep the group busy for a
    // moment: bounded retries, 5 s in all.
    for (int i = 0; i < 100 && ::rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++i)
      ::usleep(50'000);
  }

  ScopedMemoryCgroup(const ScopedMemoryCgroup&) = delete;
  ScopedMemoryCgroup& operator=(const ScopedMemoryCgroup&) = delete;

  // Empty when the group is ready.
  const std::string& skipReason() const { return skip_; }
  const std::string& folder() const { return folder_; }
  int version() const { return version_; }

  // Moves the calling process into a group's folder (run by the process
  // itself, the group's folder handed to it).
  static bool joinFolder(const std::string& folder) {
    std::ofstream out(folder + "/cgroup.procs");
    out << static_cast<long>(::getpid());
    out.close();
    return static_cast<bool>(out);
  }

 private:
  bool write(const char* file, const std::string& value) {
    std::ofstream out(folder_ + "/" + file);
    out << value;
    out.close();
    return static_cast<bool>(out);
  }

  std::string skip_;
  std::string folder_;
  int version_ = 0;
};

}  // namespace ZVT::platform::testing
