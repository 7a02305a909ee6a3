// orv_optional.h: `orv::optional<T>`, a value that may be absent.
// Layout: storage for one T, then a null flag in the last byte, set while the
// optional is empty, so a zero-filled optional holds a zero value.
// Thread: thread-compatible.
// Errors: reading an empty optional throws `orv::optional_is_null_exception`
//   ("Optional value is null") located at the read.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "orv_check.h"
#include "orv_types.h"

namespace orv {

template <class T>
class optional {
 public:
  using value_type = T;

  optional() noexcept : null_(1) {}
  optional(const T& value) : null_(1) { emplace(value); }        // NOLINT: implicit by design
  optional(T&& value) : null_(1) { emplace(std::move(value)); }  // NOLINT: implicit by design

  optional(const optional& other) requires std::is_trivially_copy_constructible_v<T>
  = default;
  optional(const optional& other) : null_(1) {
    if (!other.is_null()) emplace(*other.get());
  }
  optional(optional&& other) noexcept requires std::is_trivially_move_constructible_v<T>
  = default;
  optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : null_(1) {
    if (!other.is_null()) emplace(std::move(*other.get()));
  }
  optional& operator=(
      const optional& other) requires std::is_trivially_copy_assignable_v<T> && std::is_trivially_destructible_v<T>
  = default;
  optional& operator=(const optional& other) {
    if (this == &other) return *this;
    if (other.is_null()) {
      reset();
    } else if (is_null()) {
      emplace(*other.get());
    } else {
      *get() = *other.get();
    }
    return *this;
  }
  optional& operator=(
      optional&& other) noexcept requires std::is_trivially_move_assignable_v<T> && std::is_trivially_destructible_v<T>
  = default;
  optional& operator=(optional&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this == &other) return *this;
    if (other.is_null()) {
      reset();
    } else if (is_null()) {
      emplace(std::move(*other.get()));
    } else {
      *get() = std::move(*other.get());
    }
    return *this;
  }
  ~optional() requires std::is_trivially_destructible_v<T>
  = default;
  ~optional() { reset(); }

  optional& operator=(const T& value) {
    if (is_null()) {
      emplace(value);
    } else {
      *get() = value;
    }
    return *this;
  }
  optional& operator=(T&& value) {
    if (is_null()) {
      emplace(std::move(value));
    } else {
      *get() = std::move(value);
    }
    return *this;
  }

  bool is_null() const noexcept { return null_ != 0; }
  bool has_value() const noexcept { return null_ == 0; }

  // Builds a new value in place, replacing any former one.
  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    null_ = 0;
    return *get();
  }
  void reset() noexcept {
    if (is_null()) return;
    null_ = 1;
    if constexpr (!std::is_trivially_destructible_v<T>) get()->~T();
  }

  // Reads; each throws "Optional value is null" when empty.
  T& value() {
    if (is_null()) [[unlikely]]
      throw_optional_is_null(ORV_HERE);
    return *get();
  }
  const T& value() const {
    if (is_null()) [[unlikely]]
      throw_optional_is_null(ORV_HERE);
    return *get();
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
  u8 null_;
};

}  // namespace orv
