/*
 * Exercises the SDP document model by itself: empty defaults, keyed lookup in the group and ssrc
 * maps, name matching, equality, and ownership under copy, move and swap. Equality is checked with
 * one rich document that is parsed, copied and changed in a single place, then compared with its
 * source in both directions. The tests that need a filled model get it from the parser, so a
 * parser failure can surface here as well.
 */
#include "orv_sdp_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::lines;
using testing::parsed;
using testing::text;

TEST(SdpModel, FreshDocumentIsEmpty) {
  const session_description d;
  EXPECT_TRUE(d.media.empty());
  EXPECT_FALSE(d.connection);
  // Both enums have a none value for "no such line seen", so an absent direction is not the same
  // as sendrecv.
  EXPECT_EQ(d.attributes.direction, direction::none);
  EXPECT_EQ(d.attributes.setup, setup::none);
  EXPECT_TRUE(d == session_description());
}

// get() adds a missing entry and returns the existing one when only the letter case differs, so
// "wms" reaches the list made for "WMS" and the first spelling stays. Sorting uses the lower-cased
// names, b < ls < wms; plain byte order would put LS and WMS before b.
TEST(SdpModel, GroupMapOrderIgnoresCaseAndKeepsFirstSpelling) {
  group_map groups;
  groups.get("WMS").push_back(string("a"));
  groups.get("b");
  groups.get("LS");
  text_list& again = groups.get("wms");
  EXPECT_EQ(describe(again), "a");
  again.push_back(string("c"));
  EXPECT_EQ(describe(groups), "b:|LS:|WMS:a,c") << "sorted by lower-cased semantics";
  EXPECT_EQ(groups.find("ls"), &groups.groups[1]);
  EXPECT_EQ(groups.find("x"), nullptr);
}

// Keys are compared as text, not as numbers: "10" sorts before "9" because '1' is less than '9'.
// The second get("10") finds the first entry, so the size stays 2, and find("1") needs the whole
// key, not a prefix of "10".
TEST(SdpModel, SsrcMapSortsByBytes) {
  ssrc_map ssrcs;
  ssrcs.get("10").cname = "ten";
  ssrcs.get("9");
  ssrcs.get("10").other.push_back(string("x"));
  ASSERT_EQ(ssrcs.size(), 2);
  EXPECT_EQ(text(ssrcs.entries[0].ssrc), "10");
  EXPECT_EQ(text(ssrcs.entries[1].ssrc), "9");
  EXPECT_EQ(text(ssrcs.find("10")->cname), "ten");
  EXPECT_EQ(ssrcs.find("1"), nullptr);
}

// setup_name() includes the "setup:" prefix, while direction_name() gives the bare word. A value
// outside the enumerators yields an empty name. Matching ignores letter case but compares the
// whole text, so one extra space fails, and an empty text does not match none although the name of
// none is empty.
TEST(SdpModel, DirectionAndSetupNames) {
  EXPECT_EQ(text(direction_name(direction::recvonly)), "recvonly");
  EXPECT_EQ(text(direction_name(direction::none)), "");
  EXPECT_EQ(text(direction_name(static_cast<direction>(9))), "");
  EXPECT_EQ(text(setup_name(setup::holdconn)), "setup:holdconn");
  EXPECT_TRUE(direction_matches("SendOnly", direction::sendonly));
  EXPECT_FALSE(direction_matches("sendonly ", direction::sendonly));
  EXPECT_FALSE(direction_matches("", direction::none));
  EXPECT_TRUE(setup_matches("SETUP:ACTPASS", setup::actpass));
  EXPECT_FALSE(setup_matches("setup: actpass", setup::actpass));
}

// A document that fills nearly every field of the model.
const std::string& rich_document() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // order of the blocks matters: the comparison test reaches the audio block as media[0] and the
  // MSRP block as media[1], and it indexes entries such as candidates[0] and fields[9] that these
  // lines must supply.
  static const std::string text = testing::header() +
      lines({"a=group:BUNDLE a m", "a=msid-semantic:WMS s", "a=ice-lite", "a=ice-options:trickle", "a=ice-ufrag:u",
             "a=ice-pwd:p", "a=x-session:1", "a=sendrecv", "a=setup:actpass", "a=fingerprint:SHA-256 AB:CD",
             "m=audio 9/2 UDP/TLS/RTP/SAVPF 111 0", "i=title", "c=IN IP4 192.0.2.2", "a=rtcp:9 IN IP4 192.0.2.2",
             "a=rtcp-mux", "a=rtpmap:111 opus/48000/2", "a=rtpmap:0 PCMU/8000", "a=fmtp:111 useinbandfec=1",
             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAECAw==|2^20|1:4 KDR=1",
             "a=candidate:1 1 UDP 2 192.0.2.2 9 typ host generation 0", "a=remote-candidates:1 192.0.2.9 5",
             "a=legacy-candidate:1 2 3 4 5 6 7 8 9 10", "a=ice-mismatch", "a=ice-ufrag:mu", "a=ptime:20",
             "a=maxptime:60", "a=mid:a", "a=msid:s t", "a=x-media:2", "a=inactive", "a=setup:active",
             "a=fingerprint:sha-1 01:02", "a=ssrc-group:FID 1 2", "a=ssrc:1 cname:c", "a=ssrc:1 msid:s t",
             "a=ssrc:1 label:l", "m=message 7 TCP/MSRP *", "c=IN IP4 192.0.2.3", "a=path:msrp://a/b;tcp",
             "a=accept-types:text/plain", "a=accept-wrapped-types:*",
             "a=file-selector:name:\"f.txt\" size:3 type:text/plain;charset=utf-8", "a=file-disposition:attachment",
             "a=file-transfer-id:t", "a=file-icon:cid:i", "a=file-range:1-3", "a=file-date:creation:\"d\""});
  return text;
}

// One edit to a copy of the rich document, with the verdict expected from operator== afterwards.
struct mutation_case {
  const char* name;
  // A std::function rather than a plain function pointer, because many of the edits capture the
  // audio and msrp helpers.
  std::function<void(session_description&)> change;
  bool still_equal;
};

TEST(SdpModel, ComparisonIsStrictExceptWhereCaseIsIgnored) {
  // The explicit reference return type is needed: a deduced one would return the attributes by
  // value, and the edits would change a temporary instead of the copy under test.
  const auto audio = [](session_description& d) -> media_attributes& { return d.media[0]->attributes; };
  const auto msrp = [](session_description& d) -> media_attributes& { return d.media[1]->attributes; };
  const mutation_case cases[] = {
      {"nothing", [](session_description&) {}, true},
      {"session version", [](session_description& d) { d.origin.session_version = "3"; }, false},
      {"hash function case", [](session_description& d) { d.attributes.fingerprint.hash_function = "sha-256"; }, true},
      {"fingerprint digit case", [](session_description& d) { d.attributes.fingerprint.value = "abCD"; }, false},
      {"group semantics case",
       [](session_description& d) { d.attributes.groups.groups[0].semantics = stable_string("bundle"); }, true},
      {"group identifier case", [](session_description& d) { d.attributes.groups.groups[0].ids[0] = "A"; }, false},
      {"raw attribute", [](session_description& d) { d.attributes.other[0] = "x-session:2"; }, false},
      {"session connection removed", [](session_description& d) { d.connection.reset(); }, false},
      {"timing", [](session_description& d) { d.timings[0]->stop_time = "1"; }, false},
      {"port count", [](session_description& d) { d.media[0]->port_count = ""; }, false},
      {"format order",
       [](session_description& d) { std::swap(d.media[0]->formats[0], d.media[0]->formats[1]); }, false},
      {"rtcp connection null versus empty",
       [&](session_description& d) { audio(d).rtcp_connection = new_connection(); }, false},
      {"rtcp connection removed", [&](session_description& d) { audio(d).rtcp_connection.reset(); }, false},
      {"candidate extension", [&](session_description& d) { audio(d).ice.candidates[0].extensions.clear(); }, false},
      {"remote candidate", [&](session_description& d) { audio(d).ice.remote_candidates[0].port = "6"; }, false},
      {"legacy candidate", [&](session_description& d) { audio(d).legacy_candidates[0].fields[9] = "x"; }, false},
      {"ice mismatch", [&](session_description& d) { audio(d).ice.mismatch = false; }, false},
      {"media credentials", [&](session_description& d) { audio(d).ice.credentials.ufrag = "MU"; }, false},
      {"crypto key", [&](session_description& d) { audio(d).crypto[0]->key_params[0].key_salt = "x"; }, false},
      {"crypto session parameter", [&](session_description& d) { audio(d).crypto[0]->session_params.kdr = ""; },
       false},
      {"ssrc cname", [&](session_description& d) { audio(d).ssrcs.entries[0].description.cname = "C"; }, false},
      {"ssrc group semantics case",
       [&](session_description& d) { audio(d).ssrc_groups.groups[0].semantics = stable_string("fid"); }, true},
      {"media direction", [&](session_description& d) { audio(d).direction = direction::sendonly; }, false},
      {"media setup", [&](session_description& d) { audio(d).setup = setup::passive; }, false},
      {"msid data", [&](session_description& d) { audio(d).msid.at_index(0).value = "u"; }, false},
      {"file type case", [&](session_description& d) { msrp(d).file.selector.type.type = "TEXT"; }, true},
      {"file parameter name case",
       [&](session_description& d) {
         // Rebuilds the parameter under an upper-case name with the same value, turning
         // charset=utf-8 into CHARSET=utf-8. Only the name differs, so the documents must stay
         // equal; the next case changes the case of the value and must not.
         small_string_map& p = msrp(d).file.selector.type.parameters;
         p.clear();
         p.get_or_add_nocase("CHARSET").value = "utf-8";
       },
       true},
      {"file parameter value case",
       [&](session_description& d) { msrp(d).file.selector.type.parameters.pair(0).value = "UTF-8"; }, false},
      {"disposition case", [&](session_description& d) { msrp(d).file.disposition.value = "Attachment"; }, true},
      {"file date", [&](session_description& d) { msrp(d).file.date.read = "r"; }, false},
      {"accept types", [&](session_description& d) { msrp(d).accept_types.clear(); }, false},
      {"media removed", [](session_description& d) {
         // Only the version is carried over, so origin, timing and attributes vanish along with
         // the media.
         session_description shorter;
         shorter.version = d.version;
         d = shorter;
       }, false},
  };
  const session_description original = parsed(rich_document());
  for (const mutation_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps edits from adding up. Asserting equality before the edit
    // shows that a later difference comes from the edit alone.
    session_description copy(original);
    ASSERT_TRUE(copy == original);
    c.change(copy);
    EXPECT_EQ(copy == original, c.still_equal);
    // Swapping the operands checks that equality is symmetric, which matters for the null versus
    // empty connection.
    EXPECT_EQ(original == copy, c.still_equal);
    // Compares with a newly parsed document, not with the copy: if the two shared a part, an edit
    // would change both and they would still look equal to each other.
    EXPECT_TRUE(original == parsed(rich_document())) << "changing a copy never changes its source";
  }
}

// Entries of rtpmap and msid are found by key, so two documents that give the same entries in
// another line order must compare equal. Unrecognised attributes sit in a plain list, where
// position counts.
TEST(SdpModel, MapOrderDoesNotDependOnLineOrder) {
  const session_description a =
      parsed(testing::audio_with({"a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000", "a=msid:b 1", "a=msid:a 2"}));
  const session_description b =
      parsed(testing::audio_with({"a=msid:a 2", "a=rtpmap:0 PCMU/8000", "a=msid:b 1", "a=rtpmap:8 PCMA/8000"}));
  EXPECT_TRUE(a == b);
  const session_description c = parsed(testing::audio_with({"a=x:1", "a=x:2"}));
  const session_description d = parsed(testing::audio_with({"a=x:2", "a=x:1"}));
  EXPECT_FALSE(c == d) << "raw attributes keep their order";
}

// Media descriptions, connections and crypto entries are held through pointers, so equal contents
// alone would not prove a deep copy; the addresses must differ too.
TEST(SdpModel, CopiesAndMovesOwnTheirParts) {
  session_description original = parsed(rich_document());
  session_description assigned;
  assigned = original;
  EXPECT_TRUE(assigned == original);
  EXPECT_NE(assigned.media[0], original.media[0]) << "media descriptions are copied, not shared";
  EXPECT_NE(assigned.media[0]->attributes.rtcp_connection.get(), original.media[0]->attributes.rtcp_connection.get());
  EXPECT_NE(assigned.media[0]->attributes.crypto[0], original.media[0]->attributes.crypto[0]);
  session_description moved(std::move(assigned));
  EXPECT_TRUE(moved == original);
  session_description other;
  // Swapping with a fresh document hands over the whole content and leaves the other side equal to
  // an empty document, with no remains of the old one.
  other.swap(moved);
  EXPECT_TRUE(other == original);
  EXPECT_TRUE(moved == session_description());
  // Copies the attribute block without the media description around it, since the block has a copy
  // constructor of its own to check.
  media_attributes block(original.media[0]->attributes);
  EXPECT_TRUE(block == original.media[0]->attributes);
}

}  // namespace
}  // namespace orv::sdp
