#include "orv_xml_writer.h"
#include "orv_ascii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "orv_filesystem2_platform.h"
#include "orv_format.h"
#include "orv_serializer.h"
#include "orv_test_files.h"
#include "orv_test_documents.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::file_content;
using testing_support::path_of;
using testing_support::put_file;
using testing_support::std_text;

using testing_support::parsed;

TEST(XmlWriter, CompactForms) {
  struct Case {
    const char* document;
    const char* self_closed;
    const char* not_self_closed;
  };
  const Case cases[] = {
      {"<a k='&lt;&quot;&apos;&gt;'>x&amp;y</a>", "<a k=\"&lt;&quot;&apos;&gt;\">x&amp;y</a>",
       "<a k=\"&lt;&quot;&apos;&gt;\">x&amp;y</a>"},
      {"<e/>", "<e/>", "<e></e>"},
      {"<r a='1' b=''><x/>t<y>2</y></r>", "<r a=\"1\" b=\"\">t<x/><y>2</y></r>",
       "<r a=\"1\" b=\"\">t<x></x><y>2</y></r>"},
      {"<p:a xmlns:p='urn:p'>\xC3\xA9</p:a>", "<p:a xmlns:p=\"urn:p\">\xC3\xA9</p:a>",
       "<p:a xmlns:p=\"urn:p\">\xC3\xA9</p:a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const xml::tree node = parsed(c.document);
    EXPECT_EQ(std_text(xml::to_string(node).ref()), c.self_closed);
    EXPECT_EQ(std_text(xml::to_string_no_self_closing(node).ref()), c.not_self_closed);
  }
  EXPECT_EQ(std_text(xml::to_string(xml::tree()).ref()), "");
}

TEST(XmlWriter, PrettyForms) {
  struct Case {
    const char* document;
    i32 step;
    i32 indent;
    const char* pretty;
  };
  const Case cases[] = {
      {"<r><b>t</b><c/></r>", 2, 0, "<r>\n  <b>t</b>\n  <c/>\n</r>\n"},
      {"<r>text<b/></r>", 2, 0, "<r>\n  text\n  <b/>\n</r>\n"},
      {"<r><a><b/></a></r>", 3, 1, " <r>\n    <a>\n       <b/>\n    </a>\n </r>\n"},
      {"<e k='v'/>", 4, 2, "  <e k=\"v\"/>\n"},
      // Attributes reaching width 61 go on lines of their own and the
      // children move in by twice the step.
      {"<r first='0123456789012345678901234' second='012345678901234567890'><c/></r>", 2, 0,
       "<r\n  first=\"0123456789012345678901234\"\n  second=\"012345678901234567890\">\n    <c/>\n</r>\n"},
      {"<r first='0123456789012345678901234' second='01234567890123456789'><c/></r>", 2, 0,
       "<r first=\"0123456789012345678901234\" second=\"01234567890123456789\">\n  <c/>\n</r>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(std_text(xml::to_pretty_string(parsed(c.document), c.step, c.indent).ref()), c.pretty);
  }
  const xml::tree node = parsed("<r><b>t</b><c/></r>");
  EXPECT_EQ(std_text(xml::to_pretty_string_no_self_closing(node, 2, 0).ref()), "<r>\n  <b>t</b>\n  <c></c>\n</r>\n");
  EXPECT_EQ(std_text(xml::to_pretty_string(node.children, 1, 1).ref()), " <b>t</b>\n <c/>\n");
}

TEST(XmlWriter, FormatNamesChooseTheForm) {
  const xml::tree node = parsed("<r><c/></r>");
  EXPECT_EQ(std_text(xml::to_string(node, "pretty").ref()), "<r>\n  <c/>\n</r>\n");
  EXPECT_EQ(std_text(xml::to_string(node, "openxcap").ref()), "<r>\n  <c></c>\n</r>\n");
  EXPECT_EQ(std_text(xml::to_string(node, "").ref()), "<r><c/></r>");
  EXPECT_EQ(std_text(xml::to_string(node, "Pretty").ref()), "<r><c/></r>");
  // The format engine finds the tree's appender and hands it the option.
  EXPECT_EQ(std_text(orv::format("x=%{pretty}", node).ref()), "x=<r>\n  <c/>\n</r>\n");
  EXPECT_EQ(std_text(orv::format("%{} %{openxcap}", node, node).ref()), "<r><c/></r> <r>\n  <c></c>\n</r>\n");
}

TEST(XmlWriter, EscapesMarkupAndControlBytes) {
  struct Case {
    std::string text;
    const char* escaped;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \x80\xFF", "plain \xC3\xA9 \x80\xFF"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {std::string("\x01\x08\t\n\v\f\r\x0E\x1B\x1F\x7F", 11), "&#1;&#8;\t\n\v\f\r&#14;&#27;&#31;&#127;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std_text(xml::escape(string_const_ref(c.text.data(), static_cast<i32>(c.text.size()))).ref()), c.escaped);
  }
}

// A NUL byte has no XML 1.0 form: writing "&#0;" read back as U+FFFD, so
// every writer refuses it, and a failed save keeps the file as it was.
TEST(XmlWriter, RefusesNulBytesInDataAndAttributes) {
  const std::string with_nul("a\0b", 3);
  const stable_string nul_text(testing_support::view_of(with_nul));
  xml::tree in_data(stable_string("d"), nul_text);
  xml::tree in_attribute(stable_string("d"));
  in_attribute.attributes["k"].value = nul_text;
  const char* const kRefusal = "XML text cannot hold a NUL byte";
  EXPECT_EQ(testing_support::failure_message([&] { (void)xml::escape(nul_text.ref()); }), kRefusal);
  for (const xml::tree* node : {&in_data, &in_attribute}) {
    EXPECT_EQ(testing_support::failure_message([&] { (void)xml::to_string(*node); }), kRefusal);
    EXPECT_EQ(testing_support::failure_message([&] { (void)xml::to_pretty_string(*node, 2, 0); }), kRefusal);
    EXPECT_EQ(testing_support::failure_message([&] { (void)orv::format("%{openxcap}", *node); }), kRefusal);
  }
  const testing_support::temp_folder folder;
  put_file(folder.at("kept.xml"), "<old/>");
  EXPECT_FALSE(xml::save_file(in_data, path_of(folder.at("kept.xml"))));
  EXPECT_EQ(file_content(folder.at("kept.xml")), "<old/>");
}

TEST(XmlWriter, CdataDataIsRawOnlyWhenOneWholeSection) {
  // Data that merely begins like a CDATA section must not leave its element.
  struct Case {
    const char* data;
    const char* written;
  };
  const Case cases[] = {
      {"<![CDATA[x<y]]>", "<![CDATA[x<y]]>"},
      {"<![CDATA[]]>", "<![CDATA[]]>"},
      {"<![CDATA[a]]]>", "<![CDATA[a]]]>"},
      {"<![CDATA[a]]></d><evil/><d><![CDATA[b]]>",
       "&lt;![CDATA[a]]&gt;&lt;/d&gt;&lt;evil/&gt;&lt;d&gt;&lt;![CDATA[b]]&gt;"},
      {"<![CDATA[x]]>tail", "&lt;![CDATA[x]]&gt;tail"},
      {"<![CDATA[unterminated", "&lt;![CDATA[unterminated"},
      {"<![CDATA[]]", "&lt;![CDATA[]]"},
      {"<![CDATA", "&lt;![CDATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const xml::tree node(stable_string("d"), stable_string(c.data));
    EXPECT_EQ(std_text(xml::to_string(node).ref()), std::string("<d>") + c.written + "</d>");
    xml::tree read_back;
    const string text = xml::to_string(node);
    ASSERT_TRUE(xml::parse(read_back, text));
    EXPECT_TRUE(read_back.children.empty());
  }
}

TEST(XmlWriter, PrettyOutputIsWellFormedForXmllint) {
  ORV_REQUIRE_TOOL("xmllint");
  const xml::tree node = parsed(
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<rls:list xmlns:rls='urn:ietf:params:xml:ns:resource-lists' name='a &quot;b&quot; &amp; c'>"
      "<rls:entry uri='sip:alice@example.com;transport=tls' display-name='Alice &lt;A&gt;' "
      "note='a long value that makes the attribute width pass the limit'>"
      "<rls:display-name>Alice &amp; Bob \xC3\xA9 \xE2\x82\xAC</rls:display-name><empty/></rls:entry>"
      "text after<script><![CDATA[if (a < b && c > d) {}]]></script><e k='&apos;'/></rls:list>");
  const testing_support::temp_folder folder;
  ASSERT_TRUE(xml::save_file(node, path_of(folder.at("saved.xml"))));
  put_file(folder.at("openxcap.xml"), std_text(xml::to_string(node, "openxcap").ref()));
  put_file(folder.at("compact.xml"), std_text(xml::to_string(node).ref()));
  for (const char* name : {"saved.xml", "openxcap.xml", "compact.xml"}) {
    EXPECT_EQ(std::system(("xmllint --noout " + folder.at(name)).c_str()), 0) << file_content(folder.at(name));
  }
}

// Builds a random tree whose text survives a round trip unchanged: data has
// no white space at its ends (the parser trims it), no NUL byte (refused by
// the writer) and does not start like a CDATA section.
class random_trees {
 public:
  explicit random_trees(unsigned seed) : random_(seed) {}

  xml::tree make(int depth) {
    static const char* const kNames[] = {"a", "b", "p:c", "xmlns", "d-e.f_g", "\xC3\xA9l\xC3\xA9ment"};
    xml::tree node{stable_string(kNames[pick(6)])};
    const int attributes = pick(4);
    for (int i = 0; i < attributes; ++i) {
      const std::string value = text(12);
      node.attributes[kNames[pick(6)]].value =
          stable_string(string_const_ref(value.data(), static_cast<i32>(value.size())));
    }
    std::string data = text(20);
    while (!data.empty() && ascii::is_space(data.front())) data.erase(0, 1);
    while (!data.empty() && ascii::is_space(data.back())) data.pop_back();
    node.data = stable_string(string_const_ref(data.data(), static_cast<i32>(data.size())));
    const int children = depth > 0 ? pick(4) : 0;
    for (int i = 0; i < children; ++i) node.children.push_back(make(depth - 1));
    return node;
  }

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  std::string text(int max_length) {
    static const char kAlphabet[] = "ab <>&'\"\t\n\v\f\r;#x]\x01\x7F\xC3\xA9";
    std::string out;
    const int n = pick(max_length + 1);
    for (int i = 0; i < n; ++i) out += kAlphabet[pick(static_cast<int>(sizeof kAlphabet) - 1)];
    return out;
  }

 private:
  std::mt19937 random_;
};

TEST(XmlWriter, PrintedTreesParseBackEqual) {
  random_trees make(20240611);
  for (int round = 0; round < 300; ++round) {
    const xml::tree original = make.make(3);
    for (const string& text : {xml::to_string(original), xml::to_string(original, "pretty"),
                               xml::to_string(original, "openxcap"), xml::to_string_no_self_closing(original)}) {
      xml::tree read_back;
      ASSERT_TRUE(xml::parse(read_back, text)) << std_text(text.ref());
      EXPECT_TRUE(read_back == original) << std_text(text.ref());
    }
  }
}

// Whether the data or an attribute value of the node or of a node below it
// passes the test.
template <class Test>
bool any_text(const xml::tree& node, Test test) {
  if (test(node.data.ref())) return true;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    if (test(node.attributes.pair(i).value.ref())) return true;
  }
  for (const xml::tree* child : node.children) {
    if (any_text(*child, test)) return true;
  }
  return false;
}

bool holds_nul(string_const_ref text) {
  for (const char c : text) {
    if (c == 0) return true;
  }
  return false;
}

// Data that starts like a CDATA section reads back as its content.
bool starts_like_cdata(string_const_ref text) {
  return text.size() >= 9 && text.sub(0, 9) == string_const_ref("<![CDATA[");
}

// Hostile input: mutated documents either fail to parse or parse into a tree
// whose printed form parses back to the same tree.
TEST(XmlWriter, MutatedDocumentsRoundTrip) {
  random_trees make(77);
  std::mt19937 random(5);
  static const char kInserted[] = "<>/='\"&;#x!?-[]CDAT \0\xFF";
  int parsed_count = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = std_text(xml::to_string(make.make(2), round % 2 == 0 ? "" : "pretty").ref());
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations && !text.empty(); ++m) {
      const size_t at = random() % text.size();
      const char c = kInserted[random() % (sizeof kInserted - 1)];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    xml::tree first;
    if (!xml::parse(first, string_const_ref(text.data(), static_cast<i32>(text.size())))) continue;
    ++parsed_count;
    if (any_text(first, holds_nul)) {  // a raw NUL byte was read; no XML text can carry it
      EXPECT_EQ(testing_support::failure_message([&] { (void)xml::to_string(first); }),
                "XML text cannot hold a NUL byte");
      continue;
    }
    for (const char* form : {"", "pretty", "openxcap"}) {
      SCOPED_TRACE(text);
      xml::tree second;
      ASSERT_TRUE(xml::parse(second, xml::to_string(first, form)));
      xml::tree third;
      ASSERT_TRUE(xml::parse(third, xml::to_string(second, form)));
      EXPECT_TRUE(second == third);
      if (!any_text(first, starts_like_cdata)) {
        EXPECT_TRUE(first == second) << std_text(xml::to_string(first, form).ref());
      }
    }
  }
  EXPECT_GT(parsed_count, 100);
}

// A sink that accepts at most `room` bytes.
struct text_sink final : serializer {
  std::string text;
  size_t room = static_cast<size_t>(-1);

  orv::seekable* seekable() override { return nullptr; }
  u64 write(array_const_ref<u8> bytes) override {
    const size_t n = std::min(room - text.size(), static_cast<size_t>(bytes.size()));
    text.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
};

TEST(XmlWriter, WritesPrettyFormToSinks) {
  const xml::tree node = parsed("<r><b>t</b><c/></r>");
  text_sink sink;
  EXPECT_TRUE(xml::write(node, sink));
  EXPECT_EQ(sink.text, "<r>\n  <b>t</b>\n  <c/>\n</r>\n");
  text_sink small;
  small.room = 5;
  EXPECT_FALSE(xml::write(node, small));  // a short write is reported
}

// The machine stops at the first, second, ... change to the file system a
// save makes; after each stop the file still loads as the old tree. Once
// nothing stops it, the new tree is there whole.
TEST(XmlWriter, SavingReplacesTheFileWhole) {
  const testing_support::temp_folder folder;
  const filesystem2::path file = path_of(folder.at("settings.xml"));
  const xml::tree old_tree = parsed("<settings><user>old</user></settings>");
  xml::tree new_tree = parsed("<settings><user>new</user></settings>");
  for (int i = 0; i < 2000; ++i) new_tree.children.emplace_back(stable_string("entry"), stable_string("value"));
  ASSERT_TRUE(xml::save_file(old_tree, file));
  EXPECT_EQ(file_content(folder.at("settings.xml")), "<settings>\n  <user>old</user>\n</settings>\n");

  int crashes = 0;
  for (i32 stop_at = 1;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    ASSERT_LT(stop_at, 50) << "the save never completes";
    filesystem2::platform::hidden::fail_changes_from(stop_at);
    const bool saved = xml::save_file(new_tree, file);
    filesystem2::platform::hidden::fail_changes_from(0);
    if (saved) break;
    ++crashes;
    xml::tree loaded;
    ASSERT_TRUE(xml::load_file(loaded, file));
    EXPECT_TRUE(loaded == old_tree);
  }
  EXPECT_GE(crashes, 4);
  xml::tree loaded;
  ASSERT_TRUE(xml::load_file(loaded, file));
  EXPECT_TRUE(loaded == new_tree);

  // A folder that does not exist: false, nothing thrown.
  EXPECT_FALSE(xml::save_file(old_tree, path_of(folder.at("missing/settings.xml"))));
}

}  // namespace
}  // namespace orv
