/*
 * Turns a crash report's annotations into the form fields that Sentry reads, and tells whether a
 * faulting address lies in or beside a memory cage. For the form, buildInto gathers the
 * environment, tags, flag context, release, distribution and user id in a fresh map, and
 * buildSentryUploadParameters hands that map over only once it is complete. For the cages,
 * memoryCageCrashExtension parses the range list, looks up the fault address and reports three
 * fields together or none. The two halves share nothing but the string helpers, and the one
 * lasting state is the test-site name, worked out on first use.
 */
#include "crashhandler/sentry_upload_parameters.h"

#include <map>
#include <set>
#include <string>

#include "base/data/json_writer.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/string_slice.h"

namespace ZVT {

namespace {

// A switch is on only when its value is exactly this.
constexpr char kOn[] = "True";

// Rollout flags and experiments share this limit, and the flags are entered first, so experiments
// get only the room that is left.
constexpr size_t kMaxFlagEntries = 100;
// Annotation values are cut at these lengths by the client, so a list of
// exactly that length may end in a cut name.
constexpr size_t kLongAnnotationLength = 4095;
// Only the enrolment list is held against this length; the rollout lists are tested against the
// long one alone.
constexpr size_t kShortAnnotationLength = 255;

// Compared as text, so the same number with one more digit does not match.
constexpr char kPlaceIdForcingDevelopment[] = "6036870533";

// The result points into the map, so it lasts no longer than the entry; null means missing, which
// callers can tell from an empty value.
const std::string* find(const crashpad::CrashUploadParameters& parameters, const char* key) {
  const auto it = parameters.find(key);
  return it != parameters.end() ? &it->second : nullptr;
}

// A missing switch counts as off, and so does "true" or "TRUE".
bool isOn(const crashpad::CrashUploadParameters& parameters, const char* key) {
  const std::string* value = find(parameters, key);
  return value != nullptr && *value == kOn;
}

// The listed names are left out whatever their value, but the enrolment switch only when it is on:
// with "true" it still becomes a tag.
bool isExcludedFromTags(const std::string& key, const std::string& value) {
  static const std::set<std::string, std::less<>> kExcluded = {
      "Token",
      "HttpProxy",
      "SentryEnvironment",
      "SentryEnvironmentOverridesEnabled",
      "SentryRolloutFlagsAsFeatureFlagsEnabled",
      "SentryUserIdAsUserContextEnabled",
  };
  if (kExcluded.count(key) != 0) return true;
  return key == "SentryQmrEnrollmentsAsFeatureFlagsEnabled" && value == kOn;
}

// Callers deal with empty pieces themselves: the flag lists skip them, the cage ranges reject
// them.
std::vector<StringSlice> splitBars(const std::string& text) {
  std::vector<StringSlice> pieces;
  StringSlice(text).splitAt(pieces, '|');
  return pieces;
}

// The test sites' hosts are the numbered environments of the build's host
// table ("www.test1.zorvat.com"): the production domain after the word and
// its number.
struct TestSite {
  // Empty when the host table gives no usable name, and then no address counts as a test site.
  std::string word;
  std::string domain;
};

const TestSite& testSite() {
  static const TestSite site = [] {
    TestSite result;
    result.domain = ServiceUrlDefaults::kProductionBaseDomain + 1;  // without its leading "."
    for (const ServiceUrlDefaults::EnvironmentHost& environment :
         ServiceUrlDefaults::kEnvironmentHosts) {
      if (std::string_view(environment.key) != "1") continue;
      StringSlice host(environment.host);
      host.consumeFront("www.");
      const std::string suffix = "." + result.domain;
      // A host outside the production domain leaves the word empty, which turns test-site
      // recognition off.
      if (!host.endsWith(suffix)) break;
      host = host.substr(0, host.size() - suffix.size());
      // Index of the last character that is not a digit: 3 in "test1", so the word is the first 4
      // characters. A label made of digits alone gives none.
      const uint64_t digits = host.findLastNotOf("0123456789");
      if (digits != StringSlice::npos) result.word = host.substr(0, digits + 1).toString();
    }
    return result;
  }();
  return site;
}

}  // namespace

// Takes the host apart from the left, and each step must succeed: for test23 with a port and path,
// the port and path are cut, "test" is consumed, the 2 digits are dropped, then a dot and exactly
// the production domain must remain.
std::optional<std::string> testSiteEnvironment(std::string_view baseUrl) {
  StringSlice host(baseUrl);
  // The scheme has to go before the host's end is sought, or its own colon would be taken for that
  // end.
  const uint64_t scheme = host.find("://");
  if (scheme != StringSlice::npos) host.dropFront(scheme + 3);
  const uint64_t end = host.findFirstOf(":/?#");
  if (end != StringSlice::npos) host = host.substr(0, end);
  host.consumeFront("www.");

  const TestSite& site = testSite();
  if (site.word.empty() || !host.consumeFront(site.word)) return std::nullopt;
  const uint64_t digits = host.findFirstNotOf("0123456789");
  // Zero means that no number follows the word; no position at all means that nothing follows the
  // number.
  if (digits == 0 || digits == StringSlice::npos) return std::nullopt;
  host.dropFront(digits);
  // Compared as a whole, so a host that merely begins with the production domain is refused.
  if (!host.consumeFront(".") || !(host == StringSlice(site.domain))) return std::nullopt;
  return site.word;
}

// Only the two exact words are accepted as the base value, anything else stays "unknown". With
// overrides on, the special place wins over the base URL, and a URL that is no test site leaves
// the base value as it was.
std::string sentryEnvironment(const crashpad::CrashUploadParameters& parameters) {
  std::string environment = "unknown";
  if (const std::string* value = find(parameters, "SentryEnvironment");
      value != nullptr && (*value == "production" || *value == "development"))
    environment = *value;
  if (isOn(parameters, "SentryEnvironmentOverridesEnabled")) {
    const std::string* placeId = find(parameters, "PlaceId");
    if (placeId != nullptr && *placeId == kPlaceIdForcingDevelopment) {
      environment = "development";
    } else if (const std::string* baseUrl = find(parameters, "BaseUrl")) {
      if (std::optional<std::string> word = testSiteEnvironment(*baseUrl))
        environment = std::move(*word);
    }
  }
  return environment;
}

// Both groups are collected in sorted containers first, so the entries come out in name order
// whatever the order of the lists, rollout flags before experiments.
std::vector<SentryFlagEntry> sentryFlagEntries(const crashpad::CrashUploadParameters& parameters) {
  std::vector<SentryFlagEntry> entries;
  const bool rollout = isOn(parameters, "SentryRolloutFlagsAsFeatureFlagsEnabled");
  const bool enrolments = isOn(parameters, "SentryQmrEnrollmentsAsFeatureFlagsEnabled");
  if (!rollout && !enrolments) return entries;

  // Rollout flag states: 0 control, 1 variant, 2 listed in both.
  std::map<std::string, int> flags;
  if (rollout) {
    // A name first seen in control has state 0; meeting it again in variant makes it 2. From 2 it
    // cannot return, since neither 0 nor 1 equals 2, while a repeat within one list changes
    // nothing.
    const auto enter = [&flags](int state, const std::string* list) {
      if (list == nullptr) return;
      std::vector<StringSlice> names = splitBars(*list);
      // A final bar shows that the last name is whole, so a list of 4,095 characters loses its
      // last name only without one.
      if (list->size() == kLongAnnotationLength && list->back() != '|' && !names.empty())
        names.pop_back();
      for (const StringSlice name : names) {
        if (name.empty()) continue;
        const auto [it, inserted] = flags.emplace(name.toString(), state);
        if (!inserted && it->second != state) it->second = 2;
      }
    };
    enter(0, find(parameters, "RolloutFlagsInControl"));
    enter(1, find(parameters, "RolloutFlagsInVariant"));
  }

  std::map<std::string, std::set<std::string>> experiments;
  if (enrolments) {
    if (const std::string* list = find(parameters, "QmrEnrolledExperiments")) {
      std::vector<StringSlice> segments = splitBars(*list);
      // Here the last segment goes at either length, whatever character the list ends in.
      if ((list->size() == kShortAnnotationLength || list->size() == kLongAnnotationLength) &&
          !segments.empty())
        segments.pop_back();
      for (const StringSlice segment : segments) {
        const uint64_t colon = segment.find(':');
        // Both sides of the colon must have text, so "e", ":v" and "e:" are skipped.
        if (colon == StringSlice::npos || colon == 0 || colon + 1 == segment.size()) continue;
        // A second colon, as in "x:y:z", drops the whole segment.
        if (segment.find(':', colon + 1) != StringSlice::npos) continue;
        // The set merges repeats, so "e:x|e:x" still counts as a single variant below.
        experiments[segment.substr(0, colon).toString()].insert(
            segment.substr(colon + 1).toString());
      }
    }
  }

  for (const auto& [name, state] : flags) {
    if (entries.size() >= kMaxFlagEntries) break;
    // Names in both lists are passed over without using up an entry, because the limit counts
    // entries and not names.
    if (state == 2) continue;
    entries.push_back({name, false, state == 1, {}});
  }
  for (const auto& [experiment, variants] : experiments) {
    // A lone variant takes two entries, the text one and the boolean one; several variants take
    // one each.
    const size_t needed = variants.size() == 1 ? 2 : variants.size();
    // An experiment goes in whole or not at all. Going on instead of stopping lets a smaller one
    // fit: at 97 entries four variants would make 101, but a later single variant makes 99.
    if (entries.size() + needed > kMaxFlagEntries) continue;
    if (variants.size() == 1) {
      const std::string& variant = *variants.begin();
      entries.push_back({"qmr." + experiment, true, false, variant});
      entries.push_back({"qmr." + experiment + ":" + variant, false, true, {}});
    } else {
      for (const std::string& variant : variants)
        entries.push_back({"qmr." + experiment + ":" + variant, false, true, {}});
    }
  }
  return entries;
}

namespace {

// The result is written as a string for text entries and as a boolean for the rest. An exception
// raised here is caught in buildSentryUploadParameters.
std::string flagContextJson(const std::vector<SentryFlagEntry>& entries) {
  json::Writer writer;
  writer.startObject().string("contexts").startObject().string("flags").startObject();
  writer.string("values").startArray();
  for (const SentryFlagEntry& entry : entries) {
    writer.startObject().keyValue("flag", entry.flag);
    if (entry.isText)
      writer.keyValue("result", entry.text);
    else
      writer.keyValue("result", entry.result);
    writer.endObject();
  }
  writer.endArray().endObject().endObject().endObject();
  return writer.toString();
}

void buildInto(const crashpad::CrashUploadParameters& parameters,
               crashpad::CrashUploadParameters& result) {
  result.emplace("sentry[environment]", sentryEnvironment(parameters));

  // Annotations that also feed another field, such as the version or the user id, are still sent
  // as tags.
  for (const auto& [key, value] : parameters)
    if (!isExcludedFromTags(key, value)) result.emplace("sentry[tags][" + key + "]", value);

  const std::vector<SentryFlagEntry> entries = sentryFlagEntries(parameters);
  if (!entries.empty()) result.emplace("sentry", flagContextJson(entries));

  // Release and distribution are copied whenever the annotation exists, even when it is empty.
  if (const std::string* release = find(parameters, "AppVersion"))
    result.emplace("sentry[release]", *release);
  if (const std::string* channel = find(parameters, "ZorvatChannel"))
    result.emplace("sentry[dist]", *channel);

  if (isOn(parameters, "SentryUserIdAsUserContextEnabled")) {
    const std::string* product = find(parameters, "ZorvatProduct");
    // The product decides only which key is tried first; the other one remains the fallback.
    const bool vantry = product != nullptr && *product == "ZorvatVantry";
    const char* first = vantry ? "UserId" : "user_id";
    const char* second = vantry ? "user_id" : "UserId";
    for (const char* key : {first, second}) {
      const std::string* id = find(parameters, key);
      // An empty id counts as missing, and with both empty the field is left out.
      if (id != nullptr && !id->empty()) {
        result.emplace("sentry[user][id]", *id);
        break;
      }
    }
  }
}

}  // namespace

bool buildSentryUploadParameters(const crashpad::CrashUploadParameters& parameters,
                                 crashpad::CrashUploadParameters* output) {
  if (output == nullptr) return false;
  try {
    crashpad::CrashUploadParameters result;
    // Built apart from the caller's map, so old entries there never mix with new ones and no
    // half-built form gets out.
    buildInto(parameters, result);
    *output = std::move(result);
    return true;
  } catch (...) {
    // Still handled: a caller that heard "not handled" would send the raw
    // annotations to Sentry instead.
    output->clear();
    return true;
  }
}

// --- Memory cages ------------------------------------------------------------

namespace {

constexpr uint64_t kRunwayBytes = uint64_t{1} << 32;
// Exactly 4 GiB below the largest 64-bit value, so the end of an upper runway still fits in 64
// bits.
constexpr uint64_t kHighestCageEnd = 0xFFFFFFFEFFFFFFFFull;
constexpr size_t kHexDigits = 16;
constexpr size_t kRangeLength = 2 * kHexDigits + 1;

// Exactly 16 digits fill the 64 bits, so the shifts lose nothing. The value means something only
// when the result is true, as a bad digit leaves it partly built.
bool parseHex16(StringSlice text, uint64_t& value) {
  if (text.size() != kHexDigits) return false;
  value = 0;
  for (const char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else
      return false;
    // Each digit moves the earlier ones up by 4 bits: after "1", an "f" gives 16 + 15 = 31.
    value = (value << 4) | digit;
  }
  return true;
}

}  // namespace

// One bad range rejects the whole list, and the caller can tell that from a valid but empty list.
std::optional<std::vector<MemoryCageRange>> parseMemoryCageRanges(std::string_view text) {
  std::vector<MemoryCageRange> ranges;
  if (text.empty()) return ranges;
  std::vector<StringSlice> pieces;
  StringSlice(text).splitAt(pieces, ',');
  for (const StringSlice piece : pieces) {
    // The length is checked first, so reading the character at index 16 stays inside the piece.
    if (piece.size() != kRangeLength || piece[kHexDigits] != ':') return std::nullopt;
    MemoryCageRange range;
    if (!parseHex16(piece.substr(0, kHexDigits), range.start) ||
        !parseHex16(piece.substr(kHexDigits + 1), range.size))
      return std::nullopt;
    // The size is held to the highest end first, so that the subtraction
    // cannot wrap: start + size stays at or below kHighestCageEnd.
    if (range.size == 0 || range.size > kHighestCageEnd ||
        range.start > kHighestCageEnd - range.size)
      return std::nullopt;
    // Equal starts are refused too, so a repeated range rejects the list.
    if (!ranges.empty() && range.start <= ranges.back().start) return std::nullopt;
    ranges.push_back(range);
  }
  return ranges;
}

// For each range the cage is tried first, then the runway above, then the one below. With a start
// of 0x100000000000, an address 16 below it gives offset 4294967296 - 16 = 4294967280.
std::optional<MemoryCageHit> findMemoryCageHit(const std::vector<MemoryCageRange>& ranges,
                                               uint64_t address) {
  for (const MemoryCageRange& range : ranges) {
    // Testing the start first keeps the subtraction from wrapping for lower addresses.
    if (address >= range.start && address - range.start < range.size)
      return MemoryCageHit{1, "cage", address - range.start};
    // Cannot wrap for ranges that passed parseMemoryCageRanges; a list made by hand must keep the
    // same bound.
    const uint64_t end = range.start + range.size;
    if (address >= end && address - end < kRunwayBytes)
      return MemoryCageHit{3, "upper_runway", address - end};
    // The comparison includes the full 4 GiB, as the address just at that distance has offset 0.
    // Above the cage offset 0 is the end itself, so there the limit is excluded; both runways hold
    // the same number of addresses.
    if (address < range.start && range.start - address <= kRunwayBytes)
      return MemoryCageHit{2, "lower_runway", kRunwayBytes - (range.start - address)};
  }
  return std::nullopt;
}

// Every reason to stop is checked before the first setter call, so the three fields appear
// together or not at all.
void memoryCageCrashExtension(const CrashReport::ICrashSnapshot& view,
                              CrashReport::CrashFieldSetter setter, void* context) {
  if (setter == nullptr) return;
  const std::optional<uint64_t> address = view.faultAddress();
  if (!address) return;
  const std::optional<std::string> text = view.findStringAnnotation("TiskaMemoryCageRanges");
  if (!text) return;
  const std::optional<std::vector<MemoryCageRange>> ranges = parseMemoryCageRanges(*text);
  if (!ranges) return;
  const std::optional<MemoryCageHit> hit = findMemoryCageHit(*ranges, *address);
  if (!hit) return;
  setter(context, "TiskaMemoryCageProtectedMemoryAccess", hit->region == 1 ? "True" : "False");
  setter(context, "TiskaMemoryCageFaultRegion", hit->regionName);
  setter(context, "TiskaMemoryCageFaultOffsetBytes", std::to_string(hit->offset));
}

}  // namespace ZVT
