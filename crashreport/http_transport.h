// One HTTP request, sent synchronously: method, URL, headers, a body stream
// and a timeout; the answer's status and body. Create gives the library's
// transport over libcurl (http and https only, certificates and host names
// verified, redirects not followed); other transports derive from this
// class and implement ExecuteSynchronously.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crashreport/http_body.h"
#include "crashreport/http_headers.h"

namespace crashpad {

class HTTPTransport {
 public:
  static constexpr double kDefaultTimeout = 15;
  // At most this much of an answer's body is kept; the rest is received
  // and dropped as it arrives, so that the exchange still ends with its
  // status.
  static constexpr size_t kMaxResponseBodySize = 64 * 1024;

  // The libcurl transport; null when libcurl cannot be initialised.
  static std::unique_ptr<HTTPTransport> Create();

  virtual ~HTTPTransport() = default;
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  void SetURL(const std::string& url) { url_ = url; }
  // "POST" unless set.
  void SetMethod(const std::string& method) { method_ = method; }
  // Replaces a header of the same name (any case). A "Content-Length"
  // header gives the body's size; without one the body is sent in chunks.
  void SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  void SetBodyStream(std::unique_ptr<HTTPBodyStream> stream) { body_stream_ = std::move(stream); }
  // For the whole exchange, connection included; seconds.
  void SetTimeout(double timeout) { timeout_ = timeout; }
  // A file of PEM certificates to trust instead of the system's.
  void SetRootCACertificatePath(const std::string& path) { root_ca_certificate_path_ = path; }
  // A flag (null for none) that ends the exchange when it turns true: one
  // in progress fails within about a second, one not yet begun fails at
  // once. The flag must outlive the exchange; it may be set from any
  // thread or a signal handler.
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_flag_ = flag; }

  // Sends the request and waits for the whole answer. True for a status of
  // 200 to 299. `response_body` (may be null) receives the first
  // kMaxResponseBodySize bytes of the answer's body whatever its status;
  // it is emptied when there is no answer. Failures are logged.
  virtual bool ExecuteSynchronously(std::string* response_body) = 0;

  // The last answer's status; 0 before one came or when none came.
  int response_status() const { return response_status_; }
  // The whole length of the last answer's body as received, kept or not.
  uint64_t response_body_length() const { return response_body_length_; }

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const HTTPHeaders& headers() const { return headers_; }
  HTTPBodyStream* body_stream() const { return body_stream_.get(); }
  double timeout() const { return timeout_; }
  const std::string& root_ca_certificate_path() const { return root_ca_certificate_path_; }
  // Whether the abort flag was set.
  bool aborted() const {
    return abort_flag_ != nullptr && abort_flag_->load(std::memory_order_acquire);
  }
  const std::atomic<bool>* abort_flag() const { return abort_flag_; }

 protected:
  HTTPTransport() = default;
  void set_response_status(int status) { response_status_ = status; }
  void set_response_body_length(uint64_t length) { response_body_length_ = length; }

 private:
  std::string url_;
  std::string method_ = "POST";
  HTTPHeaders headers_;
  std::unique_ptr<HTTPBodyStream> body_stream_;
  double timeout_ = kDefaultTimeout;
  std::string root_ca_certificate_path_;
  const std::atomic<bool>* abort_flag_ = nullptr;
  int response_status_ = 0;
  uint64_t response_body_length_ = 0;
};

// At most this much of an answer's body goes into a log line.
inline constexpr size_t kMaxLoggedResponseBodySize = 1024;

// An answer's body as a log line shows it: `body` itself when it is the
// whole answer (`length` bytes) and no longer than
// kMaxLoggedResponseBodySize, else its first kMaxLoggedResponseBodySize
// bytes followed by "… (<length> bytes)".
inline std::string ResponseBodyForLog(const std::string& body, uint64_t length) {
  if (length < body.size()) length = body.size();
  if (length == body.size() && body.size() <= kMaxLoggedResponseBodySize) return body;
  return body.substr(0, kMaxLoggedResponseBodySize) + "… (" + std::to_string(length) + " bytes)";
}

}  // namespace crashpad
