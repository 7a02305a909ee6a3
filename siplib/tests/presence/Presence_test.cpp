#include "Presence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PresenceTrace.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace {

using PresenceTesting::hand;
using PresenceTesting::Trace;
using Lines = std::vector<std::string>;

class PresenceModel : public ::testing::Test {
 protected:
  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
};

TEST_F(PresenceModel, AttachMovesAndDestructionDetachesHeadFirst) {
  auto first = std::make_unique<Presence>("norvatel");
  Presence second("norvatel");
  std::vector<std::string> calls;
  Presence::Observer observers[3];
  const struct {
    std::vector<std::string>& calls;
    Presence::Observer* observers;
    std::unique_ptr<Presence>& first;
    Presence& second;
  } seen{calls, observers, first, second};
  for (int i = 0; i < 3; ++i) {
    observers[i].presenceChanged = [&seen, i] {
      const Presence* at = seen.observers[i].presence;
      seen.calls.push_back(std::to_string(i) + (at == nullptr ? " none" : at == &seen.second ? " second" : " first"));
    };
    observers[i].attach(first.get());
  }
  // Moving an attached observer unlinks it from the old list.
  observers[1].attach(&second);
  observers[1].attach(first.get());
  EXPECT_EQ(calls, (Lines{"0 first", "1 first", "2 first", "1 second", "1 first"}));
  EXPECT_TRUE(first->invariantsHold());
  EXPECT_TRUE(second.invariantsHold());
  calls.clear();
  first.reset();
  EXPECT_EQ(calls, (Lines{"1 none", "2 none", "0 none"}));
}

// An observer that detaches or deletes itself and the next one inside a
// callback must not leave the walk on freed memory (ASan checks).
TEST_F(PresenceModel, ObserversLeavingInsideACallback) {
  Presence presence("norvatel");
  std::vector<std::string> calls;
  auto last = std::make_unique<Presence::Observer>();
  auto middle = std::make_unique<Presence::Observer>();
  auto head = std::make_unique<Presence::Observer>();
  Trace survivor(presence);
  last->attach(&presence);
  middle->attach(&presence);
  head->attach(&presence);
  head->listEntryCreated = [&](const Presence::ListEntry::Path&) {
    calls.push_back("head");
    middle.reset();
    head.reset();
  };
  middle->listEntryCreated = [&](const Presence::ListEntry::Path&) { calls.push_back("middle"); };
  last->listEntryCreated = [&](const Presence::ListEntry::Path&) {
    calls.push_back("last");
    last->attach(nullptr);
  };
  hand(presence, "acc", "application/resource-lists+xml",
       "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><entry uri=\"a\"/></resource-lists>");
  EXPECT_EQ(calls, (Lines{"head", "last"}));
  EXPECT_EQ(survivor.take(), (Lines{"created acc", "created acc/a", "added acc a"}));
  EXPECT_EQ(last->presence, nullptr);
  EXPECT_TRUE(presence.invariantsHold());
}

TEST_F(PresenceModel, OwnStatusNotifiesOncePerBurstFromTheLoop) {
  Presence presence("norvatel");
  presence.setClock([] { return orv::i32{1700000000}; });
  Trace a(presence);
  Trace b(presence);
  presence.setMyStatus("sip", 0, "sip:me@x");
  presence.setMyStatus("xmpp", 1, "xmpp:me@x/r");
  presence.setMyStatus("sip", 2, "sip:me@y");
  EXPECT_TRUE(a.lines.empty());
  clock.run_for(0);
  EXPECT_EQ(a.take(), Lines{"my"});
  EXPECT_EQ(b.take(), Lines{"my"});
  presence.setMyStatus("sip", 1, "");
  clock.run_for(0);
  EXPECT_EQ(a.take(), Lines{"my"});

  const orv::pidf::presence& mine = presence.getMyPresence();
  ASSERT_EQ(mine.tuples.size(), 2);
  ASSERT_EQ(mine.persons.size(), 1);
  EXPECT_EQ(mine.persons[0]->id, "norvatel");
  EXPECT_EQ(mine.tuples[0]->status.basic, "closed");
  EXPECT_EQ(mine.tuples[0]->contact, "");
  EXPECT_EQ(mine.tuples[0]->timestamp, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(presence.getMyBasicStatus("sip"), 1u);
  EXPECT_EQ(presence.getMyBasicStatus("SIP"), 1u);
  EXPECT_EQ(presence.getMyBasicStatus("unknown"), 1u);
  presence.setMyStatus("xmpp", 0, "xmpp:me@x/r");
  presence.setMyStatus("xmpp", 7, "xmpp:me@x/s");
  EXPECT_EQ(presence.getMyBasicStatus("xmpp"), 0u);
  EXPECT_EQ(mine.tuples[1]->contact, "xmpp:me@x/s");

  orv::array<orv::u32> activities;
  activities.push_back(99);
  presence.getMyActivities(activities);
  EXPECT_TRUE(activities.empty());
  orv::string note("left over");
  presence.getMyNote(note);
  EXPECT_EQ(note, "");
}

TEST_F(PresenceModel, PendingNotificationDiesWithThePresence) {
  Trace trace;
  {
    Presence presence("norvatel");
    trace.observer.attach(&presence);
    presence.setMyStatus("sip", 0, "sip:me@x");
  }
  clock.run_for(0);
  EXPECT_EQ(trace.take(), (Lines{"attached", "detached"}));
}

TEST_F(PresenceModel, StoreQueries) {
  Presence presence("norvatel");
  hand(presence, "acc", "application/resource-lists+xml",
       "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"Top\" uri=\"sip:top@rls\">"
       "<list name=\"Inner\" uri=\"sip:inner@rls\"><entry uri=\"sip:a@x\"/></list></list>"
       "<list name=\"Plain\"><entry uri=\"sip:b@x\"><display-name>Bee</display-name></entry></list>"
       "</resource-lists>");
  struct Case {
    Presence::ListEntry::Path path;
    bool found;
    const char* id;
    const char* displayName;
    orv::u32 type;
    const char* watchUri;
  };
  const Case cases[] = {
      {{}, false, "", "", 0, ""},
      {{"ACC"}, true, "acc", "acc", Presence::ListEntry::List, ""},
      {{"acc", "top"}, true, "Top", "Top", Presence::ListEntry::List, "sip:top@rls"},
      {{"acc", "Top", "Inner", "sip:a@x"}, true, "sip:a@x", "sip:a@x", Presence::ListEntry::Entry, "sip:top@rls"},
      {{"acc", "Plain", "SIP:B@X"}, true, "sip:b@x", "Bee", Presence::ListEntry::Entry, "sip:b@x"},
      {{"acc", "Plain", "sip:b@x", "more"}, false, "", "", 0, "sip:b@x"},
      {{"acc", "Missing"}, false, "", "", 0, ""},
      {{"other"}, false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orv::testing_support::std_text(c.path.toString()));
    Presence::ListEntry entry;
    ASSERT_EQ(presence.getListEntry(c.path, entry), c.found);
    if (c.found) {
      EXPECT_EQ(entry.id, c.id);
      EXPECT_EQ(entry.displayName, c.displayName);
      EXPECT_EQ(entry.type, c.type);
    }
    EXPECT_EQ(presence.watchUriOf(c.path), c.watchUri);
  }
  const Presence::NodeRef root = presence.findListEntryNode({});
  ASSERT_NE(root.node, nullptr);
  EXPECT_EQ(root.parent, nullptr);
  const Presence::NodeRef plain = presence.findListEntryNode({"acc", "plain"});
  ASSERT_NE(plain.parent, nullptr);
  EXPECT_EQ(plain.index, 1);
  EXPECT_EQ(presence.findListEntryNode({"acc", "nothing"}).node, nullptr);
}

TEST_F(PresenceModel, PermissionsAndRules) {
  Presence presence("norvatel");
  EXPECT_FALSE(presence.isAuthorizationEnabled());
  presence.setAuthorizationEnabled(true);
  EXPECT_TRUE(presence.isAuthorizationEnabled());

  const Presence::Permission none = presence.getPermission("acc", "sip:w@x");
  EXPECT_EQ(none.subHandling, Presence::PoliteBlock);
  EXPECT_FALSE(none.provideActivities || none.provideDeviceId || none.provideMood || none.provideStatusIcon ||
               none.provideNote);
  // A query creates nothing.
  EXPECT_EQ(&presence.getRules("acc"), &presence.getRules("other"));

  Presence::Rules& rules = presence.getOrCreateRules("acc");
  EXPECT_EQ(&presence.getRules("ACC"), &rules);
  Presence::Authorization& w = rules.getOrCreateAuthorization("sip:w@x");
  EXPECT_EQ(w.displayName, "sip:w@x");
  EXPECT_EQ(w.state, Presence::Undecided);
  EXPECT_EQ(&rules.getOrCreateAuthorization("SIP:W@X"), &w);
  EXPECT_EQ(presence.getPermission("acc", "sip:w@x").subHandling, Presence::PoliteBlock);
  w.state = Presence::Allowed;
  const Presence::Permission all = presence.getPermission("acc", "sip:W@x");
  EXPECT_EQ(all.subHandling, Presence::Allow);
  EXPECT_TRUE(all.provideActivities && all.provideDeviceId && all.provideMood && all.provideStatusIcon &&
              all.provideNote);
}

}  // namespace
