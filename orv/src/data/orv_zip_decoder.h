// orv_zip_decoder.h: the data decoder of the ZIP reader: the traditional
// PKWARE decryption (ZIP application note, section 6.1), DEFLATE decoding
// (RFC 1951) and stored copying through a 32 KiB window, with the CRC-32 of
// everything produced. It does not use zlib.
//
// One decoder serves one extraction: it reads a compressed entry held whole
// in memory and hands the output to a sink whenever the window fills, and
// the rest at the end. The window starts zero-filled, so a distance that
// reaches before the first byte produced copies zeros.
// DEFLATE reading: bits least significant first; when the input runs out,
// two more bytes of zero bits may be peeked (Huffman lookups look ahead of
// the code they decode), after which reading fails. Code sets may be
// incomplete (missing codes fail when met); over-subscribed sets, a block
// type 3, more than 286 literal/length or 30 distance codes, and a
// literal/length set without codes fail. A distance set without codes is
// accepted (RFC 1951 3.2.7: a block of literals only); a distance then fails.
// Owns: the window (zero-filled before it is freed) and the Huffman tables.
// Thread: one thread at a time.
// Errors: failures are results (false); nothing is thrown but growth of the
//   tables (std::bad_alloc, "Requested capacity too large").
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_hash_crc32.h"
#include "orv_types.h"

namespace orv::zip::hidden {

// Receives decoded bytes; returns false when it did not take all of them.
class output_sink {
 public:
  [[nodiscard]] virtual bool accept(array_const_ref<u8> bytes) = 0;

 protected:
  ~output_sink() = default;
};

// A lookup table for one Huffman code: a first level indexed by `root_bits`
// bits, and sub-tables for longer codes reached through link entries.
struct huffman_table {
  struct slot {
    u16 value;  // symbol, or the offset of a sub-table
    u8 bits;    // code length (symbol), or the sub-table's index bits (link)
    u8 kind;    // see below
  };
  static constexpr u8 invalid = 0;
  static constexpr u8 symbol = 1;
  static constexpr u8 link = 2;

  array<slot> slots;
  i32 root_bits = 0;

  // Builds the canonical code of RFC 1951 3.2.2 from code lengths (0: no
  // code), with a first level of `preferred_root` bits, raised to the
  // shortest and lowered to the longest length present. False for an
  // over-subscribed set or one without any code (the table is then empty).
  // At most 320 lengths.
  [[nodiscard]] bool build(array_const_ref<u8> lengths, i32 preferred_root);
};

class decoder : noncopyable {
 public:
  enum class method { stored, deflated };

  // `data` is the entry's data as stored; decryption works on it in place.
  decoder(array_ref<u8> data, method how, output_sink& sink);
  ~decoder();

  // Decrypts the data with the password and drops the 12-byte encryption
  // header (its check byte is not compared). Data shorter than 12 bytes is
  // left as it is.
  void decrypt(array_const_ref<u8> password) noexcept;
  // Decodes everything and hands the output to the sink; true when the data
  // decoded completely and the sink took every byte.
  [[nodiscard]] bool run();
  // The CRC-32 of the output, valid after run().
  u32 crc32() const noexcept { return crc_; }

 private:
  [[nodiscard]] bool need(i32 bits) noexcept;
  u32 peek(i32 bits) const noexcept { return static_cast<u32>(bit_buffer_) & ((1u << bits) - 1); }
  void drop(i32 bits) noexcept {
    bit_buffer_ >>= bits;
    bit_count_ -= bits;
  }
  [[nodiscard]] bool take(i32 bits, u32& value) noexcept;
  [[nodiscard]] bool decode_symbol(const huffman_table& table, u32& symbol) noexcept;
  [[nodiscard]] bool inflate();
  [[nodiscard]] bool stored_block();
  [[nodiscard]] bool read_dynamic_tables();
  [[nodiscard]] bool codes_with(const huffman_table& literals, const huffman_table& distances);
  [[nodiscard]] bool put_bytes(const u8* bytes, i32 count);
  [[nodiscard]] bool flush() noexcept;

  const u8* next_;
  const u8* end_;
  u64 bit_buffer_ = 0;
  i32 bit_count_ = 0;
  i32 zero_refills_left_;  // 0 for stored data, 2 for DEFLATE data
  method method_;
  output_sink& sink_;
  u8* window_;        // window_size bytes; its first position_ bytes are unsent
  i32 position_ = 0;  // the next byte to write in the window
  hash::crc32 running_crc_;
  u32 crc_ = 0;
  huffman_table lengths_code_;  // the code-length code of a dynamic block
  huffman_table literals_;
  huffman_table distances_;
};

}  // namespace orv::zip::hidden
