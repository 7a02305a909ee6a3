/*
 * Manages the life of JSON values and the sorted member list behind JSON objects. A value is a
 * kind tag over 16 raw bytes, and the tag alone says which type lives in them, so a change of kind
 * destroys the old payload, builds the new one and sets the tag last. The read conversions branch
 * on the tag and leave the value as it is. Lookups, keyed inserts and removals in a dict all start
 * at lower_bound(), whose answer is right only while the members are sorted.
 */
#include "orv_json.h"

#include <utility>

#include "orv_convert.h"
#include "orv_json_text.h"

namespace orv::json {

// Payloads are built in place in payload_, 16 bytes aligned to 8; a larger type would overwrite
// what follows the value. The checks stand here because dict is still incomplete where object is
// defined.
static_assert(sizeof(string) <= 16 && alignof(string) <= 8);
static_assert(sizeof(array) <= 16 && alignof(array) <= 8);
static_assert(sizeof(dict) <= 16 && alignof(dict) <= 8);
// 4 bytes of kind, 4 of padding and 16 of payload.
static_assert(sizeof(object) == 24);

// ---------------------------------------------------------------------------
// Values

object::object(string_const_ref text) : kind_(kind::null) {
  ::new (static_cast<void*>(payload_)) string(text);
  kind_ = kind::string;
}

// The kind must be null before copy_from() runs, since that resets the target and would otherwise
// destroy a payload that was never built.
object::object(const object& other) : kind_(kind::null) {
  copy_from(other);
}

object& object::operator=(const object& other) {
  if (this != &other) copy_from(other);
  return *this;
}

// The payloads of all kinds are relocatable: strings, arrays and objects hold
// a heap pointer (or, for short strings, a pointer into themselves, which the
// string's own move fixes), so content moves through the kind's move
// constructor.
object::object(object&& other) noexcept : kind_(kind::null) {
  switch (other.kind_) {
    case kind::string:
      ::new (static_cast<void*>(payload_)) string(std::move(other.payload<string>()));
      break;
    case kind::array:
      ::new (static_cast<void*>(payload_)) array(std::move(other.payload<array>()));
      break;
    case kind::object:
      ::new (static_cast<void*>(payload_)) dict(std::move(other.payload<dict>()));
      break;
    default:
      __builtin_memcpy(payload_, other.payload_, sizeof payload_);
      break;
  }
  kind_ = other.kind_;
  // The source's kind is still set, so this also runs the destructor of the moved-from payload.
  other.reset();
}

object& object::operator=(object&& other) noexcept {
  if (this != &other) {
    // A three-step exchange through held. Each move leaves its source null and without storage,
    // which is why the next line may construct over it without a destructor call.
    object held(std::move(*this));
    ::new (static_cast<void*>(this)) object(std::move(other));
    ::new (static_cast<void*>(&other)) object(std::move(held));
  }
  return *this;
}

// Leaves kind_ as it was, so the caller must set it afterwards or the payload would be destroyed
// twice. reset() comes here for kinds 1 to 3 only: its unsigned kind - 1 wraps to a huge number
// for null and gives 3 to 5 for the plain kinds.
void object::destroy_content() noexcept {
  switch (kind_) {
    case kind::string:
      payload<string>().~string();
      break;
    case kind::array:
      payload<array>().~array();
      break;
    case kind::object:
      payload<dict>().~dict();
      break;
    default:
      break;
  }
}

// The value stays null until the new payload exists, so a constructor that throws leaves no tag
// without a matching payload.
void object::become(kind wanted) {
  reset();
  switch (wanted) {
    case kind::string:
      ::new (static_cast<void*>(payload_)) string();
      break;
    case kind::array:
      ::new (static_cast<void*>(payload_)) array();
      break;
    case kind::object:
      ::new (static_cast<void*>(payload_)) dict();
      break;
    case kind::boolean:
      ::new (static_cast<void*>(payload_)) bool(false);
      break;
    case kind::integer:
      ::new (static_cast<void*>(payload_)) i64(0);
      break;
    case kind::floating:
      ::new (static_cast<void*>(payload_)) double(0.0);
      break;
    case kind::null:
      break;
  }
  kind_ = wanted;
}

void object::set_type(kind wanted) {
  if (wanted != kind_) become(wanted);
}

void object::copy_from(const object& other) {
  if (this == &other) return;
  switch (other.kind_) {
    case kind::string: {
      // Copied before become() destroys the old content, because other may be nested inside this
      // value. A copy that throws also leaves the target unchanged. Arrays and objects below keep
      // the same order.
      string copy(other.payload<string>());
      become(kind::string);
      payload<string>() = std::move(copy);
      break;
    }
    case kind::array: {
      array copy(other.payload<array>());
      become(kind::array);
      payload<array>() = std::move(copy);
      break;
    }
    case kind::object: {
      dict copy(other.payload<dict>());
      become(kind::object);
      payload<dict>() = std::move(copy);
      break;
    }
    default:
      reset();
      __builtin_memcpy(payload_, other.payload_, sizeof payload_);
      kind_ = other.kind_;
      break;
  }
}

// set_type() has to come first: payload() reinterprets the raw bytes without checking the kind.
string& object::as_string() {
  set_type(kind::string);
  return payload<string>();
}

array& object::as_array() {
  set_type(kind::array);
  return payload<array>();
}

dict& object::as_dict() {
  set_type(kind::object);
  return payload<dict>();
}

bool& object::as_bool() {
  set_type(kind::boolean);
  return payload<bool>();
}

i64& object::as_int64() {
  set_type(kind::integer);
  return payload<i64>();
}

double& object::as_double() {
  set_type(kind::floating);
  return payload<double>();
}

void object::set_string(string_const_ref text) {
  // The text may point into this value's own content, which as_string() can destroy, so it is
  // copied first.
  string copy(text);
  as_string() = std::move(copy);
}

// On a null value, v["a"]["b"] makes v an object, inserts "a" as null, turns that into an object
// and inserts "b" as null; a mere look leaves both members behind.
object& object::operator[](string_const_ref key) {
  return as_dict().at_or_insert(key);
}

bool object::to_bool() const noexcept {
  switch (kind_) {
    case kind::string:
      // Numbers in text count when nonzero, unlike the kinds below: the string "-1" is true, the
      // integer -1 false.
      return parse_int64_or_zero(payload<string>().ref()) != 0;
    case kind::boolean:
      return payload<bool>();
    case kind::integer:
      return payload<i64>() > 0;
    case kind::floating:
      return payload<double>() > 0.0;
    default:
      return false;
  }
}

i64 object::to_int64() const noexcept {
  switch (kind_) {
    case kind::string:
      return parse_int64_or_zero(payload<string>().ref());
    case kind::boolean:
      return payload<bool>() ? 1 : 0;
    case kind::integer:
      return payload<i64>();
    case kind::floating: {
      // Converting NaN or a value outside the range is undefined: clamp.
      const double value = payload<double>();
      if (!(value == value)) return 0;
      // The bound is 2^63, as 2^63 - 1 has no exact double. -2^63 has one and converts, hence the
      // strict comparison on the next line.
      if (value >= 9223372036854775808.0) return 0x7fffffffffffffff;
      if (value < -9223372036854775808.0) return -0x7fffffffffffffff - 1;
      return static_cast<i64>(value);
    }
    default:
      return 0;
  }
}

double object::to_double() const noexcept {
  switch (kind_) {
    case kind::string: {
      const string& text = payload<string>();
      return static_cast<double>(parse_float_lenient(text.ref(), 0, text.size()).value);
    }
    case kind::boolean:
      return payload<bool>() ? 1.0 : 0.0;
    case kind::integer:
      return static_cast<double>(payload<i64>());
    case kind::floating:
      return payload<double>();
    default:
      return 0.0;
  }
}

string object::to_string() const {
  switch (kind_) {
    case kind::string:
      return payload<string>();
    case kind::boolean:
      return string(payload<bool>() ? "1" : "0");
    case kind::integer:
      return orv::to_string(payload<i64>());
    case kind::floating: {
      string text;
      // Gives 1.5 as "1.500000", and NaN or an infinity as "null".
      append_double(text, payload<double>());
      return text;
    }
    default:
      return string();
  }
}

// ---------------------------------------------------------------------------
// Objects

i32 dict::lower_bound(string_const_ref key) const noexcept {
  i32 first = 0;
  i32 count = members_.size();
  while (count > 0) {
    const i32 half = count / 2;
    if (string_const_ref::compare(members_[first + half].key.ref(), key) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

// The pointer goes stale once members are inserted or erased, since entries shift or the array
// reallocates.
object* dict::find(string_const_ref key) noexcept {
  const i32 at = lower_bound(key);
  return at < members_.size() && members_[at].key.ref() == key ? &members_[at].value : nullptr;
}

const object* dict::find(string_const_ref key) const noexcept {
  const i32 at = lower_bound(key);
  return at < members_.size() && members_[at].key.ref() == key ? &members_[at].value : nullptr;
}

object& dict::at_or_insert(string_const_ref key) {
  const i32 at = lower_bound(key);
  if (at < members_.size() && members_[at].key.ref() == key) return members_[at].value;
  members_.insert(at, member{string(key), object()});
  return members_[at].value;
}

// The text reader relies on the replacement when it adds to a filled object: "a" set to 1 and then
// to 2 ends as 2.
object& dict::set(string_const_ref key, object&& value) {
  const i32 at = lower_bound(key);
  if (at < members_.size() && members_[at].key.ref() == key) {
    members_[at].value = std::move(value);  // an exchange: the argument gets the old value
    return members_[at].value;
  }
  members_.insert(at, member{string(key), std::move(value)});
  return members_[at].value;
}

// The order is not checked. The text reader sorts first and then inserts at size().
void dict::insert(i32 index, member&& entry) {
  members_.insert(index, std::move(entry));
}

// Appending {"a"} to {"b"} gives b, a; find("a") then lands on index 0, sees "b" and returns null.
void dict::append(const dict& other) {
  members_.append(other.members_.ref());
}

void dict::assign(const dict& other) {
  if (this != &other) members_.assign(other.members_.ref());
}

bool dict::erase(string_const_ref key) {
  const i32 at = lower_bound(key);
  // The size test comes first because lower_bound() returns size() when every key is less.
  if (at == members_.size() || !(members_[at].key.ref() == key)) return false;
  members_.erase(at, 1);
  return true;
}

}  // namespace orv::json
