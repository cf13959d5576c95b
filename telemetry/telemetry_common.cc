/*
 * Gives the telemetry objects their shared ground: memory categories to charge allocations to,
 * checks and labels for names, backends and devices, and the state that decides how much of a
 * record is sent. Throttles count in ten-thousandths, so 10000 stands for a sample rate of 1.0. A
 * value set for a backend wins over the throttle the record points at, and getSampleRate turns the
 * outcome into a rate within [0, 1].
 */
#include "telemetry/telemetry_common.h"

#include <cmath>
#include <initializer_list>

#include "analytics/memory_profiling.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"

ZVT_FLOG(ZorvatTelemetry, 6, 3)
ZVT_FFLAG(ZorvatTelemetryMetricSampling, false)
ZVT_FINT(DeviceTierLowerThreshold, 0)
ZVT_FINT(DeviceTierUpperThreshold, 0)

namespace ZVT::Telemetry {

namespace {

// Registered at static initialisation; the accessors serve objects built by
// other units' static initialisers before these ran.
uint32_t registered(const char* name) { return Memory::registerCategory(name, 0); }

// The order of the rows sets the order of names in getBackendDisplayNames; a bit with no row adds
// no text.
struct BackendName {
  uint32_t backend;
  const char* name;
};
constexpr BackendName kBackendNames[] = {
    {EventIngest, "Event Ingest"},
    {Points, "Points"},
    {EphemeralCounter, "Ephemeral Counter"},
    {EphemeralStat, "Ephemeral Stat"},
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// One "telemetry" category for the whole system: the memory reports'.
uint32_t telemetryCategory() { return Memory::telemetryCategory(); }
uint32_t fieldsContainerCategory() {
  static const uint32_t index = registered("telemetry/fields_container");
  return index;
}
uint32_t counterCategory() {
  static const uint32_t index = registered("telemetry/counter");
  return index;
}
uint32_t eventCategory() {
  static const uint32_t index = registered("telemetry/event");
  return index;
}
uint32_t statCategory() {
  static const uint32_t index = registered("telemetry/stat");
  return index;
}
uint32_t attributesCategory() {
  static const uint32_t index = registered("telemetry/attributes");
  return index;
}

namespace {
[[maybe_unused]] const bool g_categoriesRegistered = [] {
  for (auto category : {telemetryCategory, fieldsContainerCategory, counterCategory, eventCategory,
                        statCategory, attributesCategory})
    category();
  return true;
}();
}  // namespace

// --- Profiler ----------------------------------------------------------------------

MicroProfileTimerToken TelemetryProfilerScope::token(const char* timer) {
  return Profiler::getToken("Telemetry", timer, -1, 255);
}

TelemetryProfilerScope::TelemetryProfilerScope(MicroProfileTimerToken token,
                                               const char* labelFormat, const std::string& name) {
  static const uint64_t groupMask = Profiler::getGroupMask("Telemetry");
  Profiler::Scope::enter(&scope_, token, -1, 0, false);
  Profiler::labelFormat(groupMask, labelFormat, name.c_str());
}

// --- Helpers -----------------------------------------------------------------------

namespace {

// The hooked constructions under way on this thread, and the category the
// outermost one found.
constinit thread_local uint32_t t_hookDepth = 0;
constinit thread_local uint32_t t_hookSavedCategory = 0;

// The category goes back only when the count falls to 0. A call with the count already at 0 does
// nothing, so the unsigned value cannot wrap.
void endHookedConstruction() {
  if (t_hookDepth > 0 && --t_hookDepth == 0) Memory::setCurrentCategory(t_hookSavedCategory);
}

}  // namespace

// Only the outermost hook saves what it found; a nested one would find the container category and
// lose the real one. With two nested, the depth goes 1, 2, then back to 1 at the inner end and to
// 0 at the outer, which restores.
ConstructorMemoryHook::ConstructorMemoryHook() {
  const uint32_t previous = Memory::setCurrentCategory(fieldsContainerCategory());
  if (t_hookDepth == 0) t_hookSavedCategory = previous;
  depth_ = ++t_hookDepth;
}

// Covers a constructor that threw before its end member was built: the count still equals depth_,
// so the category is put back here.
ConstructorMemoryHook::~ConstructorMemoryHook() {
  // Once constructed, the end member brought the count below this depth.
  if (t_hookDepth == depth_) endHookedConstruction();
}

ConstructorMemoryHookEnd::ConstructorMemoryHookEnd() { endHookedConstruction(); }

// "hits_2.x" passes; "2hits", "_hits" and the empty name fail. The ranges are plain ASCII, so the
// locale has no say in the result.
bool isValidTelemetryName(std::string_view name) {
  if (name.empty() || !isAsciiLetter(name[0])) return false;
  for (const char c : name.substr(1)) {
    const bool ok = isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isNameInList(std::string_view list, std::string_view name) {
  // An empty name would match the empty piece of "a,,b" or a trailing comma.
  if (list.empty() || name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    // Pieces are compared exactly, without trimming: "a, b" holds " b" and not "b". The last piece
    // has no comma after it and runs to the end.
    const std::string_view piece = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece == name) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

double clampSampleRate(double rate) {
  if (!(rate >= 0.0)) return 0.0;  // NaN and negatives
  if (rate > 1.0) return 1.0;
  return rate;
}

// A mask of 0 gives an empty string. Event ingest and points together give "Event Ingest,Points";
// a name holding a comma would be put in quotes so that the list can still be split.
std::string getBackendDisplayNames(uint32_t mask) {
  std::string out;
  for (const BackendName& entry : kBackendNames) {
    if ((entry.backend & mask) == 0) continue;
    if (!out.empty()) out.push_back(',');
    const std::string_view name(entry.name);
    const bool quote = name.find(',') != std::string_view::npos;
    if (quote) out.push_back('"');
    for (const char c : name) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    if (quote) out.push_back('"');
  }
  return out;
}

const char* getRamTierName(uint64_t megabytes) {
  if (megabytes == 0) return "invalid";
  // The steps are 1000, not 1024: 1999 is "< 2GB" and 2048 falls in "2 - 3 GB". Each limit belongs
  // to the tier above it.
  if (megabytes < 2000) return "< 2GB";
  if (megabytes < 3000) return "2 - 3 GB";
  if (megabytes < 4000) return "3 - 4 GB";
  if (megabytes < 5000) return "4 - 5 GB";
  if (megabytes < 6000) return "5 - 6 GB";
  if (megabytes < 7000) return "6 - 7 GB";
  if (megabytes < 8000) return "7 - 8 GB";
  return ">= 8GB";
}

// With thresholds 3000 and 6000, a size of 2999 is "Low", 3000 "Medium" and 6000 "High". At the
// default thresholds of 0, any nonzero size is "High".
const char* getDeviceTierName(uint64_t megabytes) {
  if (megabytes == 0) return "invalid";
  // Compared as unsigned after sign extension: a negative threshold is huge.
  const auto threshold = [](const FInt::Value& flag) {
    return static_cast<uint64_t>(static_cast<int64_t>(flag.get()));
  };
  if (megabytes < threshold(FInt::DeviceTierLowerThreshold)) return "Low";
  if (megabytes < threshold(FInt::DeviceTierUpperThreshold)) return "Medium";
  return "High";
}

// --- ZorvatTelemetryCommon ---------------------------------------------------------

ZorvatTelemetryCommon::ZorvatTelemetryCommon(const TelemetryRecord& record,
                                             uint32_t enabledBackends)
    : enabledBackends(enabledBackends),
      throttle(record.throttle),
      name_(record.name != nullptr ? record.name : "") {}

// The throttle pointer is copied, not the value behind it, so both objects read the same integer
// and it must outlive them.
ZorvatTelemetryCommon& ZorvatTelemetryCommon::operator=(const ZorvatTelemetryCommon& other) {
  if (this == &other) return *this;
  Memory::CategoryScope category(telemetryCategory());
  enabledBackends = other.enabledBackends;
  throttle = other.throttle;
  sendType = other.sendType;
  name_ = other.name_;
  sampleRate = other.sampleRate;
  eventIngestThrottle = other.eventIngestThrottle;
  pointsThrottle = other.pointsThrottle;
  return *this;
}

void ZorvatTelemetryCommon::setSendType(int32_t type) {
  Memory::CategoryScope category(telemetryCategory());
  sendType = type;
}

void ZorvatTelemetryCommon::logSending(const FLog::Channel& channel,
                                       std::string_view introMessage) {
  if (channel.threshold() < FLog::LogSeverity::Warning) return;
  Memory::CategoryScope category(telemetryCategory());
  FLOG_FMT(channel, FLog::LogSeverity::Warning, "[telemetryLog] Sending '{}' to '{}'", name_,
           getBackendDisplayNames(enabledBackends));
  if (!introMessage.empty())
    FLOG_FMT(channel, FLog::LogSeverity::Warning, "[telemetryLog] Intro message: {}", introMessage);
}

bool ZorvatTelemetryCommon::isBackendEnabled(uint32_t backend) const {
  return (backend & enabledBackends) != 0;
}

std::string ZorvatTelemetryCommon::getName() const {
  Memory::CategoryScope category(telemetryCategory());
  return name_;
}

void ZorvatTelemetryCommon::setName(std::string_view name) {
  Memory::CategoryScope category(telemetryCategory());
  name_.assign(name.data() != nullptr ? name : std::string_view());
}

int32_t ZorvatTelemetryCommon::baseThrottle() const {
  // Read at every query: the record may point at a flag that changes.
  return throttle != nullptr ? __atomic_load_n(throttle, __ATOMIC_RELAXED) : 10000;
}

// Compares the whole value, so a mask that joins Counter with another bit does not qualify. The
// setter and the getters share this test, so sampleRate is neither written nor read through them
// while sampling is off.
bool ZorvatTelemetryCommon::metricSamplingApplies(uint32_t backend) const {
  return isLoadedFlagOn(FFlag::ZorvatTelemetryMetricSampling) &&
         (backend == Counter || backend == Stat) && isBackendEnabled(backend);
}

// Event ingest is looked at first, so a mask with both bits reads its value. A rate of 0.25 gives
// 2500; the product is rounded because a rate such as 0.07 has no exact binary form.
int32_t ZorvatTelemetryCommon::getThrottling(uint32_t backend) const {
  if ((backend & EventIngest) != 0) return eventIngestThrottle.value_or(baseThrottle());
  if ((backend & Points) != 0) return pointsThrottle.value_or(baseThrottle());
  if (metricSamplingApplies(backend) && sampleRate.has_value())
    return static_cast<int32_t>(std::lround(*sampleRate * 10000.0));
  return baseThrottle();
}

// A mask may set several values at once. Counter and Stat share one sampleRate, so setting 2500
// for either stores 0.25 for both. The range is not checked here; getSampleRate clamps it.
void ZorvatTelemetryCommon::setThrottling(uint32_t backend, int32_t value) {
  Memory::CategoryScope category(telemetryCategory());
  if ((backend & EventIngest) != 0) eventIngestThrottle = value;
  if ((backend & Points) != 0) pointsThrottle = value;
  if (metricSamplingApplies(backend)) sampleRate = value / 10000.0;
}

double ZorvatTelemetryCommon::getSampleRate(uint32_t backend) const {
  // The stored rate is used directly, as going through getThrottling would round 0.00004 to 0. A
  // throttle of 12000 gives 1.2, which is logged and then returned as 1.0.
  const double x = metricSamplingApplies(backend) && sampleRate.has_value()
                       ? *sampleRate
                       : getThrottling(backend) / 10000.0;
  if (!(x >= 0.0 && x <= 1.0))
    FLOG_FMT(FLog::ZorvatTelemetry, FLog::LogSeverity::Warning,
             "[FLog::ZorvatTelemetry] Invalid telemetry sample rate for '{}' ({}); expected a "
             "finite value in [0, 1]",
             name_, x);
  return clampSampleRate(x);
}

}  // namespace ZVT::Telemetry
