#include "crashhandler/shared_memory_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ZVT::Vantry {
namespace {

// Owned through either base, the provider is destroyed whole: the sanitizer
// build reports a mismatched or partial delete, and its text member leaks
// otherwise.
TEST(SharedMemoryProvider, DeletesThroughEitherBase) {
  const std::string longName(200, 'n');

  auto provider = std::make_unique<SharedMemoryProvider>();
  EXPECT_TRUE(provider->name.empty());
  EXPECT_TRUE(provider->sharedMemoryName.empty());
  provider->sharedMemoryName = longName;
  std::unique_ptr<ISharedMemoryProvider> asProvider(provider.release());
  asProvider.reset();

  auto component = std::make_unique<SharedMemoryProvider>();
  component->sharedMemoryName = longName;
  component->name = "SharedMemoryProvider";
  std::unique_ptr<Component::IComponent> asComponent(component.release());
  EXPECT_EQ(asComponent->name, "SharedMemoryProvider");
  asComponent.reset();
}

}  // namespace
}  // namespace ZVT::Vantry
