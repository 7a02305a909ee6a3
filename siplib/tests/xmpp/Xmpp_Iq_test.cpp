#include "Xmpp_Iq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Xmpp_Namespaces.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace Xmpp {
namespace {

using orv::testing_support::std_text;

orv::xml::tree stanzaOf(const std::string& text) {
  orv::xml::tree parsed;
  EXPECT_TRUE(orv::xml::parse(parsed, orv::testing_support::view_of(text))) << text;
  return parsed;
}

std::string compact(const orv::xml::tree& stanza) {
  return std_text(orv::xml::to_string(stanza));
}

// A request that records its reply.
class RecordingIq final : public Iq {
 public:
  RecordingIq(Kind kind, std::string to, std::vector<std::string>& replies)
      : Iq(kind), m_to(std::move(to)), m_replies(replies) {}
  void build(orv::xml::tree& iq) override {
    if (!m_to.empty()) iq.attributes["to"].value = orv::stable_string(orv::testing_support::view_of(m_to));
    iq.children.emplace_back(orv::stable_string("ping"));
  }
  void doFinish(const orv::xml::tree& reply) override { m_replies.push_back(compact(reply)); }

 private:
  std::string m_to;
  std::vector<std::string>& m_replies;
};

class TakingService final : public Service {
 public:
  TakingService(const char* child, std::vector<std::string>& log) : m_child(child), m_log(log) {}
  bool handleIq(const orv::xml::tree& iq) override {
    if (iq.children.find_next(orv::testing_support::view_of(m_child)) < 0) return false;
    m_log.push_back(m_child + ":" + std_text(iq.attributes.get("id").ref()));
    return true;
  }
  void doReset() override { m_log.push_back(m_child + ":reset"); }

 private:
  std::string m_child;
  std::vector<std::string>& m_log;
};

struct ExchangeFixture {
  ExchangeFixture() : exchange([this](const orv::xml::tree& sent) { this->sent.push_back(compact(sent)); }, "XmppTest") {
    exchange.setAccountAddress(Jid::parse("alice@example.com"));
  }
  std::vector<std::string> sent;
  IqExchange exchange;
};

TEST(XmppIq, IdsCountUpFromTheProcessCounter) {
  std::vector<std::string> replies;
  RecordingIq first(Iq::Get, "", replies);
  RecordingIq second(Iq::Set, "", replies);
  EXPECT_EQ(std::stol(std_text(second.id())), std::stol(std_text(first.id())) + 1);
  EXPECT_GE(std::stol(std_text(first.id())), 1);
}

TEST(XmppIq, RepliesCarryAddressesAndTheCondition) {
  const Jid bound = Jid::parse("alice@example.com/desk");
  struct Case {
    const char* request;
    bool boundYet;
    const char* result;
  };
  const Case cases[] = {
      {"<iq type='get' id='5' from='bob@example.com/x' to='alice@example.com/desk'><q/></iq>", true,
       "<iq from=\"alice@example.com/desk\" to=\"bob@example.com/x\" id=\"5\" type=\"result\"/>"},
      // Without `to`: our full bound address, or no `from` before binding.
      {"<iq type='get' id='6' from='example.com'><q/></iq>", true,
       "<iq from=\"alice@example.com/desk\" to=\"example.com\" id=\"6\" type=\"result\"/>"},
      {"<iq type='get' id='7'><q/></iq>", false, "<iq id=\"7\" type=\"result\"/>"},
      {"<iq type='set'/>", false, "<iq id=\"\" type=\"result\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    orv::xml::tree reply;
    makeResult(reply, stanzaOf(c.request), c.boundYet ? bound : Jid());
    EXPECT_EQ(compact(reply), c.result);
  }

  // Every condition with its type (RFC 6120 section 8.3.3, types of RFC 3920).
  const char* expected[kStanzaErrorCount][2] = {
      {"bad-request", "modify"},           {"conflict", "cancel"},
      {"feature-not-implemented", "cancel"}, {"forbidden", "auth"},
      {"gone", "modify"},                  {"internal-server-error", "wait"},
      {"item-not-found", "cancel"},        {"jid-malformed", "modify"},
      {"not-acceptable", "modify"},        {"not-allowed", "cancel"},
      {"not-authorized", "auth"},          {"payment-required", "auth"},
      {"recipient-unavailable", "wait"},   {"redirect", "modify"},
      {"registration-required", "auth"},   {"remote-server-not-found", "cancel"},
      {"remote-server-timeout", "wait"},   {"resource-constraint", "wait"},
      {"service-unavailable", "cancel"},   {"subscription-required", "auth"},
      {"undefined-condition", "cancel"},   {"unexpected-request", "wait"},
  };
  const orv::xml::tree request = stanzaOf("<iq type='set' id='9' from='bob@example.com/x'><jingle/></iq>");
  for (orv::u32 i = 0; i < kStanzaErrorCount; ++i) {
    orv::xml::tree reply;
    makeError(reply, request, static_cast<StanzaError>(i), bound);
    EXPECT_EQ(compact(reply), std::string("<iq from=\"alice@example.com/desk\" to=\"bob@example.com/x\" id=\"9\" "
                                          "type=\"error\"><error type=\"") +
                                  expected[i][1] + "\"><" + expected[i][0] +
                                  " xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
  }
  // On the wire the condition keeps its namespace.
  orv::xml::tree reply;
  makeError(reply, request, StanzaError::ItemNotFound, bound);
  EXPECT_NE(std_text(stanzaText(reply)).find("<item-not-found xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>"),
            std::string::npos);
}

// A reply reaches its request only from the entity the request went to.
TEST(XmppIq, RepliesAreTakenOnlyFromTheAddressee) {
  struct Case {
    const char* to;    // the request's, "" for none
    const char* from;  // the reply's, nullptr for none
    bool bound;
    bool taken;
  };
  const Case cases[] = {
      {"bob@example.com/desk", "bob@example.com/desk", true, true},
      {"bob@example.com/desk", "BOB@Example.COM/desk", true, true},
      {"bob@example.com/desk", "bob@example.com/Desk", true, false},
      {"bob@example.com/desk", "bob@example.com", true, false},
      {"bob@example.com/desk", "mallory@example.com/desk", true, false},
      {"bob@example.com/desk", nullptr, true, false},
      {"example.com", "example.com", true, true},
      {"", nullptr, true, true},
      {"", "", true, true},
      {"", "alice@example.com", true, true},
      {"", "Alice@EXAMPLE.com/desk", true, true},
      {"", "alice@example.com/other", true, false},
      {"", "example.com", true, true},
      {"", "EXAMPLE.COM", true, true},
      {"", "example.org", true, false},
      {"", "bob@example.com", true, false},
      // Before binding: the configured address and its domain.
      {"", "example.com", false, true},
      {"", "alice@example.com", false, true},
      {"", "mallory@example.net", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "to '" << c.to << "' from " << (c.from ? c.from : "(none)"));
    ExchangeFixture f;
    if (c.bound) f.exchange.setBoundAddress(Jid::parse("alice@example.com/desk"));
    std::vector<std::string> replies;
    auto request = orv::make_auto<RecordingIq>(Iq::Get, c.to, replies);
    const std::string id = std_text(request->id());
    f.exchange.sendIq(std::move(request));
    ASSERT_EQ(f.sent.size(), 1u);
    const std::string toAttribute = *c.to ? std::string(" to=\"") + c.to + "\"" : "";
    EXPECT_EQ(f.sent[0], "<iq id=\"" + id + "\" type=\"get\"" + toAttribute + "><ping/></iq>");
    const std::string fromAttribute = c.from ? std::string(" from='") + c.from + "'" : "";
    f.exchange.handleIq(stanzaOf("<iq type='result' id='" + id + "'" + fromAttribute + "/>"));
    EXPECT_EQ(replies.size(), c.taken ? 1u : 0u);
    // A refused reply changes nothing: the request still waits.
    EXPECT_EQ(f.exchange.waiting(), c.taken ? 0 : 1);
  }
}

TEST(XmppIq, EachRequestTakesOneReply) {
  ExchangeFixture f;
  std::vector<std::string> replies;
  auto first = orv::make_auto<RecordingIq>(Iq::Set, "bob@example.com", replies);
  const std::string id = std_text(first->id());
  f.exchange.sendIq(std::move(first));
  const std::string reply = "<iq type='error' id='" + id + "' from='bob@example.com'><error/></iq>";
  f.exchange.handleIq(stanzaOf(reply));
  f.exchange.handleIq(stanzaOf(reply));
  f.exchange.handleIq(stanzaOf("<iq type='result' id='no-such-id' from='bob@example.com'/>"));
  EXPECT_EQ(replies, (std::vector<std::string>{"<iq type=\"error\" id=\"" + id +
                                               "\" from=\"bob@example.com\"><error/></iq>"}));
  // Dropped requests never hear of their replies.
  auto dropped = orv::make_auto<RecordingIq>(Iq::Get, "", replies);
  const std::string droppedId = std_text(dropped->id());
  f.exchange.sendIq(std::move(dropped));
  f.exchange.dropAll();
  f.exchange.handleIq(stanzaOf("<iq type='result' id='" + droppedId + "'/>"));
  EXPECT_EQ(replies.size(), 1u);
}

TEST(XmppIq, RequestsGoToTheFirstServiceThatTakesThemElseServiceUnavailable) {
  ExchangeFixture f;
  f.exchange.setBoundAddress(Jid::parse("alice@example.com/desk"));
  std::vector<std::string> taken;
  TakingService roster("query", taken);
  TakingService jingle("jingle", taken);
  TakingService alsoJingle("jingle", taken);
  f.exchange.addService(roster);
  f.exchange.addService(jingle);
  f.exchange.addService(alsoJingle);
  f.exchange.handleIq(stanzaOf("<iq type='set' id='a' from='bob@example.com/x'><jingle/></iq>"));
  f.exchange.handleIq(stanzaOf("<iq type='get' id='b'><query/></iq>"));
  EXPECT_EQ(taken, (std::vector<std::string>{"jingle:a", "query:b"}));
  EXPECT_TRUE(f.sent.empty());

  const char* unserved[] = {"<iq type='get' id='c' from='bob@example.com/x'/>",
                            "<iq type='set' id='c' from='bob@example.com/x'><unknown/></iq>",
                            "<iq type='odd' id='c' from='bob@example.com/x'><unknown/></iq>"};
  for (const char* request : unserved) {
    SCOPED_TRACE(request);
    f.sent.clear();
    f.exchange.handleIq(stanzaOf(request));
    EXPECT_EQ(f.sent, (std::vector<std::string>{
                          "<iq from=\"alice@example.com/desk\" to=\"bob@example.com/x\" id=\"c\" type=\"error\">"
                          "<error type=\"cancel\"><service-unavailable "
                          "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"}));
  }
  f.exchange.resetServices();
  EXPECT_EQ(taken.back(), "jingle:reset");
}

TEST(XmppIq, BindAndSessionRequestsOnTheWireAndTheirReplies) {
  std::vector<std::string> outcomes;
  IqBind bind("", [&outcomes](bool bound, const Jid& address) {
    outcomes.push_back((bound ? "bound " : "failed ") + std_text(address.toString()));
  });
  orv::xml::tree iq(orv::stable_string("iq"));
  bind.build(iq);
  EXPECT_EQ(std_text(stanzaText(iq)),
            "<iq>\n  <bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">\n    <resource>Norvatel</resource>\n  "
            "</bind>\n</iq>\n");
  const char* replies[] = {
      "<iq type='result'><xmpp-bind:bind><xmpp-bind:jid>alice@example.com/Norvatel</xmpp-bind:jid></xmpp-bind:bind>"
      "</iq>",
      "<iq type='result'/>",
      "<iq type='error'><error/></iq>",
  };
  for (const char* reply : replies) bind.doFinish(stanzaOf(reply));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"bound alice@example.com/Norvatel", "bound @", "failed @"}));

  std::vector<bool> established;
  for (const char* domain : {"example.com", ""}) {
    IqSession session(domain, [&established](bool done) { established.push_back(done); });
    orv::xml::tree request(orv::stable_string("iq"));
    session.build(request);
    EXPECT_EQ(std_text(stanzaText(request)), std::string("<iq to=\"") + domain +
                                                 "\">\n  <session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/>\n"
                                                 "</iq>\n");
    session.doFinish(stanzaOf("<iq type='result'/>"));
    session.doFinish(stanzaOf("<iq type='error'/>"));
  }
  EXPECT_EQ(established, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace Xmpp
