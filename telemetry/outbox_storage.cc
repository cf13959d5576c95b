/*
 * Each Storage method writes one Debug message to the TelemetryStorage log channel and does
 * nothing else, so no call affects a later one.
 */
#include "telemetry/outbox_storage.h"

#include "base/flags/flog.h"
#include "net/http/request/http_response.h"

ZVT_FLOG(TelemetryStorage, 6, 3)

namespace ZVT::Telemetry {

std::optional<StoredRecordId> Storage::storeRecord(std::string_view key, const void* payload,
                                                   size_t bytes) {
  (void)payload;
  // Only the key and the size are logged; the payload's bytes are not read.
  FLOG_FMT(FLog::TelemetryStorage, FLog::LogSeverity::Debug,
           "[FLog::TelemetryStorage] storeRecord (unimplemented): '{}' ({} bytes) would be "
           "persisted",
           key, bytes);
  return std::nullopt;
}

void Storage::onHttpComplete(int32_t httpError, const HttpResponse& response,
                             const std::vector<StoredRecordId>& records) {
  // Reading response.status needs the full HttpResponse type, which the header only declares
  // forward.
  FLOG_FMT(FLog::TelemetryStorage, FLog::LogSeverity::Debug,
           "[FLog::TelemetryStorage] onHttpComplete (unimplemented): would clear {} stored "
           "record(s) (httpErr={}, statusCode={})",
           records.size(), httpError, response.status);
}

std::optional<std::vector<StoredRecord>> Storage::retrieveRecords() {
  FLOG_FMT(FLog::TelemetryStorage, FLog::LogSeverity::Debug,
           "[FLog::TelemetryStorage] retrieveRecords (unimplemented): returning std::nullopt");
  // No value, rather than an empty vector, tells the caller that nothing was read.
  return std::nullopt;
}

}  // namespace ZVT::Telemetry
