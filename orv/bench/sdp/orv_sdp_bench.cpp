// SDP text to the session model and back.
// peer: sofia-sip (sdp_parse with sdp_parser_free; sdp_print with
// sdp_printer_free), on the same two bodies: a 0.5 KB SIP audio offer and a
// 4 KB WebRTC-style offer (audio, video and data, ICE, DTLS, ssrc lines).
// Parsing includes releasing the result, on both sides.
#include <benchmark/benchmark.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>

#include "orv_sdp_parser.h"
#include "orv_sdp_writer.h"

namespace {

std::string with_crlf(const char* text) {
  std::string out;
  for (const char* c = text; *c != 0; ++c) {
    if (*c == '\n') out += '\r';
    out += *c;
  }
  return out;
}

const std::string& audio_offer() {
  static const std::string text = with_crlf(R"(v=0
o=alice 2890844526 2890844527 IN IP4 192.0.2.10
s=-
c=IN IP4 192.0.2.10
t=0 0
m=audio 49170 RTP/AVP 111 9 0 8 18 101
a=rtpmap:111 opus/48000/2
a=fmtp:111 useinbandfec=1;minptime=10
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:18 G729/8000
a=fmtp:18 annexb=no
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-16
a=ptime:20
a=maxptime:150
a=rtcp:49171
a=sendrecv
)");
  return text;
}

const std::string& webrtc_offer() {
  static const std::string text = with_crlf(R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS 9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 103 104 9 0 8 106 105 13 110 112 113 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:1467250027 1 udp 2122260223 192.0.2.40 46243 typ host generation 0 network-id 1
a=candidate:1467250027 2 udp 2122260222 192.0.2.40 47989 typ host generation 0 network-id 1
a=candidate:842163049 1 udp 1686052607 203.0.113.7 46243 typ srflx raddr 192.0.2.40 rport 46243 generation 0 network-id 1
a=candidate:435653019 1 tcp 1518280447 192.0.2.40 9 typ host tcptype active generation 0 network-id 1
a=ice-ufrag:ZZXi
a=ice-pwd:k3NdBWMV2JXmq8pkLbDTmJr3
a=ice-options:trickle
a=fingerprint:sha-256 8C:71:B3:8D:A5:38:FD:8F:A4:2E:A2:65:6C:86:52:BC:E0:6E:94:F2:9F:7C:4D:B5:DF:AF:AA:6F:44:90:8D:F4
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF 2b4a4a70-51c4-4ae1-9f5e-6b5e2e0e8a4a
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:103 ISAC/16000
a=rtpmap:104 ISAC/32000
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:106 CN/32000
a=rtpmap:105 CN/16000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:112 telephone-event/32000
a=rtpmap:113 telephone-event/16000
a=rtpmap:126 telephone-event/8000
a=ssrc:3570614608 cname:4TOk42mSjXCkVIa6
a=ssrc:3570614608 msid:9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF 2b4a4a70-51c4-4ae1-9f5e-6b5e2e0e8a4a
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:ZZXi
a=ice-pwd:k3NdBWMV2JXmq8pkLbDTmJr3
a=ice-options:trickle
a=fingerprint:sha-256 8C:71:B3:8D:A5:38:FD:8F:A4:2E:A2:65:6C:86:52:BC:E0:6E:94:F2:9F:7C:4D:B5:DF:AF:AA:6F:44:90:8D:F4
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:toffset
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:13 urn:3gpp:video-orientation
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=sendrecv
a=msid:9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF 5f3d0b1c-8d36-4a8e-9d1c-3a2e6b1f0c7d
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 VP9/90000
a=fmtp:104 profile-id=0
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 red/90000
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 ulpfec/90000
a=ssrc-group:FID 2415209385 1437420458
a=ssrc:2415209385 cname:4TOk42mSjXCkVIa6
a=ssrc:2415209385 msid:9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF 5f3d0b1c-8d36-4a8e-9d1c-3a2e6b1f0c7d
a=ssrc:1437420458 cname:4TOk42mSjXCkVIa6
a=ssrc:1437420458 msid:9eKhHwgTPrVZ5V1vKh6pWdf8Hbd5qJAdRPoF 5f3d0b1c-8d36-4a8e-9d1c-3a2e6b1f0c7d
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:ZZXi
a=ice-pwd:k3NdBWMV2JXmq8pkLbDTmJr3
a=ice-options:trickle
a=fingerprint:sha-256 8C:71:B3:8D:A5:38:FD:8F:A4:2E:A2:65:6C:86:52:BC:E0:6E:94:F2:9F:7C:4D:B5:DF:AF:AA:6F:44:90:8D:F4
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)");
  return text;
}

struct body {
  const std::string& (*text)();
  int media;
};
const body audio{audio_offer, 1};
const body webrtc{webrtc_offer, 3};

orv::string_const_ref view(const std::string& text) {
  return orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()));
}

int sofia_media_count(const sdp_session_t* session) {
  int count = 0;
  for (const sdp_media_t* m = session != nullptr ? session->sdp_media : nullptr; m != nullptr; m = m->m_next) ++count;
  return count;
}

void BM_OrvSdpParse(benchmark::State& state, const body& input) {
  const std::string& text = input.text();
  {
    orv::sdp::session_description d;
    if (!orv::sdp::parse(d, view(text)) || d.media.size() != input.media) state.SkipWithError("wrong parse");
  }
  for (auto _ : state) {
    orv::sdp::session_description d;
    benchmark::DoNotOptimize(orv::sdp::parse(d, view(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SofiaSdpParse(benchmark::State& state, const body& input) {
  const std::string& text = input.text();
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  {
    sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
    if (sofia_media_count(sdp_session(parser)) != input.media) {
      state.SkipWithError(sdp_parsing_error(parser));
    }
    sdp_parser_free(parser);
  }
  for (auto _ : state) {
    sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
    benchmark::DoNotOptimize(sdp_session(parser));
    sdp_parser_free(parser);
  }
  su_home_unref(home);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OrvSdpWrite(benchmark::State& state, const body& input) {
  orv::sdp::session_description d;
  if (!orv::sdp::parse(d, view(input.text()))) state.SkipWithError("wrong parse");
  {
    orv::sdp::session_description again;
    if (!orv::sdp::parse(again, orv::sdp::write(d)) || !(again == d)) state.SkipWithError("wrong text");
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const orv::string text = orv::sdp::write(d);
    bytes += static_cast<std::size_t>(text.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SofiaSdpWrite(benchmark::State& state, const body& input) {
  const std::string& text = input.text();
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
  const sdp_session_t* session = sdp_session(parser);
  {
    sdp_printer_t* printer = sdp_print(home, session, nullptr, 0, 0);
    sdp_parser_t* again = sdp_parse(home, sdp_message(printer), static_cast<issize_t>(sdp_message_size(printer)), 0);
    if (sdp_message(printer) == nullptr || sofia_media_count(sdp_session(again)) != input.media) {
      state.SkipWithError("wrong text");
    }
    sdp_parser_free(again);
    sdp_printer_free(printer);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    sdp_printer_t* printer = sdp_print(home, session, nullptr, 0, 0);
    bytes += static_cast<std::size_t>(sdp_message_size(printer));
    benchmark::DoNotOptimize(sdp_message(printer));
    sdp_printer_free(printer);
  }
  sdp_parser_free(parser);
  su_home_unref(home);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_OrvSdpParse, audio_offer, audio);
BENCHMARK_CAPTURE(BM_SofiaSdpParse, audio_offer, audio);
BENCHMARK_CAPTURE(BM_OrvSdpParse, webrtc_offer, webrtc);
BENCHMARK_CAPTURE(BM_SofiaSdpParse, webrtc_offer, webrtc);
BENCHMARK_CAPTURE(BM_OrvSdpWrite, audio_offer, audio);
BENCHMARK_CAPTURE(BM_SofiaSdpWrite, audio_offer, audio);
BENCHMARK_CAPTURE(BM_OrvSdpWrite, webrtc_offer, webrtc);
BENCHMARK_CAPTURE(BM_SofiaSdpWrite, webrtc_offer, webrtc);

}  // namespace
