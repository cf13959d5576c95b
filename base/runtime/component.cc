#include "base/runtime/component.h"

namespace ZVT::Component {

// Out of line, so that the vtable has one home.
IComponent::~IComponent() = default;

}  // namespace ZVT::Component
