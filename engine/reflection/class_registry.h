// The class registry: every reflected class of the program, its numbering
// and the per-class counts of live described objects.
//
// Classes are listed at link time: each definition record (`ClassMeta`)
// puts a pointer to itself in the section "ls_zvt_cls_meta", and each extra
// member list for a class defined elsewhere (`MemberMeta`) a pointer in
// "ls_zvt_mem_meta" (ZVT_REFLECTION_CLASS_RECORD, ZVT_REFLECTION_MEMBER_RECORD
// below). The first call of getClassDescriptors turns them into one list of
// class descriptors sorted by name.
//
// finalizeClassDescriptors numbers the class tree depth-first from the
// built-in root, so that a derivation test is a comparison of two 16-bit
// numbers, fills the maps from class names to classes and from member ids
// to members, and builds every class's member index. It is meant to run
// once every class is defined; running it again rebuilds all of it and
// carries the live counts over.
//
// Each class has an alive counter of the described objects that exist. The
// counts are inclusive: an object is counted by its class and by each of its
// base classes (each level of construction increments its class's counter,
// each level of destruction decrements it). The report turns them into counts
// per most derived class.
//
// Listing, registration and finalisation take no lock and run at start-up,
// before described objects exist; afterwards the maps and the numbering may
// be read from any thread, and the counters change atomically from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/vector.h"
#include "engine/reflection/class_descriptor.h"
#include "engine/reflection/dense_hash_map.h"
#include "engine/reflection/name.h"

namespace ZVT::Reflection {

// A static record that adds members to a class defined elsewhere.
struct MemberMeta {
  ClassDescriptor* (*descriptor)() = nullptr;
  MemberList members[kMemberKindCount] = {};
};

// Lists a definition record (a `ClassMeta` of static storage) with the
// program's classes. A unit that only lists records must be linked whole.
#define ZVT_REFLECTION_CLASS_RECORD(record)                              \
  __attribute__((used, retain, section("ls_zvt_cls_meta"),               \
                 aligned(8))) static const ::ZVT::Reflection::ClassMeta* \
      ZVT_REFLECTION_RECORD_CAT_(zvt_cls_meta_, __LINE__) = &(record);
// Lists an extra member record (a `MemberMeta` of static storage).
#define ZVT_REFLECTION_MEMBER_RECORD(record)                              \
  __attribute__((used, retain, section("ls_zvt_mem_meta"),                \
                 aligned(8))) static const ::ZVT::Reflection::MemberMeta* \
      ZVT_REFLECTION_RECORD_CAT_(zvt_mem_meta_, __LINE__) = &(record);
#define ZVT_REFLECTION_RECORD_CAT2_(a, b) a##b
#define ZVT_REFLECTION_RECORD_CAT_(a, b) ZVT_REFLECTION_RECORD_CAT2_(a, b)

// The records the program lists, in section order (empty when it lists
// none).
struct ClassRecords {
  const ClassMeta* const* begin;
  const ClassMeta* const* end;
};
struct MemberRecords {
  const MemberMeta* const* begin;
  const MemberMeta* const* end;
};
ClassRecords getClassRecords();
MemberRecords getMemberRecords();

// The class list, sorted by name, built on the first call from the
// program's records.
const TVQ::Vector<ClassDescriptor*>& getClassDescriptors();
// Adds a class to the list at run time, keeping it sorted; a class already
// listed changes nothing.
void registerClassDescriptor(ClassDescriptor& descriptor);
// Numbers the class tree, fills the maps and builds every member index
// (see above). More than 65,535 numbered classes are fatal (HardAssert):
// their 16-bit indices could not tell them apart.
void finalizeClassDescriptors();
// Whether finalizeClassDescriptors has run.
bool isFinalized();

using ClassesByNameMap = DenseHashMap<const Name*, ClassDescriptor*>;
using ClassesByTextMap = DenseHashMap<std::string_view, ClassDescriptor*>;
// Interned class name to class (empty key null), filled by finalisation.
ClassesByNameMap& classesByName();
// Class name text to class (empty key the empty text), filled by
// finalisation.
ClassesByTextMap& classesByText();
// Member id to its member and kind; entry 0 and ids of no listed class hold
// no member.
TVQ::Vector<MemberIndexEntry>& membersById();
// The memory category "instance/object" (group 2), registered once at
// start-up.
uint32_t objectMemoryCategory();

// The class named `name` (finalised classes only); null when none is.
ClassDescriptor* findClass(std::string_view name);

// ---------------------------------------------------------------------------
// Alive counts

class AliveCount {
 public:
  AliveCount() = default;
  AliveCount(const AliveCount& other)
      : descriptor_(other.descriptor_),
        count_(other.count_.load(std::memory_order_relaxed)),
        reported_(other.reported_.load(std::memory_order_relaxed)) {}
  AliveCount& operator=(const AliveCount&) = delete;

  void increment() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Reports the counter's first underflow on FLog::Error (a counter with no
  // class reports nothing); the count stays negative.
  void decrement();

  const ClassDescriptor* getDescriptor() const { return descriptor_; }
  int32_t getCount() const { return count_.load(std::memory_order_relaxed); }
  bool wasReported() const { return reported_.load(std::memory_order_relaxed); }

  // The numbering's and the carrying of counts across finalisations.
  void setDescriptor(const ClassDescriptor* descriptor) { descriptor_ = descriptor; }
  void carry(int32_t count, bool reported) {
    count_.fetch_add(count, std::memory_order_relaxed);
    if (reported) reported_.store(true, std::memory_order_relaxed);
  }

 private:
  const ClassDescriptor* descriptor_ = nullptr;
  std::atomic<int32_t> count_{0};
  std::atomic<bool> reported_{false};
};

// A table of counters indexed by class index, with the overflow counter
// shared by every class whose index lies beyond it.
struct AliveCountTable {
  explicit AliveCountTable(size_t length) : counts(length) {}
  std::vector<AliveCount> counts;
  AliveCount overflow;
  // The table published before this one: tables are never freed, as
  // counters of a replaced table may still be in use.
  AliveCountTable* previous = nullptr;
};

// A new table of n + 2 zeroed counters (not published).
AliveCountTable* makeAliveCountTable(size_t classes);
// A new table of n + 2 zeroed counters, published as the current one. The
// previous table stays allocated (counters may still be in use).
AliveCountTable& createAliveCountTable(size_t classes);
// The published table, else the static table of two counters.
AliveCountTable& getAliveCountTable();

// The class's counter in the current (or the given) table: the element at
// the class index, or the overflow counter beyond the table.
AliveCount& getAliveCount(const ClassDescriptor& descriptor);
AliveCount& getAliveCount(AliveCountTable& table, const ClassDescriptor& descriptor);
// The same, storing the class in the counter it returns.
AliveCount& getAliveCountStoring(const ClassDescriptor& descriptor);
AliveCount& getAliveCountStoring(AliveCountTable& table, const ClassDescriptor& descriptor);

struct ClassAliveCount {
  const ClassDescriptor* descriptor;
  int32_t count;
  const ClassDescriptor* getDescriptor() const { return descriptor; }
  int32_t getCount() const { return count; }
};
// One pair per counter of the table, in index order, each count reduced to
// the objects whose most derived class is that class.
std::vector<ClassAliveCount> getExclusiveAliveCounts(const AliveCountTable& table);

struct AliveCountReportEntry {
  std::string_view name;
  int32_t count;
  std::string_view getName() const { return name; }
  int32_t getCount() const { return count; }
};
// (class name, exclusive count) for every counter of the current table with
// a class and a count other than 0, in index order.
std::vector<AliveCountReportEntry> getAliveCountReport();

}  // namespace ZVT::Reflection
