// The component registry's parts that stand without ComponentManager: type
// identities, keys, registrations, storage, the routine-local creation state
// and the entry point.
#include "engine/components/core_component_manager.h"
#include "engine/components/core_component_manager_impl.h"

#include <fmt/format.h>

#include <mutex>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/tasks/thread.h"
#include "engine/components/tasks.h"

namespace ZVT::Component {

namespace detail {
// Only the two addresses matter, because registryClassId() and proxyTypeId() turn them into
// integers. They need this single definition so that every user sees the same ids, and as elements
// of one array they can never be equal.
const char reservedTypeIds[2] = {0, 0};
}

// The factory runs at most once per description object; a copy taken before the first call has an
// empty cache and runs its own factory. No lock is taken, so callers sharing one description must
// serialise the first call. The returned reference points into the cache and lasts until
// cachedProperties is replaced.
const ComponentProperties& ComponentDescription::properties() {
  if (!cachedProperties) {
    cachedProperties = propertiesFactory ? propertiesFactory() : ComponentProperties{};
  }
  return *cachedProperties;
}

uint32_t ComponentKeyHash::operator()(const ComponentKey& key) const noexcept {
  // A key without a creation key hashes its type id alone.
  uint64_t h = key.typeId * 0x9E3779B97F4A7C15ull;
  // The added constant makes creation key 0 count: {T, 0, true} alters h, while {T} leaves it as
  // it was. A creationKey without the flag is ignored here just as operator== ignores it, which
  // equal keys need in order to hash alike.
  if (key.hasCreationKey) h ^= (key.creationKey + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  // Folds high bits down before the 64-bit value is cut to 32, so that both halves of h affect the
  // result.
  h ^= h >> 29;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// The registration handle is only checked; it does not become part of the key.
ComponentKey makeComponentKey(TypeId typeId, uint64_t registrationHandle,
                              std::optional<uint64_t> creationKeyHandle) {
  // Only the low half is tested: 0x500000000 is fatal although it is not zero, while 0x500000001
  // passes.
  if ((registrationHandle & 0xFFFFFFFFull) == 0)
    ZVT::crash(CrashType::HardAssert, "IComponentRegistration handle has not been set.");
  // A component without a creation key must pass nullopt. A present value of 0 does not mean "no
  // key" but is fatal.
  if (creationKeyHandle && (*creationKeyHandle & 0xFFFFFFFFull) == 0)
    ZVT::crash(CrashType::HardAssert, "IComponentCreationKey handle has not been set.");
  return creationKeyHandle ? ComponentKey::of(typeId, *creationKeyHandle)
                           : ComponentKey::of(typeId);
}

ComponentKey makeComponentKey(const IComponentRegistration& registration,
                              const IComponentCreationKey* creationKey) {
  // This overload relies on the objects' hasHandle flags and does not inspect the handle's bits as
  // the raw-value overload does.
  if (!registration.hasHandle)
    ZVT::crash(CrashType::HardAssert, "IComponentRegistration handle has not been set.");
  if (creationKey != nullptr && !creationKey->hasHandle)
    ZVT::crash(CrashType::HardAssert, "IComponentCreationKey handle has not been set.");
  const TypeId type = registration.typeHash();
  return creationKey != nullptr ? ComponentKey::of(type, creationKey->handle)
                                : ComponentKey::of(type);
}

// An empty name is replaced by a placeholder, so messages and telemetry have something to show. An
// empty ancestor name is kept as it is.
CoreComponentRegistration::CoreComponentRegistration(TypeId typeId, std::string name,
                                                     std::string expectedAncestorName,
                                                     TypeId ownerId)
    : IComponentRegistration(ownerId),
      typeId_(typeId),
      name_(name.empty() ? std::string("UnknownComponent") : std::move(name)),
      expectedAncestorName_(std::move(expectedAncestorName)) {}

bool CoreComponentRegistration::equals(const IComponentRegistration& other) const {
  // The pointer form of dynamic_cast yields null for another registration class, so such a
  // comparison is false and does not throw. Names and owner play no part in equality.
  auto* core = dynamic_cast<const CoreComponentRegistration*>(&other);
  return core != nullptr && core->typeId_ == typeId_;
}

// The result can be null, either for an empty name or because the factory returned nothing, so
// callers must check it.
std::shared_ptr<Telemetry::IFieldsContainer> CoreComponentRegistration::createTelemetryFields()
    const {
  if (name_.empty()) return nullptr;
  auto fields = ZVT::Telemetry::ZorvatTelemetryFactory::createFieldsContainer();
  if (fields) {
    fields->addField("name", std::string_view(name_));
    fields->addField("ancestor", std::string_view(expectedAncestorName_));
  }
  return fields;
}

namespace detail {

IComponentFetcher::~IComponentFetcher() = default;

// The map's destruction releases each entry through its owner.
ComponentStorage::~ComponentStorage() = default;

// Reads the instance without running a lazy factory, so a lazy component that was never fetched
// gives null, the same answer as a missing entry.
IComponent* ComponentStorage::find(const ComponentKey& key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->value.entry->instance.get();
}

// The raw pointer is not protected once the lock is gone: a concurrent erase can free the entry.
// Code that runs long or calls out should hold the shared pointer from addShared.
StorageEntry* ComponentStorage::get(const ComponentKey& key) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->value.entry.get();
}

StorageEntry* ComponentStorage::add(const ComponentKey& key, std::unique_ptr<StorageEntry> entry) {
  // The map keeps its own reference: the pointer stays valid until the
  // entry is erased.
  return addShared(key, std::move(entry)).get();
}

std::shared_ptr<StorageEntry> ComponentStorage::addShared(const ComponentKey& key,
                                                          std::unique_ptr<StorageEntry> entry) {
  std::unique_ptr<StorageEntry> rejected;
  std::shared_ptr<StorageEntry> placed;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    // The slot goes in empty and is filled under the same lock, so no other routine can meet a
    // null entry. find and fetch dereference it unchecked and depend on this.
    auto result = entries_.emplace(key, StoredEntry{});
    if (result.inserted) {
      // Must come before the move on the next line, which leaves `entry` null.
      if (entry->created) result.iterator->value.created = entry->instance.get();
      result.iterator->value.entry = std::move(entry);
    } else {
      rejected = std::move(entry);
    }
    // The reference is copied while the mutex is still held, so an erase right after the unlock
    // cannot free the entry before the caller has it.
    placed = result.iterator->value.entry;
  }
  // The rejected entry (and its instance) is released outside the lock: an
  // instance's destructor may fetch.
  rejected.reset();
  return placed;
}

bool ComponentStorage::erase(const ComponentKey& key) {
  // Declared outside the locked scope so that the entry, and an instance whose destructor may
  // fetch, is released after the mutex. If a running fetch or create also holds the entry, it
  // lives until that one ends.
  std::shared_ptr<StorageEntry> released;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    released = std::move(it->value.entry);
    entries_.erase(it);
  }
  return true;
}

// Counts entries, not instances: lazy components not yet created are included.
size_t ComponentStorage::size() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return entries_.size();
}

IComponent* ComponentStorage::fetch(const ComponentKey& key) {
  // Declared before every lock: when this fetch holds the last reference
  // (the entry was erased meanwhile), the entry and its instance are
  // released after the storage's mutex, since an instance's destructor may
  // fetch.
  std::shared_ptr<StorageEntry> entry;
  TVQ::Mutex* lazyMutex = nullptr;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // Fast path for created components: store and storeIfCurrent publish this pointer, so the
    // entry itself need not be touched.
    if (it->value.created != nullptr) return it->value.created;
    // Without a lazy mutex the entry was never made lazy, so there is nothing to run and the
    // instance is returned as it is, possibly null.
    if (it->value.entry->created || it->value.entry->lazyMutex == nullptr)
      return it->value.entry->instance.get();
    // The shared copy keeps both the entry and its lazy mutex alive once the storage's mutex is
    // released.
    entry = it->value.entry;
    lazyMutex = entry->lazyMutex.get();
  }
  {
    // Concurrent first fetches queue here; the later ones then find the factory gone and skip to
    // the final lookup. The lock order is lazy mutex first, storage mutex second. Taking the lazy
    // mutex while holding the storage's could deadlock.
    TVQ::UniqueLock<TVQ::Mutex> lazyLock(*lazyMutex);
    std::function<void()> factory;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
      // Taking the factory out under the mutex ensures one run. The explicit reset that follows is
      // needed because a moved-from std::function has an unspecified state. A factory that stores
      // no instance is therefore not retried by later fetches.
      if (!entry->created) factory = std::move(entry->lazyFactory);
      entry->lazyFactory = nullptr;
    }
    // The factory stores the instance; it runs without the storage's mutex
    // (a create function may fetch its dependencies).
    if (factory) factory();
  }
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  // Found again: an entry erased meanwhile (its tree deleted) is no longer
  // the component's, and its instance goes with this fetch's reference.
  auto it = entries_.find(key);
  // Comparing entries also catches a key that was erased and added again meanwhile: the new entry
  // is a different object, so the result is null. The reference held here keeps the old address
  // from being reused, so the comparison cannot match by accident.
  if (it == entries_.end() || it->value.entry != entry) return nullptr;
  return entry->instance.get();
}

void ComponentStorage::store(const ComponentKey& key, StorageEntry& entry,
                             std::unique_ptr<IComponent> instance) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  entry.instance = std::move(instance);
  entry.created = true;
  auto it = entries_.find(key);
  // The fast-path pointer is set only if this very entry is still in place. Otherwise a newer
  // entry under the same key would hand out an instance it does not own, which would dangle once
  // the old entry is freed.
  if (it != entries_.end() && it->value.entry.get() == &entry)
    it->value.created = entry.instance.get();
}

std::unique_ptr<IComponent> ComponentStorage::storeIfCurrent(
    const ComponentKey& key, const std::shared_ptr<StorageEntry>& entry,
    std::unique_ptr<IComponent> instance) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  auto it = entries_.find(key);
  // Refuses in three cases: the key is gone, another entry has taken its place, or this entry is
  // already created. The caller then gets the instance back and nothing has changed; a null return
  // means it was stored.
  if (it == entries_.end() || it->value.entry != entry || entry->created) return instance;
  entry->instance = std::move(instance);
  entry->created = true;
  it->value.created = entry->instance.get();
  return nullptr;
}

bool ComponentStorage::isCreated(StorageEntry& entry) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  return entry.created;
}

// Flips the flag alone; the instance and the map's fast-path pointer stay as they are.
void ComponentStorage::markNotCreated(StorageEntry& entry) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  entry.created = false;
}

// The presence of lazyMutex is what marks an entry as lazy for fetch, so it is set under the same
// lock as the factory. Call this before the entry can be fetched, since replacing the mutex would
// destroy one that a fetch may hold.
void ComponentStorage::makeLazy(StorageEntry& entry, std::function<void()> factory) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  entry.lazyFactory = std::move(factory);
  entry.lazyMutex = std::make_unique<TVQ::Mutex>("LazyCreateMutex");
}

namespace {
struct RegistryCreationFrames {
  std::vector<CreationFrame> frames;
};
TVQ::LocalValue<TypeId> registryCreationRootSlot;
TVQ::LocalValue<RegistryCreationFrames> registryCreationFramesSlot;
}  // namespace

TypeId currentCreationRoot() { return registryCreationRootSlot.get(); }

// Returns the old root so that a nested creation can put it back with a second call when it ends.
TypeId exchangeCreationRoot(TypeId root) {
  TypeId& slot = registryCreationRootSlot.get();
  TypeId previous = slot;
  slot = root;
  return previous;
}

void pushCreationFrame() { registryCreationFramesSlot.get().frames.emplace_back(); }

// Popping with no frame pushed does nothing. pop_back keeps the vector's capacity, so swapping
// with an empty temporary is what gives the memory back.
void popCreationFrame() {
  auto& frames = registryCreationFramesSlot.get().frames;
  if (!frames.empty()) frames.pop_back();
  // Outside a creation the routine holds no frame memory: an OS thread's
  // cell may outlive every routine that could release it.
  if (frames.empty()) std::vector<CreationFrame>().swap(frames);
}

// The pointer is good only until the next push or pop on this routine, because growth of the
// vector may move the frames.
CreationFrame* topCreationFrame() {
  auto& frames = registryCreationFramesSlot.get().frames;
  return frames.empty() ? nullptr : &frames.back();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Manager

namespace detail {}  // namespace detail

// The implementation receives `this`, so the manager must stay at one address; the deleted copy
// operations keep it there.
CoreComponentManager::CoreComponentManager()
    : impl_(std::make_unique<detail::CoreComponentManagerImpl>(this)) {}

// Defined here because the header only forward-declares the implementation, and unique_ptr needs
// the complete type to delete it.
CoreComponentManager::~CoreComponentManager() = default;

// Each value in indexOf is a position in descriptions, so both must come from the same snapshot.
void CoreComponentManager::registerComponents(std::vector<ComponentDescription> descriptions,
                                              TVQ::HashMap<TypeId, uint32_t> indexOf) {
  impl_->takeOver(std::move(descriptions), std::move(indexOf));
}

std::optional<ComponentDescription> CoreComponentManager::findDescription(TypeId typeId) {
  return impl_->findDescription(typeId);
}

ComponentResult CoreComponentManager::createComponentTree(TypeId root,
                                                          std::optional<ComponentKeyHandle> key) {
  return impl_->createTree(root, key);
}

IComponent* CoreComponentManager::fetch(TypeId type, std::optional<ComponentKeyHandle> key) {
  return impl_->fetch(type, key);
}

void CoreComponentManager::inject(TypeId type, std::optional<ComponentKeyHandle> key,
                                  std::unique_ptr<IComponent> instance) {
  impl_->inject(type, key, std::move(instance));
}

void CoreComponentManager::setExpectedAncestorCheck(bool on) {
  impl_->setExpectedAncestorCheck(on);
}

namespace {
// The fatal variants: any code but the operation's success code stops the
// process with ComponentManager's message.
void coreManagerDieUnless(const ComponentResult& result, int32_t success) {
  // Success codes differ per operation (9 for create, 3 for delete tree, 5 for delete key), so
  // each caller passes its own. A code that is good for one is fatal for another.
  if (result.code != success) ZVT::crash(CrashType::HardAssert, result.message.c_str());
}
}  // namespace

void CoreComponentManager::createComponentTreeOrDie(TypeId root,
                                                    std::optional<ComponentKeyHandle> key) {
  coreManagerDieUnless(impl_->createTree(root, key), kCreateTreeSuccess);
}

ComponentResult CoreComponentManager::deleteComponentTree(TypeId root,
                                                          std::optional<ComponentKeyHandle> key) {
  return impl_->deleteTree(root, key);
}

void CoreComponentManager::deleteComponentTreeOrDie(TypeId root,
                                                    std::optional<ComponentKeyHandle> key) {
  coreManagerDieUnless(impl_->deleteTree(root, key), kDeleteTreeSuccess);
}

// Keys are already handles, so key operations go straight to the underlying manager, while the
// tree calls hand their type id to the implementation.
ComponentResult CoreComponentManager::deleteKey(ComponentKeyHandle key) {
  return impl_->manager().deleteKey(key);
}

void CoreComponentManager::deleteKeyOrDie(ComponentKeyHandle key) {
  coreManagerDieUnless(impl_->manager().deleteKey(key), kDeleteKeySuccess);
}

void CoreComponentManager::registerKeyedType(KeyTypeId id, std::string name,
                                             std::optional<KeyTypeId> parent) {
  // The optional is split into a value and a flag: no parent becomes (0, false) and parent 7
  // becomes (7, true). The flag keeps an absent parent apart from one whose id is 0.
  impl_->manager().registerKeyedType(id, std::move(name), parent.value_or(0), parent.has_value());
}

std::optional<RegistrationHandle> CoreComponentManager::findRegistration(TypeId type) {
  return impl_->findRegistration(type);
}

ComponentKeyHandle CoreComponentManager::getOrCreateKeyHandle(
    std::unique_ptr<IComponentCreationKey> key) {
  return impl_->manager().getOrCreateKeyHandle(std::move(key));
}

// The caller gives up the probe whether or not a handle is found.
std::optional<ComponentKeyHandle> CoreComponentManager::tryGetKeyHandle(
    std::unique_ptr<IComponentCreationKey> probe) {
  return impl_->manager().tryGetKeyHandle(std::move(probe));
}

IComponentCreationKey* CoreComponentManager::getKey(ComponentKeyHandle handle) {
  return impl_->manager().getKey(handle);
}

std::string CoreComponentManager::getComponentGraph() {
  return impl_->manager().getComponentGraph();
}

std::string CoreComponentManager::getCreatedComponentGraph() {
  return impl_->manager().getCreatedComponentGraph();
}

Signals::Connection CoreComponentManager::connectComponentTreeCreated(
    TypeId type, std::optional<ComponentKeyHandle> key, TreeCallback callback) {
  // The last argument picks the event: true for tree created, false for about to be deleted.
  return impl_->connectTree(type, key, std::move(callback), true);
}

Signals::Connection CoreComponentManager::connectComponentTreeAboutToBeDeleted(
    TypeId type, std::optional<ComponentKeyHandle> key, TreeCallback callback) {
  return impl_->connectTree(type, key, std::move(callback), false);
}

IComponent* CoreComponentManager::fetch(const ComponentHandle& component) {
  return impl_->fetch(component);
}

// ---------------------------------------------------------------------------
// Entry point

namespace {
// A function-local static is built on first use, so the mutex is ready even for registrations made
// during static initialisation.
TVQ::Mutex& staticEntryPointMutex() {
  static TVQ::Mutex mutex("StaticComponentEntryPoint");
  return mutex;
}
}  // namespace

// Built on the first call, and the language makes that thread-safe, so static initialisers in
// other source files can register in whatever order they run.
ComponentEntryPoint& ComponentEntryPoint::instance() {
  static ComponentEntryPoint entryPoint;
  return entryPoint;
}

ComponentEntryPoint::ComponentEntryPoint() = default;
ComponentEntryPoint::~ComponentEntryPoint() = default;

TVQ::Mutex& ComponentEntryPoint::mutex() {
  // Double-checked creation: this acquire load pairs with the release store below, so a routine
  // that sees true also sees mutex_ assigned. Setting the flag before the assignment would let
  // another routine dereference null.
  if (!mutexCreated_.load(std::memory_order_acquire)) {
    TVQ::UniqueLock<TVQ::Mutex> lock(staticEntryPointMutex());
    // Checked again because another routine may have created the mutex while this one waited.
    // Relaxed is enough here, since the lock already orders the accesses.
    if (!mutexCreated_.load(std::memory_order_relaxed)) {
      mutex_ = std::make_unique<TVQ::Mutex>("ComponentEntryPoint");
      mutexCreated_.store(true, std::memory_order_release);
    }
  }
  return *mutex_;
}

void ComponentEntryPoint::registerComponent(ComponentDescription description) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  // The index is taken before the append: with three descriptions listed, the new one gets index 3
  // and push_back then puts it there. Both steps stay under one lock so that index and list agree.
  auto result = indexOf_.emplace(description.typeId, static_cast<uint32_t>(descriptions_.size()));
  if (!result.inserted) {
    ZVT::crash(CrashType::HardAssert,
               fmt::format("Component {} already registered.", description.name).c_str());
  }
  descriptions_.push_back(std::move(description));
}

void ComponentEntryPoint::overrideComponent(ComponentDescription description) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  auto it = indexOf_.find(description.typeId);
  if (it == indexOf_.end()) {
    ZVT::crash(
        CrashType::HardAssert,
        fmt::format("Component {} must be registered to override.", description.name).c_str());
  }
  // Replaces the description in its old slot, so indexOf_ and the registration order stay valid.
  // Fields are copied one by one, so a field added to ComponentDescription must be added here too.
  ComponentDescription& listed = descriptions_[it->value];
  listed.name = std::move(description.name);
  listed.async = description.async;
  listed.typeId = description.typeId;
  listed.propertiesFactory = std::move(description.propertiesFactory);
  // Assigned even when empty: this clears properties cached from the replaced description, so the
  // next properties() call runs the new factory.
  listed.cachedProperties = std::move(description.cachedProperties);
}

void ComponentEntryPoint::registerKeyedType(KeyTypeId id, std::string name,
                                            std::optional<KeyTypeId> parent) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  // No duplicate check happens here; createManager replays the records in this order, and a
  // repeated id is fatal there.
  keyTypes_.push_back({id, std::move(name), parent});
}

// Returns a copy, so calling properties() on it fills the copy's cache and leaves the list
// untouched.
std::optional<ComponentDescription> ComponentEntryPoint::findDescription(TypeId typeId) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  auto it = indexOf_.find(typeId);
  if (it == indexOf_.end()) return std::nullopt;
  return descriptions_[it->value];
}

// The lock is held for the whole build, so concurrent callers get the same manager.
CoreComponentManager* ComponentEntryPoint::createManager() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  if (manager_ == nullptr) {
    auto manager = std::make_unique<CoreComponentManager>();
    for (const KeyTypeRecord& keyType : keyTypes_)
      manager->registerKeyedType(keyType.id, keyType.name, keyType.parent);
    // Passes copies, so the entry point keeps its lists and can build a new manager after
    // destroyManager().
    manager->registerComponents(descriptions_, indexOf_);
    // Published only once fully registered; until then manager() cannot return it.
    manager_ = std::move(manager);
  }
  return manager_.get();
}

// Null before createManager() and after destroyManager(). The pointer is not owned by the caller
// and dangles once the manager is destroyed.
CoreComponentManager* ComponentEntryPoint::manager() {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
  return manager_.get();
}

void ComponentEntryPoint::destroyManager() {
  // Outlives the locked scope so that the manager and its components are destroyed without the
  // mutex, and teardown code may call the entry point. By then manager() already returns null.
  // With no manager present, nothing happens.
  std::unique_ptr<CoreComponentManager> doomed;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex());
    doomed = std::move(manager_);
  }
}

}  // namespace ZVT::Component
