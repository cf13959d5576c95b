#include "storage/destroyed_flag.h"

#include <atomic>

namespace ZVT::ZvtStorage {

namespace {

// Constant-initialised, so that a store destroyed by a static destructor
// still reads a valid value.
constinit std::atomic<bool> g_destroyed{false};

}  // namespace

bool isDestroyed() { return g_destroyed.load(std::memory_order_acquire); }

void setDestroyed(bool destroyed) { g_destroyed.store(destroyed, std::memory_order_release); }

}  // namespace ZVT::ZvtStorage
