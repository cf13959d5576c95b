// The telemetry outbox: the place for keeping telemetry on disk until it is
// delivered, so that it could be resent after a restart. The interface is
// fixed; the only implementation keeps nothing and says what it would have
// done, so every store and read reports that nothing was stored or found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FLOG(TelemetryStorage)

namespace ZVT {
class HttpResponse;
}

namespace ZVT::Telemetry {

// The identifier of a stored record.
using StoredRecordId = std::string;

struct StoredRecord {
  std::string key;
  std::string payload;
};

class IStorage {
 public:
  virtual ~IStorage() = default;
  // Keeps `payload` under `key`; the record's identifier, or nothing when
  // nothing was stored.
  virtual std::optional<StoredRecordId> storeRecord(std::string_view key, const void* payload,
                                                    size_t bytes) = 0;
  // Meant to clear the records a finished request carried; only the
  // response's status is read.
  virtual void onHttpComplete(int32_t httpError, const HttpResponse& response,
                              const std::vector<StoredRecordId>& records) = 0;
  // The stored records, or nothing when none were read.
  virtual std::optional<std::vector<StoredRecord>> retrieveRecords() = 0;
};

// Keeps nothing and has no state, so any thread may call it.
class Storage final : public IStorage {
 public:
  std::optional<StoredRecordId> storeRecord(std::string_view key, const void* payload,
                                            size_t bytes) override;
  void onHttpComplete(int32_t httpError, const HttpResponse& response,
                      const std::vector<StoredRecordId>& records) override;
  std::optional<std::vector<StoredRecord>> retrieveRecords() override;
};

}  // namespace ZVT::Telemetry
