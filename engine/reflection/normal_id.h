// The enum descriptor of ZVT::NormalId (engine/math/normal_id.h, the six
// faces of a box).
#pragma once

#include "engine/reflection/enum_descriptor.h"
#include "engine/math/normal_id.h"

namespace ZVT {
namespace Reflection {

// Items "Right" 0, "Top" 1, "Back" 2, "Left" 3, "Bottom" 4, "Front" 5. A
// program defines one static instance in the unit that needs it.
template <>
class EnumDesc<NormalId> : public EnumDescriptor {
 public:
  EnumDesc();

  // The variant value operations: a NormalId is copied as it is and owns
  // nothing to destroy.
  static void copyValue(void* destination, const void* source);
  static void destroyValue(void*) {}
};

}  // namespace Reflection
}  // namespace ZVT
