// Feeds outside bytes to the upload side of the handler: as a minidump,
// whose annotations become the upload's fields, the destination's fields
// and the client-identifying query; and as a routing percentage and an
// annotation number. Nothing may crash, a reserved key never survives, the
// query carries only unreserved bytes and escapes, and the percentage is
// checked against a plain reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/minidump_to_upload_parameters.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot_minidump.h"

namespace {

bool quiet(crashpad::LogSeverity, const char*, int, size_t, const std::string&) { return true; }

int referencePercentage(std::string_view text, int fallback) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return fallback;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return fallback;
  const bool negative = text[0] == '-';
  // Leading zeros aside, more than three digits is beyond 100 whatever they are.
  size_t first = i;
  while (first + 1 < text.size() && text[first] == '0') ++first;
  if (text.size() - first > 3) return negative ? 0 : 100;
  const int value = std::atoi(std::string(text.substr(first)).c_str());
  if (negative) return 0;
  return value > 100 ? 100 : value;
}

bool isQueryByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '%' || c == '=' || c == '&' || c == '?';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (crashpad::SetLogMessageHandler(quiet), true);
  (void)installed;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const int percentage = crashpad::ParseUploadPercentage(bytes, 10);
  if (percentage != referencePercentage(bytes, 10)) std::abort();
  (void)crashpad::ParseAnnotationInteger(bytes.substr(0, 255));

  crashpad::ProcessSnapshotMinidump snapshot;
  std::string error;
  if (!snapshot.Initialize(bytes, &error)) return 0;
  const crashpad::CrashUploadParameters own =
      crashpad::BreakpadHTTPFormParametersFromMinidump(&snapshot);
  std::vector<std::string> names;
  for (const auto& [key, value] : own)
    if (names.size() < 2) names.push_back(key);
  const crashpad::CrashUploadParameters fields =
      crashpad::internal::BuildCrashUploadParameters(0, own, names);
  for (const char* reserved : {crashpad::kMinidumpFileField, crashpad::kBacktraceFileField})
    if (fields.count(reserved)) std::abort();
  for (const std::string& name : names)
    if (fields.count(name)) std::abort();
  const std::string url = crashpad::AppendClientIdentifyingQuery("http://h/p", own);
  for (size_t i = 10; i < url.size(); ++i)
    if (!isQueryByte(url[i])) std::abort();
  (void)crashpad::CrashUploadFormatIsMinidump(own);
  return 0;
}
