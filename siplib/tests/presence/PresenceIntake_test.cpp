#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Presence.h"
#include "PresenceLimits.h"
#include "PresenceTrace.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using PresenceTesting::hand;
using PresenceTesting::storedLists;
using PresenceTesting::Trace;
using Lines = std::vector<std::string>;

constexpr const char* kLists = "application/resource-lists+xml";
constexpr const char* kPidf = "application/pidf+xml";
constexpr const char* kWatcherInfo = "application/watcherinfo+xml";
constexpr const char* kRules = "application/auth-policy+xml";

std::string listsDocument(const std::string& content) {
  return "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">" + content + "</resource-lists>";
}

std::string pidfDocument(const std::string& entity, const std::string& basic = "open") {
  return "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + entity + "\"><tuple id=\"t1\"><status><basic>" +
         basic + "</basic></status></tuple></presence>";
}

std::string watcherInfoDocument(const std::string& version, const std::string& state, const std::string& lists) {
  return "<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"" + version + "\" state=\"" + state +
         "\">" + lists + "</watcherinfo>";
}

std::string watcherList(const std::string& watchers, const std::string& package = "presence") {
  return "<watcher-list resource=\"sip:professor@example.net\" package=\"" + package + "\">" + watchers + "</watcher-list>";
}

std::string watcher(const std::string& id, const std::string& status, const std::string& uri,
                    const std::string& displayName = "") {
  return "<watcher id=\"" + id + "\" status=\"" + status + "\" event=\"subscribe\"" +
         (displayName.empty() ? "" : " display-name=\"" + displayName + "\"") + ">" + uri + "</watcher>";
}

std::string rulesDocument(const std::string& rules) {
  return "<cr:ruleset xmlns=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:cr=\"urn:ietf:params:xml:ns:common-policy\">" +
         rules + "</cr:ruleset>";
}

std::string rule(const std::string& id, const std::string& identity, const std::string& action) {
  return "<cr:rule id=\"" + id + "\"><cr:conditions><cr:identity>" + identity +
         "</cr:identity></cr:conditions><cr:actions><sub-handling>" + action +
         "</sub-handling></cr:actions><cr:transformations/></cr:rule>";
}

class PresenceIntake : public ::testing::Test {
 protected:
  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  Presence presence{"norvatel"};
  Trace trace{presence};

  void TearDown() override { EXPECT_TRUE(presence.invariantsHold()); }
};

// (stored document, incoming document) -> callbacks and the stored outline.
TEST_F(PresenceIntake, ResourceListsMergeTraces) {
  struct Case {
    const char* name;
    std::string stored;  // handed first, its trace not compared
    std::string incoming;
    Lines trace;
    std::string outline;
  };
  const Case cases[] = {
      {"new account: new keys in descending order, a list before its children",
       "",
       listsDocument("<list name=\"Friends\"><display-name>Best</display-name><entry uri=\"c\"/><entry uri=\"A\"/>"
                     "<entry uri=\"b\"><display-name>Bee</display-name></entry></list>"),
       {"created acc", "created acc/Friends", "created acc/Friends/c", "added acc c", "created acc/Friends/b",
        "added acc b", "created acc/Friends/A", "added acc A"},
       "resource-lists acc(list Friends \"Best\"(entry c, entry b \"Bee\", entry A))"},
      {"a repeated list name: the first one is merged",
       "",
       listsDocument("<list name=\"L\"><entry uri=\"x\"/></list><list name=\"l\"><entry uri=\"y\"/></list>"),
       {"created acc", "created acc/L", "created acc/L/x", "added acc x"},
       "resource-lists acc(list L(entry x))"},
      {"an entry never merges into a list of its key",
       listsDocument("<entry uri=\"bob\"/>"),
       listsDocument("<list name=\"bob\"/>"),
       {"removed acc bob", "deleted acc/bob", "created acc/bob"},
       "resource-lists acc(list bob)"},
      {"renaming, and a name equal to the key stored as none",
       listsDocument("<list name=\"L\"><entry uri=\"x\"><display-name>Old</display-name></entry>"
                     "<entry uri=\"y\"><display-name>Why</display-name></entry></list>"),
       listsDocument("<list name=\"L\"><entry uri=\"x\"><display-name>New</display-name></entry>"
                     "<entry uri=\"y\"><display-name>y</display-name></entry></list>"),
       {"willChange acc/L/y", "changed acc/L/y", "willChange acc/L/x", "changed acc/L/x"},
       "resource-lists acc(list L(entry y, entry x \"New\"))"},
      {"a changed list uri is taken silently",
       listsDocument("<list name=\"L\" uri=\"sip:old@rls\"><entry uri=\"x\"/></list>"),
       listsDocument("<list name=\"L\" uri=\"sip:new@rls\"><entry uri=\"x\"/></list>"),
       {},
       "resource-lists acc(list L uri=sip:new@rls(entry x))"},
      {"entries below a list uri are watched through it and leave unreported",
       listsDocument("<list name=\"L\" uri=\"sip:rls@x\"><entry uri=\"a\"/></list>"),
       listsDocument("<list name=\"L\" uri=\"sip:rls@x\"><entry uri=\"b\"/></list>"),
       {"deleted acc/L/a", "created acc/L/b", "added acc sip:rls@x"},
       "resource-lists acc(list L uri=sip:rls@x(entry b))"},
      {"the top-most uri wins",
       "",
       "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" uri=\"sip:all@rls\">"
       "<list name=\"L\" uri=\"sip:inner@rls\"><entry uri=\"a\"/></list></resource-lists>",
       {"created acc", "created acc/L", "created acc/L/a", "added acc sip:all@rls"},
       "resource-lists acc uri=sip:all@rls(list L uri=sip:inner@rls(entry a))"},
      {"prefixed names are normalised; externals and unknown children stay out",
       "",
       "<rl:resource-lists xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\"><rl:list name=\"L\">"
       "<rl:external anchor=\"http://x/y\"/><rl:entry uri=\"a\" extra=\"1\"><other/></rl:entry><rl:entry/>"
       "</rl:list></rl:resource-lists>",
       {"created acc", "created acc/L", "created acc/L/a", "added acc a"},
       "resource-lists acc(list L(entry a))"},
      {"a list removed with its entries in stored order: one deletion, removals for the direct watches; "
       "a key in other letter case is the same entry, its display name compared exactly",
       listsDocument("<list name=\"L\"><entry uri=\"a\"/><list name=\"M\"><entry uri=\"b\"/></list></list>"
                     "<entry uri=\"c\"/>"),
       listsDocument("<entry uri=\"C\"/>"),
       {"removed acc b", "removed acc a", "deleted acc/L", "willChange acc/c", "changed acc/c"},
       "resource-lists acc(entry c \"C\")"},
      {"a wrong root is dropped", listsDocument("<entry uri=\"a\"/>"), "<lists><entry uri=\"b\"/></lists>", {},
       "resource-lists acc(entry a)"},
      {"no body removes the account's lists", listsDocument("<list name=\"L\"><entry uri=\"a\"/></list>"), "",
       {"removed acc a", "deleted acc"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Presence model("norvatel");
    Trace seen(model);
    if (!c.stored.empty()) hand(model, "acc", kLists, c.stored);
    seen.take();
    hand(model, "acc", kLists, c.incoming);
    EXPECT_EQ(seen.take(), c.trace);
    EXPECT_EQ(storedLists(model, "acc"), c.outline);
    EXPECT_TRUE(model.invariantsHold());
  }
}

// RFC 4826 section 3.3: the example document of two lists, one nested,
// with an external reference and an entry reference.
TEST_F(PresenceIntake, Rfc4826ExampleDocument) {
  hand(presence, "acc", kLists, R"(<?xml version="1.0" encoding="UTF-8"?>
   <resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
    <list name="friends">
     <entry uri="sip:bill@example.com">
      <display-name>Bill Doe</display-name>
     </entry>
     <entry-ref ref="resource-lists/users/sip:bill@example.com/index/~~/resource-lists/list%5b@name=%22list1%22%5d/entry%5b@uri=%22sip:petri@example.com%22%5d"/>
     <list name="close-friends">
      <display-name>Close Friends</display-name>
      <entry uri="sip:joe@example.com">
       <display-name>Joe Smith</display-name>
      </entry>
      <entry uri="sip:nancy@example.com">
       <display-name>Nancy Gross</display-name>
      </entry>
      <external anchor="http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/resource-lists/list%5b@name=%22mkting%22%5d">
        <display-name>Marketing</display-name>
       </external>
     </list>
    </list>
   </resource-lists>)");
  EXPECT_EQ(trace.take(),
            (Lines{"created acc", "created acc/friends", "created acc/friends/sip:bill@example.com",
                   "added acc sip:bill@example.com", "created acc/friends/close-friends",
                   "created acc/friends/close-friends/sip:nancy@example.com", "added acc sip:nancy@example.com",
                   "created acc/friends/close-friends/sip:joe@example.com", "added acc sip:joe@example.com"}));
  Presence::ListEntry entry;
  ASSERT_TRUE(presence.getListEntry({"ACC", "Friends", "close-friends", "SIP:joe@example.com"}, entry));
  EXPECT_EQ(entry.id, "sip:joe@example.com");
  EXPECT_EQ(entry.displayName, "Joe Smith");
  EXPECT_EQ(entry.type, Presence::ListEntry::Entry);
}

// Watched entities follow the entries that name them, per account, and
// adopt documents that arrived first.
TEST_F(PresenceIntake, EntitiesFollowTheirEntries) {
  hand(presence, "acc", kPidf, pidfDocument("sip:early@x"));
  hand(presence, "acc", kLists,
       listsDocument("<list name=\"A\"><entry uri=\"sip:bob@x\"/></list><list name=\"B\"><entry uri=\"sip:bob@x\"/>"
                     "<entry uri=\"sip:early@x\"/></list>"));
  hand(presence, "other", kLists, listsDocument("<entry uri=\"sip:BOB@x\"/>"));
  EXPECT_EQ(trace.take(),
            (Lines{"created acc", "created acc/B", "created acc/B/sip:early@x", "presence sip:early@x",
                   "added acc sip:early@x", "created acc/B/sip:bob@x", "added acc sip:bob@x", "created acc/A",
                   "created acc/A/sip:bob@x", "added acc sip:bob@x", "created other", "created other/sip:BOB@x",
                   "added other sip:BOB@x"}));
  ASSERT_NE(presence.findEntity("sip:early@x"), nullptr);
  EXPECT_EQ(presence.findEntity("sip:early@x")->presence->tuples.size(), 1);
  EXPECT_EQ(presence.findEntity("Sip:Bob@X")->paths.size(), 3);

  // One of two entries of the account goes: still watched there.
  hand(presence, "acc", kLists, listsDocument("<list name=\"B\"><entry uri=\"sip:bob@x\"/></list>"));
  EXPECT_EQ(trace.take(), (Lines{"deleted acc/A", "removed acc sip:early@x", "deleted acc/B/sip:early@x"}));
  EXPECT_EQ(presence.findEntity("sip:early@x"), nullptr);
  // The last entry of an account goes: reported although another account
  // still watches it.
  hand(presence, "acc", kLists, listsDocument(""));
  EXPECT_EQ(trace.take(), (Lines{"removed acc sip:bob@x", "deleted acc/B"}));
  ASSERT_NE(presence.findEntity("sip:bob@x"), nullptr);

  // A document for another spelling replaces the entity's, reported by the
  // stored spelling; the document of a dropped entity is discarded, a later
  // one waits among the unwatched.
  hand(presence, "acc", kPidf, pidfDocument("SIP:bob@X", "closed"));
  EXPECT_EQ(trace.take(), (Lines{"presence sip:bob@x"}));
  EXPECT_EQ(presence.findEntity("sip:bob@x")->presence->tuples[0]->status.basic, "closed");
  hand(presence, "acc", kPidf, pidfDocument("sip:early@x", "closed"));
  EXPECT_EQ(trace.take(), Lines{});
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"sip:early@x\"/>"));
  EXPECT_EQ(trace.take(), (Lines{"created acc/sip:early@x", "presence sip:early@x", "added acc sip:early@x"}));
  EXPECT_EQ(presence.findEntity("sip:early@x")->presence->tuples[0]->status.basic, "closed");
}

// RFC 3863 section 4.4's example (prefixed names, a foreign status
// element): kept while nobody watches it, then taken over by the entry.
TEST_F(PresenceIntake, Rfc3863ExampleWaitsForItsEntry) {
  hand(presence, "acc", kPidf, orv::testing_support::read_test_data("fuzz/orv_pidf_parse_fuzz/rfc3863-example.xml"));
  EXPECT_EQ(trace.take(), Lines{});
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"PRES:someone@example.com\"/>"));
  EXPECT_EQ(trace.take(), (Lines{"created acc", "created acc/PRES:someone@example.com", "presence PRES:someone@example.com",
                                 "added acc PRES:someone@example.com"}));
  const orv::pidf::presence& document = *presence.findEntity("pres:someone@example.com")->presence;
  EXPECT_EQ(document.entity, "pres:someone@example.com");
  ASSERT_EQ(document.tuples.size(), 1);
  EXPECT_EQ(document.tuples[0]->contact, "tel:+09012345678");
  EXPECT_EQ(orv::pidf::note_text(document.notes, "en"), "Don't Disturb Please!");
}

TEST_F(PresenceIntake, WatcherInformation) {
  // RFC 3858 section 5: the example document.
  hand(presence, "acc", kWatcherInfo, R"(<?xml version="1.0"?>
   <watcherinfo xmlns="urn:ietf:params:xml:ns:watcherinfo"
                version="0" state="full">
     <watcher-list resource="sip:professor@example.net" package="presence">
       <watcher status="active"
                id="8ajksjda7s"
                duration-subscribed="509"
                event="approved" >sip:userA@example.net</watcher>
       <watcher status="pending"
                id="hh8juja87s997-ass7"
                display-name="Mr. Subscriber"
                event="subscribe">sip:userB@example.org</watcher>
     </watcher-list>
   </watcherinfo>)");
  EXPECT_EQ(trace.take(), Lines{"authorizations acc"});
  const Presence::Rules& rules = presence.getRules("ACC");
  ASSERT_EQ(rules.watcherLists.size(), 1);
  const Presence::WatcherList& list = *rules.watcherLists.at_index(0).value;
  EXPECT_EQ(list.watchers.size(), 2);
  ASSERT_EQ(rules.authorizations.size(), 1);
  const Presence::Authorization& b = *rules.authorizations.at_index(0).value;
  EXPECT_EQ(b.uri, "sip:userB@example.org");
  EXPECT_EQ(b.displayName, "Mr. Subscriber");
  EXPECT_EQ(b.state, Presence::Undecided);

  struct Step {
    const char* name;
    std::string document;
    Lines trace;
    int watchers;
    orv::u32 version;
  };
  const std::string pending = watcher("p1", "pending", "sip:p@x");
  const Step steps[] = {
      {"a full update replaces the watchers", watcherInfoDocument("5", "full", watcherList(pending)),
       {"authorizations acc"}, 1, 5},
      {"a stale partial changes no watcher, yet pending ones are settled again",
       watcherInfoDocument("5", "partial", watcherList(watcher("n", "active", "sip:n@x"))), {"authorizations acc"}, 1,
       5},
      {"a newer partial adds and never removes",
       watcherInfoDocument("6", "partial", watcherList(watcher("p1", "terminated", "sip:p@x") +
                                                       watcher("n", "active", "sip:n@x"))),
       {}, 2, 6},
      {"a full update with a lower version is applied", watcherInfoDocument("2", "full", watcherList("")), {}, 0, 2},
      {"another package is ignored",
       watcherInfoDocument("3", "full", watcherList(pending, "message-summary")), {}, 0, 2},
      {"a version that is not a number drops the document", watcherInfoDocument("x", "full", watcherList(pending)),
       {}, 0, 2},
      {"a version past 32 bits drops the document",
       watcherInfoDocument("4294967296", "full", watcherList(pending)), {}, 0, 2},
      {"an unknown state drops the document", watcherInfoDocument("7", "fully", watcherList(pending)), {}, 0, 2},
      {"a wrong root drops the document", "<watcherinfo version=\"8\" state=\"full\">" + watcherList(pending) +
       "</watcherinfo>", {}, 0, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    hand(presence, "acc", kWatcherInfo, step.document);
    EXPECT_EQ(trace.take(), step.trace);
    EXPECT_EQ(list.watchers.size(), step.watchers);
    EXPECT_EQ(list.version, step.version);
  }
}

TEST_F(PresenceIntake, PresenceRules) {
  const std::string one = "<cr:one id=\"sip:both@x\"/>";
  hand(presence, "acc", kRules,
       rulesDocument(rule("b", one + "<cr:one id=\"sip:bad@x\"/>", "block") + rule("a", one, "allow") +
                     rule("m", "<cr:many><cr:except id=\"sip:out@x\"/></cr:many>", "allow") +
                     rule("c", "<cr:one id=\"sip:ask@x\"/>", "confirm") +
                     rule("u", "<cr:one id=\"sip:odd@x\"/>", "maybe")));
  EXPECT_EQ(trace.take(), Lines{"authorizations acc"});
  struct Expected {
    const char* uri;
    orv::u32 subHandling;
  };
  for (const Expected& e : {Expected{"sip:both@x", Presence::Allow}, Expected{"SIP:BOTH@X", Presence::Allow},
                            Expected{"sip:bad@x", Presence::PoliteBlock}, Expected{"sip:out@x", Presence::PoliteBlock},
                            Expected{"sip:ask@x", Presence::PoliteBlock}}) {
    SCOPED_TRACE(e.uri);
    const Presence::Permission permission = presence.getPermission("acc", e.uri);
    EXPECT_EQ(permission.subHandling, e.subHandling);
    EXPECT_EQ(permission.provideNote, e.subHandling == Presence::Allow);
  }
  const Presence::Rules& rules = presence.getRules("acc");
  EXPECT_EQ(rules.authorizations.size(), 3);
  ASSERT_TRUE(rules.document);
  EXPECT_EQ(presence.getPermission("other", "sip:both@x").subHandling, Presence::PoliteBlock);

  // A verdict turned round goes back to the user first; the same rules
  // again settle it. Unchanged rules report nothing.
  const std::string turned = rulesDocument(rule("b", one, "polite-block"));
  const struct {
    Lines trace;
    orv::u32 state;
  } again[] = {{{"authorizations acc"}, Presence::Undecided}, {{"authorizations acc"}, Presence::Blocked},
               {{}, Presence::Blocked}};
  for (const auto& step : again) {
    hand(presence, "acc", kRules, turned);
    EXPECT_EQ(trace.take(), step.trace);
    EXPECT_EQ((*rules.authorizations.find("sip:both@x"))->state, step.state);
  }
}

// RFC 5025 section 7: the example rule (an allow rule for one identity and
// a domain, with transformations) read with the common policy of RFC 4745.
TEST_F(PresenceIntake, Rfc5025Example) {
  hand(presence, "acc", kRules, R"(<?xml version="1.0" encoding="UTF-8"?>
   <cr:ruleset xmlns="urn:ietf:params:xml:ns:pres-rules"
    xmlns:pr="urn:ietf:params:xml:ns:pres-rules"
    xmlns:cr="urn:ietf:params:xml:ns:common-policy">
    <cr:rule id="a">
     <cr:conditions>
      <cr:identity>
       <cr:one id="sip:user@example.com"/>
      </cr:identity>
     </cr:conditions>
     <cr:actions>
      <pr:sub-handling>allow</pr:sub-handling>
     </cr:actions>
     <cr:transformations>
      <pr:provide-services>
        <pr:service-uri-scheme>sip</pr:service-uri-scheme>
        <pr:service-uri-scheme>mailto</pr:service-uri-scheme>
      </pr:provide-services>
      <pr:provide-persons>
        <pr:all-persons/>
      </pr:provide-persons>
      <pr:provide-activities>true</pr:provide-activities>
      <pr:provide-user-input>bare</pr:provide-user-input>
      <provide-unknown-attribute
       ns="urn:vendor-specific:foo-namespace"
       name="foo">true</provide-unknown-attribute>
     </cr:transformations>
    </cr:rule>
   </cr:ruleset>)");
  EXPECT_EQ(trace.take(), Lines{"authorizations acc"});
  EXPECT_EQ(presence.getPermission("acc", "sip:user@example.com").subHandling, Presence::Allow);
}

// RFC 4662 section 7.2-style notification: an RLMI root, PIDF parts, a
// nested multipart/related for a nested list; other roots are ignored.
TEST_F(PresenceIntake, RlmiMultipartNotifications) {
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"sip:bob@vancouver.example.com\"/>"
                                              "<entry uri=\"sip:dave@vancouver.example.com\"/>"));
  trace.take();
  const std::string nested =
      "--50UBfW7LSCVLtggUPe5z\r\n"
      "Content-Transfer-Encoding: binary\r\n"
      "Content-ID: <KsCDsMXVzVPn@vancouver.example.com>\r\n"
      "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
      "uri=\"sip:adam-friends@vancouver.example.com\" version=\"1\" fullState=\"true\"/>\r\n"
      "--50UBfW7LSCVLtggUPe5z\r\n"
      "Content-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n" +
      pidfDocument("sip:dave@vancouver.example.com", "closed") +
      "\r\n--50UBfW7LSCVLtggUPe5z--\r\n";
  const std::string body =
      "--TfZxoxgAvLqgj4wRWPDL\r\n"
      "Content-Transfer-Encoding: binary\r\n"
      "Content-ID: <nXYxAE@pres.vancouver.example.com>\r\n"
      "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
      "uri=\"sip:adam-friends@pres.vancouver.example.com\" version=\"1\" fullState=\"true\"><resource "
      "uri=\"sip:bob@vancouver.example.com\"><instance id=\"JMgT8Rv\" state=\"active\" "
      "cid=\"bUZBsM@pres.vancouver.example.com\"/></resource></list>\r\n"
      "--TfZxoxgAvLqgj4wRWPDL\r\n"
      "Content-Transfer-Encoding: binary\r\n"
      "Content-ID: <bUZBsM@pres.vancouver.example.com>\r\n"
      "Content-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n" +
      pidfDocument("sip:bob@vancouver.example.com") +
      "\r\n--TfZxoxgAvLqgj4wRWPDL\r\n"
      "Content-Type: text/plain\r\n\r\nignored\r\n"
      "--TfZxoxgAvLqgj4wRWPDL\r\n"
      "\r\nno content type\r\n"
      "--TfZxoxgAvLqgj4wRWPDL\r\n"
      "Content-Transfer-Encoding: binary\r\n"
      "Content-ID: <ZvSvkz@pres.vancouver.example.com>\r\n"
      "Content-Type: multipart/related;type=\"application/rlmi+xml\";start=\"<KsCDsMXVzVPn@vancouver.example.com>\";"
      "boundary=\"50UBfW7LSCVLtggUPe5z\"\r\n\r\n" +
      nested + "\r\n--TfZxoxgAvLqgj4wRWPDL--\r\n";
  const char* type =
      "multipart/related;type=\"application/rlmi+xml\";start=\"<nXYxAE@pres.vancouver.example.com>\";"
      "boundary=\"TfZxoxgAvLqgj4wRWPDL\"";
  const struct {
    const char* name;
    std::string type;
    Lines trace;
  } cases[] = {
      {"another root type", "multipart/related;type=\"application/pidf+xml\";boundary=\"TfZxoxgAvLqgj4wRWPDL\"", {}},
      {"no root type", "multipart/related;boundary=\"TfZxoxgAvLqgj4wRWPDL\"", {}},
      {"no boundary", "multipart/related;type=\"application/rlmi+xml\"", {}},
      {"another boundary", "multipart/related;type=\"application/rlmi+xml\";boundary=\"other\"", {}},
      {"mixed", "multipart/mixed;type=\"application/rlmi+xml\";boundary=\"TfZxoxgAvLqgj4wRWPDL\"", {}},
      {"the notification",
       type,
       {"presence sip:bob@vancouver.example.com", "presence sip:dave@vancouver.example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hand(presence, "acc", c.type.c_str(), body);
    EXPECT_EQ(trace.take(), c.trace);
  }
  EXPECT_EQ(presence.findEntity("sip:dave@vancouver.example.com")->presence->tuples[0]->status.basic, "closed");
}

// Malformed bodies from any watched party change nothing.
TEST_F(PresenceIntake, MalformedDocumentsAreDropped) {
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"sip:a@x\"/>"));
  trace.take();
  // Past the XML reader's 256 levels.
  std::string deep = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">";
  for (int i = 0; i < 300; ++i) deep += "<list name=\"n\">";
  for (int i = 0; i < 300; ++i) deep += "</list>";
  deep += "</resource-lists>";
  const struct {
    const char* type;
    std::string body;
  } cases[] = {
      {kLists, "<resource-lists><entry uri=\"b\"/>"},
      {kLists, "not xml"},
      {kPidf, "<presence entity=\"sip:a@x\"/>"},
      {kPidf, "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"t\"/></presence>"},
      {kPidf, ""},
      {kWatcherInfo, ""},
      {kRules, "<ruleset><rule id=\"x\"/></ruleset>"},
      {"text/plain", listsDocument("")},
      {"text/resource-lists+xml", listsDocument("")},
      {kLists, std::string(300, '<')},
      {kLists, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    hand(presence, "acc", c.type, c.body);
    EXPECT_EQ(trace.take(), Lines{});
    EXPECT_EQ(storedLists(presence, "acc"), "resource-lists acc(entry sip:a@x)");
  }
  // Entity declarations are skipped, never expanded.
  hand(presence, "ent", kLists,
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
           listsDocument("<entry uri=\"&b;\"/>"));
  EXPECT_EQ(storedLists(presence, "ent"), "resource-lists ent(entry &b;)");
}

// A document handed in from inside a callback runs after the current one,
// from the loop, rather than inside the merge that called out.
TEST_F(PresenceIntake, DocumentFromACallbackIsDeferred) {
  presence.processDocument("acc", PresenceTesting::contentType(kLists), orv::string_const_ref());
  Trace nested(presence);
  nested.observer.listEntryCreated = [&](const Presence::ListEntry::Path& path) {
    trace.lines.push_back("handing in for " + orv::testing_support::std_text(path.toString()));
    if (path.size() == 2) hand(presence, "acc", kPidf, pidfDocument("sip:a@x"));
  };
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"sip:a@x\"/>"));
  EXPECT_EQ(trace.take(), (Lines{"handing in for acc", "created acc", "handing in for acc/sip:a@x",
                                 "created acc/sip:a@x", "added acc sip:a@x"}));
  clock.run_for(0);
  EXPECT_EQ(trace.take(), Lines{"presence sip:a@x"});
}

TEST_F(PresenceIntake, LimitsCutAndLogOncePerDocument) {
  orv::testing_support::incident_log log(orv::incident::warning_severity);
  const auto cutsLogged = [&](const char* text) {
    log.deliver();
    const size_t count = log.with_message(text).size();
    log.entries.clear();
    return count;
  };

  // Unwatched documents: the oldest goes first.
  for (int i = 0; i <= PresenceLimits::kUnwatchedDocuments; ++i) {
    hand(presence, "acc", kPidf, pidfDocument("sip:u" + std::to_string(i) + "@x"));
  }
  EXPECT_EQ(cutsLogged("unwatched"), 1u);
  hand(presence, "acc", kLists, listsDocument("<entry uri=\"sip:u0@x\"/><entry uri=\"sip:u1@x\"/>"));
  EXPECT_EQ(trace.take(), (Lines{"created acc", "created acc/sip:u1@x", "presence sip:u1@x", "added acc sip:u1@x",
                                 "created acc/sip:u0@x", "added acc sip:u0@x"}));

  // Lists and entries of one account.
  std::string many;
  for (int i = 0; i <= PresenceLimits::kListEntriesPerAccount; ++i) {
    many += "<entry uri=\"sip:e" + std::to_string(i) + "@x\"/>";
  }
  hand(presence, "big", kLists, listsDocument("<list name=\"L\">" + many + "</list><entry uri=\"sip:late@x\"/>"));
  EXPECT_EQ(cutsLogged("too many lists and entries"), 1u);
  EXPECT_NE(presence.findEntity("sip:e9998@x"), nullptr);
  EXPECT_EQ(presence.findEntity("sip:e9999@x"), nullptr);
  EXPECT_EQ(presence.findEntity("sip:late@x"), nullptr);
  trace.take();

  // Watchers of one list.
  std::string watchers;
  for (int i = 0; i <= PresenceLimits::kWatchersPerList; ++i) {
    watchers += watcher("w" + std::to_string(i), "active", "sip:w@x");
  }
  hand(presence, "acc", kWatcherInfo, watcherInfoDocument("1", "full", watcherList(watchers)));
  EXPECT_EQ(cutsLogged("watchers over the limit"), 1u);
  EXPECT_EQ(presence.getRules("acc").watcherLists.at_index(0).value->watchers.size(),
            PresenceLimits::kWatchersPerList);

  // Multipart nesting and parts.
  std::string body = pidfDocument("sip:u1@x", "closed");
  std::string type = kPidf;
  for (orv::u32 depth = 0; depth <= PresenceLimits::kMultipartNesting; ++depth) {
    const std::string boundary = "b" + std::to_string(depth);
    body = "--" + boundary + "\r\nContent-Type: " + type + "\r\n\r\n" + body + "\r\n--" + boundary + "--";
    type = "multipart/related;type=\"application/rlmi+xml\";boundary=" + boundary;
  }
  hand(presence, "acc", type.c_str(), body);
  EXPECT_EQ(cutsLogged("nested too deep"), 1u);
  EXPECT_EQ(trace.take(), Lines{});
  std::string parts;
  for (int i = 0; i <= PresenceLimits::kMultipartParts; ++i) {
    parts += "--p\r\nContent-Type: " + std::string(kPidf) + "\r\n\r\n" +
             pidfDocument(i == PresenceLimits::kMultipartParts ? "sip:u0@x" : "sip:u1@x") + "\r\n";
  }
  hand(presence, "acc", "multipart/related;type=\"application/rlmi+xml\";boundary=p", parts + "--p--");
  EXPECT_EQ(cutsLogged("too many parts"), 1u);
  EXPECT_EQ(trace.take(), Lines(PresenceLimits::kMultipartParts, "presence sip:u1@x"));
}

}  // namespace
