// ZVT::Vantry::SharedMemoryProvider: the component through which Vantry
// processes reach the shared memory they have in common. The crash handler
// defines the class but neither registers nor creates it; its operations
// come with the component registry's users.
#pragma once

#include <string>

#include "base/runtime/component.h"

namespace ZVT::Vantry {

class ISharedMemoryProvider {
 public:
  ISharedMemoryProvider() = default;
  virtual ~ISharedMemoryProvider();
  ISharedMemoryProvider(const ISharedMemoryProvider&) = delete;
  ISharedMemoryProvider& operator=(const ISharedMemoryProvider&) = delete;
};

class SharedMemoryProvider : public ISharedMemoryProvider, public Component::IComponent {
 public:
  SharedMemoryProvider() = default;
  ~SharedMemoryProvider() override;

  // The name of the shared-memory object it provides.
  std::string sharedMemoryName;
};

}  // namespace ZVT::Vantry
