// libwslay, the WebSocket framing library, loaded the first time a socket
// needs it rather than at start: the crash handler links the network
// library, and no part of it opens a WebSocket, so it must not map one
// more library for its whole life. The program is never linked against
// it; only its headers are needed to build.
//
// Debian's wslay 1.1.1 takes no allocator: its contexts, queued messages
// and frames come from the C library's malloc.
#pragma once

#include <wslay/wslay.h>

#include <string>

namespace ZVT::platform {

// The entry points of the library that this system calls, with wslay's own
// signatures.
struct WslayLibrary {
  decltype(&::wslay_event_context_client_init) event_context_client_init;
  decltype(&::wslay_event_context_free) event_context_free;
  decltype(&::wslay_event_config_set_max_recv_msg_length) event_config_set_max_recv_msg_length;
  decltype(&::wslay_event_queue_msg) event_queue_msg;
  decltype(&::wslay_event_queue_close) event_queue_close;
  decltype(&::wslay_event_send) event_send;
  decltype(&::wslay_event_recv) event_recv;
  decltype(&::wslay_event_want_read) event_want_read;
  decltype(&::wslay_event_want_write) event_want_write;
  decltype(&::wslay_event_get_read_enabled) event_get_read_enabled;
  decltype(&::wslay_event_get_close_received) event_get_close_received;
  decltype(&::wslay_event_get_close_sent) event_get_close_sent;
  decltype(&::wslay_event_get_queued_msg_count) event_get_queued_msg_count;
  decltype(&::wslay_event_set_error) event_set_error;
};

// The loaded library; the first call loads it, on any thread, and every
// later one returns the same table at once. Null when libwslay cannot be
// loaded, for the rest of the process (getWslayLibraryError says why).
const WslayLibrary* getWslayLibrary();

// True once some call has loaded it; for tests and diagnostics. Loads
// nothing.
bool isWslayLibraryLoaded();

// Why the load failed; empty while it has not failed.
std::string getWslayLibraryError();

}  // namespace ZVT::platform
