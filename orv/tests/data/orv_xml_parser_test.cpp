#include "orv_xml_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

// Writes the events as text: "S:name;" start, "A:k=v;" attribute, "C:text;"
// a run of characters, "E;" empty-element end, "N:name;" named end.
class recorder : public xml::observer {
 public:
  std::string log;
  int refuse_after = -1;  // refuse the event with this index (0-based)

  bool start_element(string_const_ref name) override { return event("S:" + std_text(name)); }
  bool end_element() override { return event("E"); }
  bool end_element_named(string_const_ref name) override { return event("N:" + std_text(name)); }
  bool attribute(string_const_ref name, string_const_ref value) override {
    return event("A:" + std_text(name) + "=" + std_text(value));
  }
  bool character(u8 byte) override {
    if (refuse_after == events_) return false;
    text_ += static_cast<char>(byte);
    return true;
  }
  void reset() override {}

  std::string result() {
    flush();
    return log;
  }

 private:
  void flush() {
    if (text_.empty()) return;
    log += "C:" + text_ + ";";
    text_.clear();
    ++events_;
  }
  bool event(const std::string& text) {
    flush();
    if (refuse_after == events_) return false;
    log += text + ";";
    ++events_;
    return true;
  }

  std::string text_;
  int events_ = 0;
};

struct Case {
  const char* document;
  const char* events;
  bool ok;
};

// Documents and the events they deliver; `ok` is feed()'s result.
const Case kEventCases[] = {
    {"<?xml version='1.0' encoding='UTF-8'?><a/>", "S:a;E;", true},
    {"<a x='1' y=\"2\">t</a>", "S:a;A:x=1;A:y=2;C:t;N:a;", true},
    {"<a x = '1'  y='2' />", "S:a;A:x=1;A:y=2;E;", true},
    {"<a>x &lt;&amp;&gt; y</a>", "S:a;C:x <&> y;N:a;", true},
    {"<a>&quot;&apos;&nbsp;&euro;</a>", "S:a;C:\"' \xE2\x82\xAC;N:a;", true},
    {"<a>&#65;&#x42;&#xE9;&#1114111;</a>", "S:a;C:AB\xC3\xA9\xF4\x8F\xBF\xBF;N:a;", true},
    {"<a k='&lt;&#x41;&bogus;'/>", "S:a;A:k=<A&bogus;;E;", true},
    {"<a>&foo;</a>", "S:a;C:&foo;;N:a;", true},
    {"<a>&</a>", "S:a;C:&;N:a;", true},
    {"<a>a & b</a>", "S:a;C:a & b;N:a;", true},
    {"<a>&#X41;</a>", "S:a;C:&#X41;;N:a;", true},
    {"<a>&#x;&#;&#4294967296;</a>", "S:a;C:&#x;&#;&#4294967296;;N:a;", true},
    {"<a k='x&y'/>", "S:a;A:k=x&y;E;", true},
    {"<a><![CDATA[x<y]]]></a>", "S:a;C:x<y];N:a;", true},
    {"<a><![CDATA[]]]]]]></a>", "S:a;C:]]]];N:a;", true},
    {"<a><![CDATA[a]b]]c]]></a>", "S:a;C:a]b]]c;N:a;", true},
    {"<a><![CDATX[...]>t</a>", "S:a;C:t;N:a;", true},
    {"<a><!-- c --></a>", "S:a;N:a;", true},
    {"<!-- a - b --><a>x<!-- - -->y<?pi ? ?>z</a>", "S:a;C:xyz;N:a;", true},
    {"<!DOCTYPE a><a><b/><c>1</c></a>tail<d/>", "S:a;S:b;E;S:c;C:1;N:c;N:a;", true},
    {"<a>text</b>", "S:a;C:text;N:b;", true},
    {"<a b>t</a>", "S:a;", true},
    {"<a><b></a>", "S:a;S:b;N:a;", true},
    {"<a>< b/></a>", "S:a;S: b;E;N:a;", true},
    {"<a></a >", "S:a;N:a;", true},
    {"<a b='1'c=\"x'y\" d='p\">q'/>", "S:a;A:b=1;A:c=x'y;A:d=p\">q;E;", true},
    {"<a><b c='&amp;'>t</b\t></a/>", "S:a;S:b;A:c=&;C:t;N:b;N:a/;", true},
    {"<a =\"x\"/>", "S:a;", true},
    {"< a/>", "", false},
    {"<a b c='1'/>", "S:a;", false},
    {"<a k=1/>", "S:a;", false},
    {"<a/ >", "S:a;", false},
    {"<a></ a>", "S:a;", false},
    {"<a></a b>", "S:a;", false},
};

TEST(XmlParser, DeliversEvents) {
  for (const Case& c : kEventCases) {
    SCOPED_TRACE(c.document);
    recorder events;
    xml::parser machine(events);
    EXPECT_EQ(machine.feed(c.document), c.ok);
    EXPECT_EQ(events.result(), c.events);
  }
}

TEST(XmlParser, PiecesGiveTheSameEventsAsWholeText) {
  for (const Case& c : kEventCases) {
    for (i32 piece : {1, 2, 3, 7}) {
      SCOPED_TRACE(testing::Message() << c.document << " in pieces of " << piece);
      recorder events;
      xml::parser machine(events);
      const string_const_ref text(c.document);
      bool ok = true;
      for (i32 at = 0; at < text.size() && ok; at += piece) ok = machine.feed(text.sub(at, piece));
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(events.result(), c.events);
    }
  }
}

TEST(XmlParser, ReferencesToNonCharactersGiveReplacementCharacter) {
  // U+0000, surrogates and values beyond U+10FFFF are no XML characters; they
  // must not reach the text as NUL bytes or invalid UTF-8.
  const char* const kRefused[] = {"&#0;",     "&#x0;",      "&#xD800;",   "&#xDFFF;",
                                  "&#55296;", "&#x110000;", "&#2097152;", "&#xFFFFFFFF;"};
  for (const char* reference : kRefused) {
    SCOPED_TRACE(reference);
    recorder events;
    xml::parser machine(events);
    const std::string document = std::string("<a k='") + reference + "'>" + reference + "</a>";
    EXPECT_TRUE(machine.feed(string_const_ref(document.data(), static_cast<i32>(document.size()))));
    EXPECT_EQ(events.result(), "S:a;A:k=\xEF\xBF\xBD;C:\xEF\xBF\xBD;N:a;");
  }
}

TEST(XmlParser, ConsumedStopsAfterRootOrAtError) {
  struct Consumed {
    const char* document;
    u32 consumed;
    bool ok;
    bool done;
  };
  const Consumed cases[] = {
      {"<a/>tail", 4, true, true},          {"<a><b>", 6, true, false}, {"<a></a><b/>", 7, true, true},
      {"<a x='1' y z/>", 12, false, false}, {"< a/>", 2, false, false}, {"  text before <r/> after", 18, true, true},
  };
  for (const Consumed& c : cases) {
    SCOPED_TRACE(c.document);
    recorder events;
    xml::parser machine(events);
    u32 consumed = 0;
    EXPECT_EQ(machine.feed(c.document, &consumed), c.ok);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(machine.done(), c.done);
    // Once final, further bytes are not looked at.
    if (c.done || !c.ok) {
      EXPECT_EQ(machine.feed("<x/>", &consumed), c.ok);
      EXPECT_EQ(consumed, 0u);
    }
  }
}

TEST(XmlParser, NulBytesAreMalformedWhereverTheyStand) {
  // XML 1.0 has no NUL character, and the writer refuses one: a document
  // holding a raw NUL fails at that byte (it counts as consumed), whether it
  // comes whole or in pieces. After the root has closed nothing is read.
  using namespace std::string_literals;
  struct Nul {
    std::string document;
    std::string events;
    u32 consumed;
    bool ok;
  };
  const Nul cases[] = {
      {"<a>x\0y</a>"s, "S:a;C:x;", 5, false},
      {"<a k='v\0'/>"s, "S:a;", 8, false},
      {"<a\0/>"s, "", 3, false},
      {"\0<a/>"s, "", 1, false},
      {"<a><![CDATA[\0]]></a>"s, "S:a;", 13, false},
      {"<a><!-- \0 --></a>"s, "S:a;", 9, false},
      {"<a/>\0"s, "S:a;E;", 4, true},
  };
  for (const Nul& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.document));
    for (const i32 piece : {static_cast<i32>(c.document.size()), 1}) {
      recorder events;
      xml::parser machine(events);
      u32 total = 0;
      bool ok = true;
      for (size_t at = 0; at < c.document.size() && ok && !machine.done(); at += static_cast<size_t>(piece)) {
        const i32 count = std::min(piece, static_cast<i32>(c.document.size() - at));
        u32 consumed = 0;
        ok = machine.feed(reinterpret_cast<const u8*>(c.document.data() + at), count, &consumed);
        total += consumed;
      }
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(total, c.consumed);
      EXPECT_EQ(events.result(), c.events);
    }
  }
}

TEST(XmlParser, RefusalStopsForGood) {
  // Refusing the third event (the character run) ends the parse there, even
  // in the middle of a replacement being delivered; the byte whose
  // processing delivered the refused text counts as consumed (a replacement
  // goes out when the byte after the reference arrives).
  const struct {
    const char* document;
    u32 consumed;
  } cases[] = {{"<a k='1'>xy</a>", 10}, {"<a k='1'>&amp;y</a>", 15}, {"<a k='1'><![CDATA[]x]]></a>", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    recorder events;
    events.refuse_after = 2;
    xml::parser machine(events);
    u32 consumed = 0;
    EXPECT_FALSE(machine.feed(c.document, &consumed));
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_TRUE(machine.failed());
    EXPECT_EQ(events.result(), "S:a;A:k=1;");
    EXPECT_FALSE(machine.feed("</a>"));
  }
}

class hooked : public recorder {
 public:
  bool named_entity(string_const_ref entity, string& replacement) override {
    if (!(entity == string_const_ref("&me;"))) return false;
    replacement.assign("ME");
    return true;
  }
  bool character_reference(u32 code_point, string& replacement) override {
    if (code_point != 0) return false;
    replacement.assign("NUL");
    return true;
  }
};

TEST(XmlParser, ObserverHooksReplaceEntitiesAndReferences) {
  hooked events;
  xml::parser machine(events);
  EXPECT_TRUE(machine.feed("<a k='&me;&amp;'>&me;&#0;&#1;&other;</a>"));
  EXPECT_EQ(events.result(), "S:a;A:k=ME&;C:MENUL\x01&other;;N:a;");
}

TEST(XmlParser, ByteLimitFailsLongInput) {
  recorder events;
  xml::parser machine(events);
  machine.set_byte_limit(10);
  u32 consumed = 0;
  EXPECT_TRUE(machine.feed("<a>12345", &consumed));
  EXPECT_EQ(consumed, 8u);
  EXPECT_FALSE(machine.feed("678</a>", &consumed));
  EXPECT_EQ(consumed, 2u);
  EXPECT_TRUE(machine.failed());
}

// With restricted markup refused (XML streams such as XMPP's), declarations
// and processing instructions end the parse, except a leading XML
// declaration; comments and CDATA sections still pass. Whole and in pieces.
TEST(XmlParser, RestrictedMarkupEndsTheParseWhenRefused) {
  struct RestrictedCase {
    const char* document;
    const char* events;
    bool refused;  // the parse ends for restricted markup
  };
  const RestrictedCase cases[] = {
      {"<?xml version='1.0'?><a>t</a>", "S:a;C:t;N:a;", false},
      {"<?xml?><a/>", "S:a;E;", false},
      {"<!-- c --><a><!-- d -->t<![CDATA[<]]></a>", "S:a;C:t<;N:a;", false},
      {"<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]><a/>", "", true},
      {"<!DOCTYPE a><a/>", "", true},
      {"<!-- c --><?xml version='1.0'?><a/>", "", true},
      {"<?xml version='1.0'?><?xml version='1.0'?><a/>", "", true},
      {"<?xml-stylesheet href='s'?><a/>", "", true},
      {"<?XML version='1.0'?><a/>", "", true},
      {"<? xml?><a/>", "", true},
      {"<a>x<?pi data?></a>", "S:a;C:x;", true},
      {"<a><!ENTITY e 'x'></a>", "S:a;", true},
      {"<a><!-x></a>", "S:a;", true},
      {"<a><![INCLUDE[x]]></a>", "S:a;", true},
  };
  for (const RestrictedCase& c : cases) {
    for (i32 piece : {1, 3, 1000}) {
      SCOPED_TRACE(testing::Message() << c.document << " in pieces of " << piece);
      recorder events;
      xml::parser machine(events);
      machine.refuse_restricted_markup(true);
      const string_const_ref text(c.document);
      bool ok = true;
      for (i32 at = 0; at < text.size() && ok; at += piece) ok = machine.feed(text.sub(at, piece));
      EXPECT_EQ(ok, !c.refused);
      EXPECT_EQ(machine.refused_restricted_markup(), c.refused);
      EXPECT_EQ(events.result(), c.events);
    }
  }
}

}  // namespace
}  // namespace orv
