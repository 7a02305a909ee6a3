#include "orv_tls_hello.h"

#include <cstring>
#include <utility>

#include "orv_tls_wire.h"

namespace orv::protocol::tls::hello {

namespace {

protocol_version wire_version(protocol_version version, client::mode mode) noexcept {
  if (mode != client::mode::datagram) return version;
  if (version == tls_1_1) return dtls_1_0;
  if (version == tls_1_2) return dtls_1_2;
  return version;
}

bool read_session_id(wire::reader& reader, session_id& out) noexcept {
  array_const_ref<u8> bytes;
  if (!reader.read_vector8(0, 32, bytes)) return false;
  out.length = static_cast<u32>(bytes.size());
  if (!bytes.empty()) std::memcpy(out.bytes, bytes.data(), static_cast<std::size_t>(bytes.size()));
  return true;
}

bool read_random(wire::reader& reader, hello_random& out) noexcept {
  array_const_ref<u8> bytes;
  if (!reader.read_bytes(32, bytes)) return false;
  std::memcpy(out.bytes, bytes.data(), 32);
  return true;
}

// The fields both hellos open with: version, random, session id.
bool read_opening(wire::reader& reader, client::mode mode, protocol_version& version, hello_random& random,
                  session_id& id) noexcept {
  array_const_ref<u8> rest;
  if (!read_version(version, mode, reader.rest(), rest)) return false;
  reader = wire::reader(rest);
  return read_random(reader, random) && read_session_id(reader, id);
}

void put_opening(protocol_version version, client::mode mode, const hello_random& random, const session_id& id,
                 array<u8>& out) {
  write_version(version, mode, out);
  out.append(random.ref());
  if (id.length <= 32) wire::append_vector8(out, id.ref());
}

}  // namespace

array<u8>& write_version(protocol_version version, client::mode mode, array<u8>& out) {
  const protocol_version on_wire = wire_version(version, mode);
  const u8 bytes[2] = {on_wire.major, on_wire.minor};
  out.append(bytes, 2);
  return out;
}

array_ref<u8> write_version(protocol_version version, client::mode mode, array_ref<u8> out) noexcept {
  ORV_ASSERT(out.size() >= 2);
  const protocol_version on_wire = wire_version(version, mode);
  out[0] = on_wire.major;
  out[1] = on_wire.minor;
  return out.sub(2);
}

bool read_version(protocol_version& out, client::mode mode, array_const_ref<u8> in,
                  array_const_ref<u8>& rest) noexcept {
  if (in.size() < 2) return false;
  protocol_version version{in[0], in[1]};
  if (mode == client::mode::datagram) {
    if (version == dtls_1_0) version = tls_1_1;
    if (version == dtls_1_2) version = tls_1_2;
  }
  out = version;
  rest = in.sub(2);
  return true;
}

array<u8>& write_client_hello(const client_hello& hello, array<u8>& out) {
  put_opening(hello.client_version, hello.mode, hello.random, hello.session_id, out);
  if (hello.mode == client::mode::datagram && hello.cookie.size() <= 255) wire::append_vector8(out, hello.cookie);
  const i32 suites = hello.cipher_suites.size();
  if (suites >= 1 && suites <= 32767) {
    wire::append_u16(out, static_cast<u16>(2 * suites));
    for (const cipher_suite suite : hello.cipher_suites) {
      wire::append_u8(out, suite.high);
      wire::append_u8(out, suite.low);
    }
  }
  const i32 methods = hello.compression_methods.size();
  if (methods >= 1 && methods <= 255) wire::append_vector8(out, hello.compression_methods);
  return write_extensions(hello.extensions, out);
}

array<u8>& write_server_hello(const server_hello& hello, array<u8>& out) {
  put_opening(hello.server_version, hello.mode, hello.random, hello.session_id, out);
  wire::append_u8(out, hello.cipher_suite.high);
  wire::append_u8(out, hello.cipher_suite.low);
  wire::append_u8(out, hello.compression_method);
  return write_extensions(hello.extensions, out);
}

array<u8>& write_hello_verify_request(const hello_verify_request& request, array<u8>& out) {
  wire::append_u8(out, request.server_version.major);
  wire::append_u8(out, request.server_version.minor);
  if (request.cookie.size() <= 255) wire::append_vector8(out, request.cookie);
  return out;
}

bool read_client_hello(array_const_ref<u8> body, client_hello& in_out) {
  client_hello fresh;
  fresh.mode = in_out.mode;
  return wire::read_value(body, std::move(fresh), in_out, nullptr, [](wire::reader& reader, client_hello& hello) {
    if (!read_opening(reader, hello.mode, hello.client_version, hello.random, hello.session_id)) return false;
    if (hello.mode == client::mode::datagram) {
      array_const_ref<u8> cookie;
      if (!reader.read_vector8(0, 255, cookie)) return false;
      hello.cookie = array<u8>(cookie);
    }
    array_const_ref<u8> suites;
    if (!reader.read_vector16(2, 65534, suites) || suites.size() % 2 != 0) return false;
    hello.cipher_suites.reserve(suites.size() / 2);
    for (i32 i = 0; i < suites.size(); i += 2) hello.cipher_suites.push_back({suites[i], suites[i + 1]});
    array_const_ref<u8> methods;
    if (!reader.read_vector8(1, 255, methods)) return false;
    hello.compression_methods = array<u8>(methods);
    return read_extensions(reader.take_rest(), hello.extensions);
  });
}

bool read_server_hello(array_const_ref<u8> body, server_hello& in_out) {
  server_hello fresh;
  fresh.mode = in_out.mode;
  return wire::read_value(body, std::move(fresh), in_out, nullptr, [](wire::reader& reader, server_hello& hello) {
    return read_opening(reader, hello.mode, hello.server_version, hello.random, hello.session_id) &&
           reader.read_u8(hello.cipher_suite.high) && reader.read_u8(hello.cipher_suite.low) &&
           reader.read_u8(hello.compression_method) && read_extensions(reader.take_rest(), hello.extensions);
  });
}

bool read_hello_verify_request(array_const_ref<u8> body, hello_verify_request& out) {
  return wire::read_value(body, hello_verify_request(), out, nullptr,
                          [](wire::reader& reader, hello_verify_request& request) {
                            array_const_ref<u8> cookie;
                            if (!reader.read_u8(request.server_version.major) ||
                                !reader.read_u8(request.server_version.minor) || !reader.read_vector8(0, 255, cookie))
                              return false;
                            request.cookie = array<u8>(cookie);
                            return true;
                          });
}

bool offers_secure_renegotiation(const client_hello& hello) noexcept {
  if (hello.extensions.renegotiation.present) return true;
  for (const cipher_suite suite : hello.cipher_suites) {
    if (suite == empty_renegotiation_info_scsv) return true;
  }
  return false;
}

}  // namespace orv::protocol::tls::hello
