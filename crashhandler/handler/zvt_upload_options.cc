/*
 * Decides whether the upload options fit together, how long to wait for a pending upload, and
 * which transport an upload uses.
 */
#include "crashhandler/handler/zvt_upload_options.h"

#include "crashreport/logging.h"

namespace crashpad {

bool ZvtUploadOptions::Validate(const std::string& upload_url, bool rate_limit) const {
  if (!sequential_dual_upload) return true;
  if (!upload_url.empty() && !sentry_url.empty() && !rate_limit) return true;
  CRASHPAD_LOG(ERROR) << "Sequential uploads require both URLs and --no-rate-limit";
  return false;
}

int ZvtUploadOptions::PendingUploadTimeoutMs() const {
  // Two uploads run in turn, hence twice 60000 plus 1000.
  return sequential_dual_upload ? 121000 : 60000;
}

std::unique_ptr<HTTPTransport> ZvtUploadOptions::CreateTransport() const {
  std::unique_ptr<HTTPTransport> transport =
      transport_factory ? transport_factory() : HTTPTransport::Create();
  // A factory may return null, which is passed on untouched.
  if (transport) transport->SetAbortFlag(abort_flag);
  return transport;
}

}  // namespace crashpad
