// ZVT::NormalId: the six faces of a box, by the axis their normal points
// along, and its enum descriptor.
#pragma once

#include "engine/enum_descriptor.h"

namespace ZVT {

enum class NormalId : int {
  Right = 0,
  Top = 1,
  Back = 2,
  Left = 3,
  Bottom = 4,
  Front = 5,
};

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
