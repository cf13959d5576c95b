// The libcurl transport behind HTTPTransport::Create.
#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/runtime/redaction_mark.h"
#include "crashreport/http_transport.h"
#include "crashreport/logging.h"
#include "crashreport/version.h"
#include "platform/curl_library.h"

namespace crashpad {
namespace {

using ZVT::platform::CurlLibrary;

// The library, loaded by the first upload that needs it; why it cannot be
// loaded is logged once.
const CurlLibrary* loadCurl() {
  const CurlLibrary* curl = ZVT::platform::getCurlLibrary();
  if (curl == nullptr) {
    static std::once_flag logged;
    std::call_once(logged, [] { CRASHPAD_LOG(ERROR) << ZVT::platform::getCurlLibraryError(); });
  }
  return curl;
}

// Only called once loadCurl has given the library.
const CurlLibrary& lib() { return *ZVT::platform::getCurlLibrary(); }

class HTTPTransportLibcurl final : public HTTPTransport {
 public:
  bool ExecuteSynchronously(std::string* response_body) override;

 private:
  static size_t readBody(char* buffer, size_t size, size_t count, void* self);
  static int seekBody(void* self, curl_off_t offset, int origin);
  static size_t writeResponse(char* data, size_t size, size_t count, void* self);
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  bool body_failed_ = false;
  // The kept head of the answer's body, and the whole length received.
  std::string response_;
  uint64_t response_length_ = 0;
};

size_t HTTPTransportLibcurl::readBody(char* buffer, size_t size, size_t count, void* self) {
  auto* transport = static_cast<HTTPTransportLibcurl*>(self);
  HTTPBodyStream* stream = transport->body_stream();
  if (stream == nullptr) return 0;
  const ssize_t got = stream->GetBytesBuffer(reinterpret_cast<uint8_t*>(buffer), size * count);
  if (got < 0) {
    transport->body_failed_ = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

int HTTPTransportLibcurl::seekBody(void* self, curl_off_t offset, int origin) {
  auto* transport = static_cast<HTTPTransportLibcurl*>(self);
  HTTPBodyStream* stream = transport->body_stream();
  // Only starting over is needed: libcurl rewinds to send the body again.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (stream != nullptr && !stream->Reset()) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

size_t HTTPTransportLibcurl::writeResponse(char* data, size_t size, size_t count, void* self) {
  auto* transport = static_cast<HTTPTransportLibcurl*>(self);
  const size_t got = size * count;
  transport->response_length_ += got;
  // Whatever lies past the kept head is taken and dropped: refusing it
  // would end the transfer before its status is settled.
  std::string& kept = transport->response_;
  if (kept.size() < kMaxResponseBodySize)
    kept.append(data, std::min(got, kMaxResponseBodySize - kept.size()));
  return got;
}

// Called by libcurl while the transfer goes on, and about once a second
// while it waits for the peer: non-zero ends it.
int HTTPTransportLibcurl::progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HTTPTransportLibcurl*>(self)->aborted() ? 1 : 0;
}

bool HTTPTransportLibcurl::ExecuteSynchronously(std::string* response_body) {
  set_response_status(0);
  set_response_body_length(0);
  body_failed_ = false;
  response_.clear();
  response_length_ = 0;
  if (response_body != nullptr) response_body->clear();
  if (aborted()) {
    CRASHPAD_LOG(WARNING) << "the transfer was aborted before it began";
    return false;
  }
  if (loadCurl() == nullptr) return false;

  ZVT::platform::CurlEasyHandle curl(lib().easy_init());
  if (!curl) {
    CRASHPAD_LOG(ERROR) << "curl_easy_init failed";
    return false;
  }
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string user_agent = UserAgent();

  bool ok = true;
  auto set = [&ok](CURLcode code, const char* what) {
    if (code != CURLE_OK) {
      CRASHPAD_LOG(ERROR) << "curl_easy_setopt " << what << ": " << lib().easy_strerror(code);
      ok = false;
    }
  };
  set(lib().easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer), "ERRORBUFFER");
  // Signals for timeouts would reach whatever thread runs when they fire.
  set(lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  set(lib().easy_setopt(c, CURLOPT_URL, url().c_str()), "URL");
  set(lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"), "PROTOCOLS_STR");
  set(lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), "FOLLOWLOCATION");
  set(lib().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "SSL_VERIFYPEER");
  set(lib().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "SSL_VERIFYHOST");
  set(lib().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
      "HTTP_VERSION");
  set(lib().easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str()), "USERAGENT");
  if (!root_ca_certificate_path().empty())
    set(lib().easy_setopt(c, CURLOPT_CAINFO, root_ca_certificate_path().c_str()), "CAINFO");

  const double seconds = timeout();
  if (seconds > 0) {
    const long millis = static_cast<long>(std::ceil(std::min(seconds, 1e9) * 1000));
    set(lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, millis), "TIMEOUT_MS");
    set(lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis), "CONNECTTIMEOUT_MS");
  }

  // The method: POST and PUT read the body stream; any other method is sent
  // as given, with the body stream when there is one.
  long long content_length = -1;
  ZVT::platform::CurlListHandle header_list;
  auto addHeader = [&header_list](const std::string& line) {
    ZVT::platform::appendCurlList(header_list, line.c_str());
  };
  for (const auto& [name, value] : headers()) {
    if (strcasecmp(name.c_str(), kContentLength) == 0) {
      char* end = nullptr;
      errno = 0;
      const long long parsed = std::strtoll(value.c_str(), &end, 10);
      if (errno == 0 && end != value.c_str() && *end == '\0' && parsed >= 0) {
        content_length = parsed;
        continue;
      }
      CRASHPAD_LOG(ERROR) << "invalid Content-Length " << value;
      return false;
    }
    // Line breaks in a name or value would start a header of their own.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      CRASHPAD_LOG(ERROR) << "header " << name << " holds a line break";
      return false;
    }
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Waiting for "100 Continue" costs a round trip, or a second with servers
  // that never send it.
  addHeader("Expect:");

  const bool has_body = body_stream() != nullptr;
  if (method() == "POST") {
    set(lib().easy_setopt(c, CURLOPT_POST, 1L), "POST");
  } else if (method() == "PUT") {
    set(lib().easy_setopt(c, CURLOPT_UPLOAD, 1L), "UPLOAD");
  } else {
    if (has_body) set(lib().easy_setopt(c, CURLOPT_UPLOAD, 1L), "UPLOAD");
    set(lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method().c_str()), "CUSTOMREQUEST");
  }
  if (method() == "POST" || has_body) {
    if (has_body && !body_stream()->Reset()) {
      CRASHPAD_LOG(ERROR) << "the request body cannot be read from its start";
      return false;
    }
    set(lib().easy_setopt(c, CURLOPT_READFUNCTION, &HTTPTransportLibcurl::readBody),
        "READFUNCTION");
    set(lib().easy_setopt(c, CURLOPT_READDATA, this), "READDATA");
    set(lib().easy_setopt(c, CURLOPT_SEEKFUNCTION, &HTTPTransportLibcurl::seekBody),
        "SEEKFUNCTION");
    set(lib().easy_setopt(c, CURLOPT_SEEKDATA, this), "SEEKDATA");
    if (!has_body) content_length = 0;
    const CURLoption size_option =
        method() == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE;
    // An unknown size (-1) makes libcurl send the body in chunks over
    // HTTP/1.1; HTTP/2 frames it by itself.
    set(lib().easy_setopt(c, size_option, static_cast<curl_off_t>(content_length)), "body size");
  }
  set(lib().easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()), "HTTPHEADER");
  set(lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &HTTPTransportLibcurl::writeResponse),
      "WRITEFUNCTION");
  set(lib().easy_setopt(c, CURLOPT_WRITEDATA, this), "WRITEDATA");
  if (abort_flag() != nullptr) {
    set(lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HTTPTransportLibcurl::progress),
        "XFERINFOFUNCTION");
    set(lib().easy_setopt(c, CURLOPT_XFERINFODATA, this), "XFERINFODATA");
    set(lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L), "NOPROGRESS");
  }
  if (!ok) return false;

  const CURLcode result = lib().easy_perform(c);
  long status = 0;
  lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  set_response_status(static_cast<int>(status));
  set_response_body_length(response_length_);
  if (response_body != nullptr) response_body->swap(response_);
  response_.clear();

  if (result != CURLE_OK) {
    // An upload URL's query can carry the client's token: it never reaches
    // a log line, not even inside libcurl's own message.
    std::string detail = error_buffer;
    const size_t query = url().find('?');
    if (query != std::string::npos && query + 1 < url().size()) {
      const std::string text = url().substr(query + 1);
      constexpr std::string_view kMark = ZVT::kRedactionMark;
      for (size_t at = detail.find(text); at != std::string::npos;
           at = detail.find(text, at + kMark.size()))
        detail.replace(at, text.size(), kMark);
    }
    CRASHPAD_LOG(ERROR) << "curl_easy_perform: " << lib().easy_strerror(result)
                        << (detail.empty() ? "" : ": ") << detail
                        << (body_failed_ ? " (the request body could not be read)" : "");
    return false;
  }
  if (status < 200 || status > 299) {
    CRASHPAD_LOG(ERROR) << "HTTP status " << status;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<HTTPTransport> HTTPTransport::Create() {
  if (loadCurl() == nullptr) return nullptr;
  return std::make_unique<HTTPTransportLibcurl>();
}

}  // namespace crashpad
