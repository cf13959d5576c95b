// The common base of every telemetry object: its name, enabled backends,
// send type and throttling and sampling settings, with the memory
// categories, channels and profiler scopes that every object's operations
// share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/telemetry_factory.h"
#include "base/tasks/profiler.h"

ZVT_DECLARE_FLOG(ZorvatTelemetry)
ZVT_DECLARE_FFLAG(ZorvatTelemetryMetricSampling)

namespace ZVT::Telemetry {

// The registered memory categories of the telemetry operations.
uint32_t telemetryCategory();        // "telemetry"
uint32_t fieldsContainerCategory();  // "telemetry/fields_container"
uint32_t counterCategory();          // "telemetry/counter"
uint32_t eventCategory();            // "telemetry/event"
uint32_t statCategory();             // "telemetry/stat"
uint32_t attributesCategory();       // "telemetry/attributes"

// True when the flags are loaded and the flag is on: every telemetry flag
// counts as off before that.
inline bool isLoadedFlagOn(const FFlag::Value& flag) {
  return Flag::areFlagsLoaded() && flag.get();
}

// A timed profiler scope of group "Telemetry" named `timer`, labelled with
// `labelFormat` filled with the object's name. The caller keeps the token in
// a function-local static: created once per process.
class TelemetryProfilerScope {
 public:
  TelemetryProfilerScope(MicroProfileTimerToken token, const char* labelFormat,
                         const std::string& name);
  ~TelemetryProfilerScope() = default;
  TelemetryProfilerScope(const TelemetryProfilerScope&) = delete;
  TelemetryProfilerScope& operator=(const TelemetryProfilerScope&) = delete;

  static MicroProfileTimerToken token(const char* timer);

 private:
  Profiler::Scope scope_;
};

// Sets the calling thread's memory category to "telemetry/fields_container"
// from the start of an object's construction until its last member, a
// ConstructorMemoryHookEnd, is made. Used as a class's first base with that
// member declared last, every member in between is made in the category,
// also by a defaulted copy constructor, so that a member added later is
// copied there too. Hooked constructions may nest (a class with two hooked
// bases): the category found by the outermost comes back at the end.
class ConstructorMemoryHook {
 public:
  ConstructorMemoryHook();
  // A construction that a member's exception ended before its end member
  // is closed here, so that the thread's count of hooked constructions
  // does not stay raised.
  ~ConstructorMemoryHook();
  ConstructorMemoryHook(const ConstructorMemoryHook&) : ConstructorMemoryHook() {}
  ConstructorMemoryHook& operator=(const ConstructorMemoryHook&) { return *this; }

 private:
  uint32_t depth_;  // the thread's hooked constructions with this one
};

// The end of a hooked construction: see ConstructorMemoryHook.
class ConstructorMemoryHookEnd {
 public:
  ConstructorMemoryHookEnd();
  ~ConstructorMemoryHookEnd() = default;
  ConstructorMemoryHookEnd(const ConstructorMemoryHookEnd&) : ConstructorMemoryHookEnd() {}
  ConstructorMemoryHookEnd& operator=(const ConstructorMemoryHookEnd&) { return *this; }
};

// True when the text is a letter followed by letters, digits, '-', '.' or '_'.
bool isValidTelemetryName(std::string_view name);

// Whether one of the comma-separated pieces of a flag's name list equals
// `name` exactly (no trimming); an empty list or an empty name matches nothing.
bool isNameInList(std::string_view list, std::string_view name);

// NaN, infinities and negative values give 0, values above 1 give 1.
double clampSampleRate(double rate);

// The display names of the backends that share a bit with `mask`, in the
// order 1, 2, 16, 32, comma-separated, each quoted as a CSV field; backends 4
// and 8 have none.
std::string getBackendDisplayNames(uint32_t mask);

// The range name of a memory size in MB: "invalid", "< 2GB", "2 - 3 GB" ...
// ">= 8GB".
const char* getRamTierName(uint64_t megabytes);
// "invalid" for 0, else "Low", "Medium" or "High" by FInt
// DeviceTierLowerThreshold and DeviceTierUpperThreshold.
const char* getDeviceTierName(uint64_t megabytes);

// The operating system's version and name, read on the first call and kept.
const std::string& cachedOsVersion();
const std::string& cachedOsName();

// The common part of counters, stats and events. Implements every operation
// of IZorvatTelemetryCommon but `send`.
class ZorvatTelemetryCommon : private ConstructorMemoryHook, public virtual IZorvatTelemetryCommon {
 public:
  ZorvatTelemetryCommon(const TelemetryRecord& record, uint32_t enabledBackends);
  ZorvatTelemetryCommon(const ZorvatTelemetryCommon& other) = default;
  ZorvatTelemetryCommon& operator=(const ZorvatTelemetryCommon& other);
  ~ZorvatTelemetryCommon() override = default;

  void setSendType(int32_t sendType) override;
  void logSending(const FLog::Channel& channel, std::string_view introMessage) override;
  bool isBackendEnabled(uint32_t backend) const override;
  std::string getName() const override;
  int32_t getThrottling(uint32_t backend) const override;
  void setThrottling(uint32_t backend, int32_t throttle) override;

  // A null text gives the empty name.
  void setName(std::string_view name);
  // In [0, 1]; a rate outside it is logged and clamped.
  double getSampleRate(uint32_t backend) const;

  int32_t getSendType() const { return sendType; }
  uint32_t getEnabledBackends() const { return enabledBackends; }
  const std::string& name() const { return name_; }

 private:
  int32_t baseThrottle() const;
  bool metricSamplingApplies(uint32_t backend) const;

  uint32_t enabledBackends;
  const int32_t* throttle;
  int32_t sendType = 0;
  std::string name_;
  std::optional<double> sampleRate;
  std::optional<int32_t> eventIngestThrottle;
  std::optional<int32_t> pointsThrottle;
  // Last: see ConstructorMemoryHook.
  ConstructorMemoryHookEnd constructed_;
};

}  // namespace ZVT::Telemetry
