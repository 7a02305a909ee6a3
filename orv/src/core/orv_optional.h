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

namespace hidden {

// The storage and the null flag, with the operations the copies build on.
template <class T>
class optional_data {
 public:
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

 protected:
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  u8 null_ = 1;
};

// Copies and destruction: the implicit (trivial) ones for a trivially
// copyable T, so that such an optional is trivially copyable too; written out
// otherwise. Chosen by specialisation rather than by constrained special
// members, which clang 14 does not select among.
template <class T, bool trivial = std::is_trivially_copyable_v<T>>
class optional_copies : public optional_data<T> {};

template <class T>
class optional_copies<T, false> : public optional_data<T> {
 public:
  optional_copies() noexcept = default;
  optional_copies(const optional_copies& other) {
    if (!other.is_null()) this->emplace(*other.get());
  }
  optional_copies(optional_copies&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (!other.is_null()) this->emplace(std::move(*other.get()));
  }
  optional_copies& operator=(const optional_copies& other) {
    if (this == &other) return *this;
    if (other.is_null()) {
      this->reset();
    } else if (this->is_null()) {
      this->emplace(*other.get());
    } else {
      *this->get() = *other.get();
    }
    return *this;
  }
  optional_copies& operator=(optional_copies&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this == &other) return *this;
    if (other.is_null()) {
      this->reset();
    } else if (this->is_null()) {
      this->emplace(std::move(*other.get()));
    } else {
      *this->get() = std::move(*other.get());
    }
    return *this;
  }
  ~optional_copies() { this->reset(); }
};

}  // namespace hidden

template <class T>
class optional : public hidden::optional_copies<T> {
 public:
  using value_type = T;

  optional() noexcept = default;
  optional(const T& value) { this->emplace(value); }        // NOLINT: implicit by design
  optional(T&& value) { this->emplace(std::move(value)); }  // NOLINT: implicit by design

  optional& operator=(const T& value) {
    if (this->is_null()) {
      this->emplace(value);
    } else {
      *this->get() = value;
    }
    return *this;
  }
  optional& operator=(T&& value) {
    if (this->is_null()) {
      this->emplace(std::move(value));
    } else {
      *this->get() = std::move(value);
    }
    return *this;
  }

  // Reads; each throws "Optional value is null" when empty.
  T& value() {
    if (this->is_null()) [[unlikely]]
      throw_optional_is_null(ORV_HERE);
    return *this->get();
  }
  const T& value() const {
    if (this->is_null()) [[unlikely]]
      throw_optional_is_null(ORV_HERE);
    return *this->get();
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
};

}  // namespace orv
