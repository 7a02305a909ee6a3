/*
 * Checks how presence::parse turns an XML tree into the presence model, and what it leaves
 * untouched when it refuses one. Text goes through xml_of into a tree, and parse_text hands that
 * tree to presence::parse. The tests then look at the model's fields directly, or turn the model
 * back into text with written() to compare whole documents. Parts that have a field are expected
 * there, and the rest in the extensions of the element that held them. The XML itself must be
 * well-formed in each test, so a refusal comes from the presence parser and not from the XML one.
 */
#include <gtest/gtest.h>

#include <string>

#include "orv_pidf.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace orv::pidf {
namespace {

using testing_support::std_text;

// The length is passed along with the pointer, so the text is not measured by a terminating NUL.
// Malformed XML is recorded as a failure but the tree is still returned, which means a typing slip
// in a test document shows up here and not as an apparent refusal.
auto_ptr<xml::tree> xml_of(const std::string& text) {
  auto_ptr<xml::tree> tree = make_auto<xml::tree>();
  EXPECT_TRUE(xml::parse(*tree, string_const_ref(text.data(), static_cast<i32>(text.size())))) << text;
  return tree;
}

// The tree is a temporary that passes straight into presence::parse, so the caller keeps just the
// model. The result tells whether the document was accepted, and a test that expects a refusal
// checks for false.
bool parse_text(presence& out, const std::string& text) {
  return presence::parse(out, xml_of(text));
}

// The whole model, as the writer gives it with everything allowed.
std::string written(const presence& document) {
  permissions all{allow, 1, 1, 1, 1, 1};
  xml::tree out;
  // The writer takes the entity as an argument, so the document's own is passed in to keep it part
  // of the comparison.
  document.to_xml(out, document.entity, all);
  return std_text(xml::to_pretty_string(out, 2, 0));
}

// The document mixes modelled parts with parts that have no field: gp elements in the status, the
// tuple, the person and a device, a second contact, and the attributes version and class. The
// prefix c stands for the cipid namespace, which the writer calls cipid, and the two devices with
// ID b are separated by the one with ID a.
const std::string kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
    xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid" xmlns:c="urn:ietf:params:xml:ns:pidf:cipid"
    xmlns:caps="urn:ietf:params:xml:ns:pidf:caps" xmlns:gp="urn:ietf:params:xml:ns:pidf:geopriv10"
    entity="sip:alice@example.com" version="7">
  <tuple id="t1" class="x">
    <status><basic>open</basic><gp:geopriv><gp:method>GPS</gp:method></gp:geopriv></status>
    <dm:deviceID>urn:uuid:d1</dm:deviceID>
    <caps:servcaps><caps:audio>true</caps:audio></caps:servcaps>
    <rpid:status-icon id="i1" until="2030-01-01T00:00:00Z">http://example.com/i.png<x/></rpid:status-icon>
    <gp:geopriv>here</gp:geopriv>
    <contact priority="0.8">sip:alice@192.0.2.1</contact>
    <contact>sip:second@192.0.2.1</contact>
    <note xml:lang="en">at work</note>
    <timestamp>2021-01-01T00:00:00Z</timestamp>
  </tuple>
  <note>root note</note>
  <dm:person id="p1">
    <c:display-name xml:lang="en">Alice</c:display-name>
    <rpid:activities from="2021-01-01T00:00:00Z">
      <rpid:note>lunch break</rpid:note>
      <rpid:away/>
      <rpid:other>gardening</rpid:other>
    </rpid:activities>
    <gp:geopriv>there</gp:geopriv>
    <rpid:mood><rpid:happy/></rpid:mood>
    <dm:note>person note</dm:note>
    <dm:timestamp>2021-01-01T00:00:01Z</dm:timestamp>
  </dm:person>
  <dm:device id="d-b1"><dm:deviceID>b</dm:deviceID><dm:note>first b</dm:note></dm:device>
  <dm:device id="d-a"><dm:deviceID>a</dm:deviceID></dm:device>
  <dm:device id="d-b2"><gp:geopriv/><dm:deviceID>b</dm:deviceID></dm:device>
</presence>)";

TEST(PidfParser, ReadsADocument) {
  presence doc;
  ASSERT_TRUE(parse_text(doc, kDocument));
  EXPECT_EQ(std_text(doc.entity), "sip:alice@example.com");
  // An attribute without a field of its own, such as version here or class on the tuple, is kept
  // by name in the extensions.
  EXPECT_EQ(doc.extensions.attributes.get("version"), string_const_ref("7"));
  ASSERT_EQ(doc.notes.size(), 1);
  EXPECT_EQ(std_text(doc.notes[0]->text), "root note");

  ASSERT_EQ(doc.tuples.size(), 1);
  const tuple& t = *doc.tuples[0];
  EXPECT_EQ(std_text(t.id), "t1");
  EXPECT_EQ(t.extensions.attributes.get("class"), string_const_ref("x"));
  EXPECT_EQ(std_text(t.status.basic), "open");
  ASSERT_EQ(t.status.extensions.children.size(), 1);
  // A foreign element keeps the prefix its sender chose, here gp, while elements of the known
  // namespaces are stored under fixed prefixes.
  EXPECT_EQ(std_text(t.status.extensions.children[0]->name), "gp:geopriv");
  ASSERT_EQ(t.device_ids.size(), 1);
  EXPECT_EQ(std_text(t.device_ids[0]), "urn:uuid:d1");
  ASSERT_EQ(t.servcaps.children.size(), 1);
  EXPECT_EQ(std_text(t.servcaps.children[0]->name), "caps:audio");
  ASSERT_EQ(t.status_icons.size(), 1);
  // The icon's text becomes the URI, and its child element x is dropped: the extensions checked
  // below stay empty.
  EXPECT_EQ(std_text(t.status_icons[0]->uri), "http://example.com/i.png");
  EXPECT_EQ(std_text(t.status_icons[0]->id), "i1");
  EXPECT_EQ(std_text(t.status_icons[0]->until), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(t.status_icons[0]->extensions.children.empty());
  // The first contact fills the field and a later one does not overwrite it. Its priority is taken
  // from the same element.
  EXPECT_EQ(std_text(t.contact), "sip:alice@192.0.2.1");
  EXPECT_EQ(std_text(t.contact_priority), "0.8");
  // The second contact and the foreign element stay, in document order.
  ASSERT_EQ(t.extensions.children.size(), 2);
  EXPECT_EQ(std_text(t.extensions.children[0]->data), "here");
  // The sender wrote this element without a prefix. It is stored as pidf:contact because its
  // namespace decides the name.
  EXPECT_EQ(std_text(t.extensions.children[1]->name), "pidf:contact");
  ASSERT_EQ(t.notes.size(), 1);
  EXPECT_EQ(std_text(t.notes[0]->lang), "en");
  EXPECT_EQ(std_text(t.timestamp), "2021-01-01T00:00:00Z");

  ASSERT_EQ(doc.persons.size(), 1);
  const person& p = *doc.persons[0];
  ASSERT_EQ(p.display_names.size(), 1);
  EXPECT_EQ(std_text(p.display_names[0]->text), "Alice");
  ASSERT_EQ(p.activities.size(), 1);
  const activities& a = *p.activities[0];
  EXPECT_EQ(std_text(a.from), "2021-01-01T00:00:00Z");
  ASSERT_EQ(a.notes.size(), 1);
  EXPECT_EQ(std_text(a.notes[0]->text), "lunch break");
  // The activities element has three children. The note moves to a.notes, which leaves away and
  // other here in their original order.
  ASSERT_EQ(a.extensions.children.size(), 2);
  EXPECT_EQ(std_text(a.extensions.children[0]->name), "rpid:away");
  EXPECT_EQ(std_text(a.extensions.children[1]->data), "gardening");
  ASSERT_EQ(p.moods.size(), 1);
  EXPECT_EQ(std_text(p.moods[0]->extensions.children[0]->name), "rpid:happy");
  // A count of one shows that the display name, activities, mood, note and timestamp were taken
  // out into fields and not also kept as extensions.
  ASSERT_EQ(p.extensions.children.size(), 1);
  EXPECT_EQ(std_text(p.extensions.children[0]->data), "there");
  // The empty language asks for the note that carries no xml:lang.
  EXPECT_EQ(std_text(note_text(p.notes, "")), "person note");
  EXPECT_EQ(std_text(p.timestamp), "2021-01-01T00:00:01Z");

  // Devices b, a, b: the group of b first, then that of a.
  ASSERT_EQ(doc.device_groups.size(), 2);
  // Devices are grouped by their deviceID and not by the id attribute: d-b1 and d-b2 share the
  // group of b although d-a stands between them.
  ASSERT_EQ(doc.device_groups[0]->devices.size(), 2);
  EXPECT_EQ(std_text(doc.device_groups[0]->devices[0]->device_id), "b");
  EXPECT_EQ(std_text(doc.device_groups[0]->devices[1]->device_id), "b");
  ASSERT_EQ(doc.device_groups[1]->devices.size(), 1);
  EXPECT_EQ(std_text(doc.device_groups[1]->devices[0]->id), "d-a");
}

// Namespaces decide, not the prefixes a sender chose.
TEST(PidfParser, PrefixesDoNotMatter) {
  // The four spellings describe the same presence with prefixed names, default namespaces,
  // declarations on inner elements, and no declarations at all.
  const std::string spellings[] = {
      R"(<pidf:presence xmlns:pidf="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
          xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid" entity="pres:bob@example.com">
        <pidf:tuple id="t"><pidf:status><pidf:basic>closed</pidf:basic></pidf:status><pidf:note>n</pidf:note></pidf:tuple>
        <dm:person id="p"><rpid:activities><rpid:busy/></rpid:activities><dm:note>x</dm:note></dm:person>
        <dm:device id="d"><dm:deviceID>urn:x</dm:deviceID></dm:device></pidf:presence>)",
      R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:x="urn:ietf:params:xml:ns:pidf:data-model"
          entity="pres:bob@example.com">
        <tuple id="t"><status><basic>closed</basic></status><note>n</note></tuple>
        <x:person id="p"><activities xmlns="urn:ietf:params:xml:ns:pidf:rpid"><busy/></activities><x:note>x</x:note></x:person>
        <x:device id="d"><x:deviceID>urn:x</x:deviceID></x:device></presence>)",
      R"(<a:presence xmlns:a="urn:ietf:params:xml:ns:pidf" entity="pres:bob@example.com">
        <a:tuple id="t"><a:status><a:basic>closed</a:basic></a:status><a:note>n</a:note></a:tuple>
        <b:person xmlns:b="urn:ietf:params:xml:ns:pidf:data-model" xmlns:r="urn:ietf:params:xml:ns:pidf:rpid"
          id="p"><r:activities><r:busy/></r:activities><b:note>x</b:note></b:person>
        <c:device xmlns:c="urn:ietf:params:xml:ns:pidf:data-model" id="d"><c:deviceID>urn:x</c:deviceID></c:device></a:presence>)",
      // The canonical prefixes without any declaration read as declared.
      R"(<pidf:presence entity="pres:bob@example.com">
        <pidf:tuple id="t"><pidf:status><pidf:basic>closed</pidf:basic></pidf:status><pidf:note>n</pidf:note></pidf:tuple>
        <dm:person id="p"><rpid:activities><rpid:busy/></rpid:activities><dm:note>x</dm:note></dm:person>
        <dm:device id="d"><dm:deviceID>urn:x</dm:deviceID></dm:device></pidf:presence>)",
  };
  std::string first;
  for (const std::string& text : spellings) {
    SCOPED_TRACE(text);
    presence doc;
    ASSERT_TRUE(parse_text(doc, text));
    EXPECT_EQ(std_text(doc.entity), "pres:bob@example.com");
    ASSERT_EQ(doc.persons.size(), 1);
    ASSERT_EQ(doc.persons[0]->activities.size(), 1);
    // find() gives the position of the match, or the number of children when there is none. With
    // one child, 0 therefore means found and 1 would mean missing.
    EXPECT_EQ(doc.persons[0]->activities[0]->find(busy), 0);
    // Declarations that the parser re-made on inner elements are the only
    // difference the documents may keep; compare without them.
    for (tuple* t : doc.tuples) t->extensions.attributes = small_string_map();
    for (person* p : doc.persons) {
      p->extensions.attributes = small_string_map();
      for (activities* a : p->activities) a->extensions.attributes = small_string_map();
    }
    for (device_group* g : doc.device_groups) {
      for (device* d : g->devices) d->extensions.attributes = small_string_map();
    }
    // The entity has its own field and is not lost by clearing the root's attributes. The writer
    // adds the standard declarations itself.
    doc.extensions.attributes = small_string_map();
    const std::string out = written(doc);
    // The first spelling sets the reference text, so its own comparison holds trivially. The check
    // starts to count with the second spelling.
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
}

TEST(PidfParser, Refusals) {
  // The start tag is left open so that each case can add its own attributes before closing it. The
  // case that continues directly with ">" is the one without an entity.
  const std::string open = R"(<presence xmlns="urn:ietf:params:xml:ns:pidf")";
  // In order, the cases are: a foreign namespace, no namespace, no entity, a tuple without id, a
  // tuple without status, a good tuple followed by one without status, a person without id, a
  // device without id, and a device without deviceID.
  const std::string cases[] = {
      R"(<presence xmlns="urn:example:other" entity="sip:a@b"/>)",
      R"(<presence entity="sip:a@b"/>)",
      open + R"(><tuple id="t"><status/></tuple></presence>)",
      open + R"( entity="e"><tuple><status/></tuple></presence>)",
      open + R"( entity="e"><tuple id="t"/></presence>)",
      open + R"( entity="e"><tuple id="t"><status/></tuple><tuple id="u"><note/></tuple></presence>)",
      open + R"( entity="e" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"><dm:person/></presence>)",
      open + R"( entity="e" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"><dm:device><dm:deviceID>x</dm:deviceID></dm:device></presence>)",
      open + R"( entity="e" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"><dm:device id="d"/></presence>)",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    presence doc;
    // The model is filled beforehand so that a partial change would show. The case with a good
    // first tuple matters most: had the parser stored tuples in the caller's model as it went, "t"
    // would be there when the second tuple is refused.
    doc.entity = "kept";
    find_or_add_tuple(doc.tuples, "kept");
    EXPECT_FALSE(parse_text(doc, text));
    EXPECT_EQ(std_text(doc.entity), "kept");
    ASSERT_EQ(doc.tuples.size(), 1);
    EXPECT_EQ(std_text(doc.tuples[0]->id), "kept");
  }
  presence doc;
  // An empty pointer in place of a tree is refused with false and is not dereferenced.
  EXPECT_FALSE(presence::parse(doc, auto_ptr<xml::tree>()));
}

TEST(PidfParser, OptionalParts) {
  presence doc;
  // The status element must be there, as the refusals show, but its basic value may be missing. A
  // value other than open or closed does not make the document fail.
  ASSERT_TRUE(parse_text(doc, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="e">
    <tuple id="t"><status/></tuple><tuple id="u"><status><basic>busy</basic></status></tuple></presence>)"));
  ASSERT_EQ(doc.tuples.size(), 2);
  EXPECT_TRUE(doc.tuples[0]->status.basic.empty());
  EXPECT_EQ(std_text(doc.tuples[1]->status.basic), "busy");  // stored as received
  EXPECT_TRUE(doc.persons.empty());
  EXPECT_TRUE(doc.device_groups.empty());
}

}  // namespace
}  // namespace orv::pidf
