// orv_net_dns_message.h: the DNS wire format as the client speaks it
// (RFC 1035 section 4 with one EDNS0 OPT record, RFC 6891): the query packet
// it writes and the reader of responses.
//
// Query: header {id 0 (the transport writes the real one), flags 0x0100
// (RD), QDCOUNT 1, ARCOUNT 1}, the question, then OPT {root, type 41, class
// 1410 (the UDP payload size we accept), TTL 0 or DO (0x8000) when DNSSEC
// records are wanted, RDLENGTH 0}.
//
// Names (RFC 1035 sections 2.3.4 and 3.1, RFC 2181 section 11): at most 63
// bytes a label and 255 bytes a name on the wire. A name read from a message
// is refused when a label holds "." or NUL (such a name would print like a
// different one), when it is longer than 255 bytes, or when its pointers
// loop. A name inside record data must keep its own bytes inside RDLENGTH
// (compression pointers may still point anywhere before or after), so a
// record cannot borrow its neighbours' bytes.
// Thread: pure functions over bytes; callable from any thread.
// Errors: parse() returns null for a malformed message; the readers return
//   false; write_query() returns result::invalid_name.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_net_dns_records.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::dns {

// The payload size a query advertises (OPT CLASS): not 512 and not 4096.
inline constexpr u16 advertised_payload_size = 1410;
// RFC 1035 section 2.3.4.
inline constexpr i32 max_label_bytes = 63;
inline constexpr i32 max_name_wire_bytes = 255;
// TTLs above seven days are cut to seven days (the comparison is unsigned).
inline constexpr u32 max_ttl_seconds = 604800;

struct message_question {
  string name;
  u32 type = 0;
  u32 klass = 0;
};

struct message_record {
  string name;  // the owner name, decoded
  u32 type = 0;
  u32 klass = 0;
  u32 ttl = 0;           // seconds, at most max_ttl_seconds
  i32 rdata_offset = 0;  // of the first RDATA byte in the message
  i32 rdata_size = 0;    // RDLENGTH
};

class message {
 public:
  array<u8> raw;  // the whole response; record data is read from it
  u32 id = 0;
  bool is_query = false;  // QR is 0
  u32 opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  u32 rcode = 0;  // the low four bits of byte 3; the Z bits are ignored
  array<message_question> questions;
  array<message_record> answers;
  array<message_record> authority;
  array<message_record> additional;

  array_const_ref<u8> rdata(const message_record& record) const noexcept {
    return raw.ref().sub(record.rdata_offset, record.rdata_size);
  }
  // The name at `data_offset` inside the record's data; its own bytes must
  // lie inside the data. Advances data_offset past the name's bytes there.
  [[nodiscard]] bool read_data_name(const message_record& record, i32& data_offset, string& name) const;
  // The character-string (a length byte, then that many bytes) at
  // `data_offset` inside the record's data.
  [[nodiscard]] bool read_data_string(const message_record& record, i32& data_offset, string& text) const;
};

// Fills `packet` with a query for `name` and `type`; invalid_name for a
// label over 63 bytes, an empty label (one trailing "." is dropped first: it
// only marks the name as absolute) or a name over 255 bytes on the wire.
[[nodiscard]] result write_query(array<u8>& packet, string_const_ref name, u32 type, bool dnssec_ok);

// The parsed message, or null when the bytes are not a well-formed message
// (under 12 bytes, a section running past the end, a bad name). Bytes after
// the last record are ignored.
auto_ptr<message> parse(array_const_ref<u8> bytes);

// Decodes the name at `offset` into `name` and advances `offset` past its
// bytes at that place. The bytes before the first compression pointer must
// end at or before `limit`.
[[nodiscard]] bool read_name(array_const_ref<u8> bytes, i32& offset, i32 limit, string& name);

// Whether `response` answers `query` (RFC 5452 section 9.1): QR 1, opcode 0,
// the same id, exactly one question with the query's name (ASCII case
// ignored), type and class.
[[nodiscard]] bool answers_query(array_const_ref<u8> query, array_const_ref<u8> response);

// The id of a packet (its first two bytes), 0 when shorter.
u16 packet_id(array_const_ref<u8> packet) noexcept;
// TC of a packet of at least 3 bytes.
bool is_truncated(array_const_ref<u8> packet) noexcept;

}  // namespace orv::network::dns
