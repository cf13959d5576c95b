/*
 * Keeps the process-wide transport factory in one atomic pointer, null until set; the exchange
 * returns the previous factory, so a caller can put it back.
 */
#include "net/http/transport/http_transport.h"

#include <atomic>

namespace ZVT {

namespace {
std::atomic<HttpTransportFactory> g_transportFactory{nullptr};
}  // namespace

HttpTransportFactory setHttpTransportFactory(HttpTransportFactory factory) {
  return g_transportFactory.exchange(factory, std::memory_order_acq_rel);
}

HttpTransportFactory getHttpTransportFactory() {
  return g_transportFactory.load(std::memory_order_acquire);
}

}  // namespace ZVT
