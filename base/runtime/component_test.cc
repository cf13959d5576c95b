/*
 * Checks that a component starts unnamed, keeps the name written to it, and runs its derived
 * destructor when deleted through IComponent.
 */
#include "base/runtime/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ZVT::Component {
namespace {

class Probe : public IComponent {
 public:
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }

 private:
  // Not owned; the flag must outlive the probe, whose destructor writes to it.
  bool* destroyed_;
};

TEST(Component, NameStartsEmptyAndDeleteThroughBaseRunsTheDerivedDestructor) {
  bool destroyed = false;
  std::unique_ptr<IComponent> component = std::make_unique<Probe>(&destroyed);
  EXPECT_TRUE(component->name.empty());
  component->name = "SharedMemoryProvider";
  EXPECT_EQ(component->name, "SharedMemoryProvider");
  component.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ZVT::Component
