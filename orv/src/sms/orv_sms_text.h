// orv_sms_text.h: message text (UTF-8) as the user data of SMS segments and
// back: the GSM 7-bit default alphabet with the national language locking
// and single shift tables of 3GPP TS 23.038, UCS-2 for text that no table
// pair can carry, the choice between them, splitting into concatenated
// segments with the user-data header of TS 23.040 clause 9.2.3.24, and the
// decoding and reassembly of received segments.
//
// Tables (orv_sms_gsm7_tables.inc): one locking shift and one single shift
// table of 128 code points per national language identifier 0-13. Spanish
// (2) has no locking table of its own and uses the default alphabet.
// Positions the standard leaves unassigned hold U+0020 and decode to a
// space; the escape position 0x1B of a locking table holds U+00A0, which is
// never produced (the escape is consumed first); septet 0x09 of the default
// alphabet reads as U+00E7; septet 0x0A of a single shift table is the form
// feed, its 0x0D and 0x1B hold U+0020. Encoding looks a code point up from
// septet 127 down, skipping the escape and the unassigned positions, so a
// space is always septet 0x20 and U+00A0 is not in any table.
//
// UCS-2 here is UTF-16: characters beyond U+FFFF travel as surrogate pairs,
// and a pair is never split across two segments. On reading, a surrogate
// without its partner becomes U+FFFD.
//
// Text is read code point by code point; a byte that does not start a valid
// UTF-8 character is skipped and contributes nothing, in every operation.
// Thread: pure functions over constant tables.
// Errors: none of their own; output growth throws like `orv::array`.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::protocol::umts_sms {

// National language identifiers (TS 23.038 clause 6.2.1.2.4).
inline constexpr u32 language_count = 14;

// "Unspecified" (0), "Turkish", "Spanish", "Portuguese", "Bengali",
// "Gujarati", "Hindi", "Kannada", "Malayalam", "Oriya", "Punjabi", "Tamil",
// "Telugu", "Urdu" (13); "!!!" for any other value.
[[nodiscard]] string_const_ref language_name(u32 identifier) noexcept;

// The code point of a septet (0-127) in a table of an identifier (0-13).
[[nodiscard]] u32 locking_shift_char(u32 identifier, u32 septet) noexcept;
[[nodiscard]] u32 single_shift_char(u32 identifier, u32 septet) noexcept;

// One segment of a message.
struct text_part {
  u32 reference = 0;  // concatenation reference (only the low 8 bits are sent)
  u32 total = 0;      // segments of the message (1 when not concatenated)
  u32 sequence = 0;   // 1-based position of this segment
  u32 user_data_length = 0;  // TP-UDL: septets (header included) for 7-bit, octets for UCS-2
  array<u8> user_data;       // TP-UD, user-data header included
  u8 data_coding_scheme = 0;  // TP-DCS
  bool has_header = false;    // TP-UDHI
};

enum class text_result : u32 {
  ok = 1,
  invalid_header = 2,      // the header flag is set but no header length fits
  incomplete = 3,          // segments are missing
  unsupported_coding = 4,  // 8-bit data, reserved codings, groups 0x4_-0xB_
  compressed = 5,
};

// Data coding scheme classes (TS 23.038 clause 4): compressed text (groups
// 0x0_-0x3_ with bit 5); GSM 7-bit (groups 0x0_-0x3_ with bits 3-2 00,
// 0xC_, 0xD_, 0xF_ with bit 2 clear); UCS-2 (groups 0x0_-0x3_ with bits 3-2
// 10, and 0xE_).
[[nodiscard]] bool is_compressed(u8 data_coding_scheme) noexcept;
[[nodiscard]] bool is_gsm7(u8 data_coding_scheme) noexcept;
[[nodiscard]] bool is_ucs2(u8 data_coding_scheme) noexcept;

// The single shift identifier that, beside the locking table `locking`,
// covers every character of the text: the lowest one that does, 0 when the
// locking table alone covers it, -1 when none does.
[[nodiscard]] i32 select_single_shift(string_const_ref text, u32 locking);

// Segments needed for the text as 7-bit data with the tables given, or as
// UCS-2 (at least 1). One segment carries 1120 bits, its user-data header
// included; a character never straddles two segments.
[[nodiscard]] i32 count_parts_gsm7(string_const_ref text, u32 locking, u32 single);
[[nodiscard]] i32 count_parts_ucs2(string_const_ref text);

// Appends the segments of one message: 7-bit with the locking table and the
// single shift table that select_single_shift() picks, or UCS-2 when it
// picks none. Every segment gets `reference`, the total and its sequence
// number. A locking identifier above 13 counts as 0.
void encode_text(array<text_part>& out, string_const_ref text, u32 reference, u32 locking);

// Appends the text of one segment.
[[nodiscard]] text_result decode_part(string& out, const text_part& part);

// Appends the text of a whole message from its segments, sorted by sequence
// number. A missing segment (a sequence gap, or a last segment whose
// sequence is not the total) stands as `placeholder` in the text and makes
// the result `incomplete`; otherwise the result is the first segment result
// other than `ok`. A segment that does not decode stands as the placeholder
// too when it gave no text; the placeholder never stands twice in a row. A
// surrogate pair that another sender split between consecutive UCS-2
// segments is joined.
[[nodiscard]] text_result decode_parts(string& out, array_const_ref<text_part> parts, string_const_ref placeholder);
// The same with the placeholder "(⋯)" (U+22EF between parentheses).
[[nodiscard]] text_result decode_parts_with_ellipsis(string& out, array_const_ref<text_part> parts);

// Appends the text of at most `count` septets packed least significant bit
// first from bit `first_bit` of `octets` (fewer when the octets run out):
// each septet from the locking table, or after the escape 0x1B from the
// single shift table (a run of escapes counts as one; a last lone escape
// gives nothing). Identifiers must be 0-13.
void append_septets(string& out, array_const_ref<u8> octets, i32 first_bit, i32 count, u32 locking, u32 single);

}  // namespace orv::protocol::umts_sms
