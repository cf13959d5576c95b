#include "crashhandler/handler/minidump_to_upload_parameters.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/zvt_hooks.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot.h"

namespace crashpad {
namespace {

constexpr char kFormatKey[] = "Format";
constexpr char kMinidumpFormat[] = "minidump";

int64_t KiloBytesToBytes(int64_t kilobytes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (kilobytes > kMax) return std::numeric_limits<int64_t>::max();
  if (kilobytes < kMin) return std::numeric_limits<int64_t>::min();
  return kilobytes * 1000;
}

}  // namespace

CrashUploadParameters BreakpadHTTPFormParametersFromMinidump(const ProcessSnapshot* snapshot) {
  return FormFieldsFromSnapshot(*snapshot);
}

namespace internal {

CrashUploadParameters BuildCrashUploadParameters(int destination,
                                                 const CrashUploadParameters& parameters,
                                                 const std::vector<std::string>& file_field_names,
                                                 bool* hook_handled) {
  CrashUploadParameters result;
  const bool handled = RunUploadParametersHook(destination, parameters, &result);
  if (!handled) result = parameters;
  if (hook_handled != nullptr) *hook_handled = handled;

  RemoveReservedFileFields(&result, file_field_names);
  return result;
}

}  // namespace internal

std::vector<std::string> AttachmentNames(const CrashReportDatabase::UploadReport& report) {
  std::vector<std::string> names;
  for (const auto& [name, reader] : report.GetAttachments()) names.push_back(name);
  return names;
}

std::string PercentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                      byte == '~';
    if (kept) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::string AppendClientIdentifyingQuery(const std::string& url,
                                         const CrashUploadParameters& report_parameters) {
  static constexpr std::pair<const char*, const char*> kQuery[] = {
      {"prod", "product"}, {"ver", "version"},   {"guid", "guid"},
      {"Token", "token"},  {"Format", "format"},
  };
  std::string result = url;
  for (const auto& [parameter, query_key] : kQuery) {
    const auto it = report_parameters.find(parameter);
    if (it == report_parameters.end()) continue;
    result += result.find('?') == std::string::npos ? '?' : '&';
    result += query_key;
    result += '=';
    result += PercentEncodeQueryValue(it->second);
  }
  return result;
}

std::optional<int64_t> UploadAttachmentByteLimit() {
  const std::optional<int64_t> kilobytes =
      HandlerAnnotationInteger("UploadAttachmentKiloByteLimit");
  if (!kilobytes) return std::nullopt;
  return KiloBytesToBytes(*kilobytes);
}

int64_t UploadAttachmentByteLimit(int64_t default_kilobytes) {
  return UploadAttachmentByteLimit().value_or(KiloBytesToBytes(default_kilobytes));
}

bool CrashUploadFormatIsMinidump(const CrashUploadParameters& report_parameters) {
  // The report's own value first: the handler's dictionary may still hold
  // what an earlier client set.
  const auto it = report_parameters.find(kFormatKey);
  if (it != report_parameters.end()) return it->second == kMinidumpFormat;
  return HandlerAnnotationString(kFormatKey) == kMinidumpFormat;
}

CrashUploadRequest::CrashUploadRequest(bool gzip) { builder_.SetGzipEnabled(gzip); }

void CrashUploadRequest::AddTextFields(const CrashUploadParameters& fields) {
  for (const auto& [key, value] : fields) builder_.SetFormData(key, value);
}

void CrashUploadRequest::SetTextField(const std::string& key, const std::string& value) {
  builder_.SetFormData(key, value);
}

bool CrashUploadRequest::AddAttachments(const CrashReportDatabase::UploadReport& report) {
  for (const auto& [name, reader] : report.GetAttachments()) {
    if (reader->Seek(0, SEEK_SET) != 0) return false;
    builder_.SetFileAttachment(name, name, reader, kUploadContentType);
  }
  return true;
}

void CrashUploadRequest::AddMinidump(const CrashReportDatabase::UploadReport& report) {
  builder_.SetFileAttachment(kMinidumpFileField, report.uuid.ToString() + ".dmp", report.Reader(),
                             kUploadContentType);
}

std::unique_ptr<HTTPTransport> CrashUploadRequest::CreateTransport(
    const ZvtUploadOptions& options) {
  std::unique_ptr<HTTPTransport> transport = options.CreateTransport();
  if (!transport) return nullptr;
  std::unique_ptr<HTTPBodyStream> body = builder_.GetBodyStream();
  if (!body) return nullptr;
  HTTPHeaders headers;
  builder_.PopulateContentHeaders(&headers);
  for (const auto& [name, value] : headers) transport->SetHeader(name, value);
  transport->SetBodyStream(std::move(body));
  transport->SetTimeout(kCrashUploadTimeoutSeconds);
  return transport;
}

const char* CrashUploadDestinationName(int destination) {
  return destination == kCrashUploadDestinationSentry ? "Sentry" : "Backtrace";
}

bool SendCrashUpload(HTTPTransport* transport, const std::string& url, const UUID& uuid,
                     int destination, const char* response_label, std::string* response_body) {
  const std::string id = uuid.ToString();
  CRASHPAD_LOG(INFO) << "Uploading report " << id << " to "
                     << CrashUploadDestinationName(destination) << ".";
  transport->SetURL(url);
  if (transport->ExecuteSynchronously(response_body)) {
    CRASHPAD_LOG(INFO) << "Successfully uploaded report " << id;
    return true;
  }
  CRASHPAD_LOG(WARNING) << "Failed to upload report " << id;
  CRASHPAD_LOG(WARNING) << response_label
                        << ResponseBodyForLog(*response_body, transport->response_body_length());
  return false;
}

}  // namespace crashpad
