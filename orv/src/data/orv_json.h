// orv_json.h: JSON values. `orv::json::object` holds one value of seven
// kinds (null, string, array, object, boolean, 64-bit integer, double);
// `orv::json::array` is an orv::array of values and `orv::json::dict` an
// object's members kept sorted by key. Web-service answers, the IPC with web
// pages, push payloads, settings-page definitions, translation tables and
// (through BSON) the contact caches are held in these values. Text parsing
// and printing are in orv_json_text.h, BSON in orv_bson.h.
//
// Every value has the same footprint (a kind tag and a 16-byte payload held
// in place); strings, arrays and objects own their storage, and moving a
// value exchanges kind and payload without copying. Object members are
// unique and sorted by key bytes (unsigned, shorter first on a common
// prefix), so lookups are binary searches; keys are any UTF-8 text, the empty
// key included.
//
// The as_*() accessors and operator[] change a value of another kind into the
// wanted kind first (its old content is lost), so they count as writes even
// when they only look. The to_*() conversions never change the value and
// never fail: what cannot be read becomes 0, false or "".
//
// Owns: the content of strings, arrays and objects.
// Thread: thread-compatible (concurrent const use only).
// Errors: growth past the orv::array limits throws "Requested capacity too
//   large"; allocation failures raise std::bad_alloc.
#pragma once

#include <new>
#include <utility>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::json {

enum class kind : u32 { null = 0, string = 1, array = 2, object = 3, boolean = 4, integer = 5, floating = 6 };

class object;
class dict;
using array = orv::array<object>;

class object {
 public:
  object() noexcept : kind_(kind::null) {}
  // A string value holding a copy of the text.
  explicit object(string_const_ref text);
  // Deep copies: strings copied, arrays and objects element by element.
  object(const object& other);
  object& operator=(const object& other);
  // Takes the source's content; the source is left null.
  object(object&& other) noexcept;
  // Exchanges kind and content with the source.
  object& operator=(object&& other) noexcept;
  ~object() { reset(); }

  kind type() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == kind::null; }

  // Destroys the content; the value becomes null.
  void reset() noexcept {
    if (owns_storage()) destroy_content();
    kind_ = kind::null;
  }
  // A different kind replaces the content by that kind's empty value; the
  // same kind leaves the value untouched.
  void set_type(kind wanted);
  // Deep copy of another value (the body of the copy operations).
  void copy_from(const object& other);

  // The payload as a writable reference, after changing the value to the
  // kind's empty value when it is of another kind.
  string& as_string();
  string& make_string() { return as_string(); }
  array& as_array();
  dict& as_dict();
  bool& as_bool();
  i64& as_int64();
  double& as_double();
  // Makes the value a string holding a copy of the text.
  void set_string(string_const_ref text);
  // Makes the value an object (other content is lost) and returns the member
  // for the key, inserted as null at its sorted place when missing.
  object& operator[](string_const_ref key);

  // The payload when the value has that kind, else null.
  const string* string_or_null() const noexcept;
  const array* array_or_null() const noexcept;
  const dict* dict_or_null() const noexcept;

  // Read-only conversions:
  // - string: to_bool is true when the whole text is a signed 64-bit decimal
  //   number other than 0, to_int64 is that number (0 when it is none),
  //   to_double reads a leading decimal number ("+", "-", digits, "." and
  //   digits, no exponent) in single precision;
  // - boolean: 1 or 0, "1" or "0"; integer: value > 0, the value, its digits;
  // - double: value > 0, truncated toward zero (NaN gives 0, values beyond
  //   the 64-bit range the nearest bound), the writer's text;
  // - null, array, object: false, 0, 0.0, "".
  bool to_bool() const noexcept;
  i64 to_int64() const noexcept;
  double to_double() const noexcept;
  string to_string() const;

 private:
  template <class T>
  T& payload() noexcept {
    return *std::launder(reinterpret_cast<T*>(payload_));
  }
  template <class T>
  const T& payload() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(payload_));
  }
  // Destroys the content and constructs the empty value of `wanted`.
  void become(kind wanted);
  // Strings, arrays and objects own storage; the other kinds are plain.
  bool owns_storage() const noexcept { return static_cast<u32>(kind_) - 1u < 3u; }
  void destroy_content() noexcept;

  kind kind_;
  alignas(8) unsigned char payload_[16];
};

struct member {
  string key;
  object value;
};

class dict {
 public:
  dict() noexcept = default;
  dict(const dict& other) = default;
  dict(dict&& other) noexcept = default;
  dict& operator=(const dict& other) {
    assign(other);
    return *this;
  }
  // Takes the source's storage; the source is left empty.
  dict& operator=(dict&& other) noexcept = default;
  // Destroys the members from the last to the first.
  ~dict() = default;

  i32 size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  member& at_index(i32 index) noexcept { return members_[index]; }
  const member& at_index(i32 index) const noexcept { return members_[index]; }
  member* begin() noexcept { return members_.begin(); }
  member* end() noexcept { return members_.end(); }
  const member* begin() const noexcept { return members_.begin(); }
  const member* end() const noexcept { return members_.end(); }

  // The index of the first member whose key is not less than `key`.
  i32 lower_bound(string_const_ref key) const noexcept;
  // The member's value, or null when the key is absent.
  object* find(string_const_ref key) noexcept;
  const object* find(string_const_ref key) const noexcept;
  // The member's value, inserted as {copy of key, null} when missing.
  object& operator[](string_const_ref key) { return at_or_insert(key); }
  object& at_or_insert(string_const_ref key);
  // Stores the value under the key: an existing member's value is exchanged
  // with the argument (which receives the previous value); otherwise the
  // member is inserted and the argument left null. Returns the stored value.
  object& set(string_const_ref key, object&& value);
  // Inserts at `index` (the caller keeps the order); the tail moves up.
  void insert(i32 index, member&& entry);
  // Makes room for `count` members in all, so that inserting up to that
  // many does not reallocate.
  void reserve(i32 count) { members_.reserve(count); }
  void insert_entry(i32 index, member&& entry) { insert(index, std::move(entry)); }
  // Appends copies of another object's members at the end, in their order,
  // without merging or sorting (copying into an empty object keeps order).
  void append(const dict& other);
  void assign(const dict& other);
  // Removes the member; false when the key is absent.
  bool erase(string_const_ref key);

 private:
  orv::array<member> members_;
};

inline const string* object::string_or_null() const noexcept {
  return kind_ == kind::string ? &payload<string>() : nullptr;
}
inline const array* object::array_or_null() const noexcept {
  return kind_ == kind::array ? &payload<array>() : nullptr;
}
inline const dict* object::dict_or_null() const noexcept {
  return kind_ == kind::object ? &payload<dict>() : nullptr;
}

}  // namespace orv::json
