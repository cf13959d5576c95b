// TVQ::function: the library's copyable type-erased callable (timers, worker
// threads, pool tasks, handlers). 24 bytes of storage hold the callable in
// place, or a heap block record {address, size, alignment}; the control word
// is the callable type's operations table with bit 1 = in place and bit 2 =
// non-trivial. A control word of 7 or less means empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace TVQ {

template <typename Signature>
class function;

// Copies own separate callables, while moves hand over the callable and leave the source empty.
// Private helpers that fill this object (copyFrom, moveFrom) overwrite it without destroying what
// it held, so callers must make sure it is empty first.
template <typename R, typename... Args>
class function<R(Args...)> {
 public:
  struct Table {
    // Arguments travel as references here, so a by-value parameter of operator() is not copied
    // again before the callable takes it.
    R (*invoke)(void* callable, Args&&... args);
    void (*copy)(void* destination, const void* source);
    // Constructs at the destination but leaves the source object alive; moveFrom destroys it
    // afterwards.
    void (*relocate)(void* destination, void* source);
    void (*destroy)(void* callable);
  };
  static constexpr uintptr_t kInPlace = 2;
  static constexpr uintptr_t kNonTrivial = 4;

  function() noexcept = default;
  function(std::nullptr_t) noexcept {}

  // Excluding function itself keeps a copy from a non-const function out of this template, which
  // would otherwise wrap one function inside another.
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, function> &&
                                        std::is_invocable_r_v<R, D&, Args...>>>
  function(F&& f) {
    static_assert(std::is_copy_constructible_v<D>, "TVQ::function needs a copyable callable");
    constexpr bool trivial = std::is_trivially_copyable_v<D> && std::is_trivially_destructible_v<D>;
    // The nothrow-move condition is there because moveFrom is noexcept and moves in-place
    // callables. A 32-byte capture, or a small one whose move may throw, goes to the heap.
    if constexpr (sizeof(D) <= sizeof(Storage) && alignof(D) <= alignof(Storage) &&
                  std::is_nothrow_move_constructible_v<D>) {
      new (storage_.bytes) D(std::forward<F>(f));
      // The table's alignment leaves its low three bits free for flags: a table at 0x1000 gives
      // 0x1002 for a trivial callable and 0x1006 for a non-trivial one.
      control_ =
          reinterpret_cast<uintptr_t>(&tableOf<D>()) | kInPlace | (trivial ? 0 : kNonTrivial);
    } else {
      D* source = nullptr;
      alignas(D) unsigned char temp[sizeof(D)];
      // Built on the stack first because emplaceOnHeap takes only an untyped source; the temporary
      // is destroyed on both the normal and the throwing path.
      source = new (temp) D(std::forward<F>(f));
      try {
        emplaceOnHeap(
            sizeof(D), alignof(D), &tableOf<D>(),
            [](void* block, void* src) { new (block) D(std::move(*static_cast<D*>(src))); },
            source);
      } catch (...) {
        source->~D();
        throw;
      }
      source->~D();
    }
  }

  function(const function& other) { copyFrom(other); }
  function(function&& other) noexcept { moveFrom(other); }

  function& operator=(const function& other) {
    // Copying before touching this object means a throwing copy changes nothing; the old callable
    // dies with temp.
    function temp(other);
    swap(temp);
    return *this;
  }
  function& operator=(function&& other) noexcept {
    if (this == &other) return *this;
    function first(std::move(other));
    // Holds the old callable until return, so its destructor runs when the new one is already in
    // place.
    function second(std::move(*this));
    moveFrom(first);
    return *this;
  }
  function& operator=(std::nullptr_t) noexcept {
    destroy();
    return *this;
  }
  ~function() { destroy(); }

  void swap(function& other) noexcept {
    function temp(std::move(other));
    other.moveFrom(*this);
    moveFrom(temp);
  }

  explicit operator bool() const noexcept { return control_ > 7; }

  // Const applies to the wrapper only: the callable is invoked as a non-const object and may
  // change its own state.
  R operator()(Args... args) const {
    if (control_ <= 7) throw std::bad_function_call();
    return table()->invoke(callable(), std::forward<Args>(args)...);
  }

  // Places a callable that does not fit the storage on the heap: allocates
  // size/alignment, constructs from `source` with `construct`; on an exception
  // the block is freed and this object stays as it was.
  void emplaceOnHeap(size_t size, size_t alignment, const Table* table,
                     void (*construct)(void* block, void* source), void* source) {
    void* block = ::operator new (size, std::align_val_t{alignment});
    try {
      construct(block, source);
    } catch (...) {
      ::operator delete (block, std::align_val_t{alignment});
      throw;
    }
    destroy();
    storage_.heap = HeapRecord{block, size, alignment};
    // Set even for trivially copyable types, so heap callables are copied and destroyed through
    // the table.
    control_ = reinterpret_cast<uintptr_t>(table) | kNonTrivial;
  }

  // For tests: whether the callable lives in place.
  bool storedInPlace() const { return (control_ & kInPlace) != 0; }
  const void* heapBlock() const { return storedInPlace() ? nullptr : storage_.heap.block; }

 private:
  // The table knows neither size nor alignment, yet copying needs both and the aligned delete
  // needs the alignment.
  struct HeapRecord {
    void* block;
    size_t size;
    size_t alignment;
  };
  union Storage {
    HeapRecord heap;
    alignas(8) unsigned char bytes[24];
  };

  template <typename D>
  static const Table& tableOf() {
    static const Table table = {
        [](void* c, Args&&... args) -> R {
          return std::invoke(*static_cast<D*>(c), std::forward<Args>(args)...);
        },
        [](void* d, const void* s) { new (d) D(*static_cast<const D*>(s)); },
        [](void* d, void* s) { new (d) D(std::move(*static_cast<D*>(s))); },
        [](void* c) { static_cast<D*>(c)->~D(); },
    };
    return table;
  }

  const Table* table() const { return reinterpret_cast<const Table*>(control_ & ~uintptr_t{7}); }
  void* callable() const {
    return (control_ & kInPlace) ? const_cast<unsigned char*>(storage_.bytes) : storage_.heap.block;
  }

  void copyFrom(const function& s) {
    if (s.control_ <= 7) {
      control_ = s.control_;
      return;
    }
    if (s.control_ & kInPlace) {
      if (s.control_ & kNonTrivial)
        s.table()->copy(storage_.bytes, s.storage_.bytes);
      else
        std::memcpy(storage_.bytes, s.storage_.bytes, sizeof storage_.bytes);
    } else {
      const HeapRecord& r = s.storage_.heap;
      void* block = ::operator new (r.size, std::align_val_t{r.alignment});
      if (s.control_ & kNonTrivial) {
        try {
          s.table()->copy(block, r.block);
        } catch (...) {
          ::operator delete (block, std::align_val_t{r.alignment});
          throw;
        }
      } else {
        std::memcpy(block, r.block, r.size);
      }
      storage_.heap = HeapRecord{block, r.size, r.alignment};
    }
    // Set last, once the storage holds a complete callable.
    control_ = s.control_;
  }

  void moveFrom(function& s) noexcept {
    if (this == &s) return;
    control_ = s.control_;
    if (control_ <= 7) return;
    if ((control_ & kInPlace) && (control_ & kNonTrivial)) {
      table()->relocate(storage_.bytes, s.storage_.bytes);
      table()->destroy(s.storage_.bytes);
    } else {
      // For a heap callable only the record moves, so the callable keeps its address and its move
      // constructor is not run.
      std::memcpy(&storage_, &s.storage_, sizeof storage_);
    }
    s.control_ = 0;
  }

  void destroy() noexcept {
    if (control_ <= 7) return;
    // Cleared before the destructor runs, so a callable that reaches back to this object finds it
    // empty.
    const uintptr_t control = std::exchange(control_, 0);
    const Table* t = reinterpret_cast<const Table*>(control & ~uintptr_t{7});
    if (control & kInPlace) {
      if (control & kNonTrivial) t->destroy(storage_.bytes);
    } else {
      if (control & kNonTrivial) t->destroy(storage_.heap.block);
      ::operator delete (storage_.heap.block, std::align_val_t{storage_.heap.alignment});
    }
  }

  Storage storage_;
  // Zero makes a new object empty; storage_ stays uninitialised until a callable is placed.
  uintptr_t control_ = 0;
};

}  // namespace TVQ
