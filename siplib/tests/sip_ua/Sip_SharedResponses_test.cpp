// The core's Allow and Supported lists on requests and responses, the
// responses it builds to received requests (our Contact, Retry-After),
// and how its dialogs show in the log.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Shared.h"
#include "Sip_TestFabric.h"
#include "orv_incident.h"
#include "orv_test_incidents.h"

namespace Sip::Testing {
namespace {

using orv::auto_ptr;
using orv::xml::tree;

std::string responseAttribute(const tree& message, const char* key) { return text(message.attributes.get(key).ref()); }

// The names of a list node's children, space-separated.
std::string listNames(const tree& list) {
  std::string out;
  for (const tree* child : list.children) out += (out.empty() ? "" : " ") + text(child->name.ref());
  return out;
}

class SipSharedResponses : public Fabric {};

TEST_F(SipSharedResponses, AllowAndSupportedListsFollowSettingsAndMessage) {
  struct Case {
    const char* what;
    bool allowMessage;
    bool hold;
    bool persistency;
    bool instance;
    const char* message;  // a method, or "response to" a method
    const char* allow;
    const char* supported;
  };
  const char* const plainAllow = "ACK BYE CANCEL INFO INVITE NOTIFY OPTIONS REFER";
  const Case cases[] = {
      {"defaults", false, false, false, false, "OPTIONS", plainAllow, "replaces path"},
      {"MESSAGE allowed", true, false, false, false, "OPTIONS", "ACK BYE CANCEL INFO INVITE MESSAGE NOTIFY OPTIONS REFER",
       "replaces path"},
      {"persistent REGISTER", false, false, true, false, "REGISTER", plainAllow, "replaces path X-cisco-callinfo"},
      {"held REGISTER", false, true, false, false, "REGISTER", plainAllow, "replaces path X-cisco-callinfo"},
      {"persistent response", false, false, true, false, "response to REGISTER", plainAllow, "replaces path"},
      {"lower-case register", false, true, false, false, "register", plainAllow, "replaces path"},
      {"SUBSCRIBE", false, false, false, false, "SUBSCRIBE", plainAllow, "replaces path eventlist"},
      {"SUBSCRIBE with instance", false, false, false, true, "SUBSCRIBE", plainAllow,
       "replaces path eventlist gruu outbound"},
      {"response with instance", true, true, true, true, "response to SUBSCRIBE",
       "ACK BYE CANCEL INFO INVITE MESSAGE NOTIFY OPTIONS REFER", "replaces path gruu outbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.Optional.Allow.Message = c.allowMessage;
    settings.Optional.Cisco.EnableFeatureHold = c.hold;
    settings.Optional.Cisco.EnableSessionPersistency = c.persistency;
    if (c.instance) {
      ASSERT_TRUE(settings.Optional.Capabilities.add("sip.instance", "<urn:uuid:1>"));
    }
    SharedReference agent = makeAgent(settings);
    const std::string message = c.message;
    const bool response = message.rfind("response to ", 0) == 0;
    auto_ptr<tree> request = requestToAgent(response ? message.substr(12) : message);
    auto_ptr<tree> built;
    if (response) {
      built = agent->createServerResponse("OK", "200", *request);
    } else {
      built = std::move(request);
      agent->addAllowList(*built);
      agent->addSupportedList(*built);
    }
    EXPECT_EQ(listNames(built->child("Headers").child("Allow-List")), c.allow);
    EXPECT_EQ(listNames(built->child("Headers").child("Supported-List")), c.supported);
  }

  // Always a new list, also beside one the message has.
  SharedReference agent = makeAgent();
  auto_ptr<tree> request = requestToAgent("INVITE", "Allow: INVITE, ACK\n");
  agent->addAllowList(*request);
  EXPECT_EQ(request->child("Headers").children.find_next("Allow-List", request->child("Headers").children.find_next("Allow-List")) > 0,
            true);
  EXPECT_NE(wireText(*request).find("Allow: INVITE, ACK\nAllow: ACK, BYE"), std::string::npos) << wireText(*request);
}

TEST_F(SipSharedResponses, ServerResponsesCarryOurContact) {
  struct Case {
    const char* what;
    const char* host;
    const char* port;
    bool instance;
    const char* known;  // the current Contact, or ""
    const char* contact;
  };
  const Case cases[] = {
      {"nothing known", "", "", false, "", "<Contact>\n  <Uri user=\"alice\"/>\n</Contact>\n"},
      {"preferred host and port", "192.0.2.44", "5099", false, "",
       "<Contact>\n  <Uri user=\"alice\" host=\"192.0.2.44\" port=\"5099\"/>\n</Contact>\n"},
      {"preferred port alone", "", "5099", false, "", "<Contact>\n  <Uri user=\"alice\" port=\"5099\"/>\n</Contact>\n"},
      {"capabilities", "192.0.2.44", "", true, "",
       "<Contact>\n  <Uri user=\"alice\" host=\"192.0.2.44\"/>\n  <Params +sip.instance=\"&quot;&lt;urn:uuid:1&gt;&quot;\"/>\n</Contact>\n"},
      {"known contact", "192.0.2.44", "5099", true,
       R"(<Contact><Uri scheme="sip" user="alice" host="198.51.100.4" port="40000"/></Contact>)",
       "<Contact>\n  <Uri scheme=\"sip\" user=\"alice\" host=\"198.51.100.4\" port=\"40000\"/>\n</Contact>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.UserName = "alice";
    settings.Optional.PreferredContact.Host = c.host;
    settings.Optional.PreferredContact.Port = c.port;
    if (c.instance) {
      ASSERT_TRUE(settings.Optional.Capabilities.add("sip.instance", "<urn:uuid:1>"));
    }
    SharedReference agent = makeAgent(settings);
    if (*c.known != 0) SharedTestAccess::setCurrentContact(*agent, xmlTree(c.known));
    auto_ptr<tree> request = requestToAgent("OPTIONS");
    auto_ptr<tree> response = agent->createServerResponse("OK", "200", *request);
    EXPECT_EQ(responseAttribute(*response, "code") + " " + responseAttribute(*response, "phrase"), "200 OK");
    EXPECT_EQ(xmlText(response->child("Headers").child("Contact-List").child("Contact")), c.contact);
    EXPECT_EQ(text(response->child("Headers").child("Call-ID").data.ref()),
              text(request->child("Headers").child("Call-ID").data.ref()));
  }

  SharedReference agent = makeAgent();
  auto_ptr<tree> request = requestToAgent("INVITE");
  const std::string before = xmlText(*request);
  for (const orv::u32 seconds : {0u, 30u}) {
    auto_ptr<tree> busy = agent->createServerResponse500WithRetryAfter(seconds, *request);
    const std::string wire = wireText(*busy);
    EXPECT_EQ(wire.rfind("SIP/2.0 500 Server Internal Error\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("\nRetry-After: " + std::to_string(seconds) + "\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\nAllow: ACK, BYE"), std::string::npos) << wire;
  }
  EXPECT_EQ(xmlText(*request), before) << "the request is read, not changed";
}

TEST_F(SipSharedResponses, DialogsShowTheirAttributesAndIds) {
  SharedReference agent = makeAgent();
  EXPECT_EQ(text(agent->existingDialogIdsText()), "(None)");
  Shared::DialogState& zombie = SharedTestAccess::addDialog(*agent, "b2", "", "");
  EXPECT_EQ(text(agent->existingDialogIdsText()), "b2");
  Shared::DialogState& alive = SharedTestAccess::addDialog(*agent, "A1", "", "");
  EXPECT_EQ(text(agent->existingDialogIdsText()), "a1\nb2");

  auto dialog = orv::make_auto<Dialog>(*agent, "a1");
  alive.owner = dialog.get();
  alive.localTag = "lt";
  alive.remoteTag = "rt";
  alive.localSeqNo = 12;
  alive.remoteSeqNo.emplace(7u);
  alive.routeSet.children = routeSet(R"(<Route><Uri host="p1"/></Route>)");
  alive.remoteTarget.children.push_back(xmlTree(R"(<Uri scheme="sip" host="192.0.2.4"/>)"));

  orv::testing_support::incident_log log;
  if (auto entry = orv::incident::debug(ORV_HERE, "test")) {
    entry.append_message("alive");
    agent->addDialogAttributes(alive, entry);
  }
  if (auto entry = orv::incident::debug(ORV_HERE, "test")) {
    entry.append_message("zombie");
    agent->addDialogAttributes(zombie, entry);
  }
  log.deliver();
  using orv::testing_support::incident_log;
  const auto aliveEntries = log.with_message("alive");
  const auto zombieEntries = log.with_message("zombie");
  ASSERT_EQ(aliveEntries.size(), 1u);
  ASSERT_EQ(zombieEntries.size(), 1u);
  struct Row {
    const char* name;
    const char* alive;
    const char* zombie;
  };
  const Row rows[] = {
      {"Status", "Alive", "Zombie"},
      {"Call Id", "A1", "b2"},
      {"Local Tag", "lt", ""},
      {"Remote Tag", "rt", ""},
      {"Local SeqNo", "12", "1"},
      {"Remote SeqNo", "7", "null"},
      {"Local URI", "<From/>\n", "<From/>\n"},
      {"Remote Target", "<Contact>\n  <Uri scheme=\"sip\" host=\"192.0.2.4\"/>\n</Contact>\n", "<Contact/>\n"},
      {"Route Set", "<Route-List>\n  <Route>\n    <Uri host=\"p1\"/>\n  </Route>\n</Route-List>\n", "<Route-List/>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(incident_log::attribute(*aliveEntries[0], row.name), row.alive);
    EXPECT_EQ(incident_log::attribute(*zombieEntries[0], row.name), row.zombie);
  }
  dialog.reset();
}

}  // namespace
}  // namespace Sip::Testing
