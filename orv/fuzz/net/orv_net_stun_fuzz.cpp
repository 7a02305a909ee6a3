// Fuzz target: the STUN datagram parser (stun::parse_message) and the
// message text.
// Properties:
// - a parsed message writes back (without FINGERPRINT) to bytes that parse
//   to the same class, method, cookie, id and attribute area;
// - every attribute found by type lies inside the area;
// - is_message never accepts what parse_message would reject for size;
// - the integrity checks run over any parsed message; the message signed
//   again (short-term key, FINGERPRINT) parses, and checks with that key only.
#include <cstdint>
#include <cstring>

#include "orv_fuzz_check.h"
#include "orv_net_stun.h"

using namespace orv;
using namespace orv::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const i32 length = static_cast<i32>(size);
  stun::message parsed;
  array<u8> integrity;
  const bool ok = stun::parse_message(parsed, integrity, data, length);
  if (stun::is_message(data, length)) ORV_FUZZ_CHECK(length >= 20);
  if (!ok) return 0;
  ORV_FUZZ_CHECK(integrity.size() >= 20);
  (void)stun::to_string(parsed);
  for (u16 type : {stun::attribute_type::xor_mapped_address, stun::attribute_type::software,
                   stun::attribute_type::fingerprint, stun::attribute_type::error_code}) {
    const stun::attribute_ref at = stun::find_attribute(parsed.attributes.ref(), type);
    ORV_FUZZ_CHECK(at.offset <= static_cast<u32>(parsed.attributes.size()));
    address value;
    (void)stun::parse_address_attribute(value, parsed.attributes.ref(), at.offset + 4, at.length);
    stun::error_info error;
    (void)stun::get_error_info(error, parsed.attributes.ref(), at.offset + 4, at.length);
  }
  (void)stun::check_integrity(parsed, integrity.ref(), "realm", "user", "password");
  // What precedes MESSAGE-INTEGRITY (or FINGERPRINT): the record the writers
  // take.
  stun::message unsigned_record = parsed;
  for (u16 type : {stun::attribute_type::message_integrity, stun::attribute_type::fingerprint}) {
    const stun::attribute_ref at = stun::find_attribute(unsigned_record.attributes.ref(), type);
    unsigned_record.attributes.erase(static_cast<i32>(at.offset),
                                     unsigned_record.attributes.size() - static_cast<i32>(at.offset));
  }
  if (unsigned_record.attributes.size() > 65000) return 0;
  array<u8> written;
  stun::write_message(unsigned_record, written, false);
  stun::message again;
  array<u8> integrity_again;
  ORV_FUZZ_CHECK(stun::parse_message(again, integrity_again, written.data(), written.size()));
  ORV_FUZZ_CHECK(again.type_class == parsed.type_class && again.method == parsed.method);
  ORV_FUZZ_CHECK(std::memcmp(again.cookie_and_id, parsed.cookie_and_id, 16) == 0);
  ORV_FUZZ_CHECK(again.attributes.size() == unsigned_record.attributes.size());
  ORV_FUZZ_CHECK(unsigned_record.attributes.empty() ||
                 std::memcmp(again.attributes.data(), unsigned_record.attributes.data(),
                             static_cast<size_t>(unsigned_record.attributes.size())) == 0);

  array<u8> signed_wire;
  stun::write_message_short_term(unsigned_record, signed_wire, "key", true);
  ORV_FUZZ_CHECK(stun::parse_message(again, integrity_again, signed_wire.data(), signed_wire.size()));
  ORV_FUZZ_CHECK(stun::check_short_term_integrity(again, integrity_again.ref(), "key") ==
                 stun::integrity_result::short_term);
  ORV_FUZZ_CHECK(stun::check_short_term_integrity(again, integrity_again.ref(), "kez") ==
                 stun::integrity_result::mismatch);
  return 0;
}
