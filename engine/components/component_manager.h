// ComponentManager: the class-id based component manager. It keeps
// component registrations (one per component type and class) with their
// dependencies, the key types and creation keys under which components are
// created, and four callbacks per component class (create, shutdown, delete,
// describe). On that registry it creates and deletes whole component trees
// in dependency order and lists its graph.
//
// Callers never hold the manager's internal pointers: they hand over owned
// registration and key objects and get 64-bit handles back (bits 0-31 the
// slot index, bits 32-63 the generation; low 32 bits 0 is never valid).
// Every public operation takes the manager's mutex; create, shutdown and
// delete callbacks and tree signals run with it released, so they may call
// back into the manager. Misuse is fatal (HardAssert); refusals come back as
// a ComponentResult and a line on FLog::ComponentManager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/noncopyable.h"
#include "base/runtime/signal.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/unique_function.h"
#include "engine/components/deque.h"

ZVT_DECLARE_FLOG(ComponentManager)
ZVT_DECLARE_DFINT(ComponentManagerTelemetryThrottleHundrethsPercent)
ZVT_DECLARE_FFLAG(ComponentManagerAddCreationGraph)
ZVT_DECLARE_FFLAG(MigrateComponentManagerToRuntimeInjector)
ZVT_DECLARE_FINT(MigrateComponentManagerToRuntimeInjectorHundredthPercent)

namespace ZVT::json {
class Writer;
}
namespace ZVT::Telemetry {
class IFieldsContainer;
class IZorvatTelemetryEvent;
}  // namespace ZVT::Telemetry

namespace ZVT::Component {

using ClassId = uint64_t;
using KeyTypeId = uint64_t;
using RegistrationHandle = uint64_t;
using ComponentKeyHandle = uint64_t;

// Names a component by handles: the registration, and the key when hasKey
// (otherwise the component is global and `key` is ignored).
struct ComponentHandle {
  RegistrationHandle registration = 0;
  ComponentKeyHandle key = 0;
  bool hasKey = false;
};

// The outcome of a manager operation. Which code means success depends on
// the operation: 9 registering, creating a tree and checking a key; 3
// deleting a tree; 6 deregistering a component; 5 deleting a key.
struct ComponentResult {
  int32_t code = 0;
  std::string message;
};

inline constexpr int32_t kRegisterSuccess = 9;
inline constexpr int32_t kCreateTreeSuccess = 9;
inline constexpr int32_t kCheckKeySuccess = 9;
inline constexpr int32_t kDeleteTreeSuccess = 3;
inline constexpr int32_t kDeregisterSuccess = 6;
inline constexpr int32_t kDeleteKeySuccess = 5;

// One component type of one class. The manager owns it once it holds a
// handle for it, and destroys it through the virtual destructor.
class IComponentRegistration {
 public:
  explicit IComponentRegistration(ClassId classId, std::vector<ClassId> dependencyClasses = {})
      : classId(classId), dependencyClasses(std::move(dependencyClasses)) {}
  virtual ~IComponentRegistration();
  IComponentRegistration(const IComponentRegistration&) = delete;
  IComponentRegistration& operator=(const IComponentRegistration&) = delete;

  virtual std::string name() const = 0;
  // The component's telemetry fields, or null for no telemetry.
  virtual std::shared_ptr<Telemetry::IFieldsContainer> createTelemetryFields() const;
  virtual uint64_t typeHash() const = 0;
  virtual bool equals(const IComponentRegistration& other) const = 0;

  ClassId classId;
  // The classes other than its own that it may depend on.
  std::vector<ClassId> dependencyClasses;
  // Set once by the manager.
  RegistrationHandle handle = 0;
  bool hasHandle = false;
};

// One key value under which a keyed component is created. Keys form chains
// through their parents; the builder of the keys keeps `children` (the
// manager only reads it).
class IComponentCreationKey {
 public:
  explicit IComponentCreationKey(KeyTypeId keyType, IComponentCreationKey* parent = nullptr)
      : parent(parent), keyType(keyType) {}
  virtual ~IComponentCreationKey();
  IComponentCreationKey(const IComponentCreationKey&) = delete;
  IComponentCreationKey& operator=(const IComponentCreationKey&) = delete;

  // Adds the key's own fields (not its parents').
  virtual void addTelemetryFields(Telemetry::IFieldsContainer& fields) const;
  // The key's own text, without its parents.
  virtual std::string text() const = 0;
  // The hash of the key's own value.
  virtual uint64_t hash() const = 0;
  // Compares the key values (not types or parents).
  virtual bool equals(const IComponentCreationKey& other) const = 0;

  IComponentCreationKey* parent = nullptr;
  std::vector<IComponentCreationKey*> children;
  KeyTypeId keyType = 0;
  // Set once by the manager.
  ComponentKeyHandle handle = 0;
  bool hasHandle = false;
};

// The data object registered with a component; the manager owns it once the
// registration is accepted.
class IComponentData {
 public:
  IComponentData() = default;
  virtual ~IComponentData();
  IComponentData(const IComponentData&) = delete;
  IComponentData& operator=(const IComponentData&) = delete;
};

// One component inside the manager: what the callbacks receive. A null key
// names the global component.
struct ComponentId {
  IComponentRegistration* registration = nullptr;
  IComponentCreationKey* key = nullptr;
};

using CreateFunction = ZVT::unique_function<bool(const ComponentId&, IComponentData*,
                                                 const ComponentId* dependencies, size_t count)>;
using DeleteFunction = ZVT::unique_function<bool(const ComponentId&, IComponentData*)>;
using ShutdownFunction = ZVT::unique_function<bool(const ComponentId&, IComponentData*)>;
// The bool is true for the full registration graph, false for the listing of
// created components; returns true when it wrote an object.
using GetGraphMetadataFunction =
    ZVT::unique_function<bool(const ComponentId&, IComponentData*, bool, ZVT::json::Writer&)>;
// A tree listener.
using TreeCallback = ZVT::unique_function<void()>;

// Hashers and equalities of the manager's tables.
// Registration identity: same ClassId and `equals`.
struct RegistrationHash {
  uint32_t operator()(const IComponentRegistration* registration) const noexcept;
};
struct RegistrationEqual {
  bool operator()(const IComponentRegistration* a, const IComponentRegistration* b) const;
};
// Key identity: chains of equal length whose keys agree level by level in
// type and `equals`. A null key hashes to 0 and equals only null.
uint64_t keyChainHash(const IComponentCreationKey* key);
bool keyChainsEqual(const IComponentCreationKey* a, const IComponentCreationKey* b);
struct KeyChainHash {
  uint32_t operator()(const IComponentCreationKey* key) const noexcept {
    return static_cast<uint32_t>(keyChainHash(key));
  }
};
struct KeyChainEqual {
  bool operator()(const IComponentCreationKey* a, const IComponentCreationKey* b) const {
    return keyChainsEqual(a, b);
  }
};
// A 64-bit handle read as two 32-bit halves.
struct HandlePairHash {
  uint32_t operator()(uint64_t handle) const noexcept;
};

// True when a key equal to `key` stands on the parent chain of `other`,
// starting with other's parent.
bool isAncestorKey(const IComponentCreationKey* key, const IComponentCreationKey* other);
// The key of `type` related to `key`: the key itself or a parent, nearest
// first; else down the chain of first children. Null when none.
IComponentCreationKey* findKeyOfType(KeyTypeId type, IComponentCreationKey* key);
// "Tab/Doc" for a key Tab whose parent is Doc.
std::string getFullKeyText(const IComponentCreationKey& key);
// The registration's name, with " (Key Tab/Doc)" for a keyed component.
std::string getComponentDisplayName(const ComponentId& component);

// The listing orders: byte-wise on unsigned bytes, a shorter prefix first.
bool registrationNameLess(const IComponentRegistration* a, const IComponentRegistration* b);
bool creationKeyTextLess(const IComponentCreationKey* a, const IComponentCreationKey* b);

// The staged switch that moves component clients to the runtime injector.
bool isRuntimeInjectorMigrationEnabled();

using RegistrationSet = TVQ::HashSet<IComponentRegistration*, RegistrationHash, RegistrationEqual>;
using CreationKeySet = TVQ::HashSet<IComponentCreationKey*, KeyChainHash, KeyChainEqual>;

// The two signals of one component (registration and key).
struct TreeSignals {
  ZVT::Signal<> treeCreated;
  ZVT::Signal<> treeAboutToBeDeleted;
};

struct ComponentNode {
  std::vector<IComponentRegistration*> dependencies;
  std::unique_ptr<IComponentData> data;
  bool registered = false;
  std::vector<IComponentRegistration*> dependents;
  bool created = false;
  CreationKeySet createdKeys;
  bool hasRegisteredKeyType = false;
  KeyTypeId keyType = 0;
  TVQ::HashMap<IComponentCreationKey*, std::unique_ptr<TreeSignals>, KeyChainHash, KeyChainEqual>
      treeSignals;
  bool listenerOnly = false;
  // Instances a running tree deletion has taken (the global one, keyed ones
  // by key): another deletion reaching them meanwhile skips them, so each
  // instance is shut down and deleted once. The keyed set is made on first
  // use: most nodes never hold one, and a node's size shows in the walks.
  bool deleting = false;
  std::unique_ptr<CreationKeySet> deletingKeys;
};

struct ComponentTypeCallbacks {
  CreateFunction createFunction;
  DeleteFunction deleteFunction;
  ShutdownFunction shutdownFunction;
  GetGraphMetadataFunction getGraphMetadataFunction;
};
// A class's callbacks are shared: a call made with the mutex released holds
// its own reference, so another thread registering a class (the table
// grows and moves its entries) or removing this one cannot move or destroy
// the callable while it runs.
using SharedTypeCallbacks = std::shared_ptr<ComponentTypeCallbacks>;

struct KeyTypeInfo {
  std::string name;
  KeyTypeId parent = 0;
  bool hasParent = false;
};

// Handles of owned objects; released handles are reused last-in first-out
// with the next generation.
template <class T, class ObjectHash, class ObjectEqual>
struct HandleTable {
  uint32_t nextIndex = 1;
  std::vector<uint64_t> freeHandles;
  TVQ::HashMap<uint64_t, std::unique_ptr<T>, HandlePairHash> objects;
  TVQ::HashMap<T*, uint64_t, ObjectHash, ObjectEqual> handles;
};

// One registration in a graph listing; its dependencies are its own copy.
struct ComponentGraphEntry {
  IComponentRegistration* registration = nullptr;
  std::vector<IComponentRegistration*> dependencies;
  IComponentData* data = nullptr;
};

class ComponentManager : ZVT::Noncopyable {
 public:
  using Lock = TVQ::UniqueLock<TVQ::Mutex>;

  ComponentManager();
  // Fatal while handles or nodes remain.
  ~ComponentManager();

  // Per-class callbacks; empty or duplicate callables are fatal.
  void registerCreateFunction(ClassId classId, CreateFunction function);
  void registerDeleteFunction(ClassId classId, DeleteFunction function);
  void registerShutdownFunction(ClassId classId, ShutdownFunction function);
  void registerGetGraphMetadataFunction(ClassId classId, GetGraphMetadataFunction function);

  // Key types; duplicate or self-parenting types are fatal. An unregistered
  // parent is accepted and ends the hierarchy there.
  void registerKeyedType(KeyTypeId id, std::string name, KeyTypeId parent, bool hasParent);

  // Handles. An object equal to a held one gives the held handle and is
  // destroyed; a probe is always destroyed and adds nothing.
  RegistrationHandle getOrCreateRegistrationHandle(std::unique_ptr<IComponentRegistration> object);
  std::optional<RegistrationHandle> tryGetRegistrationHandle(
      std::unique_ptr<IComponentRegistration> probe);
  ComponentKeyHandle getOrCreateKeyHandle(std::unique_ptr<IComponentCreationKey> object);
  std::optional<ComponentKeyHandle> tryGetKeyHandle(std::unique_ptr<IComponentCreationKey> probe);
  IComponentCreationKey* getKey(ComponentKeyHandle handle);

  // Tree listeners; the connection keeps the slot connected.
  Signals::Connection connectComponentTreeCreated(const ComponentHandle& component,
                                                  TreeCallback callback);
  Signals::Connection connectComponentTreeAboutToBeDeleted(const ComponentHandle& component,
                                                           TreeCallback callback);

  // 9 when the key fits a created component's key type (or it is not created).
  ComponentResult checkComponentKey(const ComponentHandle& component);
  // True when a is a strict ancestor of b in the key-type hierarchy.
  bool isKeyTypeAncestor(KeyTypeId a, KeyTypeId b);

  // Registration and removal.
  ComponentResult registerComponent(RegistrationHandle registration,
                                    const std::vector<RegistrationHandle>& dependencies,
                                    std::unique_ptr<IComponentData>& data,
                                    std::optional<KeyTypeId> keyType);
  ComponentResult deregisterComponent(RegistrationHandle registration);
  ComponentResult deleteKey(ComponentKeyHandle key);

  // Trees.
  ComponentResult createComponentTree(const ComponentHandle& root);
  ComponentResult deleteComponentTree(const ComponentHandle& root);
  void deregisterClassId(ClassId classId);

  // Listings.
  std::string getComponentGraph();
  std::string getCreatedComponentGraph();

 private:
  using KeyTypeMap =
      TVQ::HashMap<IComponentRegistration*, KeyTypeId, RegistrationHash, RegistrationEqual>;
  struct CreationEntry {
    ComponentId component;
    std::vector<ComponentId> dependencies;
  };
  struct DeletionEntry {
    ComponentId component;
    ComponentNode* node = nullptr;
    DeleteFunction* deleteFunction = nullptr;
    ShutdownFunction* shutdownFunction = nullptr;
    // The class's callbacks as the list was built: the class may be removed
    // (its entry erased) by another thread while this deletion still runs.
    SharedTypeCallbacks callbacks;
  };
  using CreationQueue = TVQ::Deque<CreationEntry>;  // first in, first out

  // Shared steps, called with the mutex held.
  IComponentRegistration* lookupRegistration(RegistrationHandle handle) const;
  IComponentCreationKey* lookupKey(ComponentKeyHandle handle) const;
  ComponentId resolveComponentHandle(const ComponentHandle& handle) const;
  ComponentNode* findNode(IComponentRegistration* registration) const;
  ComponentNode* findRegisteredNode(IComponentRegistration* registration) const;
  // True for no key and for a key that still holds its handle; false for
  // one removed meanwhile, whatever equal key was made since.
  bool isHeldKey(const IComponentCreationKey* key) const;
  TreeSignals* getOrCreateTreeSignals(const ComponentId& component);
  TreeSignals* findTreeSignals(const ComponentId& component) const;
  void releaseRegistrationHandle(IComponentRegistration* registration);
  void releaseKeyHandle(IComponentCreationKey* key);
  ComponentResult checkKeyType(const ComponentId& component, const ComponentNode& node) const;
  bool isKeyTypeAncestorLocked(KeyTypeId a, KeyTypeId b) const;
  const KeyTypeInfo* findKeyType(KeyTypeId id) const;
  Signals::Connection connectTreeSignal(const ComponentHandle& component, TreeCallback callback,
                                        bool created);
  // Removes the registration from every keyUsers set; emptied keys go.
  void removeFromKeyUsers(IComponentRegistration* registration);
  // The callbacks of a class; the first finds an entry only, the second
  // inserts an empty one when the class has none.
  SharedTypeCallbacks findCallbacks(ClassId classId) const;
  SharedTypeCallbacks getOrCreateCallbacks(ClassId classId);

  ComponentResult validateRegistration(IComponentRegistration* registration,
                                       const std::vector<IComponentRegistration*>& dependencies,
                                       const IComponentData* data,
                                       std::optional<KeyTypeId> keyType) const;
  ComponentResult validateDeregistration(IComponentRegistration* registration) const;
  ComponentResult validateKeyDeletion(IComponentCreationKey* key) const;

  // Tree steps (component_trees.cc).
  ComponentResult validateTreeCreation(const ComponentId& root, KeyTypeMap& assignment,
                                       std::vector<ComponentId>& resolved);
  std::optional<std::string> inferDependentKeyTypes(IComponentRegistration* root, KeyTypeId keyType,
                                                    KeyTypeMap& assignment);
  KeyTypeId inferKeyType(IComponentRegistration* registration, const KeyTypeMap& working,
                         const std::vector<KeyTypeId>& chain);
  bool collectCreatedDependencies(const std::vector<IComponentRegistration*>& dependencies,
                                  IComponentCreationKey* key, std::vector<ComponentId>& resolved);
  bool isComponentCreated(const ComponentId& component);
  void createComponent(CreationEntry entry, CreationQueue& queue, Lock& lock);
  void queueCreatableDependents(const ComponentId& component, CreationQueue& queue);
  ComponentResult validateTreeDeletion(const ComponentId& root);
  std::vector<IComponentRegistration*> deleteTree(const ComponentId& root, Lock& lock,
                                                  bool sendTelemetry);
  std::vector<IComponentRegistration*> collectDeletionOrder(IComponentRegistration* root);
  void shutdownComponent(const DeletionEntry& entry, Lock& lock, bool sendTelemetry);
  void deleteComponent(const DeletionEntry& entry, Lock& lock, bool sendTelemetry);
  // Both steps: the class's shutdown (or delete) callback run with the mutex
  // released, then its timed event and log line.
  void runEndCallback(const DeletionEntry& entry, Lock& lock, bool sendTelemetry, bool shutdown);
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> makeTelemetryEvent(const ComponentId& component,
                                                                       bool perComponent);

  // Listing steps (component_graph.cc).
  std::vector<ComponentGraphEntry> buildSortedGraph() const;

  // A tree operation releases the mutex around callbacks and signals and
  // keeps registration, node and key pointers across those calls (the
  // component being created, its data object, the queue, the deletion
  // list). While one runs, what another thread removes (a registration, its
  // node with the data object, a key) leaves the tables at once but is kept
  // alive here until the last such operation ends, so a resuming step
  // re-finds nothing instead of touching freed memory. Held by the
  // operation for its whole length, with the mutex taken.
  class UnlockedOperationScope {
   public:
    UnlockedOperationScope(ComponentManager& manager, Lock& lock);
    ~UnlockedOperationScope();
    UnlockedOperationScope(const UnlockedOperationScope&) = delete;
    UnlockedOperationScope& operator=(const UnlockedOperationScope&) = delete;

   private:
    ComponentManager& manager_;
    Lock& lock_;
  };
  // Erases a registration's node; kept alive while an operation runs.
  void eraseNode(IComponentRegistration* registration);

  mutable TVQ::Mutex mutex_{"ComponentManager"};
  TVQ::HashMap<IComponentRegistration*, std::unique_ptr<ComponentNode>, RegistrationHash,
               RegistrationEqual>
      nodes_;
  TVQ::HashMap<IComponentCreationKey*, RegistrationSet, KeyChainHash, KeyChainEqual> keyUsers_;
  TVQ::HashMap<ClassId, SharedTypeCallbacks> callbacks_;
  TVQ::HashMap<KeyTypeId, KeyTypeInfo> keyTypes_;
  HandleTable<IComponentRegistration, RegistrationHash, RegistrationEqual> registrationHandles_;
  HandleTable<IComponentCreationKey, KeyChainHash, KeyChainEqual> keyHandles_;
  uint32_t unlockedOperations_ = 0;
  std::vector<std::unique_ptr<ComponentNode>> retiredNodes_;
  std::vector<std::unique_ptr<IComponentRegistration>> retiredRegistrations_;
  std::vector<std::unique_ptr<IComponentCreationKey>> retiredKeys_;
};

}  // namespace ZVT::Component
