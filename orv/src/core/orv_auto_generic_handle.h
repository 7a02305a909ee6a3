// orv_auto_generic_handle.h: `orv::auto_generic_handle<W>`, the sole owner
// of one system handle value (a file descriptor, ...), closed when the owner
// goes.
// W describes the handle kind:
//   struct W {
//     using value_type = ...;                      // the handle value
//     static constexpr value_type invalid = ...;   // no handle
//     static bool close(value_type value) noexcept; // true when closed cleanly
//   };
// Moving leaves the invalid value behind; destroying or resetting an owner
// closes a valid handle once and leaves the invalid value.
// Owns: the handle.
// Thread: thread-compatible.
// Errors: none; a failed close on destruction is ignored (take the value out
//   with release() to see it).
#pragma once

#include "orv_types.h"

namespace orv {

template <class W>
class auto_generic_handle {
 public:
  using value_type = typename W::value_type;

  auto_generic_handle() noexcept = default;
  explicit auto_generic_handle(value_type value) noexcept : value_(value) {}
  auto_generic_handle(const auto_generic_handle&) = delete;
  auto_generic_handle& operator=(const auto_generic_handle&) = delete;
  auto_generic_handle(auto_generic_handle&& other) noexcept : value_(other.release()) {}
  auto_generic_handle& operator=(auto_generic_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~auto_generic_handle() { reset(); }

  value_type get() const noexcept { return value_; }
  bool is_valid() const noexcept { return value_ != W::invalid; }
  explicit operator bool() const noexcept { return is_valid(); }

  // Hands the value out; the owner holds the invalid value.
  [[nodiscard]] value_type release() noexcept {
    const value_type held = value_;
    value_ = W::invalid;
    return held;
  }
  // Closes the held handle (when valid), then holds `value`.
  void reset(value_type value = W::invalid) noexcept {
    const value_type old = value_;
    value_ = value;
    if (old != W::invalid && old != value) W::close(old);
  }

 private:
  value_type value_ = W::invalid;
};

}  // namespace orv
