// Stats: a measured quantity under a name with fields (backend 8), holding
// nothing, one value, or a dense histogram of samples with their sum.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/flags/telemetry_factory.h"
#include "base/runtime/arena.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"

namespace ZVT::Telemetry {

class ZorvatTelemetryStat : public ZorvatTelemetryCommon,
                            public FieldsContainer,
                            public virtual IZorvatTelemetryStat {
 public:
  // Count i holds the samples of bucket index i - kBucketOffset.
  static constexpr int kBucketCount = 545;
  static constexpr int kBucketOffset = 272;

  enum ValueKind : int32_t { kNoValue = 0, kSingleValue = 1, kHistogram = 2 };

  explicit ZorvatTelemetryStat(const StatConfig& config);
  // A copy owns its own counts.
  ZorvatTelemetryStat(const ZorvatTelemetryStat& other);
  ZorvatTelemetryStat& operator=(const ZorvatTelemetryStat& other);
  ~ZorvatTelemetryStat() override;

  // No value yet or one value: `x` becomes the value. On a histogram it is
  // logged and changes nothing, so the value stays the sum of the samples.
  // A NaN is logged and ignored.
  void setValue(double x) override;
  // The first sample is held as a single value; the second starts the
  // histogram. A NaN is logged and ignored.
  void addSample(double x);

  void setName(std::string_view name) override;
  // Hands a copy carrying this send's application fields to the router. The
  // callback is called once: by the router, with 1 when telemetry is
  // disabled, with 2 for a stat without a value.
  void send(TelemetryCompletion callback) override;
  void send() override { send(TelemetryCompletion()); }

  ValueKind getValueKind() const { return valueKind; }
  // The single value, or the sum of the samples.
  double getValue() const { return value; }
  // kBucketCount counts in kind 2, null otherwise.
  const int32_t* getBucketCounts() const { return bucketCounts; }

 private:
  void startCounts();
  void freeCounts();

  double value = 0;
  int32_t* bucketCounts = nullptr;
  TVQ::Arena* bucketArena = nullptr;
  ValueKind valueKind = kNoValue;
};

}  // namespace ZVT::Telemetry
