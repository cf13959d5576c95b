// Test support for the window toolkit: an X server of the test's own
// (Xvfb on a free display number, which it picks itself), screenshots of a
// window read from xwd's dump, and the pointer and keys driven by xdotool.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::gui::testing {

namespace pt = ZVT::platform::testing;

// Xvfb on the first free display, 800x600 at 24 bits, no TCP; DISPLAY
// points at it for the object's life. It listens on the abstract socket
// alone and keeps no lock file (the display is free when that socket
// binds), so that it leaves nothing under /tmp, not even when it is killed
// with the test program. It never resets: by default an X server resets
// when its last client leaves and closes every connection still being set
// up, so a program opening the display just as a poll of xdotool ended
// found no display. The display it replaced comes back when it goes.
class Xvfb {
 public:
  Xvfb() {
    pt::Pipe pipe = pt::makePipe();
    if (!pipe.read) return;
    pt::ChildOptions options;
    options.keepFds = {pipe.write.get()};
    options.killWithParent = true;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.stdoutFd = devnull;
    options.stderrFd = devnull;
    pid_ = pt::startProcess(
        {"Xvfb", "-displayfd", std::to_string(pipe.write.get()), "-screen", "0", "800x600x24",
         "-nolisten", "tcp", "-nolisten", "unix", "-nolock", "-noreset"},
        options);
    if (devnull >= 0) ::close(devnull);
    pipe.write.reset();
    if (pid_ < 0) return;
    // Xvfb writes the number once it listens.
    std::string number = pt::readLineWithin(pipe.read.get(), 10000);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return;
    display_ = ":" + number;
    previousDisplay_ = saved("DISPLAY");
    previousWayland_ = saved("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      pt::waitChild(pid_, 5000);
    }
    if (running()) {
      restore("DISPLAY", previousDisplay_);
      restore("WAYLAND_DISPLAY", previousWayland_);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  int pid_ = -1;
  std::string display_;
  std::optional<std::string> previousDisplay_;
  std::optional<std::string> previousWayland_;
};

struct Pixel {
  int red = -1;
  int green = -1;
  int blue = -1;
  bool operator==(const Pixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.red << ", " << p.green << ", " << p.blue << ")";
}

// A window's picture from xwd's dump (ZPixmap, 24 or 32 bits a pixel).
class Screenshot {
 public:
  // Of the window `xid` on the current DISPLAY; empty when xwd fails.
  static Screenshot ofWindow(unsigned long xid) {
    Screenshot shot;
    const pt::ProgramResult result =
        pt::runProgram({"xwd", "-silent", "-id", std::to_string(xid)}, "", 10000);
    if (result.exitCode == 0) shot.parse(result.output);
    return shot;
  }

  bool valid() const { return width_ > 0; }
  int width() const { return width_; }
  int height() const { return height_; }

  Pixel at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const size_t offset = data_ + static_cast<size_t>(y) * bytesPerLine_ +
                          static_cast<size_t>(x) * (bitsPerPixel_ / 8);
    uint32_t value = 0;
    const int bytes = bitsPerPixel_ / 8;
    for (int i = 0; i < bytes; ++i) {
      const uint32_t byte = static_cast<unsigned char>(bytes_[offset + i]);
      value |= littleEndian_ ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
    }
    return Pixel{component(value, redMask_), component(value, greenMask_),
                 component(value, blueMask_)};
  }

 private:
  static int component(uint32_t value, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    return static_cast<int>((value & mask) >> shift);
  }

  uint32_t field(int index) const {
    const size_t at = static_cast<size_t>(index) * 4;
    if (bytes_.size() < at + 4) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return v;
  }

  void parse(std::string bytes) {
    bytes_ = std::move(bytes);
    const uint32_t headerSize = field(0);
    if (field(1) != 7 || field(2) != 2) return;  // version 7, ZPixmap
    bitsPerPixel_ = static_cast<int>(field(11));
    bytesPerLine_ = field(12);
    littleEndian_ = field(7) == 0;
    redMask_ = field(14);
    greenMask_ = field(15);
    blueMask_ = field(16);
    const uint32_t colors = field(19);
    data_ = headerSize + static_cast<size_t>(colors) * 12;
    const int width = static_cast<int>(field(4));
    const int height = static_cast<int>(field(5));
    if ((bitsPerPixel_ != 24 && bitsPerPixel_ != 32) ||
        bytes_.size() < data_ + static_cast<size_t>(height) * bytesPerLine_)
      return;
    width_ = width;
    height_ = height;
  }

  std::string bytes_;
  size_t data_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 0;
  uint32_t bytesPerLine_ = 0;
  bool littleEndian_ = true;
  uint32_t redMask_ = 0, greenMask_ = 0, blueMask_ = 0;
};

// Runs xdotool with `args` on the current DISPLAY; true when it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return pt::runProgram(argv, "", 10000).exitCode == 0;
}

// A solid PNG of `width` by `height` in the colour "#rrggbb", made by
// ImageMagick.
inline bool makeSolidPng(const std::string& path, const std::string& color, int width, int height) {
  return pt::runProgram({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                         "xc:" + color, "PNG24:" + path})
             .exitCode == 0;
}

// How far the `width` by `height` picture at (x, y) of `shot` is from the
// PNG at `path` laid over `background` (as ImageMagick composes it): the
// largest difference of one colour component, 256 when the PNG cannot be
// read or the place lies outside the shot.
inline int differenceFromPng(const Screenshot& shot, int x, int y, const std::string& path,
                             const Pixel& background) {
  const std::string color = "rgb(" + std::to_string(background.red) + "," +
                            std::to_string(background.green) + "," +
                            std::to_string(background.blue) + ")";
  const pt::ProgramResult size = pt::runProgram({"identify", "-format", "%w %h", path}, "", 10000);
  int width = 0;
  int height = 0;
  if (size.exitCode != 0 || std::sscanf(size.output.c_str(), "%d %d", &width, &height) != 2 ||
      width <= 0 || height <= 0)
    return 256;
  const pt::ProgramResult flat = pt::runProgram(
      {"convert", path, "-background", color, "-flatten", "-depth", "8", "rgb:-"}, "", 10000);
  if (flat.exitCode != 0 || flat.output.size() != static_cast<size_t>(width) * height * 3)
    return 256;
  int largest = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const Pixel shown = shot.at(x + column, y + row);
      if (shown.red < 0) return 256;
      const size_t at = (static_cast<size_t>(row) * width + column) * 3;
      const int expected[3] = {static_cast<unsigned char>(flat.output[at]),
                               static_cast<unsigned char>(flat.output[at + 1]),
                               static_cast<unsigned char>(flat.output[at + 2])};
      const int got[3] = {shown.red, shown.green, shown.blue};
      for (int i = 0; i < 3; ++i) largest = std::max(largest, std::abs(got[i] - expected[i]));
    }
  }
  return largest;
}

}  // namespace ZVT::gui::testing
