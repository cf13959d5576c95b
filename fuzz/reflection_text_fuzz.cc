// Outside texts through the reflection layer's readers: a property text held
// in a variant and converted to every value type, an element or attribute
// text read by every getter of the XML value pair, and a face name through
// the NormalId parsers. Whatever parses must write back: the text form of
// the value read again gives the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/data/string_converters.h"
#include "engine/math/cframe.h"
#include "engine/math/color.h"
#include "engine/math/normal_id.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"
#include "engine/reflection/engine_types.h"
#include "engine/reflection/name.h"
#include "engine/reflection/normal_id.h"
#include "engine/reflection/value_property.h"
#include "engine/reflection/variant.h"
#include "engine/reflection/xml_element.h"

namespace {

using namespace ZVT;
using namespace ZVT::Reflection;

bool reflectionFuzzFinite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Converts a variant holding `text` to T. On success the variant must hold
// a T, and the T's own text must convert back to the same value.
template <class T>
void reflectionFuzzConvert(const std::string& text, bool (*finite)(const T&)) {
  Variant variant{std::string(text)};
  const T* value = nullptr;
  try {
    value = variant.convert<T>();
  } catch (const std::runtime_error&) {
    // A text that does not parse leaves the text in place.
    if (variant.get<std::string>() == nullptr || *variant.get<std::string>() != text)
      __builtin_trap();
    return;
  }
  if (value == nullptr || &variant.getType() != &TType<T>::singleton()) __builtin_trap();
  if (variant.convert<T>() != value) __builtin_trap();
  if (!finite(*value)) return;
  Variant back{variant.toString()};
  const T* again = nullptr;
  try {
    again = back.convert<T>();
  } catch (const std::runtime_error&) {
    __builtin_trap();
  }
  if (!(*again == *value)) __builtin_trap();
}

// Reads a text pair with one getter; on success the pair holds the value
// and its text reads back to the same value.
template <class T>
void reflectionFuzzGetter(const std::string& text, bool (XmlNameValuePair::*getter)(T&),
                          bool roundTrips) {
  XmlNameValuePair pair(&Name::getNullName());
  pair.setString(text);
  T value{};
  if (!(pair.*getter)(value)) {
    std::string left;
    if (!pair.getString(left) || left != text) __builtin_trap();
    return;
  }
  T again{};
  if (!(pair.*getter)(again)) __builtin_trap();
  if (!roundTrips) return;
  XmlReferentTable referents;
  XmlNameValuePair back(&Name::getNullName());
  back.setString(pair.toString(referents));
  T reread{};
  if (!(back.*getter)(reread) || !(reread == value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  reflectionFuzzConvert<Vector3>(text,
                                 [](const Vector3& v) { return reflectionFuzzFinite(&v.x, 3); });
  reflectionFuzzConvert<Vector2>(text,
                                 [](const Vector2& v) { return reflectionFuzzFinite(&v.x, 2); });
  reflectionFuzzConvert<Vector2int16>(text, [](const Vector2int16&) { return true; });
  reflectionFuzzConvert<Vector3int16>(text, [](const Vector3int16&) { return true; });
  reflectionFuzzConvert<Rect2D>(text, [](const Rect2D& r) {
    return reflectionFuzzFinite(&r.min.x, 2) && reflectionFuzzFinite(&r.max.x, 2);
  });
  reflectionFuzzConvert<Color3uint8>(text, [](const Color3uint8&) { return true; });
  reflectionFuzzConvert<Ray>(text, [](const Ray& r) {
    return reflectionFuzzFinite(&r.origin.x, 3) && reflectionFuzzFinite(&r.direction.x, 3);
  });
  // "%g" keeps six digits: a colour's text is a fixed point after one round,
  // not the same bits, so that is what is checked.
  reflectionFuzzConvert<Color3>(text, [](const Color3&) { return false; });
  {
    Variant colour{std::string(text)};
    const Color3* value = nullptr;
    try {
      value = colour.convert<Color3>();
    } catch (const std::runtime_error&) {
    }
    if (value != nullptr && value->isFinite()) {
      const std::string once = colour.toString();
      Variant back{once};
      if (back.convert<Color3>() == nullptr || back.toString() != once) __builtin_trap();
    }
  }
  {
    // A frame is only ever read as it is held, never from text.
    Variant variant{std::string(text)};
    try {
      (void)variant.convert<CoordinateFrame>();
      __builtin_trap();
    } catch (const std::runtime_error&) {
    }
  }

  reflectionFuzzGetter<bool>(text, &XmlNameValuePair::getBool, true);
  reflectionFuzzGetter<int32_t>(text, &XmlNameValuePair::getInt, true);
  reflectionFuzzGetter<uint32_t>(text, &XmlNameValuePair::getUnsigned, true);
  reflectionFuzzGetter<int64_t>(text, &XmlNameValuePair::getInt64, true);
  // NaN never equals itself; the float's nine digits and the double's
  // twenty read back exactly otherwise.
  {
    XmlNameValuePair probe(&Name::getNullName());
    probe.setString(text);
    float f = 0;
    double d = 0;
    const bool nan = (probe.getFloat(f) && std::isnan(f));
    XmlNameValuePair probeDouble(&Name::getNullName());
    probeDouble.setString(text);
    const bool nanDouble = (probeDouble.getDouble(d) && std::isnan(d));
    reflectionFuzzGetter<float>(text, &XmlNameValuePair::getFloat, !nan);
    reflectionFuzzGetter<double>(text, &XmlNameValuePair::getDouble, !nanDouble);
  }
  reflectionFuzzGetter<ContentId>(text, &XmlNameValuePair::getContentId, true);
  {
    // A name is compared, never interned: interning every input would grow
    // the process-wide table without bound.
    XmlNameValuePair pair(&Name::getNullName());
    pair.setString(text);
    const Name& existing = Name::lookup(text.c_str(), text.size());
    const StringSlice existingText = existing.toString();
    if (pair.equalsName(existing) !=
        (std::string_view(existingText.data(), existingText.size()) == text))
      __builtin_trap();
    uint8_t byte = 0;
    if (pair.getByte(byte)) __builtin_trap();
  }

  NormalId face = NormalId::Right;
  if (parseNormalId(text, face)) {
    const EnumDescriptor& normalIds = EnumDesc<NormalId>::instance();
    const std::string name = normalIds.getItemText(static_cast<int32_t>(face));
    if (name.empty()) __builtin_trap();
    NormalId again = NormalId::Right;
    if (!parseNormalId(name, again) || again != face) __builtin_trap();
  }
  {
    const EnumDescriptor& normalIds = EnumDesc<NormalId>::instance();
    int32_t value = -1;
    if (normalIds.tryParse(text.c_str(), value)) {
      const std::string name = normalIds.getItemText(value);
      int32_t again = -1;
      if (name.empty() || !normalIds.tryParse(name.c_str(), again) || again != value)
        __builtin_trap();
    }
  }
  return 0;
}
