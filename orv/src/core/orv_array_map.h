// orv_array_map.h: `orv::array_map<K, V, C>`, a dictionary kept as a sorted
// orv::array of {key, value} entries with binary search (JSON objects,
// observer registries keyed by address, name tables), and
// `orv::sorted_string_map_nocase`, its case-insensitive form over shared
// string keys; `orv::array_set<T, C>`, a sorted array of distinct values
// (sets of enumeration values, of ids).
// The comparator C is stateless: C::compare(a, b) -> -1, 0, 1.
// `orv::default_compare_functor` orders texts by unsigned bytes (shorter
// first on a common prefix: B < a < ab < b) and integers by value;
// `orv::nocase_compare_functor` folds ASCII letters and then compares bytes
// as signed values (bytes from 0x80 sort before ASCII).
// Inserting moves the tail up; erasing moves it down (elements move with
// their move operations, callbacks included).
// Owns: its entries; storage is wiped when released (orv::array).
// Thread: thread-compatible.
// Errors: at() on a missing key throws `orv::general_exception`
//   "this->find(key)"; growth errors as orv::array.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "orv_array.h"
#include "orv_check.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

template <class K, class V, class C = default_compare_functor>
class array_map {
 public:
  struct entry {
    K key;
    V value;
  };

  array_map() noexcept = default;
  // Sets each pair in order: a repeated key keeps the later value.
  array_map(std::initializer_list<entry> pairs) {
    for (const entry& pair : pairs) insert_or_assign(pair.key, pair.value);
  }

  i32 size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  entry& at_index(i32 index) noexcept { return entries_[index]; }
  const entry& at_index(i32 index) const noexcept { return entries_[index]; }
  entry* begin() noexcept { return entries_.begin(); }
  entry* end() noexcept { return entries_.end(); }
  const entry* begin() const noexcept { return entries_.begin(); }
  const entry* end() const noexcept { return entries_.end(); }

  // The index of the first entry whose key is not less than `key`.
  template <class Q>
  i32 lower_bound(const Q& key) const noexcept {
    i32 first = 0;
    i32 count = entries_.size();
    while (count > 0) {
      const i32 half = count / 2;
      const i32 middle = first + half;
      if (C::compare(entries_[middle].key, key) < 0) {
        first = middle + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first;
  }

  // The index of the entry with an equal key, or size().
  template <class Q>
  i32 index_of(const Q& key) const noexcept {
    const i32 at = lower_bound(key);
    return at < entries_.size() && C::compare(entries_[at].key, key) == 0 ? at : entries_.size();
  }

  template <class Q>
  V* find(const Q& key) noexcept {
    const i32 at = index_of(key);
    return at < entries_.size() ? &entries_[at].value : nullptr;
  }
  template <class Q>
  const V* find(const Q& key) const noexcept {
    const i32 at = index_of(key);
    return at < entries_.size() ? &entries_[at].value : nullptr;
  }

  // The value of a key, or a static empty value when absent.
  template <class Q>
  const V& get(const Q& key) const {
    const V* value = find(key);
    return value != nullptr ? *value : empty_value();
  }

  template <class Q>
  V& at(const Q& key) {
    V* value = find(key);
    throw_if(value == nullptr, "this->find(key)", ORV_HERE);
    return *value;
  }
  template <class Q>
  const V& at(const Q& key) const {
    const V* value = find(key);
    throw_if(value == nullptr, "this->find(key)", ORV_HERE);
    return *value;
  }

  // The value of a key, inserted as {key, V()} first when absent.
  template <class Q>
  V& operator[](const Q& key) {
    const i32 at = lower_bound(key);
    if (at < entries_.size() && C::compare(entries_[at].key, key) == 0) return entries_[at].value;
    entries_.insert(at, entry{K(key), V()});
    return entries_[at].value;
  }

  // Inserts {key, value} unless the key is present; reports whether it did
  // and, when asked, the entry's index.
  template <class Q>
  bool insert(const Q& key, V value, i32* index = nullptr) {
    const i32 at = lower_bound(key);
    const bool present = at < entries_.size() && C::compare(entries_[at].key, key) == 0;
    if (!present) entries_.insert(at, entry{K(key), std::move(value)});
    if (index != nullptr) *index = at;
    return !present;
  }

  // Insert-or-assign, taking the value over.
  template <class Q>
  V& set(const Q& key, V&& value) {
    const i32 at = lower_bound(key);
    if (at < entries_.size() && C::compare(entries_[at].key, key) == 0) {
      entries_[at].value = std::move(value);
    } else {
      entries_.insert(at, entry{K(key), std::move(value)});
    }
    return entries_[at].value;
  }
  // Insert-or-assign with a copy of the value.
  template <class Q>
  V& insert_or_assign(const Q& key, const V& value) {
    V copy(value);
    return set(key, std::move(copy));
  }

  // Removes the entry at `index`, moving the following entries down.
  void erase(i32 index) { entries_.erase(index, 1); }
  template <class Q>
  bool erase_key(const Q& key) {
    const i32 at = index_of(key);
    if (at == entries_.size()) return false;
    erase(at);
    return true;
  }

  // Destroys the entries, the last first; the storage stays.
  void clear() noexcept { entries_.clear(); }

 private:
  static const V& empty_value() {
    // Never destroyed, so it stays valid during exit.
    static const V* const empty = new V();
    return *empty;
  }

  array<entry> entries_;
};

// Enumeration values are ordered by their numbers.
template <class T, class C = default_compare_functor>
class array_set {
 public:
  array_set() noexcept = default;
  // Inserts each value in order; repeats are dropped.
  array_set(std::initializer_list<T> values) {
    for (const T& value : values) insert(value);
  }

  i32 size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  const T& operator[](i32 index) const noexcept { return values_[index]; }
  const T* begin() const noexcept { return values_.begin(); }
  const T* end() const noexcept { return values_.end(); }

  // The index of the first value not less than `value`.
  i32 lower_bound(const T& value) const noexcept {
    i32 first = 0;
    i32 count = values_.size();
    while (count > 0) {
      const i32 half = count / 2;
      if (order(values_[first + half], value) < 0) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first;
  }
  bool contains(const T& value) const noexcept {
    const i32 at = lower_bound(value);
    return at < values_.size() && order(values_[at], value) == 0;
  }
  // Inserts the value at its lower bound unless an equal one is there;
  // reports whether it did.
  bool insert(const T& value) {
    const i32 at = lower_bound(value);
    if (at < values_.size() && order(values_[at], value) == 0) return false;
    values_.insert(at, value);
    return true;
  }
  bool erase(const T& value) {
    const i32 at = lower_bound(value);
    if (at == values_.size() || order(values_[at], value) != 0) return false;
    values_.erase(at, 1);
    return true;
  }
  void clear() noexcept { values_.clear(); }

  bool operator==(const array_set& other) const noexcept {
    if (size() != other.size()) return false;
    for (i32 i = 0; i < size(); ++i) {
      if (order(values_[i], other.values_[i]) != 0) return false;
    }
    return true;
  }

 private:
  static i8 order(const T& a, const T& b) noexcept {
    if constexpr (std::is_enum_v<T>) {
      using number = std::underlying_type_t<T>;
      return C::compare(static_cast<number>(a), static_cast<number>(b));
    } else {
      return C::compare(a, b);
    }
  }

  array<T> values_;
};

// A case-insensitive map from shared-string keys to 8-byte values.
template <class V = void*>
using sorted_string_map_nocase = array_map<stable_string, V, nocase_compare_functor>;

}  // namespace orv
