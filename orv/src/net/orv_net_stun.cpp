// orv_net_stun.cpp: the STUN codec; see orv_net_stun.h.
#include "orv_net_stun.h"

#include "orv_constant_time.h"
#include "orv_format.h"
#include "orv_hash_crc32.h"
#include "orv_memory.h"
#include "orv_net_saslprep.h"
#include "orv_random_fortuna.h"

namespace orv::network::stun {
namespace {

u16 read16(const u8* p) noexcept { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 read32(const u8* p) noexcept {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
void write16(u8* p, u32 v) noexcept {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void write32(u8* p, u32 v) noexcept {
  write16(p, v >> 16);
  write16(p + 2, v);
}

u32 fill_of(u32 length) noexcept { return ((length + 3) & ~3u) - length; }

// Replaces `old_length` bytes at `offset` with `count` bytes from `value`.
void replace_value(array<u8>& area, u32 offset, u32 old_length, const u8* value, u32 count) {
  const i32 at = static_cast<i32>(offset);
  if (count > old_length) {
    area.replace(at, 0, static_cast<i32>(count - old_length), u8{0});
  } else if (count < old_length) {
    area.erase(at, static_cast<i32>(old_length - count));
  }
  for (u32 i = 0; i < count; ++i) area[at + static_cast<i32>(i)] = value[i];
}

u16 encode_type(message_class type_class, u32 method) noexcept {
  const u32 c = static_cast<u32>(type_class);
  return static_cast<u16>((method & 0xF80) << 2 | (c & 2) << 7 | (method & 0x70) << 1 | (c & 1) << 4 |
                          (method & 0xF));
}
u32 decode_method(u16 type) noexcept { return (type >> 2 & 0xF80) | (type >> 1 & 0x70) | (type & 0xF); }
message_class decode_class(u16 type) noexcept { return static_cast<message_class>((type >> 7 & 2) | (type >> 4 & 1)); }

const char hex_digits[] = "0123456789ABCDEF";
string& append_number(string& out, u64 value) { return out.append_format("%{}", value); }
void append_hex(string& out, const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    out.append(hex_digits[bytes[i] >> 4], 1);
    out.append(hex_digits[bytes[i] & 15], 1);
  }
}

const char* method_name(u32 method) noexcept {
  switch (method) {
    case 1: return "Binding";
    case 3: return "Allocate";
    case 4: return "Refresh";
    case 6: return "Send";
    case 7: return "Data";
    case 8: return "Create Permission";
    case 9: return "Channel Bind";
    default: return nullptr;
  }
}

enum class form { address, xor_address, text, hex, number, number64, code, first_byte, first_two, yes_no, flag };
struct attribute_row {
  u16 type;
  const char* name;
  form shape;
};
constexpr attribute_row attribute_rows[] = {
    {0x0001, "mapped_address", form::address},
    {0x0002, "response_address", form::address},
    {0x0004, "source_address", form::address},
    {0x0005, "changed_address", form::address},
    {0x0006, "username", form::text},
    {0x0008, "message_integrity", form::hex},
    {0x0009, "error_info", form::code},
    {0x000C, "channel_number", form::first_two},
    {0x000D, "lifetime", form::number},
    {0x0012, "xor_peer_address", form::xor_address},
    {0x0013, "data", form::hex},
    {0x0014, "realm", form::text},
    {0x0015, "nonce", form::text},
    {0x0016, "xor_relayed_address", form::xor_address},
    {0x0018, "even_port", form::yes_no},
    {0x0019, "requested_transport", form::first_byte},
    {0x001A, "dont_fragment", form::flag},
    {0x0020, "xor_mapped_address", form::xor_address},
    {0x0024, "ice::priority", form::number},
    {0x0025, "ice::use_candidate", form::flag},
    {0x8020, "xor_mapped_address_obsolete", form::address},
    {0x8022, "software", form::text},
    {0x8023, "alternate_server", form::address},
    {0x8028, "fingerprint", form::number},
    {0x8029, "ice::controlled", form::number64},
    {0x802A, "ice::controlling", form::number64},
};

void append_attribute_text(string& out, const message& value, u16 type, u32 offset, u32 length) {
  const attribute_row* row = nullptr;
  for (const attribute_row& each : attribute_rows) {
    if (each.type == type) row = &each;
  }
  if (row == nullptr) return;
  out.append(string_const_ref(row->name));
  if (row->shape == form::flag) {
    out.append(": yes");
    return;
  }
  out.append(": ");
  const array_const_ref<u8> area = value.attributes.ref();
  const u8* bytes = area.data() + offset;
  switch (row->shape) {
    case form::address:
    case form::xor_address: {
      address parsed;
      if (!parse_address_attribute(parsed, area, offset, length)) {
        append_hex(out, bytes, length);
        break;
      }
      parsed.format(out);
      if (row->shape == form::xor_address) {
        xor_mapped_address(parsed, value.cookie_and_id);
        parsed.format(out.append("=xor(")).append(')', 1);
      }
      break;
    }
    case form::text: out.append(string_const_ref(reinterpret_cast<const char*>(bytes), static_cast<i32>(length))); break;
    case form::hex: append_hex(out, bytes, length); break;
    case form::number:
      if (length == 4) {
        append_number(out, read32(bytes));
      } else {
        append_hex(out, bytes, length);
      }
      break;
    case form::number64:
      if (length == 8) {
        append_number(out, static_cast<u64>(read32(bytes)) << 32 | read32(bytes + 4));
      } else {
        append_hex(out, bytes, length);
      }
      break;
    case form::code:
      if (length >= 4) {
        append_number(out, (bytes[2] & 7u) * 100 + bytes[3]).append(':', 1);
        out.append(string_const_ref(reinterpret_cast<const char*>(bytes + 4), static_cast<i32>(length - 4)));
      } else {
        append_hex(out, bytes, length);
      }
      break;
    case form::first_byte:
    case form::first_two:
      if (length == 4) {
        append_number(out, row->shape == form::first_byte ? bytes[0] : read16(bytes));
      } else {
        append_hex(out, bytes, length);
      }
      break;
    case form::yes_no:
      if (length == 1) {
        out.append((bytes[0] & 0x80) != 0 ? "yes" : "no");
      } else {
        append_hex(out, bytes, length);
      }
      break;
    case form::flag: break;
  }
}

}  // namespace

u32 message::cookie() const noexcept { return read32(cookie_and_id); }

attribute_ref find_attribute(array_const_ref<u8> area, u16 type) noexcept {
  const u32 size = static_cast<u32>(area.size());
  u32 at = 0;
  while (at + 4 <= size) {
    const u32 length = read16(area.data() + at + 2);
    if (read16(area.data() + at) == type) return attribute_ref{at, length};
    at += 4 + ((length + 3) & ~3u);
  }
  return attribute_ref{size, 0};
}

attribute_ref add_attribute(array<u8>& area, u16 type) {
  const u32 at = static_cast<u32>(area.size());
  area.append_uint16_be(type);
  area.append_uint16_be(0);
  return attribute_ref{at, 0};
}

attribute_ref find_or_add_attribute(array<u8>& area, u16 type) {
  const attribute_ref found = find_attribute(area.ref(), type);
  if (found.offset < static_cast<u32>(area.size())) return found;
  return add_attribute(area, type);
}

void put_uint32(array<u8>& area, u32 value_offset, u32 old_length, u32 value) {
  u8 bytes[4];
  write32(bytes, value);
  replace_value(area, value_offset, old_length, bytes, 4);
}

void put_uint64(array<u8>& area, u32 value_offset, u32 old_length, u64 value) {
  u8 bytes[8];
  write32(bytes, static_cast<u32>(value >> 32));
  write32(bytes + 4, static_cast<u32>(value));
  replace_value(area, value_offset, old_length, bytes, 8);
}

void put_address(array<u8>& area, u32 value_offset, u32 old_length, const address& value) {
  u8 bytes[20] = {};
  const bool v6 = !is_unspecified_ipv6(value.ipv6);
  bytes[1] = v6 ? 2 : 1;
  write16(bytes + 2, value.port);
  if (v6) {
    for (i32 i = 0; i < 8; ++i) write16(bytes + 4 + 2 * i, value.ipv6[i]);
  } else {
    write32(bytes + 4, value.ipv4);
  }
  replace_value(area, value_offset, old_length, bytes, v6 ? 20 : 8);
}

void put_error_info(array<u8>& area, u32 value_offset, u32 old_length, const error_info& value) {
  array<u8> bytes;
  bytes.append_uint16_be(0);
  bytes.push_back(static_cast<u8>(value.error_class & 7));
  bytes.push_back(static_cast<u8>(value.number));
  bytes.append(reinterpret_cast<const u8*>(value.reason.data()), value.reason.size());
  replace_value(area, value_offset, old_length, bytes.data(), static_cast<u32>(bytes.size()));
}

void put_bytes(array<u8>& area, u32 value_offset, u32 old_length, array_const_ref<u8> value) {
  replace_value(area, value_offset, old_length, value.data(), static_cast<u32>(value.size()));
}

void put_text(array<u8>& area, u32 value_offset, u32 old_length, string_const_ref value) {
  replace_value(area, value_offset, old_length, reinterpret_cast<const u8*>(value.data()),
                static_cast<u32>(value.size()));
}

void put_transport(array<u8>& area, u32 value_offset, u32 old_length, u8 protocol) {
  const u8 bytes[4] = {protocol, 0, 0, 0};
  replace_value(area, value_offset, old_length, bytes, 4);
}

void put_channel_number(array<u8>& area, u32 value_offset, u32 old_length, u16 channel) {
  u8 bytes[4] = {};
  write16(bytes, channel);
  replace_value(area, value_offset, old_length, bytes, 4);
}

void finish_attribute(array<u8>& area, attribute_ref before, u32 size_before, u32 old_fill) {
  const u32 length = before.length + (static_cast<u32>(area.size()) - size_before);
  write16(area.data() + before.offset + 2, length);
  const i32 fill_at = static_cast<i32>(before.offset + 4 + length);
  const u32 fill = fill_of(length);
  if (fill > old_fill) {
    area.replace(fill_at, 0, static_cast<i32>(fill - old_fill), u8{0});
  } else if (fill < old_fill) {
    area.erase(fill_at, static_cast<i32>(old_fill - fill));
  }
}

namespace {
template <class Writer>
void set_value(array<u8>& area, u16 type, Writer write) {
  const attribute_ref at = find_or_add_attribute(area, type);
  const u32 size_before = static_cast<u32>(area.size());
  write(at.offset + 4, at.length);
  finish_attribute(area, at, size_before, fill_of(at.length));
}
}  // namespace

void set_uint32(array<u8>& area, u16 type, u32 value) {
  set_value(area, type, [&](u32 offset, u32 length) { put_uint32(area, offset, length, value); });
}
void set_address(array<u8>& area, u16 type, const address& value) {
  set_value(area, type, [&](u32 offset, u32 length) { put_address(area, offset, length, value); });
}
void set_text(array<u8>& area, u16 type, string_const_ref value) {
  set_value(area, type, [&](u32 offset, u32 length) { put_text(area, offset, length, value); });
}
void set_flag(array<u8>& area, u16 type) {
  set_value(area, type, [&](u32 offset, u32 length) { replace_value(area, offset, length, nullptr, 0); });
}

bool get_uint32(u32& out, array_const_ref<u8> area, u32 value_offset, u32 length) noexcept {
  if (length != 4 || value_offset + 4 > static_cast<u32>(area.size())) return false;
  out = read32(area.data() + value_offset);
  return true;
}

bool get_uint64(u64& out, array_const_ref<u8> area, u32 value_offset, u32 length) noexcept {
  if (length != 8 || value_offset + 8 > static_cast<u32>(area.size())) return false;
  out = static_cast<u64>(read32(area.data() + value_offset)) << 32 | read32(area.data() + value_offset + 4);
  return true;
}

bool parse_address_attribute(address& out, array_const_ref<u8> area, u32 value_offset, u32 length) noexcept {
  if (value_offset + length > static_cast<u32>(area.size()) || length < 8) return false;
  const u8* p = area.data() + value_offset;
  if (length == 8 && p[1] == 1) {
    out.port = read16(p + 2);
    out.ipv4 = read32(p + 4);
    return true;
  }
  if (length == 20 && p[1] == 2) {
    out.port = read16(p + 2);
    for (i32 i = 0; i < 8; ++i) out.ipv6[i] = read16(p + 4 + 2 * i);
    return true;
  }
  return false;
}

bool get_error_info(error_info& out, array_const_ref<u8> area, u32 value_offset, u32 length) {
  if (length < 4 || value_offset + length > static_cast<u32>(area.size())) return false;
  const u8* p = area.data() + value_offset;
  out.error_class = p[2] & 7u;
  out.number = p[3];
  out.reason.assign(string_const_ref(reinterpret_cast<const char*>(p + 4), static_cast<i32>(length - 4)));
  return true;
}

bool get_bytes(array<u8>& out, array_const_ref<u8> area, u32 value_offset, u32 length) {
  if (value_offset + length > static_cast<u32>(area.size())) return false;
  out.assign(array_const_ref<u8>(area.data() + value_offset, static_cast<i32>(length)));
  return true;
}

bool get_text(string& out, array_const_ref<u8> area, u32 value_offset, u32 length) {
  if (value_offset + length > static_cast<u32>(area.size())) return false;
  out.assign(string_const_ref(reinterpret_cast<const char*>(area.data() + value_offset), static_cast<i32>(length)));
  return true;
}

bool xor_mapped_address(address& value, const u8 (&cookie_and_id)[16]) noexcept {
  value.port ^= 0x2112;
  if (is_unspecified_ipv6(value.ipv6)) {
    value.ipv4 ^= magic_cookie;
  } else {
    for (i32 i = 0; i < 8; ++i) value.ipv6[i] ^= read16(cookie_and_id + 2 * i);
  }
  return true;
}

bool is_message(const u8* bytes, i32 size) noexcept {
  if (size < 20) return false;
  const u16 type = read16(bytes);
  const u32 length = read16(bytes + 2);
  // The whole message must lie in the datagram: the header's 20 bytes too.
  if (type > 0x3FFF || (length & 3) != 0 || 20 + length > static_cast<u32>(size)) return false;
  const u32 method = decode_method(type);
  return (method >= 1 && method <= 4) || (method >= 6 && method <= 12);
}

bool parse_message(message& out, array<u8>& integrity_input, const u8* bytes, i32 size) {
  if (size < 20) return false;
  const u16 type = read16(bytes);
  const u32 length = read16(bytes + 2);
  if ((type & 0xC000) != 0 || (length & 3) != 0 || 20 + length > static_cast<u32>(size)) return false;
  array<u8> area;
  const u8* span = bytes + 20;
  u32 at = 0;
  u32 integrity_start = 0;
  u32 integrity_end = 0;
  bool after_integrity = false;
  bool fingerprint_checked = false;
  while (length - at >= 4) {
    const u16 attribute = read16(span + at);
    const u32 value_length = read16(span + at + 2);
    const u32 next = at + 4 + ((value_length + 3) & ~3u);
    if (next > length) return false;
    if (attribute == attribute_type::fingerprint && !fingerprint_checked) {
      // RFC 5389 section 7.3: a FINGERPRINT that is present must match.
      if (value_length != 4) return false;
      const u32 crc = hash::crc32::of(array_const_ref<u8>(bytes, static_cast<i32>(20 + at))) ^ 0x5354554Eu;
      if (crc != read32(span + at + 4)) return false;
      fingerprint_checked = true;
    }
    if (!after_integrity || attribute == attribute_type::fingerprint) {
      const u32 copied_at = static_cast<u32>(area.size());
      area.append(span + at, static_cast<i32>(next - at));
      if (attribute == attribute_type::message_integrity && !after_integrity) {
        after_integrity = true;
        integrity_start = copied_at;
        integrity_end = static_cast<u32>(area.size());
      }
    }
    at = next;
  }
  out.type_class = decode_class(type);
  out.method = decode_method(type);
  for (i32 i = 0; i < 16; ++i) out.cookie_and_id[i] = bytes[4 + i];
  out.attributes = std::move(area);
  integrity_input.assign(array_const_ref<u8>(bytes, static_cast<i32>(20 + integrity_start)));
  write16(integrity_input.data() + 2, integrity_end);
  return true;
}

namespace {
constexpr u32 fingerprint_xor = 0x5354554Eu;
using hmac_sha1 = hash::hmac<hash::sha1::computer_optimized>;
}  // namespace

void encode(const message& value, array<u8>& out, hmac_sha1* key, bool add_fingerprint) {
  const i32 start = out.size();
  const u32 area = static_cast<u32>(value.attributes.size());
  out.append_uint16_be(encode_type(value.type_class, value.method));
  // RFC 5389 section 15.4: the HMAC is computed with the length counting
  // MESSAGE-INTEGRITY but not FINGERPRINT.
  out.append_uint16_be(static_cast<u16>(area + (key != nullptr ? 24 : 0)));
  out.append(value.cookie_and_id, 16);
  out.append(value.attributes.ref());
  if (key != nullptr) {
    auto mac = key->put(array_const_ref<u8>(out.data() + start, out.size() - start)).finish();
    out.append_uint16_be(attribute_type::message_integrity);
    out.append_uint16_be(20);
    out.append(mac.bytes, 20);
  }
  write16(out.data() + start + 2, area + (key != nullptr ? 24 : 0) + (add_fingerprint ? 8 : 0));
  if (add_fingerprint) {
    // Section 15.5: CRC-32 of the message up to the attribute, with the
    // length already counting it, XOR 0x5354554E.
    const u32 crc = hash::crc32::of(array_const_ref<u8>(out.data() + start, out.size() - start)) ^ fingerprint_xor;
    out.append_uint16_be(attribute_type::fingerprint);
    out.append_uint16_be(4);
    u8 bytes[4];
    write32(bytes, crc);
    out.append(bytes, 4);
  }
}

void write_message(const message& value, array<u8>& out, bool add_fingerprint) {
  encode(value, out, nullptr, add_fingerprint);
}

namespace {

array_const_ref<u8> bytes_of(string_const_ref text) noexcept {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size());
}

// MD5(username ":" realm ":" password) after SASLprep of username and
// password; false when the profile refuses either.
bool long_term_key(u8 (&key)[16], string_const_ref realm, string_const_ref username, string_const_ref password) {
  string prepared_user;
  string prepared_password;
  if (!saslprep(username, prepared_user) || !saslprep(password, prepared_password)) return false;
  hash::md5::computer_optimized md5;
  md5.put(bytes_of(prepared_user)).put(bytes_of(":")).put(bytes_of(realm)).put(bytes_of(":"));
  md5.put(bytes_of(prepared_password));
  auto digest = md5.finish();
  for (i32 i = 0; i < 16; ++i) key[i] = digest.bytes[i];
  return true;
}

bool integrity_matches(hmac_sha1& key, array_const_ref<u8> integrity_input, const u8 (&received)[20]) {
  auto mac = key.put(integrity_input).finish();
  return constant_time::declassified(
      constant_time::equal(array_const_ref<u8>(mac.bytes, 20), array_const_ref<u8>(received, 20)));
}

}  // namespace

void write_message_short_term(const message& value, array<u8>& out, string_const_ref password, bool add_fingerprint) {
  hmac_sha1 key(bytes_of(password));
  encode(value, out, &key, add_fingerprint);
}

bool write_message_long_term(const message& value, array<u8>& out, string_const_ref realm, string_const_ref username,
                             string_const_ref password, bool add_fingerprint) {
  u8 digest[16];
  if (!long_term_key(digest, realm, username, password)) return false;
  hmac_sha1 key(array_const_ref<u8>(digest, 16));
  hidden::wipe(digest, sizeof digest);
  encode(value, out, &key, add_fingerprint);
  return true;
}

bool get_message_integrity(array_const_ref<u8> area, u8 (&out)[20]) noexcept {
  const attribute_ref at = find_attribute(area, attribute_type::message_integrity);
  if (at.length != 20 || at.offset + 24 > static_cast<u32>(area.size())) return false;
  for (u32 i = 0; i < 20; ++i) out[i] = area[static_cast<i32>(at.offset + 4 + i)];
  return true;
}

integrity_result check_short_term_integrity(const message& value, array_const_ref<u8> integrity_input,
                                            string_const_ref password) {
  u8 received[20];
  if (!get_message_integrity(value.attributes.ref(), received)) return integrity_result::missing;
  hmac_sha1 key(bytes_of(password));
  return integrity_matches(key, integrity_input, received) ? integrity_result::short_term
                                                           : integrity_result::mismatch;
}

integrity_result check_integrity(const message& value, array_const_ref<u8> integrity_input, string_const_ref realm,
                                 string_const_ref username, string_const_ref password) {
  const integrity_result short_term = check_short_term_integrity(value, integrity_input, password);
  if (short_term != integrity_result::mismatch) return short_term;
  u8 received[20];
  (void)get_message_integrity(value.attributes.ref(), received);
  u8 digest[16];
  if (!long_term_key(digest, realm, username, password)) return integrity_result::mismatch;
  hmac_sha1 key(array_const_ref<u8>(digest, 16));
  hidden::wipe(digest, sizeof digest);
  return integrity_matches(key, integrity_input, received) ? integrity_result::long_term
                                                           : integrity_result::mismatch;
}

void new_transaction_id(message& value) {
  write32(value.cookie_and_id, magic_cookie);
  random::fill(array_ref<u8>(value.cookie_and_id + 4, 12));
}

string to_string(const message& value) {
  string out;
  switch (value.type_class) {
    case message_class::request: out.append("Request"); break;
    case message_class::indication: out.append("Indication"); break;
    case message_class::success: out.append("Success"); break;
    case message_class::error: out.append("Error"); break;
    default: append_number(out.append("<Invalid Value> "), static_cast<u32>(value.type_class)); break;
  }
  out.append(' ', 1);
  if (const char* name = method_name(value.method)) {
    out.append(string_const_ref(name));
  } else {
    append_number(out.append("<Uninterpreted Value> "), value.method);
  }
  out.append("; Id: ");
  if (value.cookie() == magic_cookie) {
    append_hex(out, value.transaction_id(), 12);
  } else {
    append_hex(out, value.cookie_and_id, 16);
  }
  out.append(" {");
  const array_const_ref<u8> area = value.attributes.ref();
  const u32 size = static_cast<u32>(area.size());
  u32 at = 0;
  bool first = true;
  while (at + 4 <= size) {
    const u16 type = read16(area.data() + at);
    u32 length = read16(area.data() + at + 2);
    if (at + 4 + length > size) length = size - at - 4;
    if (!first) out.append("; ");
    first = false;
    append_attribute_text(out, value, type, at + 4, length);
    at += 4 + ((length + 3) & ~3u);
  }
  out.append('}', 1);
  return out;
}

}  // namespace orv::network::stun
