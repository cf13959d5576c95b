// The value storage of a reflection variant: an inline buffer and the table
// of operations of the C++ type held in it. Kept apart from variant.h so
// that reflection types (type.h), which read values out of a storage, and
// variants, which carry a type, can each see the other.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace ZVT::Reflection {

// One table per stored C++ type, made once and never freed: how to copy a
// value into an empty buffer, how to move one there (the source is left
// destroyed) and how to destroy one.
struct VariantStorageOps {
  void (*copy)(const void* source, void* destination);
  void (*move)(void* source, void* destination);
  void (*destroy)(void* value);

  template <typename T>
  static const VariantStorageOps& of();
};

class VariantStorage {
 public:
  // Large enough for a CoordinateFrame (48 bytes, the largest value type)
  // and for every handle type a variant holds (a std::string, shared
  // pointers, a ContentId).
  static constexpr size_t kBufferSize = 48;
  static constexpr size_t kBufferAlignment = alignof(std::max_align_t);

  template <typename T>
  static constexpr bool fits = sizeof(T) <= kBufferSize && alignof(T) <= kBufferAlignment;

  VariantStorage() = default;
  VariantStorage(const VariantStorage& other) {
    if (other.ops_) {
      other.ops_->copy(other.buffer_, buffer_);
      ops_ = other.ops_;
    }
  }
  VariantStorage(VariantStorage&& other) noexcept { takeFrom(other); }
  VariantStorage& operator=(const VariantStorage& other) {
    if (this != &other) {
      VariantStorage copy(other);
      clear();
      takeFrom(copy);
    }
    return *this;
  }
  VariantStorage& operator=(VariantStorage&& other) noexcept {
    if (this != &other) {
      clear();
      takeFrom(other);
    }
    return *this;
  }
  ~VariantStorage() { clear(); }

  bool empty() const { return ops_ == nullptr; }
  const VariantStorageOps* ops() const { return ops_; }
  template <typename T>
  bool holds() const {
    return ops_ == &VariantStorageOps::of<T>();
  }

  // The held T; null when the storage is empty or holds another C++ type.
  template <typename T>
  T* as() {
    return holds<T>() ? std::launder(reinterpret_cast<T*>(buffer_)) : nullptr;
  }
  template <typename T>
  const T* as() const {
    return holds<T>() ? std::launder(reinterpret_cast<const T*>(buffer_)) : nullptr;
  }

  // Stores the value: overwritten in place when a T is already held, else
  // whatever is held is destroyed first. The variant's type is not touched.
  template <typename T>
  void assign(T&& value) {
    using Value = std::remove_cvref_t<T>;
    static_assert(fits<Value>, "a variant's value must fit its inline buffer");
    if (Value* held = as<Value>()) {
      *held = std::forward<T>(value);
      return;
    }
    // A value that lives in this very buffer must be taken out before the
    // buffer is cleared.
    Value incoming(std::forward<T>(value));
    clear();
    ::new (static_cast<void*>(buffer_)) Value(std::move(incoming));
    ops_ = &VariantStorageOps::of<Value>();
  }

  // Destroys the held value, if any.
  void clear() {
    if (ops_) {
      const VariantStorageOps* ops = ops_;
      ops_ = nullptr;
      ops->destroy(buffer_);
    }
  }

 private:
  void takeFrom(VariantStorage& other) noexcept {
    if (other.ops_) {
      other.ops_->move(other.buffer_, buffer_);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }

  const VariantStorageOps* ops_ = nullptr;
  alignas(kBufferAlignment) unsigned char buffer_[kBufferSize];
};

template <typename T>
const VariantStorageOps& VariantStorageOps::of() {
  static_assert(std::is_nothrow_move_constructible_v<T>, "held values are moved without failing");
  static constexpr VariantStorageOps ops{
      [](const void* source, void* destination) {
        ::new (destination) T(*static_cast<const T*>(source));
      },
      [](void* source, void* destination) {
        T* from = static_cast<T*>(source);
        ::new (destination) T(std::move(*from));
        from->~T();
      },
      [](void* value) { static_cast<T*>(value)->~T(); },
  };
  return ops;
}

}  // namespace ZVT::Reflection
