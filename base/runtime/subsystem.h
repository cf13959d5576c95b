// Lazily created, reference-counted process-wide services.
//
// A service type T derives publicly from ZVT::Subsystem<T, DestroyOnLastRelease>
// and passes its name to the base. One static handle object per T (and
// factory) holds a state word, the instance pointer and a recursive spin
// lock; `startup` (or `get`) counts the caller in, creating the instance on
// first use, and returns a counted ZVT::SubsystemHandle<T>.
//
// State word: bits 0-29 the reference count, bit 30 shutting down, bit 31
// created. With DestroyOnLastRelease true the last release destroys the
// instance and a later startup creates a new one; with false the instance
// outlives its last release and goes only when the registry notifies
// shutdown while nobody holds it.
//
// Every handle whose instance was ever created is remembered by the
// innermost SubsystemRegistry; the root registry, a static object, shuts
// all of them down at process exit (giving up after 1 second).
//
// An instance leaves its handle under the spin lock and is destroyed after
// the lock is released, so a startup during a long destroy creates the next
// instance at once; the two may exist together for that while.
//
// Lock order: a handle's spin lock, then the registry's "SubsystemGuard".
// Reference-count misuse is fatal (HardAssert).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT {

template <class T>
class SubsystemHandle;

namespace subsysDetail {

inline constexpr uint32_t kCountMask = 0x3FFFFFFF;
inline constexpr uint32_t kShuttingDown = 0x40000000;
inline constexpr uint32_t kCreated = 0x80000000;

// Fatal stops of the reference-count checks.
[[noreturn]] void referenceCountOverflow();
[[noreturn]] void referenceCountNegative();

// A spin lock that its owner (TVQ::this_thread::getId: the kernel thread of
// a routine, or the OS thread) may take again. It never parks: it spins,
// and on a routine yields to the kernel after 16 retries.
class RecursiveSpinLock {
 public:
  constexpr RecursiveSpinLock() = default;
  RecursiveSpinLock(const RecursiveSpinLock&) = delete;
  RecursiveSpinLock& operator=(const RecursiveSpinLock&) = delete;

  void lock();
  bool tryLock();
  // Only by the owner.
  void unlock();

 private:
  std::atomic<uint64_t> owner_{0};
  uint64_t depth_ = 0;
};

// The operations of a handle object, in their slot order. Handle objects
// live for the whole process and are never destroyed through this base.
class SubsystemHandleImpl {
 public:
  // Counts one reference; creates the instance when there is none.
  virtual SubsystemHandleImpl* acquire() = 0;
  // Counts one reference only while the instance is live; null otherwise.
  virtual SubsystemHandleImpl* tryAcquire() = 0;
  // Takes one reference back.
  virtual void release() = 0;
  // Registry shutdown pass: destroys an unreferenced instance of a service
  // that outlives its last release; nothing for the other kind.
  virtual void notifyShutdown() = 0;
  // The instance's service name; empty without an instance.
  virtual std::string_view getName() = 0;

  // The instance (null while there is none). Reading it gives no right to
  // use it: only a counted reference does.
  void* instancePointer() const { return instance_.load(std::memory_order_acquire); }
  // An instance is there or one is still being destroyed (after it left
  // the handle): what waits for a service's end waits for this to clear.
  bool instanceAlive() const {
    return instancePointer() != nullptr || destroying_.load(std::memory_order_acquire) != 0;
  }
  uint32_t stateWord() const { return state_.load(std::memory_order_seq_cst); }
  uint32_t referenceCount() const { return stateWord() & kCountMask; }

 protected:
  constexpr SubsystemHandleImpl() = default;
  ~SubsystemHandleImpl() = default;

  RecursiveSpinLock lock_;
  std::atomic<void*> instance_{nullptr};
  std::atomic<uint32_t> state_{0};
  // Instances that left the handle and whose destroy has not ended.
  std::atomic<uint32_t> destroying_{0};
};

// Remembers handles whose instance was created, so that their services can
// be shut down together. Construction makes a registry the innermost one
// (`current`); destruction hands the still-live handles to the enclosing
// registry, or, for the root registry, shuts everything down.
class SubsystemRegistry {
 public:
  SubsystemRegistry();
  ~SubsystemRegistry();
  SubsystemRegistry(const SubsystemRegistry&) = delete;
  SubsystemRegistry& operator=(const SubsystemRegistry&) = delete;

  // The innermost registry (null only before the root registry exists).
  static SubsystemRegistry* current();

  // Adds the handle once.
  void registerHandle(SubsystemHandleImpl* handle);
  // Notifies every handle in passes 1 ms apart until no instance is left
  // (false) or the time-out has passed (true).
  bool shutdownAll(float timeoutSeconds);
  uint32_t countReferenced();
  bool anyReferenced();
  bool anyAlive();
  bool contains(SubsystemHandleImpl* handle);

 private:
  std::vector<SubsystemHandleImpl*> snapshot();

  SubsystemRegistry* enclosing_;
  TVQ::Mutex mutex_;
  TVQ::HashMap<SubsystemHandleImpl*, void> handles_;
};

// Registers the handle with the innermost registry.
void registerWithCurrentRegistry(SubsystemHandleImpl* handle);

}  // namespace subsysDetail

// The factory that startup uses unless told otherwise: a T made with the
// runtime's allocation and no constructor arguments. A service may
// specialise it (an interface type, for instance, to create its
// implementation).
template <class T>
struct SubsystemDefaultFactory {
  static T* create() { return new T(); }
  static void destroy(T* instance) { delete instance; }
};

// A counted reference to a service's handle: it owns one reference and
// releases it when destroyed. Copies count another reference.
template <class T>
class SubsystemHandle {
 public:
  SubsystemHandle() = default;
  // Takes over one reference already counted on `handle` (null allowed).
  explicit SubsystemHandle(subsysDetail::SubsystemHandleImpl* handle) : handle_(handle) {}
  SubsystemHandle(const SubsystemHandle& other)
      : handle_(other.handle_ != nullptr ? other.handle_->acquire() : nullptr) {}
  SubsystemHandle(SubsystemHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  SubsystemHandle& operator=(SubsystemHandle other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~SubsystemHandle() { reset(); }

  // Releases the reference now.
  void reset() {
    if (subsysDetail::SubsystemHandleImpl* handle = std::exchange(handle_, nullptr))
      handle->release();
  }
  // Gives up ownership of the reference without releasing it.
  subsysDetail::SubsystemHandleImpl* detach() { return std::exchange(handle_, nullptr); }

  // The service instance (null for an empty handle).
  T* get() const {
    return handle_ != nullptr ? static_cast<T*>(handle_->instancePointer()) : nullptr;
  }
  T* getInstance() const { return get(); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  std::string_view getName() const {
    return handle_ != nullptr ? handle_->getName() : std::string_view();
  }
  subsysDetail::SubsystemHandleImpl* handle() const { return handle_; }

 private:
  subsysDetail::SubsystemHandleImpl* handle_ = nullptr;
};

// The base class of a service type T. T's constructor passes the service's
// name (a view of a literal).
template <class T, bool DestroyOnLastRelease = true>
class Subsystem {
 public:
  // Counts the caller in, creating the instance on first use with Factory,
  // and returns the counted handle. An exception from the factory passes to
  // the caller with nothing counted; the next call tries again.
  template <class Factory = SubsystemDefaultFactory<T>>
  static SubsystemHandle<T> startup();
  // startup with the default factory.
  static SubsystemHandle<T> get() { return startup(); }
  // The running instance's handle, or an empty one; never creates.
  static SubsystemHandle<T> tryGet() {
    subsysDetail::SubsystemHandleImpl* handle = currentHandle.load(std::memory_order_acquire);
    return SubsystemHandle<T>(handle != nullptr ? handle->tryAcquire() : nullptr);
  }
  // The handle object of T's first startup; null before it.
  static subsysDetail::SubsystemHandleImpl* getCurrentHandle() {
    return currentHandle.load(std::memory_order_acquire);
  }

  std::string_view getSubsystemName() const { return std::string_view(name_, nameLength_); }

 protected:
  explicit Subsystem(std::string_view name) : name_(name.data()), nameLength_(name.size()) {}
  ~Subsystem() = default;
  Subsystem(const Subsystem&) = delete;
  Subsystem& operator=(const Subsystem&) = delete;

 private:
  const char* name_;
  size_t nameLength_;

  static inline std::atomic<subsysDetail::SubsystemHandleImpl*> currentHandle{nullptr};
};

template <class T, bool DestroyOnLastRelease>
template <class Factory>
SubsystemHandle<T> Subsystem<T, DestroyOnLastRelease>::startup() {
  using namespace subsysDetail;

  class SubsystemHandleImplForT final : public SubsystemHandleImpl {
   public:
    constexpr SubsystemHandleImplForT() = default;

    SubsystemHandleImpl* acquire() override {
      const uint32_t old = state_.fetch_add(1);
      if ((old & kCountMask) == kCountMask) referenceCountOverflow();
      if ((old & (kCreated | kShuttingDown)) == kCreated) return this;
      lock_.lock();
      if (instance_.load(std::memory_order_relaxed) == nullptr) {
        registerWithCurrentRegistry(this);
        T* created;
        try {
          created = Factory::create();
        } catch (...) {
          // The caller gets no handle, so the reference counted above goes
          // back; otherwise it would keep a service of the kind that dies
          // on its last release from ever being destroyed.
          state_.fetch_sub(1);
          lock_.unlock();
          throw;
        }
        instance_.store(static_cast<void*>(created), std::memory_order_release);
        state_.fetch_or(kCreated);
      }
      lock_.unlock();
      return this;
    }

    SubsystemHandleImpl* tryAcquire() override {
      uint32_t observed = state_.load();
      while ((observed & (kCreated | kShuttingDown)) == kCreated) {
        if (state_.compare_exchange_weak(observed, observed + 1)) return this;
      }
      return nullptr;
    }

    void release() override {
      const uint32_t old = state_.fetch_sub(1);
      if ((old & kCountMask) == 0) referenceCountNegative();
      if constexpr (DestroyOnLastRelease) {
        if ((old & kCountMask) == 1) shutdownInstance();
      }
    }

    void notifyShutdown() override {
      if constexpr (!DestroyOnLastRelease) shutdownInstance();
    }

    std::string_view getName() override {
      lock_.lock();
      std::string_view name;
      if (void* instance = instance_.load(std::memory_order_relaxed))
        name = static_cast<const Subsystem*>(static_cast<T*>(instance))->getSubsystemName();
      lock_.unlock();
      return name;
    }

   private:
    // The instance leaves the handle under the lock and is destroyed after
    // it: a destructor may wait a long time (for the network, say), and an
    // acquire meanwhile would spin on the lock all that while. That acquire
    // creates a new instance instead.
    void shutdownInstance() {
      T* doomed = nullptr;
      lock_.lock();
      uint32_t expected = kCreated;
      if (state_.compare_exchange_strong(expected, kCreated | kShuttingDown)) {
        doomed = static_cast<T*>(instance_.load(std::memory_order_relaxed));
        destroying_.fetch_add(1, std::memory_order_acq_rel);
        instance_.store(nullptr, std::memory_order_release);
        // Keeps the count of acquires that arrived meanwhile; they create a
        // new instance once they get the lock.
        state_.fetch_and(kCountMask);
      }
      lock_.unlock();
      if (doomed == nullptr) return;
      Factory::destroy(doomed);
      destroying_.fetch_sub(1, std::memory_order_acq_rel);
    }
  };

  // Constant-initialised and trivially destructible: never destroyed.
  static SubsystemHandleImplForT object;
  static SubsystemHandleImpl* const handle = [] {
    currentHandle.store(&object, std::memory_order_release);
    return static_cast<SubsystemHandleImpl*>(&object);
  }();
  return SubsystemHandle<T>(handle->acquire());
}

// A weak reference to a service object that may be destroyed at any time:
// the object's destroyed flag is shared with every weak reference, and a
// holder tests it before using the object.
template <class S>
class SupportsSubsystemWeakPtr {
 public:
  class WeakPtr {
   public:
    WeakPtr() = default;
    // The object while its destroyed flag is clear; null otherwise.
    S* get() const {
      return flag_ != nullptr && flag_->load(std::memory_order_acquire) == 0 ? object_ : nullptr;
    }
    bool expired() const { return get() == nullptr; }

   private:
    friend class SupportsSubsystemWeakPtr;
    WeakPtr(S* object, std::shared_ptr<std::atomic<uint8_t>> flag)
        : object_(object), flag_(std::move(flag)) {}

    S* object_ = nullptr;
    std::shared_ptr<std::atomic<uint8_t>> flag_;
  };

  SupportsSubsystemWeakPtr() : destroyed_(std::make_shared<std::atomic<uint8_t>>(0)) {}
  ~SupportsSubsystemWeakPtr() {
    destroyed_->store(1, std::memory_order_release);
    destroyed_.reset();
  }
  SupportsSubsystemWeakPtr(const SupportsSubsystemWeakPtr&) = delete;
  SupportsSubsystemWeakPtr& operator=(const SupportsSubsystemWeakPtr&) = delete;

  // A weak reference to this object, or an empty one when the object is not
  // the service's current instance or is already being destroyed.
  WeakPtr makeWeakPtr() {
    S* self = static_cast<S*>(this);
    if (destroyed_->load(std::memory_order_acquire) != 0) return WeakPtr();
    if (S::tryGet().get() != self) return WeakPtr();
    return WeakPtr(self, destroyed_);
  }

 private:
  std::shared_ptr<std::atomic<uint8_t>> destroyed_;
};

}  // namespace ZVT
