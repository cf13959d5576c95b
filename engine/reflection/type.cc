/*
 * Keeps two process-wide registries and turns values into text. A Type adds itself to the list of
 * types at the end of its construction and removes itself when destroyed, and getAllTypes copies
 * that list. Named pointers live in a separate map, created by the first registration and guarded
 * by a mutex of its own. The TypeTraits text functions read a value out of a variant's storage and
 * format it through small shared helpers, or give a fixed text or the type's name where the value
 * itself is not shown.
 */
#include "engine/reflection/type.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#include "base/data/string_converters.h"
#include "base/runtime/random.h"
#include "base/runtime/tvq_lock.h"
#include "engine/math/cframe.h"
#include "engine/math/color.h"
#include "engine/math/ray.h"
#include "engine/math/vector.h"
#include "engine/reflection/name.h"

namespace ZVT::Reflection {
namespace {

// Expanded from the same list as the TypeKind enum, so a kind's number is its index here.
constexpr const char* kTypeKindNames[] = {
#define ZVT_TYPE_KIND(name) #name,
#include "engine/reflection/type_kinds.inc"
#undef ZVT_TYPE_KIND
};
// 105 is Max, so there are 106 names; adding a kind stops the build until both counts are updated.
static_assert(std::size(kTypeKindNames) == 106);

// Types are made on any thread (singletons on first use) and at static
// initialisation in any unit's order, and enum descriptors may die before
// exit: the list is guarded, made on first use and never destroyed, so that
// it outlives every type.
struct AllTypesList {
  TVQ::Mutex mutex{"ReflectionTypesGuard"};
  std::vector<const Type*> types;
};

AllTypesList& allTypesList() {
  static AllTypesList* list = new AllTypesList;
  return *list;
}

// The map of named pointers, made on the first registration and never
// destroyed (registrations may come from static initialisers of any unit).
struct NamedPointers {
  TVQ::Mutex mutex{"NamedPointersGuard"};
  // Atomic because getNamedPointers reads it without taking the mutex.
  std::atomic<NamedPointerMap*> map{nullptr};
};

NamedPointers& namedPointers() {
  static NamedPointers* pointers = new NamedPointers;
  return *pointers;
}

}  // namespace

void registerNamedPointer(const char* name, void* pointer) {
  // Interning comes before the lock, so the map's mutex is not held while the name is declared.
  // Equal texts give the same address, which lets the map compare keys as pointers.
  const Name& key = Name::declare(name);
  if (key.isNull()) return;
  NamedPointers& pointers = namedPointers();
  TVQ::UniqueLock<TVQ::Mutex> lock(pointers.mutex);
  // A relaxed load is enough here: the map pointer is only stored under this same mutex.
  NamedPointerMap* map = pointers.map.load(std::memory_order_relaxed);
  if (!map) {
    map = new NamedPointerMap(&Name::getNullName());
    // The release store pairs with the acquire load in getNamedPointers, so a reader that sees the
    // pointer also sees a fully constructed map.
    pointers.map.store(map, std::memory_order_release);
  }
  // Only the address is kept; the map does not own what it points to.
  map->findOrInsert(&key) = pointer;
}

const NamedPointerMap* getNamedPointers() {
  return namedPointers().map.load(std::memory_order_acquire);
}

// Takes the lock, so unlike a walk over getNamedPointers it may run alongside registrations. A
// null result can also mean that the name was registered with a null pointer.
void* findNamedPointer(const Name& name) {
  NamedPointers& pointers = namedPointers();
  TVQ::UniqueLock<TVQ::Mutex> lock(pointers.mutex);
  const NamedPointerMap* map = pointers.map.load(std::memory_order_relaxed);
  if (!map) return nullptr;
  const NamedPointerMap::Bucket* bucket = map->find(&name);
  // The value is copied out while the lock is held, because a later registration may grow the map
  // and move its buckets.
  return bucket ? bucket->value : nullptr;
}

// The unsigned parameter lets one comparison cover both ends: a TypeKind of -1 arrives as
// 4294967295 and gives the empty text, just as 106 does.
const char* getTypeKindName(uint32_t kind) {
  return kind < std::size(kTypeKindNames) ? kTypeKindNames[kind] : "";
}

// Passes a null tag on, which the interned form replaces with the name, so only one text is
// interned.
Type::Type(const char* name, TypeKind kind, bool isArithmetic, bool isFloatingPoint, bool isEnum,
           bool fifthFlag, const Attributes& attributes)
    : Type(&Name::declare(name), nullptr, kind, isArithmetic, isFloatingPoint, isEnum,
           /*fourthFlag=*/false, fifthFlag, attributes) {}

// A null `tag` does not fall back to the name here as it does in the interned form; TType puts
// kName in its place before calling.
Type::Type(const char* name, const char* tag, TypeKind kind, bool isArithmetic,
           bool isFloatingPoint, bool isEnum, bool fifthFlag, const Attributes& attributes)
    // The name is interned before the tag (the base before the members): the
    // order of a call's arguments is not fixed, and the order fixes the
    // names' indices.
    : Descriptor(name, attributes, 1, 1),
      tag_(&Name::declare(tag)),
      kind_(kind),
      isFloatingPoint_(isFloatingPoint),
      isArithmetic_(isArithmetic),
      isEnum_(isEnum),
      fourthFlag_(false),
      fifthFlag_(fifthFlag) {
  // Comes last, when the base and the members of Type are set, because the list makes the object
  // visible to other threads.
  registerType();
}

// The fallback tag reads getName(), which works because the Descriptor base is built before
// `tag_`.
Type::Type(const Name* name, const Name* tag, TypeKind kind, bool isArithmetic,
           bool isFloatingPoint, bool isEnum, bool fourthFlag, bool fifthFlag,
           const Attributes& attributes)
    : Descriptor(name, attributes, 1, 1),
      tag_(tag ? tag : &getName()),
      kind_(kind),
      isFloatingPoint_(isFloatingPoint),
      isArithmetic_(isArithmetic),
      isEnum_(isEnum),
      fourthFlag_(fourthFlag),
      fifthFlag_(fifthFlag) {
  // The delegating constructor does not register again, so a type enters the list once whichever
  // form is used.
  registerType();
}

Type::~Type() {
  // A type that dies before exit (an enum descriptor of a plug-in, say)
  // must not be listed as alive.
  AllTypesList& list = allTypesList();
  TVQ::UniqueLock<TVQ::Mutex> lock(list.mutex);
  auto it = std::find(list.types.begin(), list.types.end(), this);
  // Erasing keeps the others in order: removing the second of three leaves the first and third.
  // The search is linear in the number of live types.
  if (it != list.types.end()) list.types.erase(it);
}

void Type::registerType() {
  AllTypesList& list = allTypesList();
  TVQ::UniqueLock<TVQ::Mutex> lock(list.mutex);
  // For types made on several threads, the order of the list is the order in which they got the
  // lock.
  list.types.push_back(this);
}

std::vector<const Type*> Type::getAllTypes() {
  AllTypesList& list = allTypesList();
  TVQ::UniqueLock<TVQ::Mutex> lock(list.mutex);
  // The copy is made before the lock is released. It holds plain pointers and does not keep the
  // types alive.
  return list.types;
}

std::string Type::valueToString(const VariantStorage&) const { return getNameText(); }

std::ostream& operator<<(std::ostream& out, const Type& type) {
  return out << "Type::" << type.getName();
}

namespace {

// The text of a handle: the type's name when the pointer is set, else the
// text of an unset one.
template <typename Pointer>
std::string pointerText(const Type& type, const VariantStorage& storage, const char* unset) {
  // Two checks: `held` is null when the storage has no such value, and `*held` is false for an
  // unset handle. A set handle to an empty list still counts as set.
  const Pointer* held = storage.as<Pointer>();
  return held && *held ? std::string(type.getNameText()) : std::string(unset);
}

// The text of a value by its converter; a storage without the value (which
// variants never build) shows the type's name.
template <typename T, typename Text>
std::string valueText(const Type& type, const VariantStorage& storage, Text text) {
  // `text` runs only when there is a value to pass by reference.
  const T* held = storage.as<T>();
  return held ? text(*held) : std::string(type.getNameText());
}

// Uses one T both to read the storage and to pick the converter, so it serves only types that have
// a StringConverter of their own.
template <typename T>
std::string convertedText(const Type& type, const VariantStorage& storage) {
  return valueText<T>(type, storage,
                      [](const T& value) { return StringConverter<T>::toString(value); });
}

}  // namespace

// The value reads "nil" although the type's name is "null".
std::string TypeTraits<void>::text(const Type&, const VariantStorage&) { return "nil"; }
// Gives the name whether or not the pointer is set, unlike Instance and Object below.
std::string TypeTraits<std::shared_ptr<DescribedBase>>::text(const Type& type,
                                                             const VariantStorage&) {
  return type.getNameText();
}
std::string TypeTraits<std::shared_ptr<Instance>>::text(const Type& type,
                                                        const VariantStorage& storage) {
  return pointerText<std::shared_ptr<Instance>>(type, storage, "nil");
}
std::string TypeTraits<std::shared_ptr<Object>>::text(const Type& type,
                                                      const VariantStorage& storage) {
  return pointerText<std::shared_ptr<Object>>(type, storage, "nil");
}
std::string TypeTraits<InstanceList>::text(const Type& type, const VariantStorage& storage) {
  return pointerText<InstanceList>(type, storage, "{}");
}
std::string TypeTraits<Lua::EventInstance>::text(const Type& type, const VariantStorage&) {
  return type.getNameText();
}
std::string TypeTraits<bool>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<bool>(type, storage);
}
std::string TypeTraits<float>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<float>(type, storage);
}
std::string TypeTraits<int>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<int>(type, storage);
}
// The storage has to be read as long long, the type the variant holds, while the converter is the
// one for int64_t. On some platforms that is `long`, a distinct type, hence the cast between the
// two.
std::string TypeTraits<long long>::text(const Type& type, const VariantStorage& storage) {
  return valueText<long long>(type, storage, [](long long value) {
    return StringConverter<int64_t>::toString(static_cast<int64_t>(value));
  });
}
std::string TypeTraits<double>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<double>(type, storage);
}
// The text is returned as it is, without quotes or escapes.
std::string TypeTraits<std::string>::text(const Type& type, const VariantStorage& storage) {
  return valueText<std::string>(type, storage, [](const std::string& value) { return value; });
}
std::string TypeTraits<Vector3>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Vector3>(type, storage);
}
std::string TypeTraits<Vector2>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Vector2>(type, storage);
}
std::string TypeTraits<Vector2int16>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Vector2int16>(type, storage);
}
// The contents are not shown, only the type's name.
std::string TypeTraits<SharedString>::text(const Type& type, const VariantStorage&) {
  return type.getNameText();
}
std::string TypeTraits<Random>::text(const Type&, const VariantStorage&) {
  return Random::getReflectionName();
}
std::string TypeTraits<ScriptConnection>::text(const Type& type, const VariantStorage&) {
  return type.getNameText();
}
std::string TypeTraits<Vector3int16>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Vector3int16>(type, storage);
}
std::string TypeTraits<Rect2D>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Rect2D>(type, storage);
}
std::string TypeTraits<Color3>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Color3>(type, storage);
}
std::string TypeTraits<Color3uint8>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<Color3uint8>(type, storage);
}
// Ray and ContentId bring their own toString, so they go through valueText instead of a converter.
std::string TypeTraits<Ray>::text(const Type& type, const VariantStorage& storage) {
  return valueText<Ray>(type, storage, [](const Ray& ray) { return ray.toString(); });
}
std::string TypeTraits<SystemAddress>::text(const Type& type, const VariantStorage&) {
  return type.getNameText();
}
std::string TypeTraits<ContentId>::text(const Type& type, const VariantStorage& storage) {
  return valueText<ContentId>(type, storage, [](const ContentId& id) { return id.toString(); });
}
std::string TypeTraits<CoordinateFrame>::text(const Type& type, const VariantStorage& storage) {
  return convertedText<CoordinateFrame>(type, storage);
}

}  // namespace ZVT::Reflection
