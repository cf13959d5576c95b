/*
 * Builds the descriptor of NormalId from a single array of face names, which feeds both the items
 * and the compile-time name table, so the two agree in text and order. The constructor makes the
 * items first and then hands both to the base class.
 */
#include "engine/reflection/normal_id.h"

namespace ZVT::Reflection {
namespace {

// The face names in item order (item i has value i), and the name table
// prepared from them at compile time.
constexpr std::array<const char*, 6> kNormalIdNames = {"Right", "Top",    "Back",
                                                       "Left",  "Bottom", "Front"};
constexpr auto kNormalIdNameTable = makeNameTable(kNormalIdNames);

}  // namespace

const EnumDesc<NormalId>& EnumDesc<NormalId>::instance() {
  static const EnumDesc descriptor;
  return descriptor;
}

// items_ is a member of this class and so is built after the base; the items can therefore be
// handed over only in the body, not through the base's constructor.
EnumDesc<NormalId>::EnumDesc()
    : FixedEnumDescriptor("NormalId", Attributes{}),
      items_{Item(kNormalIdNames[0], 0, 0, static_cast<int32_t>(NormalId::Right), this),
             Item(kNormalIdNames[1], 0, 0, static_cast<int32_t>(NormalId::Top), this),
             Item(kNormalIdNames[2], 0, 0, static_cast<int32_t>(NormalId::Back), this),
             Item(kNormalIdNames[3], 0, 0, static_cast<int32_t>(NormalId::Left), this),
             Item(kNormalIdNames[4], 0, 0, static_cast<int32_t>(NormalId::Bottom), this),
             Item(kNormalIdNames[5], 0, 0, static_cast<int32_t>(NormalId::Front), this)} {
  setItems(items_.data(), items_.size());
  setNameTable(kNormalIdNameTable.data(), kNormalIdNameTable.size());
}

EnumDesc<NormalId>::~EnumDesc() = default;

void EnumDesc<NormalId>::copyValue(void* destination, const void* source) {
  *static_cast<NormalId*>(destination) = *static_cast<const NormalId*>(source);
}

}  // namespace ZVT::Reflection
