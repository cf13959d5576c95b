// ZVT::Reflection::EnumDescriptor: the run-time description of an enum (its
// name and its items, each a name and a value), for code that reads or
// writes enum values by name. Each descriptor is a static object of the
// program: it enters the process-wide list of enum descriptors when it is
// constructed and leaves it when it is destroyed.
//
// `EnumDesc<E>` is the descriptor of the enum E; each enum that has one
// specialises it beside the enum's own declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/string_slice.h"

namespace ZVT::Reflection {

struct EnumItem {
  const char* name;
  int64_t value;
};

class EnumDescriptor {
 public:
  // Enters the process-wide list. `name` must outlive the descriptor (a
  // literal).
  explicit EnumDescriptor(const char* name);
  // Leaves the process-wide list.
  virtual ~EnumDescriptor();
  EnumDescriptor(const EnumDescriptor&) = delete;
  EnumDescriptor& operator=(const EnumDescriptor&) = delete;

  const char* name() const { return name_; }
  size_t count() const { return count_; }
  const EnumItem* items() const { return items_; }

  // The first item of that exact name / value; null when there is none.
  const EnumItem* itemByName(StringSlice name) const;
  const EnumItem* itemByValue(int64_t value) const;

  // The first listed descriptor of that exact enum name; null when none is.
  static const EnumDescriptor* find(StringSlice name);
  // Every listed descriptor, in the order they were constructed.
  static std::vector<const EnumDescriptor*> all();

 protected:
  // The derived descriptor's item table, which must outlive it.
  void setItems(const EnumItem* items, size_t count) {
    items_ = items;
    count_ = count;
  }

 private:
  const char* name_;
  const EnumItem* items_ = nullptr;
  size_t count_ = 0;
};

template <typename E>
class EnumDesc;

}  // namespace ZVT::Reflection
