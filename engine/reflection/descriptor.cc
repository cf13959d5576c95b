/*
 * Builds descriptors around an interned name that is never null, so accessors can dereference it
 * unchecked. Of the attributes record, only the word and the first byte are kept.
 */
#include "engine/reflection/descriptor.h"

#include "base/runtime/string_slice.h"
#include "engine/reflection/name.h"

namespace ZVT::Reflection {

Descriptor::Descriptor(const char* name, const Attributes& attributes, uint32_t id,
                       uint32_t secondaryId)
    : Descriptor(&Name::declare(name), attributes, id, secondaryId) {}

Descriptor::Descriptor(const Name* name, const Attributes& attributes, uint32_t id,
                       uint32_t secondaryId)
    : name_(name ? name : &Name::getNullName()),
      attributeWord_(attributes.attributeWord),
      attributeByte_(attributes.attributeByte),
      id_(id),
      secondaryId_(secondaryId) {}

Descriptor::~Descriptor() = default;

const char* Descriptor::getNameText() const { return name_->c_str(); }

bool Descriptor::lessByName(const Descriptor& a, const Descriptor& b) {
  // One interned name needs no text comparison, and false for equals is what sorting requires.
  if (a.name_ == b.name_) return false;
  return a.name_->toString().compare(b.name_->toString()) < 0;
}

}  // namespace ZVT::Reflection
