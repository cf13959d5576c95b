// The injector over time: building a binding on first request (one builder,
// the other callers wait), building a whole scope in a fixed order,
// tearing it down in reverse, and the two telemetry records about it.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/scope_exit.h"
#include "base/runtime/small_vector.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"
#include "engine/components/runtime_injector.h"
#include "engine/components/tasks.h"

ZVT_DFINT(RuntimeInjectorTelemetryThrottleHundredthsPercent, 10000)

namespace ZVT {

namespace {

using Binding = RuntimeInjector::Binding;
using BindingState = RuntimeInjector::BindingState;

constexpr Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>
    kInjectorTelemetryRecord{{"RuntimeInjectorTelemetry", "default", nullptr}};
const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> kBindingTelemetryRecord{
    {"RuntimeInjectorBindingTelemetry", "default",
     &DFInt::RuntimeInjectorTelemetryThrottleHundredthsPercent.value}};

double millisecondsSince(double start) { return (ZVT::Time::now() - start) * 1000.0; }

// What each waiting thread waits for, across every injector of the
// process. Validation sees declared dependencies only, while factories may
// `get` from any injector: two builders that each wait for the other's
// binding would wait for ever. A thread that is about to wait follows
// builder -> the record that builder waits for -> that record's builder ...
// and, reaching itself, has found a runtime cycle. The walk and the entry
// happen in one step under the table's lock, so of two threads closing a
// cycle at once the second sees the first.
class RuntimeWaitTable {
 public:
  static RuntimeWaitTable& instance() {
    // Never destroyed: routines may wait while static destructors run.
    static RuntimeWaitTable* table = new RuntimeWaitTable();
    return *table;
  }

  // Enters `self` as waiting for `target`, unless that closes a cycle.
  bool enter(uint64_t self, const Binding& target) {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    const Binding* next = &target;
    // Entries form no cycle (each was checked on entry), so the walk ends;
    // the bound only guards against a record left in a wrong state.
    for (uint32_t hops = 0; hops <= waiting_.size(); ++hops) {
      if (next->loadState() != BindingState::Creating) break;
      const uint64_t builder = next->creatorThread.load(std::memory_order_relaxed);
      if (builder == self) return false;
      auto it = waiting_.find(builder);
      if (it == waiting_.end()) break;
      next = it->value;
    }
    waiting_[self] = &target;
    return true;
  }

  void leave(uint64_t self) {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    waiting_.erase(self);
  }

 private:
  RuntimeWaitTable() = default;

  TVQ::Mutex mutex_{"RuntimeInjectorWaits"};
  TVQ::HashMap<uint64_t, const Binding*> waiting_;
};

[[noreturn]] void runtimeCycle(const Binding& binding) {
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Error,
           "[FLog::RuntimeInjector] Circular dependency hit at runtime while creating '{}'.",
           binding.name);
  ZVT::crash(CrashType::HardAssert, "Circular dependency detected during binding creation");
}

}  // namespace

void RuntimeInjector::reportInjectorTelemetry(std::string_view scope, std::string_view operation,
                                              uint64_t numBindings, double milliseconds) {
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(kInjectorTelemetryRecord);
  if (!event) return;
  event->addField("scope", scope);
  event->addField("operation", operation);
  event->addField("time", milliseconds);
  event->addField("numBindings", numBindings);
  event->send();
}

void RuntimeInjector::reportBindingTelemetry(std::string_view scope, std::string_view binding,
                                             std::string_view operation, double milliseconds) {
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(kBindingTelemetryRecord);
  if (!event) return;
  if (event->isPointsThrottled() && event->isEventIngestThrottled()) return;
  event->addField("scope", scope);
  event->addField("name", binding);
  event->addField("operation", operation);
  event->addField("time", milliseconds);
  event->send();
}

void* RuntimeInjector::create(Binding& binding) {
  // Fast paths, without the lock.
  BindingState state = binding.loadState();
  if (state == BindingState::NotCreatable) return nullptr;
  if (state == BindingState::Created) return binding.handle.object();

  if (tearingDown_.load(std::memory_order_acquire)) {
    binding.reason = NotCreatableReason::TeardownInProgress;
    binding.state.store(BindingState::NotCreatable, std::memory_order_release);
    FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Warning,
             "[FLog::RuntimeInjector] Binding '{}' cannot be created because {} Injector teardown "
             "is in progress.",
             binding.name, scopeName_);
    return nullptr;
  }
  if (!binding.isCreatable()) {
    binding.state.store(BindingState::NotCreatable, std::memory_order_release);
    return nullptr;
  }

  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    state = binding.loadState();
    switch (state) {
      case BindingState::Creating:
        return waitForBuild(binding, lock);
      case BindingState::NotCreatable:
        return nullptr;
      case BindingState::Created:
        return binding.handle.object();
      case BindingState::NotCreated:
        binding.creatorThread.store(TVQ::this_thread::getId(), std::memory_order_relaxed);
        binding.state.store(BindingState::Creating, std::memory_order_release);
        break;
    }
  }
  return build(binding);
}

void* RuntimeInjector::waitForBuild(Binding& binding, TVQ::UniqueLock<TVQ::Mutex>& lock) {
  const uint64_t self = TVQ::this_thread::getId();
  if (binding.creatorThread.load(std::memory_order_relaxed) == self) runtimeCycle(binding);
  RuntimeWaitTable& waits = RuntimeWaitTable::instance();
  if (!waits.enter(self, binding)) runtimeCycle(binding);
  createWake_.waitUntilLocked(lock, TVQ::getInfiniteDeadline(),
                              [&] { return binding.loadState() != BindingState::Creating; });
  waits.leave(self);
  void* object = binding.loadState() == BindingState::Created ? binding.handle.object() : nullptr;
  lock.unlock();
  return object;
}

void* RuntimeInjector::build(Binding& binding) {
  // On exit the failure guard runs first, then the wake guard.
  ScopeExit wake([this] {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    createWake_.notifyAll();
  });
  ScopeExit failure(
      [&binding] { binding.state.store(BindingState::NotCreatable, std::memory_order_release); });

  const TVQ::Vector<Dependency>& declared = binding.dependencies;
  TVQ::SmallVector<void*, 8> resolved;
  if (declared.size() > 8) resolved.reserve(declared.size());
  for (const Dependency& d : declared) {
    if (d.conditional) {
      resolved.push_back(nullptr);
      continue;
    }
    Binding* local = findBinding(d.id);
    void* v = local != nullptr ? create(*local) : getFromParents(d.id);
    if (v == nullptr && !d.optional) {
      FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Warning,
               "[FLog::RuntimeInjector] Binding '{}' became NotCreatable: required dep '{}' "
               "unresolved.",
               binding.name, describeDependency(d.id, d.name));
      binding.reason = NotCreatableReason::RequiredDependencyUnresolved;
      binding.unresolvedDependency = d.id;
      return nullptr;
    }
    if (v == nullptr) {
      FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Verbose,
               "[FLog::RuntimeInjector] Binding '{}' optional dep '{}' resolved to nullptr.",
               binding.name, describeDependency(d.id, d.name));
    }
    resolved.push_back(v);
  }

  const double t0 = ZVT::Time::now();
  Instance instance = binding.factory(ResolvedDependencies(resolved.data(), resolved.size()),
                                      DeclaredDependencies(declared.data(), declared.size()));
  const double elapsed = millisecondsSince(t0);

  if (instance.handle.object() == nullptr) {
    FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Verbose,
             "[FLog::RuntimeInjector] Binding '{}' factory returned nullptr after {} ms. Marking "
             "NotCreatable.",
             binding.name, elapsed);
    binding.reason = NotCreatableReason::FactoryReturnedNull;
    instance.handle.reset();
    return nullptr;
  }

  binding.handle = std::move(instance.handle);
  binding.lifecycle = instance.lifecycle;
  void* object = binding.handle.object();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    creationOrder_.push_back(&binding);
  }
  binding.state.store(BindingState::Created, std::memory_order_release);
  failure.dismiss();
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Debug,
           "[FLog::RuntimeInjector] Created binding '{}' in {} ms ({} deps).", binding.name,
           elapsed, declared.size());
  reportBindingTelemetry(scopeName_, binding.name, "Created", elapsed);
  return object;
}

void RuntimeInjector::createAll(TVQ::Span<const BindingId> first, TVQ::Span<const BindingId> last) {
  const double t0 = ZVT::Time::now();
  std::vector<std::pair<std::string_view, Binding*>> ordered;
  ordered.reserve(bindings_.size());
  for (auto& entry : bindings_)
    if (!entry.value->external) ordered.emplace_back(entry.value->name, entry.value.get());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::less<const Binding*>()(a.second, b.second);
  });

  size_t before = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    before = creationOrder_.size();
  }
  auto createListed = [this](BindingId id) {
    Binding* binding = findBinding(id);
    if (binding != nullptr && !binding->external) create(*binding);
  };
  for (BindingId id : first) createListed(id);
  for (const auto& [name, binding] : ordered)
    if (std::find(last.begin(), last.end(), binding->id) == last.end()) create(*binding);
  for (BindingId id : last) createListed(id);
  size_t created = 0;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    created = creationOrder_.size() - before;
  }

  const double elapsed = millisecondsSince(t0);
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Debug,
           "[FLog::RuntimeInjector] {} Injector createAll created {} bindings in {:.1f} ms.",
           scopeName_, created, elapsed);
  reportInjectorTelemetry(scopeName_, "CreateAll", created, elapsed);

  if (failureMode_ == FailureMode::Tolerant) return;
  // The first by name of the unresolved ones: the least name among them,
  // without sorting the whole scope when there are none.
  const Binding* unresolved = nullptr;
  for (const auto& entry : bindings_) {
    const Binding* binding = entry.value.get();
    if (binding->loadState() != BindingState::NotCreatable ||
        binding->reason != NotCreatableReason::RequiredDependencyUnresolved)
      continue;
    if (unresolved == nullptr || binding->name < unresolved->name) unresolved = binding;
  }
  if (unresolved != nullptr)
    ZVT::crash(CrashType::HardAssert, explainNotCreatable(*unresolved).c_str());
}

RuntimeInjector::~RuntimeInjector() {
  tearingDown_.store(true, std::memory_order_release);
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Debug,
           "[FLog::RuntimeInjector] {} Injector tearing down ({} bindings in creation order).",
           scopeName_, creationOrder_.size());
  const double t0 = ZVT::Time::now();
  const size_t n = creationOrder_.size();
  // Objects shutting down may wait without a bound.
  std::optional<Tasks::ScopedAllowUnboundedYield> allowYield;
  if (Tasks::isTask()) allowYield.emplace(true);

  // A lifecycle call may ask for a binding not built yet: that one is
  // refused (TeardownInProgress) and creationOrder_ stays as it is.
  for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it) {
    Binding* binding = *it;
    if (binding->lifecycle != nullptr && binding->handle.object() != nullptr)
      binding->lifecycle->onTeardownStart();
  }
  for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it) {
    Binding* binding = *it;
    if (binding->lifecycle != nullptr && binding->handle.object() != nullptr)
      binding->lifecycle->onTeardown();
  }
  for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it) {
    Binding* binding = *it;
    if (binding->handle.deleter() == nullptr) continue;
    const double t = ZVT::Time::now();
    binding->handle.reset();
    FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Debug,
             "[FLog::RuntimeInjector] Destroyed binding '{}'.", binding->name);
    reportBindingTelemetry(scopeName_, binding->name, "Destroyed", millisecondsSince(t));
  }

  const double elapsed = millisecondsSince(t0);
  FLOG_FMT(FLog::RuntimeInjector, FLog::LogSeverity::Debug,
           "[FLog::RuntimeInjector] {} Injector teardown took {:.1f} ms.", scopeName_, elapsed);
  reportInjectorTelemetry(scopeName_, "Destroyed", n, elapsed);
  allowYield.reset();
}

}  // namespace ZVT
