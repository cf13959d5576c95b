// ZVT::NamedValues: a process-wide registry of named live values.
//
// A component declares a static ZVT::NamedValue<T> with a name, a getter that
// produces the current value and a default; the object enters the registry
// when it is constructed and stays there for the life of the process (it
// never unregisters, so it must be a static). T is one of bool, int,
// int64_t, uint64_t, double and float; each type has its own two maps, so the
// same name may exist once per type.
//
//   static ZVT::NamedValue<uint64_t> usedBytes("MemoryStats::usedMemoryBytes",
//                                              &readUsedBytes, 0);
//
// Registration takes no lock: it happens in static initialisers, on one
// thread, before anything reads the registry. Nothing is ever removed, so
// the twelve maps are the insert-only split hash map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/data/split_hash_map.h"
#include "base/runtime/heap.h"
#include "base/runtime/string_slice.h"
#include "base/tasks/function.h"

namespace ZVT {

template <class T>
inline constexpr bool kIsNamedValueType =
    std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, double> || std::is_same_v<T, float>;

template <class T>
class NamedValue;

// What the registry keeps for one NamedValue object: a copy of its getter
// and its default.
template <class T>
struct NamedValueSource {
  NamedValueSource(TVQ::function<T()> g, T d) : getter(std::move(g)), defaultValue(d) {}

  TVQ::function<T()> getter;
  T defaultValue;
};

class NamedValues {
 public:
  // name → the object registered last under it.
  template <class T>
  using NameMap = TVQ::SplitHashMap<std::string, const NamedValue<T>*>;
  // object → its getter and default, as first registered.
  template <class T>
  using ObjectMap = TVQ::SplitHashMap<const NamedValue<T>*, NamedValueSource<T>>;

  // The process's registry, built on first use and destroyed at exit.
  static NamedValues& instance();

  // An empty registry; the process uses instance().
  NamedValues() = default;
  NamedValues(const NamedValues&) = delete;
  NamedValues& operator=(const NamedValues&) = delete;

  // Points the object's name at the object (a name registered before now
  // names the newer object), and records the getter and the default for the
  // object's address unless that address is already recorded. Allocation
  // failures pass out as std::bad_alloc.
  template <class T>
  void registerValue(const NamedValue<T>& object, const TVQ::function<T()>& getter, T defaultValue);

  template <class T>
  const NameMap<T>& nameMap() const {
    return const_cast<NamedValues*>(this)->template names<T>();
  }
  template <class T>
  const ObjectMap<T>& objectMap() const {
    return const_cast<NamedValues*>(this)->template objects<T>();
  }

  // The current value of the object registered last under `name`: its
  // getter's result, or its default when the getter is empty. False when the
  // name is not registered for T.
  template <class T>
  bool read(std::string_view name, T& out) const;

 private:
  template <class T>
  NameMap<T>& names();
  template <class T>
  ObjectMap<T>& objects();

  // Members are destroyed in reverse: the object maps from float back to
  // bool, then the name maps.
  NameMap<bool> boolNames_;
  NameMap<int> intNames_;
  NameMap<int64_t> int64Names_;
  NameMap<uint64_t> uint64Names_;
  NameMap<double> doubleNames_;
  NameMap<float> floatNames_;
  ObjectMap<bool> boolObjects_;
  ObjectMap<int> intObjects_;
  ObjectMap<int64_t> int64Objects_;
  ObjectMap<uint64_t> uint64Objects_;
  ObjectMap<double> doubleObjects_;
  ObjectMap<float> floatObjects_;
};

template <class T>
class NamedValue {
  static_assert(kIsNamedValueType<T>,
                "NamedValue holds bool, int, int64_t, uint64_t, double or float");

 public:
  // Copies the name, then registers this object in NamedValues::instance().
  NamedValue(StringSlice name, TVQ::function<T()> getter, T defaultValue) {
    name_.append(name.begin(), name.end());
    NamedValues::instance().registerValue(*this, getter, defaultValue);
  }
  NamedValue(const NamedValue&) = delete;
  NamedValue& operator=(const NamedValue&) = delete;

  std::string name() const { return std::string(name_.data(), name_.size()); }

 private:
  friend class NamedValues;
  StringSlice nameSlice() const { return StringSlice(name_.data(), name_.size()); }

  InlineCharBuffer<32> name_;
};

template <class T>
void NamedValues::registerValue(const NamedValue<T>& object, const TVQ::function<T()>& getter,
                                T defaultValue) {
  static_assert(kIsNamedValueType<T>);
  names<T>().findOrInsert(object.nameSlice().toString()) = &object;
  objects<T>().emplace(&object, getter, defaultValue);
}

template <class T>
bool NamedValues::read(std::string_view name, T& out) const {
  const NameMap<T>& byName = nameMap<T>();
  const auto named = byName.template find<std::string_view>(name);
  if (named == byName.end()) return false;
  const ObjectMap<T>& byObject = objectMap<T>();
  const auto source = byObject.find(named->value);
  if (source == byObject.end()) return false;
  const NamedValueSource<T>& s = source->value;
  out = s.getter ? s.getter() : s.defaultValue;
  return true;
}

template <class T>
NamedValues::NameMap<T>& NamedValues::names() {
  if constexpr (std::is_same_v<T, bool>)
    return boolNames_;
  else if constexpr (std::is_same_v<T, int>)
    return intNames_;
  else if constexpr (std::is_same_v<T, int64_t>)
    return int64Names_;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return uint64Names_;
  else if constexpr (std::is_same_v<T, double>)
    return doubleNames_;
  else
    return floatNames_;
}

template <class T>
NamedValues::ObjectMap<T>& NamedValues::objects() {
  if constexpr (std::is_same_v<T, bool>)
    return boolObjects_;
  else if constexpr (std::is_same_v<T, int>)
    return intObjects_;
  else if constexpr (std::is_same_v<T, int64_t>)
    return int64Objects_;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return uint64Objects_;
  else if constexpr (std::is_same_v<T, double>)
    return doubleObjects_;
  else
    return floatObjects_;
}

}  // namespace ZVT
