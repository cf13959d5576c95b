// The component registry that programs see: component types registered once
// by type identity and name (ComponentEntryPoint), a manager that creates
// them in dependency order and keeps the instances (CoreComponentManager),
// lazy creation on first fetch, and the check that components bound to a
// subtree are created inside it. Ordering, keyed trees and their deletion
// are ComponentManager's work; it calls back into this layer for every
// component it creates, shuts down or deletes.
//
// Creation state (the current creation root and the stack of creation
// frames) is routine-local, so trees created on different routines never
// see each other's frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/runtime/component.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "engine/components/component_manager.h"

namespace ZVT::Component {

// A component type's identity: the address of a static object unique to it.
using TypeId = uint64_t;

namespace detail {
// Two adjacent reserved objects: the registry's own class id and the proxy's
// type id.
extern const char reservedTypeIds[2];
template <class T>
struct TypeTag {
  static constexpr char tag = 0;
};
}  // namespace detail

// The registry's class id: the owner of every registration it creates.
inline TypeId registryClassId() { return reinterpret_cast<uintptr_t>(&detail::reservedTypeIds[0]); }
// The type id of CoreComponentManagerProxy.
inline TypeId proxyTypeId() { return reinterpret_cast<uintptr_t>(&detail::reservedTypeIds[1]); }

template <class T>
TypeId typeIdOf() {
  return reinterpret_cast<uintptr_t>(&detail::TypeTag<T>::tag);
}

// An `async` component: after its destructor pair, a shutdown and a delete
// operation that the manager calls when its tree goes. Its metadata pairs
// show in the created-component graph when that migration flag is on.
class AsyncComponent : public IComponent {
 public:
  virtual void shutdown() = 0;
  virtual void destroy() = 0;
  virtual std::vector<std::pair<std::string, std::string>> metadata() const { return {}; }
};

struct ComponentDependency {
  TypeId typeId = 0;
  // Run-time type information of the dependency type (its name shows in
  // messages when the type was not registered).
  const std::type_info* type = nullptr;
  bool optional = false;
};

struct ComponentProperties {
  // Kept with the properties: copied and destroyed with them, never called.
  std::function<void()> kept;
  // Supplied from outside and never made by the manager; may root a subtree.
  bool injected = false;
  TypeId expectedAncestor = 0;
  bool expectedAncestorIsRoot = false;
  bool lazy = false;
  // Present: created once per creation key of that type, never at start.
  std::optional<TypeId> keyType;
  bool enabled = false;
  std::function<std::unique_ptr<IComponent>()> create;
  // Set and true: the component is not created. Called on the creating
  // routine without the registry's callbacks lock (as the create function
  // is), so it may call back into the registry, e.g. list the graph.
  std::function<bool()> skip;
  std::vector<ComponentDependency> dependencies;
};

struct ComponentDescription {
  std::string name;
  TypeId typeId = 0;
  bool async = false;
  std::function<ComponentProperties()> propertiesFactory;
  std::optional<ComponentProperties> cachedProperties;

  // From the cache, else the factory, else the default value; cached.
  const ComponentProperties& properties();
};

// A component's storage key. The creation-key field of a key without one
// takes no part in equality or hashing.
struct ComponentKey {
  TypeId typeId = 0;
  uint64_t creationKey = 0;
  bool hasCreationKey = false;

  static ComponentKey of(TypeId type) { return {type, 0, false}; }
  static ComponentKey of(TypeId type, uint64_t key) { return {type, key, true}; }

  friend bool operator==(const ComponentKey& a, const ComponentKey& b) {
    if (a.typeId != b.typeId || a.hasCreationKey != b.hasCreationKey) return false;
    return !a.hasCreationKey || a.creationKey == b.creationKey;
  }
};

struct ComponentKeyHash {
  uint32_t operator()(const ComponentKey& key) const noexcept;
};

// Builds a key from a registration handle and an optional creation-key
// handle (raw handle values; a value whose low 32 bits are 0 was never set
// and is fatal).
ComponentKey makeComponentKey(TypeId typeId, uint64_t registrationHandle,
                              std::optional<uint64_t> creationKeyHandle);
// The same from the objects: a handle never set on either is fatal; the
// creation key of the key is the creation-key object's handle.
ComponentKey makeComponentKey(const IComponentRegistration& registration,
                              const IComponentCreationKey* creationKey);

// A registration of the registry: the manager knows it by its type id.
class CoreComponentRegistration : public IComponentRegistration {
 public:
  CoreComponentRegistration(TypeId typeId, std::string name, std::string expectedAncestorName,
                            TypeId ownerId = registryClassId());

  std::string name() const override { return name_; }
  std::shared_ptr<Telemetry::IFieldsContainer> createTelemetryFields() const override;
  uint64_t typeHash() const override { return typeId_; }
  bool equals(const IComponentRegistration& other) const override;
  TypeId typeId() const { return typeId_; }
  bool sameType(const CoreComponentRegistration& other) const { return typeId_ == other.typeId_; }
  TypeId ownerId() const { return classId; }
  const std::string& expectedAncestorName() const { return expectedAncestorName_; }

 private:
  TypeId typeId_;
  std::string name_;
  std::string expectedAncestorName_;
};

// The per-type record handed to ComponentManager at registration.
class CoreComponentData : public IComponentData {
 public:
  explicit CoreComponentData(ComponentDescription description)
      : description(std::move(description)) {}
  ComponentDescription description;
};

class CoreComponentManager;

// Lets components depend on the manager itself.
class CoreComponentManagerProxy : public IComponent {
 public:
  explicit CoreComponentManagerProxy(CoreComponentManager* manager) : manager(manager) {}
  CoreComponentManager* manager;
};

namespace detail {

struct StorageEntry {
  // Declared so that release destroys the lazy mutex, then the factory,
  // then the instance.
  std::unique_ptr<IComponent> instance;
  std::function<void()> lazyFactory;
  std::unique_ptr<TVQ::Mutex> lazyMutex;
  bool created = false;
};

class IComponentFetcher {
 public:
  virtual ~IComponentFetcher();
  // The instance or null; never creates.
  virtual IComponent* find(const ComponentKey& key) = 0;
  // The entry; the caller creates lazily.
  virtual StorageEntry* get(const ComponentKey& key) = 0;
};

class ComponentStorage final : public IComponentFetcher {
 public:
  ComponentStorage() = default;
  ~ComponentStorage() override;
  ComponentStorage(const ComponentStorage&) = delete;
  ComponentStorage& operator=(const ComponentStorage&) = delete;

  IComponent* find(const ComponentKey& key) override;
  StorageEntry* get(const ComponentKey& key) override;

  // Adds `entry` under `key`; an existing entry stays and the new one is
  // released with the instance it holds. Returns the entry in place.
  StorageEntry* add(const ComponentKey& key, std::unique_ptr<StorageEntry> entry);
  // As add, with the entry in place shared: a create that runs the
  // component's own code without the registry's locks holds it, so a tree
  // deletion erasing it meanwhile frees it only when that create ends.
  std::shared_ptr<StorageEntry> addShared(const ComponentKey& key,
                                          std::unique_ptr<StorageEntry> entry);
  // Releases the entry under `key`; false when there is none.
  bool erase(const ComponentKey& key);
  size_t size();

  // The instance under `key`, created first through its entry's lazy
  // factory (once, under the entry's own mutex, whoever else fetches it
  // meanwhile); null when there is no entry or no instance yet, and when
  // the entry was erased (its tree deleted) while the factory ran.
  IComponent* fetch(const ComponentKey& key);

  // An entry's state changes under the storage's mutex, so that fetches on
  // other routines read it whole: a created instance, a not-created mark,
  // a lazy factory (with the entry's "LazyCreateMutex").
  void store(const ComponentKey& key, StorageEntry& entry, std::unique_ptr<IComponent> instance);
  // Found again after the caller ran code without the storage's mutex:
  // stores `instance` only when `entry` is still the one in place under
  // `key` and holds no instance yet. Otherwise (erased meanwhile, or created
  // by another routine) it hands `instance` back, for the caller to release
  // outside the mutex (a destructor may fetch).
  std::unique_ptr<IComponent> storeIfCurrent(const ComponentKey& key,
                                             const std::shared_ptr<StorageEntry>& entry,
                                             std::unique_ptr<IComponent> instance);
  void markNotCreated(StorageEntry& entry);
  bool isCreated(StorageEntry& entry);
  void makeLazy(StorageEntry& entry, std::function<void()> factory);

 private:
  // The owned entry, and its instance once created: a fetch of a created
  // component reads the map alone. The entry is shared: a fetch that runs a
  // lazy factory holds it (and its lazy mutex) across its locks, so a tree
  // deletion erasing the entry meanwhile frees it only when that fetch ends.
  struct StoredEntry {
    std::shared_ptr<StorageEntry> entry;
    IComponent* created = nullptr;
  };

  TVQ::Mutex mutex_{"ComponentStorage"};
  TVQ::HashMap<ComponentKey, StoredEntry, ComponentKeyHash> entries_;
};

// Routine-local creation state.
struct CreationFrame {
  TVQ::HashSet<TypeId> created;
};
TypeId currentCreationRoot();
// Sets the routine's creation root; returns the previous one.
TypeId exchangeCreationRoot(TypeId root);
void pushCreationFrame();
void popCreationFrame();
// The top frame of the routine, or null when none is pushed.
CreationFrame* topCreationFrame();

class CoreComponentManagerImpl;

}  // namespace detail

// The process's list of registrations before a manager exists.
class ComponentEntryPoint {
 public:
  static ComponentEntryPoint& instance();

  // Fatal when the type id is listed already.
  void registerComponent(ComponentDescription description);
  // Fatal when the type id is not listed.
  void overrideComponent(ComponentDescription description);
  // A key type for keyed components, handed to every manager built later
  // before the registrations (which name it).
  void registerKeyedType(KeyTypeId id, std::string name, std::optional<KeyTypeId> parent = {});
  std::optional<ComponentDescription> findDescription(TypeId typeId);

  // Builds the manager from a snapshot of the registrations when none
  // exists; later registrations do not reach it.
  CoreComponentManager* createManager();
  void destroyManager();
  CoreComponentManager* manager();

  ComponentEntryPoint();
  ~ComponentEntryPoint();

 private:
  TVQ::Mutex& mutex();

  struct KeyTypeRecord {
    KeyTypeId id;
    std::string name;
    std::optional<KeyTypeId> parent;
  };

  std::unique_ptr<TVQ::Mutex> mutex_;
  std::atomic<bool> mutexCreated_{false};
  std::vector<KeyTypeRecord> keyTypes_;
  std::vector<ComponentDescription> descriptions_;
  TVQ::HashMap<TypeId, uint32_t> indexOf_;
  std::unique_ptr<CoreComponentManager> manager_;
};

class CoreComponentManager {
 public:
  CoreComponentManager();
  virtual ~CoreComponentManager();
  CoreComponentManager(const CoreComponentManager&) = delete;
  CoreComponentManager& operator=(const CoreComponentManager&) = delete;

  // Takes over the registrations; allowed once.
  void registerComponents(std::vector<ComponentDescription> descriptions,
                          TVQ::HashMap<TypeId, uint32_t> indexOf);
  std::optional<ComponentDescription> findDescription(TypeId typeId);

  // Creates the tree that `root` roots (under the creation key's handle when
  // given); ComponentManager's code and message. A root the registry does
  // not know gets no handle (code 1).
  ComponentResult createComponentTree(TypeId root, std::optional<ComponentKeyHandle> key = {});
  // The same; any code but 9 (created) is fatal with the message.
  void createComponentTreeOrDie(TypeId root, std::optional<ComponentKeyHandle> key = {});
  // Deletes the tree that `root` roots; 3 on success.
  ComponentResult deleteComponentTree(TypeId root, std::optional<ComponentKeyHandle> key = {});
  void deleteComponentTreeOrDie(TypeId root, std::optional<ComponentKeyHandle> key = {});
  // Deletes a creation key with the instances under it; 5 on success.
  ComponentResult deleteKey(ComponentKeyHandle key);
  void deleteKeyOrDie(ComponentKeyHandle key);
  // A key type; duplicate or self-parenting types are fatal.
  void registerKeyedType(KeyTypeId id, std::string name, std::optional<KeyTypeId> parent = {});

  // Handle queries. A type the registry took over has a registration handle
  // from registration on; others have none.
  std::optional<RegistrationHandle> findRegistration(TypeId type);
  ComponentKeyHandle getOrCreateKeyHandle(std::unique_ptr<IComponentCreationKey> key);
  std::optional<ComponentKeyHandle> tryGetKeyHandle(std::unique_ptr<IComponentCreationKey> probe);
  IComponentCreationKey* getKey(ComponentKeyHandle handle);

  // The registration graph (Graphviz, or JSON with the creation-graph flag)
  // and the JSON listing of the created components.
  std::string getComponentGraph();
  std::string getCreatedComponentGraph();

  // Tree listeners of one component (under a creation key when given).
  Signals::Connection connectComponentTreeCreated(TypeId type,
                                                  std::optional<ComponentKeyHandle> key,
                                                  TreeCallback callback);
  Signals::Connection connectComponentTreeAboutToBeDeleted(TypeId type,
                                                           std::optional<ComponentKeyHandle> key,
                                                           TreeCallback callback);

  // The created instance, created first when lazy; null when not stored.
  IComponent* fetch(TypeId type, std::optional<ComponentKeyHandle> key = {});
  // The same by ComponentManager's handles: invalid handles, or a key that
  // does not fit the component's key type, are fatal.
  IComponent* fetch(const ComponentHandle& component);
  // Stores an instance from outside and creates the tree it roots.
  void inject(TypeId type, std::optional<ComponentKeyHandle> key,
              std::unique_ptr<IComponent> instance);
  void setExpectedAncestorCheck(bool on);

  detail::CoreComponentManagerImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<detail::CoreComponentManagerImpl> impl_;
};

}  // namespace ZVT::Component
