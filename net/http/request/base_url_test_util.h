// The platform's base URL for the length of a test: the trust, redaction,
// cookie and context-header rules all follow it.
#pragma once

#include <string>

#include "base/runtime/global_state.h"
#include "base/runtime/string_slice.h"

namespace ZVT::Http::testing {

inline constexpr char kTestBaseUrl[] = "https://www.zorvat.com";

class ScopedBaseUrl {
 public:
  explicit ScopedBaseUrl(StringSlice url = kTestBaseUrl) : saved_(GlobalState::getBaseUrl()) {
    GlobalState::setBaseUrl(url);
  }
  ~ScopedBaseUrl() { GlobalState::setBaseUrl(saved_); }
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

 private:
  std::string saved_;
};

}  // namespace ZVT::Http::testing
