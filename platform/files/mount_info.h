// The kernel's mount table as a process sees it (/proc/PID/mountinfo), for
// finding the file system a file lives on and, for a loop device, the image
// file behind it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZVT::platform {

// One mount: where it is, which folder of its file system appears there
// (root), what was mounted (source: a device, an image's loop device, or a
// name such as "tmpfs"; may be empty) and the file system's type. The texts
// have the kernel's octal escapes (\040 for a space and so on) decoded.
struct MountEntry {
  std::string mountPoint;
  std::string root;
  std::string source;
  std::string fsType;
};

// The lines of a mountinfo text (man 5 proc), in their order: the optional
// fields before " - " are skipped; a malformed line (too few fields, ids
// that are not numbers, no separator, a mount point that is not absolute)
// is skipped. The root need not be absolute: a namespace file's mount
// names its namespace ("net:[4026531840]"). Never throws, never reads
// beyond `text`.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Reads and parses the file; false (errno set) when it cannot be read.
bool readMountInfo(std::vector<MountEntry>* out, const char* path = "/proc/self/mountinfo");

// The mount whose mount point is the absolute `path` itself or its deepest
// ancestor folder, compared by whole components ("/mnt/a" does not hold
// "/mnt/ab"; repeated and trailing slashes and "." are ignored); of equal
// mount points the later entry wins (the newer mount shadows the older).
// None when nothing matches, and for a relative path or one with a ".."
// component, which only a resolved path can answer (pass a realpath).
std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& entries,
                                       const std::string& path);

// For a source "/dev/loopN" (N digits only): the image file behind that
// loop device, from <sysRoot>/block/loopN/loop/backing_file, its final line
// feed removed (the kernel adds " (deleted)" when the file was removed).
// Empty for any other source, a device without a backing file, or when
// unreadable.
std::string loopBackingFile(const std::string& source, const std::string& sysRoot = "/sys");

}  // namespace ZVT::platform
