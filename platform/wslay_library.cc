/*
 * Fills a table with libwslay's entry points and hands out that one table. The public calls all go
 * through a single loader object, which is given the library's runtime name and the function that
 * looks up the symbols.
 */
#include "platform/wslay_library.h"

#include <string>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime name of the library that Debian's libwslay-dev links against.
constexpr char kWslaySoname[] = "libwslay.so.1";

// `F` is taken from the table's field, so each pointer has the type wslay's own header declares.
template <typename F>
bool resolve(void* handle, const char* name, F* into, std::string& error) {
  return resolveLibrarySymbol(handle, "libwslay", name, into, error);
}

// True only when every symbol was found. `&=` evaluates its right side even after a failure, where
// `&&` would skip the remaining lookups.
bool resolveAll(void* handle, WslayLibrary& l, std::string& e) {
  bool ok = true;
  // Every entry is looked up, so that the error names the first missing one.
  ok &= resolve(handle, "wslay_event_context_client_init", &l.event_context_client_init, e);
  ok &= resolve(handle, "wslay_event_context_free", &l.event_context_free, e);
  ok &= resolve(handle, "wslay_event_config_set_max_recv_msg_length",
                &l.event_config_set_max_recv_msg_length, e);
  ok &= resolve(handle, "wslay_event_queue_msg", &l.event_queue_msg, e);
  ok &= resolve(handle, "wslay_event_queue_close", &l.event_queue_close, e);
  ok &= resolve(handle, "wslay_event_send", &l.event_send, e);
  ok &= resolve(handle, "wslay_event_recv", &l.event_recv, e);
  ok &= resolve(handle, "wslay_event_want_read", &l.event_want_read, e);
  ok &= resolve(handle, "wslay_event_want_write", &l.event_want_write, e);
  ok &= resolve(handle, "wslay_event_get_read_enabled", &l.event_get_read_enabled, e);
  ok &= resolve(handle, "wslay_event_get_close_received", &l.event_get_close_received, e);
  ok &= resolve(handle, "wslay_event_get_close_sent", &l.event_get_close_sent, e);
  ok &= resolve(handle, "wslay_event_get_queued_msg_count", &l.event_get_queued_msg_count, e);
  ok &= resolve(handle, "wslay_event_set_error", &l.event_set_error, e);
  return ok;
}

// The static is initialised once even when threads arrive together. The object is never deleted,
// so table pointers handed out earlier stay valid while the process runs its exit destructors.
LazyLibrary<WslayLibrary>& library() {
  static LazyLibrary<WslayLibrary>* const loaded =
      new LazyLibrary<WslayLibrary>(kWslaySoname, &resolveAll);
  return *loaded;
}

}  // namespace

const WslayLibrary* getWslayLibrary() { return library().get(); }

bool isWslayLibraryLoaded() { return library().isLoaded(); }

std::string getWslayLibraryError() { return library().error(); }

}  // namespace ZVT::platform
