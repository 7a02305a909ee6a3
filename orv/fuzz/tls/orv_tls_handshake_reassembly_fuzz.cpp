// Fuzz target of handshake message reassembly: records of handshake and
// change_cipher_spec content fed to a transport (DTLS fragments, or a TLS
// byte stream of messages) as a client or a server.
// The first byte chooses: bit 0 datagram mode, bit 1 the server role; then
// records follow as {content type selector, 16-bit length, bytes}.
// Properties: every delivered handshake message is whole (its 24-bit length
// equals its body) and within the size bounds, except a TLS message over
// the bound, which comes as its 4-byte header alone; DTLS messages arrive
// in message_seq order without gaps.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_tls_handshake_transport.h"
#include "orv_word_access.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using namespace orv::protocol::tls::handshake;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  // The retransmission timer's notifier needs a loop; nothing is run on it.
  static message_loop* loop = new message_loop();
  (void)loop;
  const bool datagram = (data[0] & 1) != 0;
  const record::role side = (data[0] & 2) != 0 ? record::role::server : record::role::client;
  orv::pipe<flight> flights;
  orv::pipe<plaintext_record> records;
  {
    transport2::pipes transport(side, datagram ? client::mode::datagram : client::mode::stream);
    transport.received_flights_sink = &flights;
    transport.records_sink = &records;
    transport.start();
    std::size_t at = 1;
    while (at + 3 <= size) {
      plaintext_record record;
      record.content_type = (data[at] & 1) != 0 ? 20 : 22;
      record.epoch = (data[at] >> 1) & 1;
      const std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      const std::size_t take = length < size - at ? length : size - at;
      record.fragment.append(data + at, static_cast<i32>(take));
      at += take;
      transport.received_records.push(std::move(record));
      transport.received_records.notify();
    }
    transport.stop();
  }
  i64 next_sequence = 0;
  while (!flights.items.empty()) {
    const flight got = flights.items.take();
    ORV_FUZZ_CHECK(got.size() >= 1 && got.size() <= 5);
    for (i32 i = 0; i < got.size(); ++i) {
      if (got.content_type(i) != 22) continue;
      const array<u8>& message = got[i].fragment;
      ORV_FUZZ_CHECK(message.size() >= 4);
      const i32 length = message[1] << 16 | message[2] << 8 | message[3];
      if (message.size() == 4 && length > 0) {
        ORV_FUZZ_CHECK(!datagram && length > max_message_body);
        continue;
      }
      ORV_FUZZ_CHECK(message.size() == 4 + length);
      ORV_FUZZ_CHECK(length <= max_certificate_body);
      if (datagram) {
        ORV_FUZZ_CHECK(static_cast<i64>(got[i].message_sequence) == next_sequence);
        ++next_sequence;
      }
    }
  }
  return 0;
}
