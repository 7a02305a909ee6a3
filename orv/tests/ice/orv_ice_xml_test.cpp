// ICE dumps: attribute order and values of candidates (with the "Base"
// child), pairs (with "Check" and "GeneratingPair"), check lists, valid
// lists, masked credentials and the merits element.
#include <gtest/gtest.h>

#include <string>

#include "orv_ice_check_list.h"
#include "orv_ice_xml.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace orv::network::ice {
namespace {

using testing_support::std_text;

std::string ice_xml_text(const xml::tree& node) { return std_text(xml::to_string(node)); }
std::string ice_xml_id(u64 id) { return std::to_string(id); }

TEST(IceXml, CandidatesWithAndWithoutBase) {
  candidate_ref host = make_candidate();
  host->priority = 2130706431;
  host->foundation = string("F1");
  host->address = orv::network::address::parse("192.0.2.1", 5000);
  xml::tree element(stable_string("C"));
  candidate_to_xml(*host, element, true);
  const std::string id = ice_xml_id(host->id);
  const std::string attributes = "Id=\"" + id +
                                 "\" Component=\"1\" Type=\"Host\" Priority=\"2130706431\" Foundation=\"F1\" "
                                 "Address=\"192.0.2.1:5000\" TurnServerAddress=\"(unspecified)\" "
                                 "RelatedAddress=\"(unspecified)\" BaseId=\"" + id + "\"";
  EXPECT_EQ(ice_xml_text(element), "<C " + attributes + "><Base " + attributes + "/></C>");

  candidate_ref relayed = make_candidate();
  relayed->type = candidate_type::relayed;
  relayed->base = host;
  relayed->server_address = orv::network::address::parse("198.51.100.1", 3478);
  xml::tree nested(stable_string("Candidate"));
  candidate_to_xml(*relayed, nested, true);
  EXPECT_EQ(std_text(nested.attributes.get("BaseId")), id);
  EXPECT_EQ(std_text(nested.attributes.get("Type")), "Relayed");
  EXPECT_EQ(std_text(nested.attributes.get("TurnServerAddress")), "198.51.100.1:3478");
  ASSERT_EQ(nested.children.size(), 1);
  EXPECT_EQ(std_text(nested.children[0]->attributes.get("Id")), id);
  EXPECT_EQ(nested.children[0]->children.size(), 0);

  relayed->type = static_cast<candidate_type>(9);
  EXPECT_NE(std_text(candidate_to_text(*relayed, 2)).find("Type=\"(Invalid Value) 9\""), std::string::npos);
}

TEST(IceXml, PairsCheckListsAndValidLists) {
  const pair_ref pair = make_candidate_pair(make_candidate(), make_candidate(), role::controlling);
  pair->foundation = string("ab");
  xml::tree element(stable_string("CandidatePair"));
  pair_to_xml(*pair, element, true);
  EXPECT_EQ(ice_xml_text(element),
            "<CandidatePair Id=\"" + ice_xml_id(pair->id) + "\" Priority=\"0\" Foundation=\"ab\" Nominated=\"No\" "
            "State=\"Frozen\" LocalCandidateId=\"" + ice_xml_id(pair->local->id) + "\" RemoteCandidateId=\"" +
            ice_xml_id(pair->remote->id) + "\" GeneratingPairId=\"0\"><Check Id=\"" + std::string(24, '0') +
            "\" Role=\"Controlling\"/></CandidatePair>");

  // A discovered pair: the generating pair nested; a foreign cookie shows.
  const pair_ref found = make_candidate_pair(make_candidate(), make_candidate(), role::controlled);
  found->generating_pair = pair;
  found->nominated = true;
  found->state = pair_state::succeeded;
  found->check_role = role::controlled;
  found->check[0] = 0;
  found->check[15] = 0xAB;
  xml::tree with_generator(stable_string("P"));
  pair_to_xml(*found, with_generator, true);
  EXPECT_EQ(std_text(with_generator.attributes.get("GeneratingPairId")), ice_xml_id(pair->id));
  EXPECT_EQ(std_text(with_generator.attributes.get("State")), "Succeeded");
  ASSERT_EQ(with_generator.children.size(), 2);
  EXPECT_EQ(std_text(with_generator.children[0]->attributes.get("Id")), "0012A442" + std::string(22, '0') + "AB");
  EXPECT_EQ(std_text(with_generator.children[1]->name), "GeneratingPair");
  EXPECT_EQ(std_text(with_generator.children[1]->child("Check").attributes.get("Role")), "Controlling");

  check_list list;
  list.state = check_list_state::completed;
  list.pairs.push_back(pair);
  list.pairs.push_back(found);
  xml::tree dump(stable_string("CheckList"));
  check_list_to_xml(list, dump);
  EXPECT_EQ(std_text(dump.attributes.get("State")), "Completed");
  EXPECT_EQ(std_text(dump.attributes.get("PairCount")), "2");
  ASSERT_EQ(dump.children.size(), 2);
  EXPECT_EQ(dump.children[1]->children.size(), 1);  // no nesting inside lists
  EXPECT_EQ(std_text(check_list_to_text(list, 0)).rfind("<CheckList State=\"Completed\" PairCount=\"2\">", 0), 0u);

  xml::tree valid(stable_string("ValidList"));
  valid_list_to_xml(list.pairs.ref(), valid);
  ASSERT_EQ(valid.children.size(), 2);
  EXPECT_EQ(ice_xml_text(*valid.children[0]), "<ValidPair Id=\"" + ice_xml_id(pair->id) + "\"/>");
  EXPECT_EQ(std_text(valid.children[1]->attributes.get("Nominated")), "Yes");
}

TEST(IceXml, CredentialsAreMaskedAndMeritsWritten) {
  struct row {
    const char* ufrag;
    const char* pwd;
    const char* expected;
  };
  const row rows[] = {
      {"abcd", "0123456789012345678901", "<X Ufrag=\"abcd\" Password=\"**********************\" Conforming=\"Yes\"/>"},
      {"abc", "secret", "<X Ufrag=\"abc\" Password=\"******\" Conforming=\"No\"/>"},
      {"abcd", "", "<X Ufrag=\"abcd\" Password=\"\" Conforming=\"No\"/>"},
  };
  for (const row& r : rows) {
    xml::tree element(stable_string("X"));
    credentials_to_xml(sdp::ice_credentials{string(r.ufrag), string(r.pwd)}, element);
    EXPECT_EQ(ice_xml_text(element), r.expected);
  }
  xml::tree merits(stable_string("MeritOfTypeOfDefaultCandidate"));
  merits.attributes["Host"].value = stable_string("old");
  merits_to_xml(default_candidate_merits{-1, 1, 2}, merits);
  EXPECT_EQ(ice_xml_text(merits), "<MeritOfTypeOfDefaultCandidate Host=\"-1\" ServerReflexive=\"1\" Relayed=\"2\"/>");
}

}  // namespace
}  // namespace orv::network::ice
