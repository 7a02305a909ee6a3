/*
 * Writes DNS queries and reads DNS messages in their wire format. parse copies the packet and
 * walks the questions and the three record sections with one running offset, since a section
 * starts only where the one before it ends. Records keep offsets into that copy, which
 * read_data_name and read_data_string use later, so compression pointers can still be followed.
 * read16 and read32 don't check bounds; their callers must do so first. answers_query, packet_id
 * and is_truncated work on raw packets, without a parsed message.
 */
#include "orv_net_dns_message.h"

#include <algorithm>

namespace orv::network::dns {
namespace {

constexpr i32 header_bytes = 12;
constexpr u16 flag_recursion_desired = 0x0100;
constexpr u32 class_in = 1;
constexpr u16 opt_do_bit = 0x8000;

u16 read16(array_const_ref<u8> bytes, i32 at) noexcept {
  return static_cast<u16>((bytes[at] << 8) | bytes[at + 1]);
}
u32 read32(array_const_ref<u8> bytes, i32 at) noexcept {
  return (static_cast<u32>(bytes[at]) << 24) | (static_cast<u32>(bytes[at + 1]) << 16) |
         (static_cast<u32>(bytes[at + 2]) << 8) | bytes[at + 3];
}

// Appends one label after checking it; false for a "." or NUL inside it or
// when the name would pass 255 bytes on the wire.
bool append_label(string& name, i32& wire_bytes, const u8* label, i32 length) {
  wire_bytes += length + 1;
  if (wire_bytes + 1 > max_name_wire_bytes) return false;
  for (i32 i = 0; i < length; ++i) {
    // A dot inside a label would look like a label boundary in the joined text, so two different
    // names could compare equal.
    if (label[i] == '.' || label[i] == 0) return false;
  }
  if (!name.empty()) name.append('.', 1);
  name.append(string_const_ref(reinterpret_cast<const char*>(label), length));
  return true;
}

bool read_question(array_const_ref<u8> bytes, i32& offset, message_question& out) {
  if (!read_name(bytes, offset, bytes.size(), out.name)) return false;
  if (bytes.size() - offset < 4) return false;
  out.type = read16(bytes, offset);
  out.klass = read16(bytes, offset + 2);
  offset += 4;
  return true;
}

bool read_records(array_const_ref<u8> bytes, i32& offset, i32 count, array<message_record>& out) {
  out.reserve(count);
  for (i32 i = 0; i < count; ++i) {
    message_record& record = out.emplace_back();
    if (!read_name(bytes, offset, bytes.size(), record.name)) return false;
    if (bytes.size() - offset < 10) return false;
    record.type = read16(bytes, offset);
    record.klass = read16(bytes, offset + 2);
    const u32 ttl = read32(bytes, offset + 4);
    record.ttl = ttl > max_ttl_seconds ? max_ttl_seconds : ttl;
    record.rdata_size = read16(bytes, offset + 8);
    offset += 10;
    if (bytes.size() - offset < record.rdata_size) return false;
    // The position is kept rather than the data alone, because a name in the data may point to
    // anywhere in the message.
    record.rdata_offset = offset;
    offset += record.rdata_size;
  }
  return true;
}

}  // namespace

bool read_name(array_const_ref<u8> bytes, i32& offset, i32 limit, string& name) {
  name.resize(0);
  if (limit > bytes.size()) limit = bytes.size();
  i32 wire_bytes = 0;
  i32 at = offset;
  // Before the first pointer: the name's own bytes, bounded by `limit`.
  for (;;) {
    if (at >= limit) return false;
    const u8 length = bytes[at];
    if (length == 0) {
      offset = at + 1;
      return true;
    }
    if (length >= 0xC0) {
      if (at + 1 >= limit) return false;
      offset = at + 2;
      break;
    }
    if (length > max_label_bytes) return false;
    // The label and the byte after it must lie inside the bound.
    if (limit - at - 1 <= length) return false;
    if (!append_label(name, wire_bytes, bytes.data() + at + 1, length)) return false;
    at += 1 + length;
  }
  // The pointer walk: anywhere in the message, each place visited once.
  array<i32> visited;
  i32 target = ((bytes[at] & 0x3F) << 8) | bytes[at + 1];
  for (;;) {
    if (target >= bytes.size()) return false;
    // `visited` stays sorted for the binary search. Coming to the same place twice means the
    // pointers form a loop, which would otherwise never end.
    i32* place = std::lower_bound(visited.begin(), visited.end(), target);
    if (place != visited.end() && *place == target) return false;
    visited.insert(static_cast<i32>(place - visited.begin()), target);
    const u8 length = bytes[target];
    if (length == 0) return true;
    if (length >= 0xC0) {
      if (target + 1 >= bytes.size()) return false;
      target = ((length & 0x3F) << 8) | bytes[target + 1];
      continue;
    }
    if (length > max_label_bytes) return false;
    if (bytes.size() - target - 1 < length) return false;
    if (!append_label(name, wire_bytes, bytes.data() + target + 1, length)) return false;
    target += 1 + length;
  }
}

bool message::read_data_name(const message_record& record, i32& data_offset, string& name) const {
  i32 at = record.rdata_offset + data_offset;
  if (data_offset < 0 || data_offset >= record.rdata_size) return false;
  // The limit keeps the name's own bytes inside this record, while a pointer may still lead out of
  // it. `data_offset` moves only on success.
  if (!read_name(raw.ref(), at, record.rdata_offset + record.rdata_size, name)) return false;
  data_offset = at - record.rdata_offset;
  return true;
}

bool message::read_data_string(const message_record& record, i32& data_offset, string& text) const {
  if (data_offset < 0 || data_offset >= record.rdata_size) return false;
  const i32 length = raw[record.rdata_offset + data_offset];
  if (record.rdata_size - data_offset - 1 < length) return false;
  text.assign(string_const_ref(reinterpret_cast<const char*>(raw.data() + record.rdata_offset + data_offset + 1),
                               length));
  data_offset += 1 + length;
  return true;
}

result write_query(array<u8>& packet, string_const_ref name, u32 type, bool dnssec_ok) {
  packet.clear();
  // The ID is written as zero. The four counts after the flags announce one question and one
  // additional record, the OPT record at the end.
  packet.append_uint16_be(0);
  packet.append_uint16_be(flag_recursion_desired);
  packet.append_uint16_be(1);
  packet.append_uint16_be(0);
  packet.append_uint16_be(0);
  packet.append_uint16_be(1);
  // One trailing dot is dropped, as it would give an empty last label. "a..b" still fails below,
  // and "." becomes the root name with no labels.
  if (!name.empty() && name[name.size() - 1] == '.') name = name.sub(0, name.size() - 1);
  i32 wire_bytes = 1;
  if (!name.empty()) {
    i32 start = 0;
    for (i32 i = 0; i <= name.size(); ++i) {
      if (i < name.size() && name[i] != '.') continue;
      const i32 length = i - start;
      // RFC 1035 section 2.3.4; an empty label would end the name early.
      if (length == 0 || length > max_label_bytes) return result::invalid_name;
      wire_bytes += 1 + length;
      if (wire_bytes > max_name_wire_bytes) return result::invalid_name;
      packet.push_back(static_cast<u8>(length));
      packet.append(reinterpret_cast<const u8*>(name.data() + start), length);
      start = i + 1;
    }
  }
  packet.push_back(0);
  packet.append_uint16_be(static_cast<u16>(type));
  packet.append_uint16_be(class_in);
  // OPT pseudo-record (RFC 6891 section 6.1.2).
  packet.push_back(0);
  packet.append_uint16_be(qtype::opt);
  // OPT reuses the usual record fields: the class holds the accepted UDP payload size, and the DO
  // bit sits in the low half of the TTL.
  packet.append_uint16_be(advertised_payload_size);
  packet.append_uint16_be(0);
  packet.append_uint16_be(dnssec_ok ? opt_do_bit : 0);
  packet.append_uint16_be(0);
  return result::success;
}

auto_ptr<message> parse(array_const_ref<u8> bytes) {
  if (bytes.size() < header_bytes) return {};
  auto_ptr<message> parsed = make_auto<message>();
  message& m = *parsed;
  m.raw.assign(bytes);
  // Reads go through the message's own copy, so the stored offsets fit `raw` and don't depend on
  // the caller's buffer.
  const array_const_ref<u8> raw = m.raw.ref();
  m.id = read16(raw, 0);
  // Flag bytes 0x81 0x83, for example, give an answer with opcode 0, recursion desired and
  // available, and rcode 3.
  m.is_query = (raw[2] & 0x80) == 0;
  m.opcode = (raw[2] >> 3) & 0x0F;
  m.authoritative = (raw[2] & 0x04) != 0;
  m.truncated = (raw[2] & 0x02) != 0;
  m.recursion_desired = (raw[2] & 0x01) != 0;
  m.recursion_available = (raw[3] & 0x80) != 0;
  m.rcode = raw[3] & 0x0F;
  const i32 question_count = read16(raw, 4);
  i32 offset = header_bytes;
  m.questions.reserve(question_count);
  for (i32 i = 0; i < question_count; ++i) {
    if (!read_question(raw, offset, m.questions.emplace_back())) return {};
  }
  if (!read_records(raw, offset, read16(raw, 6), m.answers)) return {};
  if (!read_records(raw, offset, read16(raw, 8), m.authority)) return {};
  if (!read_records(raw, offset, read16(raw, 10), m.additional)) return {};
  return parsed;
}

bool answers_query(array_const_ref<u8> query, array_const_ref<u8> response) {
  if (query.size() < header_bytes || response.size() < header_bytes) return false;
  if (read16(query, 0) != read16(response, 0)) return false;
  if ((response[2] & 0x80) == 0 || ((response[2] >> 3) & 0x0F) != 0) return false;
  // A response must repeat the one question; a reply without it is refused even when the ID
  // matches.
  if (read16(response, 4) != 1) return false;
  i32 query_offset = header_bytes;
  i32 response_offset = header_bytes;
  message_question asked;
  message_question answered;
  if (!read_question(query, query_offset, asked)) return false;
  if (!read_question(response, response_offset, answered)) return false;
  return asked.type == answered.type && asked.klass == answered.klass &&
         string::equals_nocase(asked.name, answered.name);
}

// A packet too short for an ID gives 0, which can't be told apart from a real ID of 0.
u16 packet_id(array_const_ref<u8> packet) noexcept { return packet.size() < 2 ? 0 : read16(packet, 0); }

bool is_truncated(array_const_ref<u8> packet) noexcept { return packet.size() >= 3 && (packet[2] & 0x02) != 0; }

}  // namespace orv::network::dns
