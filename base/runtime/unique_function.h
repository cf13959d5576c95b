// ZVT::unique_function: a move-only type-erased callable with an inline
// buffer (24 bytes, 8-aligned by default). Callables that fit are stored in
// place; larger ones live on the heap, held by a pointer alone. Distinct from
// the copyable TVQ::function.
#pragma once

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace ZVT {

template <typename Signature, size_t InlineSize = 24, size_t InlineAlign = 8, bool Unused = true>
class unique_function;

// One word, control_, describes the whole state: the address of a static Ops table with two flags
// in its low three bits, which the table's alignment leaves clear. A value of 7 or less has no
// table and means empty.
template <typename R, typename... Args, size_t InlineSize, size_t InlineAlign, bool Unused>
class unique_function<R(Args...), InlineSize, InlineAlign, Unused> {
  // Operations of one callable type.
  struct Ops {
    R (*invoke)(void* object, Args&&... args);
    // Move-constructs at the destination and destroys the source, so the source must not be
    // destroyed again afterwards.
    void (*relocate)(void* destination, void* source);
    void (*destroy)(void* object);
    void (*destroyAndFree)(void* block);
  };
  static constexpr uintptr_t kInline = 2;
  static constexpr uintptr_t kNonTrivial = 4;

 public:
  unique_function() noexcept = default;
  unique_function(std::nullptr_t) noexcept {}

  // The constraint excludes the class itself, so moving a unique_function uses the move
  // constructor and does not wrap one in another.
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, unique_function> &&
                                        std::is_invocable_r_v<R, D&, Args...>>>
  unique_function(F&& f) {
    // Has static lifetime, so the address packed into control_ outlives every object that carries
    // it.
    static const Ops ops = {
        [](void* o, Args&&... args) -> R {
          return std::invoke(*static_cast<D*>(o), std::forward<Args>(args)...);
        },
        [](void* d, void* s) {
          new (d) D(std::move(*static_cast<D*>(s)));
          static_cast<D*>(s)->~D();
        },
        [](void* o) { static_cast<D*>(o)->~D(); },
        [](void* b) {
          static_cast<D*>(b)->~D();
          ::operator delete (b, std::align_val_t{alignof(D)});
        },
    };
    // A throwing move sends the callable to the heap even when it is small, because take() is
    // noexcept and relocates inline objects. With the defaults, 24 bytes of captures stay inline
    // and 32 do not.
    constexpr bool fits = sizeof(D) <= InlineSize && alignof(D) <= InlineAlign &&
                          std::is_nothrow_move_constructible_v<D>;
    constexpr bool trivial = std::is_trivially_copyable_v<D> && std::is_trivially_destructible_v<D>;
    uintptr_t control = reinterpret_cast<uintptr_t>(&ops);
    if constexpr (fits) {
      new (storage_) D(std::forward<F>(f));
      control |= kInline | (trivial ? 0 : kNonTrivial);
    } else {
      void* block = ::operator new (sizeof(D), std::align_val_t{alignof(D)});
      try {
        // If this constructor throws, no destructor of unique_function will run, so the handler
        // below has to free the block itself.
        new (block) D(std::forward<F>(f));
      } catch (...) {
        ::operator delete (block, std::align_val_t{alignof(D)});
        throw;
      }
      *reinterpret_cast<void**>(storage_) = block;
      control |= kNonTrivial;
    }
    control_ = control;
  }

  unique_function(unique_function&& other) noexcept { take(other); }
  unique_function& operator=(unique_function&& other) noexcept {
    // Without this check a self-move would destroy the callable and then take from the emptied
    // object.
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  unique_function& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  unique_function(const unique_function&) = delete;
  unique_function& operator=(const unique_function&) = delete;
  ~unique_function() { reset(); }

  explicit operator bool() const noexcept { return control_ > 7; }

  R operator()(Args... args) {
    if (control_ <= 7) throw std::bad_function_call();
    return ops()->invoke(object(), std::forward<Args>(args)...);
  }

  void reset() noexcept {
    if (control_ <= 7) return;
    // Cleared before the callable is destroyed, so a destructor that reaches back into this object
    // finds it empty.
    const uintptr_t control = std::exchange(control_, 0);
    const Ops* o = reinterpret_cast<const Ops*>(control & ~uintptr_t{7});
    if (control & kInline) {
      if (control & kNonTrivial) o->destroy(storage_);
    } else {
      o->destroyAndFree(*reinterpret_cast<void**>(storage_));
    }
  }

 private:
  const Ops* ops() const { return reinterpret_cast<const Ops*>(control_ & ~uintptr_t{7}); }
  void* object() {
    return (control_ & kInline) ? static_cast<void*>(storage_)
                                : *reinterpret_cast<void**>(storage_);
  }
  // Requires this object to be empty, since anything held would be overwritten without being
  // destroyed.
  void take(unique_function& other) noexcept {
    control_ = other.control_;
    if (control_ <= 7) return;
    if ((control_ & kInline) && (control_ & kNonTrivial)) {
      ops()->relocate(storage_, other.storage_);
    } else {
      // Covers trivial inline callables and heap blocks alike: for a block the copied bytes
      // contain its pointer, so the callable itself does not move.
      std::memcpy(storage_, other.storage_, InlineSize);
    }
    // Ownership has passed; leaving the word set would make both objects destroy the same
    // callable.
    other.control_ = 0;
  }

  alignas(InlineAlign) unsigned char storage_[InlineSize];
  uintptr_t control_ = 0;
};

}  // namespace ZVT
