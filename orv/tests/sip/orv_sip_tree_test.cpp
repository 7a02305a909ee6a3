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

// The common words come back as the one immortal copy of each; a text that
// differs from a word only in case, length, its middle or its last byte is
// kept as written and is no word. The words are of every length class the
// lookup tells apart (1 to 3, 4 to 7, 8 to 16 bytes).
TEST(SipTree, WordsMatchOnlyThemselves) {
  for (const char* word : {"q", "lr", "ACK", "INFO", "OPTIONS", "REGISTER", "+sip.instance", "Session Progress",
                           "5060", "SIP/2.0", "application/sdp"}) {
    const string copy(word);  // another buffer than the literal
    for (const stable_string& found : {sip_word(copy), sip_text(copy)}) {
      EXPECT_TRUE(found.is_immortal()) << word;
      EXPECT_EQ(std_text(found), word);
    }
  }
  const string_const_ref with_nul("O\0", 2);
  for (const string_const_ref text :
       {string_const_ref("Q"), string_const_ref("lR"), string_const_ref("AcK"), string_const_ref("ACKS"),
        string_const_ref("AC"), string_const_ref("INFo"), string_const_ref("OPTIONs"), string_const_ref("OPTION"),
        string_const_ref("REGISTEr"), string_const_ref("REGIStER"), string_const_ref("REGISTERS"),
        string_const_ref("Session progress"), string_const_ref("Session Progres"),
        string_const_ref("Session Progress!"), string_const_ref("5062"), string_const_ref("SIP/2.1"), with_nul,
        string_const_ref("")}) {
    for (const stable_string& kept : {sip_word(text), sip_text(text)}) {
      EXPECT_FALSE(kept.is_immortal()) << std_text(text);
      EXPECT_TRUE(kept.ref() == text) << std_text(text);
    }
  }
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
