// Fuzz target of SRTP and SRTCP unprotect: byte 0 picks the profile (1-8)
// and whether the rest is an SRTP or an SRTCP datagram. Properties checked
// beside survival (no over-read under ASan):
// - every datagram gets a result code of 0-3, and one that is not Ok
//   leaves the payload or packet as it was and stores no receive context;
// - the same bytes, protected by a session with the peer's keys, unprotect
//   to themselves, and a second time are Replayed.
#include <cstddef>
#include <cstdint>

#include "Rtp_NetworkSrtp.h"
#include "orv_fuzz_check.h"
#include "orv_srtp_profile.h"

namespace {

using Rtp::Private::NetworkSrtp;
using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;

std::unique_ptr<NetworkSrtp::Keys> fuzzKeys(u32 profile, u8 local, u8 remote) {
  auto keys = NetworkSrtp::Keys::forProfile(profile);
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  for (u32 i = 0; i < suite.master_key_length; ++i) {
    keys->localMasterKey.push_back(static_cast<u8>(local + i));
    keys->remoteMasterKey.push_back(static_cast<u8>(remote + i));
  }
  for (u32 i = 0; i < suite.master_salt_length; ++i) {
    keys->localMasterSalt.push_back(static_cast<u8>(local ^ i));
    keys->remoteMasterSalt.push_back(static_cast<u8>(remote ^ i));
  }
  return keys;
}

bool sameBytes(const orv::array<u8>& a, const orv::array<u8>& b) {
  return a.size() == b.size() && (a.size() == 0 || __builtin_memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

u32 readSsrc(const u8* bytes) {
  return (u32{bytes[0]} << 24) | (u32{bytes[1]} << 16) | (u32{bytes[2]} << 8) | u32{bytes[3]};
}

void fuzzRtp(NetworkSrtp& receiver, NetworkSrtp& peer, const orv::array<u8>& datagram) {
  if (datagram.size() < 12) return;
  const i32 header = 12 + 4 * (datagram[0] & 0x0f);
  if (datagram.size() < header) return;
  const u16 seq = static_cast<u16>((datagram[2] << 8) | datagram[3]);
  const u32 ssrc = readSsrc(datagram.data() + 8);
  const i32 contexts = receiver.srtpReceiveContextCount();
  orv::array<u8> payload(datagram.ref().sub(header));
  const orv::array<u8> before(payload);
  const auto result = receiver.unprotectRtp(payload, seq, ssrc, datagram.ref());
  ORV_FUZZ_CHECK(result <= NetworkSrtp::Replayed);
  if (result != NetworkSrtp::Ok) {
    ORV_FUZZ_CHECK(sameBytes(payload, before));
    ORV_FUZZ_CHECK(receiver.srtpReceiveContextCount() == contexts);
  }

  // The same packet as the peer would send it.
  orv::array<u8> sent(datagram);
  peer.protectRtp(sent, seq, ssrc, datagram.size() - header);
  orv::array<u8> plain(sent.ref().sub(header));
  const auto first = receiver.unprotectRtp(plain, seq, ssrc, sent.ref());
  if (datagram.size() == header) {
    ORV_FUZZ_CHECK(first == NetworkSrtp::Malformed);
    return;
  }
  if (first == NetworkSrtp::Replayed) return;  // the forged twin above may have been genuine
  ORV_FUZZ_CHECK(first == NetworkSrtp::Ok);
  ORV_FUZZ_CHECK(plain.size() == datagram.size() - header &&
                 __builtin_memcmp(plain.data(), datagram.data() + header, static_cast<std::size_t>(plain.size())) == 0);
  orv::array<u8> again(sent.ref().sub(header));
  ORV_FUZZ_CHECK(receiver.unprotectRtp(again, seq, ssrc, sent.ref()) == NetworkSrtp::Replayed);
}

void fuzzRtcp(NetworkSrtp& receiver, NetworkSrtp& peer, const orv::array<u8>& datagram) {
  const u32 ssrc = datagram.size() >= 8 ? readSsrc(datagram.data() + 4) : 0;
  const i32 contexts = receiver.srtcpReceiveContextCount();
  orv::array<u8> packet(datagram);
  const auto result = receiver.unprotectRtcp(packet, ssrc);
  ORV_FUZZ_CHECK(result <= NetworkSrtp::Replayed);
  if (result == NetworkSrtp::AuthenticationFailed || result == NetworkSrtp::Malformed) {
    ORV_FUZZ_CHECK(sameBytes(packet, datagram));
    ORV_FUZZ_CHECK(receiver.srtcpReceiveContextCount() == contexts);
  }
  if (datagram.size() < 8) return;
  orv::array<u8> sent(datagram);
  peer.protectRtcp(sent, ssrc);
  orv::array<u8> copy(sent);
  const auto first = receiver.unprotectRtcp(copy, ssrc);
  if (first == NetworkSrtp::Replayed) return;
  ORV_FUZZ_CHECK(first == NetworkSrtp::Ok && sameBytes(copy, datagram));
  ORV_FUZZ_CHECK(receiver.unprotectRtcp(sent, ssrc) == NetworkSrtp::Replayed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const u32 profile = 1 + (data[0] & 7);
  const bool rtcp = (data[0] & 8) != 0;
  NetworkSrtp receiver("fuzz", fuzzKeys(profile, 1, 2), (data[0] & 16) != 0);
  NetworkSrtp peer("fuzz", fuzzKeys(profile, 2, 1), (data[0] & 16) != 0);
  const orv::array<u8> datagram(orv::array_const_ref<u8>(data + 1, static_cast<i32>(size - 1)));
  if (rtcp) {
    fuzzRtcp(receiver, peer, datagram);
  } else {
    fuzzRtp(receiver, peer, datagram);
  }
  return 0;
}
