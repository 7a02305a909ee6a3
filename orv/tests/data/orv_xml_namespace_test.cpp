#include "orv_xml_namespace.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_documents.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace orv {
namespace {

using testing_support::std_text;

using testing_support::parsed;

TEST(XmlNamespace, ResolveRewritesPrefixesThroughTable) {
  struct Case {
    xml::namespace_table table;
    const char* document;
    const char* resolved;
  };
  const Case cases[] = {
      {{{"urn:a", ""}}, "<x:a xmlns:x='urn:a'><x:b/><c/></x:a>", "<a xmlns=\"urn:a\"><b/><c/></a>"},
      {{{"urn:a", "p"}}, "<a xmlns='urn:a'><b/></a>", "<p:a xmlns:p=\"urn:a\"><p:b/></p:a>"},
      {{}, "<x:a xmlns:x='urn:a' x:k='1'/>", "<urn:a:a urn:a:k=\"1\"/>"},
      {{}, "<y:a/>", "<y:a/>"},
      // Unprefixed attributes stay; an undeclared prefix stays; ":x" stays.
      {{{"urn:a", ""}},
       "<a xmlns='urn:a' k='1' z:k='2' :c='3'><:e/></a>",
       "<a k=\"1\" z:k=\"2\" :c=\"3\" xmlns=\"urn:a\"><:e/></a>"},
      // Inner declarations shadow outer ones; the last ":" splits the name.
      {{{"urn:a", "a"}, {"urn:b", "b"}},
       "<x:r xmlns:x='urn:a'><x:s xmlns:x='urn:b' x:k='1'/><x:t:u/></x:r>",
       "<a:r xmlns:a=\"urn:a\"><b:s b:k=\"1\" xmlns:b=\"urn:b\"/><x:t:u/></a:r>"},
      // Declarations of unknown URIs go; known ones come back in document
      // order after the other attributes; two that map to one key keep the
      // earlier value where the later stood.
      {{{"urn:a", "p"}, {"urn:b", "p"}},
       "<r xmlns:x='urn:a' k='1' xmlns:u='urn:unknown' xmlns:y='urn:b' j='2'/>",
       "<r k=\"1\" j=\"2\" xmlns:p=\"urn:a\"/>"},
      {{{"urn:a", ""}, {"urn:b", "q"}}, "<r xmlns:y='urn:b' xmlns='urn:a'/>", "<r xmlns:q=\"urn:b\" xmlns=\"urn:a\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    xml::tree node = parsed(c.document);
    xml::tree::resolve_namespaces(node, c.table);
    EXPECT_EQ(std_text(xml::to_string(node).ref()), c.resolved);
  }
}

TEST(XmlNamespace, DefaultNamespaceForm) {
  struct Case {
    const char* document;
    const char* rewritten;
  };
  const Case cases[] = {
      {"<s:a xmlns:s='urn:s'><s:b/><t:c xmlns:t='urn:t'/></s:a>", "<a xmlns=\"urn:s\"><b/><c xmlns=\"urn:t\"/></a>"},
      {"<a xmlns='urn:a' xmlns:q='urn:q' q:k='1'/>", "<a q:k=\"1\" xmlns=\"urn:a\" xmlns:q=\"urn:q\"/>"},
      // Undeclared elements stay as they are, attributes included; their
      // children still see the inherited namespace.
      {"<s:a xmlns:s='urn:s'><z:b xmlns:w='urn:w' k='v'><s:c/></z:b></s:a>",
       "<a xmlns=\"urn:s\"><z:b xmlns:w=\"urn:w\" k=\"v\"><c/></z:b></a>"},
      // A prefixed attribute in the element's own namespace needs nothing;
      // declarations follow URI order.
      {"<p:a xmlns:p='urn:p' xmlns:z='urn:0' p:k='1' z:j='2'/>",
       "<a p:k=\"1\" z:j=\"2\" xmlns:z=\"urn:0\" xmlns=\"urn:p\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    xml::tree node = parsed(c.document);
    xml::tree::to_default_namespaces(node);
    EXPECT_EQ(std_text(xml::to_string(node).ref()), c.rewritten);
  }
}

TEST(XmlNamespace, UnprefixedAttributesNeverReplaceElementNamespace) {
  // The element is in urn:a; its unprefixed attribute k is in no namespace,
  // so the default namespace urn:z in scope must not become its "xmlns".
  xml::tree node = parsed("<p:a xmlns:p='urn:a' xmlns='urn:z' k='1'><b/></p:a>");
  xml::tree::to_default_namespaces(node);
  EXPECT_EQ(std_text(xml::to_string(node).ref()), "<a k=\"1\" xmlns=\"urn:a\"><b xmlns=\"urn:z\"/></a>");
}

TEST(XmlNamespace, ScopeLookupWalksAncestors) {
  const xml::tree outer = parsed("<a xmlns='urn:d' xmlns:p='urn:p1' xmlns:p='urn:p2' xmlns:=''/>");
  const xml::tree inner = parsed("<b xmlns:q='urn:q' xmlns:xmlnsx='no'/>");
  const xml::hidden::namespace_scope top(nullptr, outer.attributes);
  const xml::hidden::namespace_scope below(&top, inner.attributes);
  ASSERT_NE(below.lookup("p"), nullptr);
  EXPECT_EQ(std_text(below.lookup("p")->ref()), "urn:p2");
  ASSERT_NE(below.lookup(""), nullptr);
  EXPECT_EQ(std_text(below.lookup("")->ref()), "");  // "xmlns:" came after "xmlns"
  EXPECT_EQ(std_text(below.lookup("q")->ref()), "urn:q");
  EXPECT_EQ(top.lookup("q"), nullptr);
  EXPECT_EQ(below.lookup("xml"), nullptr);
  ASSERT_NE(below.lookup("xmlnsx"), nullptr);
}

}  // namespace
}  // namespace orv
