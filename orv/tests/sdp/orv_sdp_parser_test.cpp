/*
 * Feeds SDP texts to the parser and checks which are accepted, where each line lands in the model,
 * and whether written text parses back. A structural error refuses the whole text and leaves the
 * target as it was, while a malformed attribute value costs only its own line. Small texts built
 * from header(), audio_with() and lines() cover single rules; the last tests run over sample files
 * below ORV_TESTDATA_DIR and also bring in the writer, so a failure there can come from either
 * side.
 */
#include "orv_sdp_parser.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orv_sdp_test_documents.h"
#include "orv_sdp_writer.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::audio_with;
using testing::describe;
using testing::first_media;
using testing::header;
using testing::lines;
using testing::parsed;
using testing::text;
using testing_support::view_of;

// The text is an owning std::string because many rows are joined at run time from the shared
// origin line or header().
struct structure_case {
  const char* name;
  std::string text;
  bool accepted;
};

// The rows pin the line order. The version comes first, and the text may stop after any complete
// line from there on. A session connection may stand before the session name or after the timing,
// but a session attribute must follow the name, and no timing may follow an attribute. Within a
// media block the order is i, c, b, k, a.
TEST(SdpParser, AcceptsAndRejectsDocumentStructure) {
  // A valid origin line with its six fields, shared by the rows so that a refusal comes from what
  // follows it. Adding it twice makes the second-origin case.
  const std::string o = "o=- 1 2 IN IP4 192.0.2.1\r\n";
  // A media block with a port other than 0 needs a connection, its own or the session's; with port
  // 0 it may go without. That is why the same text passes with port 0 and fails with 49170, even
  // when an attribute line follows. The end of the text also ends a line, so an origin cut off
  // inside its sixth field is accepted, but one cut off after "IN" lacks fields and is not.
  const structure_case cases[] = {
      {"empty text", "", false},
      {"only line ends", "\r\n\n\r", true},
      {"version alone", "v=0", true},
      {"version alone with line end", "v=0\r\n", true},
      {"first line not v", "o=- 1 2 IN IP4 a\r\n", false},
      {"space in version", "v=0 1\r\n", false},
      {"type letter without =", "v=0\r\no- 1 2 IN IP4 a\r\n", false},
      {"lone type letter at the end", "v=0\r\no", false},
      {"LF line ends", "v=0\no=- 1 2 IN IP4 a\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n", true},
      {"CR line ends", "v=0\ro=- 1 2 IN IP4 a\rs=-\rt=0 0\rm=audio 0 RTP/AVP 0\r", true},
      {"blank lines", "v=0\r\n\r\n" + o + "\r\ns=-\r\n", true},
      {"origin with five fields", "v=0\r\no=- 1 2 IN IP4\r\n", false},
      {"origin with a space in its address", "v=0\r\no=- 1 2 IN IP4 a b\r\n", false},
      {"text ends inside the origin's sixth field", "v=0\r\no=- 1 2 IN IP4 19", true},
      {"text ends before the origin's sixth field", "v=0\r\no=- 1 2 IN", false},
      {"second origin", "v=0\r\n" + o + o, false},
      {"second session name", "v=0\r\n" + o + "s=a\r\ns=b\r\n", false},
      {"second session connection", "v=0\r\n" + o + "s=-\r\nc=IN IP4 a\r\nc=IN IP4 b\r\n", false},
      {"connection with two fields", "v=0\r\n" + o + "s=-\r\nc=IN IP4\r\n", false},
      {"timing with one field", "v=0\r\n" + o + "s=-\r\nt=0\r\n", false},
      {"timing stop with a space", "v=0\r\n" + o + "s=-\r\nt=0 0 0\r\n", false},
      {"connection after timing", "v=0\r\n" + o + "s=-\r\nt=0 0\r\nc=IN IP4 a\r\nm=audio 1 RTP/AVP 0\r\n", true},
      {"connection before session name", "v=0\r\n" + o + "c=IN IP4 a\r\ns=-\r\nt=0 0\r\n", true},
      {"no timing", "v=0\r\n" + o + "s=-\r\nm=audio 0 RTP/AVP 0\r\n", true},
      {"skipped session lines", "v=0\r\n" + o + "s=-\r\ni=x\r\nu=x\r\ne=x\r\np=x\r\nb=AS:1\r\nt=0 0\r\nr=x\r\nz=x\r\nk=x\r\n",
       true},
      {"unknown session line", "v=0\r\n" + o + "s=-\r\nt=0 0\r\nx=1\r\n", false},
      {"attribute before session name", "v=0\r\n" + o + "a=recvonly\r\ns=-\r\n", false},
      {"media before origin", "v=0\r\nm=audio 0 RTP/AVP 0\r\n", false},
      {"timing after a session attribute", header() + "a=recvonly\r\nt=0 0\r\n", false},
      {"media with port 0 and no connection anywhere", "v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n", true},
      {"media with a port and no connection anywhere", "v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\n",
       false},
      {"media without connection followed by an attribute",
       "v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\na=sendrecv\r\n", false},
      {"media with its own connection", "v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\n", true},
      {"media without format", header() + "m=audio 49170 RTP/AVP\r\n", false},
      {"media line with two fields", header() + "m=audio 49170\r\n", false},
      {"media order i c b k a", header() + "m=audio 1 RTP/AVP 0\r\ni=t\r\nc=IN IP4 a\r\nb=AS:1\r\nb=RS:0\r\nk=x\r\na=x\r\n",
       true},
      {"media title after connection", header() + "m=audio 1 RTP/AVP 0\r\nc=IN IP4 a\r\ni=t\r\n", false},
      {"media bandwidth after attribute", header() + "m=audio 1 RTP/AVP 0\r\na=x\r\nb=AS:1\r\n", false},
      {"second media key", header() + "m=audio 1 RTP/AVP 0\r\nk=x\r\nk=y\r\n", false},
      {"session line inside media", header() + "m=audio 1 RTP/AVP 0\r\nt=0 0\r\n", false},
      {"text ends right after an attribute", header() + "m=audio 1 RTP/AVP 0\r\na=sendrecv", true},
  };
  for (const structure_case& c : cases) {
    SCOPED_TRACE(c.name);
    session_description target;
    // A marker that shows whether a refused text touched the target. Many rows fail only after
    // several good lines, so a parser that filled the target as it went would have overwritten
    // this name.
    target.session_name = "before";
    EXPECT_EQ(parse(target, view_of(c.text)), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(text(target.session_name), "before") << "a rejected text leaves the target alone";
    }
  }
}

TEST(SdpParser, FillsSessionAndMediaLines) {
  const session_description d = parsed(
      "v=0\no=jdoe  2 IN IP4 10.47.16.5\ns=SDP Seminar x\nc=IN IP4 224.2.17.12/127/3\nt=1 2\nt=3 4\n"
      "m=audio 49170/2 RTP/AVP 0 8\ni=title text\nc=IN IP4 a\nc=IN IP6 b\nm=video 0 RTP/AVP 31 \n");
  EXPECT_EQ(text(d.version), "0");
  EXPECT_EQ(text(d.origin.username), "jdoe");
  EXPECT_EQ(text(d.origin.session_id), "") << "two spaces make an empty field";
  EXPECT_EQ(text(d.origin.session_version), "2");
  EXPECT_EQ(text(d.origin.address), "10.47.16.5");
  // The session name is the whole rest of the line, spaces included, unlike the lines that are
  // split into fields.
  EXPECT_EQ(text(d.session_name), "SDP Seminar x");
  ASSERT_TRUE(d.connection);
  // The multicast suffix stays part of the address text and is not split off, whereas the port
  // 49170/2 below is divided at its slash into port and count.
  EXPECT_EQ(text(d.connection->address), "224.2.17.12/127/3");
  ASSERT_EQ(d.timings.size(), 2);
  EXPECT_EQ(text(d.timings[1]->start_time) + " " + text(d.timings[1]->stop_time), "3 4");
  ASSERT_EQ(d.media.size(), 2);
  const media_description& audio = *d.media[0];
  EXPECT_EQ(text(audio.port), "49170");
  EXPECT_EQ(text(audio.port_count), "2");
  EXPECT_EQ(describe(audio.formats), "0|8");
  EXPECT_EQ(text(audio.title), "title text");
  // Connection lines may repeat within a media block and keep their order, though a second one at
  // session level is refused.
  ASSERT_EQ(audio.connections.size(), 2);
  EXPECT_EQ(text(audio.connections[1]->address_type), "IP6");
  EXPECT_EQ(describe(d.media[1]->formats), "31|") << "a trailing space adds an empty format";
}

TEST(SdpParser, LineEndsDoNotChangeTheModel) {
  const std::string crlf = audio_with({"a=rtpmap:0 PCMU/8000", "a=sendonly", "a=x-custom:1"});
  std::string lf = crlf;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  // Drops the final CR LF, so the last attribute is ended by the end of the text and must still be
  // kept.
  std::string no_last_end = crlf.substr(0, crlf.size() - 2);
  EXPECT_TRUE(parsed(crlf) == parsed(lf));
  EXPECT_TRUE(parsed(crlf) == parsed(no_last_end));
}

// Where an attribute goes depends on its level and on the kind of stream. One that is not known in
// its place is kept raw, without the "a=", in the list named other. Names match without regard to
// case, as SENDRECV and Setup:Passive show.
TEST(SdpParser, DispatchesAttributesByLevel) {
  const session_description d = parsed(header() +
                                       lines({"a=foo:bar", "a=rtcp-mux", "a=SENDRECV", "a=ice-lite", "a=setup:actpass",
                                              "a=group:BUNDLE a v", "a=msid-semantic: WMS", "a=ice-ufrag: u",
                                              "m=message 7 TCP/MSRP *", "a=accept-types:message/cpim text/plain",
                                              "a=path:msrp://a/b;tcp", "a=ice-lite", "a=setup: active",
                                              "a=Setup:Passive", "m=audio 1 RTP/AVP 0", "a=accept-types:text/plain",
                                              "a=rtcp-mux", "a=candidate:1 1 UDP 1 a 1 TYP host", "a=inactive"}));
  const session_attributes& s = d.attributes;
  EXPECT_EQ(describe(s.other), "foo:bar|rtcp-mux") << "rtcp-mux is known only in media";
  EXPECT_EQ(s.direction, direction::sendrecv);
  EXPECT_TRUE(s.ice_lite);
  EXPECT_EQ(s.setup, setup::actpass);
  EXPECT_EQ(describe(s.groups), "BUNDLE:a,v");
  // The space after the colon is skipped here, so WMS becomes the semantics with an empty
  // identifier list.
  EXPECT_EQ(describe(s.msid_semantics), "WMS:");
  EXPECT_EQ(text(s.ice_credentials.ufrag), " u") << "the credential keeps the space after the colon";

  const media_attributes& msrp = d.media[0]->attributes;
  EXPECT_EQ(describe(msrp.accept_types), "message/cpim|text/plain");
  EXPECT_EQ(describe(msrp.path), "msrp://a/b;tcp");
  EXPECT_EQ(describe(msrp.other), "ice-lite|setup: active") << "ice-lite is known only at session level";
  // "setup: active" does not match a setup value because of its space and went to the raw list
  // above, so only the later Setup:Passive sets the field.
  EXPECT_EQ(msrp.setup, setup::passive);

  const media_attributes& audio = d.media[1]->attributes;
  EXPECT_EQ(describe(audio.other), "accept-types:text/plain") << "accept types belong to MSRP streams";
  EXPECT_TRUE(audio.rtcp_mux);
  EXPECT_TRUE(audio.ice.candidates.empty()) << "a malformed candidate is dropped, not kept raw";
  EXPECT_EQ(audio.direction, direction::inactive);
}

TEST(SdpParser, LaterLinesReplaceEarlierOnes) {
  // Single values and keyed entries are overwritten: the two rtpmap lines for 96 leave one entry,
  // b/2. The third fingerprint has no value after its hash name, so it fails without clearing the
  // sha-256 one that is already stored.
  const session_description d = parsed(audio_with({"a=sendonly", "a=recvonly", "a=rtpmap:96 a/1", "a=rtpmap:96 b/2",
                                                   "a=fingerprint:sha-1 AB:CD", "a=fingerprint:sha-256 AB",
                                                   "a=fingerprint:bad", "a=ptime: 20 ", "a=ptime:30"}));
  const media_attributes& a = first_media(d);
  EXPECT_EQ(a.direction, direction::recvonly);
  EXPECT_EQ(describe(a.rtpmap), "96=b/2");
  EXPECT_EQ(text(a.fingerprint.hash_function), "sha-256") << "a failing fingerprint keeps the earlier one";
  EXPECT_EQ(text(a.ptime), "30");
}

TEST(SdpParser, ReadsCryptoIceAndFileLinesAtMediaLevel) {
  // Each line here is of a kind known at media level, so each must end up in its own field. The
  // second crypto line carries a key that is not Base64, to show that one bad line does not cost
  // the rest of the document.
  const session_description d = parsed(
      header() +
      lines({"m=message 7 TCP/MSRP *", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA", "a=crypto:2 X inline:@@",
             "a=candidate:1 1 UDP 2 192.0.2.1 5 typ host", "a=remote-candidates:1 a 1", "a=ice-mismatch",
             "a=legacy-candidate:1 2 3 4 5 6 7 8 9 10", "a=file-selector:name:\"a.txt\" size:3", "a=file-range:1-3",
             "a=file-date:creation:\"d\"", "a=file-disposition: render", "a=file-transfer-id:abc",
             "a=file-icon:cid:x", "a=msid:s t", "a=mid:m", "a=maxptime:60", "a=ssrc:1 cname:c",
             "a=ssrc-group:FID 1 2"}));
  const media_attributes& a = first_media(d);
  ASSERT_EQ(a.crypto.size(), 1) << "a crypto line with a bad key is dropped";
  EXPECT_EQ(text(a.crypto[0]->tag), "1");
  ASSERT_EQ(a.ice.candidates.size(), 1);
  EXPECT_EQ(a.ice.remote_candidates.size(), 1);
  EXPECT_TRUE(a.ice.mismatch);
  EXPECT_EQ(a.legacy_candidates.size(), 1);
  EXPECT_EQ(text(a.file.selector.name), "a.txt");
  EXPECT_EQ(text(a.file.range.stop), "3");
  EXPECT_EQ(text(a.file.date.creation), "d");
  // The space after the colon is dropped from the disposition, in contrast to the ufrag, which
  // keeps it.
  EXPECT_EQ(text(a.file.disposition.value), "render");
  EXPECT_EQ(text(a.file.transfer_id), "abc");
  // Only the first colon separates name and value, so the one inside "cid:x" survives.
  EXPECT_EQ(text(a.file.icon), "cid:x");
  EXPECT_EQ(describe(a.msid), "s=t");
  EXPECT_EQ(text(a.mid), "m");
  EXPECT_EQ(text(a.maxptime), "60");
  EXPECT_EQ(text(a.ssrcs.find("1")->cname), "c");
  EXPECT_EQ(describe(a.ssrc_groups), "FID:1,2");
  // An empty raw list proves that each line was recognised by name, and that the refused crypto
  // line was dropped, not stored as raw text.
  EXPECT_TRUE(a.other.empty()) << describe(a.other);
}

// The folder's files, sorted by name.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    // ADD_FAILURE records the error without returning, which the ASSERT macros cannot do in a
    // function that returns a value. The empty list then fails the callers' own checks, so a
    // missing folder cannot pass unnoticed.
    ADD_FAILURE() << "cannot open " << folder;
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test must come first: for a shorter name the unsigned size() - 4 would wrap
    // around and substr would throw. It also leaves out a file named just ".sdp".
    if (name.size() > 4 && name.substr(name.size() - 4) == ".sdp") names.push_back(name);
  }
  closedir(dir);
  // readdir gives the entries in no fixed order, so sorting keeps runs comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Drops each CR and then puts one before each LF, so mixed input comes out uniform: "a\r\nb\n"
// becomes "a\r\nb\r\n". A text that ends its lines with CR alone would have them run together.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string with_lf(const std::string& text) {
  std::string out = text;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

// Real-world bodies from many kinds of peers: all but one parse with either
// line end, and the written form of each parses back to the same model.
TEST(SdpParser, RealWorldSamplesParseWithEitherLineEnd) {
  const std::string folder = std::string(ORV_TESTDATA_DIR) + "/sdp-samples";
  const std::vector<std::string> names = files_in(folder);
  // The exact count reveals a sample that is missing or not picked up. Adding or removing a .sdp
  // file means changing this number.
  ASSERT_EQ(names.size(), 25u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string raw = testing_support::read_test_data("sdp-samples/" + name);
    // The line ends are normalised in memory, so the result does not hang on how the files were
    // checked out.
    for (const std::string& body : {with_lf(raw), with_crlf(raw)}) {
      session_description d;
      const bool accepted = parse(d, view_of(body));
      if (name == "invalid.sdp") {
        // RFC 4566 section 5: a description holding a line type the parser
        // does not understand ("f=") is ignored as a whole.
        EXPECT_FALSE(accepted);
        // Nothing was parsed into d, so there is no model to write back.
        continue;
      }
      ASSERT_TRUE(accepted);
      EXPECT_FALSE(d.media.empty());
      session_description again;
      ASSERT_TRUE(parse(again, write(d)));
      const string rewritten = write(again);
      // Compares texts, not models: equality ignores letter case in places such as group
      // semantics, and a writer that altered the case on each pass would slip through it.
      EXPECT_EQ(text(rewritten), text(write(d))) << "the written form is stable";
    }
  }
}

TEST(SdpParser, InvalidSampleWithoutItsUnknownLineKeepsBadValuesAsText) {
  std::string body = with_crlf(testing_support::read_test_data("sdp-samples/invalid.sdp"));
  // Cuts from the unknown line to the end of the text, not that line alone. Were the line missing
  // from the sample, find would return npos and erase would throw, so the test cannot go on with
  // an unchanged text.
  body.erase(body.find("f=invalid"));
  const session_description d = parsed(body);
  const media_attributes& a = first_media(d);
  // Values are stored as text without judging them: an address type of "IP7" is kept as it stands,
  // and the rtcp line still fills both its port and its connection.
  EXPECT_EQ(text(a.rtcp_port), "1");
  ASSERT_TRUE(a.rtcp_connection);
  EXPECT_EQ(text(a.rtcp_connection->address_type), "IP7");
  EXPECT_EQ(describe(a.other), "goo:hithere");
}

// Examples of the RFCs on SDP and its extensions: parse, write and parse
// again give an equal model.
TEST(SdpParser, RfcExamplesRoundTrip) {
  const std::string folder = std::string(ORV_TESTDATA_DIR) + "/sdp/rfc";
  const std::vector<std::string> names = files_in(folder);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const session_description first = parsed(testing_support::read_test_data("sdp/rfc/" + name));
    // Must stop the test when it fails, since the next line reads media[0].
    ASSERT_FALSE(first.media.empty());
    EXPECT_FALSE(first.media[0]->formats.empty());
    // Kept in a variable so that a failed parse or comparison can print the exact text that caused
    // it.
    const string written = write(first);
    session_description second;
    ASSERT_TRUE(parse(second, written)) << text(written);
    EXPECT_TRUE(second == first) << text(written);
  }
}

}  // namespace
}  // namespace orv::sdp
