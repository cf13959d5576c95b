// The database's small record files: a report's metadata and the settings.
//
// A record is text: a first line "ZVT-CRASHDB <kind> 1", then one "key value"
// line per field (keys of lower-case letters and "_"; values with every byte
// outside "!".."~" and every "%" written as "%" and two upper-case
// hexadecimal digits), and a last line "crc32 " with the eight lower-case
// hexadecimal digits of the CRC-32 of everything before it. A file that
// misses any of this (truncated, corrupted, of another kind or version) is
// refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crashreport/uuid.h"

namespace crashpad::internal {

// Metadata files and settings files are never larger than this.
inline constexpr size_t kMaxRecordFileSize = 1 << 20;
// A stored server answer (the report's id) keeps at most this many bytes.
inline constexpr size_t kMaxReportIdSize = 64 * 1024;

using RecordFields = std::vector<std::pair<std::string, std::string>>;

std::string EncodeRecord(std::string_view kind, const RecordFields& fields);
// The fields in file order; false with `error` set for a record that is not
// whole and well-formed or holds a key twice.
bool DecodeRecord(std::string_view text, std::string_view kind, RecordFields* fields,
                  std::string* error);

enum class ReportState { kPending, kCompleted };

struct ReportMetadata {
  UUID uuid;
  ReportState state = ReportState::kPending;
  int64_t creation_time = 0;
  bool uploaded = false;
  int64_t last_upload_attempt_time = 0;
  int32_t upload_attempts = 0;
  bool upload_explicitly_requested = false;
  // The stored skip reason's number; none while the report was not skipped.
  std::optional<int32_t> skip_reason;
  uint64_t total_size = 0;
  std::string id;
  std::vector<std::string> attachments;  // names, sorted
};

std::string SerializeReportMetadata(const ReportMetadata& metadata);
bool ParseReportMetadata(std::string_view text, ReportMetadata* metadata, std::string* error);

struct SettingsData {
  UUID client_id;
  bool uploads_enabled = false;
  int64_t last_upload_attempt_time = 0;
};

std::string SerializeSettings(const SettingsData& settings);
bool ParseSettings(std::string_view text, SettingsData* settings, std::string* error);

// An attachment name that can be stored: 1 to 255 bytes, no "/" or NUL, not
// "." or "..".
bool IsValidAttachmentName(std::string_view name);

}  // namespace crashpad::internal
