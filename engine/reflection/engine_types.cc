/*
 * Defines the destructors out of line and gives empty shared strings one static text to return.
 */
#include "engine/reflection/engine_types.h"

namespace ZVT {

namespace Reflection {
DescribedBase::~DescribedBase() = default;
}  // namespace Reflection

Instance::~Instance() = default;
Object::~Object() = default;

const std::string& SharedString::data() const {
  static const std::string kEmpty;
  return data_ ? *data_ : kEmpty;
}

}  // namespace ZVT
