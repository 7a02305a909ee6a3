// Fuzz target of the TLS client's input path: the bytes a server sends,
// handed to a started client (record layer, handshake transport, the
// hello-flight readers, alerts); a client that reaches Received Server
// Hello Done is told to go on, so the Finished path is reached too.
// Input: items of a two-byte length and that many bytes, each one network
// read.
// Properties: the client ends in a state it can be in after start() (2 to
// 8), Error always comes with a recorded error, and nothing reaches the
// owner before Connected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_fuzz_items.h"
#include "orv_message_loop.h"
#include "orv_tls_client.h"

using namespace orv;
using namespace orv::protocol::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static message_loop loop;
  if (size > 0x20000) return 0;
  client::options settings;
  for (const default_cipher_suite& suite : default_cipher_suites()) settings.cipher_suites.push_back(suite.suite);
  settings.named_curves.push_back(named_curve::secp256r1);
  settings.set_server_name("fuzz.example");
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  {
    client::engine tls(client::mode::stream);
    tls.application_input = &input;
    tls.network_output = &output;
    tls.start(settings);
    size_t at = 0;
    for (array<u8> item; fuzzing::next_item(data, size, at, item);) {
      tls.network_input.push(std::move(item));
      tls.network_input.notify();
      if (tls.state() == client::engine::state_code::received_server_hello_done) tls.continue_handshake();
      while (message_loop::dispatch_one()) {
      }
      ORV_FUZZ_CHECK(input.items.empty() || tls.state() == client::engine::state_code::connected ||
                     tls.state() == client::engine::state_code::disconnecting ||
                     tls.state() == client::engine::state_code::disconnected);
    }
    const u32 state = static_cast<u32>(tls.state());
    ORV_FUZZ_CHECK(state >= 2 && state <= 8);
    ORV_FUZZ_CHECK(tls.state() != client::engine::state_code::error || !tls.errors().empty());
  }
  while (message_loop::dispatch_one()) {
  }
  return 0;
}
