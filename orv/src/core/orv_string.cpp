/*
 * Implements the owning strings of both widths, the searches and comparisons behind them, and the
 * free functions that trim, tokenize and split views. Text lives either in the string's own 32-bit
 * word or in a heap block, and edits that need more room go through grow(), which swaps one
 * storage for the other. Members clamp their positions first and then hand raw pointers and
 * lengths to the hidden templates, which rely on that clamping. An edit whose source may lie
 * inside the string has to deal with this before the buffer moves or its content shifts. The
 * replace-all members share one pass that is driven by a matching callback.
 */
#include "orv_string.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_memory.h"

namespace orv {

namespace hidden {

const char empty_text[1] = {0};
const char16_t empty_text16[1] = {0};

namespace {

// Bytes of the two reserved 32-bit words in front of every heap buffer.
constexpr std::size_t kReservedBytes = 8;

// C appears in no parameter and cannot be deduced, so callers spell it out, as in
// clamp_position<C>(pos, size_).
template <class C>
i32 clamp_position(i32 pos, i32 size) noexcept {
  return pos < 0 ? 0 : (pos > size ? size : pos);
}

// Expects available >= 0, which holds when the position was clamped first. With 6 characters left,
// a count of 100 becomes 6 and -1 becomes 0.
template <class C>
i32 clamp_count(i32 n, i32 available) noexcept {
  return n < 0 ? 0 : (n > available ? available : n);
}

template <class C>
bool equal_folded(const C* a, const C* b, i32 n) noexcept {
  // With n = 0 the loop body does not run, so neither pointer is read and two empty texts are
  // equal.
  for (i32 i = n; i-- > 0;) {
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
  }
  return true;
}

// The first index >= from where `search` (non-empty) starts, or not_found.
// Skips to candidates by their first character (memchr for bytes), then
// compares the rest.
template <class C>
i32 find_text(const C* text, i32 length, i32 from, const C* search, i32 search_length) noexcept {
  // Written as a subtraction because from + search_length could overflow; from is at most length
  // here, so the right side is never negative.
  if (search_length > length - from) return not_found;
  const C first = search[0];
  const std::size_t rest_bytes = static_cast<std::size_t>(search_length - 1) * sizeof(C);
  const C* at = text + from;
  // The last start that leaves room for the whole search text: with length 10 and search_length 3
  // it is text + 7. Bounding the scan by it keeps the memcmp below inside the text.
  const C* const last = text + (length - search_length);
  while (at <= last) {
    if constexpr (sizeof(C) == 1) {
      at = static_cast<const C*>(
          std::memchr(at, static_cast<unsigned char>(first), static_cast<std::size_t>(last - at + 1)));
      if (at == nullptr) return not_found;
    } else {
      while (at <= last && *at != first) ++at;
      if (at > last) return not_found;
    }
    // The first character is already known to match. For a one-character search rest_bytes is 0,
    // memcmp returns 0 and the candidate is accepted at once.
    if (std::memcmp(at + 1, search + 1, rest_bytes) == 0) return static_cast<i32>(at - text);
    ++at;
  }
  return not_found;
}

template <class C>
i32 find_text_folded(const C* text, i32 length, i32 from, const C* search, i32 search_length) noexcept {
  if (search_length > length - from) return not_found;
  const i32 last = length - search_length;
  const C first = ascii::to_lower(search[0]);
  for (i32 at = from; at <= last; ++at) {
    // Testing the folded first character here spares the call to equal_folded at most positions
    // that cannot match.
    if (ascii::to_lower(text[at]) == first && equal_folded(text + at, search, search_length)) return at;
  }
  return not_found;
}

// The last start <= start_limit where `search` (non-empty) matches, or not_found.
template <class C, bool kFold>
i32 rfind_text(const C* text, i32 length, i32 start_limit, const C* search, i32 search_length) noexcept {
  if (search_length > length) return not_found;
  // Start from the last position where the search text fits, lowered to start_limit if that is
  // smaller. The limit applies to the start of a match, so the match itself may reach beyond it.
  i32 at = length - search_length;
  if (start_limit < at) at = start_limit;
  for (; at >= 0; --at) {
    if constexpr (kFold) {
      if (equal_folded(text + at, search, search_length)) return at;
    } else {
      if (text[at] == search[0] &&
          std::memcmp(text + at, search, static_cast<std::size_t>(search_length) * sizeof(C)) == 0) {
        return at;
      }
    }
  }
  return not_found;
}

// Orders by code unit, not by code point: a surrogate (0xD800-0xDFFF) sorts before 0xE000-0xFFFF
// although it encodes a higher code point.
template <class C>
i8 compare_units(const C* a, i32 a_length, const C* b, i32 b_length) noexcept {
  const i32 common = a_length < b_length ? a_length : b_length;
  for (i32 i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

// Case-insensitive three-way comparison; 8-bit characters compare as signed
// bytes after folding.
template <class C>
i8 compare_folded(const C* a, i32 a_length, const C* b, i32 b_length) noexcept {
  const i32 common = a_length < b_length ? a_length : b_length;
  for (i32 i = 0; i < common; ++i) {
    const C x = ascii::to_lower(a[i]);
    const C y = ascii::to_lower(b[i]);
    if (x != y) {
      // The cast fixes the order whether plain char is signed or not on the platform. Byte 0xE9
      // becomes -23 and sorts before 'a' (97), the reverse of what text_compare gives.
      if constexpr (sizeof(C) == 1) {
        return static_cast<i8>(x) < static_cast<i8>(y) ? -1 : 1;
      } else {
        return x < y ? -1 : 1;
      }
    }
  }
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

}  // namespace

// Unlike the string members, this reports absence as `length`, not as not_found; an empty search
// text matches at 0.
i32 text_find_ignore_case(const char* text, i32 length, const char* search, i32 search_length) noexcept {
  if (search_length == 0) return 0;
  const i32 at = find_text_folded(text, length, 0, search, search_length);
  return at == not_found ? length : at;
}

i32 text_rfind_ignore_case(const char* text, i32 length, const char* search, i32 search_length) noexcept {
  // An empty search text matches at the last character: length 5 gives 4. Raising the length to at
  // least 1 makes an empty text give 0 instead of -1.
  if (search_length == 0) return (length > 1 ? length : 1) - 1;
  // Passing length as the start limit means no limit, since rfind_text lowers it to the last start
  // that fits.
  const i32 at = rfind_text<char, true>(text, length, length, search, search_length);
  return at == not_found ? length : at;
}

// Tests each character against the whole set, folding both sides, so the cost is length times
// set_length. If all characters are in the set the result is `length`; an empty text or an empty
// set gives 0.
i32 text_find_first_not_of_ignore_case(const char* text, i32 length, const char* set, i32 set_length) noexcept {
  if (length == 0 || set_length == 0) return 0;
  for (i32 i = 0; i < length; ++i) {
    const char c = ascii::to_lower(text[i]);
    bool in_set = false;
    for (i32 j = 0; j < set_length && !in_set; ++j) in_set = ascii::to_lower(set[j]) == c;
    if (!in_set) return i;
  }
  return length;
}

i8 text_compare(const char* a, i32 a_length, const char* b, i32 b_length) noexcept {
  const i32 common = a_length < b_length ? a_length : b_length;
  // memcmp compares unsigned bytes. It is skipped when nothing is in common, because it may not be
  // given a null pointer even for zero bytes.
  const int c = common > 0 ? std::memcmp(a, b, static_cast<std::size_t>(common)) : 0;
  // memcmp promises only the sign of its result, so the value is reduced to -1 or 1 before it
  // becomes an i8.
  if (c != 0) return c < 0 ? -1 : 1;
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

i8 text_compare(const char16_t* a, i32 a_length, const char16_t* b, i32 b_length) noexcept {
  return compare_units(a, a_length, b, b_length);
}

}  // namespace hidden

using hidden::clamp_count;
using hidden::clamp_position;

// ---------------------------------------------------------------------------
// Storage

template <class C>
bool basic_string<C>::holds(const C* text) const noexcept {
  // Compared as integers because ordering pointers into unrelated objects with < is unspecified.
  // The upper bound is inclusive: data_ + size_ is the terminator, still part of this string's own
  // buffer.
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  const auto first = reinterpret_cast<std::uintptr_t>(data_);
  return at >= first && at <= first + static_cast<std::uintptr_t>(size_) * sizeof(C);
}

// data_ points behind the reserved words, so the block starts 8 bytes earlier. The byte count must
// repeat the one grow() allocated: capacity 6 gives 8 + 7 = 15 bytes for 8-bit and 8 + 14 = 22 for
// 16-bit characters. data_ and the capacity are left stale, so the caller must set them right
// after.
template <class C>
void basic_string<C>::release_heap() noexcept {
  char* block = reinterpret_cast<char*>(data_) - hidden::kReservedBytes;
  hidden::wipe_and_free(block, hidden::kReservedBytes + (static_cast<std::size_t>(inline_.capacity) + 1) * sizeof(C));
}

// Does nothing when n already fits, and then leaves size_ alone too, so callers may call it
// unconditionally. `keep` must not exceed the current size.
template <class C>
void basic_string<C>::grow(i32 n, i32 keep) {
  const i32 current = capacity();
  if (n <= current) return;
  if (n > max_capacity) hidden::throw_capacity_too_large(ORV_HERE);
  i32 proposed;
  if (is_inline()) {
    // 8-bit: 3 + 1 = 4. 16-bit: 1 + 0 = 1, so the requested n, at least 2 here, always wins.
    proposed = inline_capacity + inline_capacity / 2;
  } else {
    // Capacity 4 grows to 6, then 9, then 13. The comparison is arranged so that adding the half
    // cannot overflow i32.
    proposed = current > max_capacity - current / 2 ? max_capacity : current + current / 2;
  }
  const i32 fresh_capacity = n > proposed ? n : proposed;
  // Allocated before any member changes, so a failure here leaves the string as it was.
  auto* block = static_cast<char*>(
      hidden::allocate(hidden::kReservedBytes + (static_cast<std::size_t>(fresh_capacity) + 1) * sizeof(C)));
  C* fresh = reinterpret_cast<C*>(block + hidden::kReservedBytes);
  // The copy must come first: the old characters are about to be zeroed in place or released with
  // their block. data_ changes only afterwards, because is_inline() and release_heap() both read
  // it, and the new capacity is written last because it shares its storage with the in-place
  // characters.
  if (keep > 0) std::memcpy(fresh, data_, static_cast<std::size_t>(keep) * sizeof(C));
  if (is_inline()) {
    inline_.word = 0;
  } else {
    release_heap();
  }
  data_ = fresh;
  inline_.capacity = static_cast<u32>(fresh_capacity);
  size_ = keep;
  data_[keep] = 0;
}

// Precondition: this string owns no heap block, since its data_ is overwritten without being
// released. In-place text needs data_ aimed at this object's own characters; copying the pointer
// would leave it inside `other`. `other` ends empty and in place, so its destructor frees nothing.
template <class C>
void basic_string<C>::take(basic_string& other) noexcept {
  if (other.is_inline()) {
    inline_.word = other.inline_.word;
    data_ = inline_.chars;
  } else {
    data_ = other.data_;
    inline_.capacity = other.inline_.capacity;
  }
  size_ = other.size_;
  other.data_ = other.inline_.chars;
  other.size_ = 0;
  other.inline_.word = 0;
}

template <class C>
basic_string<C>& basic_string<C>::operator=(basic_string&& other) noexcept {
  // Without this test a self-move would release the buffer and then take it back.
  if (this == &other) return *this;
  if (is_inline()) {
    inline_.word = 0;
  } else {
    release_heap();
  }
  take(other);
  return *this;
}

template <class C>
void basic_string<C>::swap(basic_string& other) noexcept {
  if (this == &other) return;
  // Both answers are needed before data_ changes, because is_inline() compares data_ with the
  // object's own buffer.
  const bool mine_inline = is_inline();
  const bool theirs_inline = other.is_inline();
  const u32 my_word = inline_.word;
  C* my_data = data_;
  const i32 my_size = size_;
  // An in-place pointer cannot be exchanged, as it refers to its own object; it is rebuilt for the
  // new owner. The word is exchanged as it is, whether it holds a capacity or characters.
  data_ = theirs_inline ? inline_.chars : other.data_;
  inline_.word = other.inline_.word;
  size_ = other.size_;
  other.data_ = mine_inline ? other.inline_.chars : my_data;
  other.inline_.word = my_word;
  other.size_ = my_size;
}

// ---------------------------------------------------------------------------
// Assignment and modification

template <class C>
basic_string<C>& basic_string<C>::assign(view text) {
  const i32 n = text.size();
  if (n > capacity()) grow(n, 0);  // a text longer than the capacity cannot lie inside this string
  // memmove, because the text may be a part of this string, such as assigning its own characters 2
  // to 4, and then source and target overlap.
  if (n > 0) std::memmove(data_, text.data(), static_cast<std::size_t>(n) * sizeof(C));
  size_ = n;
  data_[n] = 0;
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::assign(C character, i32 count) {
  if (count < 0) count = 0;
  if (count > capacity()) grow(count, 0);
  for (i32 i = 0; i < count; ++i) data_[i] = character;
  size_ = count;
  data_[count] = 0;
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::append_growing(view text) {
  const i32 n = text.size();
  // Compared by subtraction, since size_ + n could overflow before it is checked.
  if (n > max_capacity - size_) hidden::throw_capacity_too_large(ORV_HERE);
  const C* source = text.data();
  // Growing releases the old buffer, so a source inside this string is remembered as an offset and
  // found again in the new buffer, where grow() has copied it to the same place.
  const std::ptrdiff_t offset = holds(source) ? source - data_ : -1;
  grow(size_ + n, size_);
  if (offset >= 0) source = data_ + offset;
  std::memcpy(data_ + size_, source, static_cast<std::size_t>(n) * sizeof(C));
  size_ += n;
  data_[size_] = 0;
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::append(C character, i32 count) {
  if (count <= 0) return *this;
  if (count > max_capacity - size_) hidden::throw_capacity_too_large(ORV_HERE);
  // Returns at once when the capacity suffices, so repeated single-character appends reallocate
  // only now and then.
  grow(size_ + count, size_);
  for (i32 i = 0; i < count; ++i) data_[size_ + i] = character;
  size_ += count;
  data_[size_] = 0;
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::insert(i32 pos, view text) {
  return replace(pos, 0, text);
}

template <class C>
basic_string<C>& basic_string<C>::insert(i32 pos, C character, i32 count) {
  return replace(pos, 0, character, count);
}

template <class C>
basic_string<C>& basic_string<C>::erase(i32 pos, i32 n) {
  pos = clamp_position<C>(pos, size_);
  n = clamp_count<C>(n, size_ - pos);
  if (n == 0) return *this;
  // Moves the tail down over the gap; the ranges may overlap, hence memmove. In "abcdef", erasing
  // 2 characters at 1 moves "def" to 1 and leaves "adef".
  std::memmove(data_ + pos, data_ + pos + n, static_cast<std::size_t>(size_ - pos - n) * sizeof(C));
  size_ -= n;
  data_[size_] = 0;
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::replace(i32 pos, i32 n, view text) {
  if (holds(text.data()) && !text.empty()) {
    // The source moves while the tail is shifted: work from a copy, which
    // wipes itself when it goes.
    const basic_string copy(text);
    // The copy has its own storage, so the second call does not enter this branch again.
    return replace(pos, n, copy.ref());
  }
  pos = clamp_position<C>(pos, size_);
  n = clamp_count<C>(n, size_ - pos);
  const i32 length = text.size();
  // The growth is checked as a difference so that no sum overflows: size 10, replacing 4
  // characters with 6, grows by 2.
  if (length - n > max_capacity - size_) hidden::throw_capacity_too_large(ORV_HERE);
  const i32 new_size = size_ - n + length;
  // Keeps all size_ characters, because the tail is still read from its old place below.
  grow(new_size, size_);
  // The tail must move before the new text is written, or a longer text would overwrite it.
  // "abcdef" with 2 characters at 1 replaced by "XYZ": "def" moves from 3 to 4, then "XYZ" fills 1
  // to 3, giving "aXYZdef".
  std::memmove(data_ + pos + length, data_ + pos + n, static_cast<std::size_t>(size_ - pos - n) * sizeof(C));
  if (length > 0) std::memcpy(data_ + pos, text.data(), static_cast<std::size_t>(length) * sizeof(C));
  size_ = new_size;
  data_[size_] = 0;
  return *this;
}

// Same steps as the text form, without the alias check, because the character arrives by value. A
// count of 0 or less just erases the range.
template <class C>
basic_string<C>& basic_string<C>::replace(i32 pos, i32 n, C character, i32 count) {
  pos = clamp_position<C>(pos, size_);
  n = clamp_count<C>(n, size_ - pos);
  if (count < 0) count = 0;
  if (count - n > max_capacity - size_) hidden::throw_capacity_too_large(ORV_HERE);
  const i32 new_size = size_ - n + count;
  grow(new_size, size_);
  std::memmove(data_ + pos + count, data_ + pos + n, static_cast<std::size_t>(size_ - pos - n) * sizeof(C));
  for (i32 i = 0; i < count; ++i) data_[pos + i] = character;
  size_ = new_size;
  data_[size_] = 0;
  return *this;
}

// One left-to-right pass of non-overlapping replacements. `match(from_pos)`
// finds the next occurrence of `from` at or after from_pos.
template <class C>
template <class Match>
basic_string<C>& basic_string<C>::replace_every(view from, view to, Match match) {
  i32 hit = match(0);
  if (hit == not_found) return *this;
  const i32 from_length = from.size();
  const i32 to_length = to.size();
  if (to_length <= from_length) {
    // Compact in place: the write position never passes the read position,
    // and the search only reads what lies at or after the read position.
    i32 read = 0;
    i32 write = 0;
    // "a--b--c" with "--" replaced by "+": the hit at 1 sets write to 2 and read to 3, the hit at
    // 4 sets them to 4 and 6, then the tail "c" gives "a+b+c". size_ must keep its old value until
    // the loop ends, because `match` searches up to it.
    while (hit != not_found) {
      std::memmove(data_ + write, data_ + read, static_cast<std::size_t>(hit - read) * sizeof(C));
      write += hit - read;
      if (to_length > 0) std::memcpy(data_ + write, to.data(), static_cast<std::size_t>(to_length) * sizeof(C));
      write += to_length;
      read = hit + from_length;
      hit = match(read);
    }
    std::memmove(data_ + write, data_ + read, static_cast<std::size_t>(size_ - read) * sizeof(C));
    write += size_ - read;
    size_ = write;
    data_[size_] = 0;
    return *this;
  }
  basic_string result;
  // Reserves for a single replacement; further ones grow the result as they are appended. If even
  // one would pass the limit, the reservation is skipped and an append throws.
  if (to_length - from_length <= max_capacity - size_) result.reserve(size_ + (to_length - from_length));
  i32 read = 0;
  while (hit != not_found) {
    result.append(view(data_ + read, hit - read));
    result.append(to);
    read = hit + from_length;
    hit = match(read);
  }
  result.append(view(data_ + read, size_ - read));
  // This string stays untouched until here, so `match` reads the old text throughout and an
  // exception leaves the string unchanged. The old buffer is released when `result` goes.
  swap(result);
  return *this;
}

template <class C>
basic_string<C>& basic_string<C>::replace_all(view from, view to) {
  if (from.empty() || size_ == 0) return *this;
  // Texts inside this string change while it is rewritten: use copies.
  basic_string from_copy;
  basic_string to_copy;
  // The views are redirected before the callback captures `from` by value, and the copies live
  // until replace_every returns.
  if (holds(from.data())) from = (from_copy = from).ref();
  if (holds(to.data())) to = (to_copy = to).ref();
  return replace_every(from, to,
                       [this, from](i32 at) { return hidden::find_text(data_, size_, at, from.data(), from.size()); });
}

template <class C>
basic_string<C>& basic_string<C>::replace_all_ignore_case(view from, view to) {
  if (from.empty() || size_ == 0) return *this;
  basic_string from_copy;
  basic_string to_copy;
  if (holds(from.data())) from = (from_copy = from).ref();
  if (holds(to.data())) to = (to_copy = to).ref();
  return replace_every(
      from, to, [this, from](i32 at) { return hidden::find_text_folded(data_, size_, at, from.data(), from.size()); });
}

template <class C>
void basic_string<C>::resize(i32 n, C fill) {
  if (n < 0) n = 0;
  if (n > size_) {
    grow(n, size_);
    // Filling starts at the old size, which grow() has kept. When shrinking, only the size and the
    // terminator change.
    for (i32 i = size_; i < n; ++i) data_[i] = fill;
  }
  size_ = n;
  data_[n] = 0;
}

template <class C>
void basic_string<C>::reserve(i32 n) {
  if (n > capacity()) grow(n, size_);
}

// ---------------------------------------------------------------------------
// Search and comparison

template <class C>
i32 basic_string<C>::find(C character, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  if constexpr (sizeof(C) == 1) {
    const void* hit =
        std::memchr(data_ + from, static_cast<unsigned char>(character), static_cast<std::size_t>(size_ - from));
    return hit == nullptr ? not_found : static_cast<i32>(static_cast<const C*>(hit) - data_);
  } else {
    for (i32 i = from; i < size_; ++i) {
      if (data_[i] == character) return i;
    }
    return not_found;
  }
}

template <class C>
i32 basic_string<C>::find(view text, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  // The empty text is found at `from` itself, but not at the end: in a string of size 3, from = 2
  // gives 2 and from = 3 gives not_found.
  if (text.empty()) return from < size_ ? from : not_found;
  return hidden::find_text(data_, size_, from, text.data(), text.size());
}

template <class C>
i32 basic_string<C>::rfind(C character, i32 from) const noexcept {
  if (size_ == 0) return not_found;
  from = clamp_position<C>(from, size_);
  // The default `from` clamps to size_, one past the last character, so it is lowered to size_ -
  // 1.
  for (i32 i = from < size_ - 1 ? from : size_ - 1; i >= 0; --i) {
    if (data_[i] == character) return i;
  }
  return not_found;
}

template <class C>
i32 basic_string<C>::rfind(view text, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  if (text.size() > size_) return not_found;
  // The empty text is found one before `from`: size 5 with the default gives 4, and from = 0 gives
  // not_found.
  if (text.empty()) return from - 1 >= 0 ? from - 1 : not_found;
  // `from` bounds where a match starts: in "abcabc", looking for "abc" from 3 gives 3 and from 2
  // gives 0.
  return hidden::rfind_text<C, false>(data_, size_, from, text.data(), text.size());
}

template <class C>
i32 basic_string<C>::find_first_of(view set, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  if (set.empty()) return not_found;
  for (i32 i = from; i < size_; ++i) {
    for (const C c : set) {
      if (data_[i] == c) return i;
    }
  }
  return not_found;
}

// With an empty set no character is excluded, so the result is `from` unless that is the end.
template <class C>
i32 basic_string<C>::find_first_not_of(view set, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  for (i32 i = from; i < size_; ++i) {
    bool in_set = false;
    for (const C c : set) {
      if (data_[i] == c) {
        in_set = true;
        break;
      }
    }
    if (!in_set) return i;
  }
  return not_found;
}

template <class C>
i32 basic_string<C>::find_ignore_case(view text, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  if (text.empty()) return from < size_ ? from : not_found;
  return hidden::find_text_folded(data_, size_, from, text.data(), text.size());
}

template <class C>
i32 basic_string<C>::rfind_ignore_case(view text, i32 from) const noexcept {
  from = clamp_position<C>(from, size_);
  if (text.size() > size_) return not_found;
  if (text.empty()) return from - 1 >= 0 ? from - 1 : not_found;
  return hidden::rfind_text<C, true>(data_, size_, from, text.data(), text.size());
}

// The length of the clamped range counts as well: "AB" against "abc" gives -1. Passing the text's
// own size as n tests for a prefix: the first 7 characters of "Content-Type" against "content"
// give 0.
template <class C>
i8 basic_string<C>::compare_ignore_case(i32 pos, i32 n, view text) const noexcept {
  pos = clamp_position<C>(pos, size_);
  n = clamp_count<C>(n, size_ - pos);
  return hidden::compare_folded(data_ + pos, n, text.data(), text.size());
}

template <class C>
bool basic_string<C>::equals_nocase(view a, view b) noexcept {
  // The sizes must be compared first, because equal_folded reads a.size() characters from both
  // texts.
  return a.size() == b.size() && hidden::equal_folded(a.data(), b.data(), a.size());
}

// The members are defined in this source and the header declares both instantiations extern, so
// these two lines produce the code that other sources link to. A new member template instantiated
// from here has to be defined above them.
template class basic_string<char>;
template class basic_string<char16_t>;

// ---------------------------------------------------------------------------
// Free text functions

string operator+(string&& head, string_const_ref tail) {
  // Taking over the buffer lets a chain of + append into one growing string instead of copying the
  // text at each step.
  string result(std::move(head));
  result.append(tail);
  return result;
}

i8 compare_nocase(string_const_ref a, string_const_ref b) noexcept {
  return hidden::compare_folded(a.data(), a.size(), b.data(), b.size());
}

// The result refers to the memory of `text`. The leading scan runs first, so for an all-white view
// it reaches the end and the trailing scan has nothing to do.
string_const_ref trim(string_const_ref text) noexcept {
  const char* first = text.begin();
  const char* last = text.end();
  while (first < last && ascii::is_space(*first)) ++first;
  while (last > first && ascii::is_space(last[-1])) --last;
  return string_const_ref(first, static_cast<i32>(last - first));
}

// A separator at the end yields no final empty part, unlike split(): "a,b," gives "a" and "b" and
// then false, while ",a" gives "" and "a".
bool string_tokenizer::next(string_const_ref& part, string_const_ref separator) noexcept {
  if (rest_.empty()) return false;
  const i32 at = separator.empty()
                     ? not_found
                     : hidden::find_text(rest_.data(), rest_.size(), 0, separator.data(), separator.size());
  if (at == not_found) {
    part = rest_;
    rest_ = string_const_ref(rest_.end(), 0);
  } else {
    part = rest_.sub(0, at);
    rest_ = rest_.sub(at + separator.size());
  }
  return true;
}

bool string_tokenizer::next_line(string_const_ref& line) noexcept {
  if (rest_.empty()) return false;
  const char* text = rest_.data();
  const i32 length = rest_.size();
  i32 end = 0;
  while (end < length && text[end] != '\n' && text[end] != '\r') ++end;
  line = string_const_ref(text, end);
  i32 next = end;
  if (next < length) {
    const char first = text[next++];
    // A second break character is consumed only if it differs from the first. "a\r\n\r\nb" gives
    // "a", "" and "b", while "\n\n" gives two empty lines.
    if (next < length && text[next] != first && (text[next] == '\n' || text[next] == '\r')) ++next;
  }
  rest_ = rest_.sub(next);
  return true;
}

namespace {

// Calls `emit(part)` for each part of the split; stops early when emit
// returns false.
template <class Emit>
void split_parts(string_const_ref text, string_const_ref separators, i32 max, split_mode mode, Emit emit) {
  if (max == 0) return;
  i32 emitted = 0;
  string_const_ref rest = text;
  while (true) {
    i32 end = not_found;
    // For the last allowed part the search is skipped, so it takes the whole rest: "a,b,c" with
    // max 2 gives "a" and "b,c". A max of -1 never matches the count and so sets no limit.
    if (emitted != max - 1 && !separators.empty()) {
      for (i32 i = 0; i < rest.size() && end == not_found; ++i) {
        for (const char s : separators) {
          if (rest[i] == s) {
            end = i;
            break;
          }
        }
      }
    }
    string_const_ref part = end == not_found ? rest : rest.sub(0, end);
    if (mode == split_mode::trim_white_space) part = trim(part);
    ++emitted;
    // The end test follows the emit, so "a," goes round once more with an empty rest and yields
    // "a" and "".
    if (!emit(part) || end == not_found) return;
    rest = rest.sub(end + 1);
  }
}

}  // namespace

// The stored parts point into `text`, which must outlive their use; the overload for strings
// copies the characters instead.
void split(array<string_const_ref>& out, string_const_ref text, string_const_ref separators, i32 max, split_mode mode) {
  split_parts(text, separators, max, mode, [&out](string_const_ref part) {
    out.push_back(part);
    return true;
  });
}

void split(array<string>& out, string_const_ref text, string_const_ref separators, i32 max, split_mode mode) {
  split_parts(text, separators, max, mode, [&out](string_const_ref part) {
    out.emplace_back(part);
    return true;
  });
}

i32 split(array_ref<string_const_ref> out, string_const_ref text, string_const_ref separators, split_mode mode) {
  i32 written = 0;
  // Using the array's size as max keeps `written` within bounds and puts the remainder in the last
  // slot: two slots and "k=v=w" split at "=" give "k" and "v=w". An empty array gets nothing.
  split_parts(text, separators, out.size(), mode, [&](string_const_ref part) {
    out[written++] = part;
    return written < out.size();
  });
  return written;
}

string_list_entry::string_list_entry(string_const_ref entry_name, string_const_ref value) : name(entry_name) {
  values.insert(values.lower_bound(value), string(value));
}

namespace hidden {
namespace {

// u16 is wide enough for the counts used here, as four digits reach at most 9999. Reading 2 digits
// of "12:30" at position 3 stores 30 and leaves the position at 5; "1x" fails with the position
// one further and `out` unchanged.
bool read_fixed_digits(u16& out, string_const_ref text, i32& position, i32 count) noexcept {
  u16 value = 0;
  for (i32 i = 0; i < count; ++i) {
    if (position < 0 || position >= text.size()) return false;
    const char c = text[position];
    if (!ascii::is_digit(c)) return false;
    value = static_cast<u16>(value * 10 + (c - '0'));
    ++position;
  }
  out = value;
  return true;
}

}  // namespace

bool read_fixed_digits4(u16& out, string_const_ref text, i32& position) noexcept {
  return read_fixed_digits(out, text, position, 4);
}

bool read_fixed_digits2(u16& out, string_const_ref text, i32& position) noexcept {
  return read_fixed_digits(out, text, position, 2);
}

}  // namespace hidden

namespace StringEnum {

i8 compare(const IStringEnum& a, const IStringEnum& b) {
  if (&a == &b) return 0;
  // The type name decides first, so equal numbers from differently named enumerations do not
  // compare as equal.
  if (const i8 by_type = string_const_ref::compare(a.enumName(), b.enumName()); by_type != 0) return by_type;
  const u32 x = a.value();
  const u32 y = b.value();
  if (x != y) return x < y ? -1 : 1;
  // Reached only with equal numbers. Validity is asked first because toString() throws for a value
  // without a text; if either value is invalid, the two count as equal.
  if (a.isValid() && b.isValid()) return string_const_ref::compare(a.toString(), b.toString());
  return 0;
}

}  // namespace StringEnum
}  // namespace orv
