#include <gtest/gtest.h>

#include <string>

#include "orv_pidf.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace orv::pidf {
namespace {

using testing_support::std_text;

// Element names with their text and children, attributes left out:
// "name=text[child child]".
std::string outline(const xml::tree& node) {
  std::string out = std_text(node.name);
  if (!node.data.empty()) out += "=" + std_text(node.data);
  if (!node.children.empty()) {
    out += "[";
    for (i32 i = 0; i < node.children.size(); ++i) out += (i > 0 ? " " : "") + outline(*node.children[i]);
    out += "]";
  }
  return out;
}

std::string attributes(const xml::tree& node) {
  std::string out;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    out += (i > 0 ? " " : "") + std_text(node.attributes.pair(i).key) + "=" + std_text(node.attributes.pair(i).value);
  }
  return out;
}

const char* const kDeclarations =
    "xmlns:pidf=urn:ietf:params:xml:ns:pidf xmlns:dm=urn:ietf:params:xml:ns:pidf:data-model "
    "xmlns:rpid=urn:ietf:params:xml:ns:pidf:rpid xmlns:cipid=urn:ietf:params:xml:ns:pidf:cipid "
    "xmlns:caps=urn:ietf:params:xml:ns:pidf:caps xmlns:op=urn:oma:xml:prs:pidf:oma-pres";

// A document built the way the presence store builds one: an open tuple
// with a device ID, icon, contact, note and timestamp; a person with a
// display name, activities, a mood, an icon, a note; one device; foreign
// children on the root, the tuple and the person.
presence sample() {
  presence doc;
  doc.entity = "sip:stored@example.com";
  doc.extensions.attributes["xmlns:gp"].value = "urn:ietf:params:xml:ns:pidf:geopriv10";
  doc.extensions.children.emplace_back(stable_string("gp:root"));
  tuple& t = find_or_add_tuple(doc.tuples, "t1");
  t.status.basic = "open";
  t.device_ids.push_back(string("urn:uuid:d1"));
  t.servcaps.children.emplace_back(stable_string("caps:audio"), stable_string("true"));
  status_icon& icon = *make_auto<status_icon>().release();
  t.status_icons.push_back(auto_ptr<status_icon>(&icon));
  icon.uri = "http://example.com/t.png";
  auto_ptr<status_icon> no_uri = make_auto<status_icon>();
  t.status_icons.push_back(std::move(no_uri));  // written never: no URI
  t.extensions.children.emplace_back(stable_string("gp:geopriv"), stable_string("here"));
  t.contact = "sip:alice@192.0.2.1";
  t.contact_priority = "0.8";
  set_note(t.notes, "at work", "en");
  t.timestamp = "2021-01-01T00:00:00.000Z";
  person& p = add_person(doc.persons, "p1");
  set_note(p.display_names, "Alice", "");
  activities& a = find_or_add_activities(p.activities, "a1");
  a.add(on_the_phone);
  a.from = "2021-01-01T00:00:00Z";
  set_note(a.notes, "call", "");
  auto_ptr<mood> m = make_auto<mood>();
  m->extensions.children.emplace_back(stable_string("rpid:happy"));
  p.moods.push_back(std::move(m));
  auto_ptr<status_icon> person_icon = make_auto<status_icon>();
  person_icon->uri = "http://example.com/p.png";
  person_icon->id = "i";
  p.status_icons.push_back(std::move(person_icon));
  p.extensions.children.emplace_back(stable_string("gp:geopriv"), stable_string("there"));
  set_note(p.notes, "person note", "");
  p.timestamp = "2021-01-01T00:00:01.000Z";
  auto_ptr<device_group> group = make_auto<device_group>();
  for (const char* id : {"d1", "d2"}) {
    auto_ptr<device> d = make_auto<device>();
    d->id = id;
    d->device_id = "urn:uuid:d1";
    group->devices.push_back(std::move(d));
  }
  doc.device_groups.push_back(std::move(group));
  return doc;
}

std::string written(const presence& doc, const permissions& allowed) {
  xml::tree out(stable_string("old"));
  out.children.emplace_back(stable_string("stale"));
  const xml::tree& root = doc.to_xml(out, "sip:alice@example.com", allowed);
  EXPECT_EQ(&root, &out);
  return outline(out);
}

TEST(PidfWriter, Permissions) {
  const std::string tuple_all =
      "pidf:tuple[pidf:status[pidf:basic=open] dm:deviceID=urn:uuid:d1 caps:servcaps[caps:audio=true] "
      "rpid:status-icon=http://example.com/t.png gp:geopriv=here pidf:contact=sip:alice@192.0.2.1 "
      "pidf:note=at work pidf:timestamp=2021-01-01T00:00:00.000Z]";
  const std::string person_all =
      "dm:person[op:overriding-willingness[op:basic=open] cipid:display-name=Alice "
      "rpid:activities[rpid:note=call rpid:on-the-phone] rpid:mood[rpid:happy] "
      "rpid:status-icon=http://example.com/p.png gp:geopriv=there dm:note=person note "
      "dm:timestamp=2021-01-01T00:00:01.000Z]";
  const std::string devices = "dm:device[dm:deviceID=urn:uuid:d1] dm:device[dm:deviceID=urn:uuid:d1]";
  struct Case {
    const char* name;
    permissions allowed;
    std::string outline;
  };
  const Case cases[] = {
      {"allow, everything", {allow, 1, 1, 1, 1, 1},
       "pidf:presence[" + tuple_all + " " + person_all + " " + devices + " gp:root]"},
      {"allow, nothing optional", {allow, 0, 0, 0, 0, 0},
       "pidf:presence[pidf:tuple[pidf:status[pidf:basic=open] caps:servcaps[caps:audio=true] gp:geopriv=here "
       "pidf:contact=sip:alice@192.0.2.1 pidf:timestamp=2021-01-01T00:00:00.000Z] "
       "dm:person[op:overriding-willingness[op:basic=open] cipid:display-name=Alice gp:geopriv=there "
       "dm:timestamp=2021-01-01T00:00:01.000Z] " +
           devices + " gp:root]"},
      {"allow, activities only", {allow, 1, 0, 0, 0, 0},
       "pidf:presence[pidf:tuple[pidf:status[pidf:basic=open] caps:servcaps[caps:audio=true] gp:geopriv=here "
       "pidf:contact=sip:alice@192.0.2.1 pidf:timestamp=2021-01-01T00:00:00.000Z] "
       "dm:person[op:overriding-willingness[op:basic=open] cipid:display-name=Alice "
       "rpid:activities[rpid:on-the-phone] gp:geopriv=there dm:timestamp=2021-01-01T00:00:01.000Z] " +
           devices + " gp:root]"},
      // A politely blocked watcher sees what an offline presentity shows,
      // whatever the flags say.
      {"polite block", {polite_block, 0, 0, 0, 0, 0}, "pidf:presence[pidf:tuple[pidf:status[pidf:basic=closed]]]"},
      {"polite block, flags set", {polite_block, 1, 1, 1, 1, 1},
       "pidf:presence[pidf:tuple[pidf:status[pidf:basic=closed]]]"},
      {"confirm", {confirm, 1, 1, 1, 1, 1}, "pidf:presence"},
      {"block", {block, 1, 1, 1, 1, 1}, "pidf:presence"},
      {"unknown sub-handling", {static_cast<sub_handling>(25), 1, 1, 1, 1, 1}, "pidf:presence"},
  };
  const presence doc = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(doc, c.allowed), c.outline);
  }
}

TEST(PidfWriter, Attributes) {
  const presence doc = sample();
  xml::tree out;
  doc.to_xml(out, "sip:alice@example.com", permissions{allow, 1, 1, 1, 1, 1});
  // Stored attributes first, then the declarations and the entity passed
  // in (not the document's own).
  EXPECT_EQ(attributes(out),
            "xmlns:gp=urn:ietf:params:xml:ns:pidf:geopriv10 " + std::string(kDeclarations) + " entity=sip:alice@example.com");
  EXPECT_EQ(attributes(*out.children[0]), "id=t1");
  EXPECT_EQ(attributes(*out.children[0]->children[3]), "");                 // an icon without id or window
  EXPECT_EQ(attributes(*out.children[0]->children[5]), "priority=0.8");     // contact
  EXPECT_EQ(attributes(*out.children[0]->children[6]), "xml:lang=en");      // note
  EXPECT_EQ(attributes(*out.children[1]->children[2]), "id=a1 from=2021-01-01T00:00:00Z");
  EXPECT_EQ(attributes(*out.children[1]->children[4]), "id=i");
  EXPECT_EQ(attributes(*out.children[2]), "id=d1");

  // Nothing foreign under any other sub-handling: the declarations and the
  // entity alone.
  for (const sub_handling handling : {polite_block, confirm, block}) {
    doc.to_xml(out, "sip:alice@example.com", permissions{handling, 1, 1, 1, 1, 1});
    EXPECT_EQ(attributes(out), std::string(kDeclarations) + " entity=sip:alice@example.com") << handling;
  }
}

TEST(PidfWriter, EdgeForms) {
  presence doc;
  tuple& t = find_or_add_tuple(doc.tuples, "");
  (void)t;  // empty basic: a status without basic; the empty id is written
  // A stored declaration keeps its place, its value replaced.
  doc.extensions.attributes["a"].value = "1";
  doc.extensions.attributes["xmlns:pidf"].value = "urn:old";
  doc.extensions.attributes["z"].value = "2";
  xml::tree out;
  doc.to_xml(out, "e", permissions{allow, 1, 1, 1, 1, 1});
  EXPECT_EQ(outline(out), "pidf:presence[pidf:tuple[pidf:status]]");
  EXPECT_EQ(attributes(*out.children[0]), "id=");
  EXPECT_EQ(attributes(out).substr(0, 48), "a=1 xmlns:pidf=urn:ietf:params:xml:ns:pidf z=2 x");
}

// A received document written with everything allowed keeps its foreign
// parts where they stood: in a tuple, between the status icons and the
// contact.
TEST(PidfWriter, ReceivedDocumentRoundTrip) {
  const std::string text = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="sip:a@example.com" xmlns:e="urn:example:ext">
<tuple id="t"><status><basic>open</basic></status><e:mine a="1">x</e:mine><contact>sip:a@192.0.2.1</contact><e:late/></tuple>
</presence>)";
  auto_ptr<xml::tree> tree = make_auto<xml::tree>();
  ASSERT_TRUE(xml::parse(*tree, string_const_ref(text.data(), static_cast<i32>(text.size()))));
  presence doc;
  ASSERT_TRUE(presence::parse(doc, std::move(tree)));
  xml::tree out;
  doc.to_xml(out, doc.entity, permissions{allow, 1, 1, 1, 1, 1});
  EXPECT_EQ(std_text(xml::to_string(out)),
            "<pidf:presence xmlns:pidf=\"urn:ietf:params:xml:ns:pidf\" xmlns:e=\"urn:example:ext\" "
            "xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" "
            "xmlns:cipid=\"urn:ietf:params:xml:ns:pidf:cipid\" xmlns:caps=\"urn:ietf:params:xml:ns:pidf:caps\" "
            "xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" entity=\"sip:a@example.com\">"
            "<pidf:tuple id=\"t\"><pidf:status><pidf:basic>open</pidf:basic></pidf:status>"
            "<e:mine a=\"1\">x</e:mine><e:late/>"
            "<pidf:contact>sip:a@192.0.2.1</pidf:contact></pidf:tuple></pidf:presence>");

  // Written text parses back to the same document.
  auto_ptr<xml::tree> again = make_auto<xml::tree>();
  const string printed = xml::to_string(out);
  ASSERT_TRUE(xml::parse(*again, printed));
  presence back;
  ASSERT_TRUE(presence::parse(back, std::move(again)));
  xml::tree out2;
  back.to_xml(out2, back.entity, permissions{allow, 1, 1, 1, 1, 1});
  EXPECT_EQ(std_text(xml::to_string(out2)), std_text(printed));
}

// Reading what was written and writing it again gives the same text: the
// overriding willingness that the writer adds to each person is not kept
// as a foreign element (it would be written twice, then three times...),
// and a second contact, timestamp or device ID stays second.
TEST(PidfWriter, RepublishingIsStable) {
  const std::string received = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="e"
    xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" xmlns:op="urn:oma:xml:prs:pidf:oma-pres">
  <tuple id="t"><status><basic>open</basic></status><contact>sip:first@192.0.2.1</contact>
    <contact>sip:second@192.0.2.1</contact><timestamp>1</timestamp><timestamp>2</timestamp></tuple>
  <dm:person id="p"><op:overriding-willingness><op:basic>closed</op:basic></op:overriding-willingness>
    <dm:timestamp>1</dm:timestamp><dm:timestamp>2</dm:timestamp></dm:person>
  <dm:device id="d"><dm:deviceID>a</dm:deviceID><dm:deviceID>b</dm:deviceID><dm:timestamp>1</dm:timestamp>
    <dm:timestamp>2</dm:timestamp></dm:device>
</presence>)";
  const permissions all{allow, 1, 1, 1, 1, 1};
  // Reads a text and writes it again.
  auto rewritten = [&](const string& text, presence& back) {
    auto_ptr<xml::tree> tree = make_auto<xml::tree>();
    EXPECT_TRUE(xml::parse(*tree, text));
    EXPECT_TRUE(presence::parse(back, std::move(tree)));
    xml::tree out;
    back.to_xml(out, "e", all);
    return xml::to_string(out);
  };
  xml::tree own;
  sample().to_xml(own, "e", all);
  for (const string& start : {xml::to_string(own), string(string_const_ref(received.data(), static_cast<i32>(received.size())))}) {
    presence back;
    const string written = rewritten(start, back);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(std_text(rewritten(written, back)), std_text(written));
    }
  }
  presence back;
  (void)rewritten(rewritten(string(string_const_ref(received.data(), static_cast<i32>(received.size()))), back), back);
  EXPECT_EQ(std_text(back.tuples[0]->contact), "sip:first@192.0.2.1");
  EXPECT_EQ(std_text(back.tuples[0]->timestamp), "1");
  EXPECT_EQ(std_text(back.persons[0]->timestamp), "1");
  EXPECT_EQ(std_text(back.device_groups[0]->devices[0]->device_id), "a");
}

// Elements of other namespaces keep a prefix of their own and its
// declaration, so the written document stays namespace-well-formed for the
// peer that reads it (never a name like "urn:example:geo:pos").
TEST(PidfWriter, ForeignNamespacesStayWellFormed) {
  const std::string text = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="e"><tuple id="t"><status/>
<geo xmlns="urn:example:geo"><pos>1 2</pos></geo>
<x:a xmlns:x="urn:example:one"/><x:b xmlns:x="urn:example:two"/><dm:c xmlns:dm="urn:example:three"/>
</tuple></presence>)";
  auto_ptr<xml::tree> tree = make_auto<xml::tree>();
  ASSERT_TRUE(xml::parse(*tree, string_const_ref(text.data(), static_cast<i32>(text.size()))));
  presence doc;
  ASSERT_TRUE(presence::parse(doc, std::move(tree)));
  xml::tree out;
  doc.to_xml(out, "e", permissions{allow, 1, 1, 1, 1, 1});
  ASSERT_EQ(out.children.size(), 1);
  std::string foreign;
  for (i32 i = 1; i < out.children[0]->children.size(); ++i) foreign += std_text(xml::to_string(*out.children[0]->children[i]));
  EXPECT_EQ(foreign,
            "<ns1:geo xmlns:ns1=\"urn:example:geo\"><ns1:pos>1 2</ns1:pos></ns1:geo>"
            "<x:a xmlns:x=\"urn:example:one\"/><ns2:b xmlns:ns2=\"urn:example:two\"/>"
            "<ns3:c xmlns:ns3=\"urn:example:three\"/>");

  // Read and written again, the document stays the same.
  const string printed = xml::to_string(out);
  auto_ptr<xml::tree> again = make_auto<xml::tree>();
  ASSERT_TRUE(xml::parse(*again, printed));
  presence back;
  ASSERT_TRUE(presence::parse(back, std::move(again)));
  xml::tree out2;
  back.to_xml(out2, "e", permissions{allow, 1, 1, 1, 1, 1});
  EXPECT_EQ(std_text(xml::to_string(out2)), std_text(printed));
}

}  // namespace
}  // namespace orv::pidf
