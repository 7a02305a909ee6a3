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
#include "orv_fuzz_items.h"
#include "orv_message_loop.h"
#include "orv_pem.h"
#include "orv_tls_server2.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;

// A self-signed RSA-512 certificate with its key (small: the fuzzer runs
// many RSA key exchanges), made once with openssl req.
constexpr char fuzz_pem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdTCCAR+gAwIBAgIUOicUvcCYMV1Lbv1IbXlvqINi6fIwDQYJKoZIhvcNAQEL\n"
    "BQAwDzENMAsGA1UEAwwEZnV6ejAeFw0yNjEyMTcxMjQyMjZaFw0zNjEyMTQxMjQy\n"
    "MjZaMA8xDTALBgNVBAMMBGZ1enowXDANBgkqhkiG9w0BAQEFAANLADBIAkEApGGa\n"
    "nNIsvRjt5BJDFvGXt4S6ZBlj0lPH0mm3vLRYuG5b+fjoMJI5YTRNxk/fN3/2q3Xi\n"
    "9kLRvSVYFbcbxQxpPQIDAQABo1MwUTAdBgNVHQ4EFgQUhbFQCNpvBMlTfqMbDNAA\n"
    "3167BbEwHwYDVR0jBBgwFoAUhbFQCNpvBMlTfqMbDNAA3167BbEwDwYDVR0TAQH/\n"
    "BAUwAwEB/zANBgkqhkiG9w0BAQsFAANBACQqOG0+yxiKbMEhcM9nxdACDCgSIREp\n"
    "bTDEB2JVS4h/DX13ggSItuMNYrgqaVSIx9BVQ3+3E7rwP4ZuiXhhyjY=\n"
    "-----END CERTIFICATE-----\n"
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEApGGanNIsvRjt5BJD\n"
    "FvGXt4S6ZBlj0lPH0mm3vLRYuG5b+fjoMJI5YTRNxk/fN3/2q3Xi9kLRvSVYFbcb\n"
    "xQxpPQIDAQABAkEAjLvXsH2sufTW7xXHhKQwnXkwTzUBpnf+MyI5oYDSGItcNMRU\n"
    "v9657+7p4Gaq5BaxTLAibD2B6xiJFiE/vEn4LQIhANFSBmdOAzG/8T3N8en8V1ab\n"
    "STS0giwlhf+366DpgQcLAiEAyQoHzbsnhSkuUmiYFojD1Q0GPsrGePVr+qviyTix\n"
    "3dcCIGVzsA7ZzMqMEUy3SIzz9RDQ6sZUxtLGzQ+IAPhYtGTJAiBtparb6leDqRI6\n"
    "oBFTOQSWDqR5Wt8k2bYq4dSvKtzXwQIhAIb7cZTKl8GDtpIpWN1vzBs33BhzAqXM\n"
    "dsHW8g78NUcF\n"
    "-----END PRIVATE KEY-----\n";

shared_ptr<private_certificate> fuzz_certificate() {
  // Never destroyed: the secret-buffer registry may be gone at exit.
  static shared_ptr<private_certificate>& made = *new shared_ptr<private_certificate>();
  if (!made) {
    made = make_shared<private_certificate>();
    const public_key_cryptography::pem::binary_data items =
        public_key_cryptography::pem::decode(string_const_ref(fuzz_pem, static_cast<i32>(sizeof fuzz_pem - 1)));
    made->load(items.items.ref());
    ORV_FUZZ_CHECK(made->is_valid());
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
    for (array<u8> item; fuzzing::next_item(data, size, at, item);) {
      server.network_input.push(std::move(item));
      server.network_input.notify();
    }
    const u32 state = static_cast<u32>(server.state());
    ORV_FUZZ_CHECK(state >= 2 && state <= 7);
    ORV_FUZZ_CHECK(server.state() != server2::state_code::error || !server.errors().empty());
  }
  while (message_loop::dispatch_one()) {
  }
  return 0;
}
