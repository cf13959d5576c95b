// Owned file descriptors and the retry of interrupted system calls.
#pragma once

#include <cerrno>
#include <utility>

namespace ZVT::platform {

// Owns one file descriptor: closes it exactly once, when the owner is
// destroyed or given another. Move-only; a moved-from owner holds none (-1).
class ScopedFd {
 public:
  ScopedFd() noexcept = default;
  explicit ScopedFd(int fd) noexcept : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  // The descriptor, or -1; the owner keeps it.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; the owner then holds none.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead. errno is
  // kept as it was, so a caller may reset after a failed call and still
  // report that call's error.
  void reset(int fd = -1) noexcept;

  // Closes now and says how that went: 0, or -1 with errno set (a close
  // that reports EIO means written data may be lost). The descriptor is
  // gone either way; it is never closed twice, not even after EINTR.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// A second descriptor for the open file `fd` describes (it shares the
// file offset), closed on exec; empty, with errno set, on failure.
ScopedFd duplicateFd(int fd) noexcept;

// Calls `call` again for as long as it fails with EINTR (returns -1 with
// errno EINTR); returns its first other result. Not for close(), whose
// descriptor is gone even when it reports EINTR.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace ZVT::platform
