// ZVT::Transfer::MultiLoop: one multi handle of the transfer library and
// the rounds that drive its transfers: add and remove easy handles, run
// them (perform), take those that ended, wait for socket activity (poll)
// and wake such a wait from another thread.
//
// Threads: wakeup on any thread; everything else on one thread at a time
// (the driver's own guard or its thread keeps it so).
#pragma once

#include <curl/curl.h>

#include <utility>

#include "platform/curl_library.h"

namespace ZVT::Transfer {

class MultiLoop {
 public:
  // A new multi handle; isOpen() is false when the library could not make
  // one.
  explicit MultiLoop(const platform::CurlLibrary& curl);
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  bool isOpen() const { return multi_ != nullptr; }
  CURLM* handle() const { return multi_.get(); }
  const platform::CurlLibrary& library() const { return curl_; }

  CURLMcode add(CURL* easy) { return curl_.multi_add_handle(multi_.get(), easy); }
  CURLMcode remove(CURL* easy) { return curl_.multi_remove_handle(multi_.get(), easy); }
  CURLMcode setMaxConnects(long count) {
    return curl_.multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, count);
  }

  // Runs what can run now; `running` (may be null) gets the transfers
  // still going.
  CURLMcode perform(int* running = nullptr);

  // Hands each transfer that ended since the last call to
  // done(CURL* easy, CURLcode result), in the order they ended. The handle
  // stays in the multi handle: `done` removes it (or adds it again).
  template <class Done>
  void takeEnded(Done&& done) {
    int queued = 0;
    while (CURLMsg* message = curl_.multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        CURL* const easy = message->easy_handle;
        const CURLcode result = message->data.result;
        std::forward<Done>(done)(easy, result);
      }
    }
  }

  // Waits at most `timeoutMs` for activity on the transfers' sockets or on
  // `extra` (count of them; may be null), or for a wakeup.
  CURLMcode poll(int timeoutMs, curl_waitfd* extra = nullptr, unsigned count = 0,
                 int* ready = nullptr);

  // Ends a running or coming poll at once. Any thread.
  CURLMcode wakeup() const;

  // Cleans the multi handle up now (it lets go of the easy handles still
  // in it); isOpen() is false after it. CURLM_OK when there was none.
  CURLMcode close();

 private:
  const platform::CurlLibrary& curl_;
  platform::CurlMultiHandle multi_;
};

}  // namespace ZVT::Transfer
