// ZVT::ScopeExit: a scope guard that owns a callable with no arguments.
//
// When the guard goes (normal exit, or an exception passing), it calls the
// callable if it still holds one and then destroys it. `dismiss` destroys
// the callable at once; nothing is called afterwards. Guards of one scope
// run in the reverse order of their construction, as destructors do.
//
// The guard's destructor is noexcept: a callable that throws while the
// guard runs ends the process through std::terminate, since an exception
// from a destructor during unwinding could not be handled anyway.
#pragma once

#include <type_traits>
#include <utility>

#include "base/runtime/unique_function.h"

namespace ZVT {

class ScopeExit {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ScopeExit> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  explicit ScopeExit(F&& callable) : callable_(std::forward<F>(callable)) {}

  // Takes over the other guard's callable; the other guard calls nothing.
  ScopeExit(ScopeExit&& other) noexcept : callable_(std::move(other.callable_)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  ~ScopeExit() {
    if (callable_) callable_();
    callable_.reset();
  }

  // Destroys the callable now; the guard will call nothing.
  void dismiss() noexcept { callable_.reset(); }
  // Whether the guard still holds a callable.
  bool armed() const noexcept { return static_cast<bool>(callable_); }

 private:
  unique_function<void()> callable_;
};

}  // namespace ZVT
