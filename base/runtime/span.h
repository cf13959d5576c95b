// TVQ::Span: a non-owning view of contiguous elements (pointer and count).
//
// `subspan` checks its bounds before it forms a pointer: an offset or count
// beyond the span panics ("TVQ PANIC: Condition failed: ...") instead of
// reading outside the elements.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "base/runtime/vector.h"

namespace TVQ {

template <typename T>
class Span {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using iterator = T*;

  constexpr Span() noexcept = default;
  constexpr Span(T* data, size_t size) noexcept : data_(data), size_(size) {}
  template <size_t N>
  constexpr Span(T (&array)[N]) noexcept : data_(array), size_(N) {}
  template <typename U, size_t N,
            typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
  constexpr Span(std::array<U, N>& array) noexcept : data_(array.data()), size_(N) {}
  template <typename U, size_t N,
            typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
  constexpr Span(const std::array<U, N>& array) noexcept : data_(array.data()), size_(N) {}
  template <typename U, typename A,
            typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
  Span(std::vector<U, A>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
  template <typename U, typename A,
            typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
  Span(const std::vector<U, A>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
  Span(Vector<U>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
  Span(const Vector<U>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
  // Only for a span of const elements: the list must outlive the span.
  template <typename U = T, typename = std::enable_if_t<std::is_const_v<U>>>
  constexpr Span(std::initializer_list<value_type> items) noexcept
      : data_(items.begin()), size_(items.size()) {}
  // A span of T converts to a span of const T.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> &&
                                                    std::is_convertible_v<U (*)[], T (*)[]>>>
  constexpr Span(const Span<U>& other) noexcept : data_(other.data()), size_(other.size()) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }
  constexpr T& operator[](size_t i) const noexcept { return data_[i]; }
  constexpr T& front() const noexcept { return data_[0]; }
  constexpr T& back() const noexcept { return data_[size_ - 1]; }

  // The `count` elements from `offset`. Checks, in this order, that the span
  // holds `offset` elements, that it holds `count`, and that `count` fit
  // after `offset`; a failed check panics with its condition.
  Span subspan(size_t offset, size_t count) const {
    if (!(size() >= offset)) panic("Condition failed: this->size() >= N");
    if (!(size() >= count)) panic("Condition failed: this->size() >= M");
    if (!(size() - offset >= count)) panic("Condition failed: this->size() - N >= M");
    return Span(data_ + offset, count);
  }
  // The elements from `offset` to the end.
  Span subspan(size_t offset) const {
    if (!(size() >= offset)) panic("Condition failed: this->size() >= N");
    return Span(data_ + offset, size_ - offset);
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

template <typename T, size_t N>
Span(T (&)[N]) -> Span<T>;
template <typename T, typename A>
Span(std::vector<T, A>&) -> Span<T>;
template <typename T, typename A>
Span(const std::vector<T, A>&) -> Span<const T>;
template <typename T>
Span(Vector<T>&) -> Span<T>;
template <typename T>
Span(const Vector<T>&) -> Span<const T>;

}  // namespace TVQ
