/*
 * Converts key exchange parameters, signatures and certificate requests between structs and their
 * wire bytes. Writers append to the caller's array and return it; they report no error and skip a
 * field whose length is out of range, so valid input is the caller's duty. On the reading side a
 * field parser consumes a wire::reader front to back and returns false at the first bad field,
 * while the public function supplies its starting value. Where the layout depends on the protocol
 * version, that version comes in through the struct, because these bytes don't carry it.
 */
#include "orv_tls_handshake_codec.h"

#include <utility>

#include "orv_tls_wire.h"

namespace orv::protocol::tls::handshake_codec {

namespace {

// Byte strings with a one-byte length of 1..255 and with a two-byte length
// of 1..65535; out-of-range strings are left out.
void put_opaque8(const array<u8>& bytes, array<u8>& out) {
  // An empty string adds nothing, not even a zero length byte; three bytes add four.
  if (bytes.size() >= 1 && bytes.size() <= 255) wire::append_vector8(out, bytes);
}

void put_opaque16(const array<u8>& bytes, array<u8>& out) {
  if (bytes.size() >= 1 && bytes.size() <= 65535) wire::append_vector16(out, bytes);
}

// The field readers below take their value from the front of the reader;
// the public readers run them through wire::read_value.
bool read_opaque8(wire::reader& reader, array<u8>& out) {
  array_const_ref<u8> bytes;
  // The lower bound of 1 makes a zero length a failure, in step with put_opaque8, which never
  // writes one.
  if (!reader.read_vector8(1, 255, bytes)) return false;
  out = array<u8>(bytes);
  return true;
}

bool read_opaque16(wire::reader& reader, array<u8>& out) {
  array_const_ref<u8> bytes;
  if (!reader.read_vector16(1, 65535, bytes)) return false;
  out = array<u8>(bytes);
  return true;
}

bool take_ec_parameters(wire::reader& reader, ec_parameters& out) {
  if (!reader.read_u8(out.curve_type)) return false;
  switch (out.curve_type) {
    case ec_parameters::named_curve_type: {
      u16 number = 0;
      if (!reader.read_u16(number)) return false;
      // Any 16-bit number parses, so whether the curve is acceptable is for the caller to decide.
      // A named curve ends here; the explicit forms go on to the shared fields after the switch.
      out.named_curve = static_cast<named_curve>(number);
      return true;
    }
    case ec_parameters::explicit_prime:
      if (!read_opaque8(reader, out.prime_p)) return false;
      break;
    case ec_parameters::explicit_char2:
      if (!reader.read_u16(out.m) || !reader.read_u8(out.basis)) return false;
      // The basis decides how many exponents follow: k1 alone for a trinomial, k1 to k3 for a
      // pentanomial. With any other value the rest of the layout is unknown, so reading stops.
      if (out.basis != ec_parameters::trinomial && out.basis != ec_parameters::pentanomial) return false;
      if (!read_opaque8(reader, out.k1)) return false;
      if (out.basis == ec_parameters::pentanomial && (!read_opaque8(reader, out.k2) || !read_opaque8(reader, out.k3)))
        return false;
      break;
    default:
      return false;
  }
  return read_opaque8(reader, out.a) && read_opaque8(reader, out.b) && read_opaque8(reader, out.base_point) &&
         read_opaque8(reader, out.order) && read_opaque8(reader, out.cofactor);
}

bool take_digitally_signed(wire::reader& reader, signature& out) {
  // Before TLS 1.2 no algorithm pair is on the wire, and out.algorithm keeps its starting value. A
  // 256-byte signature thus takes 260 bytes in TLS 1.2 and 258 earlier.
  if (out.version >= tls_1_2 && (!reader.read_u8(out.algorithm.hash) || !reader.read_u8(out.algorithm.signature)))
    return false;
  array_const_ref<u8> bytes;
  // Unlike the opaque fields, a signature of zero length parses; judging it is left to the
  // signature check.
  if (!reader.read_vector16(0, 65535, bytes)) return false;
  out.bytes = array<u8>(bytes);
  return true;
}

bool take_server_dh_params(wire::reader& reader, server_dh_params& out) {
  return read_opaque16(reader, out.dh_p) && read_opaque16(reader, out.dh_g) && read_opaque16(reader, out.dh_Ys);
}

bool take_server_ecdh_params(wire::reader& reader, server_ecdh_params& out) {
  return take_ec_parameters(reader, out.parameters) && read_opaque8(reader, out.public_point);
}

bool take_certificate_request(wire::reader& reader, certificate_request& out) {
  array_const_ref<u8> types;
  if (!reader.read_vector8(1, 255, types)) return false;
  out.certificate_types = array<u8>(types);
  if (out.version >= tls_1_2) {
    array_const_ref<u8> pairs;
    // The even-length test protects the loop, which reads pairs[i + 1]: six bytes give three
    // pairs, five are refused before the loop starts.
    if (!reader.read_vector16(2, 65534, pairs) || pairs.size() % 2 != 0) return false;
    for (i32 i = 0; i < pairs.size(); i += 2) out.signature_algorithms.push_back({pairs[i], pairs[i + 1]});
  }
  array_const_ref<u8> names;
  if (!reader.read_vector16(0, 65535, names)) return false;
  // A second reader confines the names to the list's own bytes, so a name's length can't reach
  // beyond it. An empty list is valid, and the loop ends because each name takes at least three
  // bytes.
  wire::reader entries(names);
  while (!entries.at_end()) {
    array<u8> name;
    if (!read_opaque16(entries, name)) return false;
    out.certificate_authorities.push_back(std::move(name));
  }
  return true;
}

// A client public value: an empty body (the implicit value), or a vector of
// at least one byte with a one- or two-byte length.
bool read_client_public(array_const_ref<u8> body, i32 length_bytes, array<u8>& out, array_const_ref<u8>& rest) {
  return wire::read_value(body, array<u8>(), out, &rest, [&](wire::reader& reader, array<u8>& value) {
    // Only a wholly empty body means the implicit value; a body that holds just a zero length
    // fails the lower bound of 1 below.
    if (body.empty()) return true;
    array_const_ref<u8> bytes;
    const bool read = length_bytes == 1 ? reader.read_vector8(1, 255, bytes) : reader.read_vector16(1, 65535, bytes);
    value = array<u8>(bytes);
    return read;
  });
}

// A signature value that starts from the caller's version and pair.
signature fresh_signature(const signature& caller) {
  // The old signature bytes are left behind, so they can't mix with the new parse.
  signature value;
  value.version = caller.version;
  value.algorithm = caller.algorithm;
  return value;
}

}  // namespace

array<u8>& write_server_dh_params(const server_dh_params& params, array<u8>& out) {
  put_opaque16(params.dh_p, out);
  put_opaque16(params.dh_g, out);
  put_opaque16(params.dh_Ys, out);
  return out;
}

bool read_server_dh_params(array_const_ref<u8> body, server_dh_params& out, array_const_ref<u8>& rest) {
  // In a signed ServerKeyExchange the signature follows the parameters, so rest is what
  // read_digitally_signed takes next.
  return wire::read_value(body, server_dh_params(), out, &rest, take_server_dh_params);
}

array<u8>& write_ec_parameters(const ec_parameters& params, array<u8>& out) {
  wire::append_u8(out, params.curve_type);
  switch (params.curve_type) {
    case ec_parameters::named_curve_type:
      // A named curve is three bytes in all: curve 23 gives the type byte, then 00 17.
      wire::append_u16(out, static_cast<u16>(params.named_curve));
      return out;
    case ec_parameters::explicit_prime:
      put_opaque8(params.prime_p, out);
      break;
    case ec_parameters::explicit_char2:
      wire::append_u16(out, params.m);
      wire::append_u8(out, params.basis);
      put_opaque8(params.k1, out);
      if (params.basis == ec_parameters::pentanomial) {
        put_opaque8(params.k2, out);
        put_opaque8(params.k3, out);
      }
      break;
    default:
      return out;
  }
  put_opaque8(params.a, out);
  put_opaque8(params.b, out);
  put_opaque8(params.base_point, out);
  put_opaque8(params.order, out);
  put_opaque8(params.cofactor, out);
  return out;
}

bool read_ec_parameters(array_const_ref<u8> body, ec_parameters& out, array_const_ref<u8>& rest) {
  return wire::read_value(body, ec_parameters(), out, &rest, take_ec_parameters);
}

array<u8>& write_server_ecdh_params(const server_ecdh_params& params, array<u8>& out) {
  write_ec_parameters(params.parameters, out);
  put_opaque8(params.public_point, out);
  return out;
}

bool read_server_ecdh_params(array_const_ref<u8> body, server_ecdh_params& out, array_const_ref<u8>& rest) {
  return wire::read_value(body, server_ecdh_params(), out, &rest, take_server_ecdh_params);
}

array<u8>& write_digitally_signed(const signature& value, array<u8>& out) {
  if (value.version >= tls_1_2) {
    wire::append_u8(out, value.algorithm.hash);
    wire::append_u8(out, value.algorithm.signature);
  }
  if (value.bytes.size() <= 65535) wire::append_vector16(out, value.bytes);
  return out;
}

// Set in_out.version before the call: it decides whether an algorithm pair is expected.
bool read_digitally_signed(array_const_ref<u8> body, signature& in_out, array_const_ref<u8>& rest) {
  return wire::read_value(body, fresh_signature(in_out), in_out, &rest, take_digitally_signed);
}

bool read_certificate_verify(array_const_ref<u8> body, signature& in_out) {
  return wire::read_value(body, fresh_signature(in_out), in_out, nullptr, take_digitally_signed);
}

array<u8>& write_certificate_request(const certificate_request& request, array<u8>& out) {
  put_opaque8(request.certificate_types, out);
  const i32 pairs = request.signature_algorithms.size();
  // 32767 pairs make 65534 bytes, the largest even length that fits the two-byte prefix.
  if (request.version >= tls_1_2 && pairs >= 1 && pairs <= 32767) {
    wire::append_u16(out, static_cast<u16>(2 * pairs));
    for (const signature_and_hash_algorithm pair : request.signature_algorithms) {
      wire::append_u8(out, pair.hash);
      wire::append_u8(out, pair.signature);
    }
  }
  i64 total = 0;
  for (const array<u8>& name : request.certificate_authorities) {
    // The range test must match the one in put_opaque16, or the length would disagree with the
    // names written. Names of 10, 0 and 20 bytes give 12 + 22 = 34, the empty one being skipped in
    // both places.
    if (name.size() >= 1 && name.size() <= 65535) total += 2 + name.size();
  }
  if (total > 65535) return out;
  wire::append_u16(out, static_cast<u16>(total));
  for (const array<u8>& name : request.certificate_authorities) put_opaque16(name, out);
  return out;
}

bool read_certificate_request(array_const_ref<u8> body, certificate_request& in_out) {
  certificate_request fresh;
  // Only the version carries over. The parser appends to its lists, so starting from in_out would
  // keep the entries of an earlier request.
  fresh.version = in_out.version;
  return wire::read_value(body, std::move(fresh), in_out, nullptr, take_certificate_request);
}

array<u8>& write_client_dh_public(array_const_ref<u8> public_value, array<u8>& out) {
  // An empty value writes nothing, which read_client_dh_public reads back as the implicit value.
  if (public_value.size() >= 1 && public_value.size() <= 65535) wire::append_vector16(out, public_value);
  return out;
}

array<u8>& write_client_ec_public(array_const_ref<u8> point, array<u8>& out) {
  // The one-byte length suits curve points: an uncompressed P-256 point of 65 bytes becomes 66.
  if (point.size() >= 1 && point.size() <= 255) wire::append_vector8(out, point);
  return out;
}

bool read_client_dh_public(array_const_ref<u8> body, array<u8>& public_value, array_const_ref<u8>& rest) {
  return read_client_public(body, 2, public_value, rest);
}

bool read_client_ec_public(array_const_ref<u8> body, array<u8>& point, array_const_ref<u8>& rest) {
  return read_client_public(body, 1, point, rest);
}

}  // namespace orv::protocol::tls::handshake_codec
