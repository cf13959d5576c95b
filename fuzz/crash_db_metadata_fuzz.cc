// Report metadata and settings files of the crash-report database (files on
// disk that any damage, or another program, may have changed) through their
// readers, with the invariants the readers promise: a file that reads writes
// back to a file that reads the same, and that written form is stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "crashreport/report_metadata.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameMetadata(const crashpad::internal::ReportMetadata& a,
                  const crashpad::internal::ReportMetadata& b) {
  return a.uuid == b.uuid && a.state == b.state && a.creation_time == b.creation_time &&
         a.uploaded == b.uploaded && a.last_upload_attempt_time == b.last_upload_attempt_time &&
         a.upload_attempts == b.upload_attempts &&
         a.upload_explicitly_requested == b.upload_explicitly_requested &&
         a.skip_reason == b.skip_reason && a.total_size == b.total_size && a.id == b.id &&
         a.attachments == b.attachments;
}

void checkText(std::string_view text);

}  // namespace

// Each input is read as it is, and once more as a body with its correct
// checksum line added, so that the field readers behind the checksum are
// reached too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text);
  const uint32_t crc =
      static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
  char line[32];
  std::snprintf(line, sizeof(line), "crc32 %08x\n", crc);
  checkText(std::string(text) + line);
  return 0;
}

namespace {

void checkText(std::string_view text) {
  using namespace crashpad::internal;

  ReportMetadata metadata;
  std::string error;
  if (ParseReportMetadata(text, &metadata, &error)) {
    const std::string written = SerializeReportMetadata(metadata);
    ReportMetadata again;
    check(ParseReportMetadata(written, &again, &error));
    check(sameMetadata(metadata, again));
    check(SerializeReportMetadata(again) == written);
  } else {
    check(!error.empty());
  }

  SettingsData settings;
  if (ParseSettings(text, &settings, &error)) {
    const std::string written = SerializeSettings(settings);
    SettingsData again;
    check(ParseSettings(written, &again, &error));
    check(again.client_id == settings.client_id &&
          again.uploads_enabled == settings.uploads_enabled &&
          again.last_upload_attempt_time == settings.last_upload_attempt_time);
  }

  // Any record kind: what decodes encodes back to the same bytes.
  const size_t space = text.find(' ', 12);
  if (text.size() > 12 && space != std::string_view::npos) {
    const std::string_view kind = text.substr(12, space - 12);
    RecordFields fields;
    if (DecodeRecord(text, kind, &fields, &error)) check(EncodeRecord(kind, fields) == text);
  }
}

}  // namespace
