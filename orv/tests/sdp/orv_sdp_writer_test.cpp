/*
 * Checks the text that write() makes from an SDP model against stored files, literal strings and
 * its own reading back. The models come from two routes: one is filled field by field, the others
 * are read by parse() from test data or inline text. In the golden and line-break tests the
 * written text goes through parse() and write() once more, and the second text has to equal the
 * first. Each test makes its own documents, so no state passes from one test to another and their
 * order does not matter.
 */
#include "orv_sdp_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sdp_crypto.h"
#include "orv_sdp_ice.h"
#include "orv_sdp_parser.h"
#include "orv_sdp_payload.h"
#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::audio_with;
using testing::lines;
using testing::parsed;
using testing::text;
using testing_support::bytes;
using testing_support::read_test_data;
using testing_support::view_of;

// An SDES audio offer as the media session builds one: the model filled
// field by field, never parsed.
session_description built_audio_offer() {
  session_description d;
  d.version = "0";
  d.origin = {string("-"), string("3724394400"), string("3724394401"), string("IN"), string("IP4"),
              string("192.0.2.10")};
  d.session_name = "-";
  auto_ptr<timing> t = make_auto<timing>();
  t->start_time = "0";
  t->stop_time = "0";
  d.timings.push_back(std::move(t));
  d.attributes.msid_semantics.get("WMS").push_back(string("stream0"));

  auto_ptr<media_description> m = make_auto<media_description>();
  m->port = "40376";
  m->protocol = "RTP/SAVP";
  auto_ptr<connection> c = new_connection();
  c->network_type = "IN";
  c->address_type = "IP4";
  c->address = "192.0.2.10";
  m->connections.push_back(std::move(c));
  // Each row is a payload number and a MIME type text. Rate, channels, ptime and events travel as
  // parameters of that text, through content_type::parse and then add_payload_type, and the rows
  // are added in table order.
  const char* const payloads[][2] = {{"111", "audio/opus;rate=48000;channels=2;useinbandfec=1"},
                                     {"9", "audio/G722;rate=8000"},
                                     {"0", "audio/PCMU;rate=8000;ptime=20"},
                                     {"101", "audio/telephone-event;rate=8000;events=0-16"}};
  for (const auto& [payload, type] : payloads) {
    mime::content_type content;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed parse
    // is recorded as a test failure and building goes on.
    EXPECT_TRUE(content.parse(type));
    EXPECT_TRUE(add_payload_type(*m, payload, content));
  }
  // This reference points into the object that m owns, so the attributes are filled in before m is
  // moved into d.media at the end.
  media_attributes& a = m->attributes;
  a.rtcp_port = "40377";
  a.rtcp_mux = true;
  a.direction = direction::sendrecv;
  a.mid = "0";
  a.msid.set("stream0", string("track0"));
  auto_ptr<crypto> key = make_auto<crypto>();
  EXPECT_TRUE(parse_crypto(*key, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:ZmVkY2JhOTg3NjU0MzIxMDAxMjM0NTY3ODlhYmNk"));
  a.crypto.push_back(std::move(key));
  a.ice.credentials.ufrag = "F7gI";
  a.ice.credentials.pwd = "x9cml/YzichV2+XlhiMu8g";
  candidate host;
  EXPECT_TRUE(parse_candidate(host, "candidate:1 1 UDP 2130706431 192.0.2.10 40376 typ host"));
  a.ice.candidates.push_back(std::move(host));
  // Both calls name the same SSRC and rely on get() finding the existing entry the second time, so
  // that cname and msid belong to one source.
  a.ssrcs.get("2754920552").cname = "t9YU8M1UxTF8Y1A1";
  a.ssrcs.get("2754920552").msid.set("stream0", string("track0"));
  d.media.push_back(std::move(m));
  return d;
}

TEST(SdpWriter, GoldenDocuments) {
  struct golden_case {
    const char* name;
    session_description document;
  };
  // The first document never passed through the parser, so it shows that write() does not depend
  // on anything that only parse() would fill in. The other two start as text.
  golden_case cases[] = {
      {"audio-offer", built_audio_offer()},
      {"webrtc-offer", parsed(read_test_data("sdp/golden/webrtc-offer.in.sdp"))},
      {"msrp-file", parsed(read_test_data("sdp/golden/msrp-file.in.sdp"))},
  };
  for (const golden_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = read_test_data(std::string("sdp/golden/") + c.name + ".out.sdp");
    const std::string written = text(write(c.document));
    EXPECT_EQ(written, expected);
    // Written text reads back to a document that writes the same text (the
    // model itself may differ where the writer normalises, as upper-case
    // hash digits).
    session_description again;
    // ASSERT leaves the whole test, not just this round of the loop, so a failure here also skips
    // the golden cases that follow.
    ASSERT_TRUE(parse(again, view_of(written)));
    EXPECT_EQ(text(write(again)), written);
  }
}

TEST(SdpWriter, MinimalDocumentHasThreeLines) {
  session_description d;
  d.version = "0";
  d.session_name = "s";
  // The origin line is written even when its six fields are empty: the five separating spaces
  // remain. With no timing in the model there is no t= line either.
  EXPECT_EQ(text(write(d)), "v=0\r\no=     \r\ns=s\r\n");
}

TEST(SdpWriter, OrderComesFromTheModel) {
  // The input mixes the order on purpose of the check: sendonly comes first but is written last,
  // payload 8 comes before 0 but is written after it, and the unknown attributes x and y go behind
  // the known ones while keeping their own order.
  const session_description d = parsed(audio_with({"a=sendonly", "a=x:1", "a=rtpmap:8 PCMA/8000", "a=ptime:20",
                                                   "a=rtcp-mux", "a=rtpmap:0 PCMU/8000", "a=y:2"}));
  const std::string written = text(write(d));
  // Cutting at "m=" leaves out the session lines from header(), so the comparison covers the media
  // section alone.
  const std::string media = written.substr(written.find("m="));
  EXPECT_EQ(media, lines({"m=audio 49170 RTP/AVP 0", "a=rtcp-mux", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000",
                          "a=ptime:20", "a=x:1", "a=y:2", "a=sendonly"}));
}

TEST(SdpWriter, SmallForms) {
  const session_description d =
      parsed(testing::header() +
             lines({"a=msid-semantic:WMS", "a=ice-options:", "m=audio 49170/2 RTP/AVP 0", "i=", "a=msid:a",
                    "a=candidate:1 1 UDP 1 192.0.2.1 5 typ srflx rport 7",
                    "a=fingerprint:sha-256 ab:cd", "a=fmtp:0 ", "a=ssrc-group:FID 1000 5", "a=ssrc:999 cname:b",
                    "a=ssrc:1000 cname:a", "a=ssrc:1000 msid:s", "a=ssrc:1000 x", "a=ssrc:5 y"}));
  const std::string written = text(write(d));
  for (const char* expected : {"a=msid-semantic:WMS\r\n", "a=ice-options:\r\n", "m=audio 49170/2 RTP/AVP 0\r\n",
                               "a=msid:a\r\n", "typ srflx rport 7\r\n", "a=fingerprint:sha-256 AB:CD\r\n",
                               "a=fmtp:0 \r\n"}) {
    EXPECT_NE(written.find(expected), std::string::npos) << expected << " in\n" << written;
  }
  EXPECT_EQ(written.find("i="), std::string::npos) << "an empty title writes no line";
  // The sources are written by entry, not by input line: 999 stands before the 1000 lines in the
  // input and after them here, and the three lines of 1000 come out together as cname, msid and
  // then the unknown attribute.
  EXPECT_EQ(written.substr(written.find("a=ssrc-group")),
            lines({"a=ssrc-group:FID 1000 5", "a=ssrc:1000 cname:a", "a=ssrc:1000 msid:s", "a=ssrc:1000 x",
                   "a=ssrc:5 y", "a=ssrc:999 cname:b"}))
      << "grouped sources first, in group order, each once; then the others by bytes";
}

// Texts from a peer, a setting or a display name never add a line.
TEST(SdpWriter, FieldsAreCutAtLineBreaksAndNul) {
  session_description d = parsed(audio_with({"a=rtpmap:0 PCMU/8000"}));
  d.session_name = "name\r\na=evil:1";
  // The NUL has to be inside the value for the writer to meet it. Taken as a plain C string, the
  // literal would already end at "user".
  d.origin.username = view_of(bytes("user\0m=x"));
  d.attributes.other.push_back(string("x-tool:a\nb=1"));
  media_attributes& a = d.media[0]->attributes;
  a.mid = "mid\rk=x";
  a.ice.credentials.ufrag = "u\n";
  a.rtpmap.set("0", string("PCMU/8000\r\nc=IN IP4 203.0.113.9"));
  a.ssrcs.get("1").other.push_back(string("label:x\r\nm=video 1 RTP/AVP 0"));
  // Unlike mid, where "mid\rk=x" comes back as "mid", the file name loses just the break
  // characters and keeps what follows them: "a\r\nb.txt" comes back as "ab.txt".
  a.file.selector.name = "a\r\nb.txt";
  a.ssrcs.get("7").cname = view_of(bytes("\0x"));
  a.ice.candidates.emplace_back();
  a.ice.candidates[0].related_port = "\r\n";
  a.fingerprint.hash_function = "sha-1\n";
  a.fingerprint.value = "AB\nCD";
  const std::string written = text(write(d));
  session_description again;
  ASSERT_TRUE(parse(again, view_of(written))) << written;
  // The session held one unknown attribute, so a second one here would be the "a=evil:1" from the
  // session name turned into a line of its own.
  EXPECT_TRUE(again.attributes.other.size() == 1 && text(again.attributes.other[0]) == "x-tool:a") << written;
  EXPECT_EQ(again.media.size(), 1);
  EXPECT_EQ(text(again.session_name), "name");
  EXPECT_EQ(text(again.origin.username), "user");
  EXPECT_EQ(text(again.media[0]->attributes.mid), "mid");
  EXPECT_EQ(text(again.media[0]->attributes.file.selector.name), "ab.txt");
  // The media description has no connection of its own. One found here would have come from the
  // "c=" text placed inside the rtpmap value.
  EXPECT_EQ(again.media[0]->connections.size(), 0);
  EXPECT_EQ(written.find("a=ssrc:7"), std::string::npos) << "a field cut to nothing is left out";
  EXPECT_EQ(written.find("rport"), std::string::npos);
  EXPECT_EQ(text(write(again)), written) << "what was written reads back to the same text";
  for (const char c : written) EXPECT_NE(c, '\0');
  i32 line_count = 0;
  for (std::size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos; at += 2) ++line_count;
  i32 line_ends = 0;
  for (const char c : written) line_ends += (c == '\n' || c == '\r') ? 1 : 0;
  // Every CR and LF is counted singly and compared with twice the number of pairs. A text such as
  // "a\r\nb\n" has one pair but three break characters, so a lone CR or LF makes the two sides
  // differ.
  EXPECT_EQ(line_ends, 2 * line_count) << "no line break but CR LF pairs";
}

}  // namespace
}  // namespace orv::sdp
