/*
 * Backs `Variant` with its void default, its two throw helpers and one text parser per convertible
 * type. `convertHeld` calls a parser only when a std::string is held and another type is asked
 * for; a false result ends in `throwUnableToCast`.
 */
#include "engine/reflection/variant.h"

#include "base/data/string_converters.h"
#include "base/flags/format.h"
#include "engine/math/color.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"

namespace ZVT::Reflection {

// `type_` is never null, so `getType` and `toString` dereference it unchecked.
Variant::Variant() : type_(&TType<void>::singleton()) {}

void Variant::throwCastFailed() { throwRuntimeError("Variant cast failed"); }

void Variant::throwUnableToCast(const Type& from, const Type& to) {
  throwRuntimeError("Unable to cast %s to %s", from.getNameText(), to.getNameText());
}

namespace {
// `out` is the caller's local, so a half-read value never reaches the variant.
template <typename T>
bool parseByConverter(const std::string& text, T& out) {
  return StringConverter<T>::fromString(StringSlice(text), out);
}
}  // namespace

bool VariantTextParser<Vector3>::parse(const std::string& text, Vector3& out) {
  return parseByConverter(text, out);
}
bool VariantTextParser<Vector2>::parse(const std::string& text, Vector2& out) {
  return parseByConverter(text, out);
}
bool VariantTextParser<Vector2int16>::parse(const std::string& text, Vector2int16& out) {
  return parseByConverter(text, out);
}
bool VariantTextParser<Vector3int16>::parse(const std::string& text, Vector3int16& out) {
  return parseByConverter(text, out);
}
// Corner order is free: "2, 3, 0, 1" gives the rectangle from (0, 1) to (2, 3).
bool VariantTextParser<Rect2D>::parse(const std::string& text, Rect2D& out) {
  return parseByConverter(text, out);
}
bool VariantTextParser<Color3>::parse(const std::string& text, Color3& out) {
  return parseByConverter(text, out);
}
bool VariantTextParser<Color3uint8>::parse(const std::string& text, Color3uint8& out) {
  return parseByConverter(text, out);
}
// Ray has its own reader, taking text such as "{0, 1, 2}, {0, 0, -1}".
bool VariantTextParser<Ray>::parse(const std::string& text, Ray& out) {
  return Ray::fromString(StringSlice(text), out);
}

}  // namespace ZVT::Reflection
