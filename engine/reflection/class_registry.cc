/*
 * Gathers the class and member records that the linker placed in two sections into one name-sorted
 * list, then numbers the class tree and builds the lookup maps from it. The list is built on first
 * use, classes may be added to it at run time, and finalisation turns its current state into
 * indices, maps and a fresh table of live counters. Class lookups by name work only from what the
 * last finalisation entered. The counters are reached through one atomically published table, with
 * a small static table standing in until the first is published.
 */
#include "engine/reflection/class_registry.h"

#include <algorithm>
#include <cstring>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "engine/reflection/engine_types.h"

// The record sections' bounds; weak, so that a program without any record
// still links.
extern const ZVT::Reflection::ClassMeta* __start_ls_zvt_cls_meta[] __attribute__((weak));
extern const ZVT::Reflection::ClassMeta* __stop_ls_zvt_cls_meta[] __attribute__((weak));
extern const ZVT::Reflection::MemberMeta* __start_ls_zvt_mem_meta[] __attribute__((weak));
extern const ZVT::Reflection::MemberMeta* __stop_ls_zvt_mem_meta[] __attribute__((weak));

namespace ZVT::Reflection {

namespace {

// The highest class index the 16-bit numbering can give.
constexpr uint32_t kLargestClassIndex = 0xFFFF;

// The order of the steps matters: extra members are appended and the postLoad hooks run before
// recountMembers, so that the recount sees both. All of this runs inside the initialisation of the
// static list, so a hook must not call getClassDescriptors or registerClassDescriptor: entering
// that initialisation again from the same thread is undefined.
TVQ::Vector<ClassDescriptor*> buildClassList() {
  TVQ::Vector<ClassDescriptor*> list;
  const ClassRecords classes = getClassRecords();
  list.reserve(static_cast<size_t>(classes.end - classes.begin));
  for (const ClassMeta* const* record = classes.begin; record != classes.end; ++record)
    list.push_back((*record)->descriptor());

  const MemberRecords members = getMemberRecords();
  for (const MemberMeta* const* record = members.begin; record != members.end; ++record) {
    ClassDescriptor* owner = (*record)->descriptor();
    for (uint32_t k = 0; k < kMemberKindCount; ++k) {
      const MemberList& added = (*record)->members[k];
      if (added.count != 0)
        owner->getMembers(static_cast<MemberKind>(k)).appendSpan(added.members, added.count);
    }
  }

  for (ClassDescriptor* descriptor : list) {
    if (descriptor->getDefinition().postLoad) descriptor->getDefinition().postLoad();
    descriptor->recountMembers();
  }
  // Stable, so classes that compare equal keep the order of their records.
  std::stable_sort(list.begin(), list.end(), Descriptor::lessByNamePointer);
  return list;
}

TVQ::Vector<ClassDescriptor*>& classList() {
  static TVQ::Vector<ClassDescriptor*> list = buildClassList();
  return list;
}

std::atomic<bool> gFinalized{false};

// The published alive table; null until the first finalisation.
std::atomic<AliveCountTable*> gPublishedTable{nullptr};

AliveCountTable& staticAliveTable() {
  static AliveCountTable table(2);
  return table;
}

// Numbers the tree below `root` depth-first from index 1, storing each class
// in its counter of `table`. Iterative, so a deep chain of classes needs no
// deep stack.
void numberClassTree(ClassDescriptor& root, AliveCountTable& table) {
  // The index is kept in the frame because the descendant count is known only when the class is
  // left, after its whole subtree has been numbered.
  struct Frame {
    ClassDescriptor* descriptor;
    size_t nextChild;
    uint32_t index;
  };
  std::vector<Frame> stack;
  uint32_t next = 1;
  const auto enter = [&](ClassDescriptor* descriptor) {
    if (next > kLargestClassIndex)
      ZVT::crash(ZVT::CrashType::HardAssert,
                 "The class tree has more than 65535 classes: their indices would wrap");
    // The descendant count is 0 for now, but the index must already be set: getAliveCountStoring
    // picks the counter by it.
    descriptor->setNumbering(static_cast<uint16_t>(next), 0);
    getAliveCountStoring(table, *descriptor);
    stack.push_back(Frame{descriptor, 0, next});
    ++next;
  };
  enter(&root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const TVQ::Vector<ClassDescriptor*>& derived = top.descriptor->getDerivedClasses();
    if (top.nextChild < derived.size()) {
      ClassDescriptor* child = derived[top.nextChild++];
      enter(child);  // invalidates `top`
      continue;
    }
    // Everything numbered since this class was entered lies below it. With a root holding A and C,
    // and B under A, the indices are root 1, A 2, B 3, C 4. A is left when next is 4, giving 4 - 2
    // - 1 = 1 descendant; the root is left at 5, giving 3.
    top.descriptor->setNumbering(static_cast<uint16_t>(top.index),
                                 static_cast<uint16_t>(next - top.index - 1));
    stack.pop_back();
  }
}

// Keyed by class and not by index, as renumbering may give the class another index.
struct CarriedCount {
  const ClassDescriptor* descriptor;
  int32_t count;
  bool reported;
};

// The counts of the classes of the published table (the static table's
// shared counter has no class, so nothing of it is carried).
std::vector<CarriedCount> countsToCarry() {
  std::vector<CarriedCount> carried;
  AliveCountTable* table = gPublishedTable.load(std::memory_order_acquire);
  if (table == nullptr) return carried;
  for (const AliveCount& counter : table->counts) {
    if (counter.getDescriptor() != nullptr && (counter.getCount() != 0 || counter.wasReported()))
      carried.push_back({counter.getDescriptor(), counter.getCount(), counter.wasReported()});
  }
  return carried;
}

void enterClass(ClassDescriptor& descriptor) {
  const Name& name = descriptor.getName();
  // The maps' empty keys are the null name and the empty text: a class
  // without a name cannot be found by one.
  if (name.isNull()) return;
  // Among namesakes the class entered last wins, since the value is overwritten. The text map
  // holds only a view, so the name's text must outlive the map.
  classesByName().findOrInsert(&name) = &descriptor;
  classesByText().findOrInsert(name.view()) = &descriptor;
}

// The static initialiser: the memory category and the registry's maps
// exist before main.
[[maybe_unused]] const bool gRegistryInitialized = [] {
  (void)objectMemoryCategory();
  (void)classesByName();
  (void)classesByText();
  (void)membersById();
  return true;
}();

}  // namespace

ClassRecords getClassRecords() {
  // The linker defines the bounds only when the section exists; otherwise the weak symbols are
  // null and the range is empty.
  if (__start_ls_zvt_cls_meta == nullptr) return {nullptr, nullptr};
  return {__start_ls_zvt_cls_meta, __stop_ls_zvt_cls_meta};
}

MemberRecords getMemberRecords() {
  if (__start_ls_zvt_mem_meta == nullptr) return {nullptr, nullptr};
  return {__start_ls_zvt_mem_meta, __stop_ls_zvt_mem_meta};
}

const TVQ::Vector<ClassDescriptor*>& getClassDescriptors() { return classList(); }

// The class gets no index and no map entry here: findClass does not know it until
// finalizeClassDescriptors runs again.
void registerClassDescriptor(ClassDescriptor& descriptor) {
  TVQ::Vector<ClassDescriptor*>& list = classList();
  ClassDescriptor** at =
      std::lower_bound(list.begin(), list.end(), &descriptor, Descriptor::lessByNamePointer);
  // Classes may share a name: the class may stand anywhere among its
  // namesakes.
  for (ClassDescriptor** same = at;
       same != list.end() && !Descriptor::lessByName(descriptor, **same); ++same)
    if (*same == &descriptor) return;
  // Taken as an offset because push_back may reallocate the list and leave `at` dangling.
  const size_t offset = static_cast<size_t>(at - list.begin());
  descriptor.recountMembers();
  list.push_back(&descriptor);
  // Moves the new last element into its place: B added to A, C, D gives A, C, D, B, and rotating
  // from offset 1 gives A, B, C, D. It lands before any namesakes.
  std::rotate(list.begin() + offset, list.end() - 1, list.end());
}

bool isFinalized() { return gFinalized.load(std::memory_order_acquire); }

void finalizeClassDescriptors() {
  TVQ::Vector<ClassDescriptor*>& list = classList();
  const size_t n = list.size();

  // Changes made to the old counters after this snapshot are not carried, so no described object
  // may be created or destroyed until the new table is published.
  const std::vector<CarriedCount> carried = countsToCarry();
  AliveCountTable& table = *makeAliveCountTable(n);
  ClassDescriptor& root = ClassDescriptor::getRoot();
  numberClassTree(root, table);
  // The live objects of the classes keep their counts in the new table.
  for (const CarriedCount& c : carried)
    getAliveCount(table, *c.descriptor).carry(c.count, c.reported);
  table.previous = gPublishedTable.load(std::memory_order_acquire);
  // Published only once numbered and filled, so a thread that loads the pointer with acquire sees
  // complete counters.
  gPublishedTable.store(&table, std::memory_order_release);

  // Room for the listed classes and the root. This saves most of the growing but not all: 7
  // classes get 8 buckets, and the seventh insertion finds 6 occupied and doubles them.
  classesByName().reset(nullptr, n + 1);
  classesByText().reset(std::string_view(), n + 1);
  enterClass(root);

  TVQ::Vector<MemberIndexEntry>& byId = membersById();
  byId.resize(memberCount.load(std::memory_order_relaxed) + size_t{1});
  for (ClassDescriptor* descriptor : list) enterClass(*descriptor);
  for (ClassDescriptor* descriptor : list) {
    descriptor->buildMemberIndex();
    for (const MemberIndexEntry& entry : descriptor->getMemberIndex()) {
      const uint32_t id = entry.member->getId();
      // A member made since the count was read gets its entry too.
      if (id >= byId.size()) byId.resize(size_t{id} + 1);
      byId[id] = entry;
    }
  }
  // Set last, with release: whoever reads true through isFinalized also sees the maps and the
  // numbering.
  gFinalized.store(true, std::memory_order_release);
}

// A function-local static, so that code running during static initialisation finds the map
// constructed whatever the order of the units.
ClassesByNameMap& classesByName() {
  static ClassesByNameMap map(nullptr);
  return map;
}

ClassesByTextMap& classesByText() {
  static ClassesByTextMap map{std::string_view()};
  return map;
}

TVQ::Vector<MemberIndexEntry>& membersById() {
  static TVQ::Vector<MemberIndexEntry> members;
  return members;
}

uint32_t objectMemoryCategory() {
  static const uint32_t category = ZVT::Memory::registerCategory("instance/object", 2);
  return category;
}

// Null as well for the empty text, which is the map's empty key, and before the first
// finalisation, when the map has no buckets.
ClassDescriptor* findClass(std::string_view name) {
  const ClassesByTextMap::Bucket* bucket = classesByText().find(name);
  return bucket ? bucket->value : nullptr;
}

bool ClassDescriptor::isA(const char* name) const {
  if (name == nullptr) return false;
  const ClassDescriptor* other = findClass(std::string_view(name, std::strlen(name)));
  return other != nullptr && derivesFrom(*this, *other);
}

// Passing c_str() cuts the name at its first embedded null character.
bool ClassDescriptor::isA(const std::string& name) const { return isA(name.c_str()); }

// ---------------------------------------------------------------------------
// Alive counts

void AliveCount::decrement() {
  // fetch_sub returns the old value: 1 going to 0 is the normal last release, while 0 going to -1
  // is an underflow.
  const int32_t before = count_.fetch_sub(1, std::memory_order_relaxed);
  if (before > 0 || descriptor_ == nullptr) return;
  // A plain read first, so that later underflows do not each write to the shared flag.
  if (reported_.load(std::memory_order_relaxed)) return;
  // Once per counter, whichever thread gets there first.
  if (reported_.exchange(true, std::memory_order_relaxed)) return;
  const uint64_t channel = FLog::Error.value;
  // The low byte must be at least 6 and the next one at least 3: 0x0306 logs, 0x0206 does not. The
  // flag is already set by then, so an underflow met while the channel is off is not logged later.
  if ((channel & 0xFF) >= 6 && ((channel >> 8) & 0xFF) >= 3)
    FLog::logPrintf(channel, FLog::Error.name, "[FLog::Error] %s alive count underflow",
                    descriptor_->getNameText());
}

// Two extra counters: one for index 0, which the numbering never gives, and one for the root at
// index 1. Three listed classes below the root take indices 2 to 4 of the 5 counters.
AliveCountTable* makeAliveCountTable(size_t classes) { return new AliveCountTable(classes + 2); }

// Unlike finalisation, this carries nothing over: the new counters start at zero and without a
// class. Load and store are separate steps, so callers must not publish concurrently.
AliveCountTable& createAliveCountTable(size_t classes) {
  AliveCountTable* table = makeAliveCountTable(classes);
  table->previous = gPublishedTable.load(std::memory_order_acquire);
  gPublishedTable.store(table, std::memory_order_release);
  return *table;
}

// A reference kept across a later publication goes on counting in the replaced table, so fetch it
// anew for each use.
AliveCountTable& getAliveCountTable() {
  AliveCountTable* table = gPublishedTable.load(std::memory_order_acquire);
  return table ? *table : staticAliveTable();
}

AliveCount& getAliveCount(AliveCountTable& table, const ClassDescriptor& descriptor) {
  const size_t index = descriptor.getClassIndex();
  return index < table.counts.size() ? table.counts[index] : table.overflow;
}

AliveCount& getAliveCount(const ClassDescriptor& descriptor) {
  return getAliveCount(getAliveCountTable(), descriptor);
}

AliveCount& getAliveCountStoring(AliveCountTable& table, const ClassDescriptor& descriptor) {
  AliveCount& counter = getAliveCount(table, descriptor);
  // The counter remembers only the last class stored, so classes sharing the overflow counter
  // replace one another there.
  counter.setDescriptor(&descriptor);
  return counter;
}

AliveCount& getAliveCountStoring(const ClassDescriptor& descriptor) {
  return getAliveCountStoring(getAliveCountTable(), descriptor);
}

// With inclusive counts root 5, A 3 below it and B 2 below A, B is handled first and leaves A 1
// and root 3; then A's 1 leaves root 2. The results 2, 1 and 2 add up to the 5 objects. Going
// forwards would take B's objects out of the root twice.
std::vector<ClassAliveCount> getExclusiveAliveCounts(const AliveCountTable& table) {
  std::vector<ClassAliveCount> pairs;
  pairs.reserve(table.counts.size());
  for (const AliveCount& counter : table.counts)
    pairs.push_back({counter.getDescriptor(), counter.getCount()});
  // Depth-first indices: every class comes after its ancestors, so walking
  // backwards takes each class's own count out of its ancestors only once
  // those below it have been taken out of it.
  for (size_t i = pairs.size(); i-- > 0;) {
    const ClassAliveCount& pair = pairs[i];
    if (pair.count == 0 || pair.descriptor == nullptr) continue;
    for (const ClassDescriptor* ancestor = pair.descriptor->getBase(); ancestor != nullptr;
         ancestor = ancestor->getBase()) {
      const size_t index = ancestor->getClassIndex();
      if (index >= pairs.size() || pairs[index].count == 0) continue;
      const int32_t rest = pairs[index].count - pair.count;
      // Clamped because the counters are read one by one while other threads may change them, so a
      // class can briefly show more objects than its ancestor.
      pairs[index].count = rest > 0 ? rest : 0;
    }
  }
  return pairs;
}

std::vector<AliveCountReportEntry> getAliveCountReport() {
  std::vector<AliveCountReportEntry> report;
  for (const ClassAliveCount& pair : getExclusiveAliveCounts(getAliveCountTable())) {
    if (pair.descriptor == nullptr || pair.count == 0) continue;
    // The entry holds a view of the class name, not a copy. Negative counts left by an underflow
    // are listed too, as only 0 is skipped.
    report.push_back({pair.descriptor->getName().view(), pair.count});
  }
  return report;
}

}  // namespace ZVT::Reflection
