// Test support: a real image file on a loop device with a file system made
// on it and mounted, as a disk image a user opened; a small tmpfs that
// fills exactly; and the system's tools that set them up.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/file_open.h"
#include "platform/process/program_test_util.h"

namespace ZVT::platform::testing {

// The first of the system's tools found: on PATH, then in the
// administrator's folders, which a test's PATH may leave out. Empty when
// none is there.
inline std::string findSystemTool(const std::string& name) {
  const std::string onPath = detail::findProgram(name);
  if (onPath.find('/') != std::string::npos) return onPath;
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string candidate = std::string(folder) + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a system tool within `boundMs`; whether it succeeded. The first
// failure is noted in `*why`, for a test to be skipped with.
inline bool runNoting(const std::vector<std::string>& argv, int boundMs, std::string* why) {
  const ProgramResult result = runProgram(argv, "", boundMs);
  if (result.exitCode != 0 && why->empty())
    *why = argv[0] + " failed: " + result.output + result.errors;
  return result.exitCode == 0;
}

// An image file in `folder`, attached to a loop device, with a file system
// made on it and mounted on a folder beside it; unmounted and detached when
// it goes. Root only: skipReason() says why it could not be made.
class LoopImage {
 public:
  struct Options {
    uint64_t bytes = 4 << 20;
    std::string imageName = "image.img";
    std::string mountName = "volume";
    std::string fsType = "ext4";
  };

  LoopImage(const std::string& folder, const Options& options) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      skip_ = "loop devices and mounts need root";
      return;
    }
    std::error_code ec;
    if (!fs::exists("/dev/loop-control", ec)) {
      skip_ = "no loop devices (/dev/loop-control)";
      return;
    }
    const std::string mkfs = findSystemTool("mkfs." + options.fsType);
    losetup_ = findSystemTool("losetup");
    umount_ = findSystemTool("umount");
    const std::string mount = findSystemTool("mount");
    for (const std::string& tool : {mkfs, losetup_, umount_, mount}) {
      if (tool.empty()) {
        skip_ = "mkfs." + options.fsType + ", losetup, mount or umount is missing";
        return;
      }
    }
    if (makePrivateFolders(folder) != 0) {
      skip_ = "cannot make " + folder;
      return;
    }
    // Canonical: the kernel names the loop device's backing file so.
    const std::string base = fs::canonical(folder, ec).string();
    image_ = base + "/" + options.imageName;
    mountPoint_ = base + "/" + options.mountName;
    if (ScopedFd made = openOwnerOnly(image_.c_str(), CreateMode::kTruncate); !made) {
      skip_ = "cannot make " + image_;
      return;
    }
    fs::resize_file(image_, options.bytes, ec);
    if (!ec) fs::create_directories(mountPoint_, ec);
    if (ec) {
      skip_ = "cannot size " + image_ + " or make " + mountPoint_ + ": " + ec.message();
      return;
    }
    if (!run({mkfs, "-q", "-F", image_})) return;
    const ProgramResult attached = runProgram({losetup_, "-f", "--show", image_}, "", 30000);
    if (attached.exitCode != 0) {
      skip_ = "no loop device could be set up: " + attached.errors;
      return;
    }
    device_ = attached.output.substr(0, attached.output.find('\n'));
    if (!run({mount, device_, mountPoint_})) return;
    mounted_ = true;
  }
  ~LoopImage() {
    if (mounted_ && !run({umount_, mountPoint_})) run({umount_, "-l", mountPoint_});
    if (!device_.empty()) run({losetup_, "-d", device_});
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return skip_; }
  const std::string& imagePath() const { return image_; }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& device() const { return device_; }

 private:
  bool run(const std::vector<std::string>& argv) { return runNoting(argv, 60000, &skip_); }

  std::string losetup_;
  std::string umount_;
  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string skip_;
  bool mounted_ = false;
};

// A tmpfs of `bytes` mounted on `folder` (made), unmounted when it goes: a
// volume that fills exactly, every write failing once its pages are taken.
// Root only: skipReason() says why it could not be mounted.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& folder, uint64_t bytes) : folder_(folder) {
    const std::string mount = findSystemTool("mount");
    umount_ = findSystemTool("umount");
    if (effectiveUserId() != 0) {
      skip_ = "mounting needs root";
    } else if (mount.empty() || umount_.empty()) {
      skip_ = "mount or umount is missing";
    } else if (makePrivateFolder(folder.c_str()) != 0) {
      skip_ = "cannot make " + folder;
    } else {
      mounted_ = runNoting({mount, "-t", "tmpfs", "-o",
                            "size=" + std::to_string(bytes) + ",mode=0700", "tmpfs", folder},
                           30000, &skip_);
    }
  }
  ~SmallTmpfs() {
    if (mounted_ && !runNoting({umount_, folder_}, 30000, &skip_))
      runNoting({umount_, "-l", folder_}, 30000, &skip_);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& skipReason() const { return skip_; }

 private:
  std::string folder_;
  std::string umount_;
  std::string skip_;
  bool mounted_ = false;
};

}  // namespace ZVT::platform::testing
