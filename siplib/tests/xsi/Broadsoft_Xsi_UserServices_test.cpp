#include "Broadsoft_Xsi_UserServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_AccountServices.h"
#include "Broadsoft_Xsi_TestFake.h"

namespace Broadsoft::Xsi {
namespace {

using Testing::kPatienceMs;
using Testing::XsiFake;
using orv::testing_support::std_text;

// A uri maps to the first known service whose path ends it, ASCII case
// ignored; "/services/Executive" is not a suffix of ".../ExecutiveAssistant".
TEST(XsiKnownUserService, MapsUrisBySuffix) {
  struct Case {
    const char* uri;
    bool known;
    KnownUserService value;
  };
  const Case cases[] = {
      {"/com.broadsoft.xsi-actions/v2.0/user/a/services/ExecutiveAssistant", true,
       KnownUserService::ExecutiveAssistant},
      {"/v2.0/user/a/services/Executive", true, KnownUserService::Executive},
      {"/v2.0/user/a/services/SpeedDial8", true, KnownUserService::SpeedDial8},
      {"/v2.0/user/a/services/SpeedDial100", true, KnownUserService::SpeedDial100},
      {"/V2.0/USER/A/SERVICES/DONOTDISTURB", true, KnownUserService::DoNotDisturb},
      {"/services/BroadworksMobility", true, KnownUserService::BroadworksMobility},
      {"services/AccountCodes", false, KnownUserService::Unspecified},
      {"/services/Unspecified", false, KnownUserService::Unspecified},
      {"/services/DoNotDisturbX", false, KnownUserService::Unspecified},
      {"", false, KnownUserService::Unspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    KnownUserService found = KnownUserService::Unspecified;
    EXPECT_EQ(parseKnownUserService(c.uri, found), c.known);
    EXPECT_EQ(found, c.value);
  }
  EXPECT_EQ(std_text(knownUserServicePath(KnownUserService::Unspecified)), "/services/Unspecified");
  EXPECT_EQ(std_text(knownUserServicePath(KnownUserService::VoicePortal)), "/services/VoicePortal");
  EXPECT_EQ(std_text(knownUserServicePath(static_cast<KnownUserService>(72))), "/services/Unspecified");
  for (orv::u32 value = 1; value < kKnownUserServiceCount; ++value) {
    KnownUserService back = KnownUserService::Unspecified;
    const auto service = static_cast<KnownUserService>(value);
    EXPECT_TRUE(parseKnownUserService(knownUserServicePath(service), back));
    EXPECT_EQ(back, service) << value;
  }
}

std::string servicesDocument(const std::vector<std::pair<std::string, std::string>>& listed) {
  std::string text = "<?xml version=\"1.0\"?>\n<Services xmlns=\"http://schema.broadsoft.com/xsi\">";
  for (const auto& [name, uri] : listed) {
    text += "<service>";
    if (!name.empty()) text += "<name>" + name + "</name>";
    if (!uri.empty()) text += "<uri>" + uri + "</uri>";
    text += "</service>";
  }
  return text + "</Services>";
}

class XsiUserServices : public Testing::XsiTest {
 protected:
  // Refreshes and waits for the answer; counts the owner's notifications.
  UserServices::State refreshed(UserServices& services, int& notifications) {
    arm(services, notifications);
    services.refresh();
    EXPECT_TRUE(orv::message_loop::run_until(
        [&services] { return services.state() != UserServices::Refreshing; }, kPatienceMs));
    orv::message_loop::pump_for(20);
    return services.state();
  }
  void arm(UserServices& services, int& notifications) {
    services.notifier().set_pending(orv::make_fun_message(ORV_HERE, [this, &services, &notifications] {
      ++notifications;
      arm(services, notifications);
    }));
  }
  std::vector<std::string> uris(const UserServices& services) {
    std::vector<std::string> out;
    for (const auto& service : services.services()) out.push_back(std_text(service.uri.ref()));
    return out;
  }
};

// The list is sorted by uri with ASCII case ignored, keeps the first of two
// uris that differ only in case, skips services without a uri, and maps the
// known ones once each; any 2xx status carrying the document is taken.
TEST_F(XsiUserServices, ReadsTheListSortedWithoutCaseDuplicates) {
  XsiFake fake(m_folder, {"--status", pathOf("/services") + "=202"});
  ASSERT_NE(fake.port(), 0);
  const std::string base = "/com.broadsoft.xsi-actions/v2.0/user/a";
  fake.serve(pathOf("/services"),
             servicesDocument({{"Do Not Disturb", base + "/services/DoNotDisturb"},
                               {"Assistant", base + "/services/ExecutiveAssistant"},
                               {"Twice", base + "/services/donotdisturb"},
                               {"No uri", ""},
                               {"", base + "/services/CallWaiting"},
                               {"Unknown", base + "/services/SomethingNew"}}));
  AccountServices account(m_comm, xsiSettings(fake.url()), "");
  UserServices& services = account.userServices();
  int notifications = 0;
  ASSERT_EQ(refreshed(services, notifications), UserServices::Ready);
  EXPECT_EQ(notifications, 2);  // refreshing, ready
  EXPECT_EQ(uris(services), (std::vector<std::string>{base + "/services/CallWaiting",
                                                       base + "/services/DoNotDisturb",
                                                       base + "/services/ExecutiveAssistant",
                                                       base + "/services/SomethingNew"}));
  EXPECT_EQ(std_text(services.services()[1].name.ref()), "Do Not Disturb");
  EXPECT_EQ(std_text(services.services()[0].name.ref()), "");
  const orv::array_set<KnownUserService> expected = {KnownUserService::CallWaiting, KnownUserService::DoNotDisturb,
                                                     KnownUserService::ExecutiveAssistant};
  EXPECT_TRUE(services.knownServices() == expected);
}

// Answers that do not count leave the state Failed and the old list in
// place, and a failed object sends nothing more.
TEST_F(XsiUserServices, FailuresKeepTheOldListAndStopRefreshing) {
  struct Case {
    const char* name;
    const char* document;  // the second answer's document; nullptr: none (404)
    const char* status;    // a status the fake serves the document with
  };
  const Case cases[] = {
      {"empty body", "", nullptr},
      {"not XML", "this is not <xml", nullptr},
      {"another root", "<ErrorInfo><summary>x</summary></ErrorInfo>", nullptr},
      {"not found", nullptr, nullptr},
      {"server error", "<Services/>", "500"},
  };
  const std::string good = servicesDocument({{"DND", "/x/services/DoNotDisturb"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options;
    if (c.status != nullptr) options = {"--status", pathOf("/services") + "=" + c.status};
    XsiFake fake(m_folder, options);
    ASSERT_NE(fake.port(), 0);
    fake.serve(pathOf("/services"), good);
    AccountServices account(m_comm, xsiSettings(fake.url()), "");
    UserServices& services = account.userServices();
    int notifications = 0;
    if (c.status == nullptr) {
      // A good answer first, then the bad one.
      ASSERT_EQ(refreshed(services, notifications), UserServices::Ready);
      if (c.document == nullptr) {
        std::filesystem::remove(fake.documentFile(pathOf("/services")));
      } else {
        fake.serve(pathOf("/services"), c.document);
      }
    }
    const std::vector<std::string> before = uris(services);
    EXPECT_EQ(refreshed(services, notifications), UserServices::Failed);
    EXPECT_EQ(uris(services), before);

    const size_t sent = fake.requests().size();
    services.refresh();
    orv::message_loop::pump_for(100);
    EXPECT_EQ(services.state(), UserServices::Failed);
    EXPECT_EQ(fake.requests().size(), sent);
  }
}

}  // namespace
}  // namespace Broadsoft::Xsi
