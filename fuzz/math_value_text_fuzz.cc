// Outside value texts (property values, element texts) through every parser
// of the math value types: the vectors, the rectangle, both colours, the hex
// colour and the ray. A text that parses to finite components must print
// back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/math/color.h"
#include "engine/math/numeric.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"

namespace {

template <class T>
void expectValueRoundTrip(const T& value) {
  T back{};
  if (!ZVT::StringConverter<T>::fromString(ZVT::StringConverter<T>::toString(value), back))
    __builtin_trap();
  if (!(back == value)) __builtin_trap();
}

template <class T>
void parseValue(ZVT::StringSlice text, bool finite(const T&)) {
  T value{};
  if (ZVT::StringConverter<T>::fromString(text, value) && finite(value)) {
    expectValueRoundTrip(value);
  }
}

bool finiteFloats(const float* values, size_t count) { return ZVT::isFinite(values, count); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view view(reinterpret_cast<const char*>(data), size);
  const ZVT::StringSlice text(view);
  using namespace ZVT;

  parseValue<Vector2>(text, [](const Vector2& v) { return finiteFloats(&v.x, 2); });
  parseValue<Vector3>(text, [](const Vector3& v) { return finiteFloats(&v.x, 3); });
  parseValue<Rect2D>(
      text, [](const Rect2D& r) { return finiteFloats(&r.min.x, 2) && finiteFloats(&r.max.x, 2); });
  parseValue<Vector2int16>(text, [](const Vector2int16&) { return true; });
  parseValue<Vector3int16>(text, [](const Vector3int16&) { return true; });
  parseValue<Color3uint8>(text, [](const Color3uint8&) { return true; });

  // "%g" keeps six digits: the colour's text is a fixed point after one
  // round rather than the same bits.
  Color3 colour;
  if (StringConverter<Color3>::fromString(text, colour) && colour.isFinite()) {
    const std::string once = StringConverter<Color3>::toString(colour);
    Color3 back;
    if (!StringConverter<Color3>::fromString(once, back)) __builtin_trap();
    if (StringConverter<Color3>::toString(back) != once) __builtin_trap();
  }

  if (const std::optional<Color3> hex = Color3::fromHex(view)) {
    const std::optional<std::string> digits = hex->toHexChecked();
    if (!digits) __builtin_trap();
    const std::optional<Color3> again = Color3::fromHex(std::string_view(*digits));
    if (!again || !(*again == *hex)) __builtin_trap();
  }

  Ray ray;
  if (Ray::fromString(text, ray) && finiteFloats(&ray.origin.x, 3) &&
      finiteFloats(&ray.direction.x, 3)) {
    Ray back;
    if (!Ray::fromString(ray.toString(), back) || !(back == ray)) __builtin_trap();
  }
  return 0;
}
