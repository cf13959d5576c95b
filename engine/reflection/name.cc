#include "engine/reflection/name.h"

#include <algorithm>
#include <ostream>

namespace ZVT {
namespace {

// The marker of a free slot.
constexpr const char* kNameFreeSlot = "";

// The process's factory: read plainly once made; made once under the flag.
std::atomic<NameFactory*> gNameFactory{nullptr};
TVQ::OnceFlag gNameFactoryOnce{0};

bool isNullText(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

NameFactory& NameFactory::instance() {
  NameFactory* factory = gNameFactory.load(std::memory_order_acquire);
  if (factory != nullptr) return *factory;
  TVQ::callOnce(gNameFactoryOnce, [] {
    // Never destroyed: names are used by static objects up to the exit.
    gNameFactory.store(new NameFactory, std::memory_order_release);
  });
  return *gNameFactory.load(std::memory_order_acquire);
}

NameFactory::NameFactory() : table_(kNameFreeSlot) { initTable(kInitialSlots); }

NameFactory::~NameFactory() = default;

void NameFactory::initTable(uint64_t n) { table_.reset(kNameFreeSlot, n); }

Name* NameFactory::findSlot(const char* text, uint64_t hash) const {
  const Table::Bucket* slot = table_.find(text, hash);
  return slot != nullptr ? slot->value : nullptr;
}

const Name& NameFactory::declare(const char* text) {
  if (isNullText(text)) return nullName_;
  // Hashed before the lock: the hash takes a dependent step per byte, the
  // longest part of a search.
  const uint64_t hash = hashText(text);
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  if (Name* found = findSlot(text, hash)) return *found;
  const uint64_t count = table_.size();
  const int32_t index =
      count < static_cast<uint64_t>(kIndexedNames) ? static_cast<int32_t>(count) : -1;
  // Everything that can fail comes before the table changes: the name, the
  // owner's room and the table's growth. A failure frees the name.
  std::unique_ptr<Name> name(new Name(text, index));
  if (names_.size() == names_.capacity())
    names_.reserve(std::max<size_t>(64, 2 * names_.capacity()));
  if (count >= (table_.bucketCount() * 3) / 4) table_.grow();
  // The key is the name's own text, which lives as long as the name.
  Name*& value = table_.findOrInsert(name->c_str(), hash);
  value = name.get();
  if (index >= 0) byIndex_[static_cast<size_t>(index)] = name.get();
  names_.push_back(std::move(name));
  return *value;
}

const Name& NameFactory::lookup(const char* text) {
  if (isNullText(text)) return nullName_;
  const uint64_t hash = hashText(text);
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  Name* found = findSlot(text, hash);
  return found != nullptr ? *found : nullName_;
}

const Name& NameFactory::lookup(const char* text, std::size_t length) {
  const Name& name = lookup(text);
  return name.str().size() == length ? name : nullName_;
}

const Name* NameFactory::nameAt(int32_t index) {
  if (index < 0 || index >= kIndexedNames) return nullptr;
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  return byIndex_[static_cast<size_t>(index)];
}

uint64_t NameFactory::count() {
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  return table_.size();
}

uint64_t NameFactory::slotCount() {
  TVQ::UniqueLock<TVQ::Mutex> lock(guard_);
  return table_.bucketCount();
}

const Name& Name::declare(const char* text) {
  if (isNullText(text)) return getNullName();
  return NameFactory::instance().declare(text);
}

const Name& Name::declare(const std::string& text) { return declare(text.c_str()); }

const Name& Name::lookup(const char* text) {
  if (isNullText(text)) return getNullName();
  return NameFactory::instance().lookup(text);
}

const Name& Name::lookup(const std::string& text) { return lookup(text.c_str()); }

const Name& Name::lookup(const char* text, std::size_t length) {
  if (isNullText(text)) return getNullName();
  return NameFactory::instance().lookup(text, length);
}

const Name& Name::getNullName() { return NameFactory::instance().nullName(); }

std::ostream& operator<<(std::ostream& out, const Name& name) { return out << name.c_str(); }

}  // namespace ZVT
