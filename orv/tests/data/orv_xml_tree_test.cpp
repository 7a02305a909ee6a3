#include "orv_xml_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_exception.h"
#include "orv_serializer.h"
#include "orv_test_documents.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

// name[k=v,...]{data}(child,child)
std::string dump(const xml::tree& node) {
  std::string out = std_text(node.name.ref());
  if (!node.attributes.empty()) {
    out += "[";
    for (i32 i = 0; i < node.attributes.size(); ++i) {
      if (i > 0) out += ",";
      out += std_text(node.attributes.pair(i).key.ref()) + "=" + std_text(node.attributes.pair(i).value.ref());
    }
    out += "]";
  }
  if (!node.data.empty()) out += "{" + std_text(node.data.ref()) + "}";
  if (!node.children.empty()) {
    out += "(";
    for (i32 i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += ",";
      out += dump(*node.children[i]);
    }
    out += ")";
  }
  return out;
}

using testing_support::parsed;

TEST(XmlTree, ParsesDocuments) {
  struct Case {
    const char* document;
    const char* tree;
  };
  const Case cases[] = {
      {"<a>  x  </a>", "a{x}"},
      {"<a>\n  <b>1</b>\n</a>", "a(b{1})"},
      {"<a><![CDATA[  <x>  ]]></a>", "a{<x>}"},
      {"<a>x<b>y</b> z</a>", "a{x z}(b{y})"},
      {"<a><b/> z</a>", "a{z}(b)"},
      {"<a k='1' k='2' j=\"3\"/>", "a[k=2,j=3]"},
      {"<a>\v\f x \t\r\n</a>", "a{x}"},
      {"<p:a xmlns:p='urn:p'><p:b p:k='v'>&#65;&amp;</p:b></p:a>", "p:a[xmlns:p=urn:p](p:b[p:k=v]{A&})"},
      {"<?xml version='1.0'?>\n<!-- c -->\n<r><a/><a>2</a><b/></r>trailing", "r(a,a{2},b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(dump(parsed(c.document)), c.tree);
  }
}

TEST(XmlTree, FailedParseLeavesTargetUntouched) {
  struct Case {
    const char* document;
    u32 consumed;
  };
  const Case cases[] = {
      {"<a>x</b>", 8},             // the builder refuses the end tag
      {"<a><b></a>", 10},          // the same
      {"<a><b>", 6},               // the text ends before the root closes
      {"<a><b/><c>x</c><d>", 18},  // the same, with closed children waiting for their parent
      {"<a><b/><c/></d>", 15},     // refused with closed children waiting
      {"", 0},                     // no root at all
      {"<a k=1/>", 6},             // malformed
      {"text only", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    xml::tree node(stable_string("kept"), stable_string("data"));
    u32 consumed = 99;
    EXPECT_FALSE(xml::parse(node, c.document, &consumed));
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(dump(node), "kept{data}");
  }
  {
    // A raw NUL could not be written back, so it never enters a tree.
    const char document[] = "<a><b k='x'>t\0</b></a>";
    xml::tree node(stable_string("kept"), stable_string("data"));
    u32 consumed = 99;
    EXPECT_FALSE(xml::parse(node, string_const_ref(document, sizeof document - 1), &consumed));
    EXPECT_EQ(consumed, 14u);
    EXPECT_EQ(dump(node), "kept{data}");
  }
  xml::tree node(stable_string("old"));
  node.children.emplace_back(stable_string("child"));
  u32 consumed = 0;
  EXPECT_TRUE(xml::parse(node, "<a/><b/>", &consumed));
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(dump(node), "a");
}

// The whole-text parse takes runs of names, values and text at once; it
// must build what a builder fed byte by byte through the parser builds, and
// report the same bytes consumed.
TEST(XmlTree, WholeTextParseMatchesByteByByteBuilding) {
  const char* const documents[] = {
      "<r a='1' b=\"&lt;x&gt;\" c = 'y' >  lead &amp; trail  <e/>\n mid <f k='v'>t</f>&#65;  </r>",
      "<a>  &amp;  <![CDATA[  c ]]]]>  </a>",
      "<a> <!-- c -->  x <?p ?> </a>",
      "<a>\v\f &nbsp; \t</a>",
      "<a><b>1</b><b>2</b><c/>3</a>",
      "<a>x</b>",
      "<a><b></a>",
      "<a k=1/>",
      "<a/ >",
      "<a></ a>",
      "<a><b>",
      "< a/>",
      "<a>text</a>tail",
      "<r a='x'b=\"q'\" c='&amp;'><s  k = 'v'/><t k='1' k='2'>x</t ></r\n>",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    xml::tree whole;
    u32 consumed = 0;
    const bool ok = xml::parse(whole, document, &consumed);

    xml::tree_builder builder;
    xml::parser machine(builder);
    const string_const_ref text(document);
    u32 fed = 0;
    bool feeding = true;
    for (i32 at = 0; at < text.size() && feeding && !machine.done(); ++at) {
      u32 one = 0;
      feeding = machine.feed(text.sub(at, 1), &one);
      fed += one;
    }
    EXPECT_EQ(consumed, fed);
    ASSERT_EQ(ok, machine.done() && builder.has_root());
    if (ok) {
      EXPECT_EQ(dump(whole), dump(*builder.take_root()));
    }
  }
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  text += "x";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(XmlTree, NestingDeeperThanLimitFailsCleanly) {
  const std::string deepest = nested(xml::tree_builder::max_depth);
  xml::tree node;
  ASSERT_TRUE(xml::parse(node, string_const_ref(deepest.data(), static_cast<i32>(deepest.size()))));
  const xml::tree* walk = &node;
  int depth = 1;
  while (!walk->children.empty()) walk = walk->children[0], ++depth;
  EXPECT_EQ(depth, xml::tree_builder::max_depth);
  EXPECT_EQ(std_text(walk->data.ref()), "x");

  for (int depth_over : {xml::tree_builder::max_depth + 1, 100000}) {
    const std::string deeper = nested(depth_over);
    u32 consumed = 0;
    EXPECT_FALSE(xml::parse(node, string_const_ref(deeper.data(), static_cast<i32>(deeper.size())), &consumed));
    // Refused at the end of the first start tag beyond the limit.
    EXPECT_EQ(consumed, 3u * (xml::tree_builder::max_depth + 1));
  }
}

// Trees parsed on threads that have exited are freed here, and a tree
// parsed here is freed on another thread: the per-thread caches of blocks
// must take nodes and strings from any thread. Afterwards every reference to a name is back: the sanitizer build
// reports a block freed too early or leaked, the count a reference lost.
TEST(XmlTree, TreesAreFreedOnOtherThreads) {
  const char* const document =
      "<xmlspeed-root><xmlspeed-e k='v'>x</xmlspeed-e><xmlspeed-e k='v'>y</xmlspeed-e>"
      "<xmlspeed-e k='w'><xmlspeed-f/></xmlspeed-e></xmlspeed-root>";
  const std::string expected = "xmlspeed-root(xmlspeed-e[k=v]{x},xmlspeed-e[k=v]{y},xmlspeed-e[k=w](xmlspeed-f))";
  constexpr int kThreads = 4;
  std::vector<xml::tree> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t, document] {
      for (int round = 0; round < 3; ++round) {
        xml::tree parsed_here;
        EXPECT_TRUE(xml::parse(parsed_here, document));
        if (round == 2) made[t].swap(parsed_here);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const xml::tree& tree : made) EXPECT_EQ(dump(tree), expected);
  made.clear();

  auto here = std::make_unique<xml::tree>();
  ASSERT_TRUE(xml::parse(*here, document));
  std::thread([&here] { here.reset(); }).join();

  EXPECT_EQ(stable_string("xmlspeed-e").reference_count(), 2u);  // this value and the pool
}

// Deleting a tree gives the references its nodes share (names, keys and
// repeated short values) back in batches per text: afterwards every count
// is what it was before the parse, with more distinct texts than a batch
// keeps at once and nested levels, and every block freed is wiped.
TEST(XmlTree, DeletingATreeGivesBackSharedReferences) {
  std::string document = "<xmlbatch-root>";
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i % 40);
    // Three pairs and three children: both lists in blocks of their own.
    const char* more =
        i % 50 == 7 ? "<xmlbatch-in xmlbatch-k1='a' xmlbatch-k2='v1' xmlbatch-k3='t'/><xmlbatch-in/>" : "";
    document += "<xmlbatch-e" + n + " xmlbatch-k" + n + "='v" + std::to_string(i % 3) + "'><xmlbatch-in>t" +
                std::to_string(i % 2) + "</xmlbatch-in>" + more + "</xmlbatch-e" + n + ">";
  }
  document += "</xmlbatch-root>";
  const stable_string names[] = {stable_string("xmlbatch-e7"), stable_string("xmlbatch-k39"),
                                 stable_string("xmlbatch-in"), stable_string("xmlbatch-root")};
  u32 before[4];
  for (int i = 0; i < 4; ++i) before[i] = names[i].reference_count();
  testing_support::release_recorder recorder;
  stable_string value;
  stable_string text;
  {
    xml::tree root;
    ASSERT_TRUE(xml::parse(root, string_const_ref(document.data(), static_cast<i32>(document.size()))));
    ASSERT_EQ(root.children.size(), 300);
    value = root.children[5]->attributes.pair(0).value;
    text = root.children[5]->children[0]->data;
    ASSERT_EQ(std_text(value.ref()), "v2");
    ASSERT_EQ(std_text(text.ref()), "t1");
    EXPECT_GT(value.reference_count(), 2u);  // shared within the document
    EXPECT_GT(names[0].reference_count(), before[0]);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(names[i].reference_count(), before[i]) << i;
  EXPECT_EQ(value.reference_count(), 1u);
  EXPECT_EQ(text.reference_count(), 1u);
  EXPECT_TRUE(recorder.all_wiped());
}

// The builder finds names and short values in small tables by their length
// and first and last eight bytes; texts that agree there (and so share a
// slot) must still come out as written, met once or again.
TEST(XmlTree, NamesAndValuesAgreeingAtBothEndsStayApart) {
  std::string document = "<r>";
  std::string expected = "r(";
  for (int i = 0; i < 6; ++i) {
    const std::string middle = std::to_string(i % 3);
    const std::string name = "xmlends-head-" + middle + "-same-tail";  // longer than 16 bytes
    const std::string value = "value-ab" + middle + "-cd-tail";         // cached length, same ends
    const std::string text = "t" + middle + "x";                        // held whole by the key
    document += "<" + name + " " + name + "='" + value + "'>" + text + "</" + name + ">";
    expected += (i > 0 ? "," : "") + name + "[" + name + "=" + value + "]{" + text + "}";
  }
  document += "</r>";
  expected += ")";
  EXPECT_EQ(dump(parsed(document.c_str())), expected);
}

TEST(XmlTree, ChildLookups) {
  xml::tree root = parsed("<r><a k='1'/><b><c><d>deep</d></c></b><a k='2'>two</a><a/></r>");
  auto_ptr_array<xml::tree>& children = root.children;
  EXPECT_EQ(children.find_next("a"), 0);
  EXPECT_EQ(children.find_next("a", 0), 2);
  EXPECT_EQ(children.find_next("a", 2), 3);
  EXPECT_EQ(children.find_next("a", 3), -1);
  EXPECT_EQ(children.find_next("A"), -1);
  ASSERT_NE(children.find_path2("b", "c"), nullptr);
  EXPECT_EQ(children.find_path2("b", "x"), nullptr);
  ASSERT_NE(children.find_path3("b", "c", "d"), nullptr);
  EXPECT_EQ(std_text(children.find_path3("b", "c", "d")->data.ref()), "deep");
  EXPECT_EQ(children.find_path3("x", "c", "d"), nullptr);
  ASSERT_NE(children.find_with_attribute("a", "k", "2"), nullptr);
  EXPECT_EQ(std_text(children.find_with_attribute("a", "k", "2")->data.ref()), "two");
  EXPECT_EQ(children.find_with_attribute("a", "k", "3"), nullptr);
  EXPECT_EQ(children.find_with_attribute("b", "k", ""), nullptr);

  // Read-only lookups chain through the shared empty node.
  EXPECT_EQ(&root.child("missing").child("more"), &xml::tree::empty());
  EXPECT_EQ(dump(root.child("b").child("c")), "c(d{deep})");
  // operator[] appends a missing child once.
  root["new"].data = stable_string("n");
  root["new"].attributes["q"].value = stable_string("1");
  EXPECT_EQ(children.size(), 5);
  EXPECT_EQ(dump(*children[4]), "new[q=1]{n}");
}

TEST(XmlTree, ChildEdits) {
  xml::tree root(stable_string("r"));
  root.children.emplace_back(stable_string("a"));
  root.children.emplace_back(stable_string("b"), stable_string("2"));
  root.children.emplace_back();
  root.children.insert_at(0, stable_string("first"));
  root.children.insert_at(4, xml::tree(stable_string("last")));
  EXPECT_EQ(dump(root), "r(first,a,b{2},,last)");

  root.children.move_item(3, 0);
  EXPECT_EQ(dump(root), "r(a,b{2},,first,last)");
  root.children.move_item(0, 4);
  EXPECT_EQ(dump(root), "r(last,a,b{2},,first)");
  root.children.move_item(2, 2);
  EXPECT_EQ(dump(root), "r(last,a,b{2},,first)");

  auto_ptr<xml::tree> taken = root.children.release_at(2);
  EXPECT_EQ(dump(*taken), "b{2}");
  EXPECT_EQ(dump(root), "r(last,a,,first)");

  root.children.push_back(xml::tree(stable_string("a")));
  root.children.push_back(std::move(taken));
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_EQ(root.children.erase_named("a"), 2);
  EXPECT_EQ(dump(root), "r(last,,first,b{2})");
  root.children.clear();
  EXPECT_TRUE(root.children.empty());
}

// The first two child pointers live inside the node, further ones in a
// block: edits at the front and moves across that border, by child count.
TEST(XmlTree, FrontEditsAndMovesOfShortChildLists) {
  const struct {
    const char* text;
    const char* front_replaced;  // the first child taken out and "z" put first
    const char* own_first_child;  // the node assigned its own first child
  } cases[] = {
      {"<r><a><x/><y/></a></r>", "r(z)", "a(x,y)"},
      {"<r><a><x/></a><b/></r>", "r(z,b)", "a(x)"},
      {"<r><a><x/><y/><w/></a><b/><c/></r>", "r(z,b,c)", "a(x,y,w)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const xml::tree original = parsed(c.text);
    xml::tree root(original);
    EXPECT_TRUE(root == original);

    auto_ptr<xml::tree> first = root.children.release_at(0);
    EXPECT_EQ(dump(*first), std::string(c.own_first_child));
    root.children.insert_at(0, stable_string("z"));
    EXPECT_EQ(dump(root), std::string(c.front_replaced));
    EXPECT_EQ(root.children.erase_named("z"), 1);
    root.children.insert_at(0, std::move(first));
    EXPECT_TRUE(root == original);

    xml::tree moved(std::move(root));
    EXPECT_TRUE(moved == original);
    EXPECT_TRUE(root.children.empty());  // NOLINT(bugprone-use-after-move)
    root.children.emplace_back(stable_string("fresh"));
    moved.swap(root);
    EXPECT_EQ(dump(moved), "(fresh)");
    EXPECT_TRUE(root == original);

    root = std::move(*root.children[0]);
    EXPECT_EQ(dump(root), std::string(c.own_first_child));
  }
}

TEST(XmlTree, CopiesShareTextAndOwnNodes) {
  xml::tree original = parsed("<r k='v'><a>text</a></r>");
  const u32 before = original.children[0]->data.reference_count();
  xml::tree copy(original);
  EXPECT_TRUE(copy == original);
  EXPECT_EQ(original.children[0]->data.reference_count(), before + 1);
  EXPECT_NE(copy.children[0], original.children[0]);

  copy.children[0]->data = stable_string("changed");
  EXPECT_EQ(std_text(original.children[0]->data.ref()), "text");
  EXPECT_FALSE(copy == original);

  auto_ptr<xml::tree> cloned = original.clone();
  EXPECT_TRUE(*cloned == original);

  xml::tree moved(std::move(copy));
  EXPECT_EQ(dump(copy), "");
  EXPECT_EQ(dump(moved), "r[k=v](a{changed})");
  moved = parsed("<x/>");
  EXPECT_EQ(dump(moved), "x");
  moved.swap(original);
  EXPECT_EQ(dump(moved), "r[k=v](a{text})");
  EXPECT_EQ(dump(original), "x");
}

TEST(XmlTree, EqualityDependsOnAttributeOrder) {
  EXPECT_TRUE(parsed("<a x='1' y='2'><b/></a>") == parsed("<a x='1' y='2'><b/></a>"));
  EXPECT_FALSE(parsed("<a x='1' y='2'/>") == parsed("<a y='2' x='1'/>"));
  EXPECT_FALSE(parsed("<a><b/><c/></a>") == parsed("<a><c/><b/></a>"));
  EXPECT_FALSE(parsed("<a><b/></a>") == parsed("<a><b/><b/></a>"));
  EXPECT_FALSE(parsed("<a>1</a>") == parsed("<a>2</a>"));
}

TEST(XmlTree, MergeLaysSourceOverTarget) {
  struct Case {
    const char* target;
    const char* source;
    const char* merged;
  };
  const Case cases[] = {
      {"<t/>", "<s><x>1</x><x>2</x></s>", "t(x{2})"},
      {"<t>old<a>1</a></t>", "<s><a k='v'/><b>2</b></s>", "t{old}(a[k=v],b{2})"},
      {"<t k='1' j='2'>old</t>", "<s j='3' m='4'/>", "t[k=1,j=3,m=4]"},
      {"<t><a><b>1</b><c>2</c></a></t>", "<s><a><c>3</c><d/></a></s>", "t(a(b{1},c{3},d))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    xml::tree target = parsed(c.target);
    xml::merge(target, parsed(c.source));
    EXPECT_EQ(dump(target), c.merged);
  }
}

// A byte source handing out a text in pieces of a fixed size.
struct piece_source final : deserializer {
  piece_source(std::string content, size_t piece_size) : text(std::move(content)), piece(piece_size) {}

  std::string text;
  size_t piece;
  size_t at = 0;
  int reads = 0;
  int throw_at_read = -1;

  orv::seekable* seekable() override { return nullptr; }
  u64 remaining() override { return text.size() - at; }
  u64 read(array_ref<u8> buffer) override {
    if (reads++ == throw_at_read) throw general_exception("read failed");
    size_t n = std::min({piece, static_cast<size_t>(buffer.size()), text.size() - at});
    __builtin_memcpy(buffer.data(), text.data() + at, n);
    at += n;
    return n;
  }
};

TEST(XmlTree, ParsesByteSourcesInPieces) {
  const std::string document = "<r a='&amp;'>" + std::string(9000, 'x') + "<b>&#xE9;</b></r>after the root";
  for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    piece_source source(document, piece);
    xml::tree node;
    ASSERT_TRUE(xml::parse(node, source));
    EXPECT_EQ(std_text(node.data.ref()), std::string(9000, 'x'));
    EXPECT_EQ(dump(*node.children[0]), "b{\xC3\xA9}");
    // The source is read to its end even after the root closed.
    EXPECT_EQ(source.at, document.size());
  }

  // Failures: malformed text, an unfinished root, a throwing source.
  for (const std::string& bad : {std::string("<r><b></r>"), std::string("<r>"), document}) {
    piece_source source(bad, 7);
    if (bad == document) source.throw_at_read = 3;
    xml::tree node(stable_string("kept"));
    EXPECT_FALSE(xml::parse(node, source));
    EXPECT_EQ(dump(node), "kept");
  }
}

TEST(XmlTree, LoadsFiles) {
  const testing_support::temp_folder folder;
  testing_support::put_file(folder.at("settings.xml"), "<?xml version='1.0'?>\n<s><a k='1'>x</a></s>\n");
  xml::tree node;
  ASSERT_TRUE(xml::load_file(node, testing_support::path_of(folder.at("settings.xml"))));
  EXPECT_EQ(dump(node), "s(a[k=1]{x})");

  // A missing file, a folder and a broken document leave the tree as it was.
  testing_support::put_file(folder.at("broken.xml"), "<s><a></s>");
  for (const char* name : {"missing.xml", "", "broken.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(xml::load_file(node, testing_support::path_of(folder.at(name))));
    EXPECT_EQ(dump(node), "s(a[k=1]{x})");
  }
}

}  // namespace
}  // namespace orv
