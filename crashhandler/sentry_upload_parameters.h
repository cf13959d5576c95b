// Sentry's own upload fields, computed from a crash report's annotations, and
// the memory-cage extension that tells which cage region a fault hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/crash_upload_parameters.h"

namespace ZVT {

// Replaces `*output` with the Sentry fields of a report whose annotations are
// `parameters`: "sentry[environment]", "sentry[tags][<name>]" for every
// annotation that is not excluded, "sentry" (the feature-flag context as
// compact JSON, only with at least one entry), "sentry[release]",
// "sentry[dist]" and "sentry[user][id]". True in every case: when the fields
// cannot be built, `*output` is left empty, so that the report goes to
// Sentry without text fields rather than with its raw annotations. False
// only for a null `output`.
bool buildSentryUploadParameters(const crashpad::CrashUploadParameters& parameters,
                                 crashpad::CrashUploadParameters* output);

// The environment of a report: "production", "development", the test-site
// word, or "unknown".
std::string sentryEnvironment(const crashpad::CrashUploadParameters& parameters);

// The test-site word of `baseUrl`'s host ("test" for www.test1.zorvat.com),
// or nothing when the host is not a numbered test site.
std::optional<std::string> testSiteEnvironment(std::string_view baseUrl);

// One entry of the feature-flag context: a rollout flag or an enrolment
// (boolean result) or a single-variant experiment (its variant as text).
struct SentryFlagEntry {
  std::string flag;
  bool isText = false;
  bool result = false;
  std::string text;
  bool operator==(const SentryFlagEntry&) const = default;
};

// The flag context's entries (at most 100), in their order; empty when both
// switches are off.
std::vector<SentryFlagEntry> sentryFlagEntries(const crashpad::CrashUploadParameters& parameters);

// --- Memory cages ------------------------------------------------------------

struct MemoryCageRange {
  uint64_t start = 0;
  uint64_t size = 0;
  bool operator==(const MemoryCageRange&) const = default;
};

// Parses "TiskaMemoryCageRanges": ranges "%016llx:%016llx" (start, size;
// exactly 16 lower-case hexadecimal digits each) separated by ","; the empty
// text is the empty list. Nothing when any range is malformed, has size 0,
// ends above 0xFFFFFFFEFFFFFFFF or does not start above the previous one.
std::optional<std::vector<MemoryCageRange>> parseMemoryCageRanges(std::string_view text);

// The region of the first range that `address` hits: 1 "cage", 2
// "lower_runway" (the 4 GiB below the start), 3 "upper_runway" (the 4 GiB
// above the end), with the offset into that region.
struct MemoryCageHit {
  int region = 0;
  const char* regionName = "";
  uint64_t offset = 0;
};
std::optional<MemoryCageHit> findMemoryCageHit(const std::vector<MemoryCageRange>& ranges,
                                               uint64_t address);

// The extension: for a fault in or beside a memory cage, sets
// "TiskaMemoryCageProtectedMemoryAccess" ("True" for the cage, "False" for a
// runway), "TiskaMemoryCageFaultRegion" and "TiskaMemoryCageFaultOffsetBytes"
// (decimal). Nothing without a fault address or a valid range list.
void memoryCageCrashExtension(const CrashReport::ICrashSnapshot& view,
                              CrashReport::CrashFieldSetter setter, void* context);

}  // namespace ZVT
