// orv_small_string_map.h: `orv::small_string_map`, a short list of text
// parameters (SIP and URI parameters, MIME parameters, XML attributes,
// incident attributes) kept in insertion order. Keys and values are shared
// strings (orv_stable_string.h); lookup is linear, exact or ignoring ASCII
// case, and returns the first pair in insertion order that matches.
// Owns: its pairs, each a separate object that stays where it is while the
//   map grows or shrinks (an `entry&` stays valid until that pair is erased),
//   behind a pointer of an orv::inline_array: the pointers of the first two
//   pairs live inside the map, so most maps take no block of their own (a
//   released slot is left holding the all-ones address).
// Thread: thread-compatible; keys and values may be shared with other
//   threads through their atomic counts.
// Errors: growth beyond 0x0fffffff pairs throws "Requested capacity too
//   large"; allocation failures raise std::bad_alloc.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_assert.h"
#include "orv_auto_ptr.h"
#include "orv_memory.h"
#include "orv_node_slab.h"
#include "orv_stable_string.h"
#include "orv_types.h"

namespace orv {

class small_string_map {
 public:
  struct entry {
    stable_string key;
    stable_string value;

    // The decimal text of the number replaces the value.
    void set_value(u16 number);
    void set_value(u32 number);
    void set_value(i32 number);
    void set_value(i64 number);
    // The number widened to double and printed with "%f" ("1.500000").
    void set_value(float number);
    // True and the number when the whole value is a decimal integer in
    // [-2^31, 2^31 - 1].
    [[nodiscard]] bool get_int(i32& number) const noexcept;

    // Pairs come from node slabs, as the tree nodes holding them: wiped
    // when released.
    ORV_NODE_SLAB_ALLOCATED(entry)
  };

  small_string_map() noexcept = default;
  // Room for exactly the source's pair count (inside for up to two), then
  // shares every key and value in order.
  small_string_map(const small_string_map& other);
  small_string_map(small_string_map&& other) noexcept = default;
  small_string_map& operator=(const small_string_map& other);
  small_string_map& operator=(small_string_map&& other) noexcept;
  // Inline for the empty test: most maps of a parsed tree hold nothing.
  ~small_string_map() {
    if (!pairs_.empty()) clear();
  }

  i32 size() const noexcept { return pairs_.size(); }
  bool empty() const noexcept { return pairs_.empty(); }
  entry& pair(i32 index) noexcept { return *pairs_[index]; }
  const entry& pair(i32 index) const noexcept { return *pairs_[index]; }

  // The pair whose key equals `key` (same bytes); appended with an empty
  // value when there is none.
  entry& operator[](string_const_ref key);
  // The same, comparing keys ignoring ASCII case.
  entry& get_or_add_nocase(string_const_ref key);
  // The index of the first pair with that key, or size() when absent.
  i32 find_index(string_const_ref key) const noexcept;
  i32 find_index_nocase(string_const_ref key) const noexcept;
  // The value of a key, or a static empty value when absent.
  const stable_string& get(string_const_ref key) const noexcept;
  // operator[](key), then the value is taken over from `value` (left empty).
  entry& set(string_const_ref key, stable_string& value);
  // Appends a pair without looking for its key: for maps being built,
  // whose keys are known to be new.
  entry& append(stable_string key, stable_string value);
  // Inserts an owned pair before `index` (0..size()), moving the following
  // pairs up one place.
  void insert(i32 index, auto_ptr<entry> owned);
  // Releases the pair at `index` (0..size()-1), moving the following pairs
  // down one place.
  void erase(i32 index) noexcept;
  // Room for `more` pairs beyond those held, so that a builder that knows
  // how many it adds grows the storage once.
  void reserve_more(i32 more) { pairs_.reserve_more(more); }
  // Releases every pair, the last first; the pointer storage stays.
  void clear() noexcept;
  // For a tree's deletion, in one walk: hands each pair's key and value to
  // `drop(stable_string&)`, which must give up their references and leave
  // them empty, releases the pairs (wiped, without a destructor that would
  // only check them again), the last first, then the pointer block. The map
  // is left empty with its room inside.
  template <class Drop>
  void release_pairs(Drop&& drop) noexcept {
    entry* const* const pairs = pairs_.data();
    for (i32 i = pairs_.size(); i-- > 0;) {
      entry* const pair = pairs[i];
      drop(pair->key);
      drop(pair->value);
      ORV_ASSERT(pair->key.empty() && pair->value.empty());
      static_assert(sizeof(entry) == 2 * sizeof(stable_string), "a pair holds its two texts and nothing else");
      entry::operator delete(pair);
    }
    pairs_.reset();
  }

  // The same number of pairs and, pairwise in order, keys equal ignoring
  // ASCII case and values equal byte for byte (parameter lists whose names
  // are case-insensitive: MIME, SIP).
  bool equals_nocase_keys(const small_string_map& other) const noexcept;

 private:
  // Two pointers inside: a node's parameters or attributes are mostly one
  // or two pairs.
  inline_array<entry*, 2> pairs_;
};

}  // namespace orv
