#include "orv_stable_string.h"

#include <cstring>

#include "orv_critical_section.h"
#include "orv_hash_lookup3.h"
#include "orv_memory.h"

namespace orv {
namespace hidden {

constexpr empty_shared_block<char> empty_stable_string = {{0, 0}, {0}};
constexpr empty_shared_block<char16_t> empty_stable_wstring = {{0, 0}, {0}};

namespace {

constexpr u32 kBuckets = 512;
constexpr u32 kSlots = 8;

template <class C>
std::size_t block_bytes(u32 length) noexcept {
  return sizeof(shared_block_header) + (static_cast<std::size_t>(length) + 1) * sizeof(C);
}

template <class C>
void free_block(const C* chars) noexcept {
  // An adopted string buffer may be larger than the text; its tail was
  // zero-filled on adoption, so wiping header and text clears all of it.
  shared_block_header* header = header_of(chars);
  wipe_and_free(header, block_bytes<C>(header->length));
}

template <class C>
void take_reference(const C* chars) noexcept {
  __atomic_add_fetch(&header_of(chars)->count, 1u, __ATOMIC_RELAXED);
}

// A new block {count 1, length, text, NUL}.
template <class C>
const C* make_block(array_const_ref<C> text) {
  const u32 length = static_cast<u32>(text.size());
  auto* header = static_cast<shared_block_header*>(allocate(block_bytes<C>(length)));
  header->count = 1;
  header->length = length;
  C* chars = reinterpret_cast<C*>(header + 1);
  std::memcpy(chars, text.data(), static_cast<std::size_t>(length) * sizeof(C));
  chars[length] = 0;
  return chars;
}

}  // namespace

template <class C>
void release_shared_block(const C* chars) noexcept {
  if (__atomic_sub_fetch(&header_of(chars)->count, 1u, __ATOMIC_ACQ_REL) == 0) free_block(chars);
}

template <class C>
struct basic_string_pool<C>::bucket {
  critical_section lock;  // guards count and slots
  u32 count = 0;
  const C* slots[kSlots] = {};  // [0, count) in use, most favoured first
};

template <class C>
basic_string_pool<C>::basic_string_pool() : buckets_(new bucket[kBuckets]) {}

// Built on first use and never destroyed: static destructors and detached
// threads may intern during exit.
template <class C>
basic_string_pool<C>& basic_string_pool<C>::instance() {
  static basic_string_pool* const pool = new basic_string_pool();
  return *pool;
}

template <class C>
typename basic_string_pool<C>::bucket& basic_string_pool<C>::bucket_of(array_const_ref<C> text) noexcept {
  const u32 hash = hash::lookup3(text.data(), text.size() * static_cast<i32>(sizeof(C)), 0);
  return buckets_[hash & (kBuckets - 1)];
}

template <class C>
const C* basic_string_pool<C>::find(array_const_ref<C> text) {
  const std::size_t bytes = static_cast<std::size_t>(text.size()) * sizeof(C);
  bucket& b = bucket_of(text);
  critical_section::scope guard(b.lock);
  for (u32 i = 0; i < b.count; ++i) {
    const C* block = b.slots[i];
    if (header_of(block)->length != static_cast<u32>(text.size()) || std::memcmp(block, text.data(), bytes) != 0) {
      continue;
    }
    // A hit climbs halfway to the front.
    const u32 to = i / 2;
    for (u32 k = i; k > to; --k) b.slots[k] = b.slots[k - 1];
    b.slots[to] = block;
    if (text.size() != 0) take_reference(block);
    return block;
  }
  return nullptr;
}

template <class C>
void basic_string_pool<C>::insert(const C* block) {
  bucket& b = bucket_of(array_const_ref<C>(block, static_cast<i32>(header_of(block)->length)));
  critical_section::scope guard(b.lock);
  take_reference(block);
  if (b.count < kSlots) {
    b.slots[b.count++] = block;
    return;
  }
  // Full: the last slot's text leaves the pool (freed here when no value
  // holds it any more).
  release_shared_block(b.slots[kSlots - 1]);
  b.slots[kSlots - 1] = block;
}

template class basic_string_pool<char>;
template class basic_string_pool<char16_t>;
template void release_shared_block(const char*) noexcept;
template void release_shared_block(const char16_t*) noexcept;

}  // namespace hidden

template <class C>
const C* basic_stable_string<C>::intern(view text) {
  if (text.empty()) return hidden::empty_shared_chars<C>();
  auto& pool = hidden::basic_string_pool<C>::instance();
  if (const C* hit = pool.find(text)) return hit;
  const C* block = hidden::make_block(text);
  pool.insert(block);
  return block;
}

template <class C>
const C* basic_stable_string<C>::intern(basic_string<C>&& discarded) {
  if (discarded.empty()) return hidden::empty_shared_chars<C>();
  auto& pool = hidden::basic_string_pool<C>::instance();
  if (const C* hit = pool.find(discarded.ref())) return hit;
  if (discarded.is_inline()) return intern(discarded.ref());
  const u32 length = static_cast<u32>(discarded.size());
  i32 capacity = 0;
  C* chars = discarded.release_buffer(capacity);
  // The reserved words in front of the characters become {count, length};
  // the unused tail is cleared now so that the wipe at release (which knows
  // only the length) leaves nothing behind.
  hidden::shared_block_header* header = hidden::header_of(chars);
  header->count = 1;
  header->length = length;
  hidden::wipe(chars + length, (static_cast<std::size_t>(capacity) + 1 - length) * sizeof(C));
  pool.insert(chars);
  return chars;
}

template class basic_stable_string<char>;
template class basic_stable_string<char16_t>;

}  // namespace orv
