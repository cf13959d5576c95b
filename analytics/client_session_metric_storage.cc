/*
 * Implements the storage that keeps nothing, the storage in memory, and the registry's starting
 * state. In the memory storage, setItem fills a map that getItem consults before the fixed
 * defaults, and flushes write nothing out: they count the call and report whether flushing is
 * disabled. One mutex guards the map, the counters and that flag, while the defaults and the
 * process id are fixed at construction and read without it. The registry begins with the storage
 * that keeps nothing, so there is a current storage from the start.
 */
#include "analytics/client_session_metric_storage.h"

#include <utility>

#include "base/runtime/make_shared.h"

namespace ZVT {

IClientSessionMetricStorage::~IClientSessionMetricStorage() = default;

void NullClientSessionMetricStorage::discard() {}
std::vector<std::shared_ptr<IClientSessionMetricStorage>>
NullClientSessionMetricStorage::getPreviousSessions() {
  return {};
}
int32_t NullClientSessionMetricStorage::getProcessId() { return 0; }
NullClientSessionMetricStorage::LoadState NullClientSessionMetricStorage::getLoadState() {
  return LoadState::Pending;
}
void NullClientSessionMetricStorage::setItem(const std::string&, std::string) {}
void NullClientSessionMetricStorage::flush(const TVQ::function<void(FlushResult)>&) {}
// The names must not view strings inside texts, because the clear destroys those before the names
// are read.
void IClientSessionMetricStorage::getItemTexts(std::span<const std::string_view> names,
                                               std::vector<std::string>& texts) {
  texts.clear();
  texts.reserve(names.size());
  // Each getItem call stands alone, so in a storage that locks per call another thread's write can
  // fall between two names, and the texts may come from different moments.
  for (const std::string_view name : names) texts.push_back(getItem(std::string(name)));
}

std::string NullClientSessionMetricStorage::getItem(const std::string&) { return std::string(); }
void NullClientSessionMetricStorage::whenLoaded(const TVQ::function<void(bool)>&) {}
NullClientSessionMetricStorage::FlushResult NullClientSessionMetricStorage::flushBlocking() {
  return FlushResult{0};
}
void NullClientSessionMetricStorage::enableFlush() {}
void NullClientSessionMetricStorage::disableFlush() {}
std::shared_ptr<const SessionMetricTexts> NullClientSessionMetricStorage::getDefaults() {
  return getEmptySessionMetrics();
}

InMemoryClientSessionMetricStorage::InMemoryClientSessionMetricStorage()
    : InMemoryClientSessionMetricStorage(getEmptySessionMetrics()) {}

// Null defaults are replaced by an empty map, so the other methods can dereference defaults_
// without a check.
InMemoryClientSessionMetricStorage::InMemoryClientSessionMetricStorage(
    std::shared_ptr<const SessionMetricTexts> defaults, int32_t processId)
    : defaults_(defaults ? std::move(defaults) : std::make_shared<const SessionMetricTexts>()),
      processId_(processId) {}

void InMemoryClientSessionMetricStorage::discard() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  ++discards_;
  // The same flag that disableFlush sets, so a later enableFlush lifts the effect of either. The
  // texts stay in items_.
  flushDisabled_ = true;
}

std::vector<std::shared_ptr<IClientSessionMetricStorage>>
InMemoryClientSessionMetricStorage::getPreviousSessions() {
  return {};
}

int32_t InMemoryClientSessionMetricStorage::getProcessId() { return processId_; }

InMemoryClientSessionMetricStorage::LoadState InMemoryClientSessionMetricStorage::getLoadState() {
  return LoadState::Loaded;
}

void InMemoryClientSessionMetricStorage::setItem(const std::string& name, std::string text) {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  // An overwrite counts as a write too: setting one name twice and another once gives two items
  // and a writeCount of 3.
  items_.insert_or_assign(name, std::move(text));
  ++writes_;
}

std::string InMemoryClientSessionMetricStorage::getItem(const std::string& name) {
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    const auto found = items_.find(name);
    // The returned copy is made while the lock is still held, so a concurrent setItem cannot
    // change the text during copying.
    if (found != items_.end()) return found->second;
  }
  // No lock is needed here, since neither the defaults pointer nor the map it points to changes
  // after construction.
  const auto fallback = defaults_->find(name);
  return fallback != defaults_->end() ? fallback->second : std::string();
}

InMemoryClientSessionMetricStorage::FlushResult
InMemoryClientSessionMetricStorage::flushResultLocked() const {
  // The caller must hold mutex_, because flushDisabled_ is read here without taking it.
  return flushDisabled_ ? FlushResult::Disabled : FlushResult::Written;
}

void InMemoryClientSessionMetricStorage::flush(const TVQ::function<void(FlushResult)>& done) {
  FlushResult result;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    ++flushes_;
    result = flushResultLocked();
  }
  // Called after the lock is released, so the callback may use this storage again. The result is
  // the one fixed under the lock, even if flushing is switched on or off in the meantime.
  if (done) done(result);
}

void InMemoryClientSessionMetricStorage::whenLoaded(const TVQ::function<void(bool)>& callback) {
  // There is nothing to wait for, so the callback runs on the calling thread before this returns.
  // Unlike flush, this does not test for an empty callback.
  callback(true);
}

InMemoryClientSessionMetricStorage::FlushResult
InMemoryClientSessionMetricStorage::flushBlocking() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  ++blockingFlushes_;
  return flushResultLocked();
}

void InMemoryClientSessionMetricStorage::enableFlush() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  ++enables_;
  flushDisabled_ = false;
}

void InMemoryClientSessionMetricStorage::disableFlush() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  flushDisabled_ = true;
}

std::shared_ptr<const SessionMetricTexts> InMemoryClientSessionMetricStorage::getDefaults() {
  return defaults_;
}

SessionMetricTexts InMemoryClientSessionMetricStorage::items() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  // Returns a copy, so the caller can walk through it without the lock while other threads go on
  // writing.
  return items_;
}

bool InMemoryClientSessionMetricStorage::contains(const std::string& name) const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  // Looks at written texts only: a name that getItem answers from the defaults still gives false.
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

int64_t InMemoryClientSessionMetricStorage::discardCount() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return discards_;
}

namespace ClientSessionTracker {

MetricStorageRegistry::MetricStorageRegistry()
    : current(TVQ::makeShared<NullClientSessionMetricStorage>()) {
  // Lets the index hold one key per bucket on average before it rehashes.
  keysByName.max_load_factor(1.0f);
  keysByGroup.max_load_factor(1.0f);
}

}  // namespace ClientSessionTracker
}  // namespace ZVT
