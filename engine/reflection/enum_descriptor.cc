#include "engine/reflection/enum_descriptor.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/flags/format.h"
#include "base/runtime/string_hash.h"
#include "base/runtime/tvq_lock.h"
#include "engine/reflection/name.h"
#include "engine/reflection/variant.h"

namespace ZVT::Reflection {
namespace {

// Descriptors are made and destroyed at start-up and exit in any unit's
// order, and on first use under a static-initialisation guard on any
// thread: the registry is made on first use and never destroyed, so that it
// outlives every descriptor and every late lookup, and it is guarded.
struct EnumRegistry {
  EnumRegistry() : byText(256) {
    byText.max_load_factor(1.0f);
    sorted.reserve(256);
  }

  TVQ::Mutex mutex{"EnumDescriptorGuard"};
  uint32_t count = 0;
  std::map<const Name*, const EnumDescriptor*> byName;
  // Keys view the interned names' own texts, which live for the process.
  std::unordered_map<std::string_view, const EnumDescriptor*, TVQ::StringHash> byText;
  std::vector<const EnumDescriptor*> sorted;
};

EnumRegistry& enumRegistry() {
  static EnumRegistry* const registry = new EnumRegistry;
  return *registry;
}

}  // namespace

// --- Items -------------------------------------------------------------------------

EnumDescriptor::Item::Item(const char* name, uint64_t attributeWord, uint8_t attributeByte,
                           int32_t value, const EnumDescriptor* owner)
    : Descriptor(name, Attributes{attributeWord, attributeByte}, 1, 1),
      owner_(owner),
      value_(value) {}

EnumDescriptor::Item::~Item() = default;

bool EnumDescriptor::Item::toVariant(Variant& variant) const {
  owner_->setVariantValue(value_, variant);
  return true;
}

bool EnumDescriptor::Item::toString(std::string& out) const {
  out.assign(getName().view());
  return true;
}

// --- Construction and the registry ------------------------------------------------

EnumDescriptor::EnumDescriptor(const char* name, const Attributes& attributes)
    : Type(name, "token", TypeKind::Enum, /*isArithmetic=*/false, /*isFloatingPoint=*/false,
           /*isEnum=*/true, /*fifthFlag=*/false, attributes) {
  EnumRegistry& registry = enumRegistry();
  TVQ::UniqueLock<TVQ::Mutex> lock(registry.mutex);
  // Among equal names the newest goes first.
  auto at = std::lower_bound(registry.sorted.begin(), registry.sorted.end(), this,
                             Descriptor::lessByNamePointer);
  registry.sorted.insert(at, this);
  // A failed allocation in the maps leaves the registry as it was.
  try {
    // An enum without a name is listed but found by no name.
    if (!getName().isNull()) {
      auto [byName, nameAdded] = registry.byName.try_emplace(getNamePointer(), this);
      try {
        registry.byText.insert_or_assign(getName().view(), this);
      } catch (...) {
        if (nameAdded) registry.byName.erase(byName);
        throw;
      }
      byName->second = this;
    }
  } catch (...) {
    registry.sorted.erase(std::find(registry.sorted.begin(), registry.sorted.end(), this));
    throw;
  }
  ++registry.count;
}

EnumDescriptor::~EnumDescriptor() {
  EnumRegistry& registry = enumRegistry();
  TVQ::UniqueLock<TVQ::Mutex> lock(registry.mutex);
  auto it = std::find(registry.sorted.begin(), registry.sorted.end(), this);
  if (it == registry.sorted.end()) return;
  registry.sorted.erase(it);
  --registry.count;
  // The maps must not lead to a dead descriptor: they go to the newest live
  // one of the same name, or lose the entry.
  const EnumDescriptor* successor = nullptr;
  auto same = std::lower_bound(registry.sorted.begin(), registry.sorted.end(), this,
                               Descriptor::lessByNamePointer);
  if (same != registry.sorted.end() && (*same)->getNamePointer() == getNamePointer())
    successor = *same;
  auto byName = registry.byName.find(getNamePointer());
  if (byName != registry.byName.end() && byName->second == this) {
    if (successor)
      byName->second = successor;
    else
      registry.byName.erase(byName);
  }
  auto byText = registry.byText.find(getName().view());
  if (byText != registry.byText.end() && byText->second == this) {
    if (successor)
      byText->second = successor;
    else
      registry.byText.erase(byText);
  }
}

const EnumDescriptor* EnumDescriptor::findEnum(const char* text) {
  EnumRegistry& registry = enumRegistry();
  TVQ::UniqueLock<TVQ::Mutex> lock(registry.mutex);
  auto it = registry.byText.find(std::string_view(text ? text : ""));
  return it == registry.byText.end() ? nullptr : it->second;
}

const EnumDescriptor* EnumDescriptor::findEnum(const Name& name) {
  EnumRegistry& registry = enumRegistry();
  TVQ::UniqueLock<TVQ::Mutex> lock(registry.mutex);
  auto it = registry.byName.find(&name);
  return it == registry.byName.end() ? nullptr : it->second;
}

std::vector<const EnumDescriptor*> EnumDescriptor::getEnums() {
  EnumRegistry& registry = enumRegistry();
  TVQ::UniqueLock<TVQ::Mutex> lock(registry.mutex);
  return registry.sorted;
}

// --- Lookups ------------------------------------------------------------------------

const EnumDescriptor::Item* EnumDescriptor::lookupItem(int32_t value) const {
  if (valueTableCount_ != 0) {
    const ValueEntry* end = valueTable_ + valueTableCount_;
    const ValueEntry* at = std::lower_bound(
        valueTable_, end, value, [](const ValueEntry& e, int32_t v) { return e.value < v; });
    if (at == end || at->value != value || at->itemIndex >= itemCount_) return nullptr;
    return &items_[at->itemIndex];
  }
  if (value < 0 || static_cast<uint64_t>(value) >= itemCount_) return nullptr;
  return &items_[value];
}

std::string_view EnumDescriptor::entryText(const NameHashEntry& entry) const {
  if (entry.aliasIndex != kNotAlias) {
    const char* alias = getAliasName(entry.aliasIndex);
    return alias ? std::string_view(alias) : std::string_view();
  }
  return items_[entry.itemIndex].getName().view();
}

const EnumDescriptor::Item* EnumDescriptor::lookupItemByName(const char* text,
                                                             size_t length) const {
  if (nameTableCount_ == 0) return nullptr;
  const std::string_view wanted = text ? std::string_view(text, length) : std::string_view();
  const uint32_t hash = hashName(wanted);
  // The first entry whose hash is not below: a search whose steps depend
  // only on the table's size, so that it does not branch on the hashes.
  const NameHashEntry* at = nameTable_;
  for (size_t n = nameTableCount_; n > 1;) {
    const size_t half = n / 2;
    at = at[half].hash < hash ? at + half : at;
    n -= half;
  }
  at += at->hash < hash;
  const NameHashEntry* end = nameTable_ + nameTableCount_;
  // A hash says only where the name would be: the text decides, so that a
  // text sharing the hash of a name finds nothing (and names of one enum
  // that share a hash still find their own items).
  for (; at != end && at->hash == hash; ++at) {
    if (at->itemIndex >= itemCount_) continue;
    if (entryText(*at) == wanted) return &items_[at->itemIndex];
  }
  return nullptr;
}

const EnumDescriptor::Item* EnumDescriptor::lookupItemByName(const char* text) const {
  return text ? lookupItemByName(text, std::char_traits<char>::length(text))
              : lookupItemByName(nullptr, 0);
}

bool EnumDescriptor::isValue(int32_t value) const {
  const Item* item = lookupItem(value);
  return item != nullptr && item->getValue() == value;
}

bool EnumDescriptor::tryGetValue(int32_t value, int32_t& out) const {
  const Item* item = lookupItem(value);
  if (item == nullptr) return false;
  out = item->getValue();
  return true;
}

const Name& EnumDescriptor::getItemName(int32_t value) const {
  const Item* item = lookupItem(value);
  return item ? item->getName() : Name::getNullName();
}

std::string EnumDescriptor::getItemText(int32_t value) const {
  const Item* item = lookupItem(value);
  return item ? std::string(item->getName().view()) : std::string();
}

bool EnumDescriptor::tryParse(const Name& name, int32_t& out) const {
  const StringSlice text = name.toString();
  const Item* item = lookupItemByName(text.data(), text.size());
  if (item == nullptr) return false;
  out = item->getValue();
  return true;
}

bool EnumDescriptor::tryParse(const char* text, int32_t& out) const {
  return tryParse(Name::lookup(text), out);
}

const char* EnumDescriptor::getAliasName(uint16_t aliasIndex) const {
  return aliasNames_ != nullptr && aliasIndex < aliasCount_ ? aliasNames_[aliasIndex] : nullptr;
}

EnumDescriptor::NameValueMap EnumDescriptor::buildNameValueMap() const {
  NameValueMap map;
  for (const NameHashEntry& entry : getNameTable()) {
    if (entry.itemIndex >= itemCount_) continue;
    const std::string_view text = entryText(entry);
    if (text.empty()) continue;
    const Name& name = Name::declare(std::string(text));
    map.findOrInsert(&name) = items_[entry.itemIndex].getValue();
  }
  return map;
}

bool EnumDescriptor::equalValues(const Variant& a, const Variant& b) {
  const Type& type = a.getType();
  if (&type != &b.getType() || !type.isEnum()) return false;
  const auto* descriptor = dynamic_cast<const EnumDescriptor*>(&type);
  if (descriptor == nullptr) return false;
  int32_t first = 0, second = 0;
  return descriptor->getVariantValue(a, first) == descriptor->getVariantValue(b, second);
}

// --- The shared concrete part ------------------------------------------------------

FixedEnumDescriptor::~FixedEnumDescriptor() = default;

std::string FixedEnumDescriptor::valueToString(const VariantStorage& storage) const {
  const int* value = storage.as<int>();
  const Item* item = value ? lookupItem(*value) : nullptr;
  if (item == nullptr) return std::string(getName().view());
  std::string text;
  item->toString(text);
  return text;
}

const EnumDescriptor::Item* FixedEnumDescriptor::findItemByName(const char* text) const {
  return lookupItemByName(text);
}

const EnumDescriptor::Item* FixedEnumDescriptor::findItemByValue(int32_t value) const {
  return lookupItem(value);
}

int32_t FixedEnumDescriptor::heldValue(const Variant& variant) const {
  // A variant retagged with this type but holding no int has no value to
  // read: the same refusal as a variant of another type.
  const int* value = &variant.getType() == this ? variant.getStorage().as<int>() : nullptr;
  if (value == nullptr) throwRuntimeError("Variant cast failed");
  return *value;
}

const EnumDescriptor::Item* FixedEnumDescriptor::findItemOfVariant(const Variant& variant) const {
  return lookupItem(heldValue(variant));
}

int32_t FixedEnumDescriptor::getVariantValue(const Variant& variant, int32_t& out) const {
  out = heldValue(variant);
  return out;
}

void FixedEnumDescriptor::setVariantValue(int32_t value, Variant& variant) const {
  const Item* item = lookupItem(value);
  if (item == nullptr) return;
  variant.getStorage().assign(static_cast<int>(item->getValue()));
  variant.setType(*this);
}

}  // namespace ZVT::Reflection
