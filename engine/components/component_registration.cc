// Registering components with their dependencies, data and key types, and
// removing single registrations and creation keys again.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "engine/components/component_manager.h"
#include "engine/components/deque.h"

namespace ZVT::Component {

namespace {

constexpr const char* kRegistrationInvalidHandleText =
    "The registration handle passed in is invalid. Registration handles must be retrieved via "
    "getOrCreateRegistrationHandle.";
constexpr const char* kRegistrationInvalidDependencyText =
    "The handled passed in for dependencies is invalid. Registration handles must be retrieved "
    "via getOrCreateRegistrationHandle.";
constexpr const char* kRegistrationInvalidKeyText =
    "The component key handle passed in is invalid. Component key handles must be retrieved via "
    "getOrCreateKeyHandle.";

// Names the side of the tree signal that still has a slot connected. Without a key the part after
// the slash stays empty, so a component "A" reads 'A/'.
std::string registrationOpenConnectionText(const IComponentRegistration& registration,
                                           const IComponentCreationKey* key, bool created) {
  const std::string keyText = key != nullptr ? getFullKeyText(*key) : std::string();
  if (created)
    return fmt::format(
        "Component '{}/{}' has an open connection for ComponentTreeCreated callback.",
        registration.name(), keyText);
  return fmt::format(
      "Component '{}/{}' has an open connection for ComponentTreeAboutToBeDeleted callback.",
      registration.name(), keyText);
}

}  // namespace

// Resolves the handles, has validateRegistration judge the request, and only then touches the
// tables, so a refused call leaves the graph as it was. The mutex is held throughout because the
// raw registration and node pointers used here are good only while no other thread can remove
// them.
ComponentResult ComponentManager::registerComponent(
    RegistrationHandle handle, const std::vector<RegistrationHandle>& dependencyHandles,
    std::unique_ptr<IComponentData>& data, std::optional<KeyTypeId> keyType) {
  Lock lock(mutex_);
  IComponentRegistration* registration = lookupRegistration(handle);
  if (registration == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to register Component. {}",
             kRegistrationInvalidHandleText);
    return {2, kRegistrationInvalidHandleText};
  }
  std::vector<IComponentRegistration*> dependencies;
  dependencies.reserve(dependencyHandles.size());
  for (RegistrationHandle dependencyHandle : dependencyHandles) {
    IComponentRegistration* dependency = lookupRegistration(dependencyHandle);
    if (dependency == nullptr) {
      FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
               "[FLog::ComponentManager] Failed to register Component. {}",
               kRegistrationInvalidDependencyText);
      return {2, kRegistrationInvalidDependencyText};
    }
    dependencies.push_back(dependency);
  }
  ComponentResult result = validateRegistration(registration, dependencies, data.get(), keyType);
  // 9 is success for this operation only; deregisterComponent uses 6 and deleteKey uses 5, so a
  // code means nothing without the call it came from.
  if (result.code != 9) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to register Component '{}'. {}", registration->name(),
             result.message);
    return result;
  }

  // A node may already exist as a placeholder, made when another component named this one as a
  // dependency, or for listeners alone. Reusing it keeps the dependents and tree signals gathered
  // so far.
  ComponentNode* node = findNode(registration);
  if (node == nullptr) {
    auto made = std::make_unique<ComponentNode>();
    node = made.get();
    nodes_.emplace(registration, std::move(made));
  }
  // The order given here is kept: collectCreatedDependencies resolves the list front to back, and
  // the create callback receives the dependency instances in that same order.
  node->dependencies = dependencies;
  // The data changes owner only at this point. On each earlier return the caller's pointer is
  // still filled and can be used for another attempt.
  node->data = std::move(data);
  // An explicit key type makes this a root of keyed trees: inference leaves its type alone and
  // queueCreatableDependents does not create it automatically. Without one, the type may be filled
  // in later, when a tree above it is created.
  if (keyType.has_value()) {
    node->hasRegisteredKeyType = true;
    node->keyType = *keyType;
  }
  node->registered = true;
  node->listenerOnly = false;

  // Records the reverse edges that creation and deletion walk. A dependency not registered yet
  // gets a placeholder node to hold them, and validateTreeCreation refuses any tree connected to
  // it until it is registered. Validation has refused repeats and second registrations, so no
  // dependent is entered twice by this loop.
  for (IComponentRegistration* dependency : dependencies) {
    ComponentNode* dependencyNode = findNode(dependency);
    if (dependencyNode == nullptr) {
      auto placeholder = std::make_unique<ComponentNode>();
      dependencyNode = placeholder.get();
      nodes_.emplace(dependency, std::move(placeholder));
    }
    dependencyNode->dependents.push_back(registration);
  }

  // The list of names is built only when the debug level will print it; otherwise, or with no
  // dependencies, the shorter message is logged.
  if (FLog::ComponentManager.threshold() >= 5 && !dependencies.empty()) {
    std::string names;
    for (IComponentRegistration* dependency : dependencies) {
      if (!names.empty()) names += ", ";
      names += dependency->name();
    }
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Debug,
             "[FLog::ComponentManager] Successfully registered Component '{}' with dependencies: "
             "{}",
             registration->name(), names);
  } else {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Info,
             "[FLog::ComponentManager] Successfully registered Component '{}'.",
             registration->name());
  }
  return {9, {}};
}

// Changes nothing and reports the first rule broken, so the order of the checks decides which code
// a caller sees when several apply. It reads the tables without locking and relies on the caller
// holding the mutex.
ComponentResult ComponentManager::validateRegistration(
    IComponentRegistration* registration, const std::vector<IComponentRegistration*>& dependencies,
    const IComponentData* data, std::optional<KeyTypeId> keyType) const {
  if (data == nullptr) return {0, "Data object cannot be null."};
  if (keyType.has_value() && !keyTypes_.contains(*keyType))
    return {3, fmt::format("KeyType '{}' must be registered via registerKeyedType.", *keyType)};
  const SharedTypeCallbacks callbacks = findCallbacks(registration->classId);
  if (callbacks == nullptr)
    return {4,
            "Create and delete callbacks must be registered for the IComponentRegistration "
            "class."};
  if (!callbacks->createFunction)
    return {4, "Create callback must be registered for the IComponentRegistration class."};
  // No shutdown callback is demanded: deleteTree skips the shutdown step for a class that has
  // none.
  if (!callbacks->deleteFunction)
    return {4, "Delete callback must be registered for the IComponentRegistration class."};
  if (FFlag::ComponentManagerAddCreationGraph.get() && !callbacks->getGraphMetadataFunction)
    return {4,
            "Get component graph metadata callback must be registered for the "
            "IComponentRegistration class."};
  // Only a registered node counts here. A placeholder or listener-only node must pass, or a
  // component named as a dependency before its own registration could never be registered.
  if (findRegisteredNode(registration) != nullptr)
    return {5, fmt::format("Component '{}' has already been registered.", registration->name())};

  const RegistrationEqual same;
  RegistrationSet seen;
  // For dependencies A, B, A the first two are entered into the set and the third is found there,
  // giving code 7. A direct self-reference is caught first, so it gets code 6 and not the circular
  // code 8.
  for (IComponentRegistration* dependency : dependencies) {
    if (dependency->classId == registration->classId && same(dependency, registration))
      return {6, fmt::format("Component '{}' cannot take itself as a dependency.",
                             registration->name())};
    if (seen.contains(dependency))
      return {7, fmt::format("Component '{}' has a duplicate dependency on {}.",
                             registration->name(), dependency->name())};
    // Components of one class may depend on each other freely. Another class must be listed by the
    // registration: one of class 5 that lists only 6 may depend on class 6, while a dependency of
    // class 7 gives code 1.
    if (dependency->classId != registration->classId) {
      bool allowed = false;
      for (ClassId allowedClass : registration->dependencyClasses)
        allowed = allowed || allowedClass == dependency->classId;
      if (!allowed)
        return {1, fmt::format("Component '{}' cannot depend on component '{}' with type id {}.",
                               registration->name(), dependency->name(), dependency->classId)};
    }
    seen.insert(dependency);
  }

  // Would the new edges close a loop? Walk what the dependencies depend on;
  // nodes not registered yet have no edges of their own.
  RegistrationSet visited;
  TVQ::Deque<IComponentRegistration*> queue;
  // The visited set is shared by all starting points, so a part of the graph below several
  // dependencies is walked once. The inner loop drains the queue before the next dependency
  // starts.
  for (IComponentRegistration* dependency : dependencies) {
    if (!visited.insert(dependency).inserted) continue;
    queue.pushBack(dependency);
    while (!queue.empty()) {
      IComponentRegistration* current = queue.front();
      queue.popFront();
      // Example: A was registered with dependency B, which is still a placeholder. Registering B
      // with dependency A queues A, then A's dependency B, which equals the registration being
      // added, so the result is code 8.
      if (current->classId == registration->classId && same(current, registration))
        return {8, fmt::format("Component '{}' has a circular dependency.", registration->name())};
      if (const ComponentNode* node = findRegisteredNode(current)) {
        for (IComponentRegistration* next : node->dependencies)
          if (visited.insert(next).inserted) queue.pushBack(next);
      }
    }
  }
  return {9, {}};
}

// Removes one component that has no edges, instances or connected tree signals left. Components
// still joined by dependencies are refused here and go through deregisterClassId, which takes down
// whole trees.
ComponentResult ComponentManager::deregisterComponent(RegistrationHandle handle) {
  Lock lock(mutex_);
  IComponentRegistration* registration = lookupRegistration(handle);
  if (registration == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to deregister Component. {}",
             kRegistrationInvalidHandleText);
    return {0, kRegistrationInvalidHandleText};
  }
  ComponentResult result = validateDeregistration(registration);
  if (result.code != 6) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to deregister Component '{}'. {}",
             registration->name(), result.message);
    return result;
  }
  // The registration is destroyed below: no keyUsers set may keep it, or a
  // later deleteKey would hash and compare a freed object.
  removeFromKeyUsers(registration);
  // The node goes before the handle: nodes_ is keyed by this registration, which must still be
  // alive when its entry is looked up.
  eraseNode(registration);
  releaseRegistrationHandle(registration);
  return {6, {}};
}

// Visits every key's user set, since the registration may be in several. Sets left empty are
// dropped with their key; erase returns the next position, so the loop advances only when nothing
// was erased.
void ComponentManager::removeFromKeyUsers(IComponentRegistration* registration) {
  for (auto it = keyUsers_.begin(); it != keyUsers_.end();) {
    it->value.erase(registration);
    if (it->value.empty())
      it = keyUsers_.erase(it);
    else
      ++it;
  }
}

// Returns null for an unknown class and adds no entry. The shared pointer is returned by value, so
// the callbacks outlive the removal of the class's entry for as long as the caller holds it.
SharedTypeCallbacks ComponentManager::findCallbacks(ClassId classId) const {
  auto found = callbacks_.find(classId);
  return found != callbacks_.end() ? found->value : nullptr;
}

// Indexing inserts a null entry for a new class, which is filled at once so that callers never
// receive null.
SharedTypeCallbacks ComponentManager::getOrCreateCallbacks(ClassId classId) {
  SharedTypeCallbacks& shared = callbacks_[classId];
  if (shared == nullptr) shared = std::make_shared<ComponentTypeCallbacks>();
  return shared;
}

ComponentResult ComponentManager::validateDeregistration(
    IComponentRegistration* registration) const {
  const ComponentNode* node = findNode(registration);
  // A handle that was obtained but never registered or named as a dependency has no node; it can
  // be released straight away.
  if (node == nullptr) return {6, {}};
  const std::string name = registration->name();
  if (node->created) return {1, fmt::format("Component '{}' has already been created.", name)};
  // If A depends on B, B is refused here with one dependent and A is refused below with one
  // dependency, so neither end of an edge can disappear alone.
  if (!node->dependents.empty())
    return {2, fmt::format("Component '{}' has {} dependents.", name, node->dependents.size())};
  if (!node->dependencies.empty())
    return {3, fmt::format("Component '{}' has {} dependencies.", name, node->dependencies.size())};
  // Signal entries may remain as long as no slot is connected. If both signals have slots, the
  // created one is reported.
  for (const auto& entry : node->treeSignals) {
    if (entry.value == nullptr) continue;
    if (!entry.value->treeCreated.empty())
      return {4, registrationOpenConnectionText(*registration, entry.key, true)};
    if (!entry.value->treeAboutToBeDeleted.empty())
      return {5, registrationOpenConnectionText(*registration, entry.key, false)};
  }
  return {6, {}};
}

// Removes a key once no registered component and no child key uses it. The table entries that
// refer to it are cleared first and its handle is released last.
ComponentResult ComponentManager::deleteKey(ComponentKeyHandle handle) {
  Lock lock(mutex_);
  IComponentCreationKey* key = lookupKey(handle);
  if (key == nullptr) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to delete Component Key. {}",
             kRegistrationInvalidKeyText);
    return {0, kRegistrationInvalidKeyText};
  }
  ComponentResult result = validateKeyDeletion(key);
  if (result.code != 5) {
    FLOG_FMT(FLog::ComponentManager, FLog::LogSeverity::Warning,
             "[FLog::ComponentManager] Failed to delete Component Key '{}'. {}",
             getFullKeyText(*key), result.message);
    return result;
  }
  auto users = keyUsers_.find(key);
  if (users != keyUsers_.end()) {
    // Listener-only nodes lose their signals under the key too: none may
    // keep a pointer to the key destroyed below.
    for (IComponentRegistration* registration : users->value)
      if (ComponentNode* node = findNode(registration)) node->treeSignals.erase(key);
    keyUsers_.erase(users);
  }
  releaseKeyHandle(key);
  return {5, {}};
}

// Checks the registrations recorded as users of the key, then its children. A child key therefore
// gives code 2 only when no user has already given 1, 3 or 4.
ComponentResult ComponentManager::validateKeyDeletion(IComponentCreationKey* key) const {
  auto users = keyUsers_.find(key);
  if (users != keyUsers_.end()) {
    for (IComponentRegistration* registration : users->value) {
      const ComponentNode* node = findRegisteredNode(registration);
      // Nodes that are not registered do not block the deletion; deleteKey drops their signals
      // under this key instead.
      if (node == nullptr) continue;
      if (node->created && node->createdKeys.contains(key))
        return {1, fmt::format("Component key '{}' is still being referenced by component '{}'.",
                               getFullKeyText(*key), registration->name())};
      auto signals = node->treeSignals.find(key);
      if (signals != node->treeSignals.end() && signals->value != nullptr) {
        if (!signals->value->treeCreated.empty())
          return {3, registrationOpenConnectionText(*registration, key, true)};
        if (!signals->value->treeAboutToBeDeleted.empty())
          return {4, registrationOpenConnectionText(*registration, key, false)};
      }
    }
  }
  // Child keys point to their parent, so they must leave this list first: a Doc key with a Tab
  // child is refused until the Tab key is deleted and taken out of it. The message names the first
  // child only.
  if (!key->children.empty())
    return {2, fmt::format("Component key '{}' is still being referenced by its child keys: '{}'.",
                           getFullKeyText(*key),
                           key->children.front() != nullptr ? key->children.front()->text()
                                                            : std::string())};
  return {5, {}};
}

}  // namespace ZVT::Component
