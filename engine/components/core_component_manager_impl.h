// The component registry's manager state and its answers to
// ComponentManager's callbacks (create, shutdown, delete) for the registry's
// class id. Included by the registry and its tests only.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/data/json_writer.h"
#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "engine/components/component_manager.h"
#include "engine/components/core_component_manager.h"
#include "engine/components/runtime_injector.h"
#include "engine/components/tasks.h"

namespace ZVT::Component::detail {

// The manager's state. Ordering and keyed trees are ComponentManager's; the
// registry keeps the descriptions it took over and the created instances,
// and answers ComponentManager's callbacks for its class id.
class CoreComponentManagerImpl {
 public:
  explicit CoreComponentManagerImpl(CoreComponentManager* owner) : owner_(owner) {
    manager_.registerCreateFunction(
        classId_,
        [this](const ComponentId& id, IComponentData* data, const ComponentId* dependencies,
               size_t count) { return onCreate(id, data, dependencies, count); });
    manager_.registerDeleteFunction(classId_, [this](const ComponentId& id, IComponentData* data) {
      return onDelete(id, data);
    });
    manager_.registerShutdownFunction(
        classId_,
        [this](const ComponentId& id, IComponentData* data) { return onShutdown(id, data); });
    if (FFlag::ComponentManagerAddCreationGraph.get()) {
      manager_.registerGetGraphMetadataFunction(
          classId_,
          [this](const ComponentId& id, IComponentData* data, bool registrationOnly,
                 json::Writer& out) { return onGraphMetadata(id, data, registrationOnly, out); });
    }
  }
  virtual ~CoreComponentManagerImpl() { manager_.deregisterClassId(classId_); }

  // Takes over the registrations, registers each with ComponentManager,
  // creates the root-level components and injects the proxy.
  void takeOver(std::vector<ComponentDescription> descriptions,
                TVQ::HashMap<TypeId, uint32_t> indexOf) {
    std::vector<TypeId> rootLevel;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(registryMutex_);
      if (registered_)
        ZVT::crash(CrashType::HardAssert, "Component registration can only be done once.");
      registered_ = true;
      descriptions_ = std::move(descriptions);
      indexOf_ = std::move(indexOf);
      for (ComponentDescription& description : descriptions_) {
        const ComponentProperties& properties = description.properties();
        if (properties.expectedAncestorIsRoot)
          expectedSubtrees_[0].push_back({description.typeId, shownName(description)});
        else if (properties.expectedAncestor != 0)
          expectedSubtrees_[properties.expectedAncestor].push_back(
              {description.typeId, shownName(description)});
        std::vector<RegistrationHandle> dependencies;
        for (const ComponentDependency& dependency : properties.dependencies) {
          if (dependency.typeId == proxyTypeId()) {
            dependencies.push_back(registerType(proxyTypeId()));
            continue;
          }
          if (!indexOf_.contains(dependency.typeId)) {
            ZVT::crash(CrashType::HardAssert,
                       fmt::format("Component {} has not been registered.",
                                   dependency.type != nullptr ? dependency.type->name()
                                                              : "UnknownComponent")
                           .c_str());
          }
          dependencies.push_back(registerType(dependency.typeId));
        }
        if (properties.injected)
          injected_.emplace(description.typeId);
        else if (!properties.keyType)
          rootLevel.push_back(description.typeId);
        std::unique_ptr<IComponentData> data = std::make_unique<CoreComponentData>(description);
        ComponentResult result = manager_.registerComponent(registerType(description.typeId),
                                                            dependencies, data, properties.keyType);
        if (result.code != kRegisterSuccess)
          ZVT::crash(CrashType::HardAssert, result.message.c_str());
      }
    }
    ComponentDescription proxy;
    proxy.name = "CoreComponentManagerProxy";
    proxy.typeId = proxyTypeId();
    proxy.propertiesFactory = [] {
      ComponentProperties p;
      p.injected = true;
      return p;
    };
    std::unique_ptr<IComponentData> proxyData = std::make_unique<CoreComponentData>(proxy);
    ComponentResult proxyResult =
        manager_.registerComponent(registerType(proxyTypeId()), {}, proxyData, std::nullopt);
    if (proxyResult.code != kRegisterSuccess)
      ZVT::crash(CrashType::HardAssert, proxyResult.message.c_str());

    pushCreationFrame();
    // The proxy comes first, inside the top-level pass: a root-level
    // component that depends on the manager itself is then created at start
    // (as the proxy's dependent) and counts for the root's subtree check.
    if (!proxyInjected_) {
      proxyInjected_ = true;
      auto proxyEntry = std::make_unique<StorageEntry>();
      proxyEntry->instance = std::make_unique<CoreComponentManagerProxy>(owner_);
      proxyEntry->created = true;
      storage_.add(ComponentKey::of(proxyTypeId()), std::move(proxyEntry));
      const TypeId previous = exchangeCreationRoot(proxyTypeId());
      ComponentResult result =
          manager_.createComponentTree(ComponentHandle{registerType(proxyTypeId())});
      exchangeCreationRoot(previous);
      if (result.code != kCreateTreeSuccess)
        ZVT::crash(CrashType::HardAssert, result.message.c_str());
      checkSubtree(proxyTypeId());
    }
    createRootLevelTrees(rootLevel);
    checkSubtree(0);
    popCreationFrame();
    if (checkExpectedAncestors_) {
      for (const auto& subtree : expectedSubtrees_) {
        if (subtree.key == 0 || subtree.key == proxyTypeId()) continue;
        if (injected_.contains(subtree.key)) continue;
        if (!indexOf_.contains(subtree.key))
          ZVT::crash(CrashType::HardAssert, "Injected registration not found.");
        ZVT::crash(CrashType::HardAssert,
                   fmt::format("Class '{}' cannot be used for property expectedAncestorComponent. "
                               "The specified class must be the root of the component tree.",
                               typeName(subtree.key))
                       .c_str());
      }
    }
  }

  // ComponentManager's handle for the registration of `type`.
  RegistrationHandle registerType(TypeId type) {
    const RegistrationHandle handle =
        manager_.getOrCreateRegistrationHandle(makeRegistration(type));
    TVQ::UniqueLock<TVQ::Mutex> lock(handlesMutex_);
    handleTypes_.emplace(handle, type);
    return handle;
  }

  // The handle of an existing registration of `type`; asking adds nothing.
  std::optional<RegistrationHandle> findRegistration(TypeId type) {
    return manager_.tryGetRegistrationHandle(
        std::make_unique<CoreComponentRegistration>(type, "", ""));
  }

  // Creates the tree that `root` (with the creation key `key`) roots, with
  // `root` as this routine's creation root meanwhile.
  ComponentResult createTree(TypeId root, std::optional<ComponentKeyHandle> key) {
    // A type nobody registered gets no handle: one left behind would make
    // the manager's destruction fatal.
    std::optional<RegistrationHandle> registration = findRegistration(root);
    if (!registration)
      return {1, fmt::format("Component '{}' has not been registered.", typeName(root))};
    ComponentHandle handle{*registration, key.value_or(0), key.has_value()};
    const TypeId previous = exchangeCreationRoot(root);
    pushCreationFrame();
    ComponentResult result = manager_.createComponentTree(handle);
    if (result.code == kCreateTreeSuccess) checkSubtree(root);
    popCreationFrame();
    exchangeCreationRoot(previous);
    return result;
  }

  ComponentResult deleteTree(TypeId root, std::optional<ComponentKeyHandle> key) {
    std::optional<RegistrationHandle> registration = findRegistration(root);
    if (!registration)
      return {1, fmt::format("Component '{}' has not been registered.", typeName(root))};
    return manager_.deleteComponentTree(
        ComponentHandle{*registration, key.value_or(0), key.has_value()});
  }

  Signals::Connection connectTree(TypeId type, std::optional<ComponentKeyHandle> key,
                                  TreeCallback callback, bool created) {
    const ComponentHandle handle{registerType(type), key.value_or(0), key.has_value()};
    return created ? manager_.connectComponentTreeCreated(handle, std::move(callback))
                   : manager_.connectComponentTreeAboutToBeDeleted(handle, std::move(callback));
  }

  IComponent* fetch(TypeId type, std::optional<ComponentKeyHandle> key) {
    const ComponentKey storageKey = key ? ComponentKey::of(type, *key) : ComponentKey::of(type);
    return storage_.fetch(storageKey);
  }

  // By handles: ComponentManager resolves them (invalid ones are fatal) and
  // checks the key against the component's key type.
  IComponent* fetch(const ComponentHandle& component) {
    ComponentResult check = manager_.checkComponentKey(component);
    if (check.code != kCheckKeySuccess) ZVT::crash(CrashType::HardAssert, check.message.c_str());
    TypeId type = 0;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(handlesMutex_);
      auto it = handleTypes_.find(component.registration);
      if (it == handleTypes_.end()) return nullptr;
      type = it->value;
    }
    return fetch(
        type, component.hasKey ? std::optional<ComponentKeyHandle>(component.key) : std::nullopt);
  }

  void inject(TypeId type, std::optional<ComponentKeyHandle> key,
              std::unique_ptr<IComponent> instance) {
    auto entry = std::make_unique<StorageEntry>();
    entry->instance = std::move(instance);
    entry->created = true;
    storage_.add(key ? ComponentKey::of(type, *key) : ComponentKey::of(type), std::move(entry));
    ComponentResult result = createTree(type, key);
    if (result.code != kCreateTreeSuccess)
      ZVT::crash(CrashType::HardAssert, result.message.c_str());
  }

  // Every component that expects the subtree of `root` must have been
  // created in the top frame.
  void checkSubtree(TypeId root) {
    TVQ::UniqueLock<TVQ::Mutex> lock(registryMutex_);
    if (!checkExpectedAncestors_) return;
    auto it = expectedSubtrees_.find(root);
    if (it == expectedSubtrees_.end()) return;
    CreationFrame* frame = topCreationFrame();
    for (const ExpectedComponent& expected : it->value) {
      if (frame != nullptr && frame->created.contains(expected.typeId)) continue;
      ZVT::crash(CrashType::HardAssert,
                 fmt::format("Component {} was expected to be created as part of the {} component "
                             "subtree but wasn't.",
                             expected.name, typeName(root))
                     .c_str());
    }
  }

  void setExpectedAncestorCheck(bool on) { checkExpectedAncestors_ = on; }

  std::optional<ComponentDescription> findDescription(TypeId typeId) {
    auto it = indexOf_.find(typeId);
    if (it == indexOf_.end()) return std::nullopt;
    return descriptions_[it->value];
  }

  // The name that messages show for a type id.
  std::string typeName(TypeId typeId) {
    if (typeId == 0) return "Singleton";
    if (typeId == proxyTypeId()) return "CoreComponentManagerProxy";
    auto it = indexOf_.find(typeId);
    if (it == indexOf_.end()) return "UnknownComponent";
    return shownName(descriptions_[it->value]);
  }

  // ComponentManager's metadata callback for the registry's class (only with
  // the creation-graph flag). It runs under ComponentManager's mutex, so it
  // reads the registry's own records only.
  bool onGraphMetadata(const ComponentId& id, IComponentData* data, bool registrationOnly,
                       json::Writer& out) {
    TVQ::UniqueLock<TVQ::Mutex> lock(callbacksMutex_);
    auto* core = static_cast<CoreComponentData*>(data);
    ComponentDescription& description = core->description;
    const ComponentProperties& properties = description.properties();
    IComponent* instance = storage_.find(makeComponentKey(*id.registration, id.key));
    if (!registrationOnly && instance == nullptr) return false;
    out.keyValue("async", description.async);
    out.keyValue("expected_ancestor", properties.expectedAncestorIsRoot
                                          ? std::string("Singleton")
                                          : typeName(properties.expectedAncestor));
    if (FFlag::MigrateAsyncComponentToAsyncBinding.get() && description.async) {
      if (auto* async = dynamic_cast<AsyncComponent*>(instance)) {
        for (const auto& [name, value] : async->metadata()) {
          if (name != "async") out.keyValue(name, std::string_view(value));
        }
      }
    }
    return true;
  }

  // ComponentManager's create callback for one component of a tree.
  bool onCreate(const ComponentId& id, IComponentData* data, const ComponentId* dependencies,
                size_t count) {
    TVQ::UniqueLock<TVQ::Mutex> lock(callbacksMutex_);
    auto* core = static_cast<CoreComponentData*>(data);
    ComponentDescription& description = core->description;
    const ComponentProperties& properties = description.properties();
    if (CreationFrame* frame = topCreationFrame()) frame->created.emplace(description.typeId);

    const TypeId root = currentCreationRoot();
    if (checkExpectedAncestors_ && !properties.expectedAncestorIsRoot &&
        properties.expectedAncestor != 0 && properties.expectedAncestor != root) {
      ZVT::crash(
          CrashType::HardAssert,
          fmt::format("Component {} was expected to be created as part of the {} component "
                      "subtree but was created as part of the {} subtree.",
                      shownName(description), typeName(properties.expectedAncestor), typeName(root))
              .c_str());
    }
    if (properties.injected) return true;

    const ComponentKey key = makeComponentKey(*id.registration, id.key);
    // Shared: a tree deletion on another routine may erase the entry while
    // the component's own code below runs without the callbacks lock.
    const std::shared_ptr<StorageEntry> entry =
        storage_.addShared(key, std::make_unique<StorageEntry>());
    // An instance stored already (one injected under this key) stays: a
    // second instance would replace and destroy it.
    if (storage_.isCreated(*entry)) return true;

    // The dependencies come in the order they were registered in.
    for (size_t i = 0; i < properties.dependencies.size() && i < count; ++i) {
      const ComponentDependency& dependency = properties.dependencies[i];
      if (dependency.optional) continue;
      const ComponentId& resolved = dependencies[i];
      if (resolved.registration == nullptr ||
          storage_.find(makeComponentKey(*resolved.registration, resolved.key)) == nullptr) {
        FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
                 "[FLog::ComponentManager] Component {} not created because it takes a required "
                 "dependency on component {} that wasn't created.",
                 shownName(description), dependencyName(dependency));
        storage_.markNotCreated(*entry);
        return true;
      }
    }
    bool skipped = !properties.enabled;
    if (!skipped && properties.skip) {
      // The predicate is the component's own code, run without the callbacks
      // lock as its create code is: it may call back into the registry (list
      // the graph, whose metadata callback takes this lock, or fetch).
      const std::function<bool()> skip = properties.skip;
      lock.unlock();
      skipped = skip();
      lock.lock();
    }
    if (skipped) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
               "[FLog::ComponentManager] Component {} not created", shownName(description));
      storage_.markNotCreated(*entry);
      return true;
    }
    if (properties.lazy) {
      // The fetch that runs the factory holds the entry for its length.
      StorageEntry* lazyEntry = entry.get();
      storage_.makeLazy(*entry, [this, core, key, lazyEntry] {
        storage_.store(key, *lazyEntry, makeInstance(*core, true));
      });
      return true;
    }
    // A component's own create code runs without the callbacks lock: it may
    // fetch its dependencies. The entry is found again afterwards: one
    // erased meanwhile (its tree deleted) or filled by another routine keeps
    // no instance of this create, which is released here, outside the
    // storage's mutex.
    lock.unlock();
    std::unique_ptr<IComponent> unplaced =
        storage_.storeIfCurrent(key, entry, makeInstance(*core, false));
    unplaced.reset();
    return true;
  }

  bool onShutdown(const ComponentId& id, IComponentData* data) {
    return runAsyncOperation(
        id, data, [](AsyncComponent& c) { c.shutdown(); }, false);
  }

  bool onDelete(const ComponentId& id, IComponentData* data) {
    return runAsyncOperation(
        id, data, [](AsyncComponent& c) { c.destroy(); }, true);
  }

  ComponentStorage& storage() { return storage_; }
  ComponentManager& manager() { return manager_; }
  CoreComponentManager* owner() { return owner_; }

 private:
  // An empty registered name shows as "UnknownComponent", as its
  // registration does.
  static std::string shownName(const ComponentDescription& description) {
    return description.name.empty() ? std::string("UnknownComponent") : description.name;
  }

  std::unique_ptr<CoreComponentRegistration> makeRegistration(TypeId type) {
    std::string ancestor;
    if (auto it = indexOf_.find(type); it != indexOf_.end()) {
      const ComponentProperties& p = descriptions_[it->value].properties();
      ancestor = p.expectedAncestorIsRoot  ? "Singleton"
                 : p.expectedAncestor != 0 ? typeName(p.expectedAncestor)
                                           : "";
    }
    return std::make_unique<CoreComponentRegistration>(type, typeName(type), ancestor);
  }

  // The start's trees, whatever order the types were registered in: a
  // component whose dependencies are not all stored yet waits, since it is
  // created with the tree of its last dependency (or, on a later pass, by
  // its own tree). When a pass makes no progress, what waits (directly or
  // through other waiting types) for an injected type stays for that
  // injection's tree; the rest is tried once, and its refusal is fatal as
  // any other.
  void createRootLevelTrees(const std::vector<TypeId>& rootLevel) {
    std::vector<TypeId> waiting = rootLevel;
    for (;;) {
      std::vector<TypeId> later;
      bool progress = false;
      for (TypeId type : waiting) {
        if (storage_.get(ComponentKey::of(type)) != nullptr) continue;
        bool ready = true;
        for (const ComponentDependency& dependency : findProperties(type).dependencies) {
          if (storage_.get(ComponentKey::of(dependency.typeId)) == nullptr) ready = false;
        }
        if (!ready) {
          later.push_back(type);
          continue;
        }
        createRootLevelTree(type);
        progress = true;
      }
      if (later.empty()) return;
      if (!progress) {
        TVQ::HashSet<TypeId> forInjection;
        for (bool grew = true; grew;) {
          grew = false;
          for (TypeId type : later) {
            if (forInjection.contains(type)) continue;
            for (const ComponentDependency& dependency : findProperties(type).dependencies) {
              if (injected_.contains(dependency.typeId) ||
                  forInjection.contains(dependency.typeId)) {
                forInjection.emplace(type);
                grew = true;
                break;
              }
            }
          }
        }
        for (TypeId type : later) {
          if (forInjection.contains(type)) continue;
          if (storage_.get(ComponentKey::of(type)) == nullptr) createRootLevelTree(type);
        }
        return;
      }
      waiting = std::move(later);
    }
  }

  void createRootLevelTree(TypeId type) {
    ComponentResult result = manager_.createComponentTree(ComponentHandle{registerType(type)});
    if (result.code != kCreateTreeSuccess)
      ZVT::crash(CrashType::HardAssert, result.message.c_str());
  }

  const ComponentProperties& findProperties(TypeId type) {
    return descriptions_[indexOf_.find(type)->value].properties();
  }

  std::string dependencyName(const ComponentDependency& dependency) {
    // Messages show the dependency type's run-time type name.
    return dependency.type != nullptr ? std::string(dependency.type->name())
                                      : typeName(dependency.typeId);
  }

  std::unique_ptr<IComponent> makeInstance(CoreComponentData& data, bool lazily) {
    ComponentDescription& description = data.description;
    const ComponentProperties& properties = description.properties();
    std::unique_ptr<IComponent> instance = properties.create ? properties.create() : nullptr;
    if (instance == nullptr) {
      ZVT::crash(CrashType::HardAssert,
                 fmt::format("Component {} must return a valid pointer from its create function.",
                             shownName(description))
                     .c_str());
    }
    if (lazily) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
               "[FLog::ComponentManager] Component {} created lazily", shownName(description));
    }
    instance->name = description.name;
    return instance;
  }

  // Shutdown and delete: the instance's own code runs without the callbacks
  // lock; on a task, taking the registry's locks may park it, so the task
  // may yield without bound meanwhile.
  template <class Operation>
  bool runAsyncOperation(const ComponentId& id, IComponentData* data, Operation operation,
                         bool erase) {
    std::optional<Tasks::ScopedAllowUnboundedYield> allow;
    if (Tasks::isTask()) allow.emplace(true);
    auto* core = static_cast<CoreComponentData*>(data);
    const ComponentKey key = makeComponentKey(*id.registration, id.key);
    AsyncComponent* instance = nullptr;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(callbacksMutex_);
      if (core->description.async) instance = dynamic_cast<AsyncComponent*>(storage_.find(key));
    }
    if (instance != nullptr) operation(*instance);
    if (erase) storage_.erase(key);
    return instance != nullptr;
  }

  struct ExpectedComponent {
    TypeId typeId;
    std::string name;
  };

  TVQ::Mutex callbacksMutex_{"CoreComponentManagerCallbacks"};
  TVQ::Mutex registryMutex_{"CoreComponentManager"};
  ComponentManager manager_;
  CoreComponentManager* owner_;
  TypeId classId_ = registryClassId();
  bool registered_ = false;
  std::atomic<bool> checkExpectedAncestors_{true};
  std::vector<ComponentDescription> descriptions_;
  TVQ::HashMap<TypeId, uint32_t> indexOf_;
  ComponentStorage storage_;
  bool proxyInjected_ = false;
  TVQ::HashMap<TypeId, std::vector<ExpectedComponent>> expectedSubtrees_;
  TVQ::HashSet<TypeId> injected_;
  // Which type each registration handle the registry made stands for.
  TVQ::Mutex handlesMutex_{"CoreComponentManagerHandles"};
  TVQ::HashMap<RegistrationHandle, TypeId> handleTypes_;
};

}  // namespace ZVT::Component::detail
