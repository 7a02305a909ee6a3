/*
 * Decodes the bytes of one ZIP entry, stored or deflated, and passes the result on with a running
 * CRC-32. Both methods write into one 32 KiB window, which is the output buffer and at the same
 * time the history that back-references read; flush() hands it on whenever it is full and once
 * more at the end. Input bits go through a 64-bit buffer, and Huffman codes are resolved by
 * two-level lookup tables. An encrypted entry needs decrypt() exactly once before run(). When
 * decoding fails, earlier output may already have reached the sink.
 */
#include "orv_zip_decoder.h"

#include <cstring>

#include "orv_assert.h"
#include "orv_memory.h"

namespace orv::zip::hidden {
namespace {

constexpr i32 window_size = 32768;
// Wraps a position by masking, which needs a power of two. The window size also equals the largest
// distance: base 24577 plus 13 extra bits, all ones, is 24577 + 8191 = 32768.
constexpr u32 window_mask = window_size - 1;
constexpr i32 max_code_length = 15;

// RFC 1951 3.2.5: bases and extra bits of the length codes 257-285 and the
// distance codes 0-29.
constexpr u16 length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr u8 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u8 distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 3.2.7: the order in which code-length code lengths are stored.
constexpr u8 code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr i32 max_literal_codes = 286;
constexpr i32 max_distance_codes = 30;

// The standard CRC-32 step without the pre- and post-inversion, as the key
// update of the traditional encryption uses it.
struct crc_table {
  u32 entries[256];
  constexpr crc_table() : entries() {
    for (u32 n = 0; n < 256; ++n) {
      u32 c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr crc_table crc_bytes;

u32 crc_step(u32 crc, u8 byte) noexcept {
  return crc_bytes.entries[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

// The three keys of the traditional PKWARE encryption (application note
// 6.1.5-6.1.6).
struct pkware_keys {
  u32 k0 = 0x12345678u;
  u32 k1 = 0x23456789u;
  u32 k2 = 0x34567890u;

  // Order matters: k0 feeds its low byte into k1, and k1 its new top byte into k2. The argument
  // must be the plain byte, also while decrypting.
  void update(u8 plain) noexcept {
    k0 = crc_step(k0, plain);
    k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
    k2 = crc_step(k2, static_cast<u8>(k1 >> 24));
  }
  u8 stream_byte() const noexcept {
    const u32 t = (k2 | 2) & 0xffff;
    return static_cast<u8>((t * (t ^ 1)) >> 8);
  }
};

u32 reverse_bits(u32 code, i32 length) noexcept {
  u32 reversed = 0;
  for (i32 i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// build() returns false both for no codes and for an impossible set; this tells the first case,
// which is allowed for distances, from the second.
bool has_codes(array_const_ref<u8> lengths) noexcept {
  for (const u8 length : lengths) {
    if (length != 0) return true;
  }
  return false;
}

// RFC 1951 3.2.6: the fixed literal/length and distance codes.
struct fixed_tables {
  huffman_table literals;
  huffman_table distances;

  fixed_tables() {
    u8 lengths[288];
    for (i32 i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : (i < 256 ? 9 : (i < 280 ? 7 : 8));
    u8 distance_lengths[30];
    std::memset(distance_lengths, 5, sizeof distance_lengths);
    // The fixed lengths always form valid codes.
    [[maybe_unused]] const bool built = literals.build(array_const_ref<u8>(lengths, 288), 7) &&
                                        distances.build(array_const_ref<u8>(distance_lengths, 30), 5);
    ORV_ASSERT(built);
  }
};

const fixed_tables& fixed() {
  static const fixed_tables tables;
  return tables;
}

}  // namespace

// Fills slots with a first level indexed by root_bits input bits, followed by sub-tables for
// longer codes. False means that there is no code at all or that the lengths claim too many; slots
// is then empty, which decode_symbol() refuses. A set that leaves codes unused is accepted, and
// their slots stay invalid.
bool huffman_table::build(array_const_ref<u8> lengths, i32 preferred_root) {
  slots.clear();
  root_bits = 0;
  i32 count[max_code_length + 1] = {};
  for (const u8 length : lengths) ++count[length & 15];
  count[0] = 0;
  i32 shortest = 0;
  i32 longest = 0;
  for (i32 length = 1; length <= max_code_length; ++length) {
    if (count[length] == 0) continue;
    if (shortest == 0) shortest = length;
    longest = length;
  }
  if (longest == 0) return false;
  // Over-subscribed: more codes of some length than the shorter ones leave.
  i32 left = 1;
  for (i32 length = 1; length <= max_code_length; ++length) {
    left = 2 * left - count[length];
    if (left < 0) return false;
  }

  root_bits = preferred_root < shortest ? shortest : (preferred_root > longest ? longest : preferred_root);
  const u32 root_size = 1u << root_bits;
  const u32 root_mask = root_size - 1;

  // Canonical codes (RFC 1951 3.2.2), reversed since bits arrive least
  // significant first.
  u32 next_code[max_code_length + 1] = {};
  u32 code = 0;
  // Lengths 2, 1, 3, 3 give the first codes 0, 2 and 6 for lengths 1 to 3, so the four symbols get
  // 10, 0, 110 and 111.
  for (i32 length = 1; length <= max_code_length; ++length) {
    code = (code + static_cast<u32>(count[length - 1])) << 1;
    next_code[length] = code;
  }
  ORV_ASSERT(lengths.size() <= 320);
  u16 reversed[320] = {};
  const i32 symbols = lengths.size();
  for (i32 s = 0; s < symbols; ++s) {
    const i32 length = lengths[s] & 15;
    if (length != 0) reversed[s] = static_cast<u16>(reverse_bits(next_code[length]++, length));
  }

  slots.resize(static_cast<i32>(root_size));
  for (slot& entry : slots) entry = {0, 0, invalid};
  // Each first-level slot shared by longer codes links to a sub-table wide
  // enough for the longest of them.
  for (i32 s = 0; s < symbols; ++s) {
    const i32 length = lengths[s] & 15;
    if (length <= root_bits) continue;
    slot& entry = slots[static_cast<i32>(reversed[s] & root_mask)];
    const u8 sub_bits = static_cast<u8>(length - root_bits);
    if (entry.kind != link || entry.bits < sub_bits) entry = {0, sub_bits, link};
  }
  i32 total = static_cast<i32>(root_size);
  for (u32 i = 0; i < root_size; ++i) {
    if (slots[static_cast<i32>(i)].kind != link) continue;
    // In a link slot, bits is the index width of the sub-table and value is where it starts. The
    // starts wait until all widths are known: with a root of 512 slots, a first link of 2 bits
    // gets 512 and the next one 516.
    slots[static_cast<i32>(i)].value = static_cast<u16>(total);
    total += 1 << slots[static_cast<i32>(i)].bits;
  }
  slots.resize(total);
  for (i32 i = static_cast<i32>(root_size); i < total; ++i) slots[i] = {0, 0, invalid};

  for (i32 s = 0; s < symbols; ++s) {
    const i32 length = lengths[s] & 15;
    if (length == 0) continue;
    // bits holds the full code length even in a sub-table, so decode_symbol() can drop the whole
    // code in one step.
    const slot filled{static_cast<u16>(s), static_cast<u8>(length), symbol};
    if (length <= root_bits) {
      // The bits above a short code belong to what follows, so each value of them needs the same
      // slot: code 10 of length 2, reversed to 1, fills slots 1 and 5 of 8.
      for (u32 i = reversed[s]; i < root_size; i += 1u << length) slots[static_cast<i32>(i)] = filled;
    } else {
      const slot& to = slots[static_cast<i32>(reversed[s] & root_mask)];
      const u32 size = 1u << to.bits;
      for (u32 i = static_cast<u32>(reversed[s]) >> root_bits; i < size; i += 1u << (length - root_bits)) {
        slots[static_cast<i32>(to.value + i)] = filled;
      }
    }
  }
  return true;
}

// The data is not copied: it and the sink must stay alive until run() has returned. Deflated data
// gets two zero refills because a table lookup asks for root_bits bits even when the last code is
// shorter and the input has ended.
decoder::decoder(array_ref<u8> data, method how, output_sink& sink)
    : next_(data.data()),
      end_(data.data() + data.size()),
      zero_refills_left_(how == method::deflated ? 2 : 0),
      method_(how),
      sink_(sink),
      window_(static_cast<u8*>(orv::hidden::allocate(window_size))) {
  // A damaged distance can point before the first output byte; it then reads zeros instead of
  // indeterminate memory.
  std::memset(window_, 0, window_size);
}

decoder::~decoder() {
  orv::hidden::wipe_and_free(window_, window_size);
}

void decoder::decrypt(array_const_ref<u8> password) noexcept {
  if (end_ - next_ < 12) return;
  pkware_keys keys;
  for (const u8 byte : password) keys.update(byte);
  u8* data = const_cast<u8*>(next_);  // the caller's mutable data
  for (u8* p = data; p != end_; ++p) {
    // The key byte must be taken before update(), which moves the keys on with the plain byte just
    // found.
    const u8 plain = static_cast<u8>(*p ^ keys.stream_byte());
    keys.update(plain);
    *p = plain;
  }
  // The 12 bytes of encryption header are not output, but had to pass through the keys, which the
  // bytes after them depend on.
  next_ += 12;
}

bool decoder::run() {
  bool decoded = false;
  if (method_ == method::stored) {
    decoded = put_bytes(next_, static_cast<i32>(end_ - next_));
    next_ = end_;
  } else {
    decoded = inflate();
  }
  const bool written = flush();
  crc_ = running_crc_.finish();
  return decoded && written;
}

bool decoder::need(i32 bits) noexcept {
  while (bit_count_ < bits) {
    if (next_ != end_) {
      bit_buffer_ |= static_cast<u64>(*next_++) << bit_count_;
    } else if (zero_refills_left_ > 0) {
      // Only the count grows, so the added bits read as zeros. When both refills are used up, a
      // request beyond the input fails.
      --zero_refills_left_;
    } else {
      return false;
    }
    bit_count_ += 8;
  }
  return true;
}

bool decoder::take(i32 bits, u32& value) noexcept {
  if (!need(bits)) return false;
  value = peek(bits);
  drop(bits);
  return true;
}

bool decoder::decode_symbol(const huffman_table& table, u32& symbol) noexcept {
  if (table.slots.empty()) return false;
  // Keep the bit buffer well filled from real input: fewer refill calls, and
  // the same bits as byte-by-byte refilling.
  while (bit_count_ <= 56 && next_ != end_) {
    // With at most 56 bits held, a whole byte still fits into the 64. next_ therefore runs ahead
    // of the bits consumed, which stored_block() has to allow for.
    bit_buffer_ |= static_cast<u64>(*next_++) << bit_count_;
    bit_count_ += 8;
  }
  if (!need(table.root_bits)) return false;
  huffman_table::slot entry = table.slots[static_cast<i32>(peek(table.root_bits))];
  if (entry.kind == huffman_table::link) {
    if (!need(table.root_bits + entry.bits)) return false;
    const u32 index = static_cast<u32>(bit_buffer_ >> table.root_bits) & ((1u << entry.bits) - 1);
    entry = table.slots[static_cast<i32>(entry.value + index)];
  }
  if (entry.kind != huffman_table::symbol) return false;
  drop(entry.bits);
  symbol = entry.value;
  return true;
}

bool decoder::inflate() {
  u32 final_block = 0;
  do {
    u32 type = 0;
    if (!take(1, final_block) || !take(2, type)) return false;
    switch (type) {
      case 0:
        if (!stored_block()) return false;
        break;
      case 1:
        if (!codes_with(fixed().literals, fixed().distances)) return false;
        break;
      case 2:
        if (!read_dynamic_tables() || !codes_with(literals_, distances_)) return false;
        break;
      default:
        return false;
    }
  } while (final_block == 0);
  return true;
}

bool decoder::stored_block() {
  // Bytes enter the buffer whole, so the remainder modulo 8 is the unused rest of the current
  // byte: 61 bits held means 5 to drop.
  drop(bit_count_ % 8);
  u32 length = 0;
  u32 ones_complement = 0;
  if (!take(16, length) || !take(16, ones_complement)) return false;
  // RFC 1951 3.2.4: NLEN is the one's complement of LEN. A mismatch means
  // damaged data (zlib refuses it too), not a length to trust.
  if ((length ^ 0xFFFFu) != ones_complement) return false;
  // Data bytes may already have been read ahead into the bit buffer and must go out before those
  // at next_. Eight places suffice for 64 bits.
  u8 buffered[8] = {};
  i32 from_buffer = 0;
  while (length > 0 && bit_count_ >= 8) {
    buffered[from_buffer++] = static_cast<u8>(bit_buffer_);
    drop(8);
    --length;
  }
  if (!put_bytes(buffered, from_buffer)) return false;
  if (static_cast<u32>(end_ - next_) < length) return false;
  const u8* run = next_;
  next_ += length;
  return put_bytes(run, static_cast<i32>(length));
}

bool decoder::read_dynamic_tables() {
  u32 literal_count = 0;
  u32 distance_count = 0;
  u32 length_count = 0;
  if (!take(5, literal_count) || !take(5, distance_count) || !take(4, length_count)) return false;
  literal_count += 257;
  distance_count += 1;
  length_count += 4;
  if (literal_count > max_literal_codes || distance_count > max_distance_codes) return false;

  u8 code_lengths[19] = {};
  for (u32 i = 0; i < length_count; ++i) {
    u32 value = 0;
    if (!take(3, value)) return false;
    code_lengths[code_length_order[i]] = static_cast<u8>(value);
  }
  if (!lengths_code_.build(array_const_ref<u8>(code_lengths, 19), 7)) return false;

  u8 lengths[max_literal_codes + max_distance_codes];
  // Literal and distance lengths form one sequence, so a repeat may run across the border between
  // them; they are split only after the loop.
  const u32 total = literal_count + distance_count;
  u32 i = 0;
  while (i < total) {
    u32 symbol = 0;
    if (!decode_symbol(lengths_code_, symbol)) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<u8>(symbol);
      continue;
    }
    u8 repeated = 0;
    u32 extra = 0;
    u32 times = 0;
    if (symbol == 16) {
      if (!take(2, extra)) return false;
      repeated = i > 0 ? lengths[i - 1] : 0;
      times = 3 + extra;
    } else if (symbol == 17) {
      if (!take(3, extra)) return false;
      times = 3 + extra;
    } else {
      if (!take(7, extra)) return false;
      times = 11 + extra;
    }
    if (i + times > total) return false;
    std::memset(lengths + i, repeated, times);
    i += times;
  }
  const array_const_ref<u8> literal_lengths(lengths, static_cast<i32>(literal_count));
  const array_const_ref<u8> distance_lengths(lengths + literal_count, static_cast<i32>(distance_count));
  if (!literals_.build(literal_lengths, 9)) return false;
  // No distance code at all is a block of literals only (RFC 1951 3.2.7).
  return distances_.build(distance_lengths, 6) || !has_codes(distance_lengths);
}

// position_ is below window_size at the start of each round, because a write that fills the window
// flushes at once.
bool decoder::codes_with(const huffman_table& literals, const huffman_table& distances) {
  for (;;) {
    u32 symbol = 0;
    if (!decode_symbol(literals, symbol)) return false;
    if (symbol < 256) {
      window_[position_++] = static_cast<u8>(symbol);
      if (position_ == window_size && !flush()) return false;
      continue;
    }
    if (symbol == 256) return true;
    symbol -= 257;
    if (symbol >= 29) return false;
    u32 extra = 0;
    if (!take(length_extra[symbol], extra)) return false;
    u32 length = length_base[symbol] + extra;
    u32 distance_code = 0;
    if (!decode_symbol(distances, distance_code) || distance_code >= 30) return false;
    if (!take(distance_extra[distance_code], extra)) return false;
    const u32 distance = distance_base[distance_code] + extra;

    // Unsigned wrap and mask lead back into the previous cycle: at position 10 a distance of 20
    // gives 32758.
    u32 from = (static_cast<u32>(position_) - distance) & window_mask;
    const u32 to = static_cast<u32>(position_);
    if (to + length < window_size && from + length <= window_size) {
      // The common case: neither run wraps around the window's end.
      u8* out = window_ + to;
      const u8* in = window_ + from;
      if (from > to) {
        std::memmove(out, in, length);  // older bytes of the previous cycle
      } else if (distance >= length) {
        std::memcpy(out, in, length);
      } else {
        // Bytes must be copied one by one, forwards, since the source includes bytes written in
        // this loop: after "ab", distance 2 and length 5 give "ababa".
        for (u32 k = 0; k < length; ++k) out[k] = in[k];  // a repeating pattern
      }
      position_ += static_cast<i32>(length);
      continue;
    }
    while (length-- > 0) {
      // A flush in the middle does not disturb the copy: it resets position_ but leaves the
      // window's bytes where they are.
      window_[position_++] = window_[from];
      from = (from + 1) & window_mask;
      if (position_ == window_size && !flush()) return false;
    }
  }
}

// Stored bytes pass through the window as well, because a later block's distances may reach back
// into them.
bool decoder::put_bytes(const u8* bytes, i32 count) {
  while (count > 0) {
    const i32 room = window_size - position_;
    const i32 n = count < room ? count : room;
    std::memcpy(window_ + position_, bytes, static_cast<std::size_t>(n));
    position_ += n;
    bytes += n;
    count -= n;
    if (position_ == window_size && !flush()) return false;
  }
  return true;
}

// The sink gets a view of the window itself and must be done with it on return, as the next output
// overwrites it. An empty window succeeds without a call to the sink.
bool decoder::flush() noexcept {
  if (position_ == 0) return true;
  const array_const_ref<u8> produced(window_, position_);
  running_crc_.put(produced);
  position_ = 0;
  return sink_.accept(produced);
}

}  // namespace orv::zip::hidden
