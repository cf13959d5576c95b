// The enum descriptor of ZVT::NormalId (engine/math/normal_id.h, the six
// faces of a box): items "Right" 0, "Top" 1, "Back" 2, "Left" 3, "Bottom" 4,
// "Front" 5, a dense enum without aliases.
#pragma once

#include <array>

#include "engine/math/normal_id.h"
#include "engine/reflection/enum_descriptor.h"

namespace ZVT {
namespace Reflection {

template <>
class EnumDesc<NormalId> final : public FixedEnumDescriptor {
 public:
  // The process's descriptor of NormalId, made on first use (the crash
  // handler makes it at start-up) and destroyed at exit.
  static const EnumDesc& instance();

  // A descriptor of its own, registered beside the process's one while it
  // lives (tests build them).
  EnumDesc();
  ~EnumDesc() override;

  // The variant value operations of the face enum itself: a NormalId is
  // copied as it is and owns nothing to destroy.
  static void copyValue(void* destination, const void* source);
  static void destroyValue(void*) {}

 private:
  std::array<Item, 6> items_;
};

}  // namespace Reflection
}  // namespace ZVT
