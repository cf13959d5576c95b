/*
 * Forwards the rounds of one multi handle to libcurl, with optional out-parameters going through
 * locals so that callers may pass null.
 */
#include "net/transfer/curl_multi.h"

namespace ZVT::Transfer {

MultiLoop::MultiLoop(const platform::CurlLibrary& curl) : curl_(curl), multi_(curl.multi_init()) {}

CURLMcode MultiLoop::perform(int* running) {
  int still = 0;
  const CURLMcode code = curl_.multi_perform(multi_.get(), &still);
  if (running != nullptr) *running = still;
  return code;
}

CURLMcode MultiLoop::poll(int timeoutMs, curl_waitfd* extra, unsigned count, int* ready) {
  int got = 0;
  const CURLMcode code =
      curl_.multi_poll(multi_.get(), count == 0 ? nullptr : extra, count, timeoutMs, &got);
  if (ready != nullptr) *ready = got;
  return code;
}

CURLMcode MultiLoop::wakeup() const {
  if (multi_ == nullptr) return CURLM_OK;
  return curl_.multi_wakeup(multi_.get());
}

CURLMcode MultiLoop::close() {
  if (multi_ == nullptr) return CURLM_OK;
  // release() gives up ownership before the cleanup, so the destructor cannot clean up again and
  // isOpen() is false even if the cleanup reports an error.
  return curl_.multi_cleanup(multi_.release());
}

}  // namespace ZVT::Transfer
