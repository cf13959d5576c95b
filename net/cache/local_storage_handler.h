// ZVT::ILocalStorageHandler: the key/value storage that a platform gives
// the application, and ZVT::LocalStorageHandler, its implementation, which
// stores nothing itself: it forwards every operation to a platform core
// that the platform layer installs at run time. Linux installs none, so
// here every storage operation logs "[FLog::LocalStorageHandler] Not
// available on the current platform." (a Warning of the channel) and
// answers its empty result, and isAvailable is false. The cookie jar
// persists through it when it is available.
//
// The handler is a service (ILocalStorageHandler::get acquires it), made on
// first use and destroyed with its last handle, core and all: the next
// acquisition makes a handler without a core. Analytics' LocalStorage (a
// JSON file) is a different thing.
//
// The handler adds no lock: a core is installed before the storage is
// used, and the operations run on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/subsystem.h"

namespace ZVT {

// A whole storage's items, key to value.
using LocalStorageItems = std::unordered_map<std::string, std::string>;

// The platform's storage, in the order of the handler's operations.
class LocalStoragePlatformCore {
 public:
  virtual ~LocalStoragePlatformCore() = default;
  virtual bool clear() = 0;
  virtual int64_t length() = 0;
  virtual LocalStorageItems getAll() = 0;
  virtual std::string getItem(std::string_view key) = 0;
  virtual bool setItem(std::string_view key, std::string_view value) = 0;
  virtual std::string key(int64_t index) = 0;
  virtual bool removeItem(std::string_view key) = 0;
  virtual std::string getSecureItem(std::string_view key) = 0;
  virtual bool setSecureItem(std::string_view key, std::string_view value) = 0;
  virtual bool removeSecureItem(std::string_view key) = 0;
  virtual bool hasItem(std::string_view key) = 0;
  virtual bool flush() = 0;
};

// What the platform layer calls the handler back through.
class ILocalStorageHandlerCore {
 public:
  virtual ~ILocalStorageHandlerCore() = default;
};

class ILocalStorageHandler : public Subsystem<ILocalStorageHandler, true> {
 public:
  virtual ~ILocalStorageHandler() = default;

  // Whether a platform core is installed.
  virtual bool isAvailable() const = 0;
  // Removes every item.
  virtual bool clear() = 0;
  // How many items there are; -1 without a core.
  virtual int64_t length() = 0;
  virtual LocalStorageItems getAll() = 0;
  // The item's value; empty when there is none.
  virtual std::string getItem(std::string_view key) = 0;
  virtual bool setItem(std::string_view key, std::string_view value) = 0;
  // The key of the `index`th item, in the core's order.
  virtual std::string key(int64_t index) = 0;
  virtual bool removeItem(std::string_view key) = 0;
  // Items the platform keeps in its protected store (a keyring).
  virtual std::string getSecureItem(std::string_view key) = 0;
  virtual bool setSecureItem(std::string_view key, std::string_view value) = 0;
  virtual bool removeSecureItem(std::string_view key) = 0;
  virtual bool hasItem(std::string_view key) = 0;
  // Writes what the core holds in memory to its storage.
  virtual bool flush() = 0;
  // Installs `core` (releasing an earlier one) and returns a new receiver
  // for the platform's calls back.
  virtual std::shared_ptr<ILocalStorageHandlerCore> setPlatformCore(
      std::shared_ptr<LocalStoragePlatformCore> core) = 0;

 protected:
  ILocalStorageHandler() : Subsystem("ILocalStorageHandler") {}
};

class LocalStorageHandler final : public ILocalStorageHandler,
                                  public SupportsSubsystemWeakPtr<LocalStorageHandler> {
 public:
  // The platform's calls back reach the handler through this: a weak
  // reference, empty once the handler is gone.
  class PlatformCallReceiver final : public ILocalStorageHandlerCore {
   public:
    explicit PlatformCallReceiver(SupportsSubsystemWeakPtr<LocalStorageHandler>::WeakPtr handler)
        : handler_(std::move(handler)) {}
    // The handler while it lives; null afterwards, or when the receiver
    // was made for a handler that was not the service's current one.
    LocalStorageHandler* handler() const { return handler_.get(); }

   private:
    SupportsSubsystemWeakPtr<LocalStorageHandler>::WeakPtr handler_;
  };

  LocalStorageHandler() = default;
  ~LocalStorageHandler() override;

  bool isAvailable() const override { return core_ != nullptr; }
  bool clear() override;
  int64_t length() override;
  LocalStorageItems getAll() override;
  std::string getItem(std::string_view key) override;
  bool setItem(std::string_view key, std::string_view value) override;
  std::string key(int64_t index) override;
  bool removeItem(std::string_view key) override;
  std::string getSecureItem(std::string_view key) override;
  bool setSecureItem(std::string_view key, std::string_view value) override;
  bool removeSecureItem(std::string_view key) override;
  bool hasItem(std::string_view key) override;
  bool flush() override;
  std::shared_ptr<ILocalStorageHandlerCore> setPlatformCore(
      std::shared_ptr<LocalStoragePlatformCore> core) override;

  // Acquires the service and installs `core` on its handler; the receiver.
  static std::shared_ptr<ILocalStorageHandlerCore> installPlatformCore(
      std::shared_ptr<LocalStoragePlatformCore> core);

 private:
  std::shared_ptr<LocalStoragePlatformCore> core_;
};

// The service's factory makes the implementation.
template <>
struct SubsystemDefaultFactory<ILocalStorageHandler> {
  static ILocalStorageHandler* create() { return new LocalStorageHandler(); }
  static void destroy(ILocalStorageHandler* instance) {
    std::unique_ptr<ILocalStorageHandler> owned(instance);
  }
};

}  // namespace ZVT
