#include "orv_sip_tree.h"

#include <gtest/gtest.h>

#include <utility>

#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;

TEST(SipTree, MakeMessageTreeTakesTheName) {
  // Long enough to live on the heap, so that taking it over is visible.
  for (const char* name : {names::request, names::response, "Request-With-A-Long-Name"}) {
    string text(name);
    auto_ptr<xml::tree> root = make_message_tree(std::move(text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(std_text(root->name), name);
    EXPECT_TRUE(root->attributes.empty());
    EXPECT_TRUE(root->children.empty());
  }
}

// Names are exact: a lookup in another case finds nothing.
TEST(SipTree, LookupsAreExact) {
  auto_ptr<xml::tree> root = make_message_tree(string(names::request));
  (*root)[names::headers]["CSeq"].data = "1";
  EXPECT_EQ(std_text(root->child(names::headers).child("CSeq").data), "1");
  EXPECT_EQ(&root->child(names::headers).child("cseq"), &xml::tree::empty());
  EXPECT_EQ(root->children.find_next("headers"), -1);
}

// A SIP tree may hold NUL (an unescaped "%00"), which XML cannot: the dump
// shows it as "\0" and still tells it from a backslash and a zero.
TEST(SipTree, ReadableDumpShowsNulBytes) {
  auto dump = [](string_const_ref user) {
    auto_ptr<xml::tree> root = make_message_tree(string(names::request));
    (*root)[names::uri].attributes[names::user].value = user;
    string out;
    return std_text(append_readable_tree(out, *root));
  };
  const std::string with_nul = dump(string_const_ref("a\0b", 3));
  EXPECT_NE(with_nul.find("a\\0b"), std::string::npos) << with_nul;
  EXPECT_NE(with_nul, dump("a\\0b"));
  EXPECT_NE(dump("plain").find("\"plain\""), std::string::npos);
}

}  // namespace
}  // namespace orv::network::sip
