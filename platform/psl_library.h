// libpsl, loaded the first time a cookie's domain is checked against the
// public-suffix list rather than at start: the crash handler links the
// network layer but rarely sees a cookie, and its start-up maps only what
// it needs. The program is never linked against the library; only its
// header is needed to build.
//
// The list is Debian's (the publicsuffix package), read once by
// psl_latest(NULL) and kept for the rest of the process; lookups only read
// it, so any thread may ask at any time.
#pragma once

#include <libpsl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ZVT::platform {

// The entry points of the library that this system calls, with libpsl's
// own signatures.
struct PslLibrary {
  psl_ctx_t* (*latest)(const char* fileName);
  int (*is_public_suffix)(const psl_ctx_t* psl, const char* domain);
  void (*free)(psl_ctx_t* psl);
  const char* (*get_version)();
};

// Loads `soname` (kept loaded for the rest of the process) and looks up
// every entry: the table, or null with the reason in `error`. The
// process's own list is publicSuffixList's.
std::unique_ptr<const PslLibrary> loadPslLibrary(const char* soname, std::string* error);

// The process's list: libpsl ("libpsl.so.5") loaded and the list read on
// the first call. Null when either failed; `error`, when given, then gets
// the reason (the same on every call).
const psl_ctx_t* publicSuffixList(std::string* error = nullptr);

// Whether `domain` (lower case, without a leading '.') is a public suffix
// of the list, such as "com", "co.uk" or "github.io"; nothing when the list
// is not available.
std::optional<bool> isPublicSuffix(std::string_view domain);

}  // namespace ZVT::platform
