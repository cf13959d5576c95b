// The component manager's records, identities, handle tables, per-class
// callbacks, key types, tree listeners and key checks.
#include "engine/components/component_manager.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/memory.h"

// Keeps the shared bookkeeping of components: it interns registrations and creation keys by value
// behind 64-bit handles, stores callbacks per class and parents per key type, and attaches
// listeners to a component's tree. Entry methods take mutex_ and call helpers that expect it held;
// a ComponentHandle is first resolved to raw pointers, which lead to the node and its signals.
// Tables find entries by value, while node lookups and releases also compare the pointer, so an
// old object cannot reach the data of an equal newer one. Objects removed while an operation runs
// unlocked are parked until the last such operation ends.
ZVT_FLOG(ComponentManager, 6, 3)
ZVT_DFINT(ComponentManagerTelemetryThrottleHundrethsPercent, 10000)
ZVT_FFLAG(ComponentManagerAddCreationGraph, false)
ZVT_FLAG_VERSION(ComponentManagerAddCreationGraph, 2)
ZVT_FFLAG(MigrateComponentManagerToRuntimeInjector, false)
ZVT_FLAG_VERSION(MigrateComponentManagerToRuntimeInjector, 13)
ZVT_FINT(MigrateComponentManagerToRuntimeInjectorHundredthPercent, 0)

namespace ZVT::Component {

namespace {

// Held in 64 bits: keyChainHash adds it in 64-bit arithmetic, while the two 32-bit hashes cast it
// down first.
constexpr uint64_t kComponentManagerGolden = 0x9E3779B9;

// Does not return, so the code after a failed check may rely on the check having passed.
[[noreturn]] void componentManagerFatal(const std::string& text) {
  ZVT::crash(CrashType::HardAssert, text.c_str());
}

// The low half of a handle is an index, the high half a count of its uses. A new index starts at
// 1, so index 5 gives 0x100000005; released and taken again it becomes 0x200000005, and the old
// value no longer finds anything. The handle released last is reused first. Call with the mutex
// held, as both arguments are shared state.
uint64_t componentManagerAllocateHandle(uint32_t& nextIndex, std::vector<uint64_t>& freeHandles) {
  if (freeHandles.empty()) return (uint64_t{1} << 32) | nextIndex++;
  const uint64_t released = freeHandles.back();
  freeHandles.pop_back();
  return released + (uint64_t{1} << 32);
}

// Interns by value and takes ownership either way: if an equal object is held, its handle is
// returned and the passed object is destroyed. Otherwise the object moves into table.objects, and
// table.handles maps its raw pointer to the new handle.
template <class T, class H, class E>
uint64_t componentManagerGetOrCreate(HandleTable<T, H, E>& table, std::unique_ptr<T> object,
                                     const char* setTwiceText) {
  if (object == nullptr)
    componentManagerFatal("ComponentManager - Cannot get handle for a nullptr.");
  auto held = table.handles.find(object.get());
  if (held != table.handles.end()) return held->value;
  // componentManagerRelease leaves hasHandle set, so an object that once had a handle cannot be
  // entered again.
  if (object->hasHandle) componentManagerFatal(setTwiceText);
  const uint64_t handle = componentManagerAllocateHandle(table.nextIndex, table.freeHandles);
  // Taken before the move empties object; it stays valid because only the ownership moves, not the
  // object.
  T* raw = object.get();
  table.objects.emplace(handle, std::move(object));
  table.handles.emplace(raw, handle);
  raw->handle = handle;
  raw->hasHandle = true;
  return handle;
}

// Looks up without creating. The probe serves only for the comparison by value and is destroyed on
// return; the handle belongs to the equal object already held.
template <class T, class H, class E>
std::optional<uint64_t> componentManagerTryGet(const HandleTable<T, H, E>& table,
                                               std::unique_ptr<T> probe) {
  if (probe == nullptr)
    componentManagerFatal("ComponentManager - Cannot get handle for a nullptr.");
  auto held = table.handles.find(probe.get());
  if (held == table.handles.end()) return std::nullopt;
  return held->value;
}

template <class T, class H, class E>
T* componentManagerLookup(const HandleTable<T, H, E>& table, uint64_t handle) {
  // Index 0 marks no object, whatever the high half. A stale handle differs from the current one
  // in its high half, so the find below misses it.
  if (static_cast<uint32_t>(handle) == 0) return nullptr;
  auto found = table.objects.find(handle);
  return found == table.objects.end() ? nullptr : found->value.get();
}

// Frees the object's handle and hands the object back to the caller, who
// destroys it (or keeps it alive while an operation still uses it).
template <class T, class H, class E>
std::unique_ptr<T> componentManagerRelease(HandleTable<T, H, E>& table, T* object) {
  auto held = table.handles.find(object);
  // Only the object's own handle: one released already (and kept alive
  // while a tree still uses it) must not free the handle of an equal object
  // made since.
  if (held == table.handles.end() || held->key != object) return nullptr;
  // Copied before the entry goes. The entry is erased while the object is still alive, since its
  // key is a pointer to that object.
  const uint64_t handle = held->value;
  table.handles.erase(held);
  std::unique_ptr<T> owned;
  // Moved out first, or erasing the entry would destroy the object here instead of leaving that to
  // the caller.
  if (auto found = table.objects.find(handle); found != table.objects.end())
    owned = std::move(found->value);
  table.objects.erase(handle);
  // The whole handle goes back, high half included, so that the next use can count up from it.
  table.freeHandles.push_back(handle);
  return owned;
}

// Sets one callback of a class's entry; called with the manager's mutex held.
template <class Slot>
void componentManagerRegisterCallback(ComponentTypeCallbacks& entry, ClassId classId,
                                      Slot ComponentTypeCallbacks::*slot, Slot function,
                                      const char* alreadyText, const char* what) {
  // A filled slot is final: a second callback of the same kind for a class crashes rather than
  // replacing a function that may be running.
  if (entry.*slot) componentManagerFatal(alreadyText);
  // Only an empty slot is written: a call running meanwhile on another
  // thread uses another slot of this entry.
  entry.*slot = std::move(function);
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Successfully registered {} callback for ClassId {}", what,
           classId);
}

}  // namespace

IComponentRegistration::~IComponentRegistration() = default;
// The base has no fields to offer, so null is the answer of a registration that does not override
// this.
std::shared_ptr<Telemetry::IFieldsContainer> IComponentRegistration::createTelemetryFields() const {
  return nullptr;
}
IComponentCreationKey::~IComponentCreationKey() = default;
void IComponentCreationKey::addTelemetryFields(Telemetry::IFieldsContainer&) const {}
IComponentData::~IComponentData() = default;

// --- Identities --------------------------------------------------------------

uint32_t RegistrationHash::operator()(const IComponentRegistration* registration) const noexcept {
  if (registration == nullptr) return 0;
  // The shifts work on the 64-bit value before the cut to 32 bits, so t >> 2 brings bits 32 and 33
  // into the result; the sum wraps. With typeHash 0 and classId 1 the hash is 0x9E3779BA.
  const uint64_t t = registration->typeHash();
  const uint32_t sum =
      static_cast<uint32_t>(t << 6) + static_cast<uint32_t>(registration->classId) +
      static_cast<uint32_t>(t >> 2) + static_cast<uint32_t>(kComponentManagerGolden);
  return static_cast<uint32_t>(t) ^ sum;
}

// Goes together with RegistrationHash: registrations that are equal here must also have equal
// typeHash values, or a lookup by value would miss. Two nulls are equal, and equals is asked only
// when both share a classId.
bool RegistrationEqual::operator()(const IComponentRegistration* a,
                                   const IComponentRegistration* b) const {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->classId == b->classId && a->equals(*b);
}

// Mixes both halves, so the use count affects the hash as well as the index. Handle 0x100000001
// gives 1 ^ (1 + 0x9E3779B9 + 64 + 0) = 0x9E3779FB.
uint32_t HandlePairHash::operator()(uint64_t handle) const noexcept {
  const uint32_t a = static_cast<uint32_t>(handle);
  const uint32_t b = static_cast<uint32_t>(handle >> 32);
  return a ^ (b + static_cast<uint32_t>(kComponentManagerGolden) + (a << 6) + (a >> 2));
}

// Must agree with keyChainsEqual: equal chains give one hash, provided that hash and equals of the
// keys agree. No key hashes to 0; a single key with hash 0 and keyType 1 gives 0x9E3779BA.
uint64_t keyChainHash(const IComponentCreationKey* key) {
  if (key == nullptr) return 0;
  // Top of the chain first, so that each level folds in its parent's hash
  // without recursion (chains may be deep).
  std::vector<const IComponentCreationKey*> chain;
  for (const IComponentCreationKey* k = key; k != nullptr; k = k->parent) chain.push_back(k);
  uint64_t parentHash = 0;
  for (size_t i = chain.size(); i-- > 0;) {
    const IComponentCreationKey* k = chain[i];
    const uint64_t v = k->hash();
    uint64_t c = v ^ ((v << 6) + k->keyType + (v >> 2) + kComponentManagerGolden);
    // A root has no parent hash to fold in. For the other levels the right side reads c as it was
    // before the assignment, and parentHash already covers the levels above.
    if (k->parent != nullptr) c ^= parentHash + kComponentManagerGolden + (c << 6) + (c >> 2);
    parentHash = c;
  }
  return parentHash;
}

// Compares from the leaf up, and both chains must end together: a key alone is not equal to the
// same key under a parent. Two null keys are equal.
bool keyChainsEqual(const IComponentCreationKey* a, const IComponentCreationKey* b) {
  while (a != nullptr && b != nullptr) {
    if (a == b) return true;  // one object: the rest of the chain is shared
    if (a->keyType != b->keyType || !a->equals(*b)) return false;
    a = a->parent;
    b = b->parent;
  }
  return a == nullptr && b == nullptr;
}

// Starts at the parent, so a key is not its own ancestor. Ancestors are compared as whole chains
// by value, so an equal copy of one counts too. A null key is the ancestor of nothing.
bool isAncestorKey(const IComponentCreationKey* key, const IComponentCreationKey* other) {
  if (other == nullptr) return false;
  for (const IComponentCreationKey* p = other->parent; p != nullptr; p = p->parent)
    if (keyChainsEqual(key, p)) return true;
  return false;
}

// The key itself and its ancestors come first, nearest first. Only then does the search go down,
// and there it follows the first child at each level, so a match under a second child is not
// found.
IComponentCreationKey* findKeyOfType(KeyTypeId type, IComponentCreationKey* key) {
  if (key == nullptr) return nullptr;
  for (IComponentCreationKey* k = key; k != nullptr; k = k->parent)
    if (k->keyType == type) return k;
  for (IComponentCreationKey* k = key; !k->children.empty();) {
    k = k->children.front();
    if (k == nullptr) return nullptr;
    if (k->keyType == type) return k;
  }
  return nullptr;
}

// Leaf first: a key with text A under a parent with text B reads A/B.
std::string getFullKeyText(const IComponentCreationKey& key) {
  std::string text = key.text();
  for (const IComponentCreationKey* p = key.parent; p != nullptr; p = p->parent)
    text += fmt::format("/{}", p->text());
  return text;
}

std::string getComponentDisplayName(const ComponentId& component) {
  std::string name = component.registration->name();
  // Gives, for instance, Editor (Key A/B); without a key the bare name remains.
  if (component.key != nullptr) name += fmt::format(" (Key {})", getFullKeyText(*component.key));
  return name;
}

// --- Lifetime ----------------------------------------------------------------

ComponentManager::ComponentManager() {
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] ComponentManager created.");
}

// Both kinds of handles and the nodes must be gone before this runs; the first kind found left
// over crashes. The names are logged beforehand because the crash does not return and its own text
// holds just the count.
ComponentManager::~ComponentManager() {
  Lock lock(mutex_);
  if (!registrationHandles_.objects.empty()) {
    std::string names;
    for (const auto& entry : registrationHandles_.handles) {
      if (!names.empty()) names += ", ";
      names += entry.key->name();
    }
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] Registration handles still alive during destruction: {}",
             names);
    componentManagerFatal(fmt::format(
        "ComponentManager - All registration handles must be deleted before destructing "
        "ComponentManager. {} registration handles still alive.",
        registrationHandles_.objects.size()));
  }
  if (!keyHandles_.objects.empty()) {
    std::string texts;
    for (const auto& entry : keyHandles_.handles) {
      if (!texts.empty()) texts += ", ";
      texts += entry.key->text();
    }
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] Key handles still alive during destruction: {}", texts);
    componentManagerFatal(fmt::format(
        "ComponentManager - All creation key handles must be deleted before destructing "
        "ComponentManager. {} key handles still alive.",
        keyHandles_.objects.size()));
  }
  // Nodes made only to hold listeners count here too, so connecting to a component that is not
  // registered also leaves a node to erase.
  if (!nodes_.empty()) {
    componentManagerFatal(fmt::format(
        "ComponentManager - All component registrations must be deleted before destructing "
        "ComponentManager. {} registrations still alive.",
        nodes_.size()));
  }
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Successfully destructed ComponentManager.");
}

// --- Per-class callbacks -------------------------------------------------------

void ComponentManager::registerCreateFunction(ClassId classId, CreateFunction function) {
  // Checked before anything is stored: an empty function would leave its slot looking free, and a
  // later registration would not be noticed as the second one.
  if (!function)
    componentManagerFatal(
        "ComponentManager - Attempted to register empty create function for component type.");
  // Held across both steps, finding the entry and writing its slot, as
  // componentManagerRegisterCallback requires.
  Lock lock(mutex_);
  componentManagerRegisterCallback(
      *getOrCreateCallbacks(classId), classId, &ComponentTypeCallbacks::createFunction,
      std::move(function),
      "ComponentManager - Create function already registered for component type.",
      "component creation");
}

void ComponentManager::registerDeleteFunction(ClassId classId, DeleteFunction function) {
  if (!function)
    componentManagerFatal(
        "ComponentManager - Attempted to register empty delete function for component type.");
  Lock lock(mutex_);
  componentManagerRegisterCallback(
      *getOrCreateCallbacks(classId), classId, &ComponentTypeCallbacks::deleteFunction,
      std::move(function),
      "ComponentManager - Delete function already registered for component type.",
      "component deletion");
}

void ComponentManager::registerShutdownFunction(ClassId classId, ShutdownFunction function) {
  if (!function)
    componentManagerFatal(
        "ComponentManager - Attempted to register empty shutdown function for component type.");
  Lock lock(mutex_);
  componentManagerRegisterCallback(
      *getOrCreateCallbacks(classId), classId, &ComponentTypeCallbacks::shutdownFunction,
      std::move(function),
      "ComponentManager - Shutdown function already registered for component type.",
      "component shutdown");
}

// Each of the four kinds has its own slot, so a class may have one of each, registered in any
// order.
void ComponentManager::registerGetGraphMetadataFunction(ClassId classId,
                                                        GetGraphMetadataFunction function) {
  if (!function)
    componentManagerFatal(
        "ComponentManager - Attempted to register empty component graph metadata function for "
        "component type.");
  Lock lock(mutex_);
  componentManagerRegisterCallback(
      *getOrCreateCallbacks(classId), classId, &ComponentTypeCallbacks::getGraphMetadataFunction,
      std::move(function),
      "ComponentManager - Get graph metadata already registered for component type.",
      "getGraphMetadata");
}

// --- Key types -----------------------------------------------------------------

void ComponentManager::registerKeyedType(KeyTypeId id, std::string name, KeyTypeId parent,
                                         bool hasParent) {
  Lock lock(mutex_);
  // Only the id decides, so two types may share a name. The parent need not be registered yet,
  // which lets types arrive in any order.
  if (keyTypes_.contains(id))
    componentManagerFatal(fmt::format(
        "ComponentManager - Key type {} (Id {}) has already been registered.", name, id));
  if (hasParent && parent == id)
    componentManagerFatal(
        fmt::format("ComponentManager - Key type {} (Id {}) cannot parent itself.", name, id));
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Registering Key type {} (Id {}).", name, id);
  // The name is moved last, after the messages above have read it.
  keyTypes_.emplace(id, KeyTypeInfo{std::move(name), parent, hasParent});
}

// Expects the mutex held. The pointer leads into keyTypes_, so it should not be kept once the
// mutex is released.
const KeyTypeInfo* ComponentManager::findKeyType(KeyTypeId id) const {
  auto found = keyTypes_.find(id);
  return found == keyTypes_.end() ? nullptr : &found->value;
}

bool ComponentManager::isKeyTypeAncestorLocked(KeyTypeId a, KeyTypeId b) const {
  // A type is not its own ancestor, not even in a cycle that leads back to it.
  if (a == b) return false;
  // A registered hierarchy cannot loop through a type twice without
  // returning to it, but an unregistered parent or a cycle made of
  // registrations that name each other must still end the walk.
  uint32_t steps = 0;
  // If the parent of b is type 2 and the parent of 2 is type 1, asking for 1 compares 2, then 1,
  // and answers true. With n types the loop makes at most n + 1 lookups, more than a walk without
  // a cycle needs.
  for (KeyTypeId current = b; steps <= keyTypes_.size(); ++steps) {
    const KeyTypeInfo* info = findKeyType(current);
    if (info == nullptr || !info->hasParent) return false;
    // Compared before a itself is looked up, so a type that is named as a parent but not
    // registered still counts as an ancestor.
    if (info->parent == a) return true;
    current = info->parent;
  }
  return false;
}

bool ComponentManager::isKeyTypeAncestor(KeyTypeId a, KeyTypeId b) {
  Lock lock(mutex_);
  return isKeyTypeAncestorLocked(a, b);
}

// --- Handles -------------------------------------------------------------------

RegistrationHandle ComponentManager::getOrCreateRegistrationHandle(
    std::unique_ptr<IComponentRegistration> object) {
  Lock lock(mutex_);
  return componentManagerGetOrCreate(registrationHandles_, std::move(object),
                                     "Cannot set IComponentRegistration handle twice.");
}

std::optional<RegistrationHandle> ComponentManager::tryGetRegistrationHandle(
    std::unique_ptr<IComponentRegistration> probe) {
  Lock lock(mutex_);
  return componentManagerTryGet(registrationHandles_, std::move(probe));
}

ComponentKeyHandle ComponentManager::getOrCreateKeyHandle(
    std::unique_ptr<IComponentCreationKey> object) {
  Lock lock(mutex_);
  return componentManagerGetOrCreate(keyHandles_, std::move(object),
                                     "Cannot set IComponentCreationKey handle twice.");
}

std::optional<ComponentKeyHandle> ComponentManager::tryGetKeyHandle(
    std::unique_ptr<IComponentCreationKey> probe) {
  Lock lock(mutex_);
  return componentManagerTryGet(keyHandles_, std::move(probe));
}

// Null for a stale handle. The table keeps ownership: the key lives until releaseKeyHandle, or
// until the unlocked operations running at that moment have ended.
IComponentCreationKey* ComponentManager::getKey(ComponentKeyHandle handle) {
  Lock lock(mutex_);
  return lookupKey(handle);
}

IComponentRegistration* ComponentManager::lookupRegistration(RegistrationHandle handle) const {
  return componentManagerLookup(registrationHandles_, handle);
}

IComponentCreationKey* ComponentManager::lookupKey(ComponentKeyHandle handle) const {
  return componentManagerLookup(keyHandles_, handle);
}

// Expects the mutex held. The handle is invalid at once; the object is destroyed at the end of
// this method, unless an unlocked operation is running that may still hold its raw pointer. Then
// it is parked.
void ComponentManager::releaseRegistrationHandle(IComponentRegistration* registration) {
  std::unique_ptr<IComponentRegistration> owned =
      componentManagerRelease(registrationHandles_, registration);
  if (owned != nullptr && unlockedOperations_ > 0)
    retiredRegistrations_.push_back(std::move(owned));
}

void ComponentManager::releaseKeyHandle(IComponentCreationKey* key) {
  std::unique_ptr<IComponentCreationKey> owned = componentManagerRelease(keyHandles_, key);
  if (owned != nullptr && unlockedOperations_ > 0) retiredKeys_.push_back(std::move(owned));
}

// The registration must still be alive, as nodes_ looks it up by value, so the node goes before
// the registration's handle. The node of an equal registration is left alone.
void ComponentManager::eraseNode(IComponentRegistration* registration) {
  auto found = nodes_.find(registration);
  if (found == nodes_.end() || found->key != registration) return;
  std::unique_ptr<ComponentNode> owned = std::move(found->value);
  nodes_.erase(found);
  if (owned != nullptr && unlockedOperations_ > 0) retiredNodes_.push_back(std::move(owned));
}

// The caller holds the lock here, since the count is shared. It may unlock afterwards: whatever is
// removed meanwhile through the release methods or eraseNode is parked.
ComponentManager::UnlockedOperationScope::UnlockedOperationScope(ComponentManager& manager,
                                                                 Lock& lock)
    : manager_(manager), lock_(lock) {
  ++manager_.unlockedOperations_;
}

ComponentManager::UnlockedOperationScope::~UnlockedOperationScope() {
  // The count and the parked lists are shared, so the lock is taken back if the caller gave it up,
  // and it stays held afterwards.
  if (!lock_.owns()) lock_.lock();
  // With two operations running, the first to end brings the count from 2 to 1 and leaves the
  // lists alone; the second empties them.
  if (--manager_.unlockedOperations_ > 0) return;
  // The last operation that could still use them has ended. Nodes go first:
  // a data object may refer to its registration.
  std::vector<std::unique_ptr<ComponentNode>> nodes = std::move(manager_.retiredNodes_);
  std::vector<std::unique_ptr<IComponentRegistration>> registrations =
      std::move(manager_.retiredRegistrations_);
  std::vector<std::unique_ptr<IComponentCreationKey>> keys = std::move(manager_.retiredKeys_);
  manager_.retiredNodes_.clear();
  manager_.retiredRegistrations_.clear();
  manager_.retiredKeys_.clear();
  // Destroyed from local lists, so a destructor that led to a further removal would not change the
  // list being cleared.
  nodes.clear();
  registrations.clear();
  keys.clear();
}

// Expects the mutex held. A bad handle crashes instead of being reported, so the returned
// registration is not null. The key is null when hasKey is false, whatever handle.key holds.
ComponentId ComponentManager::resolveComponentHandle(const ComponentHandle& handle) const {
  IComponentRegistration* registration = lookupRegistration(handle.registration);
  if (registration == nullptr)
    componentManagerFatal(
        "The registration handle passed in is invalid. Registration handles must be retrieved "
        "via getOrCreateRegistrationHandle.");
  IComponentCreationKey* key = nullptr;
  if (handle.hasKey) {
    key = lookupKey(handle.key);
    if (key == nullptr)
      componentManagerFatal(
          "The component key handle passed in is invalid. Component key handles must be "
          "retrieved via getOrCreateKeyHandle.");
  }
  return {registration, key};
}

ComponentNode* ComponentManager::findNode(IComponentRegistration* registration) const {
  auto found = nodes_.find(registration);
  // Only the registration's own node: one removed while a tree still uses
  // it (kept alive until the tree ends) must not find the node of an equal
  // registration made since.
  if (found == nodes_.end() || found->key != registration) return nullptr;
  return found->value.get();
}

// A node may have been made just for listeners, so finding one does not prove a registration; the
// flag does.
ComponentNode* ComponentManager::findRegisteredNode(IComponentRegistration* registration) const {
  ComponentNode* node = findNode(registration);
  return node != nullptr && node->registered ? node : nullptr;
}

bool ComponentManager::isHeldKey(const IComponentCreationKey* key) const {
  // By handle, not by value: a key removed while a tree still uses it (kept
  // alive until the tree ends) is not an equal key made since.
  return key == nullptr || (key->hasHandle && lookupKey(key->handle) == key);
}

// --- Tree listeners --------------------------------------------------------------

TreeSignals* ComponentManager::getOrCreateTreeSignals(const ComponentId& component) {
  ComponentNode* node = findNode(component.registration);
  if (node == nullptr) {
    auto made = std::make_unique<ComponentNode>();
    // Marks a node that exists to hold signals, for a listener that arrives before there is any
    // other node.
    made->listenerOnly = true;
    node = made.get();
    nodes_.emplace(component.registration, std::move(made));
  }
  // One TreeSignals per registration and key, with null as the key of a component without one. An
  // existing entry is left as it is, so further listeners join the same signals.
  auto inserted = node->treeSignals.emplace(component.key, nullptr);
  if (inserted.iterator->value == nullptr)
    inserted.iterator->value = std::make_unique<TreeSignals>();
  TreeSignals* signals = inserted.iterator->value.get();
  // Records the reverse direction, from a key to the registrations whose nodes have an entry for
  // it.
  if (component.key != nullptr) keyUsers_[component.key].insert(component.registration);
  return signals;
}

// Unlike getOrCreateTreeSignals this adds neither a node nor an entry, so asking about a component
// without listeners leaves no trace.
TreeSignals* ComponentManager::findTreeSignals(const ComponentId& component) const {
  ComponentNode* node = findNode(component.registration);
  if (node == nullptr) return nullptr;
  auto found = node->treeSignals.find(component.key);
  return found == node->treeSignals.end() ? nullptr : found->value.get();
}

// Both connect methods end here; created picks the signal and the texts. The handles must be
// valid, but the component need not be registered or created yet.
Signals::Connection ComponentManager::connectTreeSignal(const ComponentHandle& handle,
                                                        TreeCallback callback, bool created) {
  if (!callback)
    componentManagerFatal(
        created ? "ComponentManager - Attempted to register empty callback for component tree "
                  "creation."
                : "ComponentManager - Attempted to register empty callback for component tree "
                  "deletion.");
  Lock lock(mutex_);
  const ComponentId component = resolveComponentHandle(handle);
  TreeSignals* signals = getOrCreateTreeSignals(component);
  if (created) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
             "[FLog::ComponentManager] Successfully registered component tree created callback "
             "for Component '{}'",
             getComponentDisplayName(component));
  } else {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
             "[FLog::ComponentManager] Successfully registered component tree about to be deleted "
             "callback for Component '{}'",
             getComponentDisplayName(component));
  }
  // Lives until the return, so that it covers the connect below.
  ZVT::Memory::CategoryScope category(Signals::signalCategory());
  ZVT::Signal<>& signal = created ? signals->treeCreated : signals->treeAboutToBeDeleted;
  return signal.connect(std::move(callback));
}

Signals::Connection ComponentManager::connectComponentTreeCreated(const ComponentHandle& component,
                                                                  TreeCallback callback) {
  return connectTreeSignal(component, std::move(callback), true);
}

Signals::Connection ComponentManager::connectComponentTreeAboutToBeDeleted(
    const ComponentHandle& component, TreeCallback callback) {
  return connectTreeSignal(component, std::move(callback), false);
}

// --- Key checks ------------------------------------------------------------------

ComponentResult ComponentManager::checkKeyType(const ComponentId& component,
                                               const ComponentNode& node) const {
  // Code 9 with an empty text means that key and node agree; code 5 comes with the reason. A node
  // keyType of 0 stands for no key type. With node type 7, a key of type 7 gives 9, while a key of
  // type 8 or no key gives 5; with node type 0 only a missing key gives 9.
  if (component.key != nullptr) {
    if (node.keyType == 0)
      return {5, fmt::format("Component '{}' cannot be created with a key as a key type was not "
                             "associated with its registration.",
                             getComponentDisplayName(component))};
    if (component.key->keyType == node.keyType) return {9, {}};
    return {5,
            fmt::format("Component '{}' cannot be created with key type {} as it does not "
                        "match the registration key type {}.",
                        getComponentDisplayName(component), component.key->keyType, node.keyType)};
  }
  if (node.keyType == 0) return {9, {}};
  return {5, fmt::format("Component '{}' must be created with a key as it was associated with key "
                         "type during registration.",
                         getComponentDisplayName(component))};
}

ComponentResult ComponentManager::checkComponentKey(const ComponentHandle& handle) {
  Lock lock(mutex_);
  const ComponentId component = resolveComponentHandle(handle);
  const ComponentNode* node = findRegisteredNode(component.registration);
  // Only a registered component that is already created is checked. Otherwise the answer is 9
  // without a look at the key, so 9 alone does not prove that the key fits. An invalid handle has
  // crashed before this point.
  if (node != nullptr && node->created) return checkKeyType(component, *node);
  return {9, {}};
}

}  // namespace ZVT::Component
