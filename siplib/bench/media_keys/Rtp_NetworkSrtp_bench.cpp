// SRTP protect and unprotect of one RTP packet (12-byte header, 160- or
// 1200-byte payload) with AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM, as
// a stream's session does it: ours beside libsrtp2's srtp_protect and
// srtp_unprotect with the same keys and packets.
// peer: libsrtp2 (Debian's 2.5, an NSS build). Unprotect cycles through
// 4096 packets protected in order and starts a fresh receiver (outside the
// timing) when they are used up, since a packet is accepted only once.
// Each run checks its result once (the peer unprotects ours, ours the
// peer's, back to the plain payload).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "Rtp_NetworkSrtp.h"
#include "orv_srtp_profile.h"

namespace {

using Rtp::Private::NetworkSrtp;
using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;

constexpr u32 kSsrc = 0x11223344;
constexpr i32 kHeader = 12;
constexpr i32 kPackets = 4096;

std::vector<u8> masterBytes(u32 profile) {
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  std::vector<u8> bytes(suite.master_key_length + suite.master_salt_length);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0x30 + 5 * i);
  return bytes;
}

std::unique_ptr<NetworkSrtp> ourSession(u32 profile) {
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  const std::vector<u8> master = masterBytes(profile);
  const orv::array_const_ref<u8> all(master.data(), static_cast<i32>(master.size()));
  const i32 keyLength = static_cast<i32>(suite.master_key_length);
  auto keys = NetworkSrtp::Keys::forProfile(profile);
  keys->localMasterKey = orv::array<u8>(all.sub(0, keyLength));
  keys->remoteMasterKey = orv::array<u8>(all.sub(0, keyLength));
  keys->localMasterSalt = orv::array<u8>(all.sub(keyLength));
  keys->remoteMasterSalt = orv::array<u8>(all.sub(keyLength));
  return std::make_unique<NetworkSrtp>("bench", std::move(keys), false);
}

struct PeerSession {
  srtp_t session = nullptr;
  std::vector<u8> key;
  PeerSession(u32 profile, srtp_ssrc_type_t direction) : key(masterBytes(profile)) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    (void)initialised;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (profile == 1) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    policy.ssrc.type = direction;
    policy.key = key.data();
    policy.window_size = 128;
    (void)srtp_create(&session, &policy);
  }
  ~PeerSession() { srtp_dealloc(session); }
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
};

std::vector<u8> plainPacket(u16 seq, i32 payload) {
  std::vector<u8> packet(static_cast<std::size_t>(kHeader + payload));
  packet[0] = 0x80;
  packet[1] = 0x60;
  packet[2] = static_cast<u8>(seq >> 8);
  packet[3] = static_cast<u8>(seq);
  packet[8] = kSsrc >> 24;
  packet[9] = (kSsrc >> 16) & 0xff;
  packet[10] = (kSsrc >> 8) & 0xff;
  packet[11] = kSsrc & 0xff;
  for (i32 i = 0; i < payload; ++i) packet[static_cast<std::size_t>(kHeader + i)] = static_cast<u8>(i * 7);
  return packet;
}

// One check per run: what one side protects, the other unprotects.
bool crossCheck(u32 profile, i32 payload) {
  auto ours = ourSession(profile);
  PeerSession peerIn(profile, ssrc_any_inbound);
  PeerSession peerOut(profile, ssrc_any_outbound);
  const std::vector<u8> plain = plainPacket(7, payload);
  orv::array<u8> packet(orv::array_const_ref<u8>(plain.data(), static_cast<i32>(plain.size())));
  ours->protectRtp(packet, 7, kSsrc, payload);
  std::vector<u8> buffer(packet.begin(), packet.end());
  int length = packet.size();
  if (srtp_unprotect(peerIn.session, buffer.data(), &length) != srtp_err_status_ok ||
      std::memcmp(buffer.data(), plain.data(), plain.size()) != 0) {
    return false;
  }
  buffer = plain;
  buffer.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
  length = static_cast<int>(plain.size());
  if (srtp_protect(peerOut.session, buffer.data(), &length) != srtp_err_status_ok) return false;
  const orv::array<u8> sealed(orv::array_const_ref<u8>(buffer.data(), length));
  orv::array<u8> payloadBytes(sealed.ref().sub(kHeader));
  return ours->unprotectRtp(payloadBytes, 7, kSsrc, sealed.ref()) == NetworkSrtp::Ok &&
         std::memcmp(payloadBytes.data(), plain.data() + kHeader, static_cast<std::size_t>(payload)) == 0;
}

void BM_SrtpProtectOurs(benchmark::State& state) {
  const u32 profile = static_cast<u32>(state.range(0));
  const i32 payload = static_cast<i32>(state.range(1));
  if (!crossCheck(profile, payload)) {
    state.SkipWithError("libsrtp2 and ours disagree");
    return;
  }
  auto session = ourSession(profile);
  const std::vector<u8> plain = plainPacket(0, payload);
  const orv::array_const_ref<u8> plainRef(plain.data(), static_cast<i32>(plain.size()));
  orv::array<u8> packet;
  packet.reserve(static_cast<i32>(plain.size()) + 64);
  u16 seq = 0;
  for (auto _ : state) {
    packet.clear();
    packet.append(plainRef);
    packet[2] = static_cast<u8>(seq >> 8);
    packet[3] = static_cast<u8>(seq);
    session->protectRtp(packet, seq, kSsrc, payload);
    benchmark::DoNotOptimize(packet.data());
    ++seq;
  }
}

void BM_SrtpProtectLibsrtp(benchmark::State& state) {
  const u32 profile = static_cast<u32>(state.range(0));
  const i32 payload = static_cast<i32>(state.range(1));
  PeerSession session(profile, ssrc_any_outbound);
  const std::vector<u8> plain = plainPacket(0, payload);
  std::vector<u8> packet(plain.size() + SRTP_MAX_TRAILER_LEN);
  u16 seq = 0;
  for (auto _ : state) {
    std::memcpy(packet.data(), plain.data(), plain.size());
    packet[2] = static_cast<u8>(seq >> 8);
    packet[3] = static_cast<u8>(seq);
    int length = static_cast<int>(plain.size());
    if (srtp_protect(session.session, packet.data(), &length) != srtp_err_status_ok) {
      state.SkipWithError("srtp_protect failed");
      return;
    }
    benchmark::DoNotOptimize(packet.data());
    ++seq;
  }
}

std::vector<std::vector<u8>> peerPackets(u32 profile, i32 payload) {
  PeerSession sender(profile, ssrc_any_outbound);
  std::vector<std::vector<u8>> packets;
  for (i32 n = 0; n < kPackets; ++n) {
    std::vector<u8> packet = plainPacket(static_cast<u16>(n), payload);
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    int length = kHeader + payload;
    (void)srtp_protect(sender.session, packet.data(), &length);
    packet.resize(static_cast<std::size_t>(length));
    packets.push_back(std::move(packet));
  }
  return packets;
}

void BM_SrtpUnprotectOurs(benchmark::State& state) {
  const u32 profile = static_cast<u32>(state.range(0));
  const i32 payload = static_cast<i32>(state.range(1));
  const auto packets = peerPackets(profile, payload);
  auto session = ourSession(profile);
  orv::array<u8> payloadBytes;
  payloadBytes.reserve(payload + 64);
  i32 next = 0;
  for (auto _ : state) {
    if (next == kPackets) {
      state.PauseTiming();
      session = ourSession(profile);
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<u8>& packet = packets[static_cast<std::size_t>(next++)];
    const orv::array_const_ref<u8> whole(packet.data(), static_cast<i32>(packet.size()));
    payloadBytes.clear();
    payloadBytes.append(whole.sub(kHeader));
    const u16 seq = static_cast<u16>((packet[2] << 8) | packet[3]);
    if (session->unprotectRtp(payloadBytes, seq, kSsrc, whole) != NetworkSrtp::Ok) {
      state.SkipWithError("unprotect failed");
      return;
    }
    benchmark::DoNotOptimize(payloadBytes.data());
  }
}

void BM_SrtpUnprotectLibsrtp(benchmark::State& state) {
  const u32 profile = static_cast<u32>(state.range(0));
  const i32 payload = static_cast<i32>(state.range(1));
  const auto packets = peerPackets(profile, payload);
  auto session = std::make_unique<PeerSession>(profile, ssrc_any_inbound);
  std::vector<u8> buffer(packets[0].size() + 64);
  i32 next = 0;
  for (auto _ : state) {
    if (next == kPackets) {
      state.PauseTiming();
      session = std::make_unique<PeerSession>(profile, ssrc_any_inbound);
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<u8>& packet = packets[static_cast<std::size_t>(next++)];
    std::memcpy(buffer.data(), packet.data(), packet.size());
    int length = static_cast<int>(packet.size());
    if (srtp_unprotect(session->session, buffer.data(), &length) != srtp_err_status_ok) {
      state.SkipWithError("srtp_unprotect failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

void srtpArguments(benchmark::internal::Benchmark* b) {
  for (const int profile : {1, 7}) {
    for (const int payload : {160, 1200}) b->Args({profile, payload});
  }
  b->ArgNames({"profile", "payload"});
}

BENCHMARK(BM_SrtpProtectOurs)->Apply(srtpArguments);
BENCHMARK(BM_SrtpProtectLibsrtp)->Apply(srtpArguments);
BENCHMARK(BM_SrtpUnprotectOurs)->Apply(srtpArguments);
BENCHMARK(BM_SrtpUnprotectLibsrtp)->Apply(srtpArguments);

}  // namespace
