// Fuzz target of the TLS/DTLS server's input path: the bytes a client
// sends, handed to a started server (record layer, handshake transport,
// ClientHello and client-flight readers).
// The first byte chooses: bit 0 datagram mode, bit 1 a requested client
// certificate; then items of a two-byte length and that many bytes, each one
// network read (one datagram in datagram mode).
// Properties: the server ends in a state it can be in after start() (2 to
// 7), and Error always comes with a recorded error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_rsa.h"
#include "orv_tls_server2.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;

shared_ptr<server_credentials> fuzz_certificate() {
  // Never destroyed: the secret-buffer registry may be gone at exit.
  static shared_ptr<server_credentials>& made = *new shared_ptr<server_credentials>();
  if (!made) {
    public_key_cryptography::rsa_private_key key;
    ORV_FUZZ_CHECK(public_key_cryptography::rsa::generate_private_key(key, 512, 65537, {}));
    array<array<u8>> chain;
    chain.push_back(array<u8>());
    chain[0].push_back(0x30);
    made = make_shared<server_credentials>();
    made->assign_rsa(std::move(chain), key);
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static message_loop loop;
  if (size < 1 || size > 0x20000) return 0;
  const bool datagram = (data[0] & 1) != 0;
  server2::options settings;
  settings.min_version = datagram ? tls_1_1 : tls_1_0;
  for (const default_cipher_suite& suite : default_cipher_suites()) settings.cipher_suites.push_back(suite.suite);
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = fuzz_certificate();
  settings.certificates.push_back(std::move(entry));
  settings.request_client_certificate = (data[0] & 2) != 0;
  settings.srtp_profiles.push_back(1);
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  {
    server2 server(datagram ? client::mode::datagram : client::mode::stream);
    server.application_input = &input;
    server.network_output = &output;
    server.start(settings);
    size_t at = 1;
    while (at + 2 <= size) {
      const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
      at += 2;
      const size_t taken = length < size - at ? length : size - at;
      array<u8> item;
      item.append(array_const_ref<u8>(data + at, static_cast<i32>(taken)));
      server.network_input.push(std::move(item));
      server.network_input.notify();
      at += taken;
    }
    const u32 state = static_cast<u32>(server.state());
    ORV_FUZZ_CHECK(state >= 2 && state <= 7);
    ORV_FUZZ_CHECK(server.state() != server2::state_code::error || !server.errors().empty());
  }
  while (message_loop::dispatch_one()) {
  }
  return 0;
}
