// orv_net_stun.h: STUN messages (RFC 5389, with the TURN attributes of
// RFC 5766 and the ICE attributes of RFC 8445) as small records whose
// attribute area stays in wire form: building, parsing received datagrams,
// reading and writing typed attribute values, and one-line texts for logs.
//
// An attribute is set in three steps: find_or_add_attribute (or
// add_attribute for repeated types), a put_* writer at offset + 4, then
// finish_attribute with the reference and area size from before the write,
// which fixes the length field and the zero fill.
// A received FINGERPRINT is checked (RFC 5389 section 7.3): a message whose
// FINGERPRINT does not match is refused. Any cookie is accepted, so RFC 3489
// messages parse too.
// MESSAGE-INTEGRITY (section 15.4) with short-term credentials (the password
// bytes as the HMAC-SHA1 key) or long-term credentials (MD5 of username ":"
// realm ":" password, username and password through SASLprep, RFC 4013): the
// writers add it (and FINGERPRINT) last, never into the record; the checks
// compare in constant time and wipe their keys. Zero fill is not required on input (RFC 5769's
// sample messages pad with spaces).
// Thread: plain values, no shared state.
// Errors: parse_message and the readers return false; writers throw only on
//   allocation failure.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_hash_hmac.h"
#include "orv_net_address.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::stun {

enum class message_class : u32 { request = 0, indication = 1, success = 2, error = 3 };

inline constexpr u32 magic_cookie = 0x2112A442;

struct attribute_type {
  static constexpr u16 mapped_address = 0x0001;
  static constexpr u16 response_address = 0x0002;
  static constexpr u16 source_address = 0x0004;
  static constexpr u16 changed_address = 0x0005;
  static constexpr u16 username = 0x0006;
  static constexpr u16 message_integrity = 0x0008;
  static constexpr u16 error_code = 0x0009;
  static constexpr u16 channel_number = 0x000C;
  static constexpr u16 lifetime = 0x000D;
  static constexpr u16 xor_peer_address = 0x0012;
  static constexpr u16 data = 0x0013;
  static constexpr u16 realm = 0x0014;
  static constexpr u16 nonce = 0x0015;
  static constexpr u16 xor_relayed_address = 0x0016;
  static constexpr u16 even_port = 0x0018;
  static constexpr u16 requested_transport = 0x0019;
  static constexpr u16 dont_fragment = 0x001A;
  static constexpr u16 xor_mapped_address = 0x0020;
  static constexpr u16 ice_priority = 0x0024;
  static constexpr u16 ice_use_candidate = 0x0025;
  static constexpr u16 xor_mapped_address_obsolete = 0x8020;
  static constexpr u16 software = 0x8022;
  static constexpr u16 alternate_server = 0x8023;
  static constexpr u16 fingerprint = 0x8028;
  static constexpr u16 ice_controlled = 0x8029;
  static constexpr u16 ice_controlling = 0x802A;
};

struct message {
  message_class type_class = message_class::request;
  u32 method = 1;  // Binding
  // The cookie and the transaction id side by side: the 16-byte block that
  // XOR-encodes IPv6 addresses.
  u8 cookie_and_id[16] = {0x21, 0x12, 0xA4, 0x42};
  array<u8> attributes;

  u8* transaction_id() noexcept { return cookie_and_id + 4; }
  const u8* transaction_id() const noexcept { return cookie_and_id + 4; }
  u32 cookie() const noexcept;
};

// Offset of an attribute's header in the area and its value length; absent:
// offset == area size, length 0.
struct attribute_ref {
  u32 offset = 0;
  u32 length = 0;
};

struct error_info {
  u32 error_class = 0;  // hundreds digit
  u32 number = 0;       // code modulo 100
  string reason;
};

attribute_ref find_attribute(array_const_ref<u8> area, u16 type) noexcept;
attribute_ref add_attribute(array<u8>& area, u16 type);
attribute_ref find_or_add_attribute(array<u8>& area, u16 type);

// Writers: replace the old value (at value_offset, old_length bytes).
void put_uint32(array<u8>& area, u32 value_offset, u32 old_length, u32 value);
void put_uint64(array<u8>& area, u32 value_offset, u32 old_length, u64 value);
void put_address(array<u8>& area, u32 value_offset, u32 old_length, const address& value);
void put_error_info(array<u8>& area, u32 value_offset, u32 old_length, const error_info& value);
void put_bytes(array<u8>& area, u32 value_offset, u32 old_length, array_const_ref<u8> value);
void put_text(array<u8>& area, u32 value_offset, u32 old_length, string_const_ref value);
void put_transport(array<u8>& area, u32 value_offset, u32 old_length, u8 protocol);
void put_channel_number(array<u8>& area, u32 value_offset, u32 old_length, u16 channel);
// Fixes the length field and the fill after a writer ran.
void finish_attribute(array<u8>& area, attribute_ref before, u32 size_before, u32 old_fill);

// The whole set-an-attribute sequence for the common value kinds.
void set_uint32(array<u8>& area, u16 type, u32 value);
void set_address(array<u8>& area, u16 type, const address& value);
void set_text(array<u8>& area, u16 type, string_const_ref value);
void set_flag(array<u8>& area, u16 type);

// Readers: false on a wrong length or family.
[[nodiscard]] bool get_uint32(u32& out, array_const_ref<u8> area, u32 value_offset, u32 length) noexcept;
[[nodiscard]] bool get_uint64(u64& out, array_const_ref<u8> area, u32 value_offset, u32 length) noexcept;
[[nodiscard]] bool parse_address_attribute(address& out, array_const_ref<u8> area, u32 value_offset,
                                           u32 length) noexcept;
[[nodiscard]] bool get_error_info(error_info& out, array_const_ref<u8> area, u32 value_offset, u32 length);
[[nodiscard]] bool get_bytes(array<u8>& out, array_const_ref<u8> area, u32 value_offset, u32 length);
[[nodiscard]] bool get_text(string& out, array_const_ref<u8> area, u32 value_offset, u32 length);

// Applies (and undoes) the XOR encoding of RFC 5389 section 15.2.
bool xor_mapped_address(address& value, const u8 (&cookie_and_id)[16]) noexcept;

enum class integrity_result : u32 { short_term = 0, long_term = 1, missing = 2, mismatch = 3 };

// A fresh transaction id from the secure generator (RFC 5389 section 3: an
// id others cannot guess, so responses cannot be forged); the cookie becomes
// the magic cookie.
void new_transaction_id(message& value);

// Cheap test that a datagram is STUN and not SIP or media.
[[nodiscard]] bool is_message(const u8* bytes, i32 size) noexcept;
// Parses a datagram; false leaves both outputs untouched (also for a
// FINGERPRINT that does not match). `integrity_input`
// receives the bytes over which MESSAGE-INTEGRITY is computed.
[[nodiscard]] bool parse_message(message& out, array<u8>& integrity_input, const u8* bytes, i32 size);
// Appends the wire form, with a FINGERPRINT (RFC 5389 section 15.5) when
// asked.
void write_message(const message& value, array<u8>& out, bool add_fingerprint);
// The core of the writers: with a keyed HMAC-SHA1 (or none) and FINGERPRINT
// when asked. The record must not hold MESSAGE-INTEGRITY or FINGERPRINT.
void encode(const message& value, array<u8>& out, hash::hmac<hash::sha1::computer_optimized>* key,
            bool add_fingerprint);
void write_message_short_term(const message& value, array<u8>& out, string_const_ref password, bool add_fingerprint);
// False (nothing written) when SASLprep refuses the username or password.
[[nodiscard]] bool write_message_long_term(const message& value, array<u8>& out, string_const_ref realm,
                                           string_const_ref username, string_const_ref password,
                                           bool add_fingerprint);
// The value of the first MESSAGE-INTEGRITY; false when absent or not 20
// bytes long.
[[nodiscard]] bool get_message_integrity(array_const_ref<u8> area, u8 (&out)[20]) noexcept;
// `integrity_input` is what parse_message produced for the same datagram.
// Short term only: short_term, missing or mismatch.
integrity_result check_short_term_integrity(const message& value, array_const_ref<u8> integrity_input,
                                            string_const_ref password);
// The short-term key first, then the long-term key.
integrity_result check_integrity(const message& value, array_const_ref<u8> integrity_input, string_const_ref realm,
                                 string_const_ref username, string_const_ref password);
// "Request Binding; Id: <hex> {attributes}".
string to_string(const message& value);

}  // namespace orv::network::stun
