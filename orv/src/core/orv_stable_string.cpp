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
  // The last reference needs no atomic step: no one else holds the block,
  // and new references are only ever made from held ones (the pool's
  // included), so none can appear. The acquire load sees every earlier
  // release of the others.
  const u32 count = __atomic_load_n(&header_of(chars)->count, __ATOMIC_ACQUIRE);
  if (count == kImmortalCount) return;
  if (count == 1 ||
      __atomic_sub_fetch(&header_of(chars)->count, 1u, __ATOMIC_ACQ_REL) == 0) {
    free_block(chars);
  }
}

template <class C>
void release_shared_blocks(const C* chars, u32 count) noexcept {
  if (__atomic_load_n(&header_of(chars)->count, __ATOMIC_RELAXED) == kImmortalCount) return;
  if (__atomic_sub_fetch(&header_of(chars)->count, count, __ATOMIC_ACQ_REL) == 0) free_block(chars);
}

template <class C>
struct basic_string_pool<C>::bucket {
  critical_section lock;  // guards count, slots and hashes
  u32 count = 0;
  const C* slots[kSlots] = {};  // [0, count) in use, most favoured first
  u32 hashes[kSlots] = {};      // the hash of each slot's text, so that a lookup reads only matching blocks
};

namespace {

template <class C>
u32 hash_of(array_const_ref<C> text) noexcept {
  return hash::lookup3(text.data(), text.size() * static_cast<i32>(sizeof(C)), 0);
}

// Puts a block (holding a reference for the pool) at the back of a locked
// bucket.
template <class C, class Bucket>
void add_to_bucket(Bucket& b, const C* block, u32 hash) noexcept {
  if (b.count < kSlots) {
    b.hashes[b.count] = hash;
    b.slots[b.count++] = block;
    return;
  }
  // Full: the last slot's text leaves the pool (freed here when no value
  // holds it any more).
  release_shared_block(b.slots[kSlots - 1]);
  b.hashes[kSlots - 1] = hash;
  b.slots[kSlots - 1] = block;
}

// The block of a locked bucket that holds the text, climbed halfway to the
// front, with one new reference; or null.
template <class C, class Bucket>
const C* find_in_bucket(Bucket& b, array_const_ref<C> text, u32 hash) noexcept {
  const std::size_t bytes = static_cast<std::size_t>(text.size()) * sizeof(C);
  for (u32 i = 0; i < b.count; ++i) {
    if (b.hashes[i] != hash) continue;
    const C* block = b.slots[i];
    if (header_of(block)->length != static_cast<u32>(text.size()) || std::memcmp(block, text.data(), bytes) != 0) {
      continue;
    }
    // A hit climbs halfway to the front.
    const u32 to = i / 2;
    for (u32 k = i; k > to; --k) {
      b.slots[k] = b.slots[k - 1];
      b.hashes[k] = b.hashes[k - 1];
    }
    b.slots[to] = block;
    b.hashes[to] = hash;
    if (text.size() != 0) take_reference(block);
    return block;
  }
  return nullptr;
}

}  // namespace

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
typename basic_string_pool<C>::bucket& basic_string_pool<C>::bucket_of(u32 hash) noexcept {
  return buckets_[hash & (kBuckets - 1)];
}

template <class C>
const C* basic_string_pool<C>::find(array_const_ref<C> text) {
  const u32 hash = hash_of(text);
  bucket& b = bucket_of(hash);
  critical_section::scope guard(b.lock);
  return find_in_bucket(b, text, hash);
}

template <class C>
void basic_string_pool<C>::insert(const C* block) {
  const u32 hash = hash_of(array_const_ref<C>(block, static_cast<i32>(header_of(block)->length)));
  bucket& b = bucket_of(hash);
  critical_section::scope guard(b.lock);
  take_reference(block);
  add_to_bucket(b, block, hash);
}

template <class C>
const C* basic_string_pool<C>::find_or_add(array_const_ref<C> text) {
  const u32 hash = hash_of(text);
  bucket& b = bucket_of(hash);
  critical_section::scope guard(b.lock);
  if (const C* hit = find_in_bucket(b, text, hash)) return hit;
  const C* block = make_block(text);  // one reference for the caller
  take_reference(block);              // and one for the pool
  add_to_bucket(b, block, hash);
  return block;
}

template class basic_string_pool<char>;
template class basic_string_pool<char16_t>;
template void release_shared_block(const char*) noexcept;
template void release_shared_block(const char16_t*) noexcept;
template void release_shared_blocks(const char*, u32) noexcept;
template void release_shared_blocks(const char16_t*, u32) noexcept;

}  // namespace hidden

template <class C>
const C* basic_stable_string<C>::intern(view text) {
  if (text.empty()) return hidden::empty_shared_chars<C>();
  return hidden::basic_string_pool<C>::instance().find_or_add(text);
}

template <class C>
basic_stable_string<C> basic_stable_string<C>::unpooled(view text) {
  basic_stable_string value;
  if (!text.empty()) value.chars_ = hidden::make_block(text);
  return value;
}

template <class C>
basic_stable_string<C> basic_stable_string<C>::immortal(view text) {
  basic_stable_string value;
  if (!text.empty()) {
    value.chars_ = hidden::make_block(text);
    hidden::header_of(value.chars_)->count = hidden::kImmortalCount;
  }
  return value;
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
