// A crashed client's annotations (memory-cage ranges, rollout and enrolment
// lists, the base URL and any other key) through the Sentry upload fields and
// the memory-cage extension, with the promises they make.
//
// Input layout (FuzzedDataProvider): from the end, the fault address (8
// bytes, little-endian) and whether there is one (1 byte), then one key pick
// per annotation; from the front, the memory-cage text and then each
// annotation's key (for a pick of 204 or more) and value, each string ended
// by a backslash and one other byte. The seeds in
// corpus/sentry_parameters_fuzz/ follow it: cage lists valid and invalid
// (sizes whose start + size would wrap among them), an environment with its
// overrides, a flag context and a user id.
#include <fuzzer/FuzzedDataProvider.h>
#include <rapidjson/document.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "crashhandler/crashpad_callback.h"
#include "crashhandler/sentry_upload_parameters.h"

namespace {

// Names the broken promise before stopping.
void checkAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "sentry_parameters_fuzz: check on line %d failed\n", line);
  std::abort();
}
#define check(condition) checkAt((condition), __LINE__)

constexpr const char* kKeys[] = {
    "SentryEnvironment",
    "SentryEnvironmentOverridesEnabled",
    "PlaceId",
    "BaseUrl",
    "SentryRolloutFlagsAsFeatureFlagsEnabled",
    "RolloutFlagsInControl",
    "RolloutFlagsInVariant",
    "SentryQmrEnrollmentsAsFeatureFlagsEnabled",
    "QmrEnrolledExperiments",
    "SentryUserIdAsUserContextEnabled",
    "ZorvatProduct",
    "UserId",
    "user_id",
    "AppVersion",
    "ZorvatChannel",
    "Token",
    "HttpProxy",
};

class FuzzView final : public ZVT::CrashReport::ICrashSnapshot {
 public:
  FuzzView(std::optional<uint64_t> address, std::optional<std::string> ranges)
      : address_(address), ranges_(std::move(ranges)) {}
  std::optional<uint64_t> faultAddress() const override { return address_; }
  std::optional<std::string> findStringAnnotation(std::string_view name) const override {
    if (name != "TiskaMemoryCageRanges") return std::nullopt;
    return ranges_;
  }

 private:
  std::optional<uint64_t> address_;
  std::optional<std::string> ranges_;
};

struct Fields {
  std::vector<std::pair<std::string, std::string>> set;
};

void collect(void* context, std::string_view key, std::string_view value) {
  static_cast<Fields*>(context)->set.emplace_back(std::string(key), std::string(value));
}

void checkSentryFields(const crashpad::CrashUploadParameters& annotations) {
  crashpad::CrashUploadParameters out;
  check(ZVT::buildSentryUploadParameters(annotations, &out));
  const std::string& environment = out.at("sentry[environment]");
  check(environment == "unknown" || environment == "production" || environment == "development" ||
        environment == "test");
  check(out.count("sentry[tags][Token]") == 0 && out.count("sentry[tags][HttpProxy]") == 0);

  const std::vector<ZVT::SentryFlagEntry> entries = ZVT::sentryFlagEntries(annotations);
  check(entries.size() <= 100);
  const auto json = out.find("sentry");
  check((json != out.end()) == !entries.empty());
  if (json != out.end()) {
    rapidjson::Document document;
    document.Parse(json->second.data(), json->second.size());
    check(!document.HasParseError());
    const rapidjson::Value& values = document["contexts"]["flags"]["values"];
    check(values.IsArray() && values.Size() == entries.size());
    for (rapidjson::SizeType i = 0; i < values.Size(); ++i) {
      const ZVT::SentryFlagEntry& entry = entries[i];
      const rapidjson::Value& name = values[i]["flag"];
      check(std::string(name.GetString(), name.GetStringLength()) == entry.flag);
      check(entry.isText ? values[i]["result"].IsString() : values[i]["result"].IsBool());
    }
  }
}

void checkMemoryCage(const std::string& text, uint64_t address, bool hasAddress) {
  const std::optional<std::vector<ZVT::MemoryCageRange>> ranges = ZVT::parseMemoryCageRanges(text);
  if (ranges) {
    // A valid list is exactly the canonical text of its ranges.
    std::string again;
    for (const ZVT::MemoryCageRange& range : *ranges) {
      check(range.size != 0 && range.start + range.size >= range.start &&
            range.start + range.size <= 0xFFFFFFFEFFFFFFFFull);
      char piece[40];
      std::snprintf(piece, sizeof(piece), "%016" PRIx64 ":%016" PRIx64, range.start, range.size);
      if (!again.empty()) again += ',';
      again += piece;
    }
    check(again == text);
    for (size_t i = 1; i < ranges->size(); ++i) check((*ranges)[i].start > (*ranges)[i - 1].start);

    if (const std::optional<ZVT::MemoryCageHit> hit = ZVT::findMemoryCageHit(*ranges, address)) {
      check(hit->offset < (uint64_t{1} << 32) || hit->region == 1);
      bool consistent = false;
      for (const ZVT::MemoryCageRange& range : *ranges) {
        if (hit->region == 1)
          consistent |= address == range.start + hit->offset && hit->offset < range.size;
        if (hit->region == 3) consistent |= address == range.start + range.size + hit->offset;
        if (hit->region == 2)
          consistent |= address + ((uint64_t{1} << 32) - hit->offset) == range.start;
      }
      check(consistent);
    }
  }

  Fields fields;
  const FuzzView view(hasAddress ? std::optional<uint64_t>(address) : std::nullopt, text);
  ZVT::memoryCageCrashExtension(view, &collect, &fields);
  check(fields.set.empty() || fields.set.size() == 3);
  if (!fields.set.empty()) {
    check(ranges.has_value() && hasAddress);
    check(fields.set[0].first == "TiskaMemoryCageProtectedMemoryAccess");
    check(fields.set[1].first == "TiskaMemoryCageFaultRegion");
    check((fields.set[0].second == "True") == (fields.set[1].second == "cage"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint64_t address = input.ConsumeIntegral<uint64_t>();
  const bool hasAddress = input.ConsumeBool();
  const std::string cageText = input.ConsumeRandomLengthString(512);
  checkMemoryCage(cageText, address, hasAddress);

  crashpad::CrashUploadParameters annotations;
  while (input.remaining_bytes() > 0) {
    const uint8_t pick = input.ConsumeIntegral<uint8_t>();
    std::string key = pick < std::size(kKeys) * 12 ? std::string(kKeys[pick % std::size(kKeys)])
                                                   : input.ConsumeRandomLengthString(32);
    std::string value = input.ConsumeRandomLengthString(4200);
    // The switches are worth reaching often.
    if (key.rfind("Sentry", 0) == 0 && key != "SentryEnvironment" && (pick & 1)) value = "True";
    annotations[std::move(key)] = std::move(value);
  }
  checkSentryFields(annotations);
  if (const auto url = annotations.find("BaseUrl"); url != annotations.end()) {
    if (const std::optional<std::string> word = ZVT::testSiteEnvironment(url->second))
      check(*word == "test" && url->second.find("zorvat.com") != std::string::npos);
  }
  return 0;
}
