// ZVT::Reflection::Variant: one value of any reflected type together with
// the type object (type.h) that says what it is. `convert<T>` also takes a
// variant that holds text: the text is parsed with T's parser and the
// variant then holds the parsed T, so later reads find it directly.
//
// A variant is not synchronised: one thread uses it at a time.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "engine/reflection/type.h"
#include "engine/reflection/variant_storage.h"

namespace ZVT::Reflection {

// The parser of a held text for each member of the conversion family; the
// types without one (CoordinateFrame among them) are only read as they are
// held. Each gives `static bool parse(const std::string&, T&)`, true when
// the whole text was read.
template <typename T>
struct VariantTextParser;

#define ZVT_REFLECTION_TEXT_PARSER(T)                   \
  template <>                                           \
  struct VariantTextParser<T> {                         \
    static bool parse(const std::string& text, T& out); \
  }
ZVT_REFLECTION_TEXT_PARSER(Vector3);
ZVT_REFLECTION_TEXT_PARSER(Vector2);
ZVT_REFLECTION_TEXT_PARSER(Vector2int16);
ZVT_REFLECTION_TEXT_PARSER(Vector3int16);
ZVT_REFLECTION_TEXT_PARSER(Rect2D);
ZVT_REFLECTION_TEXT_PARSER(Color3);
ZVT_REFLECTION_TEXT_PARSER(Color3uint8);
ZVT_REFLECTION_TEXT_PARSER(Ray);
#undef ZVT_REFLECTION_TEXT_PARSER

template <typename T>
concept HasVariantTextParser = requires(const std::string& text, T& out) {
  { VariantTextParser<T>::parse(text, out) } -> std::same_as<bool>;
};

class Variant {
 public:
  using Storage = VariantStorage;
  using StorageOps = VariantStorageOps;

  // Holds nothing: the void type ("null") and an empty storage.
  Variant();
  // Holds `value` as its type's singleton says.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Variant>) explicit Variant(T&& value)
      : type_(&TType<std::remove_cvref_t<T>>::singleton()) {
    storage_.assign(std::forward<T>(value));
  }
  // A text literal is held as a std::string.
  explicit Variant(const char* text) : Variant(std::string(text ? text : "")) {}

  Variant(const Variant&) = default;
  Variant(Variant&&) noexcept = default;
  Variant& operator=(const Variant&) = default;
  Variant& operator=(Variant&&) noexcept = default;

  const Type& getType() const { return *type_; }
  // Enum descriptors retag a variant whose storage they have filled.
  void setType(const Type& type) { type_ = &type; }
  Storage& getStorage() { return storage_; }
  const Storage& getStorage() const { return storage_; }
  bool isVoid() const { return type_ == &TType<void>::singleton(); }

  // Replaces the value and the type.
  template <typename T>
  void set(T&& value) {
    using Value = std::remove_cvref_t<T>;
    storage_.assign(std::forward<T>(value));
    type_ = &TType<Value>::singleton();
  }

  // The held T: "Variant cast failed" (a std::runtime_error) when the type
  // is not T's singleton; null when the storage holds no T.
  template <typename T>
  T* get() {
    if (type_ != &TType<T>::singleton()) throwCastFailed();
    return storage_.as<T>();
  }
  template <typename T>
  const T* get() const {
    return const_cast<Variant*>(this)->get<T>();
  }

  // The held value as T, converting a held text first (the variant then
  // holds the T); "Unable to cast <held type> to <T>" (a
  // std::runtime_error) when the value is of another type, the text does not
  // parse, or nothing is held. A failed conversion leaves the variant as it
  // was. The const form converts too: the fields are mutable for it.
  template <typename T>
  T* convert() {
    return convertHeld<T>();
  }
  template <typename T>
  const T* convert() const {
    return convertHeld<T>();
  }

  // The type's text of the held value.
  std::string toString() const { return type_->valueToString(storage_); }

  [[noreturn]] static void throwCastFailed();
  [[noreturn]] static void throwUnableToCast(const Type& from, const Type& to);

 private:
  template <typename T>
  T* convertHeld() const {
    const Type* target = &TType<T>::singleton();
    if (type_ == target) {
      if (T* held = storage_.as<T>()) return held;
    } else if constexpr (HasVariantTextParser<T>) {
      if (type_ == &TType<std::string>::singleton()) {
        if (const std::string* text = storage_.as<std::string>()) {
          T parsed{};
          if (VariantTextParser<T>::parse(*text, parsed)) {
            storage_.assign(std::move(parsed));
            type_ = target;
            return storage_.as<T>();
          }
        }
      }
    }
    throwUnableToCast(*type_, *target);
  }

  mutable const Type* type_;
  mutable Storage storage_;
};

}  // namespace ZVT::Reflection
