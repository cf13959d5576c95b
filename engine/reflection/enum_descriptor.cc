#include "engine/reflection/enum_descriptor.h"

#include <algorithm>

#include "base/runtime/tvq_lock.h"

namespace ZVT::Reflection {
namespace {

// Descriptors are static objects constructed and destroyed at static
// initialisation and exit, in any order across units: the list itself is
// made on first use and never destroyed, so it outlives every one of them.
struct Registry {
  TVQ::Mutex mutex{"EnumDescriptorGuard"};
  std::vector<const EnumDescriptor*> descriptors;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

EnumDescriptor::EnumDescriptor(const char* name) : name_(name ? name : "") {
  Registry& r = registry();
  TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
  r.descriptors.push_back(this);
}

EnumDescriptor::~EnumDescriptor() {
  Registry& r = registry();
  TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
  auto it = std::find(r.descriptors.begin(), r.descriptors.end(), this);
  if (it != r.descriptors.end()) r.descriptors.erase(it);
}

const EnumItem* EnumDescriptor::itemByName(StringSlice name) const {
  for (size_t i = 0; i < count_; ++i)
    if (StringSlice(items_[i].name) == name) return &items_[i];
  return nullptr;
}

const EnumItem* EnumDescriptor::itemByValue(int64_t value) const {
  for (size_t i = 0; i < count_; ++i)
    if (items_[i].value == value) return &items_[i];
  return nullptr;
}

const EnumDescriptor* EnumDescriptor::find(StringSlice name) {
  Registry& r = registry();
  TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
  for (const EnumDescriptor* d : r.descriptors)
    if (StringSlice(d->name_) == name) return d;
  return nullptr;
}

std::vector<const EnumDescriptor*> EnumDescriptor::all() {
  Registry& r = registry();
  TVQ::UniqueLock<TVQ::Mutex> lock(r.mutex);
  return r.descriptors;
}

}  // namespace ZVT::Reflection
