// The options of sequential dual upload (first the crash-collection
// endpoint, then Sentry), filled from the command line and checked before
// the upload thread starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "crashreport/http_transport.h"

namespace crashpad {

struct ZvtUploadOptions {
  // Makes the transport of every upload instead of the library's own.
  using TransportFactory = std::function<std::unique_ptr<HTTPTransport>()>;

  // --sequential-dual-upload.
  bool sequential_dual_upload = false;
  // The Sentry endpoint of the second upload (--sentryUrl, copied only with
  // the flag set).
  std::string sentry_url;
  // Empty in the handler; tests put their own transport here.
  TransportFactory transport_factory;
  // Given to every transport CreateTransport makes (HTTPTransport::
  // SetAbortFlag): the upload thread's, which ends its transfers when the
  // handler is told to end. Null for none.
  const std::atomic<bool>* abort_flag = nullptr;

  // True when sequential dual upload is off; with it on, only when
  // `upload_url` and `sentry_url` are both set and `rate_limit` is off.
  // Otherwise logs "Sequential uploads require both URLs and --no-rate-limit"
  // at error level.
  bool Validate(const std::string& upload_url, bool rate_limit) const;

  // How long a caller waiting for a pending upload gives it, in ms:
  // 121,000 with sequential dual upload, 60,000 without.
  int PendingUploadTimeoutMs() const;

  // The factory's transport when one is set, else the library's, with the
  // abort flag; null when none can be made.
  std::unique_ptr<HTTPTransport> CreateTransport() const;
};

}  // namespace crashpad
