// Per-send counts and GUIDs of allow-listed events, so the receiving side
// can measure lost sends: an in-session pair and a pair persisted in the
// content store across restarts.
//
// The persisted pairs live in one compact JSON document under
// "/telemetry-reliability-counters/v1" (category 27), one member per counter
// key ("<event name>_<backend>") holding {"id": GUID, "count": number}.
// Documents are numbered under "ReliabilityGuard" as they are built and
// written after it is released; an older one never replaces a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/function.h"
#include "storage/storage_key.h"

ZVT_DECLARE_FLOG(TelemetryReliabilityCounters)
ZVT_DECLARE_DFSTRING(ZorvatTelemetryReliabilityCountAllowList)
ZVT_DECLARE_FFLAG(TelemetryShouldStoreReliabilityCounters)

namespace ZVT::ZvtStorage {
class StorageInterface;
}

namespace ZVT::Telemetry {

class FieldsContainer;
class Attributes;

// persisted GUID, persisted count, in-session GUID, in-session count.
using ReliabilityFieldSetter =
    TVQ::function<void(const std::string&, uint64_t, const std::string&, uint64_t)>;

// The persisted count that marks a counter which restarts at its next send.
inline constexpr uint64_t kReliabilityCountRestart = ~uint64_t{0};

struct ReliabilityCounterRecord {
  std::string inSessionGuid;
  uint64_t inSessionCount = 0;
  std::string persistedGuid;
  uint64_t persistedCount = 0;

  // Made by a send: two new GUIDs, both counts 0.
  static ReliabilityCounterRecord fresh();
  // Made from the stored document: a new in-session pair, the stored one.
  static ReliabilityCounterRecord fromStored(std::string id, uint64_t count);
  // One counted send. A persisted count at kReliabilityCountRestart starts
  // again at 0 under a new GUID.
  void increment();
};

class TelemetryReliabilityCounters {
 public:
  // `store` null: the process's content store ("TelemetryReliabilityCounters").
  explicit TelemetryReliabilityCounters(ZvtStorage::StorageInterface* store = nullptr);
  TelemetryReliabilityCounters(const TelemetryReliabilityCounters&) = delete;
  TelemetryReliabilityCounters& operator=(const TelemetryReliabilityCounters&) = delete;

  // The process-wide instance, made at static initialisation.
  static TelemetryReliabilityCounters& instance();

  // Counts the send under "<eventName>_<backend>", stores the document when
  // storing is on, and calls `setter` once with the four values.
  void addReliabilityCounters(std::string_view eventName, uint32_t backend,
                              const ReliabilityFieldSetter& setter);
  // Loads the stored document into the map (callers go through the
  // read-once guard of addReliabilityCounters).
  void readFromStorage();
  // Stores `text` as the newest document.
  void writeToStorage(const std::string& text);
  // Stores document number `sequence` unless a later-numbered one was
  // stored already (numbers come from the builder, under the lock).
  void writeDocument(const std::string& text, uint64_t sequence);

  bool readDone() const { return readDone_.load(std::memory_order_acquire); }
  // A copy of the record under `key`, if any.
  std::optional<ReliabilityCounterRecord> find(std::string_view key) const;
  size_t size() const;

 private:
  ZvtStorage::StorageInterface* storageInterface() const;
  // The document of the whole map; under lock_.
  std::string documentLocked() const;

  ZvtStorage::StorageInterface* store_;
  TVQ::HashMap<std::string, ReliabilityCounterRecord, TVQ::TextHash> counters_;
  mutable TVQ::Mutex lock_{"ReliabilityGuard"};
  std::atomic<bool> readDone_{false};
  std::once_flag readOnce_;
  uint64_t documentSequence_ = 0;  // under lock_
  TVQ::Mutex writeLock_{"ReliabilityWriteGuard"};
  uint64_t lastWrittenSequence_ = 0;  // under writeLock_
};

// True when the flags are loaded and `name` is listed in DFString
// ZorvatTelemetryReliabilityCountAllowList.
bool isReliabilityCounted(std::string_view name);
// The process-wide instance's operations.
void addReliabilityCounters(std::string_view eventName, uint32_t backend,
                            const ReliabilityFieldSetter& setter);
void readFromStorage();
void writeToStorage(const std::string& text);

// "/telemetry-reliability-counters/v1" in category 27 (built once).
ZvtStorage::StorageKey storageKey();
// The text before the key's last "_"; the whole key (logged) without one.
std::string eventNameFromKey(std::string_view key);

// The field setters. Event ingest: the four values as string fields of
// `event` and/or as pairs of the legacy map (either may be null; a pair
// already in the map stays). Points: GUIDs as string, counts as unsigned
// 64-bit attributes.
void addReliabilityFieldsToEvent(FieldsContainer* event,
                                 std::unordered_map<std::string, std::string>* legacyPairs,
                                 const std::string& persistedGuid, uint64_t persistedCount,
                                 const std::string& sessionGuid, uint64_t sessionCount);
void addReliabilityAttributesToPoint(Attributes& attributes, const std::string& persistedGuid,
                                     uint64_t persistedCount, const std::string& sessionGuid,
                                     uint64_t sessionCount);

}  // namespace ZVT::Telemetry
