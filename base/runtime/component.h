// ZVT::Component::IComponent: the base of every component instance that the
// component registry creates. The manager sets `name` to the registered name
// right after the create function returns; instances are owned and deleted
// through this base.
#pragma once

#include <string>

namespace ZVT::Component {

class IComponent {
 public:
  IComponent() = default;
  virtual ~IComponent();
  IComponent(const IComponent&) = delete;
  IComponent& operator=(const IComponent&) = delete;

  // The registered name; empty until the manager has created the instance.
  std::string name;
};

}  // namespace ZVT::Component
