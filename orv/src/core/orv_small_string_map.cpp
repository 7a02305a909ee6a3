/*
 * Keeps text pairs in insertion order, each allocated on its own and held by raw pointer in an
 * array. Lookups scan from the front and report a miss as size(), which the adding methods take as
 * the signal to append. The array does not delete what its pointers refer to, so the code here
 * does; outside the copy constructor, a new pair stays in an auto_ptr until the array has stored
 * its pointer.
 */
#include "orv_small_string_map.h"

#include "orv_convert.h"

namespace orv {

namespace {

template <class N>
void set_decimal(stable_string& value, N number) {
  // The digits live on the stack only until the assignment has made a shared string of them; if
  // that throws, the old value is still in place.
  hidden::decimal_buffer digits;
  digits.append(number);
  value = digits.ref();
}

}  // namespace

void small_string_map::entry::set_value(u16 number) {
  set_decimal(value, static_cast<unsigned int>(number));
}
void small_string_map::entry::set_value(u32 number) {
  set_decimal(value, static_cast<unsigned int>(number));
}
void small_string_map::entry::set_value(i32 number) {
  set_decimal(value, static_cast<int>(number));
}
void small_string_map::entry::set_value(i64 number) {
  set_decimal(value, static_cast<long long>(number));
}

void small_string_map::entry::set_value(float number) {
  hidden::number_buffer text;
  hidden::format_double(text, static_cast<double>(number));
  value = text.ref();
}

bool small_string_map::entry::get_int(i32& number) const noexcept {
  return parse_int32(number, value.ref());
}

small_string_map::small_string_map(const small_string_map& other) {
  // With the room reserved first, push_back need not grow, so no new pair is lost between its
  // allocation and its storing.
  pairs_.reserve(other.pairs_.size());
  try {
    for (const entry* pair : other.pairs_) pairs_.push_back(new entry(*pair));
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the pairs copied so far are
    // released here.
    clear();
    throw;
  }
}

small_string_map& small_string_map::operator=(const small_string_map& other) {
  if (this != &other) {
    // The copy is complete before this map is touched: a failed allocation leaves the old pairs
    // intact.
    small_string_map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

small_string_map& small_string_map::operator=(small_string_map&& other) noexcept {
  if (this != &other) {
    // Moving the array replaces pointers only; the old pairs must be deleted first or they leak.
    clear();
    pairs_ = std::move(other.pairs_);
  }
  return *this;
}

small_string_map::entry& small_string_map::operator[](string_const_ref key) {
  const i32 at = find_index(key);
  if (at != pairs_.size()) return *pairs_[at];
  auto_ptr<entry> fresh(new entry{stable_string(key), stable_string()});
  pairs_.push_back(fresh.get());
  return *fresh.release();
}

small_string_map::entry& small_string_map::get_or_add_nocase(string_const_ref key) {
  const i32 at = find_index_nocase(key);
  // A hit keeps the stored spelling: asking for "TAG" returns an existing "tag" pair with its key
  // unchanged.
  if (at != pairs_.size()) return *pairs_[at];
  auto_ptr<entry> fresh(new entry{stable_string(key), stable_string()});
  pairs_.push_back(fresh.get());
  return *fresh.release();
}

i32 small_string_map::find_index(string_const_ref key) const noexcept {
  const entry* const* const pairs = pairs_.data();
  const i32 n = pairs_.size();
  for (i32 i = 0; i < n; ++i) {
    if (pairs[i]->key.ref() == key) return i;
  }
  return n;
}

i32 small_string_map::find_index_nocase(string_const_ref key) const noexcept {
  const entry* const* const pairs = pairs_.data();
  const i32 n = pairs_.size();
  for (i32 i = 0; i < n; ++i) {
    if (string::equals_nocase(pairs[i]->key.ref(), key)) return i;
  }
  return n;
}

const stable_string& small_string_map::get(string_const_ref key) const noexcept {
  static const stable_string empty_value;  // the static empty block: nothing to destroy
  const i32 at = find_index(key);
  return at != pairs_.size() ? pairs_[at]->value : empty_value;
}

small_string_map::entry& small_string_map::set(string_const_ref key, stable_string& value) {
  // Adding the key may throw, so it comes before the value is taken; on failure the caller still
  // has its text.
  entry& pair = (*this)[key];
  stable_string taken(std::move(value));
  pair.value = std::move(taken);
  return pair;
}

// A duplicate key is stored too, but lookups stop at the earlier pair.
small_string_map::entry& small_string_map::append(stable_string key, stable_string value) {
  auto_ptr<entry> fresh(new entry{std::move(key), std::move(value)});
  pairs_.push_back(fresh.get());
  return *fresh.release();
}

void small_string_map::insert(i32 index, auto_ptr<entry> owned) {
  ORV_ASSERT(index >= 0 && index <= pairs_.size());
  pairs_.insert(index, owned.get());
  (void)owned.release();
}

// Later indexes drop by one: after erase(1), the former pair 2 is at 1, so a forward loop must not
// advance.
void small_string_map::erase(i32 index) noexcept {
  ORV_ASSERT(index >= 0 && index < pairs_.size());
  delete pairs_[index];
  pairs_.erase(index, 1);
}

void small_string_map::clear() noexcept {
  // The pairs and their values are separate blocks, likely gone cold: all
  // pairs are fetched at once, then the values they point to, so the misses
  // overlap instead of following one another. Most maps hold one or two
  // pairs, which a tree's deletion has just read for their shared texts:
  // those are released straight away.
  entry** const pairs = pairs_.data();
  const i32 n = pairs_.size();
  if (n > 2) {
    for (i32 i = n; i-- > 0;) __builtin_prefetch(pairs[i]);
    // The count and length, two u32, sit in the eight bytes before the characters; releasing the
    // value reads them first.
    for (i32 i = n; i-- > 0;) __builtin_prefetch(pairs[i]->value.data() - sizeof(u64));
  }
  for (i32 i = n; i-- > 0;) {
    delete pairs[i];
    pairs[i] = static_cast<entry*>(hidden::poisoned_pointer());
  }
  pairs_.clear();
}

// Order counts: a=1, b=2 differs from b=2, a=1.
bool small_string_map::equals_nocase_keys(const small_string_map& other) const noexcept {
  if (pairs_.size() != other.pairs_.size()) return false;
  for (i32 i = 0; i < pairs_.size(); ++i) {
    if (!string::equals_nocase(pairs_[i]->key, other.pairs_[i]->key)) return false;
    if (!(pairs_[i]->value == other.pairs_[i]->value)) return false;
  }
  return true;
}

}  // namespace orv
