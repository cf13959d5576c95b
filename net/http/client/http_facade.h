// The simple front door of the HTTP layer. A ZVT::Http::Facade names one URL
// with its extra headers and a few options; its operations send it as GET,
// POST or any method, either synchronously (the calling thread blocks until
// the response is in) or asynchronously with a completion callback.
//
// Every request becomes a ZVT::HttpRequest of the HTTP client. On the way the
// facade
//   - checks the URL's trust (an untrusted URL fails before any network
//     activity), unless the caller asks it not to;
//   - refuses bodies of ExternalHttpRequestSizeLimitKB x 1000 bytes or more
//     for requests made on behalf of outside code ("external"); a body
//     stream that cannot tell its length is read no further than that;
//   - adds the context headers (game, place, universe, player count, ...)
//     to requests that are not external, never replacing a header the
//     object already has;
//   - maps the response onto either its body or an exception: a transfer
//     failure becomes a std::runtime_error with the response's error text, a
//     status outside 200..299 and the status 202 a ZVT::http_status_error.
//
// The object is copied for every request, so the caller may change or
// destroy its own object at once. The requests run on the HTTP client's
// thread pool; a synchronous caller blocks only its own thread, without a
// time-out of its own (the request's time-outs end it).
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"
#include "base/tasks/function.h"
#include "net/http/request/http_error.h"

ZVT_DECLARE_DFINT(ExternalHttpRequestSizeLimitKB)

namespace ZVT {

class HttpRequest;
class HttpResponse;
using HttpContext = int32_t;

// The output of the synchronous calls: the response body.
class WrapperHttpBuf {
 public:
  std::shared_ptr<std::istream> body;

  // The whole body as text (empty when there is none); reads the stream
  // from its start.
  std::string str() const;
};

namespace Http {

// One-time set-up, called from the programs' start-up: locates the CA
// bundle shipped beside the program and installs the transfer engine as
// the client's transport and request back end (unless others were
// installed before). Loads nothing; the client comes on first use.
void init();

// Shuts the running HTTP client down, if there is one, and waits at most
// `timeoutMs` until it is gone: its requests are aborted and their
// completions have run. A program calls it before it returns from main, so
// that no completion runs while the process's statics are destroyed. False
// when the client was still there at the end of the wait.
bool stopClient(int32_t timeoutMs);

// Where the shipped CA bundle is looked for, under the program's folder
// `base`: "ssl/cacert.pem", then "../Resources/ssl/cacert.pem". The first
// that exists, or the empty text when neither does: the transport then
// verifies against the system's CA store.
std::string findCaBundle(const std::string& base);

class Facade {
 public:
  using Headers = std::unordered_map<std::string, std::string>;
  using BodyStream = std::shared_ptr<std::istream>;
  // (body, null) on success, (null, exception) on failure.
  using Callback = TVQ::function<void(BodyStream body, std::exception_ptr error)>;

  // Each constructor also locates the CA bundle once (as init).
  explicit Facade(const char* url, int32_t requestType = 0, HttpContext context = 0);
  explicit Facade(std::string url, int32_t requestType = 0, HttpContext context = 0);
  Facade(int32_t requestType, HttpContext context);

  // Blocks until the response is in: returns with the body in `out`, or
  // throws ZVT::http_status_error (status failures) or std::runtime_error
  // (trust, size and transfer failures). A null body sends none; the stream
  // must stay valid until the call returns.
  void requestSync(StringSlice method, std::istream* body, StringSlice contentType, bool compress,
                   WrapperHttpBuf& out, bool external, bool skipTrustCheck, bool retry) const;
  void get(WrapperHttpBuf& out, bool external = false, bool skipTrustCheck = false,
           bool retry = true) const;
  void post(std::istream& body, StringSlice contentType, bool compress, WrapperHttpBuf& out,
            bool external = false, bool skipTrustCheck = false, bool retry = true) const;

  // Return at once; the callback runs later on one of the client's threads.
  // The trust check always applies. An empty callback throws
  // std::bad_function_call here, before anything is sent.
  void getAsync(Callback callback, bool external = false, bool retry = true) const;
  void postAsync(std::string body, StringSlice contentType, bool compress, Callback callback,
                 bool external = false, bool retry = true) const;
  void postAsync(BodyStream body, StringSlice contentType, bool compress, Callback callback,
                 bool external = false, bool retry = true) const;
  // Any method; a given body is sent as it stands.
  void requestAsync(StringSlice method, std::optional<std::string> body, StringSlice contentType,
                    bool compress, Callback callback, bool external = false,
                    bool retry = true) const;

  // Inserts each pair, replacing an existing value of that name.
  void setHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

  // Non-zero: the request uses cache policy 3.
  int32_t cache = 0;
  // Passed to the request when below 37, else 0.
  int32_t requestType = 0;
  // 1: the transport checks every destination address of the request.
  int32_t addressCheck = 0;
  HttpContext context = 0;
  std::string url;
  // Copied into the request; captured from the calling thread when the
  // trace-parent capture is on.
  std::string traceParent;
  Headers headers;
  // Carried with the object for its users; the facade does not read it.
  std::string extra;
};

namespace detail {

// One request as the facade's pool task performs it.
struct FacadeTask {
  std::shared_ptr<const Facade> facade;
  std::string method;
  Facade::BodyStream body;
  std::string contentType;
  bool compress = false;
  Facade::Callback callback;
  bool external = false;
  bool skipTrustCheck = false;
  bool retry = true;
};

// The checks before a request is built: the trust check (unless skipped)
// and, for external requests with a body, the size limit. Null when the
// request may go; else the exception to deliver. A body stream that cannot
// be measured is read and replaced by a copy.
std::exception_ptr checkRequest(FacadeTask& task);

// Configures a new request of the object's context for the task: trace
// parent, URL, request type, method, cache policy, the object's headers,
// the context headers (not for external requests), Content-Type, body,
// address check, external mark and retry.
void configureRequest(const FacadeTask& task, HttpRequest& request);

// The delivery of a finished request: (body, null) or (null, exception).
std::pair<Facade::BodyStream, std::exception_ptr> mapResponse(HttpError error,
                                                              HttpResponse& response);

// A stream over a shared buffer's bytes, without a copy; seekable.
Facade::BodyStream makeBodyStream(ReadOnlySharedBuffer::Ptr buffer);

// The CA-bundle location of init under the program folder `base`: while no
// CA path is set, makes the bundle found there current (none when there is
// none). A failure leaves the path unset; the first in the process is
// logged.
void locateCaBundleFrom(const std::string& base);

// Forgets that init ran (and that a location failure was logged), for
// tests.
void resetInitForTesting();

}  // namespace detail

}  // namespace Http
}  // namespace ZVT
