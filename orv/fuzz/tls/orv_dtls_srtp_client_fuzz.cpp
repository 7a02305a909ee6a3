// Fuzz target of the DTLS-SRTP client's input path: datagrams a server
// sends, handed to a started client in datagram mode (DTLS record layer,
// reassembly, HelloVerifyRequest, the hello-flight readers with the
// use_srtp and ALPN answer checks, alerts); the owner accepts any
// certificate, so the key exchange and Finished paths are reached too.
// Input: items of a two-byte length and that many bytes, each one datagram.
// Properties: the client ends in a state it can be in after start() (2 to
// 8); Error always comes with a recorded error; nothing reaches the owner
// before Connected; keys exist only in Connected or later, and then in the
// lengths of an offered profile.
#include <cstddef>
#include <cstdint>

#include "orv_dtls_srtp_client.h"
#include "orv_fuzz_check.h"
#include "orv_fuzz_items.h"
#include "orv_message_loop.h"

using namespace orv;
using namespace orv::protocol::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static message_loop loop;
  if (size > 0x20000) return 0;
  using state_code = dtls_srtp_client::state_code;
  dtls_srtp_client::options settings;
  for (const default_cipher_suite& suite : default_cipher_suites()) settings.cipher_suites.push_back(suite.suite);
  settings.named_curves.push_back(named_curve::secp256r1);
  settings.srtp_profiles.push_back(1);
  settings.srtp_profiles.push_back(7);
  const u8 alpn[] = {'w', 'e', 'b', 'r', 't', 'c'};
  settings.alpn_protocols.push_back(array<u8>(array_const_ref<u8>(alpn, sizeof alpn)));
  settings.accept_server = [](const array<array<u8>>&) { return true; };
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  {
    dtls_srtp_client client;
    client.set_application_input(&input);
    client.set_network_output(&output);
    client.start(settings);
    size_t at = 0;
    for (array<u8> item; fuzzing::next_item(data, size, at, item);) {
      client.network_input().push(std::move(item));
      client.network_input().notify();
      while (message_loop::dispatch_one()) {
      }
      output.items.clear();
      const state_code state = client.state();
      const bool open = state == state_code::connected || state == state_code::disconnecting ||
                        state == state_code::disconnected;
      ORV_FUZZ_CHECK(input.items.empty() || open);
      ORV_FUZZ_CHECK(client.keys() == nullptr || open);
      if (client.keys() != nullptr) {
        const i32 key = client.keys()->client_write_key.size();
        ORV_FUZZ_CHECK(client.keys()->profile == 1 || client.keys()->profile == 7);
        ORV_FUZZ_CHECK(key == 16 && client.keys()->server_write_salt.size() == (client.keys()->profile == 1 ? 14 : 12));
      }
    }
    const u32 state = static_cast<u32>(client.state());
    ORV_FUZZ_CHECK(state >= 2 && state <= 8);
    error_stack errors;
    client.append_errors(errors);
    ORV_FUZZ_CHECK(client.state() != state_code::error || !errors.empty());
  }
  while (message_loop::dispatch_one()) {
  }
  return 0;
}
