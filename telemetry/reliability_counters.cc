/*
 * Counts sends per event name and backend and hands out two pairs of GUID and count, one for this
 * run and one that carries on over restarts when storing is on. The first storing send loads the
 * old document; each send then increments its record under lock_, and a storing one also builds a
 * numbered document of the whole map there, which is written after the lock is released. lock_
 * guards the map and the numbering, writeLock_ the storing. The free functions forward to one
 * shared instance or turn the four values into event fields or point attributes.
 */
#include "telemetry/reliability_counters.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/data/json_document.h"
#include "base/data/json_writer.h"
#include "base/data/shared_buffer.h"
#include "base/flags/flog.h"
#include "base/runtime/guid.h"
#include "storage/storage_category.h"
#include "storage/storage_interface.h"
#include "storage/zvt_storage.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/v2_events.h"

ZVT_FLOG(TelemetryReliabilityCounters, 6, 3)
ZVT_DFSTRING(ZorvatTelemetryReliabilityCountAllowList, "")
ZVT_FFLAG(TelemetryShouldStoreReliabilityCounters, false)

namespace ZVT::Telemetry {

namespace {

constexpr const char* kStorageUser = "TelemetryReliabilityCounters";
constexpr std::string_view kStorageKeyText = "/telemetry-reliability-counters/v1";

bool isStoring() { return isLoadedFlagOn(FFlag::TelemetryShouldStoreReliabilityCounters); }

// The severity is given as a bare enumerator name, such as Info, and completed by the macro.
#define RELIABILITY_LOG(severity, ...) \
  FLOG_FMT(FLog::TelemetryReliabilityCounters, FLog::LogSeverity::severity, __VA_ARGS__)

void logAdded(std::string_view key, uint32_t backend, const ReliabilityCounterRecord& values) {
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] Reliability counters for event {} sending "
                  "to {} have been added as fields with the following values:",
                  eventNameFromKey(key), getBackendDisplayNames(backend));
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] persistedGuid: {}, persistedCount: {}, "
                  "clientSessionGuid: {}, clientSessionCount: {}",
                  values.persistedGuid, values.persistedCount, values.inSessionGuid,
                  values.inSessionCount);
}

// An empty setter is allowed: the send is still counted, only its values are not handed out.
void callSetter(const ReliabilityFieldSetter& setter, const ReliabilityCounterRecord& values) {
  if (setter)
    setter(values.persistedGuid, values.persistedCount, values.inSessionGuid,
           values.inSessionCount);
}

}  // namespace

// --- Records ---------------------------------------------------------------

ReliabilityCounterRecord ReliabilityCounterRecord::fresh() {
  // Both counts stay 0 here because the caller increments right afterwards, so the first send
  // reports 1 in both pairs.
  ReliabilityCounterRecord record;
  record.inSessionGuid = Guid::generateString();
  record.persistedGuid = Guid::generateString();
  return record;
}

ReliabilityCounterRecord ReliabilityCounterRecord::fromStored(std::string id, uint64_t count) {
  // The in-session count keeps its default of 0. With a stored count of 5, the next send reports 6
  // in the persisted pair and 1 in the in-session pair.
  ReliabilityCounterRecord record;
  record.inSessionGuid = Guid::generateString();
  record.persistedGuid = std::move(id);
  record.persistedCount = count;
  return record;
}

void ReliabilityCounterRecord::increment() {
  // The restart mark is the largest 64-bit value, so this test also keeps the increment from
  // wrapping to 0 under the old GUID. The send that restarts the counter reports a persisted count
  // of 0, not 1, while the in-session pair goes on under its own GUID.
  if (persistedCount == kReliabilityCountRestart) {
    persistedCount = 0;
    persistedGuid = Guid::generateString();
  } else {
    ++persistedCount;
  }
  ++inSessionCount;
}

// --- The counters ----------------------------------------------------------

TelemetryReliabilityCounters::TelemetryReliabilityCounters(ZvtStorage::StorageInterface* store)
    : store_(store) {}

TelemetryReliabilityCounters& TelemetryReliabilityCounters::instance() {
  // Never destroyed: sends may still count during static destruction.
  static TelemetryReliabilityCounters* const counters = new TelemetryReliabilityCounters();
  return *counters;
}

// A store given to the constructor wins; otherwise the process's store is looked up anew at each
// call. The result can be null, and both the reader and the writer check for that.
ZvtStorage::StorageInterface* TelemetryReliabilityCounters::storageInterface() const {
  return store_ != nullptr ? store_ : ZvtStorage::ZvtStorage::getStorageInterface(kStorageUser);
}

std::optional<ReliabilityCounterRecord> TelemetryReliabilityCounters::find(
    std::string_view key) const {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  auto it = counters_.find(std::string(key));
  if (it == counters_.end()) return std::nullopt;
  // Copied while the lock is held, because a reference into the map could change under the caller
  // as other threads count.
  return it->value;
}

size_t TelemetryReliabilityCounters::size() const {
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  return counters_.size();
}

// The in-session pair is left out because it ends with the process. A map with one counter gives
// {"Ev_3":{"id":"...","count":5}}. The lock must be held through the whole loop, or another send
// could insert into the map during the walk.
std::string TelemetryReliabilityCounters::documentLocked() const {
  json::Writer writer;
  writer.startObject();
  for (const auto& entry : counters_) {
    writer.string(entry.key);
    writer.startObject();
    writer.keyValue("id", std::string_view(entry.value.persistedGuid));
    writer.keyValue("count", static_cast<unsigned long>(entry.value.persistedCount));
    writer.endObject();
  }
  writer.endObject();
  return writer.toString();
}

void TelemetryReliabilityCounters::addReliabilityCounters(std::string_view eventName,
                                                          uint32_t backend,
                                                          const ReliabilityFieldSetter& setter) {
  try {
    // Read once, so that a send keeps to one path even if the flag changes midway.
    const bool storing = isStoring();
    // Must come before lock_ is taken, because readFromStorage takes that lock itself. Sends that
    // arrive during the first read wait here. An early return of the read counts as done and is
    // not repeated by later sends, whereas an exception leaves the guard open and the next send
    // tries again.
    if (storing) std::call_once(readOnce_, [this] { readFromStorage(); });
    // The backend is part of the key, so one event sent to two backends has two independent
    // counters, such as Ev_1 and Ev_2.
    const std::string key = fmt::format("{}_{}", eventName, backend);

    ReliabilityCounterRecord copied;
    std::string document;
    uint64_t sequence = 0;
    {
      TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
      // An existing record is left alone by emplace. Putting in an empty one first means that
      // GUIDs are generated only when the key is new.
      auto inserted = counters_.emplace(key, ReliabilityCounterRecord());
      ReliabilityCounterRecord& record = inserted.iterator->value;
      if (inserted.inserted) record = ReliabilityCounterRecord::fresh();
      record.increment();
      if (!storing) {
        // On this path the setter runs with lock_ held and other sends wait for it, so it should
        // be brief and must not call back into the counters.
        callSetter(setter, record);
        logAdded(key, backend, record);
        return;
      }
      // Record, document and number are taken under the same lock, so they describe the same
      // moment. The copy lets the setter report this send even if another thread increments the
      // record once the lock is gone.
      copied = record;
      document = documentLocked();
      sequence = ++documentSequence_;
    }
    // A write that fails is only logged inside, so the setter still gets its values.
    writeDocument(document, sequence);
    callSetter(setter, copied);
    logAdded(key, backend, copied);
  } catch (const std::exception& error) {
    // Any std::exception ends here, including one thrown by the setter. If it came before the
    // setter was reached, no values are handed out, though the count may already have advanced.
    RELIABILITY_LOG(Warning,
                    "[FLog::TelemetryReliabilityCounters] Exception counting event {} [{}]",
                    eventName, error.what());
  }
}

void TelemetryReliabilityCounters::readFromStorage() {
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] Reading reliability counters from "
                  "ZvtStorage");
  // Each early return below leaves the map as it was and readDone_ false, so a key not yet in the
  // map starts with new GUIDs at its next send.
  ZvtStorage::StorageInterface* store = storageInterface();
  if (store == nullptr) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] ZvtStorage::getStorageInterface for "
                    "ZorvatTelemetry returned nullptr and no persisted reliability counters were "
                    "read");
    return;
  }
  const ZvtStorage::StorageInterface::Buffer buffer = store->get(storageKey());
  if (!buffer) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] When reading from ZvtStorage, the "
                    "buffer did not exist");
    return;
  }
  const std::string_view bytes = ReadOnlySharedBuffer::toStringView(buffer);
  if (bytes.empty()) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] When reading from ZvtStorage, the "
                    "buffer was empty");
    return;
  }
  const json::Document document(bytes.data(), bytes.size());
  if (document.hasParseError()) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] ZvtStorage has json doc parsing errors");
    return;
  }
  if (!document.isObject()) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] ZvtStorage value is not a json object");
    return;
  }
  // Fetched once, so that all members are judged by the same list even if the flag changes during
  // the loop.
  const FString::Value::Text allowList = DFString::ZorvatTelemetryReliabilityCountAllowList.get();
  // Taken only now, so that the map is not locked during the storage read and the parsing.
  TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
  for (auto member = document.memberBegin(); member != document.memberEnd(); ++member) {
    const json::Value value = member->value();
    if (!value.isObject()) {
      RELIABILITY_LOG(Info,
                      "[FLog::TelemetryReliabilityCounters] Some ZvtStorage json members were "
                      "not objects");
      RELIABILITY_LOG(Debug,
                      "[FLog::TelemetryReliabilityCounters] Member type (array?, null?, bool?, "
                      "number?, string?): ({}, {}, {}, {}, {})",
                      value.isArray(), value.isNull(), value.isBool(), value.isNumber(),
                      value.isString());
      // One member of the wrong type does not stop the others from being loaded.
      continue;
    }
    const std::string key = member->name();
    // A stored counter whose event is no longer listed is not loaded. Documents are built from the
    // map alone, so it also drops out of storage with the next write, unless a send has put its
    // key into the map.
    if (!isNameInList(*allowList, eventNameFromKey(key))) continue;
    std::string id = value["id"].getString("");
    const uint64_t count = value["count"].getUint64(0);
    auto found = counters_.find(key);
    // The key can be there already when sends were counted before storing was switched on, or when
    // the document repeats a name. Only the persisted pair is replaced: with 3 sends counted so
    // far and 10 stored, the record goes on from 10 persisted and 3 in session.
    if (found != counters_.end()) {
      found->value.persistedGuid = std::move(id);
      found->value.persistedCount = count;
    } else {
      counters_.emplace(key, ReliabilityCounterRecord::fromStored(std::move(id), count));
    }
  }
  // Set after the loop, so a thread that sees readDone() return true also sees the loaded
  // counters.
  readDone_.exchange(true, std::memory_order_acq_rel);
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] atomic bool guarding write before read "
                  "set to true");
}

void TelemetryReliabilityCounters::writeToStorage(const std::string& text) {
  // Taking a new number makes this text newer than any document built before it. lock_ is released
  // again before the write, so slow storage does not hold up counting.
  uint64_t sequence = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> hold(lock_);
    sequence = ++documentSequence_;
  }
  writeDocument(text, sequence);
}

void TelemetryReliabilityCounters::writeDocument(const std::string& text, uint64_t sequence) {
  // This check only logs and the write goes on. It is also met after a read that ended early, for
  // instance on a first run with nothing stored yet.
  if (!readDone()) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] Tried to write reliability counters "
                    "before reading from storage");
  }
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] Writing reliability counters to "
                  "ZvtStorage");
  // Documents are built in number order under lock_ but written after it:
  // one that lost the race to a newer document is dropped, not stored over
  // it.
  TVQ::UniqueLock<TVQ::Mutex> hold(writeLock_);
  // If documents 1 and 2 are built in that order but 2 is stored first, 1 arrives here with 1 <= 2
  // and is dropped. Nothing is lost when both come from sends, because 2 was built from the whole
  // map and already holds the count of 1. Numbers start at 1, so the first document passes the
  // initial 0.
  if (sequence <= lastWrittenSequence_) {
    RELIABILITY_LOG(Debug,
                    "[FLog::TelemetryReliabilityCounters] Skipped reliability counters document "
                    "{}: document {} is already stored",
                    sequence, lastWrittenSequence_);
    return;
  }
  ZvtStorage::StorageInterface* store = storageInterface();
  if (store == nullptr) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] ZvtStorage::getStorageInterface for "
                    "ZorvatTelemetry returned nullptr and no persisted reliability counters were "
                    "written");
    return;
  }
  // On failure lastWrittenSequence_ keeps its old value, so the failed document does not block
  // others that are still waiting with a number above the last stored one.
  if (!store->set(storageKey(), ReadOnlySharedBuffer::fromBytes(text.data(), text.size()))) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] Failed to write reliability counters "
                    "to ZvtStorage");
    return;
  }
  lastWrittenSequence_ = sequence;
  RELIABILITY_LOG(Debug,
                  "[FLog::TelemetryReliabilityCounters] Successfully wrote reliability counters "
                  "to ZvtStorage");
}

// --- Free functions --------------------------------------------------------

bool isReliabilityCounted(std::string_view name) {
  // The allow list is consulted only once the flags are loaded; until then no name is counted.
  if (!Flag::areFlagsLoaded()) return false;
  return isNameInList(*DFString::ZorvatTelemetryReliabilityCountAllowList.get(), name);
}

void addReliabilityCounters(std::string_view eventName, uint32_t backend,
                            const ReliabilityFieldSetter& setter) {
  TelemetryReliabilityCounters::instance().addReliabilityCounters(eventName, backend, setter);
}

void readFromStorage() { TelemetryReliabilityCounters::instance().readFromStorage(); }

void writeToStorage(const std::string& text) {
  TelemetryReliabilityCounters::instance().writeToStorage(text);
}

ZvtStorage::StorageKey storageKey() {
  // Reader and writer both take the key from here, so they cannot drift apart to different
  // entries.
  static const ZvtStorage::StorageKey key(
      kStorageKeyText, ZvtStorage::StorageCategory::TelemetryReliabilityCounters);
  return key;
}

std::string eventNameFromKey(std::string_view key) {
  // The search runs from the end because an event name may contain underscores itself:
  // "My_Event_2" gives "My_Event".
  const size_t underscore = key.rfind('_');
  if (underscore == std::string_view::npos) {
    RELIABILITY_LOG(Info,
                    "[FLog::TelemetryReliabilityCounters] No underscore was found for event name "
                    "from {}",
                    key);
    return std::string(key);
  }
  return std::string(key.substr(0, underscore));
}

void addReliabilityFieldsToEvent(FieldsContainer* event,
                                 std::unordered_map<std::string, std::string>* legacyPairs,
                                 const std::string& persistedGuid, uint64_t persistedCount,
                                 const std::string& sessionGuid, uint64_t sessionCount) {
  // Both targets are filled from one table, so an event field and its legacy pair carry the same
  // name and text. The counts become decimal text, 7 turning into "7".
  const std::pair<const char*, std::string> fields[] = {
      {"reliabilityCounterGuid", persistedGuid},
      {"reliabilityCounterCount", std::to_string(persistedCount)},
      {"inSessionReliabilityCounterGuid", sessionGuid},
      {"inSessionReliabilityCounterCount", std::to_string(sessionCount)},
  };
  for (const auto& [name, value] : fields) {
    if (event != nullptr) event->addField(name, std::string_view(value));
    if (legacyPairs != nullptr) legacyPairs->emplace(name, value);
  }
}

void addReliabilityAttributesToPoint(Attributes& attributes, const std::string& persistedGuid,
                                     uint64_t persistedCount, const std::string& sessionGuid,
                                     uint64_t sessionCount) {
  // The attribute setters take a pointer and a length, which these two lambdas unpack from the
  // view. The key names must stay the same as in addReliabilityFieldsToEvent if both kinds of
  // record are to be matched by name.
  auto setString = [&attributes](std::string_view key, const std::string& value) {
    attributes.setString(key.data(), key.size(), value);
  };
  auto setCount = [&attributes](std::string_view key, uint64_t value) {
    attributes.setUint64(key.data(), key.size(), value);
  };
  setString("reliabilityCounterGuid", persistedGuid);
  setCount("reliabilityCounterCount", persistedCount);
  setString("inSessionReliabilityCounterGuid", sessionGuid);
  setCount("inSessionReliabilityCounterCount", sessionCount);
}

}  // namespace ZVT::Telemetry
