/*
 * Checks the translation between RTP payload type numbers and MIME content types in both
 * directions. One way, a number is looked up in the media's rtpmap lines, then in the table of
 * static types, and becomes a content type with its fmtp and packet times as parameters. The other
 * way, a content type is taken apart into format, rtpmap, fmtp and packet times. One test joins
 * the two by reading back what was added.
 */
#include "orv_sdp_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::text;
using testing_support::view_of;

TEST(SdpPayload, StaticPayloadTypes) {
  // The static numbers lie between 0 and 34 with gaps, such as 1, 2 and 19. The number -1 also
  // counts as static here, although the table lookup below has no entry for it.
  for (const i32 n : {0, 3, 18, 25, 28, 31, 34, -1}) EXPECT_TRUE(is_static_payload_type(n)) << n;
  for (const i32 n : {1, 2, 19, 24, 27, 29, 30, 35, 96, 127}) EXPECT_FALSE(is_static_payload_type(n)) << n;
  // The text form allows a leading plus sign but needs the whole text to be a number. A value too
  // large for 32 bits is refused instead of wrapping into the valid range.
  EXPECT_TRUE(is_static_payload_type("+8"));
  EXPECT_FALSE(is_static_payload_type("8 "));
  EXPECT_FALSE(is_static_payload_type("8a"));
  EXPECT_FALSE(is_static_payload_type("99999999999"));

  struct table_case {
    std::string number;
    bool known;
    std::string entry;
  };
  const table_case cases[] = {
      {"0", true, "PCMU/8000/"}, {"10", true, "L16/44100/2"}, {"6", true, "DVI4/16000/"},
      {"28", true, "nv/90000/"}, {"34", true, "H263/90000/"}, {"1", false, "old"},
      {"35", false, "old"},      {"-1", false, "old"},        {"0x", false, "old"},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.number);
    // Starts with a marker, because a failed lookup must leave the caller's name untouched. For a
    // known number the three outputs are joined with slashes, so "PCMU/8000/" means that channels
    // stayed empty.
    string name("old");
    string rate;
    string channels;
    EXPECT_EQ(static_payload_type(view_of(c.number), name, rate, channels), c.known);
    EXPECT_EQ(c.known ? text(name) + "/" + text(rate) + "/" + text(channels) : text(name), c.entry);
  }
}

media_description media_of(const char* media, const char* protocol) {
  media_description m;
  m.media = media;
  m.protocol = protocol;
  return m;
}

TEST(SdpPayload, EncodingFromRtpmapOrStaticTable) {
  media_description avp = media_of("audio", "RTP/AVP");
  // Number 0 is PCMU in the static table, so a different encoding here shows which source is asked
  // first. Number 8 has no line and falls back to the table; 96 is in neither and gives an empty
  // text.
  avp.attributes.rtpmap.set("0", string("G722/8000"));
  EXPECT_EQ(text(rtpmap_of("0", avp)), "G722/8000") << "the rtpmap line wins";
  EXPECT_EQ(text(rtpmap_of("8", avp)), "PCMA/8000");
  EXPECT_EQ(text(rtpmap_of("96", avp)), "");
  // The protocol is recognised as an RTP profile without regard to case and with a transport
  // prefix in front.
  EXPECT_EQ(text(rtpmap_of("10", media_of("audio", "udp/tls/rtp/savpf"))), "L16/44100/2");
  media_description msrp = media_of("message", "TCP/MSRP");
  // Even an explicit rtpmap line is ignored when the protocol is not RTP.
  msrp.attributes.rtpmap.set("0", string("PCMU/8000"));
  EXPECT_EQ(text(rtpmap_of("0", msrp)), "") << "no payload types outside RTP profiles";
}

TEST(SdpPayload, ContentTypeOfPayload) {
  media_description m = media_of("audio", "RTP/AVP");
  m.attributes.ptime = "20";
  m.attributes.maxptime = "60";
  // A null fmtp means that no fmtp line is set for the number. The entries gather in the one media
  // description, so the red payloads can refer to the others.
  const auto map = [&m](const char* pt, const char* rtpmap, const char* fmtp) {
    m.attributes.rtpmap.set(pt, string(rtpmap));
    if (fmtp != nullptr) m.attributes.fmtp.set(pt, string(fmtp));
  };
  // For telephone-event the fmtp text becomes the quoted events parameter, and the media's ptime
  // and maxptime are left out.
  map("101", "telephone-event/8000", "0-15");
  map("111", " opus / 48000 / 2 ", "useinbandfec=1; stereo=1");
  // The fmtp of red lists payload numbers divided by slashes. In the result, 0 stands as a bare
  // number, while 111 carries its full content type in nested quotes. A listed payload that is
  // itself red stays a bare number, which keeps 97, naming itself, and the pair 98 and 99 from
  // recursing without end.
  map("96", "red/8000", "0/111");
  map("97", "RED/8000", "97/97");  // names itself
  map("98", "red/8000", "99/0");   // 98 and 99 name each other
  map("99", "red/8000", "98");
  // Fields after the third are ignored: the result has rate 1 and channels 2, and drops 3 and 4.
  map("100", "X/1/2/3/4", nullptr);
  struct content_case {
    std::string payload;
    std::string expected;
  };
  const content_case cases[] = {
      {"101", "audio/telephone-event; rate=8000; events=\"0-15\""},
      {"111", "audio/opus; rate=48000; channels=2; ptime=20; maxptime=60; useinbandfec=1; stereo=1"},
      {"0", "audio/PCMU; rate=8000; ptime=20; maxptime=60"},
      {"96",
       "audio/red; rate=8000; ptime=20; maxptime=60; pt=\"0,111=\\\"audio/opus; rate=48000; channels=2; ptime=20; "
       "maxptime=60; useinbandfec=1; stereo=1\\\"\""},
      {"97", "audio/RED; rate=8000; ptime=20; maxptime=60; pt=\"97,97\""},
      {"98", "audio/red; rate=8000; ptime=20; maxptime=60; pt=\"99,0\""},
      {"100", "audio/X; rate=1; channels=2; ptime=20; maxptime=60"},
      {"102", ""},
  };
  for (const content_case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(text(content_type_of(view_of(c.payload), m)), c.expected);
  }
  media_description video = media_of("video", "RTP/AVP");
  EXPECT_EQ(text(content_type_of("31", video)), "video/H261; rate=90000");
  EXPECT_EQ(text(content_type_of("31", media_of("", "RTP/AVP"))), "") << "no media type, no content type";
}

TEST(SdpPayload, ContentTypeEscapesNestedQuotes) {
  media_description m = media_of("audio", "RTP/AVP");
  m.attributes.rtpmap.set("96", string("red/8000"));
  // The same number twice is not merged: each mention gets its own nested content type in the pt
  // list.
  m.attributes.fmtp.set("96", string("101/101"));
  m.attributes.rtpmap.set("101", string("telephone-event/8000"));
  m.attributes.fmtp.set("101", string("0-15\\"));
  EXPECT_EQ(text(content_type_of("96", m)),
            "audio/red; rate=8000; pt=\"101=\\\"audio/telephone-event; rate=8000; events=\\\"0-15\\\\\"\\\","
            "101=\\\"audio/telephone-event; rate=8000; events=\\\"0-15\\\\\"\\\"\"");
}

mime::content_type content_type(const char* text) {
  mime::content_type t;
  // A parse failure is reported with its text but does not stop the caller, which then works with
  // whatever was parsed.
  EXPECT_TRUE(t.parse(text)) << text;
  return t;
}

TEST(SdpPayload, AddPayloadTypeFromContentType) {
  media_description m;
  // The description starts out empty, so this first call also sets the media type that later calls
  // must agree with. Rate and channels go into the rtpmap, ptime into its own attribute, and the
  // remaining parameter into fmtp.
  ASSERT_TRUE(add_payload_type(m, "111", content_type("audio/opus;rate=48000;channels=2;useinbandfec=1;ptime=20")));
  EXPECT_EQ(text(m.media), "audio");
  EXPECT_EQ(describe(m.formats), "111");
  EXPECT_EQ(describe(m.attributes.rtpmap), "111=opus/48000/2");
  EXPECT_EQ(describe(m.attributes.fmtp), "111=useinbandfec=1");
  EXPECT_EQ(text(m.attributes.ptime), "20");

  // The media type is compared without case, so AUDIO fits the existing audio. The events value
  // loses its quotes and becomes the whole fmtp text.
  ASSERT_TRUE(add_payload_type(m, "101", content_type("AUDIO/telephone-event;rate=8000;events=\"0-16\"")));
  EXPECT_EQ(text(m.attributes.fmtp.get(string_const_ref("101"))), "0-16");
  ASSERT_TRUE(add_payload_type(m, "9", content_type("audio/G722;channels=2;mode=\"a;b\";flag;maxptime=40")));
  EXPECT_EQ(text(m.attributes.rtpmap.get(string_const_ref("9"))), "G722") << "channels counts only after a rate";
  // A value holding a semicolon keeps its quotes, since it would otherwise read as two parameters.
  // A parameter without a value is written without an equals sign.
  EXPECT_EQ(text(m.attributes.fmtp.get(string_const_ref("9"))), "mode=\"a;b\"; flag");
  EXPECT_EQ(text(m.attributes.maxptime), "40");
  EXPECT_EQ(text(m.attributes.ptime), "20") << "an existing ptime is kept";

  // A full copy, so that the check after the three refusals covers formats and maps as well as the
  // media type. The refusals are another media type, RED in any case, and a content type that has
  // no subtype.
  const media_description before(m);
  EXPECT_FALSE(add_payload_type(m, "96", content_type("video/VP8;rate=90000")));
  EXPECT_FALSE(add_payload_type(m, "97", content_type("audio/RED;rate=8000")));
  mime::content_type invalid;
  invalid.type = "audio";
  EXPECT_FALSE(add_payload_type(m, "98", invalid));
  EXPECT_TRUE(m == before) << "a refused content type changes nothing";

  // What add_payload_type writes, content_type_of reads back.
  media_description rtp = m;
  // Reading back needs an RTP protocol, which add_payload_type does not set. The packet times
  // belong to the whole media and would show up as extra parameters, so they are cleared.
  rtp.protocol = "RTP/AVP";
  rtp.attributes.ptime = "";
  rtp.attributes.maxptime = "";
  EXPECT_EQ(text(content_type_of("111", rtp)), "audio/opus; rate=48000; channels=2; useinbandfec=1");
}

TEST(SdpPayload, DefaultClockRates) {
  // The rate follows the encoding name without regard to case. The whole name must match: AMR-WB
  // gives 16000 but amr-wb+ gives 72000. A type that is neither audio nor video, such as
  // text/plain, gives an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"audio/AMR-WB", "16000"}, {"audio/amr-wb+", "72000"}, {"audio/L16", "44100"}, {"audio/G719", "48000"},
      {"audio/mpa-robust", "90000"}, {"audio/PCMU", "8000"}, {"video/H264", "90000"}, {"text/plain", ""},
  };
  for (const auto& [type, rate] : cases) EXPECT_EQ(text(default_clock_rate(content_type(type))), rate) << type;
  EXPECT_TRUE(is_audio_encoding(content_type("Audio/Telephone-Event"), "telephone-event"));
  EXPECT_FALSE(is_audio_encoding(content_type("video/telephone-event"), "telephone-event"));
  EXPECT_TRUE(contains_nocase("UDP/TLS/RTP/SAVPF", "rtp/savp"));
  // An empty search text is found in any text that is not empty, but not in an empty one.
  EXPECT_TRUE(contains_nocase("x", ""));
  EXPECT_FALSE(contains_nocase("", ""));
  EXPECT_FALSE(contains_nocase("RTP", "RTP/AVP"));
}

}  // namespace
}  // namespace orv::sdp
