// Fuzz target of the hello codec: ClientHello, ServerHello,
// HelloVerifyRequest and a bare extension block, in stream and datagram mode.
// The first byte chooses: bits 0-1 the reader (client hello, server hello,
// hello verify request, extension block), bit 2 datagram mode; the rest is
// the body.
// Properties: a rejected body leaves the output as it was; an accepted one
// writes back to the same bytes, apart from the forms the codec documents as
// not kept (an empty extension block, a raw extension of the skip type, a
// TLS version number in datagram mode); and what was written reads back and
// writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orv_tls_hello.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using namespace orv::protocol::tls::hello;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(array_const_ref<u8> a, array_const_ref<u8> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

bool has_skipped_extension(const extensions& block) {
  for (const raw_extension& extension : block.others) {
    if (extension.type == skipped_extension) return true;
  }
  return false;
}

// The input and what was written from it agree: byte for byte, or in one of
// the documented forms. `version_bytes` is 2 when the body starts with a
// version the datagram mode rewrites.
void check_written(array_const_ref<u8> input, array_const_ref<u8> written, const extensions& block,
                   i32 version_bytes) {
  if (has_skipped_extension(block)) return;
  array_const_ref<u8> expected = input;
  const bool empty_block = extensions_size(block) == 0 && input.size() == written.size() + 2 &&
                           input[input.size() - 2] == 0 && input[input.size() - 1] == 0;
  if (empty_block) expected = input.sub(0, input.size() - 2);
  check(same(expected.sub(version_bytes), written.sub(version_bytes)));
}

// The version bytes the datagram mode would not write back as read.
i32 rewritten_version_bytes(array_const_ref<u8> body, client::mode mode) {
  if (mode != client::mode::datagram || body.size() < 2) return 0;
  return body[0] == 3 && (body[1] == 2 || body[1] == 3) ? 2 : 0;
}

// Client and server hellos alike; `mark` puts a value into the output that a
// failed read must leave there, `marked` checks it.
template <class Hello, class Read, class Write, class Mark, class Marked>
void fuzz_hello(array_const_ref<u8> body, client::mode mode, Read read, Write write, Mark mark, Marked marked) {
  Hello hello;
  hello.mode = mode;
  mark(hello);
  if (!read(body, hello)) {
    check(hello.mode == mode && marked(hello));
    return;
  }
  check(hello.mode == mode);
  array<u8> written;
  write(hello, written);
  check_written(body, written, hello.extensions, rewritten_version_bytes(body, mode));
  Hello again;
  again.mode = mode;
  check(read(written, again));
  array<u8> rewritten;
  check(same(write(again, rewritten), written));
}

void fuzz_client_hello(array_const_ref<u8> body, client::mode mode) {
  fuzz_hello<client_hello>(
      body, mode, read_client_hello, write_client_hello, [](client_hello& h) { h.compression_methods = {77}; },
      [](const client_hello& h) { return h.compression_methods.size() == 1 && h.compression_methods[0] == 77; });
}

void fuzz_server_hello(array_const_ref<u8> body, client::mode mode) {
  fuzz_hello<server_hello>(
      body, mode, read_server_hello, write_server_hello, [](server_hello& h) { h.compression_method = 77; },
      [](const server_hello& h) { return h.compression_method == 77; });
}

void fuzz_hello_verify_request(array_const_ref<u8> body) {
  hello_verify_request request;
  request.cookie = {77};
  if (!read_hello_verify_request(body, request)) {
    check(request.cookie.size() == 1 && request.cookie[0] == 77);
    return;
  }
  array<u8> written;
  check(same(write_hello_verify_request(request, written), body));
}

void fuzz_extensions(array_const_ref<u8> body) {
  extensions block;
  block.others.push_back({0x1234, {}});
  if (!read_extensions(body, block)) {
    check(block.others.size() == 1 && block.others[0].type == 0x1234);
    return;
  }
  array<u8> written;
  write_extensions(block, written);
  check(written.size() == extensions_size(block));
  check_written(body, written, block, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const array_const_ref<u8> body(data + 1, static_cast<i32>(size - 1));
  const client::mode mode = (data[0] & 4) != 0 ? client::mode::datagram : client::mode::stream;
  switch (data[0] & 3) {
    case 0:
      fuzz_client_hello(body, mode);
      break;
    case 1:
      fuzz_server_hello(body, mode);
      break;
    case 2:
      fuzz_hello_verify_request(body);
      break;
    default:
      fuzz_extensions(body);
      break;
  }
  return 0;
}
