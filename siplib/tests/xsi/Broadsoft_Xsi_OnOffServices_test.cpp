#include "Broadsoft_Xsi_OnOffServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Document.h"
#include "Broadsoft_Xsi_TestFake.h"
#include "orv_xml_writer.h"

namespace Broadsoft::Xsi {
namespace {

using Manager = OnOffServicesManager;
using Testing::kPatienceMs;
using Testing::XsiFake;
using orv::testing_support::std_text;

constexpr orv::i32 kForwardingBusy = 5;
constexpr orv::i32 kForwardingNoAnswer = 6;
constexpr orv::i32 kCallWaiting = 11;
constexpr orv::i32 kDoNotDisturb = 13;
constexpr orv::i32 kIntegratedImp = 16;

orv::array<orv::u8> bytesOf(const std::string& text) {
  orv::array<orv::u8> bytes;
  bytes.append(reinterpret_cast<const orv::u8*>(text.data()), static_cast<orv::i32>(text.size()));
  return bytes;
}

// Whether two documents are the same tree: names, texts, attributes in
// order (the "xmlns" and nil attributes), children in order.
::testing::AssertionResult sameDocument(const std::string& written, const std::string& expected) {
  orv::xml::tree a;
  orv::xml::tree b;
  if (!orv::xml::parse(a, orv::testing_support::view_of(written))) return ::testing::AssertionFailure() << written;
  if (!orv::xml::parse(b, orv::testing_support::view_of(expected))) return ::testing::AssertionFailure() << expected;
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "written:\n" << written << "\nexpected:\n" << expected;
}

std::string xsi(const std::string& root, const std::string& inside) {
  return "<" + root + " xmlns=\"http://schema.broadsoft.com/xsi\">" + inside + "</" + root + ">";
}

const std::string kNil = "xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" xs:nil=\"true\"";

// A GET answer is usable only with the row's root element and an "active"
// that reads as a boolean; an ErrorInfo 4410 refuses; numbers and flags
// that do not read keep their values.
TEST(XsiOnOffDocuments, ReadsStatusAndFieldsOfEachAnswer) {
  struct Case {
    const char* name;
    orv::i32 row;
    std::string body;
    Manager::ServiceStatus status;
  };
  const Case cases[] = {
      {"active with ring splash", kDoNotDisturb, xsi("DoNotDisturb", "<active>true</active><ringSplash>TRUE</ringSplash>"),
       Manager::Active},
      {"active in capitals", kCallWaiting, xsi("CallWaiting", "<active>TRUE</active>"), Manager::Active},
      {"inactive", kCallWaiting, xsi("CallWaiting", "<active>false</active>"), Manager::Inactive},
      {"active missing", kCallWaiting, xsi("CallWaiting", ""), Manager::Failed},
      {"active not a boolean", kCallWaiting, xsi("CallWaiting", "<active>yes</active>"), Manager::Failed},
      {"another root", kCallWaiting, xsi("DoNotDisturb", "<active>true</active>"), Manager::Failed},
      {"refused 4410", kForwardingBusy, xsi("ErrorInfo", "<summary>x</summary><errorCode>4410</errorCode>"),
       Manager::Refused},
      {"other error", kForwardingBusy, xsi("ErrorInfo", "<errorCode>4411</errorCode>"), Manager::Failed},
      {"not XML", kCallWaiting, "<CallWaiting", Manager::Failed},
      {"rings with a letter", kForwardingNoAnswer,
       xsi("CallForwardingNoAnswer",
           "<active>true</active><forwardToPhoneNumber>+123</forwardToPhoneNumber><numberOfRings>7x</numberOfRings>"),
       Manager::Active},
      {"integrated IMP", kIntegratedImp, xsi("IntegratedIMPService", "<active>false</active>"), Manager::Inactive},
      {"integrated IMP by its path name", kIntegratedImp, xsi("IntegratedIMP", "<active>false</active>"),
       Manager::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager::ServiceSettings settings;
    settings.callForwardingBusyNumber = "kept";
    EXPECT_EQ(Manager::readServiceDocument(c.row, bytesOf(c.body), settings), c.status);
    EXPECT_EQ(std_text(settings.callForwardingBusyNumber.ref()), "kept");
    if (c.row == kDoNotDisturb) {
      EXPECT_TRUE(settings.doNotDisturbRingSplash);
    }
    if (c.row == kForwardingNoAnswer) {
      EXPECT_EQ(settings.callForwardingNoAnswerNumberOfRings, 5);
      EXPECT_EQ(std_text(settings.callForwardingNoAnswerNumber.ref()), "+123");
    }
  }
  // A nil number reads as an empty text.
  Manager::ServiceSettings settings;
  settings.callForwardingBusyNumber = "old";
  EXPECT_EQ(Manager::readServiceDocument(
                kForwardingBusy,
                bytesOf(xsi("CallForwardingBusy", "<active>false</active><forwardToPhoneNumber " + kNil + "/>")),
                settings),
            Manager::Inactive);
  EXPECT_TRUE(settings.callForwardingBusyNumber.empty());
}

// What a PUT carries: the row's root with "xmlns", "active", then the
// service's fields in order; an empty text as a nil element; numbers always.
TEST(XsiOnOffDocuments, WritesEachServiceDocument) {
  Manager::ServiceSettings settings;
  settings.status[kDoNotDisturb] = Manager::Active;
  settings.status[kForwardingNoAnswer] = Manager::Inactive;
  settings.callForwardingNoAnswerNumberOfRings = -3;
  settings.status[kIntegratedImp] = Manager::Active;
  settings.status[15] = Manager::Active;
  settings.faxMessagingNumber = "+49301";
  struct Case {
    orv::i32 row;
    std::string expected;
  };
  const Case cases[] = {
      {kDoNotDisturb, xsi("DoNotDisturb", "<active>true</active><ringSplash>false</ringSplash>")},
      {kForwardingNoAnswer, xsi("CallForwardingNoAnswer", "<active>false</active><forwardToPhoneNumber " + kNil +
                                                              "/><numberOfRings>-3</numberOfRings>")},
      {kIntegratedImp, xsi("IntegratedIMPService", "<active>true</active>")},
      {15, xsi("FaxMessaging", "<active>true</active><phoneNumber>+49301</phoneNumber><extension " + kNil + "/>")},
      {2, xsi("AutomaticHoldRetrieve", "<active>false</active><recallTimerSeconds>60</recallTimerSeconds>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const orv::array<orv::u8> body = documentBody(Manager::serviceDocument(c.row, settings));
    const std::string text(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
    EXPECT_TRUE(sameDocument(text, c.expected));
    EXPECT_EQ(text.find("<?xml"), std::string::npos);
  }
}

class XsiOnOff : public Testing::XsiTest {
 protected:
  // Waits until the manager is Ready again, counting notifications.
  bool awaitReady(Manager& manager) {
    return orv::message_loop::run_until([&manager] { return manager.state() == Manager::Ready; }, kPatienceMs);
  }
  void arm(Manager& manager, std::vector<Manager::State>& seen) {
    manager.notifier().set_pending(orv::make_fun_message(ORV_HERE, [this, &manager, &seen] {
      seen.push_back(manager.state());
      arm(manager, seen);
    }));
  }
  std::string servicePath(orv::i32 row) { return pathOf(std::string("/services") + Manager::entry(row).path); }
  int gets(const XsiFake& fake) {
    int count = 0;
    for (const auto& logged : fake.requests()) count += logged.method == "GET" && logged.auth == "digest";
    return count;
  }
};

// Refreshing reads every allowed service: all 22 without a filter, none
// with an empty one (Ready at once), only the filtered ones otherwise.
TEST_F(XsiOnOff, RefreshReadsTheServicesTheFilterAllows) {
  XsiFake fake(m_folder, {"--status", servicePath(kForwardingBusy) + "=400"});
  ASSERT_NE(fake.port(), 0);
  fake.serve(servicePath(kDoNotDisturb), xsi("DoNotDisturb", "<active>true</active><ringSplash>true</ringSplash>"));
  fake.serve(servicePath(kForwardingBusy), xsi("ErrorInfo", "<errorCode>4410</errorCode>"));
  fake.serve(servicePath(kCallWaiting), xsi("CallWaiting", "<active>false</active>"));

  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "");
  Manager all(shared);
  std::vector<Manager::State> seen;
  arm(all, seen);
  all.refresh();
  ASSERT_TRUE(awaitReady(all));
  EXPECT_EQ(gets(fake), 22);
  EXPECT_EQ(all.settings().status[kDoNotDisturb], Manager::Active);
  EXPECT_TRUE(all.settings().doNotDisturbRingSplash);
  EXPECT_EQ(all.settings().status[kForwardingBusy], Manager::Refused);
  EXPECT_EQ(all.settings().status[kCallWaiting], Manager::Inactive);
  EXPECT_EQ(all.settings().status[0], Manager::Failed);  // no document: 404
  orv::message_loop::pump_for(20);
  EXPECT_EQ(seen, (std::vector<Manager::State>{Manager::Refreshing, Manager::Ready}));

  Manager none(shared);
  none.setServiceFilter({});
  none.refresh();
  EXPECT_EQ(none.state(), Manager::Ready);
  EXPECT_EQ(none.previousState(), Manager::Refreshing);

  Manager some(shared);
  some.setServiceFilter({KnownUserService::DoNotDisturb, KnownUserService::CallWaiting, KnownUserService::Privacy});
  some.refresh();
  ASSERT_TRUE(awaitReady(some));
  EXPECT_EQ(gets(fake), 22 + 2);
  EXPECT_EQ(some.settings().status[kForwardingBusy], Manager::Unread);
}

// Storing writes a service only when its wanted status (active or inactive)
// or its fields differ; the record takes the wanted values, also when the
// PUT fails; in Initial nothing happens.
TEST_F(XsiOnOff, StoringWritesWhatChanged) {
  XsiFake fake(m_folder, {"--fault", servicePath(kForwardingNoAnswer) + "=500"});
  ASSERT_NE(fake.port(), 0);
  fake.serve(servicePath(kDoNotDisturb), xsi("DoNotDisturb", "<active>false</active><ringSplash>false</ringSplash>"));
  fake.serve(servicePath(kForwardingBusy),
             xsi("CallForwardingBusy", "<active>true</active><forwardToPhoneNumber>100</forwardToPhoneNumber>"));
  fake.serve(servicePath(kCallWaiting), xsi("CallWaiting", "<active>true</active>"));

  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "");
  Manager manager(shared);
  manager.setServiceSettings(Manager::ServiceSettings{});
  EXPECT_EQ(manager.state(), Manager::Initial);
  manager.setServiceFilter({KnownUserService::DoNotDisturb, KnownUserService::CallForwardingBusy,
                            KnownUserService::CallForwardingNoAnswer, KnownUserService::CallWaiting});
  manager.refresh();
  ASSERT_TRUE(awaitReady(manager));

  Manager::ServiceSettings wanted = manager.settings();
  wanted.status[kDoNotDisturb] = Manager::Active;  // status changed
  wanted.status[kForwardingBusy] = Manager::Active;
  wanted.callForwardingBusyNumber = "";  // same status, field changed
  wanted.status[kCallWaiting] = Manager::Refused;  // not a status to write
  wanted.status[kForwardingNoAnswer] = Manager::Active;  // PUT refused by the server
  wanted.callForwardingNoAnswerNumber = "+200";
  wanted.status[0] = Manager::Active;  // filtered out
  manager.setServiceSettings(wanted);
  EXPECT_EQ(manager.state(), Manager::Storing);
  ASSERT_TRUE(awaitReady(manager));

  int puts = 0;
  for (const auto& logged : fake.requests()) puts += logged.method == "PUT" && logged.auth == "digest";
  EXPECT_EQ(puts, 3);
  EXPECT_TRUE(sameDocument(orv::testing_support::file_content(fake.documentFile(servicePath(kDoNotDisturb))),
                           xsi("DoNotDisturb", "<active>true</active><ringSplash>false</ringSplash>")));
  EXPECT_TRUE(sameDocument(orv::testing_support::file_content(fake.documentFile(servicePath(kForwardingBusy))),
                           xsi("CallForwardingBusy", "<active>true</active><forwardToPhoneNumber " + kNil + "/>")));
  EXPECT_EQ(manager.settings().status[kDoNotDisturb], Manager::Active);
  EXPECT_EQ(manager.settings().status[kForwardingNoAnswer], Manager::Failed);
  EXPECT_EQ(std_text(manager.settings().callForwardingNoAnswerNumber.ref()), "+200");
  EXPECT_EQ(manager.settings().status[kCallWaiting], Manager::Active);

  // Nothing differs now: Ready at once, nothing sent.
  manager.setServiceSettings(manager.settings());
  EXPECT_EQ(manager.state(), Manager::Ready);
  EXPECT_EQ(manager.previousState(), Manager::Storing);
}

}  // namespace
}  // namespace Broadsoft::Xsi
