// The format of a crash upload: the text fields taken from a report's
// minidump, the fields each destination gets, the file parts, the
// client-identifying query of the crash-collection URL, and the building
// and sending of the multipart request that both uploaders share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashhandler/handler/crash_upload_parameters.h"
#include "crashhandler/handler/zvt_upload_options.h"
#include "crashreport/database.h"
#include "crashreport/http_multipart_builder.h"
#include "crashreport/http_transport.h"
#include "crashreport/upload_form_fields.h"

namespace crashpad {

class ProcessSnapshot;

// The content type of every file part.
inline constexpr char kUploadContentType[] = "application/octet-stream";

// Every upload request gives up after this long, connection included.
inline constexpr double kCrashUploadTimeoutSeconds = 60;

// The report's own parameters, before any destination is considered: the
// snapshot's process annotations, then each module's simple annotations
// and string annotation objects (a key seen before keeps its first value,
// logged), the modules' annotation lists joined by newlines as
// "list_annotations", and the client id as "guid" (those two replace a
// value of the same key, logged).
CrashUploadParameters BreakpadHTTPFormParametersFromMinidump(const ProcessSnapshot* snapshot);

namespace internal {

// The fields that go on the wire for `destination`: the upload-parameter
// hook's answer when it handled the destination (then `*hook_handled` is
// true), else a copy of `parameters`; without every key that names a file
// part (the minidump's, "upload_file_backtrace" or one of
// `file_field_names`), each removal logged.
CrashUploadParameters BuildCrashUploadParameters(int destination,
                                                 const CrashUploadParameters& parameters,
                                                 const std::vector<std::string>& file_field_names,
                                                 bool* hook_handled = nullptr);

}  // namespace internal

// The names of the report's attachments, in name order.
std::vector<std::string> AttachmentNames(const CrashReportDatabase::UploadReport& report);

// Bytes kept as they are in a query value: ASCII letters, digits and
// "-", "_", ".", "~"; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string PercentEncodeQueryValue(std::string_view value);

// `url` with the client-identifying query appended: for each of "prod",
// "ver", "guid", "Token" and "Format" present in `report_parameters` (the
// report's own, not a destination's), "?" (or "&" once the URL has a "?"),
// the query key ("product", "version", "guid", "token", "format"), "=" and
// the percent-encoded value.
std::string AppendClientIdentifyingQuery(const std::string& url,
                                         const CrashUploadParameters& report_parameters);

// The largest attachment an upload takes, in bytes: the handler annotation
// "UploadAttachmentKiloByteLimit" (or `default_kilobytes` without one)
// times 1,000, held to the 64-bit range; none without the annotation.
std::optional<int64_t> UploadAttachmentByteLimit();
int64_t UploadAttachmentByteLimit(int64_t default_kilobytes);

// Whether a routed upload may carry its minidump: the report's own
// "Format" when it has one, else the handler's own "Format" annotation,
// must be exactly "minidump".
bool CrashUploadFormatIsMinidump(const CrashUploadParameters& report_parameters);

// The multipart request of one upload, built in the order every upload
// uses: the text fields, each attachment in name order, then the minidump.
class CrashUploadRequest {
 public:
  explicit CrashUploadRequest(bool gzip);
  CrashUploadRequest(const CrashUploadRequest&) = delete;
  CrashUploadRequest& operator=(const CrashUploadRequest&) = delete;

  // One text field per entry; a field of the same name is replaced.
  void AddTextFields(const CrashUploadParameters& fields);
  void SetTextField(const std::string& key, const std::string& value);

  // Rewinds each attachment of the report and adds it as a file part under
  // its name; false when one cannot be rewound.
  bool AddAttachments(const CrashReportDatabase::UploadReport& report);

  // The minidump's file part, "<uuid>.dmp", from the report reader's
  // position now to its end.
  void AddMinidump(const CrashReportDatabase::UploadReport& report);

  // The options' transport with the body's headers, the body and the
  // upload timeout set; null when no transport can be made or the body
  // cannot be read.
  std::unique_ptr<HTTPTransport> CreateTransport(const ZvtUploadOptions& options);

  HTTPMultipartBuilder* builder() { return &builder_; }

 private:
  HTTPMultipartBuilder builder_;
};

// The name log lines give a destination: "Backtrace" or "Sentry".
const char* CrashUploadDestinationName(int destination);

// Sends the request to `url` and logs the exchange: "Uploading report <uuid>
// to <destination>.", then "Successfully uploaded report <uuid>", or "Failed
// to upload report <uuid>" and `response_label` followed by the answer's
// body as a log line shows it (its first 1 KiB, then its whole length when
// longer). True for a 2xx answer; `response_body` receives the body's kept
// head (HTTPTransport::kMaxResponseBodySize) either way.
bool SendCrashUpload(HTTPTransport* transport, const std::string& url, const UUID& uuid,
                     int destination, const char* response_label, std::string* response_body);

}  // namespace crashpad
