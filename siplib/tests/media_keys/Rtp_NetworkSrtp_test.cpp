#include "Rtp_NetworkSrtp.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "orv_srtp_profile.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::testing_support::bytes_of;
using orv::testing_support::from_hex;
using orv::testing_support::to_hex;

constexpr i32 kSrtpSessionHeader = 12;

orv::array<u8> srtpSessionBytes(std::string_view hex) {
  const std::vector<u8> raw = from_hex(hex);
  return orv::array<u8>(bytes_of(raw));
}

// Master key (as many bytes as the suite wants) and salt, from a seed byte.
std::string srtpSessionMaster(u32 profile, u8 seed) {
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  std::vector<u8> bytes(suite.master_key_length + suite.master_salt_length);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(seed + 7 * i);
  return to_hex(bytes_of(bytes));
}

std::unique_ptr<NetworkSrtp::Keys> srtpSessionKeys(u32 profile, const std::string& localHex,
                                                   const std::string& remoteHex) {
  auto keys = NetworkSrtp::Keys::forProfile(profile);
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  const i32 keyLength = static_cast<i32>(suite.master_key_length);
  const orv::array<u8> local = srtpSessionBytes(localHex);
  const orv::array<u8> remote = srtpSessionBytes(remoteHex);
  keys->localMasterKey = orv::array<u8>(local.ref().sub(0, keyLength));
  keys->localMasterSalt = orv::array<u8>(local.ref().sub(keyLength));
  keys->remoteMasterKey = orv::array<u8>(remote.ref().sub(0, keyLength));
  keys->remoteMasterSalt = orv::array<u8>(remote.ref().sub(keyLength));
  return keys;
}

// A session whose two directions use the same keys.
std::unique_ptr<NetworkSrtp> srtpLoopSession(u32 profile = 1) {
  const std::string master = srtpSessionMaster(profile, 3);
  return std::make_unique<NetworkSrtp>("test", srtpSessionKeys(profile, master, master), false);
}

// An RTP packet: version 2, payload type 96, the sequence number, SSRC, and
// a 20-byte payload that depends on the sequence number.
orv::array<u8> srtpPlainRtp(u16 seq, u32 ssrc) {
  orv::array<u8> packet;
  const u8 header[kSrtpSessionHeader] = {0x80, 0x60, static_cast<u8>(seq >> 8), static_cast<u8>(seq), 0, 0, 0x12, 0x34,
                                         static_cast<u8>(ssrc >> 24), static_cast<u8>(ssrc >> 16),
                                         static_cast<u8>(ssrc >> 8), static_cast<u8>(ssrc)};
  packet.append(header, kSrtpSessionHeader);
  for (i32 i = 0; i < 20; ++i) packet.push_back(static_cast<u8>(seq * 3 + i));
  return packet;
}

u16 srtpSeqOf(const orv::array<u8>& packet) { return static_cast<u16>((packet[2] << 8) | packet[3]); }

NetworkSrtp::Result srtpReceive(NetworkSrtp& session, const orv::array<u8>& packet, u32 ssrc,
                                orv::array<u8>* plain = nullptr) {
  orv::array<u8> payload(packet.ref().sub(kSrtpSessionHeader));
  const auto result = session.unprotectRtp(payload, srtpSeqOf(packet), ssrc, packet.ref());
  if (plain != nullptr) *plain = std::move(payload);
  return result;
}

orv::array<u8> srtpProtected(NetworkSrtp& sender, u16 seq, u32 ssrc) {
  orv::array<u8> packet = srtpPlainRtp(seq, ssrc);
  sender.protectRtp(packet, seq, ssrc, packet.size() - kSrtpSessionHeader);
  return packet;
}

orv::array<u8> srtpCorrupted(const orv::array<u8>& packet) {
  orv::array<u8> copy(packet);
  copy[kSrtpSessionHeader + 1] ^= 0x10;
  return copy;
}

TEST(SrtpSession, PacketIndexEstimate) {
  struct Case {
    u64 roc;
    i64 highest;
    u16 seq;
    u32 guess;
    i64 index;
  };
  const Case cases[] = {
      {0, 65535, 0, 2, 65536},       // the wrap
      {1, 2, 65534, 0, 65534},       // late from before the wrap
      {0, 10, 60000, 0, -5536},      // before the first counter: negative
      {0, 100, 200, 1, 200},         // ahead, same counter
      {7, 40000, 7000, 2, 8 * 65536 + 7000},
      {0xffffffff, 65000, 5, 2, 5},  // the counter itself wraps (mod 2^32)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.roc << "/" << c.highest << "/" << c.seq);
    const auto estimate = estimatePacketIndex(c.roc, c.highest, c.seq);
    EXPECT_EQ(estimate.rocGuess, c.guess);
    EXPECT_EQ(estimate.index, c.index);
  }
}

// Roll-over counter and replay window as one sequence of received packets,
// each protected in order by a sender session (whose own counter rolls over
// at 65535 -> 0).
TEST(SrtpSession, RollOverAndReplaySequence) {
  auto sender = srtpLoopSession();
  auto receiver = srtpLoopSession();
  constexpr u32 ssrc = 0x0badcafe;
  std::map<u16, orv::array<u8>> sent;
  for (i32 n = 65534; n <= 65536 + 400; ++n) {
    const u16 seq = static_cast<u16>(n);
    sent[seq] = srtpProtected(*sender, seq, ssrc);
  }
  struct Step {
    const char* what;
    u16 first;
    u16 last;
    bool corrupt;
    NetworkSrtp::Result expected;
  };
  const Step steps[] = {
      {"first packet", 65535, 65535, false, NetworkSrtp::Ok},
      {"65535 -> 0 rolls the counter over", 0, 0, false, NetworkSrtp::Ok},
      {"a forged packet", 2, 2, true, NetworkSrtp::AuthenticationFailed},
      {"the genuine one after it", 2, 2, false, NetworkSrtp::Ok},
      {"late and unseen, from before the wrap", 65534, 65534, false, NetworkSrtp::Ok},
      {"the same again", 65534, 65534, false, NetworkSrtp::Replayed},
      {"late, after the wrap", 1, 1, false, NetworkSrtp::Ok},
      {"0 again", 0, 0, false, NetworkSrtp::Replayed},
      {"in order for a while", 3, 400, false, NetworkSrtp::Ok},
      {"128 or more below the highest", 200, 200, false, NetworkSrtp::Replayed},
      {"a forged old packet is refused before any cryptography", 100, 100, true, NetworkSrtp::Replayed},
      {"within the window, already seen", 390, 390, false, NetworkSrtp::Replayed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (i32 n = step.first; n <= step.last; ++n) {
      const orv::array<u8>& packet = sent.at(static_cast<u16>(n));
      orv::array<u8> plain;
      ASSERT_EQ(srtpReceive(*receiver, step.corrupt ? srtpCorrupted(packet) : packet, ssrc, &plain), step.expected)
          << "seq " << n;
      if (step.expected == NetworkSrtp::Ok) {
        EXPECT_EQ(to_hex(plain.ref()), to_hex(srtpPlainRtp(static_cast<u16>(n), ssrc).ref().sub(kSrtpSessionHeader)));
      }
    }
  }

  // With counter 0 and s_l = 10, sequence 60000 has index -5536: refused.
  auto early = srtpLoopSession();
  auto earlyReceiver = srtpLoopSession();
  const orv::array<u8> ten = srtpProtected(*early, 10, 7);
  const orv::array<u8> far = srtpProtected(*early, 60000, 7);
  EXPECT_EQ(srtpReceive(*earlyReceiver, ten, 7), NetworkSrtp::Ok);
  EXPECT_EQ(srtpReceive(*earlyReceiver, far, 7), NetworkSrtp::Replayed);
}

// Forged packets of many sources store nothing; genuine sources are capped
// at 32, the least recently used evicted, an active one kept.
TEST(SrtpSession, ReceiveContextsOnlyAfterAuthenticationAndBounded) {
  auto sender = srtpLoopSession();
  auto receiver = srtpLoopSession();
  for (u32 ssrc = 1; ssrc <= 3000; ++ssrc) {
    ASSERT_EQ(srtpReceive(*receiver, srtpCorrupted(srtpProtected(*sender, 5, ssrc)), ssrc),
              NetworkSrtp::AuthenticationFailed);
    orv::array<u8> rtcp = srtpSessionBytes("80c90001");
    rtcp.append_uint16_be(static_cast<u16>(ssrc >> 16));
    rtcp.append_uint16_be(static_cast<u16>(ssrc));
    sender->protectRtcp(rtcp, ssrc);
    rtcp[9] ^= 1;
    ASSERT_EQ(receiver->unprotectRtcp(rtcp, ssrc), NetworkSrtp::AuthenticationFailed);
  }
  EXPECT_EQ(receiver->srtpReceiveContextCount(), 0);
  EXPECT_EQ(receiver->srtcpReceiveContextCount(), 0);

  constexpr u32 active = 0xa0a0a0a0;
  const orv::array<u8> activeFirst = srtpProtected(*sender, 1000, active);
  ASSERT_EQ(srtpReceive(*receiver, activeFirst, active), NetworkSrtp::Ok);
  for (u32 ssrc = 1; ssrc <= 100; ++ssrc) {
    ASSERT_EQ(srtpReceive(*receiver, srtpProtected(*sender, 5, 10000 + ssrc), 10000 + ssrc), NetworkSrtp::Ok);
    ASSERT_EQ(srtpReceive(*receiver, srtpProtected(*sender, static_cast<u16>(1000 + ssrc), active), active),
              NetworkSrtp::Ok);
    ASSERT_LE(receiver->srtpReceiveContextCount(), NetworkSrtp::kMaxReceiveContexts);
  }
  EXPECT_EQ(receiver->srtpReceiveContextCount(), NetworkSrtp::kMaxReceiveContexts);
  EXPECT_EQ(srtpReceive(*receiver, activeFirst, active), NetworkSrtp::Replayed) << "the active source kept its window";
}

// A first packet that fails leaves nothing behind: s_l is not taken from it
// (taking it would put the genuine next packet into the wrong counter).
TEST(SrtpSession, FailedFirstPacketSetsNoCounter) {
  auto sender = srtpLoopSession();
  auto other = srtpLoopSession();
  auto receiver = srtpLoopSession();
  const orv::array<u8> forged = srtpCorrupted(srtpProtected(*other, 40000, 9));
  EXPECT_EQ(srtpReceive(*receiver, forged, 9), NetworkSrtp::AuthenticationFailed);
  EXPECT_EQ(srtpReceive(*receiver, srtpProtected(*sender, 5, 9), 9), NetworkSrtp::Ok);
}

TEST(SrtpSession, SrtcpIndicesAndReplays) {
  auto sender = srtpLoopSession(7);
  auto receiver = srtpLoopSession(7);
  std::vector<orv::array<u8>> sent;
  for (i32 i = 0; i < 3; ++i) {
    orv::array<u8> rtcp = srtpSessionBytes("80c9000100000042");  // an RR without blocks
    sender->protectRtcp(rtcp, 0x42);
    EXPECT_EQ(to_hex(rtcp.ref().sub(rtcp.size() - 4)), i == 0 ? "80000000" : (i == 1 ? "80000001" : "80000002"));
    sent.push_back(std::move(rtcp));
  }
  for (const i32 i : {1, 0, 2}) {
    orv::array<u8> copy(sent[static_cast<std::size_t>(i)]);
    EXPECT_EQ(receiver->unprotectRtcp(copy, 0x42), NetworkSrtp::Ok);
    EXPECT_EQ(to_hex(copy.ref()), "80c9000100000042");
  }
  orv::array<u8> again(sent[1]);
  EXPECT_EQ(receiver->unprotectRtcp(again, 0x42), NetworkSrtp::Replayed);
}

// DTLS-SRTP without rtcp-mux: SRTCP uses the RTCP component's keys.
TEST(SrtpSession, SeparateRtcpKeys) {
  const std::string rtpMaster = srtpSessionMaster(1, 1);
  const std::string rtcpMaster = srtpSessionMaster(1, 2);
  NetworkSrtp split("test", srtpSessionKeys(1, rtpMaster, rtpMaster), srtpSessionKeys(1, rtcpMaster, rtcpMaster), false);
  NetworkSrtp rtpOnly("test", srtpSessionKeys(1, rtpMaster, rtpMaster), false);
  NetworkSrtp rtcpOnly("test", srtpSessionKeys(1, rtcpMaster, rtcpMaster), false);
  orv::array<u8> rtcp = srtpSessionBytes("80c9000100000042");
  split.protectRtcp(rtcp, 0x42);
  orv::array<u8> copy(rtcp);
  EXPECT_EQ(rtpOnly.unprotectRtcp(copy, 0x42), NetworkSrtp::AuthenticationFailed);
  EXPECT_EQ(rtcpOnly.unprotectRtcp(rtcp, 0x42), NetworkSrtp::Ok);
  EXPECT_EQ(srtpReceive(rtpOnly, srtpProtected(split, 1, 5), 5), NetworkSrtp::Ok);
}

TEST(SrtpSession, KeyLifetime) {
  const std::string master = srtpSessionMaster(1, 3);
  auto keys = srtpSessionKeys(1, master, master);
  EXPECT_EQ(keys->maxSrtpPackets, u64{1} << 48);
  EXPECT_EQ(keys->maxSrtcpPackets, u64{1} << 31);
  keys->maxSrtpPackets = 3;
  keys->maxSrtcpPackets = 2;
  NetworkSrtp session("test", std::move(keys), false);
  EXPECT_FALSE(session.isKeyLifetimeExhausted(1)) << "nothing sent yet";
  for (u16 seq = 0; seq < 3; ++seq) {
    EXPECT_FALSE(session.isKeyLifetimeExhausted(1));
    srtpProtected(session, seq, 1);
  }
  EXPECT_TRUE(session.isKeyLifetimeExhausted(1));
  EXPECT_FALSE(session.isKeyLifetimeExhausted(2));
  for (i32 i = 0; i < 2; ++i) {
    EXPECT_FALSE(session.isKeyLifetimeExhausted(2));
    orv::array<u8> rtcp = srtpSessionBytes("80c9000100000002");
    session.protectRtcp(rtcp, 2);
  }
  EXPECT_TRUE(session.isKeyLifetimeExhausted(2));
}

TEST(SrtpSession, KeysFingerprintAndRefusedKeys) {
  const std::string master = srtpSessionMaster(1, 3);
  u8 a[20];
  u8 b[20];
  srtpSessionKeys(1, master, master)->fingerprint(a);
  auto changed = srtpSessionKeys(1, master, master);
  changed->mki = srtpSessionBytes("01");
  changed->fingerprint(b);
  EXPECT_NE(to_hex(orv::array_const_ref<u8>(a, 20)), to_hex(orv::array_const_ref<u8>(b, 20)));
  srtpSessionKeys(1, master, master)->fingerprint(b);
  EXPECT_EQ(to_hex(orv::array_const_ref<u8>(a, 20)), to_hex(orv::array_const_ref<u8>(b, 20)));
  EXPECT_THROW(NetworkSrtp("test", srtpSessionKeys(9, master, master), false), orv::general_exception);
}

// --- libsrtp2 as the peer --------------------------------------------------

struct SrtpPeerCommand {
  std::string verb;
  std::string hex;
};

// Runs a peer program over the commands; its output lines, or an empty list
// with the exit status in `status`.
std::vector<std::string> srtpRunPeer(const std::string& program, u32 profile, const std::string& txHex,
                                     const std::string& rxHex, const std::vector<SrtpPeerCommand>& commands,
                                     int& status) {
  orv::testing_support::temp_folder folder;
  std::string input;
  for (const auto& command : commands) input += command.verb + " " + command.hex + "\n";
  orv::testing_support::put_file(folder.at("commands"), input);
  const auto result = orv::testing_support::run_command(program + " " + std::to_string(profile) + " " + txHex + " " +
                                                        rxHex + " < " +
                                                        orv::testing_support::shell_quote(folder.at("commands")));
  status = result.exit_code;
  std::vector<std::string> lines;
  std::istringstream stream(result.output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// We protect and the peer unprotects, and back: RTP across the 65535 -> 0
// wrap and SRTCP; replays and flipped bits are refused on both sides.
void srtpInteropWith(const std::string& program, u32 profile) {
  SCOPED_TRACE(profile);
  const std::string ourMaster = srtpSessionMaster(profile, 0x11);
  const std::string peerMaster = srtpSessionMaster(profile, 0x5a);
  NetworkSrtp ours("test", srtpSessionKeys(profile, ourMaster, peerMaster), false);
  constexpr u32 ourSsrc = 0x01020304;
  constexpr u32 peerSsrc = 0x0a0b0c0d;
  std::vector<u16> wrap;
  for (i32 n = 65530; n <= 65536 + 5; ++n) wrap.push_back(static_cast<u16>(n));

  std::vector<SrtpPeerCommand> commands;
  std::vector<std::string> expected;  // what each output line must be; "*" any packet
  for (const u16 seq : wrap) {
    commands.push_back({"unprotect-rtp", to_hex(srtpProtected(ours, seq, ourSsrc).ref())});
    expected.push_back(to_hex(srtpPlainRtp(seq, ourSsrc).ref()));
  }
  commands.push_back({"unprotect-rtp", commands[3].hex});  // replay
  expected.push_back("error");
  const orv::array<u8> next = srtpProtected(ours, 6, ourSsrc);
  commands.push_back({"unprotect-rtp", to_hex(srtpCorrupted(next).ref())});
  expected.push_back("error");
  commands.push_back({"unprotect-rtp", to_hex(next.ref())});
  expected.push_back(to_hex(srtpPlainRtp(6, ourSsrc).ref()));
  const char* rtcpPlain[] = {"80c9000101020304", "81c8000601020304000000010000000200000003000000040000000500000006"};
  for (const char* plain : rtcpPlain) {
    orv::array<u8> rtcp = srtpSessionBytes(plain);
    ours.protectRtcp(rtcp, ourSsrc);
    commands.push_back({"unprotect-rtcp", to_hex(rtcp.ref())});
    expected.push_back(plain);
  }
  commands.push_back({"unprotect-rtcp", commands.back().hex});  // replay
  expected.push_back("error");
  orv::array<u8> flippedRtcp = srtpSessionBytes(rtcpPlain[1]);
  ours.protectRtcp(flippedRtcp, ourSsrc);
  flippedRtcp[9] ^= 0x04;
  commands.push_back({"unprotect-rtcp", to_hex(flippedRtcp.ref())});
  expected.push_back("error");
  const std::size_t firstPeerPacket = commands.size();
  for (const u16 seq : wrap) {
    commands.push_back({"protect-rtp", to_hex(srtpPlainRtp(seq, peerSsrc).ref())});
    expected.push_back("*");
  }
  for (const char* plain : {"80c900010a0b0c0d", "81c800060a0b0c0d000000010000000200000003000000040000000500000006"}) {
    commands.push_back({"protect-rtcp", plain});
    expected.push_back("*");
  }

  int status = 0;
  const auto lines = srtpRunPeer(program, profile, peerMaster, ourMaster, commands, status);
  ASSERT_EQ(status, 0) << program;
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < firstPeerPacket; ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i << ": " << commands[i].verb;
  }

  // What the peer protected, we unprotect.
  std::size_t line = firstPeerPacket;
  std::vector<orv::array<u8>> fromPeer;
  for (const u16 seq : wrap) {
    orv::array<u8> packet = srtpSessionBytes(lines[line++]);
    orv::array<u8> plain;
    ASSERT_EQ(srtpReceive(ours, packet, peerSsrc, &plain), NetworkSrtp::Ok) << "seq " << seq;
    EXPECT_EQ(to_hex(plain.ref()), to_hex(srtpPlainRtp(seq, peerSsrc).ref().sub(kSrtpSessionHeader)));
    fromPeer.push_back(std::move(packet));
  }
  EXPECT_EQ(srtpReceive(ours, fromPeer[2], peerSsrc), NetworkSrtp::Replayed);
  EXPECT_EQ(srtpReceive(ours, srtpCorrupted(fromPeer[2]), peerSsrc), NetworkSrtp::Replayed);
  for (const char* plain : {"80c900010a0b0c0d", "81c800060a0b0c0d000000010000000200000003000000040000000500000006"}) {
    orv::array<u8> packet = srtpSessionBytes(lines[line++]);
    orv::array<u8> flipped(packet);
    flipped[flipped.size() - 1] ^= 0x01;
    EXPECT_EQ(ours.unprotectRtcp(flipped, peerSsrc), NetworkSrtp::AuthenticationFailed);
    orv::array<u8> copy(packet);
    ASSERT_EQ(ours.unprotectRtcp(copy, peerSsrc), NetworkSrtp::Ok);
    EXPECT_EQ(to_hex(copy.ref()), plain);
    EXPECT_EQ(ours.unprotectRtcp(packet, peerSsrc), NetworkSrtp::Replayed);
  }
}

TEST(SrtpSession, LibsrtpPeerThroughPylibsrtp) {
  const std::string python = orv::testing_support::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string script = std::string(ORV_TESTDATA_DIR) + "/../siplib/tests/peers/srtp_peer.py";
  const std::string program = python + " " + orv::testing_support::shell_quote(script);
  int status = 0;
  srtpRunPeer(program, 1, srtpSessionMaster(1, 1), srtpSessionMaster(1, 1), {}, status);
  if (status == 3 || status == 127) ORV_MISSING_TOOL("python3-pylibsrtp");
  for (const u32 profile : {1u, 2u, 7u, 8u}) srtpInteropWith(program, profile);
}

// The AES-256 suites through libsrtp2's C API. The AES-192 suites are
// checked by the RFC 6188 section 7.4 vectors only: libsrtp 2.5 built
// without OpenSSL's KDF (Debian's) runs its AES-256 PRF over key || salt for
// 24-byte keys, so its session keys differ from the RFC's.
TEST(SrtpSession, LibsrtpPeerThroughItsCApi) {
#if defined(SIPLIB_SRTP_PEER_PROGRAM)
  for (const u32 profile : {5u, 6u}) srtpInteropWith(SIPLIB_SRTP_PEER_PROGRAM, profile);
#else
  ORV_MISSING_TOOL("libsrtp2-dev");
#endif
}

}  // namespace
}  // namespace Rtp::Private
