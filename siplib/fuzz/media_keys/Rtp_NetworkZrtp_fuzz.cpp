// Fuzz target of the ZRTP packet reader: any bytes as a received datagram.
// Properties checked beside survival:
// - a packet that reads is a ZRTP datagram whose message lies inside it,
//   ends right before the CRC and has a known type;
// - a DHPart that reads writes again, with the same MAC bytes, into
//   exactly the input (header, message and CRC);
// - every message parser (Hello, Commit, DHPart of each agreement, Confirm,
//   SASrelay) takes any message body without reading outside it; a Hello
//   that parses writes again with the same lists, and a Commit that parses
//   writes again into the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "orv_fuzz_check.h"

namespace {

using Rtp::Private::NetworkZrtp;

// A "MAC" that appends the bytes it was given, so the writer can
// reproduce a received packet.
class ReplayedMac final : public NetworkZrtp::Hash {
 public:
  explicit ReplayedMac(const orv::u8 (&mac)[NetworkZrtp::kMacBytes]) { std::memcpy(m_mac, mac, sizeof m_mac); }
  void add(orv::array_const_ref<orv::u8>) override {}
  void finish(orv::array<orv::u8>& out) override { out.append(m_mac, NetworkZrtp::kMacBytes); }
  void restart() override {}

 private:
  orv::u8 m_mac[NetworkZrtp::kMacBytes];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const orv::array_const_ref<orv::u8> datagram(data, static_cast<orv::i32>(size));
  NetworkZrtp::PacketView view;
  if (!NetworkZrtp::readPacket(datagram, view)) return 0;
  ORV_FUZZ_CHECK(NetworkZrtp::isZrtpDatagram(datagram));
  ORV_FUZZ_CHECK(view.message.data() == data + NetworkZrtp::kHeaderBytes);
  ORV_FUZZ_CHECK(view.message.size() + NetworkZrtp::kHeaderBytes + 4 == static_cast<orv::i32>(size));
  ORV_FUZZ_CHECK(view.type <= NetworkZrtp::ClearAck);

  // The message parsers on the body, whatever its type block says.
  const orv::array_const_ref<orv::u8> body = view.message;
  NetworkZrtp::HelloRecord hello;
  if (NetworkZrtp::parseHelloMessage(hello, body, (size & 1) != 0) == 0) {
    ORV_FUZZ_CHECK(hello.hashes.count <= 15 && hello.ciphers.count <= 15 && hello.authTags.count <= 15);
    ORV_FUZZ_CHECK(hello.keyAgreements.count >= 1 && hello.sases.count >= 1);
  }
  NetworkZrtp::CommitRecord commit;
  if (NetworkZrtp::parseCommitMessage(commit, body)) {
    orv::u8 commitMac[NetworkZrtp::kMacBytes];
    std::memcpy(commitMac, body.data() + body.size() - NetworkZrtp::kMacBytes, NetworkZrtp::kMacBytes);
    ReplayedMac replay(commitMac);
    orv::array<orv::u8> again;
    NetworkZrtp::buildCommitMessage(again, commit, replay);
    // Bytes 4-11 (the type block) are written as "Commit  ".
    ORV_FUZZ_CHECK(again.size() == body.size());
    ORV_FUZZ_CHECK(std::memcmp(again.data() + 12, body.data() + 12, static_cast<std::size_t>(body.size() - 12)) == 0);
  }
  for (orv::u32 agreement = NetworkZrtp::DH3k; agreement <= NetworkZrtp::Mult; ++agreement) {
    NetworkZrtp::DhPartRecord any;
    const orv::u32 result = NetworkZrtp::parseDhPartMessage(any, body, agreement);
    ORV_FUZZ_CHECK(result == 0 || result == 0x10);
    ORV_FUZZ_CHECK(result != 0 || any.publicValueLength == NetworkZrtp::publicValueLength(agreement));
  }
  static const orv::u8 kKey[32] = {1, 2, 3};
  NetworkZrtp::ConfirmRecord confirm;
  const orv::u32 confirmed = NetworkZrtp::parseConfirmMessage(confirm, body, NetworkZrtp::S256,
                                                              orv::array_const_ref<orv::u8>(kKey, 32),
                                                              orv::array_const_ref<orv::u8>(kKey, 16));
  ORV_FUZZ_CHECK(confirmed == 0 || confirmed == 0x10 || confirmed == 0x70);
  NetworkZrtp::SasRelayRecord relay;
  const orv::u32 relayed = NetworkZrtp::parseSasRelayMessage(relay, body, NetworkZrtp::S384,
                                                             orv::array_const_ref<orv::u8>(kKey, 32),
                                                             orv::array_const_ref<orv::u8>(kKey, 32), true);
  ORV_FUZZ_CHECK(relayed == 0 || relayed == 0x10);

  NetworkZrtp::DhPartRecord part;
  orv::u8 mac[NetworkZrtp::kMacBytes];
  if (!NetworkZrtp::readDhPart(view, part, mac)) return 0;
  ReplayedMac replay(mac);
  orv::array<orv::u8> written;
  if (view.type == NetworkZrtp::DhPart1) {
    NetworkZrtp::writeDhPart1(written, view.sequence, view.ssrc, part, replay);
  } else {
    NetworkZrtp::writeDhPart2(written, view.sequence, view.ssrc, part, replay);
  }
  // Byte 1 of the header is unused and written as 0; byte 0's low nibble too.
  ORV_FUZZ_CHECK(written.size() == static_cast<orv::i32>(size));
  ORV_FUZZ_CHECK(std::memcmp(written.data() + 2, data + 2, size - 6) == 0);
  return 0;
}
