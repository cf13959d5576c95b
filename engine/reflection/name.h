// ZVT::Name, the engine's interned text: every distinct text is stored once,
// process-wide, and callers hold a reference to its one ZVT::Name. Two names
// are equal exactly when they are the same object, so reflection compares,
// hashes and stores names as pointers.
//
// The names live in ZVT::NameFactory, made on first use (at static
// initialisation: the serialisation names and the enum descriptors are its
// first users) and never destroyed; a name's address, text and index never
// change. The first 16384 names get dense indices 0, 1, 2, ... in the order
// they were declared; later ones get -1. The empty text and a null pointer
// both mean the null name (empty text, index -1), which is in no table.
//
// Every operation may be called from any thread. The factory's table is kept
// under the mutex "NameFactoryGuard"; a returned name is immutable and is
// read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/string_slice.h"
#include "base/runtime/tvq_lock.h"
#include "engine/reflection/dense_hash_map.h"

namespace ZVT {

class NameFactory;

class Name {
 public:
  // Finds or creates the name of `text`; null or empty gives the null name
  // without locking.
  static const Name& declare(const char* text);
  static const Name& declare(const std::string& text);
  // Finds without creating: an undeclared, null or empty text gives the null
  // name.
  static const Name& lookup(const char* text);
  static const Name& lookup(const std::string& text);
  // The name of `text` up to its terminator, returned only when that name's
  // length is `length`; otherwise the null name.
  static const Name& lookup(const char* text, std::size_t length);
  // The null name: empty text, index -1.
  static const Name& getNullName();

  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // A view of the text; no lock.
  StringSlice toString() const { return StringSlice(text_.data(), text_.size()); }
  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // The dense index: the count of names declared before this one when that
  // count was below 16384, else -1 (and -1 for the null name).
  int32_t index() const { return index_; }
  bool isNull() const { return text_.empty(); }

 private:
  friend class NameFactory;
  // Builds the text and index; the factory's alone.
  Name(const char* text, int32_t index) : text_(text ? text : ""), index_(index) {}

  const std::string text_;
  const int32_t index_;
};

// Writes the name's text (up to its terminator).
std::ostream& operator<<(std::ostream& out, const Name& name);

class NameFactory {
 public:
  // Names with a dense index; the next one gets -1.
  static constexpr int32_t kIndexedNames = 16384;
  // The slots of a new factory's table: start-up interning never rehashes.
  static constexpr uint64_t kInitialSlots = 16384;

  // The process's factory, made on first use and never destroyed.
  static NameFactory& instance();

  // A factory of its own, with its own numbering from 0 (the process has the
  // one of instance(); tests build fresh ones). Its names go with it.
  NameFactory();
  ~NameFactory();
  NameFactory(const NameFactory&) = delete;
  NameFactory& operator=(const NameFactory&) = delete;

  // As Name::declare and Name::lookup, on this factory.
  const Name& declare(const char* text);
  const Name& lookup(const char* text);
  const Name& lookup(const char* text, std::size_t length);
  const Name& nullName() const { return nullName_; }

  // The name of dense index `index`; null when no name has it.
  const Name* nameAt(int32_t index);
  // Declared names, and the table's slot count (a power of two).
  uint64_t count();
  uint64_t slotCount();

  // The hash of a text up to its terminator: TVQ::StringHash.
  static uint64_t hashText(const char* text) {
    return TVQ::StringHash()(std::string_view(text, std::strlen(text)));
  }

 private:
  // C-string keys, compared up to their terminators. The empty text marks a
  // free slot.
  struct CStringHash {
    uint64_t operator()(const char* text) const noexcept { return hashText(text); }
  };
  struct CStringEqual {
    bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
  };
  using Table = DenseHashMap<const char*, Name*, CStringHash, CStringEqual>;

  // Sets the table up for n slots (rounded up to a power of two), all free.
  void initTable(uint64_t n);
  // The name of `text` in the table, or null; the guard is held.
  Name* findSlot(const char* text) const;

  TVQ::Mutex guard_{"NameFactoryGuard"};
  Table table_;
  // Every name made here, for the factory's own end; the process's factory
  // never ends.
  std::vector<std::unique_ptr<Name>> names_;
  std::array<const Name*, kIndexedNames> byIndex_{};
  const Name nullName_{"", -1};
};

}  // namespace ZVT
