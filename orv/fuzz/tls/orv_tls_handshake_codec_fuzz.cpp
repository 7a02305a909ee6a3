// Fuzz target of the key-exchange codec: ServerDHParams, ECParameters,
// ServerECDHParams, digitally-signed, CertificateVerify, CertificateRequest
// and the client's DH and EC public values.
// The first byte chooses: bits 0-2 the reader, bit 3 the connection version
// (TLS 1.2 when set, else TLS 1.0); the rest is the body.
// Properties: a rejected body leaves the output as it was; the rest a reader
// returns is the tail of its input (the offset only moves forward); the
// value read writes back to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orv_tls_handshake_codec.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using namespace orv::protocol::tls::handshake_codec;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(array_const_ref<u8> a, array_const_ref<u8> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

// The part of `body` in front of `rest`, after checking that `rest` is its tail.
array_const_ref<u8> consumed(array_const_ref<u8> body, array_const_ref<u8> rest) {
  check(rest.size() <= body.size());
  check(rest.empty() || rest.data() + rest.size() == body.data() + body.size());
  return body.sub(0, body.size() - rest.size());
}

template <class Value, class Read, class Write, class Untouched>
void fuzz_with_rest(array_const_ref<u8> body, Value value, Read read, Write write, Untouched untouched) {
  array_const_ref<u8> rest;
  if (!read(body, value, rest)) {
    check(untouched(value));
    return;
  }
  array<u8> written;
  write(value, written);
  check(same(written, consumed(body, rest)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const array_const_ref<u8> body(data + 1, static_cast<i32>(size - 1));
  const protocol_version version = (data[0] & 8) != 0 ? tls_1_2 : tls_1_0;
  switch (data[0] & 7) {
    case 0: {
      server_dh_params params;
      params.dh_g = {77};
      fuzz_with_rest(
          body, std::move(params),
          [](array_const_ref<u8> in, server_dh_params& out, array_const_ref<u8>& rest) {
            return read_server_dh_params(in, out, rest);
          },
          [](const server_dh_params& value, array<u8>& out) { write_server_dh_params(value, out); },
          [](const server_dh_params& value) { return value.dh_g.size() == 1 && value.dh_p.empty(); });
      break;
    }
    case 1: {
      fuzz_with_rest(
          body, ec_parameters(),
          [](array_const_ref<u8> in, ec_parameters& out, array_const_ref<u8>& rest) {
            return read_ec_parameters(in, out, rest);
          },
          [](const ec_parameters& value, array<u8>& out) { write_ec_parameters(value, out); },
          [](const ec_parameters& value) { return value.curve_type == ec_parameters::none; });
      break;
    }
    case 2: {
      server_ecdh_params params;
      params.public_point = {77};
      fuzz_with_rest(
          body, std::move(params),
          [](array_const_ref<u8> in, server_ecdh_params& out, array_const_ref<u8>& rest) {
            return read_server_ecdh_params(in, out, rest);
          },
          [](const server_ecdh_params& value, array<u8>& out) { write_server_ecdh_params(value, out); },
          [](const server_ecdh_params& value) {
            return value.public_point.size() == 1 && value.parameters.curve_type == ec_parameters::none;
          });
      break;
    }
    case 3:
    case 4: {
      // digitally-signed with its rest, or CertificateVerify (the whole body).
      const bool whole = (data[0] & 7) == 4;
      signature value;
      value.version = version;
      value.bytes = {77};
      fuzz_with_rest(
          body, std::move(value),
          [whole](array_const_ref<u8> in, signature& out, array_const_ref<u8>& rest) {
            if (!whole) return read_digitally_signed(in, out, rest);
            rest = {};
            return read_certificate_verify(in, out);
          },
          [](const signature& signed_value, array<u8>& out) { write_digitally_signed(signed_value, out); },
          [version](const signature& signed_value) {
            return signed_value.version == version && signed_value.bytes.size() == 1;
          });
      break;
    }
    case 5: {
      certificate_request request;
      request.version = version;
      request.certificate_types = {77};
      fuzz_with_rest(
          body, std::move(request),
          [](array_const_ref<u8> in, certificate_request& out, array_const_ref<u8>& rest) {
            rest = {};
            return read_certificate_request(in, out);
          },
          [](const certificate_request& value, array<u8>& out) { write_certificate_request(value, out); },
          [version](const certificate_request& value) {
            return value.version == version && value.certificate_types.size() == 1;
          });
      break;
    }
    default: {
      const bool dh = (data[0] & 7) == 6;
      array<u8> value = {77};
      fuzz_with_rest(
          body, std::move(value),
          [dh](array_const_ref<u8> in, array<u8>& out, array_const_ref<u8>& rest) {
            return dh ? read_client_dh_public(in, out, rest) : read_client_ec_public(in, out, rest);
          },
          [dh](const array<u8>& public_value, array<u8>& out) {
            if (dh) {
              write_client_dh_public(public_value, out);
            } else {
              write_client_ec_public(public_value, out);
            }
          },
          [](const array<u8>& public_value) { return public_value.size() == 1 && public_value[0] == 77; });
      break;
    }
  }
  return 0;
}
