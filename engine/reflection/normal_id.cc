#include "engine/reflection/normal_id.h"

#include <iterator>

namespace ZVT::Reflection {
namespace {

constexpr EnumItem kNormalIdItems[] = {
    {"Right", static_cast<int>(NormalId::Right)},   {"Top", static_cast<int>(NormalId::Top)},
    {"Back", static_cast<int>(NormalId::Back)},     {"Left", static_cast<int>(NormalId::Left)},
    {"Bottom", static_cast<int>(NormalId::Bottom)}, {"Front", static_cast<int>(NormalId::Front)},
};

}  // namespace

EnumDesc<NormalId>::EnumDesc() : EnumDescriptor("NormalId") {
  setItems(kNormalIdItems, std::size(kNormalIdItems));
}

void EnumDesc<NormalId>::copyValue(void* destination, const void* source) {
  *static_cast<NormalId*>(destination) = *static_cast<const NormalId*>(source);
}

}  // namespace ZVT::Reflection
