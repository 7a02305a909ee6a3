// orv_tls_handshake_message.h: the small readers and writers the handshake
// state machines share over whole handshake messages (type, 24-bit length,
// body; RFC 5246 section 7.4): the body of an expected message, the 24-bit
// integers, the certificate_list of a Certificate message (section 7.4.2)
// and the bit length of a big-endian number (key and group sizes).
// Thread: pure functions.
// Errors: readers say false and leave their output as it was.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_tls_flight.h"
#include "orv_tls_protocol.h"

namespace orv::protocol::tls::handshake_message {

inline constexpr u8 content_handshake = 22;

// The body of a handshake entry of the expected type whose 24-bit length
// fills the entry exactly.
inline bool body_of(const client::flight_record& entry, u8 type, array_const_ref<u8>& body) {
  const array_const_ref<u8> message = entry.fragment.ref();
  if (entry.content_type != content_handshake || message.size() < 4 || message[0] != type) return false;
  const i32 length = message[1] << 16 | message[2] << 8 | message[3];
  if (length != message.size() - 4) return false;
  body = message.sub(4);
  return true;
}

// Whether entry `index` of the flight is a handshake message of `type`.
inline bool is_message(const handshake::flight& received, i32 index, u8 type) {
  return index < received.size() && received[index].content_type == content_handshake &&
         !received[index].fragment.empty() && received[index].fragment[0] == type;
}

inline void append_u24(array<u8>& out, u32 value) {
  out.push_back(static_cast<u8>(value >> 16));
  out.push_back(static_cast<u8>(value >> 8));
  out.push_back(static_cast<u8>(value));
}

inline u32 read_u24(array_const_ref<u8> bytes) {
  return static_cast<u32>(bytes[0] << 16 | bytes[1] << 8 | bytes[2]);
}

// certificate_list: a 24-bit length filling the body, then certificates of
// 1 byte or more, each with a 24-bit length.
inline bool read_certificate_list(array_const_ref<u8> body, array<array<u8>>& out) {
  if (body.size() < 3 || static_cast<i32>(read_u24(body)) != body.size() - 3) return false;
  array_const_ref<u8> rest = body.sub(3);
  array<array<u8>> chain;
  while (!rest.empty()) {
    if (rest.size() < 3) return false;
    const i32 length = static_cast<i32>(read_u24(rest));
    if (length == 0 || length > rest.size() - 3) return false;
    array<u8> certificate;
    certificate.append(rest.sub(3, length));
    chain.push_back(std::move(certificate));
    rest = rest.sub(3 + length);
  }
  out = std::move(chain);
  return true;
}

// The bit length of a big-endian unsigned number (leading zero bytes
// allowed).
inline u32 significant_bits(array_const_ref<u8> number) {
  i32 first = 0;
  while (first < number.size() && number[first] == 0) ++first;
  if (first == number.size()) return 0;
  u32 bits = static_cast<u32>(number.size() - first - 1) * 8;
  for (u8 top = number[first]; top != 0; top = static_cast<u8>(top >> 1)) ++bits;
  return bits;
}

}  // namespace orv::protocol::tls::handshake_message
