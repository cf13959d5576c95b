// Creating and deleting component trees: the validation of a tree, the
// inference of dependents' key types, the breadth-first creation queue, the
// deletion order with its shutdown and delete passes, the tree signals and
// the telemetry events; and the removal of a whole component class.
//
// Callbacks and signals run with the manager's mutex released, so the
// registry may change under a step: every step re-finds its node and its
// class's callbacks after it took the mutex again, and skips a node that was
// removed or an instance that is no longer created.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/scope_exit.h"
#include "base/runtime/time.h"
#include "engine/components/component_manager.h"

namespace ZVT::Component {

namespace {

using TreeEventConfig = Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>;

constexpr TreeEventConfig kComponentTreeTelemetryRecord{
    {"ComponentManagerTreeTelemetry", "default", nullptr}};
const TreeEventConfig kComponentTelemetryRecord{
    {"ComponentManagerComponentTelemetry", "default",
     &DFInt::ComponentManagerTelemetryThrottleHundrethsPercent.value}};

constexpr const char* kTreesInvalidRegistrationText =
    "The registration handle passed in is invalid. Registration handles must be retrieved via "
    "getOrCreateRegistrationHandle.";
constexpr const char* kTreesInvalidKeyText =
    "The component key handle passed in is invalid. Component key handles must be retrieved via "
    "getOrCreateKeyHandle.";

double treesMilliseconds(double start, double end) { return (end - start) * 1000.0; }

// Fires a tree signal with the manager's mutex released. The signal's shared
// state is held by a strong reference, so a signal object erased meanwhile
// (its key deleted) does not end the emission early. The mutex is taken
// again afterwards, also when a slot throws.
void fireTreeSignal(const ZVT::Signal<>& signal, ComponentManager::Lock& lock, bool relock = true) {
  if (signal.empty()) return;
  Signals::detail::StateRef state(signal.impl());
  lock.unlock();
  if (relock) {
    ZVT::ScopeExit relockAfter([&lock] { lock.lock(); });
    Signals::detail::emitNow<>(state.get());
  } else {
    Signals::detail::emitNow<>(state.get());
  }
}

bool treesKeyIn(const CreationKeySet& keys, IComponentCreationKey* key) {
  return keys.find(key) != keys.end();
}

}  // namespace

// --- Telemetry -----------------------------------------------------------------

std::shared_ptr<Telemetry::IZorvatTelemetryEvent> ComponentManager::makeTelemetryEvent(
    const ComponentId& component, bool perComponent) {
  std::shared_ptr<Telemetry::IFieldsContainer> fields =
      component.registration->createTelemetryFields();
  if (fields == nullptr) return nullptr;
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(perComponent ? kComponentTelemetryRecord
                                                             : kComponentTreeTelemetryRecord);
  if (event == nullptr) return nullptr;
  // The per-component record is throttled: an event no backend takes is
  // dropped before it is filled.
  if (event->isPointsThrottled() && event->isEventIngestThrottled()) return nullptr;
  if (component.key != nullptr) component.key->addTelemetryFields(*fields);
  event->addFields(*fields, 0);
  return event;
}

// --- Creation ------------------------------------------------------------------

ComponentResult ComponentManager::createComponentTree(const ComponentHandle& handle) {
  Lock lock(mutex_);
  const UnlockedOperationScope unlockedScope(*this, lock);
  IComponentRegistration* registration = lookupRegistration(handle.registration);
  if (registration == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to create Component. {}",
             kTreesInvalidRegistrationText);
    return {0, kTreesInvalidRegistrationText};
  }
  IComponentCreationKey* key = nullptr;
  if (handle.hasKey) {
    key = lookupKey(handle.key);
    if (key == nullptr) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
               "[FLog::ComponentManager] Failed to create Component '{}'. {}", registration->name(),
               kTreesInvalidKeyText);
      return {0, kTreesInvalidKeyText};
    }
  }
  const ComponentId root{registration, key};

  KeyTypeMap assignment;
  std::vector<ComponentId> resolved;
  ComponentResult valid = validateTreeCreation(root, assignment, resolved);
  if (valid.code != kCreateTreeSuccess) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to create component tree with root '{}'. {}",
             getComponentDisplayName(root), valid.message);
    return valid;
  }
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Creating component tree for root component '{}'.",
           getComponentDisplayName(root));

  if (!assignment.empty()) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
             "[FLog::ComponentManager] Populating key types for dependents of component '{}",
             registration->name());
    for (const auto& entry : assignment) {
      if (ComponentNode* node = findNode(entry.key)) node->keyType = entry.value;
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
               "[FLog::ComponentManager] Key type for '{}' = {}.", entry.key->name(), entry.value);
    }
  }

  CreationQueue queue;
  queue.pushBack(CreationEntry{root, std::move(resolved)});
  const double start = Time::now();
  uint64_t count = 0;
  while (!queue.empty()) {
    CreationEntry entry = std::move(queue.front());
    queue.popFront();
    // A callback ran with the mutex released and may have created this
    // component meanwhile (through its own tree): it keeps that instance.
    if (isComponentCreated(entry.component)) continue;
    createComponent(std::move(entry), queue, lock);
    ++count;
  }
  const double end = Time::now();
  if (auto event = makeTelemetryEvent(root, false)) {
    const double milliseconds = treesMilliseconds(start, end);
    event->addField("operation", "CreatedTree");
    event->addField("time", milliseconds);
    event->addField("numComponents", count);
    event->send();
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] Created component tree for root component '{}'. {} "
             "components created in {} ms.",
             getComponentDisplayName(root), count, milliseconds);
  }

  // The global entry's signal first, then the key's own; each is found again
  // after the mutex was released for the previous one.
  if (TreeSignals* signals = findTreeSignals({registration, nullptr}))
    fireTreeSignal(signals->treeCreated, lock);
  if (key != nullptr && isHeldKey(key)) {
    if (TreeSignals* signals = findTreeSignals(root)) fireTreeSignal(signals->treeCreated, lock);
  }
  return {kCreateTreeSuccess, {}};
}

ComponentResult ComponentManager::validateTreeCreation(const ComponentId& root,
                                                       KeyTypeMap& assignment,
                                                       std::vector<ComponentId>& resolved) {
  IComponentRegistration* registration = root.registration;
  ComponentNode* node = findRegisteredNode(registration);
  if (node == nullptr)
    return {1, fmt::format("Component '{}' has not been registered.", registration->name())};

  // Every registration connected to the root must be registered.
  {
    RegistrationSet visited;
    TVQ::Deque<IComponentRegistration*> queue;
    std::string missing;
    visited.insert(registration);
    queue.pushBack(registration);
    while (!queue.empty()) {
      IComponentRegistration* current = queue.front();
      queue.popFront();
      ComponentNode* currentNode = findRegisteredNode(current);
      if (currentNode == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += current->name();
        continue;
      }
      for (const auto* list : {&currentNode->dependents, &currentNode->dependencies}) {
        for (IComponentRegistration* next : *list) {
          if (visited.insert(next).inserted) queue.pushBack(next);
        }
      }
    }
    if (!missing.empty())
      return {1, fmt::format("Component tree with root '{}' cannot be created because "
                             "component(s) '{}' have not been registered.",
                             registration->name(), missing)};
  }

  ComponentResult keyCheck = checkKeyType(root, *node);
  if (keyCheck.code != kCreateTreeSuccess) return keyCheck;

  if (node->keyType != 0) {
    if (std::optional<std::string> error =
            inferDependentKeyTypes(registration, node->keyType, assignment))
      return {7, std::move(*error)};
  }

  if (root.key != nullptr) {
    // A type whose parent is not registered ends the hierarchy there. Two
    // types may parent each other (each is accepted alone): the walk stops
    // past the number of key types, and such a chain matches no key.
    uint64_t ancestors = 0;
    for (const KeyTypeInfo* info = findKeyType(root.key->keyType);
         info != nullptr && info->hasParent && ancestors <= keyTypes_.size();
         info = findKeyType(info->parent))
      ++ancestors;
    uint64_t parents = 0;
    for (const IComponentCreationKey* parent = root.key->parent; parent != nullptr;
         parent = parent->parent)
      ++parents;
    if (ancestors != parents)
      return {6, fmt::format("Component '{}' expected to have {} parent keys but found {}.",
                             getComponentDisplayName(root), ancestors, parents)};
    for (const IComponentCreationKey* chainKey = root.key; chainKey != nullptr;
         chainKey = chainKey->parent) {
      const KeyTypeInfo* info = findKeyType(chainKey->keyType);
      const bool expectsParent = info != nullptr && info->hasParent;
      const bool hasParent = chainKey->parent != nullptr;
      if (expectsParent != hasParent ||
          (expectsParent && info->parent != chainKey->parent->keyType))
        return {6, fmt::format("Component '{}' has a dependent with a key type that doesn't match "
                               "the expected key type.",
                               getComponentDisplayName(root))};
    }
  }

  if (!node->dependencies.empty()) {
    if (!collectCreatedDependencies(node->dependencies, root.key, resolved))
      return {2, fmt::format("Component '{}' has dependencies that have not been created.",
                             getComponentDisplayName(root))};
    if (node->keyType == 0) {
      bool keyedDependency = false;
      for (IComponentRegistration* dependency : node->dependencies) {
        const ComponentNode* dependencyNode = findNode(dependency);
        if (dependencyNode != nullptr && dependencyNode->keyType != 0) keyedDependency = true;
      }
      if (keyedDependency && root.key == nullptr)
        return {5, fmt::format("Component '{}' must provide a key for creation.",
                               registration->name())};
    } else {
      for (IComponentRegistration* dependency : node->dependencies) {
        const ComponentNode* dependencyNode = findNode(dependency);
        const KeyTypeId type = dependencyNode != nullptr ? dependencyNode->keyType : 0;
        if (type != 0 && !isKeyTypeAncestorLocked(type, node->keyType))
          return {8, fmt::format("Key {} cannot be a child of {}.", type, node->keyType)};
      }
    }
  }

  if (root.key != nullptr) {
    if (node->created && node->createdKeys.empty())
      return {3, fmt::format("Cannot create keyed component '{}' as it was created as a global "
                             "component previously.",
                             getComponentDisplayName(root))};
    if (isComponentCreated(root))
      return {4, fmt::format("Keyed component '{}' was already created with the same key.",
                             getComponentDisplayName(root))};
  } else {
    if (node->created)
      return {3, fmt::format("Global component '{}' was already created.", registration->name())};
    if (!node->createdKeys.empty())
      return {4, fmt::format("Cannot create global component '{}' as it was created under a key "
                             "previously.",
                             getComponentDisplayName(root))};
  }
  return {kCreateTreeSuccess, {}};
}

std::optional<std::string> ComponentManager::inferDependentKeyTypes(IComponentRegistration* root,
                                                                    KeyTypeId keyType,
                                                                    KeyTypeMap& assignment) {
  // The root's type and its ancestors, nearest first; an unregistered type
  // ends the chain. The guard stops a parent loop made through unregistered
  // ids from running forever.
  std::vector<KeyTypeId> chain{keyType};
  for (const KeyTypeInfo* info = findKeyType(keyType);
       info != nullptr && info->hasParent && chain.size() <= keyTypes_.size();
       info = findKeyType(info->parent))
    chain.push_back(info->parent);

  KeyTypeMap working;
  working[root] = keyType;
  const ComponentNode* rootNode = findNode(root);
  {
    RegistrationSet visited;
    TVQ::Deque<IComponentRegistration*> queue;
    for (IComponentRegistration* dependent : rootNode->dependents) {
      if (visited.insert(dependent).inserted) queue.pushBack(dependent);
    }
    while (!queue.empty()) {
      IComponentRegistration* current = queue.front();
      queue.popFront();
      const ComponentNode* node = findNode(current);
      if (node == nullptr) continue;
      if (current != root) working[current] = node->keyType;
      for (const auto* list : {&node->dependents, &node->dependencies}) {
        for (IComponentRegistration* next : *list) {
          if (next != root && visited.insert(next).inserted) queue.pushBack(next);
        }
      }
    }
  }

  RegistrationSet visited;
  TVQ::Deque<IComponentRegistration*> queue;
  for (IComponentRegistration* dependent : rootNode->dependents) {
    if (visited.insert(dependent).inserted) queue.pushBack(dependent);
  }
  while (!queue.empty()) {
    IComponentRegistration* current = queue.front();
    queue.popFront();
    const ComponentNode* node = findNode(current);
    if (node == nullptr) continue;
    if (!node->hasRegisteredKeyType) {
      const KeyTypeId inferred = inferKeyType(current, working, chain);
      const KeyTypeId held = working[current];
      if (held != 0 && inferred == held) continue;
      if (held != 0 && !isKeyTypeAncestorLocked(held, inferred)) {
        if (isKeyTypeAncestorLocked(inferred, held)) continue;
        return fmt::format(
            "Component '{}' has dependencies on key types that don't have a "
            "parent-child relationship.",
            current->name());
      }
      working[current] = inferred;
      assignment[current] = inferred;
    }
    for (IComponentRegistration* dependent : node->dependents) {
      if (visited.insert(dependent).inserted) queue.pushBack(dependent);
    }
  }
  return std::nullopt;
}

KeyTypeId ComponentManager::inferKeyType(IComponentRegistration* registration,
                                         const KeyTypeMap& working,
                                         const std::vector<KeyTypeId>& chain) {
  const ComponentNode* node = findNode(registration);
  if (node == nullptr) return 0;
  std::vector<KeyTypeId> types;
  for (IComponentRegistration* dependency : node->dependencies) {
    auto found = working.find(dependency);
    if (found != working.end() && found->value != 0) types.push_back(found->value);
  }
  for (const KeyTypeId type : chain) {
    for (const KeyTypeId present : types) {
      if (present == type) return type;
    }
  }
  return 0;
}

bool ComponentManager::collectCreatedDependencies(
    const std::vector<IComponentRegistration*>& dependencies, IComponentCreationKey* key,
    std::vector<ComponentId>& resolved) {
  for (IComponentRegistration* dependency : dependencies) {
    IComponentCreationKey* dependencyKey = nullptr;
    const ComponentNode* node = findNode(dependency);
    if (key != nullptr && node != nullptr && node->keyType != 0) {
      dependencyKey = findKeyOfType(node->keyType, key);
      if (dependencyKey == nullptr) {
        FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
                 "[FLog::ComponentManager] Didn't find key for component {}.", dependency->name());
        return false;
      }
    }
    const ComponentId component{dependency, dependencyKey};
    if (!isComponentCreated(component)) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
               "[FLog::ComponentManager] Dependency {} not created.",
               getComponentDisplayName(component));
      return false;
    }
    resolved.push_back(component);
  }
  return true;
}

bool ComponentManager::isComponentCreated(const ComponentId& component) {
  const ComponentNode* node = findRegisteredNode(component.registration);
  if (node == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
             "[FLog::ComponentManager] Component '{}' not created.",
             getComponentDisplayName(component));
    return false;
  }
  if (component.key == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
             "[FLog::ComponentManager] Global component '{}' {} created.",
             getComponentDisplayName(component), node->created ? "already" : "not");
    return node->created;
  }
  auto found = node->createdKeys.find(component.key);
  if (found != node->createdKeys.end()) {
    const IComponentCreationKey* held = *found;
    if (component.key->parent == nullptr) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
               "[FLog::ComponentManager] Component {} with no parent key has already been "
               "created.",
               getComponentDisplayName(component));
      return true;
    }
    if (keyChainsEqual(held->parent, component.key->parent)) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
               "[FLog::ComponentManager] Component {} has already been created with parent key "
               "{}.",
               getComponentDisplayName(component), component.key->parent->text());
      return true;
    }
  }
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
           "[FLog::ComponentManager] Component '{}' not created.",
           getComponentDisplayName(component));
  return false;
}

void ComponentManager::createComponent(CreationEntry entry, CreationQueue& queue, Lock& lock) {
  const ComponentId& component = entry.component;
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Creating component '{}'.", getComponentDisplayName(component));
  ComponentNode* node = findRegisteredNode(component.registration);
  if (node == nullptr) return;  // deregistered while the mutex was released
  // Its key was deleted while the mutex was released (kept alive until this
  // tree ends): an equal key made since is another key.
  if (!isHeldKey(component.key)) return;
  // Held for the call's length: the entry may be moved or erased meanwhile.
  const SharedTypeCallbacks callbacks = getOrCreateCallbacks(component.registration->classId);
  if (!callbacks->createFunction) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] No create function for component '{}'.",
             getComponentDisplayName(component));
    return;
  }
  IComponentData* data = node->data.get();
  CreateFunction& create = callbacks->createFunction;

  bool created = false;
  double start = 0;
  double end = 0;
  {
    lock.unlock();
    ZVT::ScopeExit relock([&lock] { lock.lock(); });
    start = Time::now();
    created = create(component, data, entry.dependencies.data(), entry.dependencies.size());
    end = Time::now();
  }
  if (auto event = makeTelemetryEvent(component, true)) {
    const double milliseconds = treesMilliseconds(start, end);
    event->addField("operation", created ? "Created" : "NotCreated");
    event->addField("time", milliseconds);
    event->send();
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] Created component '{}' in {} ms.",
             getComponentDisplayName(component), milliseconds);
  }
  if (!created) return;
  // Another thread may have removed the registration while the callback ran
  // (it and its node are kept alive until this tree ends); an equal
  // registration registered since is another component, with a node of its
  // own. Likewise its key: recording a removed key would leave a freed key in
  // the tables, and an equal key made since would find this instance.
  ComponentNode* const creatingNode = node;
  node = findRegisteredNode(component.registration);
  if (node == nullptr || !isHeldKey(component.key)) {
    // Nothing records the instance, so no later deletion would end it: it
    // is ended now, as the removal would have ended it had it been recorded.
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Component '{}' was removed while it was being created. "
             "Deleting the created instance.",
             getComponentDisplayName(component));
    const DeletionEntry orphan{component, creatingNode, &callbacks->deleteFunction,
                               &callbacks->shutdownFunction, callbacks};
    if (*orphan.shutdownFunction) shutdownComponent(orphan, lock, false);
    deleteComponent(orphan, lock, false);
    return;
  }
  if (component.key != nullptr) {
    node->createdKeys.insert(component.key);
    keyUsers_[component.key].insert(component.registration);
  }
  node->created = true;
  queueCreatableDependents(component, queue);
}

void ComponentManager::queueCreatableDependents(const ComponentId& component,
                                                CreationQueue& queue) {
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
           "[FLog::ComponentManager] Trying to create dependent components for component '{}'.",
           getComponentDisplayName(component));
  const ComponentNode* node = findRegisteredNode(component.registration);
  if (node == nullptr) return;
  for (IComponentRegistration* dependent : node->dependents) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
             "[FLog::ComponentManager] Trying to create component '{}'.", dependent->name());
    const ComponentNode* dependentNode = findRegisteredNode(dependent);
    if (dependentNode == nullptr) continue;
    if (dependentNode->hasRegisteredKeyType) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Verbose,
               "[FLog::ComponentManager] Dependent component {} is a root key component and "
               "cannot be automatically created.",
               dependent->name());
      continue;
    }
    std::vector<ComponentId> resolved;
    if (!collectCreatedDependencies(dependentNode->dependencies, component.key, resolved)) continue;
    IComponentCreationKey* key =
        component.key != nullptr ? findKeyOfType(dependentNode->keyType, component.key) : nullptr;
    // A dependent that already exists under that key (a global dependent of
    // a second keyed tree, say) keeps its instance: creating it again would
    // build a second one.
    if (isComponentCreated({dependent, key})) continue;
    queue.pushBack(CreationEntry{{dependent, key}, std::move(resolved)});
  }
}

// --- Deletion ------------------------------------------------------------------

ComponentResult ComponentManager::deleteComponentTree(const ComponentHandle& handle) {
  Lock lock(mutex_);
  const UnlockedOperationScope unlockedScope(*this, lock);
  IComponentRegistration* registration = lookupRegistration(handle.registration);
  if (registration == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to delete Component. {}",
             kTreesInvalidRegistrationText);
    return {0, kTreesInvalidRegistrationText};
  }
  IComponentCreationKey* key = nullptr;
  if (handle.hasKey) {
    key = lookupKey(handle.key);
    if (key == nullptr) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
               "[FLog::ComponentManager] Failed to delete Component. {}", kTreesInvalidKeyText);
      return {0, kTreesInvalidKeyText};
    }
  }
  const ComponentId root{registration, key};
  ComponentResult valid = validateTreeDeletion(root);
  if (valid.code != kDeleteTreeSuccess) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to delete Component '{}'. {}",
             getComponentDisplayName(root), valid.message);
    return valid;
  }
  deleteTree(root, lock, true);
  return {kDeleteTreeSuccess, {}};
}

ComponentResult ComponentManager::validateTreeDeletion(const ComponentId& root) {
  const ComponentNode* node = findRegisteredNode(root.registration);
  if (node == nullptr)
    return {1, fmt::format("Component '{}' has not been registered.", root.registration->name())};
  if (root.key != nullptr) {
    if (!treesKeyIn(node->createdKeys, root.key))
      return {2, fmt::format("Keyed component '{}' cannot be deleted as it has not been created "
                             "yet.",
                             getComponentDisplayName(root))};
  } else if (!node->created) {
    return {2, fmt::format("Component '{}' cannot be deleted as it has not been created yet.",
                           getComponentDisplayName(root))};
  }
  return {kDeleteTreeSuccess, {}};
}

std::vector<IComponentRegistration*> ComponentManager::deleteTree(const ComponentId& root,
                                                                  Lock& lock, bool sendTelemetry) {
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Deleting component tree for root component '{}'.",
           getComponentDisplayName(root));
  if (TreeSignals* signals = findTreeSignals({root.registration, nullptr}))
    fireTreeSignal(signals->treeAboutToBeDeleted, lock);

  std::vector<IComponentRegistration*> order = collectDeletionOrder(root.registration);

  // Each instance listed is taken for this deletion at once (before any
  // signal releases the mutex): another deletion of the same instances
  // meanwhile (of the tree, or of its class) skips them, and this one ends
  // them even when their registration is removed before it gets there.
  std::vector<DeletionEntry> list;
  size_t released = 0;  // entries from here on still hold their claim
  ZVT::ScopeExit releaseClaims([&list, &released] {
    // Reached early only when a callback or slot throws: what this deletion
    // did not end is left for a later one.
    for (size_t i = released; i < list.size(); ++i) {
      DeletionEntry& entry = list[i];
      if (entry.component.key == nullptr)
        entry.node->deleting = false;
      else if (entry.node->deletingKeys)
        entry.node->deletingKeys->erase(entry.component.key);
    }
  });
  const auto listed = [](IComponentRegistration* registration, IComponentCreationKey* key,
                         ComponentNode* node, const SharedTypeCallbacks& callbacks) {
    return DeletionEntry{{registration, key},
                         node,
                         &callbacks->deleteFunction,
                         &callbacks->shutdownFunction,
                         callbacks};
  };
  for (IComponentRegistration* registration : order) {
    // The root key was removed while a signal ran (its tree deleted
    // meanwhile): an equal key made since names other instances.
    if (!isHeldKey(root.key)) break;
    ComponentNode* node = findRegisteredNode(registration);
    if (node == nullptr || !node->created) continue;
    // The class's entry exists from here on.
    const SharedTypeCallbacks callbacks = getOrCreateCallbacks(registration->classId);
    if (node->keyType == 0) {
      if (node->deleting) continue;
      node->deleting = true;
      list.push_back(listed(registration, nullptr, node, callbacks));
      continue;
    }
    const size_t firstOfRegistration = list.size();
    for (IComponentCreationKey* key : node->createdKeys) {
      if (root.key != nullptr && !keyChainsEqual(root.key, key) && !isAncestorKey(root.key, key))
        continue;
      if (!node->deletingKeys) node->deletingKeys = std::make_unique<CreationKeySet>();
      if (!node->deletingKeys->insert(key).inserted) continue;
      list.push_back(listed(registration, key, node, callbacks));
    }
    // Each keyed instance's own signal fires once, before any shutdown.
    // The components are copied: a slot may change the registry, and the
    // list's own entries are found again afterwards.
    std::vector<ComponentId> appended;
    for (size_t i = firstOfRegistration; i < list.size(); ++i)
      appended.push_back(list[i].component);
    for (const ComponentId& component : appended) {
      if (TreeSignals* signals = findTreeSignals(component))
        fireTreeSignal(signals->treeAboutToBeDeleted, lock);
    }
  }

  // The listed instances are this deletion's alone: no other deletion ends
  // them meanwhile, and a node removed from the tables by another thread
  // (its class removed) is kept alive until this deletion ends.
  for (const DeletionEntry& entry : list) {
    if (!*entry.shutdownFunction) continue;
    shutdownComponent(entry, lock, sendTelemetry);
  }

  const double start = Time::now();
  for (DeletionEntry& entry : list) {
    deleteComponent(entry, lock, sendTelemetry);
    ComponentNode* node = entry.node;
    if (entry.component.key != nullptr) {
      node->createdKeys.erase(entry.component.key);
      if (node->deletingKeys) node->deletingKeys->erase(entry.component.key);
    } else {
      node->deleting = false;
    }
    if (node->createdKeys.empty()) node->created = false;
    ++released;
  }
  const double end = Time::now();

  if (sendTelemetry) {
    if (auto event = makeTelemetryEvent(root, false)) {
      const double milliseconds = treesMilliseconds(start, end);
      event->addField("operation", "DeletedTree");
      event->addField("time", milliseconds);
      event->addField("numComponents", static_cast<uint64_t>(list.size()));
      event->send();
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
               "[FLog::ComponentManager] Deleted component tree for root component '{}'. {} "
               "components deleted in {} ms.",
               getComponentDisplayName(root), list.size(), milliseconds);
    }
  }
  return order;
}

std::vector<IComponentRegistration*> ComponentManager::collectDeletionOrder(
    IComponentRegistration* root) {
  // The root and its transitive dependents, breadth first. Their position
  // in this walk is the order in which a set filled by it would be iterated
  // (nothing is inserted into it afterwards, and erasing keeps the order of
  // what is left), which decides the order of ties below.
  struct Pending {
    uint32_t position = 0;
    uint64_t counted = 0;  // dependents already in the order
    uint64_t dependents = 0;
    bool done = false;
  };
  TVQ::HashMap<IComponentRegistration*, Pending, RegistrationHash, RegistrationEqual> pending;
  std::vector<IComponentRegistration*> reached;
  {
    TVQ::Deque<IComponentRegistration*> queue;
    queue.pushBack(root);
    pending[root].position = 0;
    reached.push_back(root);
    while (!queue.empty()) {
      IComponentRegistration* current = queue.front();
      queue.popFront();
      const ComponentNode* node = findNode(current);
      if (node == nullptr) continue;
      pending.find(current)->value.dependents = node->dependents.size();
      for (IComponentRegistration* dependent : node->dependents) {
        if (pending.contains(dependent)) continue;
        pending[dependent].position = static_cast<uint32_t>(reached.size());
        reached.push_back(dependent);
        queue.pushBack(dependent);
      }
    }
  }

  // Rounds: the registrations whose dependents are all in the order, taken
  // in walk order, go in one after another; each of them may complete the
  // dependents of its dependencies, which form the next round. Every
  // registration and dependency edge is handled once (a round is sorted,
  // rather than the whole set scanned again each round).
  std::vector<IComponentRegistration*> order;
  order.reserve(reached.size());
  std::vector<IComponentRegistration*> round;
  for (IComponentRegistration* registration : reached) {
    if (pending.find(registration)->value.dependents == 0) round.push_back(registration);
  }
  std::vector<IComponentRegistration*> next;
  while (!round.empty()) {
    const size_t firstOfRound = order.size();
    for (IComponentRegistration* registration : round) {
      Pending& state = pending.find(registration)->value;
      if (state.done) continue;
      state.done = true;
      order.push_back(registration);
    }
    next.clear();
    for (size_t i = firstOfRound; i < order.size(); ++i) {
      const ComponentNode* node = findNode(order[i]);
      if (node == nullptr) continue;
      for (IComponentRegistration* dependency : node->dependencies) {
        auto found = pending.find(dependency);
        if (found == pending.end() || found->value.done) continue;
        if (++found->value.counted == found->value.dependents) next.push_back(dependency);
      }
    }
    std::sort(next.begin(), next.end(),
              [&pending](IComponentRegistration* a, IComponentRegistration* b) {
                return pending.find(a)->value.position < pending.find(b)->value.position;
              });
    round.swap(next);
  }
  // A dependency cycle would leave registrations whose dependents never all
  // go; registration refuses cycles, and they are left out rather than the
  // walk spin if one ever got in.
  return order;
}

void ComponentManager::shutdownComponent(const DeletionEntry& entry, Lock& lock,
                                         bool sendTelemetry) {
  runEndCallback(entry, lock, sendTelemetry, true);
}

void ComponentManager::deleteComponent(const DeletionEntry& entry, Lock& lock, bool sendTelemetry) {
  runEndCallback(entry, lock, sendTelemetry, false);
}

void ComponentManager::runEndCallback(const DeletionEntry& entry, Lock& lock, bool sendTelemetry,
                                      bool shutdown) {
  const ComponentId& component = entry.component;
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] {} component '{}'", shutdown ? "Shutting down" : "Deleting",
           getComponentDisplayName(component));
  // The list holds the class's callbacks: its entry may be moved or erased
  // meanwhile (the class removed on another thread).
  ZVT::unique_function<bool(const ComponentId&, IComponentData*)>& callback =
      shutdown ? *entry.shutdownFunction : *entry.deleteFunction;
  if (!callback) return;
  IComponentData* data = entry.node->data.get();
  bool done = false;
  double start = 0;
  double end = 0;
  {
    lock.unlock();
    ZVT::ScopeExit relock([&lock] { lock.lock(); });
    start = Time::now();
    done = callback(component, data);
    end = Time::now();
  }
  if (!done || !sendTelemetry) return;
  if (auto event = makeTelemetryEvent(component, true)) {
    const double milliseconds = treesMilliseconds(start, end);
    const char* operation = shutdown ? "Shutdown" : "Deleted";
    event->addField("operation", operation);
    event->addField("time", milliseconds);
    event->send();
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] {} component '{}' in {} ms.", operation,
             getComponentDisplayName(component), milliseconds);
  }
}

// --- Removing a class ------------------------------------------------------------

void ComponentManager::deregisterClassId(ClassId classId) {
  Lock lock(mutex_);
  const UnlockedOperationScope unlockedScope(*this, lock);
  RegistrationSet removal;
  // The walk releases the mutex inside each tree deletion, so it works on a
  // snapshot of the class's dependency-free registrations and finds each
  // node again.
  std::vector<IComponentRegistration*> roots;
  for (const auto& entry : nodes_) {
    if (entry.key->classId == classId && entry.value->dependencies.empty())
      roots.push_back(entry.key);
  }
  for (IComponentRegistration* registration : roots) {
    // Removed on another thread meanwhile (kept alive until this walk ends).
    ComponentNode* node = findNode(registration);
    if (node == nullptr) continue;
    if (node->registered) {
      for (IComponentRegistration* removed : deleteTree({registration, nullptr}, lock, false))
        removal.insert(removed);
    } else if (node->listenerOnly) {
      removal.insert(registration);
    } else {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
               "[FLog::ComponentManager] Component graph is incomplete because '{}' was not "
               "registered. Components can only be deregistered for valid graphs.",
               registration->name());
      return;
    }
  }

  std::vector<IComponentCreationKey*> emptied;
  for (auto& entry : keyUsers_) {
    std::vector<IComponentRegistration*> ofClass;
    for (IComponentRegistration* user : entry.value) {
      if (user->classId == classId) ofClass.push_back(user);
    }
    for (IComponentRegistration* user : ofClass) entry.value.erase(user);
    if (entry.value.empty()) emptied.push_back(entry.key);
  }
  for (IComponentCreationKey* key : emptied) keyUsers_.erase(key);

  for (IComponentRegistration* registration : removal) {
    // Removed by another thread while a tree deletion above released the
    // mutex (kept alive until this walk ends): its sets and handle are gone,
    // and an equal registration made since is another component.
    if (lookupRegistration(registration->handle) != registration) continue;
    // A removed registration leaves every key's user set and the dependents
    // of the registrations it depends on (some of them stay), so nothing
    // refers to it once it is freed.
    removeFromKeyUsers(registration);
    if (const ComponentNode* node = findNode(registration)) {
      for (IComponentRegistration* dependency : node->dependencies) {
        if (removal.find(dependency) != removal.end()) continue;
        if (ComponentNode* dependencyNode = findNode(dependency))
          std::erase(dependencyNode->dependents, registration);
      }
    }
    eraseNode(registration);
    releaseRegistrationHandle(registration);
  }
  callbacks_.erase(classId);
  FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
           "[FLog::ComponentManager] Successfully deregistered ClassId {}", classId);
}

}  // namespace ZVT::Component
