#include "orv_uuid.h"

#include "orv_random_platform.h"
#include "orv_random_uniform.h"
#include "orv_word_access.h"

namespace orv {
namespace {

using hidden::load_be16;
using hidden::load_be32;
using hidden::store_be32;

// Sixteen random bytes in RFC 4122 order become a version 4 UUID
// (section 4.4: version 0100, variant 10).
uuid version4_from_bytes(u8 (&bytes)[16]) {
  bytes[6] = static_cast<u8>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);
  uuid id;
  id.time_low = load_be32(bytes);
  id.time_mid = load_be16(bytes + 4);
  id.time_hi_and_version = load_be16(bytes + 6);
  for (i32 i = 0; i < 8; ++i) id.clock_seq_and_node[i] = bytes[8 + i];
  return id;
}

string& append(string& out, const uuid& value, const char (&digits)[17]) {
  char text[36];
  i32 at = 0;
  auto put = [&](u64 number, i32 count) {
    for (i32 i = count; i-- > 0;) text[at++] = digits[(number >> (4 * i)) & 15];
  };
  put(value.time_low, 8);
  text[at++] = '-';
  put(value.time_mid, 4);
  text[at++] = '-';
  put(value.time_hi_and_version, 4);
  text[at++] = '-';
  put(orv::hidden::load_be16(value.clock_seq_and_node), 4);
  text[at++] = '-';
  for (i32 i = 2; i < 8; ++i) put(value.clock_seq_and_node[i], 2);
  return out.append(string_const_ref(text, 36));
}

}  // namespace

uuid uuid::generate() {
  random::uniform::generator random;
  u8 bytes[16];
  for (i32 i = 0; i < 4; ++i) store_be32(bytes + 4 * i, random.next(0xFFFFFFFFu));
  return version4_from_bytes(bytes);
}

uuid uuid::create() {
  u8 bytes[16] = {};
  random::system_source::fill(array_ref<u8>(bytes, 16));
  return version4_from_bytes(bytes);
}

string& uuid::append_text(string& out, const uuid& value) {
  return append(out, value, "0123456789abcdef");
}

string& uuid::append_text_upper(string& out, const uuid& value) {
  return append(out, value, "0123456789ABCDEF");
}

}  // namespace orv
