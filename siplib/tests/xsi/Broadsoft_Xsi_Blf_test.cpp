#include "Broadsoft_Xsi_Blf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Document.h"
#include "Broadsoft_Xsi_TestFake.h"
#include "orv_xml_writer.h"

namespace Broadsoft::Xsi {
namespace {

using Testing::kPatienceMs;
using Testing::XsiFake;
using orv::testing_support::std_text;
using orv::testing_support::view_of;

std::vector<std::string> idsOf(const orv::array<Blf::User>& users) {
  std::vector<std::string> ids;
  for (const auto& user : users) ids.push_back(std_text(user.userId.ref()));
  return ids;
}

std::vector<std::string> textsOf(const orv::array<orv::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(std_text(text.ref()));
  return out;
}

orv::xml::tree blfTree(const std::string& text) {
  orv::xml::tree document;
  EXPECT_TRUE(orv::xml::parse(document, view_of(text))) << text;
  return document;
}

std::string userDetails(const std::string& id, const std::string& more = "") {
  return "<userDetails><userId>" + id + "</userId>" + more + "</userDetails>";
}

std::string blfDocument(const std::string& users, const std::string& uri = "sip:blf@x") {
  return "<BusyLampField xmlns=\"http://schema.broadsoft.com/xsi\"><listURI>" + uri + "</listURI><monitoredUserList>" +
         users + "</monitoredUserList></BusyLampField>";
}

TEST(XsiBlfUserIds, CompareByUserPartUnlessBothHaveADomain) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"bob", "bob@a.example", 0},
      {"BOB@a.example", "bob", 0},
      {"bob@a.example", "bob@b.example", -1},
      {"Bob@A.Example", "bob@a.example", 0},
      {"bob@x@a.example", "bob@x@b.example", -1},
      {"bo", "bob", -1},
      {"\xc3\xa4", "a", -1},
      {"", "a", -1},
      {"b", "A", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Blf::compareUserIds(c.a, c.b), c.order);
    EXPECT_EQ(Blf::compareUserIds(c.b, c.a), -c.order);
  }
}

// Reading a list: ids in the user-id order, the first of two equal ids, no
// entries without an id, details with "additionalDetails" opened.
TEST(XsiBlfUserIds, ReadsUserListsInTheirOrder) {
  const orv::xml::tree list = blfTree(
      "<monitoredUserList>" + userDetails("carol@x") + userDetails("Bob@x", "<firstName>First</firstName>") +
      userDetails("bob@x", "<firstName>Second</firstName>") + "<userDetails><firstName>no id</firstName></userDetails>" +
      userDetails("") + "<other><userId>zed@x</userId></other>" +
      userDetails("alice@x", "<firstName>A</firstName><additionalDetails><extension>201</extension>"
                             "<FIRSTNAME>Again</FIRSTNAME></additionalDetails>") +
      "</monitoredUserList>");
  const orv::array<Blf::User> users = Blf::readUsers(list);
  EXPECT_EQ(idsOf(users), (std::vector<std::string>{"alice@x", "Bob@x", "carol@x"}));
  EXPECT_EQ(std_text(Blf::getUserDetail(users[1], "FirstName")), "First");
  const Blf::User& alice = users[0];
  ASSERT_EQ(alice.details.size(), 3);
  EXPECT_EQ(std_text(alice.details.pair(0).key.ref()), "userId");
  EXPECT_EQ(std_text(alice.details.pair(1).key.ref()), "firstName");
  EXPECT_EQ(std_text(alice.details.pair(1).value.ref()), "Again");
  EXPECT_EQ(std_text(alice.details.pair(2).key.ref()), "extension");
  EXPECT_EQ(Blf::findUser(users, "BOB"), 1);
  EXPECT_EQ(Blf::findUser(users, "dave@x"), 3);
  EXPECT_EQ(Blf::findUserByExtension(users, "201"), 0);
  EXPECT_EQ(Blf::findUserByExtension(users, "202"), 3);
  EXPECT_EQ(std_text(Blf::getUserDetail(users[2], "extension")), "");
}

TEST(XsiBlfUserIds, WritesTheWholeList) {
  orv::array<Blf::User> users;
  users.push_back(Blf::User{{}, "a@x"});
  users.push_back(Blf::User{{}, "b@x"});
  const std::string withUri = std_text(orv::xml::to_string(Blf::listDocument("sip:l@x", users)).ref());
  EXPECT_EQ(withUri,
            "<BusyLampField xmlns=\"http://schema.broadsoft.com/xsi\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><listURI>sip:l@x</listURI><monitoredUserList>"
            "<userDetails><userId>a@x</userId></userDetails><userDetails><userId>b@x</userId></userDetails>"
            "</monitoredUserList></BusyLampField>");
  const std::string empty = std_text(orv::xml::to_string(Blf::listDocument("", {})).ref());
  EXPECT_EQ(empty.find("listURI"), std::string::npos);
  EXPECT_NE(empty.find("<monitoredUserList/>"), std::string::npos);
}

class XsiBlf : public Testing::XsiTest {
 protected:
  // The authenticated requests to the list, as "GET" or "PUT".
  std::vector<std::string> listRequests(const XsiFake& fake) {
    std::vector<std::string> out;
    for (const auto& logged : fake.requests()) {
      if (logged.auth != "none" && logged.path == pathOf("/services/BusyLampField")) out.push_back(logged.method);
    }
    return out;
  }
  bool awaitListRequests(const XsiFake& fake, size_t count) {
    return orv::message_loop::run_until([&] { return listRequests(fake).size() >= count; }, kPatienceMs);
  }
  static orv::array<orv::string> ids(std::initializer_list<const char*> texts) {
    orv::array<orv::string> out;
    for (const char* text : texts) out.push_back(orv::string(text));
    return out;
  }
};

// Start reads the available users and the list; an addition is stored at
// the next read and read back after the store, because only the server
// knows the new user's details; with removals only, the store arms the
// refresh at once.
TEST_F(XsiBlf, EditsGoOutInOneStoreAndComeBackInARead) {
  XsiFake fake(m_folder, {});
  ASSERT_NE(fake.port(), 0);
  fake.serve(pathOf("/services/BusyLampField"),
             blfDocument(userDetails("bob@x", "<extension>20</extension>") + userDetails("carol@x")));
  fake.serve(pathOf("/services/BusyLampField/AvailableUsers"),
             "<AvailableUsers>" + userDetails("dave@x") + userDetails("bob@x") + "</AvailableUsers>");
  Settings settings = xsiSettings(fake.url());
  settings.fetchAvailableUsers = true;
  auto shared = Hidden::Shared::create(m_comm, settings, "");
  Blf blf(shared);
  int stateChanges = 0;
  blf.stateNotifier().set_pending(orv::make_fun_message(ORV_HERE, [&stateChanges] { ++stateChanges; }));

  blf.start();
  EXPECT_EQ(blf.state(), Blf::loading);
  ASSERT_TRUE(orv::message_loop::run_until([&] { return blf.state() == Blf::ready; }, kPatienceMs));
  EXPECT_EQ(idsOf(blf.availableUsers()), (std::vector<std::string>{"bob@x", "dave@x"}));
  EXPECT_EQ(idsOf(blf.monitoredUsers()), (std::vector<std::string>{"bob@x", "carol@x"}));
  EXPECT_EQ(std_text(blf.listUri().ref()), "sip:blf@x");
  EXPECT_EQ(stateChanges, 1);  // one-shot: loading posted it, nobody re-armed
  blf.start();  // not idle: nothing
  EXPECT_EQ(blf.state(), Blf::ready);

  blf.removeUsers(ids({"new@x"}));
  blf.addUsers(ids({"new@x"}));  // removal then addition: only the addition stays pending
  EXPECT_TRUE(blf.pendingRemovals().empty());
  EXPECT_EQ(textsOf(blf.pendingAdditions()), (std::vector<std::string>{"new@x"}));
  EXPECT_EQ(idsOf(blf.monitoredUsers()), (std::vector<std::string>{"bob@x", "carol@x", "new@x"}));
  ASSERT_TRUE(awaitListRequests(fake, 4));  // read, read, store, read
  orv::message_loop::pump_for(300);
  EXPECT_EQ(listRequests(fake), (std::vector<std::string>{"GET", "GET", "PUT", "GET"}));
  EXPECT_TRUE(blf.pendingAdditions().empty());
  EXPECT_NE(orv::testing_support::file_content(fake.documentFile(pathOf("/services/BusyLampField"))).find("new@x"),
            std::string::npos);

  blf.removeUsers(ids({"carol@x"}));
  ASSERT_TRUE(awaitListRequests(fake, 6));  // read, store; the refresh is then armed
  orv::message_loop::pump_for(300);
  EXPECT_EQ(listRequests(fake).size(), 6u);
  EXPECT_EQ(idsOf(blf.monitoredUsers()), (std::vector<std::string>{"bob@x", "new@x"}));
}

// A failed store ends in failed: edits change the lists and send nothing
// until reset and start.
TEST_F(XsiBlf, AFailedStoreStopsUntilResetAndStart) {
  XsiFake fake(m_folder, {"--fault", "PUT " + pathOf("/services/BusyLampField") + "=500"});
  ASSERT_NE(fake.port(), 0);
  fake.serve(pathOf("/services/BusyLampField"), blfDocument(userDetails("bob@x")));
  Settings settings = xsiSettings(fake.url());
  settings.fetchAvailableUsers = false;  // as the account's agent sets it
  auto shared = Hidden::Shared::create(m_comm, settings, "");
  Blf blf(shared);
  blf.start();
  ASSERT_TRUE(orv::message_loop::run_until([&] { return blf.state() == Blf::ready; }, kPatienceMs));
  blf.addUsers(ids({"eve@x"}));
  ASSERT_TRUE(orv::message_loop::run_until([&] { return blf.state() == Blf::failed; }, kPatienceMs));
  EXPECT_EQ(listRequests(fake), (std::vector<std::string>{"GET", "GET", "PUT"}));

  blf.addUsers(ids({"frank@x"}));
  orv::message_loop::pump_for(300);
  EXPECT_EQ(idsOf(blf.monitoredUsers()), (std::vector<std::string>{"bob@x", "eve@x", "frank@x"}));
  EXPECT_EQ(listRequests(fake).size(), 3u);

  blf.reset();
  EXPECT_EQ(blf.state(), Blf::idle);
  EXPECT_TRUE(blf.monitoredUsers().empty());
  EXPECT_TRUE(blf.pendingAdditions().empty());
  EXPECT_TRUE(blf.listUri().empty());
  blf.start();
  ASSERT_TRUE(orv::message_loop::run_until([&] { return blf.state() == Blf::ready; }, kPatienceMs));
  EXPECT_EQ(idsOf(blf.monitoredUsers()), (std::vector<std::string>{"bob@x"}));
}

}  // namespace
}  // namespace Broadsoft::Xsi
