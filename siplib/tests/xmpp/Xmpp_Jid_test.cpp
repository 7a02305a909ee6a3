#include "Xmpp_Jid.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace Xmpp {
namespace {

using orv::testing_support::std_text;

TEST(XmppJid, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* node;
    const char* domain;
    const char* resource;
    const char* printed;
  };
  const Case cases[] = {
      {"alice@example.com", "alice", "example.com", "", "alice@example.com"},
      {"alice@example.com/phone", "alice", "example.com", "phone", "alice@example.com/phone"},
      // A final "/" leaves the resource empty and is not printed back.
      {"alice@example.com/", "alice", "example.com", "", "alice@example.com"},
      // A scheme before the node is skipped.
      {"xmpp:alice@example.com", "alice", "example.com", "", "alice@example.com"},
      {"sip:bob@example.org/desk", "bob", "example.org", "desk", "bob@example.org/desk"},
      // Without "@" the text before "/" is the node: a bare domain reads as
      // a node, and the "@" is printed all the same.
      {"example.com/res", "example.com", "", "res", "example.com@/res"},
      {"example.com", "example.com", "", "", "example.com@"},
      // The resource runs from the first "/" and may hold "@" and "/".
      {"a@b/c@d/e", "a", "b", "c@d/e", "a@b/c@d/e"},
      {"@example.com", "", "example.com", "", "@example.com"},
      {"alice@", "alice", "", "", "alice@"},
      {"", "", "", "", "@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Jid jid = Jid::parse(c.text);
    EXPECT_EQ(std_text(jid.node), c.node);
    EXPECT_EQ(std_text(jid.domain), c.domain);
    EXPECT_EQ(std_text(jid.resource), c.resource);
    EXPECT_EQ(std_text(jid.toString()), c.printed);
  }
}

TEST(XmppJid, ComparesNodeAndDomainIgnoringCaseAndResourceExactly) {
  const Jid jid = Jid::parse("Alice@Example.COM/Phone");
  EXPECT_TRUE(jid.isSame(Jid::parse("alice@example.com/Phone")));
  EXPECT_FALSE(jid.isSame(Jid::parse("alice@example.com/phone")));
  EXPECT_TRUE(jid.isSameBare(Jid::parse("alice@example.com/other")));
  EXPECT_FALSE(jid.isSameBare(Jid::parse("alicia@example.com")));
  EXPECT_EQ(std_text(jid.bare()), "Alice@Example.COM");
}

TEST(XmppJid, MessageTypeNamesAreExact) {
  const char* names[] = {"normal", "chat", "error", "groupchat", "headline"};
  for (orv::u32 type = 0; type < 5; ++type) {
    EXPECT_EQ(std_text(messageTypeName(type)), names[type]);
    orv::u32 parsed = 99;
    EXPECT_TRUE(parseMessageType(names[type], parsed));
    EXPECT_EQ(parsed, type);
  }
  EXPECT_EQ(std_text(messageTypeName(7)), "bug");
  orv::u32 untouched = 99;
  EXPECT_FALSE(parseMessageType("Chat", untouched));
  EXPECT_FALSE(parseMessageType("", untouched));
  EXPECT_EQ(untouched, 99u);
}

TEST(XmppJid, StanzaIdsAreTheHeadOfSha1OverTimeAndRandom) {
  // SHA-1 of the 8 little-endian bytes, first 8 upper-case hex digits.
  EXPECT_EQ(std_text(makeStanzaId(1700000000, 0x01020304)), "68116BB6");
  EXPECT_EQ(std_text(makeStanzaId(0, 0)), "05FE4057");
  // Within one second the random input tells them apart.
  const orv::string first = nextStanzaId();
  const orv::string second = nextStanzaId();
  EXPECT_NE(first, second);
  for (const orv::string* id : {&first, &second}) {
    ASSERT_EQ(id->size(), 8);
    EXPECT_EQ(std_text(*id).find_first_not_of("0123456789ABCDEF"), std::string::npos) << std_text(*id);
  }
}

}  // namespace
}  // namespace Xmpp
