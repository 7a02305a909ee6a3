// orv_tls_hello.h: the bodies of ClientHello, ServerHello (RFC 5246 section
// 7.4.1) and the DTLS HelloVerifyRequest (RFC 6347 section 4.2.1) as
// structures, and back; and the version field of hellos and record headers.
// The codec sees the message body only: the handshake header (type, length,
// DTLS fragment fields) belongs to the handshake transports.
//
// Versions in the structures are always TLS numbers (orv_tls_protocol.h);
// in datagram mode the version field codec writes TLS 1.1 as DTLS 1.0
// (254,255) and TLS 1.2 as DTLS 1.2 (254,253), and reads them back.
//
// Readers take untrusted bytes and need the whole body: a field that is
// short, longer than its range or followed by stray bytes fails the whole
// read, which leaves its output as it was (the caller answers decode_error).
// A body that was read re-encodes to the same bytes, with these exceptions,
// where the codec keeps the meaning but not the form: an empty extension
// block (length 0) is written as no block; a raw extension of type 65535 is
// not written (orv_tls_hello_extensions.h); in datagram mode a version sent
// as a TLS number (3,2) or (3,3) is written back as its DTLS number.
// Writers never fail: a field whose length lies outside its range is left
// out, so callers keep values in range (session id at most 32 bytes, cookie
// at most 255, 1..32767 suites, 1..255 compression methods).
// Thread: values and pure functions; thread-compatible.
// Errors: readers say false; writers throw only as `orv::array` growth does.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_tls_hello_extensions.h"
#include "orv_tls_protocol.h"
#include "orv_tls_security_parameters.h"
#include "orv_types.h"

namespace orv::protocol::tls::hello {

struct session_id {
  u32 length = 0;  // 0..32
  u8 bytes[32] = {};

  array_const_ref<u8> ref() const noexcept { return array_const_ref<u8>(bytes, static_cast<i32>(length)); }
};

struct client_hello {
  client::mode mode = client::mode::stream;  // set by the caller before reading
  protocol_version client_version;
  hello_random random;
  hello::session_id session_id;
  array<u8> cookie;  // datagram mode only
  array<cipher_suite> cipher_suites;
  array<u8> compression_methods;
  hello::extensions extensions;
};

struct server_hello {
  client::mode mode = client::mode::stream;  // set by the caller before reading
  protocol_version server_version;
  hello_random random;
  hello::session_id session_id;
  tls::cipher_suite cipher_suite;
  u8 compression_method = 0;
  hello::extensions extensions;
};

struct hello_verify_request {
  protocol_version server_version;  // as received: no DTLS conversion
  array<u8> cookie;
};

// The two version bytes for the mode.
array<u8>& write_version(protocol_version version, client::mode mode, array<u8>& out);
// The same into the first two bytes of `out` (at least two bytes long);
// returns the bytes behind them.
array_ref<u8> write_version(protocol_version version, client::mode mode, array_ref<u8> out) noexcept;
// Two version bytes from the front of `in`, the DTLS numbers converted in
// datagram mode; `rest` receives what follows. False when fewer than two
// bytes are there (outputs untouched).
[[nodiscard]] bool read_version(protocol_version& out, client::mode mode, array_const_ref<u8> in,
                                array_const_ref<u8>& rest) noexcept;

array<u8>& write_client_hello(const client_hello& hello, array<u8>& out);
array<u8>& write_server_hello(const server_hello& hello, array<u8>& out);
array<u8>& write_hello_verify_request(const hello_verify_request& request, array<u8>& out);

// `in_out.mode` says how to read; everything else is replaced on success.
[[nodiscard]] bool read_client_hello(array_const_ref<u8> body, client_hello& in_out);
[[nodiscard]] bool read_server_hello(array_const_ref<u8> body, server_hello& in_out);
[[nodiscard]] bool read_hello_verify_request(array_const_ref<u8> body, hello_verify_request& out);

// Whether the client asks for secure renegotiation (RFC 5746 section 3.6):
// its suites hold TLS_EMPTY_RENEGOTIATION_INFO_SCSV or its extensions
// renegotiation_info.
[[nodiscard]] bool offers_secure_renegotiation(const client_hello& hello) noexcept;

}  // namespace orv::protocol::tls::hello
