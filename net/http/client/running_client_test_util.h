// Tests that run requests through the process's running HTTP client
// (HttpClient::get) end each test by destroying it, so the next test starts
// a client of its own with its own transport and settings.
#pragma once

#include "base/runtime/subsystem.h"
#include "net/http/client/http_client.h"
#include "platform/eventually_test_util.h"

namespace ZVT::test {

// Destroys the running client once nobody holds it (bounded by
// `eventually`'s wait); true when no client is left.
inline bool shutDownRunningHttpClient() {
  subsysDetail::SubsystemHandleImpl* handle = HttpClient::getCurrentHandle();
  if (handle == nullptr) return true;
  return eventually([&] {
    handle->notifyShutdown();
    return handle->instancePointer() == nullptr;
  });
}

}  // namespace ZVT::test
