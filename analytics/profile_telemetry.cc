/*
 * Turns session notices and device statistics into in-memory state. The notice methods all go
 * through record(), which appends to a bounded deque, while statistics sit in a map; one mutex
 * guards both. The creator is a static atomic outside that mutex, so it can be set before an
 * instance exists.
 */
#include "analytics/profile_telemetry.h"

namespace ZVT::Profiler {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

ProfileTelemetry::ProfileTelemetry() : Subsystem("ProfileTelemetry") {}

ProfileTelemetry::~ProfileTelemetry() = default;

void ProfileTelemetry::setCreator(Creator creator) {
  // Pairs with the acquire load in getCreator: a thread that sees the pointer also sees what the
  // installing thread wrote before it.
  creator_.store(creator, std::memory_order_release);
}

ProfileTelemetry::Creator ProfileTelemetry::getCreator() {
  return creator_.load(std::memory_order_acquire);
}

void ProfileTelemetry::initializeSession() { record(kInitializeSession); }
void ProfileTelemetry::onAppSessionStart() { record(kAppSessionStart); }
void ProfileTelemetry::onAppSessionEnd() { record(kAppSessionEnd); }
void ProfileTelemetry::onPlaySessionStart() { record(kPlaySessionStart); }
void ProfileTelemetry::onPlaySessionEnd() { record(kPlaySessionEnd); }

std::optional<double> ProfileTelemetry::getStatValue(std::string_view name) {
  Lock lock(mutex_);
  const auto found = stats_.find(name);
  if (found == stats_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> ProfileTelemetry::notices() const {
  Lock lock(mutex_);
  return {notices_.begin(), notices_.end()};
}

void ProfileTelemetry::setStatValue(std::string_view name, double value) {
  Lock lock(mutex_);
  stats_.insert_or_assign(std::string(name), value);
}

void ProfileTelemetry::onFrame() {}

void ProfileTelemetry::clearStatValues() {
  Lock lock(mutex_);
  stats_.clear();
}

void ProfileTelemetry::record(std::string_view notice) {
  Lock lock(mutex_);
  // Making room first caps the deque at 1024: the 1025th notice drops the first.
  if (notices_.size() >= kRecordedNotices) notices_.pop_front();
  notices_.emplace_back(notice);
}

}  // namespace ZVT::Profiler
