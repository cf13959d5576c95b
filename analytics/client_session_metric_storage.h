// Where the session metrics live: the storage interface the tracker writes
// through, the storage in place until the process has a real one (it keeps
// nothing), a storage in memory for tests and tools, and the process-wide
// registry of the current storage, the keys, their groups and the feature
// values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analytics/client_session_tracker.h"
#include "analytics/local_storage.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"

namespace ZVT {

// A session's metric texts by storage name. Every operation may be called
// from any thread; an implementation does its own locking. Always owned by
// a shared pointer made from the concrete type.
class IClientSessionMetricStorage {
 public:
  using FlushResult = LocalStorage::FlushResult;
  using LoadState = LocalStorage::LoadState;

  virtual ~IClientSessionMetricStorage();

  // Removes the storage's record and stops further flushing.
  virtual void discard() = 0;
  // One storage per previous session found, each already loading.
  virtual std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() = 0;
  // The process whose metrics the storage holds.
  virtual int32_t getProcessId() = 0;
  virtual LoadState getLoadState() = 0;
  virtual void setItem(const std::string& name, std::string text) = 0;
  // Starts writing the storage out; `done` (which may be empty) gets what
  // the write made of the record, when the storage reports it.
  virtual void flush(const TVQ::function<void(FlushResult)>& done) = 0;
  // The stored text; what a name the storage does not hold reads as is the
  // storage's own rule.
  virtual std::string getItem(const std::string& name) = 0;
  // The texts of `names`, in their order, each as getItem gives it, into
  // `texts` (replaced). By default getItem for each; a storage may read
  // them all under one hold of its lock.
  virtual void getItemTexts(std::span<const std::string_view> names,
                            std::vector<std::string>& texts);
  // `callback` (never empty) gets whether the load succeeded, once it ended.
  virtual void whenLoaded(const TVQ::function<void(bool)>& callback) = 0;
  // Writes the storage out before it returns.
  virtual FlushResult flushBlocking() = 0;
  // Lets the storage flush again.
  virtual void enableFlush() = 0;
  virtual void disableFlush() = 0;
  // The texts of a session in which nothing was written.
  virtual std::shared_ptr<const SessionMetricTexts> getDefaults() = 0;
};

// Keeps nothing: writes, flushes and discards do nothing, no callback ever
// runs (a caller waiting on one must not block on it), every name reads as
// the empty text, it is not loaded, its process is 0, a blocking flush gives
// FlushResult{0} (none of the outcomes), its defaults are
// getEmptySessionMetrics().
class NullClientSessionMetricStorage final : public IClientSessionMetricStorage {
 public:
  void discard() override;
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() override;
  int32_t getProcessId() override;
  LoadState getLoadState() override;
  void setItem(const std::string& name, std::string text) override;
  void flush(const TVQ::function<void(FlushResult)>& done) override;
  std::string getItem(const std::string& name) override;
  void whenLoaded(const TVQ::function<void(bool)>& callback) override;
  FlushResult flushBlocking() override;
  void enableFlush() override;
  void disableFlush() override;
  std::shared_ptr<const SessionMetricTexts> getDefaults() override;
};

// Texts in memory under one lock, loaded from the start. A name never
// written reads as its text in the defaults given at construction (the
// registered defaults unless told otherwise), else as the empty text, as a
// fresh session file reads. Flushes complete at once (Disabled after
// disableFlush or discard, else Written); their calls are counted.
class InMemoryClientSessionMetricStorage final : public IClientSessionMetricStorage {
 public:
  InMemoryClientSessionMetricStorage();
  explicit InMemoryClientSessionMetricStorage(std::shared_ptr<const SessionMetricTexts> defaults,
                                              int32_t processId = 0);

  void discard() override;
  std::vector<std::shared_ptr<IClientSessionMetricStorage>> getPreviousSessions() override;
  int32_t getProcessId() override;
  LoadState getLoadState() override;
  void setItem(const std::string& name, std::string text) override;
  void flush(const TVQ::function<void(FlushResult)>& done) override;
  std::string getItem(const std::string& name) override;
  void whenLoaded(const TVQ::function<void(bool)>& callback) override;
  FlushResult flushBlocking() override;
  void enableFlush() override;
  void disableFlush() override;
  std::shared_ptr<const SessionMetricTexts> getDefaults() override;

  // The texts written so far (not the defaults).
  SessionMetricTexts items() const;
  bool contains(const std::string& name) const;
  int64_t writeCount() const;
  int64_t flushCount() const;
  int64_t flushBlockingCount() const;
  int64_t enableFlushCount() const;
  int64_t discardCount() const;

 private:
  FlushResult flushResultLocked() const;

  const std::shared_ptr<const SessionMetricTexts> defaults_;
  const int32_t processId_;
  mutable TVQ::Mutex mutex_{"InMemoryMetricStorageGuard"};
  SessionMetricTexts items_;     // under mutex_
  int64_t writes_ = 0;           // under mutex_
  int64_t flushes_ = 0;          // under mutex_
  int64_t blockingFlushes_ = 0;  // under mutex_
  int64_t enables_ = 0;          // under mutex_
  int64_t discards_ = 0;         // under mutex_
  bool flushDisabled_ = false;   // under mutex_
};

namespace ClientSessionTracker {

// The process-wide state of the session metrics. The key index, the group
// index and the defaults map are written only while keys register, at
// static initialisation, and read without a lock afterwards.
struct MetricStorageRegistry {
  MetricStorageRegistry();

  std::shared_ptr<IClientSessionMetricStorage> current;  // under currentGuard; never null
  TVQ::Mutex currentGuard{"MetricStorageGuard"};

  std::unordered_map<std::string, std::shared_ptr<const ClientSessionMetricKeyBase>> keysByName;
  std::unordered_map<std::string, std::unordered_set<std::string>> keysByGroup;
  // Every registered key, in registration order.
  std::vector<std::shared_ptr<const ClientSessionMetricKeyBase>> keysInOrder;
  // The keys of each group's set, so that a group is reported without a
  // lookup per key (no two keys share a report name, so the order in which
  // a point gets them does not matter).
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, std::vector<std::shared_ptr<const ClientSessionMetricKeyBase>>,
                     TextHash, std::equal_to<>>
      groupKeys;

  TVQ::Mutex featureGuard{"FeatureGuard"};
  ClientSessionMapFieldContainer featureValues;  // under featureGuard
};

}  // namespace ClientSessionTracker
}  // namespace ZVT
