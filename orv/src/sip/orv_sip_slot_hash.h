// orv_sip_slot_hash.h: the hash of the SIP reader's small constant tables
// (the common words, the header names). A text of 1 to 16 bytes becomes
// two numbers that together hold every byte: the first and the last eight
// bytes (overlapping when shorter than 16), the first and the last four for
// 4 to 7 bytes, the first, middle and last byte below that; longer texts
// give the first and last eight. A multiplier picked at compile time puts
// every entry of a table in a slot of its own, so a lookup finds one slot
// and compares one entry at most.
//
// A key may be folded: every byte ORed with 0x20, so that both ASCII cases
// of a letter give one key (the caller compares the entry exactly).
// Thread: constant data and pure functions.
#pragma once

#include <bit>

#include "orv_types.h"

namespace orv::network::sip::slot_hash {

// The keys are read from texts with native loads and built at compile time
// byte by byte, least significant first.
static_assert(std::endian::native == std::endian::little);

struct key {
  u64 head = 0;
  u64 tail = 0;
};

// 0 or 0x20, ORed into every byte of a key.
enum class folding : u8 { exact = 0, folded = 0x20 };

constexpr u64 constant_bytes(const char* bytes, i32 count, folding fold) {
  u64 value = 0;
  for (i32 i = count - 1; i >= 0; --i) value = (value << 8) | (static_cast<u8>(bytes[i]) | static_cast<u8>(fold));
  return value;
}

constexpr key constant_key(const char* text, i32 size, folding fold) {
  if (size >= 8) return {constant_bytes(text, 8, fold), constant_bytes(text + size - 8, 8, fold)};
  if (size >= 4) return {constant_bytes(text, 4, fold), constant_bytes(text + size - 4, 4, fold)};
  return {constant_bytes(text, 1, fold) | constant_bytes(text + size / 2, 1, fold) << 8 |
              constant_bytes(text + size - 1, 1, fold) << 16,
          0};
}

// The key of a text of at least one byte, as constant_key makes it.
[[gnu::always_inline]] inline key text_key(const char* text, i32 size, folding fold) noexcept {
  const u64 mask = static_cast<u64>(fold) * 0x0101010101010101ull;
  key result;
  if (size >= 8) {
    __builtin_memcpy(&result.head, text, 8);
    __builtin_memcpy(&result.tail, text + size - 8, 8);
    result.head |= mask;
    result.tail |= mask;
  } else if (size >= 4) {
    u32 head = 0;
    u32 tail = 0;
    __builtin_memcpy(&head, text, 4);
    __builtin_memcpy(&tail, text + size - 4, 4);
    result.head = head | static_cast<u32>(mask);
    result.tail = tail | static_cast<u32>(mask);
  } else {
    result.head = (static_cast<u64>(static_cast<u8>(text[0])) | static_cast<u64>(static_cast<u8>(text[size / 2])) << 8 |
                   static_cast<u64>(static_cast<u8>(text[size - 1])) << 16) |
                  (mask & 0xFFFFFF);
  }
  return result;
}

// A multiplicative hash of key and length into `bits` bits.
constexpr u32 slot_of(const key& k, i32 size, u64 multiplier, i32 bits) {
  const u64 mixed = k.head + k.tail * 0x9E3779B97F4A7C15ull + static_cast<u64>(size);
  return static_cast<u32>((mixed * multiplier) >> (64 - bits));
}

// Tries multipliers from a fixed sequence (splitmix64) until the entries
// (keys and sizes) fall in distinct slots, which then hold the entries'
// numbers (-1 elsewhere). 0 when none is found (entries with equal keys
// and sizes never part): the tables' static_asserts say so.
template <i32 Bits, i32 N>
constexpr u64 distinct_multiplier(const key (&keys)[N], const i32 (&sizes)[N], i8 (&slots)[1 << Bits]) {
  static_assert(N <= 127, "entry numbers are kept in i8");
  u64 state = 0;
  for (i32 attempt = 0; attempt < 100000; ++attempt) {
    state += 0x9E3779B97F4A7C15ull;
    u64 z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    const u64 multiplier = (z ^ (z >> 31)) | 1;
    for (i8& slot : slots) slot = -1;
    bool distinct = true;
    for (i32 i = 0; i < N && distinct; ++i) {
      i8& slot = slots[slot_of(keys[i], sizes[i], multiplier, Bits)];
      distinct = slot < 0;
      slot = static_cast<i8>(i);
    }
    if (distinct) return multiplier;
  }
  return 0;
}

}  // namespace orv::network::sip::slot_hash
