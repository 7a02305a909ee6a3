// Fuzz target of the record layer's reader: a TLS byte stream or a DTLS
// datagram cut into records under the null state, and one record opened by
// a keyed connection state (null, CBC with HMAC-SHA1 under TLS 1.0, CBC with
// HMAC-SHA256 under TLS 1.2, GCM).
// The first byte chooses: bit 0 datagram mode, bits 1-2 the keyed cipher;
// the rest is the input.
// Properties: records come off the front in order and each is the bytes it
// was cut from (offsets only move forward); a keyed record that opens is no
// longer than the input and its header states its plaintext length.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_fuzz_check.h"
#include "orv_tls_record_layer.h"
#include "orv_word_access.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;

security_parameters keyed(u8 choice) {
  security_parameters parameters;
  parameters.reset();
  switch (choice) {
    case 1:
      parameters.suite = {key_exchange_algorithm::rsa, cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha1,
                          prf_algorithm::legacy};
      break;
    case 2:
      parameters.suite = {key_exchange_algorithm::rsa, cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha256,
                          prf_algorithm::sha256};
      break;
    case 3:
      parameters.suite = {key_exchange_algorithm::rsa, cipher_algorithm::aes_128_gcm, mac_algorithm::null,
                          prf_algorithm::sha256};
      break;
    default:
      break;
  }
  return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const u8 selector = data[0];
  const bool datagram = (selector & 1) != 0;
  const client::mode kind = datagram ? client::mode::datagram : client::mode::stream;
  const array_const_ref<u8> input(data + 1, static_cast<i32>(size - 1));

  record::record_core core(record::role::client, kind);
  core.begin(tls_1_0, tls_1_2);
  core.activate();
  array<plaintext_record> received;
  if (datagram) {
    array<u8> copy(input);
    core.receive_datagram(copy, received);
  } else {
    core.take_stream_bytes(array<u8>(input));
    (void)core.receive_stream(received);
  }
  const i32 header = datagram ? 13 : 5;
  i32 at = 0;
  for (const plaintext_record& record : received) {
    // Under the null state a record is its header and its fragment; DTLS
    // may have dropped records in between, so search forward.
    while (at + header <= input.size() &&
           !(input[at] == record.content_type &&
             hidden::load_be16(input.data() + at + header - 2) == record.fragment.size() &&
             (record.fragment.empty() ||
              std::memcmp(input.data() + at + header, record.fragment.data(),
                          static_cast<std::size_t>(record.fragment.size())) == 0))) {
      ORV_FUZZ_CHECK(datagram);
      at += header + hidden::load_be16(input.data() + at + header - 2);
    }
    ORV_FUZZ_CHECK(at + header + record.fragment.size() <= input.size());
    at += header + record.fragment.size();
  }

  const security_parameters parameters = keyed(static_cast<u8>((selector >> 1) & 3));
  const protocol_version version = parameters.suite.mac == mac_algorithm::hmac_sha1 ? tls_1_0 : tls_1_2;
  record::connection_state state(record::role::server, kind, version, 0, parameters);
  array<u8> one(input);
  const alert raised = state.unprotect(one);
  if (raised.is_none()) {
    ORV_FUZZ_CHECK(one.size() >= 5 && one.size() <= input.size());
    ORV_FUZZ_CHECK(hidden::load_be16(one.data() + 3) == one.size() - 5);
  } else {
    ORV_FUZZ_CHECK(one.empty());
  }
  return 0;
}
