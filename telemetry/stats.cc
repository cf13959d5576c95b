/*
 * Holds a measured quantity in one of three states and hands a copy of it to the router. A stat
 * starts with no value; the first sample or setValue makes it a single value, and the next sample
 * turns it into a histogram, whose counts are allocated only then. From that point value is the
 * sum of the samples and setValue is refused. The counts belong to this object alone, so copying,
 * assigning and destroying all go through startCounts and freeCounts.
 */
#include "telemetry/stats.h"

#include <cmath>
#include <cstring>

#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/v2_events.h"

namespace ZVT::Telemetry {

namespace {

// Allocating, clearing, copying and freeing all use this one size: 545 counts of 4 bytes, 2180 in
// all.
constexpr size_t kCountsBytes = ZorvatTelemetryStat::kBucketCount * sizeof(int32_t);
constexpr size_t kCountsAlignment = alignof(int32_t);

}  // namespace

ZorvatTelemetryStat::ZorvatTelemetryStat(const StatConfig& config)
    : ZorvatTelemetryCommon(config, Stat) {}

ZorvatTelemetryStat::ZorvatTelemetryStat(const ZorvatTelemetryStat& other)
    : IZorvatTelemetryCommon(),
      IFieldsContainer(),
      IZorvatTelemetryStat(),
      ZorvatTelemetryCommon(other),
      FieldsContainer(other),
      value(other.value),
      valueKind(other.valueKind) {
  // The counts pointer starts null by its member default, so a source without counts leaves none
  // here.
  if (other.bucketCounts != nullptr) {
    Memory::CategoryScope category(statCategory());
    startCounts();
    std::memcpy(bucketCounts, other.bucketCounts, kCountsBytes);
  }
}

ZorvatTelemetryStat& ZorvatTelemetryStat::operator=(const ZorvatTelemetryStat& other) {
  // Without this return, freeCounts would release the very counts that are to be copied.
  if (this == &other) return *this;
  Memory::CategoryScope category(statCategory());
  ZorvatTelemetryCommon::operator=(other);
  FieldsContainer::operator=(other);
  value = other.value;
  valueKind = other.valueKind;
  freeCounts();
  if (other.bucketCounts != nullptr) {
    startCounts();
    std::memcpy(bucketCounts, other.bucketCounts, kCountsBytes);
  }
  return *this;
}

ZorvatTelemetryStat::~ZorvatTelemetryStat() { freeCounts(); }

void ZorvatTelemetryStat::startCounts() {
  freeCounts();
  // The arena is remembered so that freeCounts gives the block back to the one it came from.
  bucketArena = TVQ::Arena::getDefaultArena();
  bucketCounts = static_cast<int32_t*>(bucketArena->allocate(kCountsBytes, kCountsAlignment));
  std::memset(bucketCounts, 0, kCountsBytes);
}

void ZorvatTelemetryStat::freeCounts() {
  if (bucketCounts == nullptr) return;
  bucketArena->deallocate(bucketCounts, kCountsBytes, kCountsAlignment);
  bucketCounts = nullptr;
  bucketArena = nullptr;
}

void ZorvatTelemetryStat::setValue(double x) {
  Memory::CategoryScope category(statCategory());
  if (std::isnan(x)) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Error,
             "[FLog::ZorvatTelemetry] Ignoring NaN value for stat ({})", name());
    return;
  }
  if (valueKind == kHistogram) {
    // A value added to the sum alone would leave sum and counts disagreeing.
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Error,
             "[FLog::ZorvatTelemetry] Called setValue when histogram is already bucketing");
    return;
  }
  value = x;
  valueKind = kSingleValue;
}

// Samples 2 and 3 on an empty stat: 2 is held as a single value; 3 starts the counts, enters the
// held 2 in its bucket, then itself, and makes the sum 5.
void ZorvatTelemetryStat::addSample(double x) {
  Memory::CategoryScope category(statCategory());
  if (std::isnan(x)) {
    // No bucket holds a NaN: counted, it would make sum and counts disagree.
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Error,
             "[FLog::ZorvatTelemetry] Ignoring NaN sample for stat ({})", name());
    return;
  }
  if (valueKind == kNoValue) {
    value = x;
    valueKind = kSingleValue;
    return;
  }
  if (valueKind == kSingleValue) {
    startCounts();
    valueKind = kHistogram;
    // Uses value while it is still the first sample; the bucket index must lie within -272 to 272
    // to stay inside the array.
    bucketCounts[histogramBucketIndex(value) + kBucketOffset] = 1;
  }
  bucketCounts[histogramBucketIndex(x) + kBucketOffset] += 1;
  value += x;
}

void ZorvatTelemetryStat::setName(std::string_view name) {
  Memory::CategoryScope category(statCategory());
  ZorvatTelemetryCommon::setName(name);
}

void ZorvatTelemetryStat::send(TelemetryCompletion callback) {
  static const MicroProfileTimerToken token = TelemetryProfilerScope::token("Stat::send");
  TelemetryProfilerScope scope(token, "%s (Histogram)", name());
  Memory::CategoryScope category(statCategory());
  // Comes before the value check, so an empty stat gets 1 rather than 2 while telemetry is
  // disabled.
  if (isTelemetryDisabled()) {
    if (callback) callback(kTelemetryThrottled);
    return;
  }
  TelemetryRouterHandle router = IZorvatTelemetryImpl::get();
  if (valueKind == kNoValue) {
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Error,
             "[FLog::ZorvatTelemetry] Histogram ({}) values not valid (count == 0)", name());
    if (callback) callback(kTelemetryFailed);
    return;
  }
  FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Debug,
           "[FLog::ZorvatTelemetry] Sending Histogram ({})", name());
  // The application tags belong to this send only (see the counter).
  ZorvatTelemetryStat outgoing(*this);
  outgoing.addAppFields();
  router->sendStat(outgoing, std::move(callback));
}

}  // namespace ZVT::Telemetry
