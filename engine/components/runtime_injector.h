// ZVT::RuntimeInjector: the dependency-injection container of one named
// scope, and ZVT::Injector, the lookup face that scopes show one another.
//
// A scope holds bindings: service objects named by a 64-bit ZVT::BindingId,
// each with a display name, a factory and the ids it depends on. External
// bindings are objects that exist before the scope and that it adopts.
// Scopes form chains: what a scope cannot answer goes to its parents, in
// order. Construction registers the declared and external bindings and
// validates the declared graph (self-dependencies, unresolvable
// dependencies, cycles); a failure ends the process (FailureMode::Fatal) or
// leaves an empty scope that keeps the error text (FailureMode::Tolerant).
//
// Objects are built on first `get` (dependencies first), by one thread per
// binding while the others wait, or all at once by `createAll`; the
// destructor tears them down in reverse order of creation, telling their
// IBindingLifecycle first. Log lines go to FLog::RuntimeInjector, telemetry
// to "RuntimeInjectorTelemetry" and "RuntimeInjectorBindingTelemetry".
//
// Threads: construction runs on one thread; afterwards `get`, `create`,
// `createAll` and the read-only operations may run anywhere at once. The
// destructor must not run while others use the injector. Parents must
// outlive their children.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/noncopyable.h"
#include "base/runtime/span.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/vector.h"
#include "base/tasks/function.h"

// The injector's channel (level 6, severity 3).
ZVT_DECLARE_FLOG(RuntimeInjector)
// The throttle of "RuntimeInjectorBindingTelemetry", in hundredths of a
// percent (10000: every record).
ZVT_DECLARE_DFINT(RuntimeInjectorTelemetryThrottleHundredthsPercent)
// When on, the created-bindings dump asks objects for their debug
// properties.
ZVT_DECLARE_FFLAG(MigrateAsyncComponentToAsyncBinding)

namespace ZVT {

using BindingId = uint64_t;

// What a built or external object may show the injector. Not owned by it;
// used only while the object exists.
class IBindingLifecycle {
 public:
  virtual ~IBindingLifecycle() = default;
  // First pass of teardown, newest object first.
  virtual void onTeardownStart() = 0;
  // Second pass of teardown, once every object had its first.
  virtual void onTeardown() = 0;
  // (name, value) pairs for the created-bindings dump.
  virtual TVQ::Vector<std::pair<std::string, std::string>> getDebugProperties() = 0;
};

// The lookup face of a scope.
class Injector {
 public:
  virtual ~Injector() = default;
  // The object bound to `id`, built on demand, or null.
  virtual void* get(BindingId id) = 0;
  // Whether this scope or one of its parents registers `id`, whatever its
  // state.
  virtual bool contains(BindingId id) const = 0;
  // The scope that registers `id` (this one first, then the parents in
  // order), or null.
  virtual Injector* findOwner(BindingId id) const = 0;
  // Whether this object is a RuntimeInjector.
  virtual bool isRuntimeInjector() const = 0;
};

class RuntimeInjector final : public Injector, private Noncopyable {
 public:
  // One declared dependency. `name` (may be null) is the declarer's text,
  // valid while the injector exists; it only names the dependency in
  // messages. A conditional dependency is neither validated nor resolved:
  // the factory gets null in its place.
  struct Dependency {
    BindingId id = 0;
    const char* name = nullptr;
    bool optional = false;
    bool conditional = false;
  };

  // An owned object: reset() clears both fields, then calls the deleter
  // with the object when both were set. Moved, never copied.
  class InstanceHandle {
   public:
    using Deleter = void (*)(void* object);

    InstanceHandle() noexcept = default;
    InstanceHandle(void* object, Deleter deleter) noexcept : object_(object), deleter_(deleter) {}
    // A handle that destroys `object` with std::default_delete<T>.
    template <typename T>
    static InstanceHandle own(T* object) {
      return InstanceHandle(object, [](void* p) { std::default_delete<T>()(static_cast<T*>(p)); });
    }
    InstanceHandle(InstanceHandle&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)),
          deleter_(std::exchange(other.deleter_, nullptr)) {}
    // Resets this handle first, then takes the other's fields.
    InstanceHandle& operator=(InstanceHandle&& other) noexcept {
      if (this != &other) {
        reset();
        object_ = std::exchange(other.object_, nullptr);
        deleter_ = std::exchange(other.deleter_, nullptr);
      }
      return *this;
    }
    InstanceHandle(const InstanceHandle&) = delete;
    InstanceHandle& operator=(const InstanceHandle&) = delete;
    ~InstanceHandle() { reset(); }

    void reset() noexcept {
      void* object = std::exchange(object_, nullptr);
      Deleter deleter = std::exchange(deleter_, nullptr);
      if (object != nullptr && deleter != nullptr) deleter(object);
    }
    void* object() const noexcept { return object_; }
    Deleter deleter() const noexcept { return deleter_; }

   private:
    void* object_ = nullptr;
    Deleter deleter_ = nullptr;
  };

  // What a factory returns; a null object means it built nothing.
  struct Instance {
    InstanceHandle handle;
    IBindingLifecycle* lifecycle = nullptr;
  };

  // The factory's arguments: one resolved pointer per declared dependency
  // (null for conditional ones and for optional ones that resolved to
  // nothing), and the declared dependencies, both in declaration order.
  using ResolvedDependencies = TVQ::Span<void* const>;
  using DeclaredDependencies = TVQ::Span<const Dependency>;
  using Factory = TVQ::function<Instance(ResolvedDependencies, DeclaredDependencies)>;

  // What a binding needs to be built. An empty factory or `gatedOff`: the
  // binding is registered but never built. `excluded`: not registered. The
  // dependency vector must be on the default arena (any other ends the
  // process at registration).
  struct BindingInfo {
    Factory factory;
    TVQ::Vector<Dependency> dependencies;
    bool gatedOff = false;
    bool excluded = false;
  };

  // One declared binding. The provider runs once per descriptor (its
  // result is kept in `cachedInfo`), however many injectors use it; an
  // empty provider gives an empty info.
  struct BindingDescriptor {
    std::string name;
    BindingId id = 0;
    TVQ::function<BindingInfo()> infoProvider;
    std::optional<BindingInfo> cachedInfo;
  };

  // The constructor's description of the scope. It stays the caller's, but
  // the injector writes each descriptor's `cachedInfo`: one descriptor must
  // not be used by two constructors at once.
  struct ScopeDescriptor {
    std::string name;
    std::vector<BindingDescriptor> bindings;
  };

  // An object that exists before the scope. Destroying one that the
  // injector did not adopt destroys its object.
  struct ExternalBinding {
    BindingId id = 0;
    std::string name;
    InstanceHandle handle;
    IBindingLifecycle* lifecycle = nullptr;
  };

  enum class BindingState : uint8_t {
    NotCreated = 0,
    Creating = 1,
    Created = 2,
    NotCreatable = 3,
  };

  enum class NotCreatableReason : uint8_t {
    None = 0,
    GatedOff = 1,
    FactoryReturnedNull = 2,
    RequiredDependencyUnresolved = 3,
    TeardownInProgress = 4,
  };

  enum class FailureMode : int32_t {
    Fatal = 0,
    Tolerant = 1,
  };

  // The injector's record of one binding. `state` is read without the lock:
  // a reader that sees Created (acquire) also sees the object. `reason` and
  // `unresolvedDependency` are written before the state becomes
  // NotCreatable. Destroying a record destroys its object first.
  struct Binding {
    BindingId id = 0;
    std::string name;
    Factory factory;
    TVQ::Vector<Dependency> dependencies;
    bool gatedOff = false;
    bool excluded = false;
    InstanceHandle handle;
    IBindingLifecycle* lifecycle = nullptr;
    std::atomic<BindingState> state{BindingState::NotCreated};
    bool external = false;
    NotCreatableReason reason = NotCreatableReason::None;
    // The thread (TVQ::this_thread::getId) that set Creating.
    std::atomic<uint64_t> creatorThread{0};
    BindingId unresolvedDependency = 0;

    // A factory, neither gated off nor excluded (never an external).
    bool isCreatable() const { return static_cast<bool>(factory) && !gatedOff && !excluded; }
    BindingState loadState() const { return state.load(std::memory_order_acquire); }
  };

  // Registers the declared bindings (the first descriptor of an id wins),
  // then the externals, then validates. `parents` must not hold null (fatal:
  // "RuntimeInjector parent list contains nullptr").
  RuntimeInjector(ScopeDescriptor& descriptor, std::vector<Injector*> parents,
                  TVQ::Vector<ExternalBinding> externals, FailureMode failureMode);
  RuntimeInjector(ScopeDescriptor& descriptor, TVQ::Vector<ExternalBinding> externals,
                  FailureMode failureMode);
  RuntimeInjector(ScopeDescriptor& descriptor, Injector* parent,
                  TVQ::Vector<ExternalBinding> externals, FailureMode failureMode);
  // Tears the scope down: onTeardownStart of every object, newest first,
  // then onTeardown of every one, then destroys them newest first.
  ~RuntimeInjector() override;

  // Injector.
  void* get(BindingId id) override;
  bool contains(BindingId id) const override;
  Injector* findOwner(BindingId id) const override;
  bool isRuntimeInjector() const override { return true; }

  // The local record of `id`, or null.
  Binding* findBinding(BindingId id) const;
  // A copy of the local record's name, or empty.
  std::string bindingName(BindingId id) const;
  // How messages name a dependency: the owner scope's name for it, else the
  // declared name, else "BindingId 0x<hex>".
  std::string describeDependency(BindingId id, const char* name) const;
  // Why a binding cannot be built (empty when it is not NotCreatable for a
  // reason); the by-id form is empty for an id without a local record.
  std::string explainNotCreatable(const Binding& binding) const;
  std::string explainNotCreatable(BindingId id) const;
  // The first parent that contains `id` answers (even with null); null when
  // none does.
  void* getFromParents(BindingId id);

  // The binding's object, built now (dependencies first) when it was not;
  // null when it cannot be built. An exception of the factory passes out,
  // and the binding is then NotCreatable.
  void* create(Binding& binding);
  // Builds every non-external binding: those of `first` in order, then the
  // rest by name except those of `last`, then those of `last` in order.
  // Under Fatal, a binding left without a required dependency ends the
  // process with its explanation.
  void createAll(TVQ::Span<const BindingId> first, TVQ::Span<const BindingId> last);

  // Every record, sorted by name byte-wise (equal names in no set order).
  std::vector<Binding*> sortedBindings() const;
  // The declared graph, and the created bindings with what they were built
  // from, as pretty JSON.
  std::string dependencyGraphJson() const;
  std::string createdBindingsJson() const;

  // Empty unless registration or validation failed.
  const std::string& error() const { return error_; }
  const std::string& scopeName() const { return scopeName_; }

  // The two telemetry records (see the header comment).
  static void reportInjectorTelemetry(std::string_view scope, std::string_view operation,
                                      uint64_t numBindings, double milliseconds);
  static void reportBindingTelemetry(std::string_view scope, std::string_view binding,
                                     std::string_view operation, double milliseconds);

 private:
  void registerBindings(ScopeDescriptor& descriptor, TVQ::Vector<ExternalBinding>& externals);
  bool addExternalBinding(ExternalBinding& external);
  void validate();
  // Waits, under `lock`, for another thread's build of `binding`.
  void* waitForBuild(Binding& binding, TVQ::UniqueLock<TVQ::Mutex>& lock);
  void* build(Binding& binding);

  TVQ::HashMap<BindingId, std::unique_ptr<Binding>> bindings_;
  std::vector<Binding*> creationOrder_;
  std::vector<Injector*> parents_;
  std::string scopeName_;
  std::string error_;
  FailureMode failureMode_;
  std::atomic<bool> tearingDown_{false};
  mutable TVQ::Mutex mutex_{"RuntimeInjector"};
  TVQ::Condition createWake_{"CreateWake"};
};

// The fatal report of a typed lookup that found no object for a binding it
// requires: the owner scope's explanation when it has one, else "Required
// binding not available: <name>". Does not return.
[[noreturn]] void reportRequiredBindingUnavailable(Injector& injector, BindingId id,
                                                   const char* name);

}  // namespace ZVT
