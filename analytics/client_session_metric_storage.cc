#include "analytics/client_session_metric_storage.h"

#include <utility>

namespace ZVT {

IClientSessionMetricStorage::~IClientSessionMetricStorage() = default;

void NullClientSessionMetricStorage::setItem(const std::string&, std::string) {}
std::string NullClientSessionMetricStorage::getItem(const std::string&) { return std::string(); }
void NullClientSessionMetricStorage::flush(std::function<void()>) {}
void NullClientSessionMetricStorage::flushBlocking() {}
void NullClientSessionMetricStorage::enableFlush() {}
std::shared_ptr<const SessionMetricTexts> NullClientSessionMetricStorage::getDefaults() {
  return getEmptySessionMetrics();
}

InMemoryClientSessionMetricStorage::InMemoryClientSessionMetricStorage()
    : InMemoryClientSessionMetricStorage(getEmptySessionMetrics()) {}

InMemoryClientSessionMetricStorage::InMemoryClientSessionMetricStorage(
    std::shared_ptr<const SessionMetricTexts> defaults)
    : defaults_(defaults ? std::move(defaults) : std::make_shared<const SessionMetricTexts>()) {}

void InMemoryClientSessionMetricStorage::setItem(const std::string& name, std::string text) {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  items_.insert_or_assign(name, std::move(text));
  ++writes_;
}

std::string InMemoryClientSessionMetricStorage::getItem(const std::string& name) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    const auto found = items_.find(name);
    if (found != items_.end()) return found->second;
  }
  const auto fallback = defaults_->find(name);
  return fallback != defaults_->end() ? fallback->second : std::string();
}

void InMemoryClientSessionMetricStorage::flush(std::function<void()> done) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    ++flushes_;
  }
  if (done) done();
}

void InMemoryClientSessionMetricStorage::flushBlocking() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  ++blockingFlushes_;
}

void InMemoryClientSessionMetricStorage::enableFlush() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  ++enables_;
}

std::shared_ptr<const SessionMetricTexts> InMemoryClientSessionMetricStorage::getDefaults() {
  return defaults_;
}

SessionMetricTexts InMemoryClientSessionMetricStorage::items() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return items_;
}

bool InMemoryClientSessionMetricStorage::contains(const std::string& name) const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return items_.count(name) != 0;
}

int64_t InMemoryClientSessionMetricStorage::writeCount() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return writes_;
}

int64_t InMemoryClientSessionMetricStorage::flushCount() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return flushes_;
}

int64_t InMemoryClientSessionMetricStorage::flushBlockingCount() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return blockingFlushes_;
}

int64_t InMemoryClientSessionMetricStorage::enableFlushCount() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return enables_;
}

namespace ClientSessionTracker {

MetricStorageRegistry::MetricStorageRegistry()
    : storage(std::make_shared<NullClientSessionMetricStorage>()) {
  keys.max_load_factor(1.0f);
  groups.max_load_factor(1.0f);
}

}  // namespace ClientSessionTracker
}  // namespace ZVT
