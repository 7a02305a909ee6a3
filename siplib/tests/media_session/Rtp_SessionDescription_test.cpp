// Offers and answers of the media session: one table of their description
// and our settings against the properties of our answer, the RFC 3264 and
// RFC 4317 examples among its rows; the public SDP samples as their offers;
// our offers and answers read by an independent parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_base64.h"
#include "orv_message_loop.h"
#include "orv_sdp_parser.h"
#include "orv_sdp_redact.h"
#include "orv_sdp_writer.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using orv::u8;
using orv::u16;
using Rtp::Session;
using Rtp::Doubles::Mode;
namespace ts = orv::testing_support;

// The session as a call's answerer sees it: audio and video desired, both
// streams with a network, MSRP absent.
struct AnsweringSession {
  explicit AnsweringSession(std::unique_ptr<Rtp::Settings::Session> settings, u32 roleState = 0,
                            u32 desired = Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::IncomingVideo |
                                          Rtp::DesiredMedia::OutgoingVideo) {
    session = Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Incoming, {},
                              desired, nullptr, "Table");
    session->setStreamNetwork(session->audio(), std::make_unique<Rtp::Doubles::FakeNetwork>(40000, roleState));
    session->setStreamNetwork(session->video(), std::make_unique<Rtp::Doubles::FakeNetwork>(40002, roleState));
  }

  // Our answer to their text (which must parse).
  orv::sdp::session_description answer(const std::string& theirText) {
    orv::sdp::session_description theirs;
    EXPECT_TRUE(orv::sdp::parse(theirs, orv::string_const_ref(theirText.data(), static_cast<i32>(theirText.size()))));
    orv::sdp::session_description working = session->ourDescription();
    session->processTheirSessionDescription(working, audio, video, text, theirs);
    Session::setPlaceholderOrigin(working);
    return working;
  }

  std::unique_ptr<Session> session;
  std::unique_ptr<Session::StreamInfo> audio, video;
  std::unique_ptr<Session::MessageStream::Info> text;
};

std::string sdpText(const orv::sdp::session_description& description) {
  const orv::string text = orv::sdp::write(description);
  return std::string(text.data(), static_cast<size_t>(text.size()));
}

// The reasons logged for refused lines, by media index.
// Everything logged so far is appended to `logged`.
std::map<int, std::string> refusalReasons(ts::incident_log& log, std::string& logged) {
  log.deliver();
  for (const auto& entry : log.entries) {
    orv::string text;
    logged += ts::std_text(entry->format(text));
  }
  std::map<int, std::string> reasons;
  for (const auto& entry : log.with_message("rejected.")) {
    const std::string message = ts::std_text(entry->message);
    const size_t open = message.find("Media[");
    reasons[std::stoi(message.substr(open + 6))] = ts::incident_log::attribute(*entry, "Reason");
  }
  log.entries.clear();
  return reasons;
}

bool hasZrtpHash(const orv::sdp::media_description& media) {
  for (const orv::string& other : media.attributes.other) {
    if (ts::std_text(other).rfind("zrtp-hash:", 0) == 0) return true;
  }
  return false;
}

// What every answer must hold, whatever the offer: one line per offered
// line, never a secure profile without crypto or fingerprint, a crypto
// attribute that echoes one of their tags with a key of ours unlike
// theirs, zrtp-hash only on accepted RTP lines of a session with ZRTP on,
// and a text our parser reads back to the same text.
void expectSoundAnswer(const orv::sdp::session_description& answer, const std::string& theirText, bool zrtpOn,
                       std::set<std::string>* keyTexts) {
  orv::sdp::session_description theirs;
  ASSERT_TRUE(orv::sdp::parse(theirs, orv::string_const_ref(theirText.data(), static_cast<i32>(theirText.size()))));
  ASSERT_EQ(answer.media.size(), theirs.media.size());
  for (i32 i = 0; i < answer.media.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "line " << i);
    const orv::sdp::media_description& ours = *answer.media[i];
    const orv::sdp::media_description& their = *theirs.media[i];
    const bool accepted = ours.port.ref() != "0";
    const u32 profile = static_cast<u32>(Rtp::parseTransportProfile(ours.protocol));
    if (accepted && (profile & Rtp::ProfileMask::Secure) != 0) {
      EXPECT_TRUE(!ours.attributes.crypto.empty() || !ours.attributes.fingerprint.empty() || hasZrtpHash(ours))
          << "a secure line answered without any key exchange";
    }
    if (accepted && (profile & Rtp::ProfileMask::AnyRtp) != 0) {
      EXPECT_EQ(hasZrtpHash(ours), zrtpOn);
    }
    if (!accepted || ours.attributes.crypto.empty()) continue;
    ASSERT_EQ(ours.attributes.crypto.size(), 1);
    const orv::sdp::crypto& mine = *ours.attributes.crypto[0];
    bool echoed = false;
    for (const orv::sdp::crypto* offered : their.attributes.crypto) {
      if (offered->tag.ref() != mine.tag.ref()) continue;
      echoed = true;
      EXPECT_EQ(ts::std_text(offered->suite), ts::std_text(mine.suite));
      ASSERT_EQ(mine.key_params.size(), 1);
      EXPECT_EQ(mine.key_params[0].key_salt.size(), offered->key_params[0].key_salt.size());
      EXPECT_FALSE(mine.key_params[0].key_salt.ref() == offered->key_params[0].key_salt.ref());
    }
    EXPECT_TRUE(echoed) << "tag " << ts::std_text(mine.tag) << " was not offered";
    if (keyTexts) {
      orv::string encoded;
      const auto& salt = mine.key_params[0].key_salt;
      orv::base64::encode_append(encoded, orv::array_const_ref<u8>(reinterpret_cast<const u8*>(salt.data()), salt.size()));
      keyTexts->insert(ts::std_text(encoded));
    }
  }
  const orv::string written = orv::sdp::write(answer);
  orv::sdp::session_description reread;
  ASSERT_TRUE(orv::sdp::parse(reread, written));
  EXPECT_EQ(sdpText(reread), ts::std_text(written));
}

// --- The table ---

struct LineExpectation {
  const char* reason;   // refused with this reason; "" refused later (a better line won); nullptr accepted
  const char* format;   // accepted: the first format of our line
  orv::sdp::setup setup = orv::sdp::setup::none;
  bool rtcpMux = false;
};

struct TableRow {
  const char* name;
  const char* sdp;
  Mode sdes, dtls, zrtp;
  std::vector<LineExpectation> lines;
  bool honorTheirCodecList = false;
  bool only8kTelephoneEvents = false;
  u32 dtlsRoleState = 0;
};

constexpr const char* kTheirKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 30 bytes (RFC 4568 section 8)
constexpr const char* kFingerprint =
    "a=fingerprint:sha-256 19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2\r\n";

const std::vector<TableRow>& table() {
  using S = orv::sdp::setup;
  static const std::string savpCrypto = std::string("m=audio 49170 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") +
                                        kTheirKey + "|2^20|1:4\r\n";
  static const std::string head = "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=-\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n";
  static const std::string rows[] = {
      head + savpCrypto,
      head + "m=audio 49170 RTP/SAVP 0\r\na=crypto:1 F8_128_HMAC_SHA1_80 inline:" + kTheirKey + "\r\n",
      head + "m=audio 49170 RTP/SAVP 0\r\na=crypto:1 F8_128_HMAC_SHA1_80 inline:" + kTheirKey +
          "\r\na=zrtp-hash:1.10 AB4AEB2AF7EC5B6D37E0C4C6E8E1B93D2C4F1E3AD9F2A38E0F5B5D5C5E2A3B4C\r\n",
      head + savpCrypto + kFingerprint + "a=setup:actpass\r\n",
      head + "m=audio 49170 UDP/TLS/RTP/SAVPF 0\r\n" + kFingerprint + "a=setup:actpass\r\n",
      head + "m=audio 49170 UDP/TLS/RTP/SAVPF 0\r\n" + kFingerprint + "a=setup:active\r\n",
      head + "m=audio 49170 UDP/TLS/RTP/SAVPF 0\r\n" + kFingerprint + "a=setup:passive\r\n",
      head + "m=audio 49170 UDP/TLS/RTP/SAVPF 0\r\n" + kFingerprint + "a=setup:holdconn\r\n",
      head + savpCrypto + kFingerprint + "a=setup:holdconn\r\n",
      head + savpCrypto + "m=audio 49180 RTP/AVP 0\r\n",
      head + "m=audio 49180 RTP/AVP 0\r\n" + savpCrypto,
      head + "m=audio 49170 RTP/AVP 0\r\na=rtcp-mux\r\n",
      head + "m=audio 49170 RTP/XYZ 0\r\nm=message 7394 TCP/MSRP *\r\na=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd\r\n"
             "a=path:msrp://192.0.2.101:7394/2s93i93idj;tcp\r\nm=application 9 RTP/AVP 100\r\n",
      head + "m=audio 49170 RTP/AVP 8 0\r\n",
      head + "m=audio 49170 RTP/AVP 0 96 97\r\na=rtpmap:96 telephone-event/48000\r\na=rtpmap:97 telephone-event/8000\r\n",
      head + "m=audio 49170 RTP/AVP 0\r\nm=audio 00 RTP/AVP 0\r\nm=audio 65535 RTP/AVP 0\r\n",
      head + "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 G729/8000\r\n",
  };
  static const std::vector<TableRow> all = {
      // RFC 3264 section 10.1, as printed: host names are not addresses.
      {"rfc3264-10.1-as-printed",
       "v=0\r\no=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\r\ns=\r\n"
       "c=IN IP4 host.atlanta.example.com\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0 8 97\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=rtpmap:8 PCMA/8000\r\na=rtpmap:97 iLBC/8000\r\nm=video 51372 RTP/AVP 31 32\r\na=rtpmap:31 H261/90000\r\n"
       "a=rtpmap:32 MPV/90000\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{"Ill-formed network address.", nullptr}, {"Ill-formed network address.", nullptr}}},
      // The same offer on addresses: PCMU (our first codec) and MPV, as Bob answers.
      {"rfc3264-10.1",
       "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
       "m=audio 49170 RTP/AVP 0 8 97\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 iLBC/8000\r\n"
       "m=video 51372 RTP/AVP 31 32\r\na=rtpmap:31 H261/90000\r\na=rtpmap:32 MPV/90000\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}, {nullptr, "32"}}},
      // RFC 3264 section 10.2: both streams refused by the offerer.
      {"rfc3264-10.2",
       "v=0\r\no=carol 28908764872 28908764872 IN IP4 100.3.6.6\r\ns=-\r\nt=0 0\r\nc=IN IP4 192.0.2.4\r\n"
       "m=audio 0 RTP/AVP 0 1 3\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:1 1016/8000\r\na=rtpmap:3 GSM/8000\r\n"
       "m=video 0 RTP/AVP 31 34\r\na=rtpmap:31 H261/90000\r\na=rtpmap:34 H263/90000\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{"Media stream is disabled.", nullptr}, {"Media stream is disabled.", nullptr}}},
      // RFC 4317 section 2.3: telephone events keep their number 98.
      {"rfc4317-2.3",
       "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
       "m=audio 49170 RTP/AVP 0 97 98\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:97 iLBC/8000\r\n"
       "a=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\nm=video 51372 RTP/AVP 31 32\r\n"
       "a=rtpmap:31 H261/90000\r\na=rtpmap:32 MPV/90000\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}, {nullptr, "32"}}},
      // RFC 4317 section 2.4: the second audio line carries only events.
      {"rfc4317-2.4",
       "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
       "m=audio 49170 RTP/AVP 0 97\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:97 iLBC/8000\r\n"
       "m=audio 49172 RTP/AVP 98\r\na=rtpmap:98 telephone-event/8000\r\na=sendonly\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}, {"No common audio format.", nullptr}}},
      // RFC 4317 section 3.1: a held stream is still negotiated.
      {"rfc4317-3.1",
       "v=0\r\no=alice 2890844526 2890844527 IN IP4 192.0.2.101\r\ns=\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
       "m=audio 49170 RTP/AVP 0 97\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:97 iLBC/8000\r\na=sendonly\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}}},
      // RFC 4317 section 4.3: iLBC under their dynamic number; the deleted video stays refused.
      {"rfc4317-4.3",
       "v=0\r\no=bob 2808844564 2808844565 IN IP4 192.0.2.102\r\ns=\r\nc=IN IP4 192.0.2.102\r\nt=0 0\r\n"
       "m=audio 49172 RTP/AVP 99\r\na=rtpmap:99 iLBC/8000\r\nm=video 0 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "99"}, {"Media stream is disabled.", nullptr}}},
      {"sdes-best-effort", rows[0].c_str(), Mode::BestEffort, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}}},
      {"sdes-required-zrtp-on", rows[0].c_str(), Mode::Required, Mode::Disabled, Mode::BestEffort, {{nullptr, "0"}}},
      // No acceptable crypto under Best Effort: refused, never answered in plaintext.
      {"sdes-no-common-suite", rows[1].c_str(), Mode::BestEffort, Mode::Disabled, Mode::Disabled,
       {{"No common cipher suites via SDES.", nullptr}}},
      {"sdes-no-common-suite-zrtp-keys-it", rows[2].c_str(), Mode::BestEffort, Mode::Disabled, Mode::BestEffort,
       {{nullptr, "0"}}},
      {"sdes-no-common-suite-required", rows[1].c_str(), Mode::Required, Mode::BestEffort, Mode::BestEffort,
       {{"No common cipher suites via SDES.", nullptr}}},
      {"sdes-disabled-crypto-only", rows[0].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled,
       {{"Peer requires secure session via RTP/SAVP+SDES which is disabled on local side.", nullptr}}},
      {"sdes-disabled-crypto-and-dtls", rows[3].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled,
       {{nullptr, "0", S::active}}},
      {"both-disabled-crypto-and-dtls", rows[3].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{"Peer requires secure session via RTP/SAVP+SDES or +DTLS which are both disabled on local side.", nullptr}}},
      // RFC 5763 section 5 / RFC 8842 section 5.3: the answerer's role.
      {"dtls-actpass", rows[4].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled, {{nullptr, "0", S::active}}},
      {"dtls-actpass-passive-endpoint", rows[4].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled,
       {{nullptr, "0", S::passive}}, false, false, 2},
      {"dtls-active", rows[5].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled, {{nullptr, "0", S::passive}}},
      {"dtls-passive", rows[6].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled, {{nullptr, "0", S::active}}},
      {"dtls-holdconn", rows[7].c_str(), Mode::Disabled, Mode::BestEffort, Mode::Disabled,
       {{"Peer requires secure session via RTP/SAVPF+DTLS but doesn't provide all required attributes.", nullptr}}},
      {"dtls-disabled", rows[4].c_str(), Mode::BestEffort, Mode::Disabled, Mode::Disabled,
       {{"Peer requires secure session via RTP/SAVPF+DTLS which is disabled on local side.", nullptr}}},
      {"sdes-with-holdconn", rows[8].c_str(), Mode::BestEffort, Mode::BestEffort, Mode::Disabled,
       {{nullptr, "0", S::none}}},
      {"secure-then-plain", rows[9].c_str(), Mode::BestEffort, Mode::Disabled, Mode::Disabled,
       {{nullptr, "0"}, {"Not better than a previously selected media.", nullptr}}},
      {"plain-then-secure", rows[10].c_str(), Mode::BestEffort, Mode::Disabled, Mode::Disabled,
       {{"", nullptr}, {nullptr, "0"}}},
      {"plain-while-sdes-required", rows[10].c_str(), Mode::Required, Mode::Disabled, Mode::Disabled,
       {{"Not a secure session; RTP/SAVP+SDES or +DTLS is required on local side.", nullptr}, {nullptr, "0"}}},
      // RFC 5761 section 5.1.1: rtcp-mux only in answer to an offer of it.
      {"rtcp-mux-offered", rows[11].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{nullptr, "0", S::none, true}}},
      {"rtcp-mux-not-offered", rows[9].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{"Peer requires secure session via RTP/SAVP+SDES which is disabled on local side.", nullptr},
        {nullptr, "0", S::none, false}}},
      {"transports-and-kinds", rows[12].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{"Unsupported media transport.", nullptr},
        {"Media type not supported.", nullptr},
        {"The specified media type is not supported over RTP/AVP transport.", nullptr}}},
      {"our-codec-order", rows[13].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}}},
      {"their-codec-order", rows[13].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "8"}}, true},
      {"only-8k-events", rows[14].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}}, false,
       true},
      {"ports", rows[15].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled,
       {{nullptr, "0"}, {"Media disabled.", nullptr}, {"Not better than a previously selected media.", nullptr}}},
      // A static number is the static codec, whatever their rtpmap says.
      {"static-payload-rtpmap", rows[16].c_str(), Mode::Disabled, Mode::Disabled, Mode::Disabled, {{nullptr, "0"}}},
  };
  return all;
}

TEST(RtpSessionAnswer, TableOfOffersAndSettings) {
  orv::message_loop loop;
  ts::incident_log log;
  ts::temp_folder folder;
  std::set<std::string> keyTexts = {kTheirKey};
  std::string everything;
  int written = 0;
  for (const TableRow& row : table()) {
    SCOPED_TRACE(row.name);
    auto settings = Rtp::Doubles::tableSettings(row.sdes, row.dtls, row.zrtp);
    settings->PerNetworkType.Wifi.HonorTheirCodecList = row.honorTheirCodecList;
    settings->DtmfRfc2833.NegotiateOnly8kHzClockRate = row.only8kTelephoneEvents;
    AnsweringSession answering(std::move(settings), row.dtlsRoleState);
    for (const auto& key : answering.session->audio().localKeys()) {
      orv::string encoded;
      orv::base64::encode_append(encoded, key.masterKey);
      keyTexts.insert(ts::std_text(encoded));
    }
    log.entries.clear();
    const orv::sdp::session_description answer = answering.answer(row.sdp);
    const auto reasons = refusalReasons(log, everything);
    ASSERT_EQ(answer.media.size(), static_cast<i32>(row.lines.size()));
    for (size_t i = 0; i < row.lines.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "line " << i);
      const LineExpectation& expected = row.lines[i];
      const orv::sdp::media_description& ours = *answer.media[static_cast<i32>(i)];
      const auto reason = reasons.find(static_cast<int>(i));
      if (expected.reason) {
        EXPECT_EQ(ts::std_text(ours.port), "0");
        if (*expected.reason) {
          ASSERT_NE(reason, reasons.end());
          EXPECT_EQ(reason->second, expected.reason);
        }
        continue;
      }
      EXPECT_EQ(reason, reasons.end()) << reason->second;
      EXPECT_NE(ts::std_text(ours.port), "0");
      ASSERT_FALSE(ours.formats.empty());
      EXPECT_EQ(ts::std_text(ours.formats[0]), expected.format);
      EXPECT_EQ(ours.attributes.setup, expected.setup);
      EXPECT_EQ(ours.attributes.fingerprint.empty(), expected.setup == orv::sdp::setup::none);
      EXPECT_EQ(ours.attributes.rtcp_mux, expected.rtcpMux);
    }
    expectSoundAnswer(answer, row.sdp, row.zrtp != Mode::Disabled, &keyTexts);
    ts::put_file(folder.at("answer" + std::to_string(written++) + ".sdp"), sdpText(answer));
  }
  // Nothing logged during the table shows a key, ours or theirs.
  ASSERT_NE(everything.find("inline:********"), std::string::npos);
  for (const std::string& key : keyTexts) {
    EXPECT_EQ(everything.find(key.substr(0, 16)), std::string::npos) << "key text in the log";
  }
}

// Details of the chosen stream the table's columns do not show.
TEST(RtpSessionAnswer, ChosenStreamRecordsTheirTermsAndEchoesTheirNumbers) {
  orv::message_loop loop;
  AnsweringSession answering(Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled));
  const std::string offer = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.101\r\ns=-\r\nt=0 0\r\n") +
                            "m=audio 65535 RTP/SAVP 0 99 101\r\nc=IN IP6 ::ffff:192.0.2.7\r\n"
                            "a=rtpmap:99 ILBC/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n"
                            "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + kTheirKey + "|2^20|1:4 KDR=3\r\n";
  const orv::sdp::session_description answer = answering.answer(offer);
  ASSERT_TRUE(answering.audio);
  const Session::StreamInfo& info = *answering.audio;
  EXPECT_EQ(info.theirRtp.ipv4, 0xC0000207u) << "a mapped IPv6 address is taken as IPv4";
  EXPECT_EQ(info.theirRtcp.port, 65534) << "RTP on 65535 puts RTCP below it";
  EXPECT_EQ(info.codecOptions.PacketTimeInMilliSeconds, 30u);
  EXPECT_EQ(*info.telephoneEvents.find(8000u), 101u);
  ASSERT_TRUE(info.sdes);
  EXPECT_EQ(ts::std_text(info.sdes->tag), "7");
  EXPECT_EQ(info.sdes->keyDerivationRate, 8u);
  EXPECT_EQ(info.sdes->srtpLifetime, 1u << 20);
  ASSERT_EQ(info.sdes->mki.size(), 4);
  EXPECT_EQ(info.sdes->mki[3], 1);
  const orv::sdp::media_description& ours = *answer.media[0];
  EXPECT_EQ(ts::std_text(ours.formats[0]), "0");
  EXPECT_EQ(ours.formats.size(), 2) << "the chosen codec and the events, nothing else";
  EXPECT_EQ(ts::std_text(ours.formats[1]), "101");
  const orv::sdp::crypto& crypto = *ours.attributes.crypto[0];
  EXPECT_EQ(ts::std_text(crypto.key_params[0].lifetime), "2^20");
  EXPECT_EQ(ts::std_text(crypto.key_params[0].mki), "1");
  // Only the chosen key keeps a tag, theirs, so a later offer repeats it.
  i32 tagged = 0;
  for (const auto& key : answering.session->audio().localKeys()) tagged += key.tag.empty() ? 0 : 1;
  EXPECT_EQ(tagged, 1);

  // Crypto that must not be chosen: unencrypted, bad lifetimes, bad MKI.
  for (const char* bad : {"UNENCRYPTED_SRTP", "KDR=25"}) {
    AnsweringSession other(Rtp::Doubles::tableSettings(Mode::Required, Mode::Disabled, Mode::Disabled));
    const std::string text = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.101\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n") +
                             "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey + " " +
                             bad + "\r\n";
    EXPECT_EQ(ts::std_text(other.answer(text).media[0]->port), "0") << bad;
  }
  for (const char* bad : {"|2^63", "|2^49", "|1:9", "|256:1"}) {
    AnsweringSession other(Rtp::Doubles::tableSettings(Mode::Required, Mode::Disabled, Mode::Disabled));
    const std::string text = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.101\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n") +
                             "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey + bad +
                             "\r\n";
    EXPECT_EQ(ts::std_text(other.answer(text).media[0]->port), "0") << bad;
  }
}

// Every public sample as their offer: an answer or a refusal, never a crash,
// and whatever we answer reads back.
TEST(RtpSessionAnswer, PublicSamplesAsTheirOffer) {
  orv::message_loop loop;
  const std::string folder = std::string(ORV_TESTDATA_DIR) + "/sdp-samples";
  int read = 0;
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(folder)) names.push_back(file.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = ts::file_content(folder + "/" + name);
    orv::sdp::session_description theirs;
    if (!orv::sdp::parse(theirs, orv::string_const_ref(text.data(), static_cast<i32>(text.size())))) continue;
    ++read;
    for (Mode sdes : {Mode::Disabled, Mode::BestEffort, Mode::Required}) {
      AnsweringSession answering(Rtp::Doubles::tableSettings(sdes, Mode::BestEffort, Mode::BestEffort));
      expectSoundAnswer(answering.answer(text), text, true, nullptr);
    }
  }
  EXPECT_GT(read, 20);
}

// --- Our offers ---

struct OfferingSession {
  explicit OfferingSession(std::unique_ptr<Rtp::Settings::Session> settings, u32 desired = Rtp::DesiredMedia::Audio) {
    session = Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Outgoing, {},
                              desired, nullptr, "Offer");
    session->setStreamNetwork(session->audio(), std::make_unique<Rtp::Doubles::FakeNetwork>(40000));
    session->setStreamNetwork(session->video(), std::make_unique<Rtp::Doubles::FakeNetwork>(40002));
  }
  orv::sdp::session_description offer() {
    session->writeOurOfferMedia();
    orv::sdp::session_description our = session->ourDescription();
    Session::setPlaceholderOrigin(our);
    return our;
  }
  std::unique_ptr<Session> session;
};

std::vector<std::string> lineSummary(const orv::sdp::session_description& description) {
  std::vector<std::string> lines;
  for (const orv::sdp::media_description* media : description.media) {
    std::string line = ts::std_text(media->media) + " " + ts::std_text(media->port) + " " + ts::std_text(media->protocol);
    for (const orv::string& format : media->formats) line += " " + ts::std_text(format);
    if (!media->attributes.crypto.empty()) line += " crypto*" + std::to_string(media->attributes.crypto.size());
    if (!media->attributes.fingerprint.empty()) line += " fingerprint";
    if (media->attributes.setup != orv::sdp::setup::none) line += " " + ts::std_text(orv::sdp::setup_name(media->attributes.setup));
    if (hasZrtpHash(*media)) line += " zrtp-hash";
    lines.push_back(line);
  }
  return lines;
}

TEST(RtpSessionOffer, LinesByKeyExchangeModes) {
  orv::message_loop loop;
  struct Case {
    Mode sdes, dtls, zrtp;
    bool avpf;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Mode::BestEffort, Mode::Disabled, Mode::Disabled, false,
       {"audio 40000 RTP/SAVP 0 8 102 101 crypto*2", "audio 40000 RTP/AVP 0 8 102 101"}},
      {Mode::Disabled, Mode::BestEffort, Mode::Disabled, true,
       {"audio 40000 UDP/TLS/RTP/SAVPF 0 8 102 101 fingerprint setup:actpass", "audio 40000 RTP/AVPF 0 8 102 101"}},
      {Mode::Required, Mode::Disabled, Mode::BestEffort, false, {"audio 40000 RTP/SAVP 0 8 102 101 crypto*2 zrtp-hash"}},
      {Mode::Disabled, Mode::Disabled, Mode::BestEffort, false, {"audio 40000 RTP/AVP 0 8 102 101 zrtp-hash"}},
  };
  for (const Case& c : cases) {
    auto settings = Rtp::Doubles::tableSettings(c.sdes, c.dtls, c.zrtp);
    settings->Profile = c.avpf ? Rtp::Settings::RtpProfile::Avpf : Rtp::Settings::RtpProfile::Avp;
    OfferingSession offering(std::move(settings));
    const auto offer = offering.offer();
    EXPECT_EQ(lineSummary(offer), c.lines);
    EXPECT_EQ(ts::std_text(offer.origin.address), "172.26.170.170");
  }
}

TEST(RtpSessionOffer, CodecTelephoneEventsAndKeptNumbers) {
  orv::message_loop loop;
  auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
  settings->PerNetworkType.Wifi.Codecs.Audio = {"103", "0", "103"};
  OfferingSession offering(std::move(settings));
  auto offer = offering.offer();
  ASSERT_EQ(offer.media.size(), 1);
  EXPECT_EQ(lineSummary(offer)[0], "audio 40000 RTP/AVP 103 0 101 121") << "events for 8000 and 48000 after the codecs";
  EXPECT_EQ(ts::std_text(*offer.media[0]->attributes.rtpmap.find(orv::string("103"))), "opus/48000/2");
  EXPECT_EQ(offer.media[0]->attributes.rtpmap.find(orv::string("0")), nullptr) << "PCMU is well known";

  // Their answer numbered Opus 111: while the numbers are kept, our next offer says 111.
  orv::sdp::session_description theirs;
  const char* answer = "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                       "m=audio 5000 RTP/AVP 111 0\r\na=rtpmap:111 OPUS/48000/2\r\n";
  ASSERT_TRUE(orv::sdp::parse(theirs, answer));
  orv::sdp::session_description working = offering.session->ourDescription();
  std::unique_ptr<Session::StreamInfo> audio, video;
  std::unique_ptr<Session::MessageStream::Info> text;
  offering.session->processTheirSessionDescription(working, audio, video, text, theirs);
  ASSERT_TRUE(audio);
  offering.session->setStreamInfo(offering.session->audio(), std::move(audio));
  EXPECT_EQ(lineSummary(offering.offer())[0], "audio 40000 RTP/AVP 111 0 101 121");
}

// A later offer writes the secure line again into the place of the earlier
// one, even after it was refused, in the DTLS role the answer gave us.
TEST(RtpSessionOffer, LaterOfferReusesRefusedSecureLine) {
  orv::message_loop loop;
  OfferingSession offering(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::BestEffort, Mode::Disabled));
  offering.offer();
  orv::sdp::session_description& our = const_cast<orv::sdp::session_description&>(offering.session->ourDescription());
  Session::rejectMediaDescription(*our.media[0]);
  auto info = std::make_unique<Session::StreamInfo>();
  info->mediaIndex = 1;
  info->ourDtlsRole = 1;
  offering.session->setStreamInfo(offering.session->audio(), std::move(info));
  const auto again = offering.offer();
  EXPECT_EQ(lineSummary(again), (std::vector<std::string>{"audio 40000 UDP/TLS/RTP/SAVP 0 8 102 101 fingerprint setup:active",
                                                          "audio 40000 RTP/AVP 0 8 102 101"}));
  const orv::string written = orv::sdp::write(again);
  orv::sdp::session_description reread;
  ASSERT_TRUE(orv::sdp::parse(reread, written));
  EXPECT_EQ(sdpText(reread), ts::std_text(written));
}

// ICE attributes: our credentials and candidates; once the check list is
// complete, only the selected candidates, and as controlling agent the
// remote-candidates of the selected pair (RFC 8839 section 5.7).
TEST(RtpSessionOffer, IceAttributesFollowTheCheckList) {
  orv::message_loop loop;
  auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
  settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
  OfferingSession offering(std::move(settings));
  auto& ice = offering.session->audio().ice();
  ice.local.ufrag = "8hhY";
  ice.local.pwd = "asd88fgpdd777uzjYhagZg";
  auto candidate = [](const char* address, const char* port, const char* component) {
    orv::sdp::candidate c;
    c.foundation = "1";
    c.component = component;
    c.transport = "UDP";
    c.priority = "2130706431";
    c.address = address;
    c.port = port;
    c.type = "host";
    return c;
  };
  ice.localCandidates = {candidate("192.0.2.1", "40000", "1"), candidate("192.0.2.1", "40001", "2"),
                         candidate("198.51.100.1", "50000", "1")};
  auto offer = offering.offer();
  EXPECT_EQ(ts::std_text(offer.media[0]->attributes.ice.credentials.ufrag), "8hhY");
  EXPECT_EQ(offer.media[0]->attributes.ice.candidates.size(), 3);
  EXPECT_TRUE(offer.media[0]->attributes.ice.remote_candidates.empty());

  ice.checkListCompleted = true;
  ice.controlling = true;
  ice.selectedRtp = Session::StreamIce::Pair{candidate("198.51.100.1", "50000", "1"), candidate("203.0.113.5", "6000", "1")};
  offer = offering.offer();
  const auto& attributes = offer.media[0]->attributes;
  EXPECT_EQ(ts::std_text(offer.media[0]->port), "50000");
  EXPECT_EQ(ts::std_text(offer.media[0]->connections[0]->address), "198.51.100.1");
  ASSERT_EQ(attributes.ice.candidates.size(), 1);
  ASSERT_EQ(attributes.ice.remote_candidates.size(), 1);
  EXPECT_EQ(ts::std_text(attributes.ice.remote_candidates[0].address), "203.0.113.5");
  EXPECT_TRUE(attributes.rtcp_port.empty()) << "RTCP on the next port of the selected address";
}

// RFC 3605: a=rtcp only when RTCP is not on the next odd port of the same
// address; the direction follows hold and the wanted video directions.
TEST(RtpSessionOffer, RtcpAttributeAddressRewritingAndDirections) {
  orv::message_loop loop;
  struct Case {
    u16 rtpPort;
    u32 rtcpIpv4;
    u16 rtcpPort;
    const char* rtcp;  // the a=rtcp value, "" for none
  };
  const Case cases[] = {{40000, 0xC0000201, 40001, ""},
                        {40001, 0xC0000201, 40002, "40002"},
                        {40000, 0xC0000202, 40001, "40001 IN IP4 192.0.2.2"}};
  for (const Case& c : cases) {
    OfferingSession offering(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled));
    auto network = std::make_unique<Rtp::Doubles::FakeNetwork>(c.rtpPort);
    network->setRtcp(c.rtcpIpv4, c.rtcpPort);
    offering.session->setStreamNetwork(offering.session->audio(), std::move(network));
    const std::string text = sdpText(offering.offer());
    const size_t at = text.find("a=rtcp:");
    EXPECT_EQ(at == std::string::npos ? "" : text.substr(at + 7, text.find("\r\n", at) - at - 7), c.rtcp) << text;
  }

  auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
  settings->Sdp.AddressTransformation.LocalIpv4.RemoteUnknown = Rtp::Settings::AddressTransformationValue::PrivateIpv4;
  settings->Sdp.PrivateIpv4 = "10.1.2.3";
  auto held = Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Outgoing,
                              {Rtp::HoldState::Held, Rtp::HoldState::Active},
                              Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::IncomingVideo, nullptr, "Held");
  held->setStreamNetwork(held->audio(), std::make_unique<Rtp::Doubles::FakeNetwork>(40000));
  held->setStreamNetwork(held->video(), std::make_unique<Rtp::Doubles::FakeNetwork>(40002));
  orv::sdp::session_description our = held->ourDescription();
  held->updateMediaDescription(our, held->audio(), Rtp::TransportProfile::Avp, Rtp::TransportProfile::Savp);
  held->updateMediaDescription(our, held->video(), Rtp::TransportProfile::Avp, Rtp::TransportProfile::Savp);
  orv::sdp::media_description video;
  video.media = "video";
  held->setMediaDirection(video, Rtp::HoldState::Held);
  EXPECT_EQ(video.attributes.direction, orv::sdp::direction::inactive);
  held->setMediaDirection(video, Rtp::HoldState::Active);
  EXPECT_EQ(video.attributes.direction, orv::sdp::direction::recvonly);
  ASSERT_EQ(our.media.size(), 1) << "no video line is appended without OutgoingVideo";
  EXPECT_EQ(our.media[0]->attributes.direction, orv::sdp::direction::sendonly);
  EXPECT_EQ(ts::std_text(our.media[0]->connections[0]->address), "10.1.2.3");
}

TEST(RtpSessionOffer, IndependentParserReadsOffersAndAnswers) {
  ORV_REQUIRE_TOOL("python3");
  orv::message_loop loop;
  ts::temp_folder folder;
  std::vector<std::string> expected;
  int count = 0;
  auto keep = [&](const orv::sdp::session_description& description) {
    ts::put_file(folder.at("doc" + std::to_string(count++) + ".sdp"), sdpText(description));
    for (const orv::sdp::media_description* media : description.media) {
      std::string line = ts::std_text(media->port) + " " + ts::std_text(media->protocol) + " ";
      for (i32 i = 0; i < media->formats.size(); ++i) line += (i ? "," : "") + ts::std_text(media->formats[i]);
      line += " ";
      for (i32 i = 0; i < media->attributes.crypto.size(); ++i) {
        line += (i ? "," : "") + ts::std_text(media->attributes.crypto[i]->tag);
      }
      expected.push_back(line);
    }
  };
  for (Mode sdes : {Mode::Disabled, Mode::BestEffort}) {
    for (Mode dtls : {Mode::Disabled, Mode::BestEffort}) {
      auto settings = Rtp::Doubles::tableSettings(sdes, dtls, Mode::BestEffort);
      settings->EnableWmsSemantic = true;
      OfferingSession offering(std::move(settings), Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::OutgoingVideo |
                                                        Rtp::DesiredMedia::IncomingVideo);
      keep(offering.offer());
    }
  }
  for (const TableRow& row : table()) {
    AnsweringSession answering(Rtp::Doubles::tableSettings(row.sdes, row.dtls, row.zrtp));
    keep(answering.answer(row.sdp));
  }
  std::string command = "python3 " + ts::shell_quote(std::string(SIPLIB_TEST_PEERS_DIR) + "/sdp_check.py");
  for (int i = 0; i < count; ++i) command += " " + ts::shell_quote(folder.at("doc" + std::to_string(i) + ".sdp"));
  const auto result = ts::run_command(command);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < result.output.size()) {
    const size_t end = result.output.find('\n', start);
    lines.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
