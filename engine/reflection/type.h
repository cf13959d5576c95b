// ZVT::Reflection::Type: the reflection layer's description of one kind of
// value (a number, a text, a vector, a reference to an object, an enum).
// Types are compared by identity: for each value type T there is exactly one
// `TType<T>` object, made on first use, and a variant records the type of
// what it holds. Enum descriptors and the property type are types too.
//
// Every constructed type enters a process-wide list of all types, in
// construction order, and leaves it when it is destroyed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/reflection/dense_hash_map.h"
#include "engine/reflection/descriptor.h"
#include "engine/reflection/engine_types.h"
#include "engine/reflection/variant_storage.h"

namespace ZVT {
struct Vector2;
struct Vector3;
struct Vector2int16;
struct Vector3int16;
struct Rect2D;
struct Color3;
struct Color3uint8;
struct Ray;
struct CoordinateFrame;
class Random;
}  // namespace ZVT

namespace ZVT::Reflection {

enum class TypeKind : int32_t {
#define ZVT_TYPE_KIND(name) name,
#include "engine/reflection/type_kinds.inc"
#undef ZVT_TYPE_KIND
};
static_assert(static_cast<int>(TypeKind::Max) == 105);

// The kind's name; the empty text for a kind above 105.
const char* getTypeKindName(uint32_t kind);
inline const char* getTypeKindName(TypeKind kind) {
  return getTypeKindName(static_cast<uint32_t>(kind));
}

class Type : public Descriptor {
 public:
  // The tag is the name itself; the texts are interned, name first.
  Type(const char* name, TypeKind kind, bool isArithmetic, bool isFloatingPoint, bool isEnum,
       bool fifthFlag, const Attributes& attributes);
  // A tag of its own ("Content" for ContentId, "token" for enums).
  Type(const char* name, const char* tag, TypeKind kind, bool isArithmetic, bool isFloatingPoint,
       bool isEnum, bool fifthFlag, const Attributes& attributes);
  // Already interned name and tag; the only form that sets the fourth flag.
  Type(const Name* name, const Name* tag, TypeKind kind, bool isArithmetic, bool isFloatingPoint,
       bool isEnum, bool fourthFlag, bool fifthFlag, const Attributes& attributes);
  // Leaves the list of all types.
  ~Type() override;

  // The text of a value of this type held in a variant's storage. The base
  // gives the type's name and ignores the value.
  virtual std::string valueToString(const VariantStorage& storage) const;

  const Name& getTag() const { return *tag_; }
  TypeKind getKind() const { return kind_; }
  const char* getKindName() const { return getTypeKindName(kind_); }
  bool isFloatingPoint() const { return isFloatingPoint_; }
  bool isArithmetic() const { return isArithmetic_; }
  bool isEnum() const { return isEnum_; }
  // Carried for callers that give them; no type of this engine sets them.
  bool getFourthFlag() const { return fourthFlag_; }
  bool getFifthFlag() const { return fifthFlag_; }

  // A snapshot of every live type, in the order in which their
  // construction finished; empty before the first. Types may be made on
  // any thread (singletons on first use), so the list is guarded.
  static std::vector<const Type*> getAllTypes();

 private:
  void registerType();

  const Name* tag_;
  TypeKind kind_;
  bool isFloatingPoint_;
  bool isArithmetic_;
  bool isEnum_;
  bool fourthFlag_;
  bool fifthFlag_;
};

// "Type::" and the type's name.
std::ostream& operator<<(std::ostream& out, const Type& type);

enum class TTypeStringMode : int32_t { Default = 0 };

// What the singleton of a value type is: specialised below for every value
// type a variant holds. Each gives `kName`, `kTag` (null: the name),
// `kKind`, `kArithmetic`, `kFloatingPoint` and `text` (the value's text; a
// null storage is never passed).
template <typename T>
struct TypeTraits;

// The one type object of T, made on first use under the static
// initialisation guard and destroyed at exit.
template <typename T, TTypeStringMode Mode = TTypeStringMode::Default>
class TType final : public Type {
 public:
  static const TType& singleton() {
    static const TType instance;
    return instance;
  }

  std::string valueToString(const VariantStorage& storage) const override {
    return TypeTraits<T>::text(*this, storage);
  }

 private:
  TType()
      : Type(TypeTraits<T>::kName, TypeTraits<T>::kTag ? TypeTraits<T>::kTag : TypeTraits<T>::kName,
             TypeTraits<T>::kKind, TypeTraits<T>::kArithmetic, TypeTraits<T>::kFloatingPoint,
             /*isEnum=*/false, /*fifthFlag=*/false, Attributes{}) {}
};

// The shared-pointer handle of an instance list.
using InstanceList = std::shared_ptr<const std::vector<std::shared_ptr<Instance>>>;

#define ZVT_REFLECTION_TYPE_TRAITS(T, name, tag, kind, arithmetic, floating)  \
  template <>                                                                 \
  struct TypeTraits<T> {                                                      \
    static constexpr const char* kName = name;                                \
    static constexpr const char* kTag = tag;                                  \
    static constexpr TypeKind kKind = TypeKind::kind;                         \
    static constexpr bool kArithmetic = arithmetic;                           \
    static constexpr bool kFloatingPoint = floating;                          \
    static std::string text(const Type& type, const VariantStorage& storage); \
  }

ZVT_REFLECTION_TYPE_TRAITS(void, "null", nullptr, Void, false, false);
ZVT_REFLECTION_TYPE_TRAITS(std::shared_ptr<DescribedBase>, "DescribedBase", nullptr, DescribedBase,
                           false, false);
ZVT_REFLECTION_TYPE_TRAITS(std::shared_ptr<Instance>, "Instance", nullptr, Instance, false, false);
ZVT_REFLECTION_TYPE_TRAITS(std::shared_ptr<Object>, "Object", nullptr, Object, false, false);
ZVT_REFLECTION_TYPE_TRAITS(InstanceList, "Instances", nullptr, Instances, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Lua::EventInstance, "EventInstance", nullptr, EventInstance, false,
                           false);
ZVT_REFLECTION_TYPE_TRAITS(bool, "bool", nullptr, Bool, true, false);
ZVT_REFLECTION_TYPE_TRAITS(float, "float", nullptr, Float, true, true);
ZVT_REFLECTION_TYPE_TRAITS(int, "int", nullptr, Int, true, false);
ZVT_REFLECTION_TYPE_TRAITS(long long, "int64", nullptr, Int64, true, false);
ZVT_REFLECTION_TYPE_TRAITS(double, "double", nullptr, Double, true, true);
ZVT_REFLECTION_TYPE_TRAITS(std::string, "string", nullptr, String, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Vector3, "Vector3", nullptr, Vector3, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Vector2, "Vector2", nullptr, Vector2, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Vector2int16, "Vector2int16", nullptr, Vector2Int16, false, false);
ZVT_REFLECTION_TYPE_TRAITS(SharedString, "SharedString", nullptr, SharedString, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Random, "Random", nullptr, Random, false, false);
ZVT_REFLECTION_TYPE_TRAITS(ScriptConnection, "Connection", nullptr, Connection, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Vector3int16, "Vector3int16", nullptr, Vector3Int16, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Rect2D, "Rect2D", nullptr, Rect2d, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Color3, "Color3", nullptr, Color3, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Color3uint8, "Color3uint8", nullptr, Color3uint8, false, false);
ZVT_REFLECTION_TYPE_TRAITS(Ray, "Ray", nullptr, Ray, false, false);
ZVT_REFLECTION_TYPE_TRAITS(SystemAddress, "SystemAddress", nullptr, SystemAddress, false, false);
ZVT_REFLECTION_TYPE_TRAITS(ContentId, "ContentId", "Content", ContentId, false, false);
ZVT_REFLECTION_TYPE_TRAITS(CoordinateFrame, "CoordinateFrame", nullptr, CoordinateFrame, false,
                           false);

// The process-wide map of named pointers: interned name to pointer, the null
// name its empty key.
using NamedPointerMap = DenseHashMap<const Name*, void*>;

// Stores `pointer` under the interned `name`, replacing an earlier pointer of
// that name. A null or empty name names nothing and is ignored (it is the
// map's empty key).
void registerNamedPointer(const char* name, void* pointer);
// The map; null until the first registration. Registrations take a lock; a
// reader of the map must not run alongside them.
const NamedPointerMap* getNamedPointers();
// The pointer registered under `name`; null when none is.
void* findNamedPointer(const Name& name);

}  // namespace ZVT::Reflection
