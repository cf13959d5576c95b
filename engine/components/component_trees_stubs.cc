// Placeholder bodies of the tree and listing operations, so the library
// links until their implementation lands; every one refuses.
#include <string>

#include "engine/components/component_manager.h"

namespace ZVT::Component {

ComponentResult ComponentManager::createComponentTree(const ComponentHandle&) {
  return {0, "not available"};
}
ComponentResult ComponentManager::deleteComponentTree(const ComponentHandle&) {
  return {0, "not available"};
}
void ComponentManager::deregisterClassId(ClassId) {}
std::string ComponentManager::getComponentGraph() { return {}; }
std::string ComponentManager::getCreatedComponentGraph() { return {}; }
bool isRuntimeInjectorMigrationEnabled() { return false; }
bool registrationNameLess(const IComponentRegistration*, const IComponentRegistration*) {
  return false;
}
bool creationKeyTextLess(const IComponentCreationKey*, const IComponentCreationKey*) {
  return false;
}

}  // namespace ZVT::Component
