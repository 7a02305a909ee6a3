// orv_asn1.h: the element-level ASN.1 codec (ITU-T X.690): free functions
// that write DER elements into a growing byte array and read BER/DER
// elements from a byte range, the conversions of the ASN.1 character string
// types to UTF-8, and the text form of an object identifier. There is no
// value tree: every structure (RSA keys, DigestInfo, certificates) is read
// and written by its own code as a sequence of these calls.
//
// Tags: an `orv::asn1::tag` word holds the class in bits 31-30 (0 universal,
// 1 application, 2 context-specific, 3 private), the constructed flag in bit
// 29 and the tag number (up to 2^29 - 1) below: the identifier octet's top
// three bits moved to bits 31-29, or-ed with the number.
//
// Writing is DER: minimal lengths and minimal INTEGER contents. An element is
// written as write_tag(), begin_contents() (a two-octet placeholder), the
// contents (by the calls below or by nested elements), finish_length();
// nesting works because every finish_length() runs after its inner elements
// are complete. Short contents move back one octet; longer ones forward.
//
// Reading accepts the BER length forms except the indefinite one (lengths
// of one to four octets, non-minimal long forms included), and high tag
// numbers in non-minimal form. Readers take the input range and an optional
// `rest` that receives what follows the element read; a reader that fails
// returns false and leaves every output untouched. No reader looks beyond
// the range it is given.
//
// Owns: nothing (callers own their buffers).
// Thread: thread-safe (no state).
// Errors: readers return false; writers only fail by exhausted memory.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::hidden {
class secret_bytes;
}

namespace orv::asn1 {

using tag = u32;
using input = array_const_ref<u8>;

inline constexpr tag class_universal = 0;
inline constexpr tag class_application = 0x40000000u;
inline constexpr tag class_context = 0x80000000u;
inline constexpr tag class_private = 0xC0000000u;
inline constexpr tag constructed = 0x20000000u;
inline constexpr u32 max_tag_number = 0x1FFFFFFFu;

inline constexpr tag tag_boolean = 1;
inline constexpr tag tag_integer = 2;
inline constexpr tag tag_bit_string = 3;
inline constexpr tag tag_octet_string = 4;
inline constexpr tag tag_null = 5;
inline constexpr tag tag_oid = 6;
inline constexpr tag tag_utf8_string = 12;
inline constexpr tag tag_sequence = constructed | 16;
inline constexpr tag tag_set = constructed | 17;
inline constexpr tag tag_printable_string = 19;
inline constexpr tag tag_ia5_string = 22;
inline constexpr tag tag_universal_string = 28;
inline constexpr tag tag_bmp_string = 30;

// [n] IMPLICIT primitive and [n] constructed (EXPLICIT) context tags.
constexpr tag context(u32 number) noexcept {
  return class_context | number;
}
constexpr tag context_constructed(u32 number) noexcept {
  return class_context | constructed | number;
}

// BIT STRING contents: the count of unused bits in the last byte (0-7) and
// the bytes.
struct bit_string {
  u32 unused_bits = 0;
  buffer<u8> bytes;
};

// Writers.
void write_tag(tag t, array<u8>& out);
// Appends the two-octet length placeholder; returns the position where the
// contents start, for finish_length().
i32 begin_contents(array<u8>& out);
// Replaces the placeholder before `contents_start` by the DER length of
// everything appended since.
void finish_length(array<u8>& out, i32 contents_start);
// A complete element: the tag, then one octet FF (true) or 00 (false).
void write_boolean(array<u8>& out, tag t, bool value);
// Minimal INTEGER contents of a non-negative value (0 -> 00, 128 -> 00 80).
void write_integer_contents(array<u8>& out, u32 value);
// Minimal INTEGER contents of an unsigned big-endian value: leading zero
// octets skipped, 00 for an empty or zero value, 00 in front of a first
// octet of 0x80 or more.
void write_integer_contents(array<u8>& out, array_const_ref<u8> unsigned_big_endian);
// OID contents; fewer than two arcs write nothing.
void write_oid_contents(array_const_ref<u32> arcs, array<u8>& out);
// The unused-bits octet, then the bytes; more than 7 unused bits write
// nothing.
void write_bit_string_contents(const bit_string& value, array<u8>& out);
// A complete element of the given tag around raw contents.
void write_element(array<u8>& out, tag t, array_const_ref<u8> contents);

// Readers of the identifier and length octets; the second forms advance
// `in` past what they read.
[[nodiscard]] bool read_tag(tag& out, input in, input* rest);
[[nodiscard]] bool read_tag(tag& out, input& in);
// A definite length no larger than what remains after the length octets.
[[nodiscard]] bool read_length(i32& out, input in, input* rest);
[[nodiscard]] bool read_length(i32& out, input& in);

// An element with the expected tag: `contents` views its contents (no copy).
[[nodiscard]] bool read_contents(tag expected, input in, input& contents, input* rest);
// A whole element of any tag: its tag and contents.
[[nodiscard]] bool read_element(tag& found, input in, input& contents, input* rest);

// Tagged readers: the element must carry the expected tag.
// 1 to 4 content octets, as an unsigned big-endian number.
[[nodiscard]] bool read_integer(u32& out, tag expected, input in, input* rest);
// The contents, copied (the buffer's old storage is wiped).
[[nodiscard]] bool read_bytes(buffer<u8>& out, tag expected, input in, input* rest);
// The contents into a secret byte string (unlock, assign, lock).
[[nodiscard]] bool read_secret_bytes(hidden::secret_bytes& out, tag expected, input in, input* rest);

// Optional forms: true without touching the outputs (and with rest := in)
// when the input is empty or the next tag differs.
[[nodiscard]] bool read_optional_integer(u32& out, tag expected, input in, input* rest);
[[nodiscard]] bool read_optional_bytes(buffer<u8>& out, tag expected, input in, input* rest);
// Exactly one content octet; any non-zero octet is true.
[[nodiscard]] bool read_optional_boolean(bool& out, tag expected, input in, input* rest);
// True when absent; when present, rest := what follows the element.
[[nodiscard]] bool skip_optional(tag expected, input in, input* rest);

// Contents decoders.
[[nodiscard]] bool decode_integer(u32& out, input contents);
// At least two octets, unused-bit count below 8 (the bits themselves are
// not examined).
[[nodiscard]] bool decode_bit_string(bit_string& out, input contents);
// Base-128 subidentifiers, each below 2^32; the first splits into two arcs
// by X.690 8.19.4. On success the arcs replace the array's contents.
[[nodiscard]] bool decode_oid(array<u32>& arcs, input contents);

// The ASN.1 character strings as UTF-8, appended to `out`. Each returns the
// number of characters it replaced by `replacement` (U+FFFD in practice), or
// `malformed` for input that cannot be read at all.
inline constexpr u32 malformed = 0x7FFFFFFF;
// A-Z, a-z, 0-9, space and ' ( ) + , - . / : = ? are kept.
u32 decode_printable_string(string& out, input contents, u32 replacement = 0xFFFD);
// UTF-16; FF FE first selects little-endian after it, FE FF is skipped,
// no mark means big-endian. Fewer than two octets (but not none) are
// malformed.
u32 decode_bmp_string(string& out, input contents, u32 replacement = 0xFFFD);
// UTF-32; FF FE 00 00 selects little-endian, 00 00 FE FF is skipped,
// otherwise big-endian. Fewer than four octets (but not none) are
// malformed; a code point from 0x200000 counts as replaced.
u32 decode_universal_string(string& out, input contents, u32 replacement = 0xFFFD);
// IA5String as used in certificate names: the restricted 7-bit repertoire
// (orv_utf.h); SO, SI and ESC make it malformed.
u32 decode_7bit_string(string& out, input contents, u32 replacement = 0xFFFD);

// The arcs in decimal joined by "." (nothing for no arcs), appended.
void oid_to_text(array_const_ref<u32> arcs, string& out);

}  // namespace orv::asn1
