/*
 * Holds the parts of the service machinery that do not depend on a service's type: the fatal
 * stops, the recursive spin lock and the registries. Registries form a chain through enclosing_,
 * with gCurrentRegistry pointing at the innermost, and a newly created instance's handle goes into
 * that one. Shutdown copies the handle set under the mutex, then notifies the handles with the
 * mutex free. What survives a scoped registry moves to the enclosing one, while the root registry
 * retries for up to a second as it is destroyed.
 */
#include "base/runtime/subsystem.h"

#include <chrono>

#include "base/flags/crash.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"

namespace ZVT::subsysDetail {
namespace {

std::atomic<SubsystemRegistry*> gCurrentRegistry{nullptr};

uint64_t monotonicNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

void referenceCountOverflow() { crash(CrashType::HardAssert, "Reference count overflow"); }

void referenceCountNegative() {
  crash(CrashType::HardAssert, "Reference count corrupt or negative");
}

// ---------------------------------------------------------------------------

bool RecursiveSpinLock::tryLock() {
  const uint64_t me = TVQ::this_thread::getId();
  uint64_t owner = owner_.load(std::memory_order_acquire);
  // Only the running thread could have stored its own id, so this match cannot go stale, and
  // depth_ needs no atomic because only the owner touches it.
  if (owner == me) {
    ++depth_;
    return true;
  }
  if (owner != 0) return false;
  // Another thread may win between the load and this exchange; the try then fails and lock() comes
  // round again.
  if (!owner_.compare_exchange_strong(owner, me, std::memory_order_acquire)) return false;
  ++depth_;
  return true;
}

void RecursiveSpinLock::lock() {
  for (uint32_t retries = 0; !tryLock(); ++retries) {
    if (retries >= 16 && TVQ::this_thread::isRoutine())
      TVQ::this_thread::yield(1);
    else
      __builtin_ia32_pause();
  }
}

void RecursiveSpinLock::unlock() {
  if (--depth_ == 0) owner_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------

SubsystemRegistry::SubsystemRegistry()
    : enclosing_(gCurrentRegistry.exchange(this)), mutex_("SubsystemGuard") {}

SubsystemRegistry::~SubsystemRegistry() {
  if (enclosing_ != nullptr) {
    // Works on a copy because notifyShutdown may take a handle's spin lock; doing that with mutex_
    // held would reverse the lock order used when an instance is created.
    const std::vector<SubsystemHandleImpl*> handles = snapshot();
    for (SubsystemHandleImpl* handle : handles) handle->notifyShutdown();
    for (SubsystemHandleImpl* handle : handles)
      if (handle->instanceAlive()) enclosing_->registerHandle(handle);
  } else {
    shutdownAll(1.0f);
  }
  // Steps back only if this registry is still the innermost; otherwise the pointer is left alone.
  SubsystemRegistry* self = this;
  gCurrentRegistry.compare_exchange_strong(self, enclosing_);
}

SubsystemRegistry* SubsystemRegistry::current() {
  return gCurrentRegistry.load(std::memory_order_acquire);
}

void SubsystemRegistry::registerHandle(SubsystemHandleImpl* handle) {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  handles_.insert(handle);
}

std::vector<SubsystemHandleImpl*> SubsystemRegistry::snapshot() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return std::vector<SubsystemHandleImpl*>(handles_.begin(), handles_.end());
}

bool SubsystemRegistry::shutdownAll(float timeoutSeconds) {
  // Fractions of a millisecond are dropped: 1.0f becomes 1000 ms, then 1000000000 ns.
  const uint64_t deadline =
      monotonicNanos() +
      static_cast<uint64_t>(static_cast<int64_t>(timeoutSeconds * 1000.0f)) * 1000000u;
  for (;;) {
    for (SubsystemHandleImpl* handle : snapshot()) handle->notifyShutdown();
    bool alive = false;
    // Takes a second snapshot, so a service started while the first pass destroyed another is seen
    // too.
    for (SubsystemHandleImpl* handle : snapshot()) alive = alive || handle->instanceAlive();
    if (!alive) return false;
    if (monotonicNanos() >= deadline) return true;
    Time::sleep(0.001);
  }
}

uint32_t SubsystemRegistry::countReferenced() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  uint32_t count = 0;
  for (SubsystemHandleImpl* handle : handles_) count += handle->referenceCount() != 0 ? 1 : 0;
  return count;
}

bool SubsystemRegistry::anyReferenced() { return countReferenced() != 0; }

bool SubsystemRegistry::anyAlive() {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  for (SubsystemHandleImpl* handle : handles_)
    if (handle->instanceAlive()) return true;
  return false;
}

bool SubsystemRegistry::contains(SubsystemHandleImpl* handle) {
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  return handles_.contains(handle);
}

void registerWithCurrentRegistry(SubsystemHandleImpl* handle) {
  if (SubsystemRegistry* registry = SubsystemRegistry::current()) registry->registerHandle(handle);
}

namespace {

// The root registry: made before main, shuts every service down among the
// exit handlers.
SubsystemRegistry gRootRegistry;

}  // namespace

}  // namespace ZVT::subsysDetail
