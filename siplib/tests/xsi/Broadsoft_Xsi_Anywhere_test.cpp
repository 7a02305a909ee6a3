#include "Broadsoft_Xsi_Anywhere.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Broadsoft_Xsi_Document.h"
#include "Broadsoft_Xsi_TestFake.h"

namespace Broadsoft::Xsi {
namespace {

using Testing::kPatienceMs;
using Testing::XsiFake;
using orv::testing_support::std_text;

orv::array<orv::u8> anywhereBytes(const std::string& text) {
  orv::array<orv::u8> bytes;
  bytes.append(reinterpret_cast<const orv::u8*>(text.data()), static_cast<orv::i32>(text.size()));
  return bytes;
}

std::string anywhereText(const orv::xml::tree& document) {
  const orv::array<orv::u8> body = documentBody(document);
  return std::string(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
}

::testing::AssertionResult sameAnywhereDocument(const std::string& written, const std::string& expected) {
  orv::xml::tree a;
  orv::xml::tree b;
  if (!orv::xml::parse(a, orv::testing_support::view_of(written)) ||
      !orv::xml::parse(b, orv::testing_support::view_of(expected)) || !(a == b)) {
    return ::testing::AssertionFailure() << "written:\n" << written << "\nexpected:\n" << expected;
  }
  return ::testing::AssertionSuccess();
}

const std::string kServiceDocument =
    "<BroadWorksAnywhere xmlns=\"http://schema.broadsoft.com/xsi\">"
    "<alertAllLocationsForClickToDialCalls>TRUE</alertAllLocationsForClickToDialCalls>"
    "<alertAllLocationsForGroupPagingCalls>maybe</alertAllLocationsForGroupPagingCalls>"
    "<locations>"
    "<location><phoneNumber>+4930</phoneNumber><description>Office</description><active>True</active>"
    "<locationUri>/v2.0/user/u/services/BroadWorksAnywhere/Location/%2B4930</locationUri></location>"
    "<location><locationUri>/v2.0/user/u/services/BroadWorksAnywhere/Location/x</locationUri>"
    "<active>true</active></location>"
    "<location><phoneNumber>555</phoneNumber><active>yes</active>"
    "<locationUri>/v2.0/user/u/services/BroadWorksAnywhere/Location/555</locationUri></location>"
    "<other><phoneNumber>1</phoneNumber><locationUri>/x</locationUri></other>"
    "</locations></BroadWorksAnywhere>";

const std::string kLocationDocument =
    "<BroadWorksAnywhereLocation xmlns=\"http://schema.broadsoft.com/xsi\">"
    "<phoneNumber>+4930</phoneNumber><description>Office</description><active>true</active>"
    "<outboundAlternateNumber xsi:nil=\"true\"/><broadworksCallControl>FALSE</broadworksCallControl>"
    "<useDiversionInhibitor>true</useDiversionInhibitor>"
    "<criteriaActivation><criteriaName>Workdays</criteriaName><active>true</active></criteriaActivation>"
    "</BroadWorksAnywhereLocation>";

// Reading: flags by the boolean rule, locations in document order without
// those missing a uri or a phone number, the criteria of a location; a
// document of the other kind is refused.
TEST(XsiAnywhereDocuments, ReadsServiceAndLocationDocuments) {
  Anywhere::ServiceSettings service;
  ASSERT_TRUE(Anywhere::readServiceSettings(anywhereBytes(kServiceDocument), service));
  EXPECT_TRUE(service.alertAllLocationsForClickToDialCalls);
  EXPECT_FALSE(service.alertAllLocationsForGroupPagingCalls);
  ASSERT_EQ(service.locations.size(), 2);
  EXPECT_EQ(std_text(service.locations[0].phoneNumber.ref()), "+4930");
  EXPECT_EQ(std_text(service.locations[0].description.ref()), "Office");
  EXPECT_TRUE(service.locations[0].active);
  EXPECT_EQ(std_text(service.locations[1].phoneNumber.ref()), "555");
  EXPECT_FALSE(service.locations[1].active);

  Anywhere::LocationSettings location;
  ASSERT_TRUE(Anywhere::readLocationSettings(anywhereBytes(kLocationDocument), location));
  EXPECT_EQ(std_text(location.description.ref()), "Office");
  EXPECT_TRUE(location.outboundAlternateNumber.empty());
  EXPECT_TRUE(location.active);
  EXPECT_FALSE(location.broadworksCallControl);
  EXPECT_TRUE(location.useDiversionInhibitor);
  EXPECT_FALSE(location.answerConfirmationRequired);
  EXPECT_EQ(std_text(location.criteriaName.ref()), "Workdays");
  EXPECT_TRUE(location.criteriaActive);

  Anywhere::ServiceSettings wrongKind;
  EXPECT_FALSE(Anywhere::readServiceSettings(anywhereBytes(kLocationDocument), wrongKind));
  Anywhere::LocationSettings notXml;
  EXPECT_FALSE(Anywhere::readLocationSettings(anywhereBytes("<BroadWorksAnywhereLocation>"), notXml));
}

// Writing: the update form carries "xmlns:xsi" and writes empty texts as
// nil elements; the create form leaves them out.
TEST(XsiAnywhereDocuments, WritesBothLocationForms) {
  Anywhere::LocationSettings settings;
  settings.phoneNumber = "+4930";
  settings.active = true;
  settings.answerConfirmationRequired = true;
  settings.locationUri = "/not/written";
  settings.criteriaName = "not written";
  const std::string flags =
      "<broadworksCallControl>false</broadworksCallControl><useDiversionInhibitor>false</useDiversionInhibitor>"
      "<answerConfirmationRequired>true</answerConfirmationRequired>";
  EXPECT_TRUE(sameAnywhereDocument(
      anywhereText(Anywhere::locationDocument(settings, true)),
      "<BroadWorksAnywhereLocation xmlns=\"http://schema.broadsoft.com/xsi\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><phoneNumber>+4930</phoneNumber>"
      "<description xsi:nil=\"true\"/><active>true</active><outboundAlternateNumber xsi:nil=\"true\"/>" +
          flags + "</BroadWorksAnywhereLocation>"));
  EXPECT_TRUE(sameAnywhereDocument(anywhereText(Anywhere::locationDocument(settings, false)),
                                   "<BroadWorksAnywhereLocation xmlns=\"http://schema.broadsoft.com/xsi\">"
                                   "<phoneNumber>+4930</phoneNumber><active>true</active>" +
                                       flags + "</BroadWorksAnywhereLocation>"));
  Anywhere::BasicServiceSettings basic;
  basic.alertAllLocationsForGroupPagingCalls = true;
  EXPECT_TRUE(sameAnywhereDocument(anywhereText(Anywhere::serviceDocument(basic)),
                                   "<BroadWorksAnywhere xmlns=\"http://schema.broadsoft.com/xsi\">"
                                   "<alertAllLocationsForClickToDialCalls>false</alertAllLocationsForClickToDialCalls>"
                                   "<alertAllLocationsForGroupPagingCalls>true</alertAllLocationsForGroupPagingCalls>"
                                   "</BroadWorksAnywhere>"));
}

TEST(XsiAnywhereDocuments, UsesOnlyPlainLocationUris) {
  struct Case {
    const char* uri;
    bool usable;
  };
  const Case cases[] = {
      {"/v2.0/user/u/services/BroadWorksAnywhere/Location/%2B4930", true},
      {"v2.0/user/u", false},
      {"", false},
      {"/a?b", false},
      {"/a#b", false},
      {"/a b", false},
      {"/a\x7f", false},
      {"/a\xc3\xa4", false},
      {"/a\r\nX-Injected: 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Anywhere::usableLocationUri(c.uri), c.usable);
  }
}

class XsiAnywhere : public Testing::XsiTest {
 protected:
  template <class Result>
  struct Outcome {
    bool called = false;
    Result result{};
  };
};

// Every operation over the stand-in server: reading, creating (201 counts),
// updating, removing (204 counts), the flags written back; a location URI
// that may not be used sends nothing and delivers null or false.
TEST_F(XsiAnywhere, ReadsCreatesUpdatesAndRemovesLocations) {
  const std::string service = pathOf("/services/BroadWorksAnywhere");
  const std::string location = "/v2.0/user/u/services/BroadWorksAnywhere/Location/%2B4930";
  const std::string removed = "/v2.0/user/u/services/BroadWorksAnywhere/Location/555";
  XsiFake fake(m_folder, {"--status", service + "/Location=201", "--status",
                          "/com.broadsoft.xsi-actions" + removed + "=204"});
  ASSERT_NE(fake.port(), 0);
  fake.serve(service, kServiceDocument);
  fake.serve("/com.broadsoft.xsi-actions" + location, kLocationDocument);
  fake.serve("/com.broadsoft.xsi-actions" + removed, kLocationDocument);
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "");
  Anywhere anywhere(shared);

  orv::auto_ptr<Anywhere::ServiceSettings> read;
  bool readCalled = false;
  orv::handle2 first = anywhere.getServiceSettings([&](orv::auto_ptr<Anywhere::ServiceSettings> settings) {
    readCalled = true;
    read = std::move(settings);
  });
  EXPECT_FALSE(readCalled);  // never inside the call
  ASSERT_TRUE(orv::message_loop::run_until([&] { return readCalled; }, kPatienceMs));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->locations.size(), 2);

  orv::auto_ptr<Anywhere::LocationSettings> detail;
  bool detailCalled = false;
  orv::handle2 second = anywhere.getLocationSettings(
      orv::array_const_ref<char>(read->locations[0].locationUri.data(), read->locations[0].locationUri.size()),
      [&](orv::auto_ptr<Anywhere::LocationSettings> settings) {
        detailCalled = true;
        detail = std::move(settings);
      });
  ASSERT_TRUE(orv::message_loop::run_until([&] { return detailCalled; }, kPatienceMs));
  ASSERT_TRUE(detail);
  EXPECT_EQ(std_text(detail->criteriaName.ref()), "Workdays");
  EXPECT_TRUE(detail->locationUri.empty());

  std::vector<std::string> order;
  std::vector<orv::handle2> writes;
  const auto record = [&order](const char* what) {
    return Anywhere::ResultCallback([&order, what](bool ok) { order.push_back(std::string(what) + (ok ? "+" : "-")); });
  };
  Anywhere::LocationSettings created;
  created.phoneNumber = "+4940";
  writes.push_back(anywhere.createLocationSettings(created, record("create")));
  detail->locationUri = orv::testing_support::view_of(location);
  detail->description = "";
  writes.push_back(anywhere.updateLocationSettings(*detail, record("update")));
  Anywhere::BasicServiceSettings flags;
  flags.alertAllLocationsForClickToDialCalls = true;
  writes.push_back(anywhere.setServiceSettings(flags, record("flags")));
  writes.push_back(anywhere.removeLocationSettings(
      orv::array_const_ref<char>(removed.data(), static_cast<orv::i32>(removed.size())), record("remove")));
  Anywhere::LocationSettings injected = *detail;
  injected.locationUri = "/x?y";
  writes.push_back(anywhere.updateLocationSettings(injected, record("refused-update")));
  writes.push_back(anywhere.removeLocationSettings(orv::array_const_ref<char>("x", 1), record("refused-remove")));
  ASSERT_TRUE(orv::message_loop::run_until([&] { return order.size() == 6; }, kPatienceMs));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"create+", "flags+", "refused-remove-", "refused-update-", "remove+",
                                              "update+"}));

  EXPECT_TRUE(sameAnywhereDocument(orv::testing_support::file_content(fake.documentFile(service + "/Location")),
                                   "<BroadWorksAnywhereLocation xmlns=\"http://schema.broadsoft.com/xsi\">"
                                   "<phoneNumber>+4940</phoneNumber><active>false</active>"
                                   "<broadworksCallControl>false</broadworksCallControl>"
                                   "<useDiversionInhibitor>false</useDiversionInhibitor>"
                                   "<answerConfirmationRequired>false</answerConfirmationRequired>"
                                   "</BroadWorksAnywhereLocation>"));
  EXPECT_FALSE(orv::testing_support::exists(fake.documentFile("/com.broadsoft.xsi-actions" + removed)));
  EXPECT_TRUE(sameAnywhereDocument(orv::testing_support::file_content(fake.documentFile("/com.broadsoft.xsi-actions" + location)),
                                   anywhereText(Anywhere::locationDocument(*detail, true))));
  for (const auto& logged : fake.requests()) EXPECT_EQ(logged.path.find("/x"), std::string::npos) << logged.path;
}

// "PUT" chooses the update form exactly: a lower-case "put" is sent as it
// is, to the create path with the create form.
TEST_F(XsiAnywhere, OnlyAnExactPutUpdates) {
  XsiFake fake(m_folder, {});
  ASSERT_NE(fake.port(), 0);
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "");
  std::string method;
  std::string path;
  std::string body;
  shared->setExchangeObserver([&](const Hidden::Action& action) {
    method = std_text(action.request.method.ref());
    path = std_text(action.request.path.ref());
    body.assign(reinterpret_cast<const char*>(action.request.body.data()),
                static_cast<size_t>(action.request.body.size()));
  });
  Anywhere anywhere(shared);
  Anywhere::LocationSettings settings;
  settings.phoneNumber = "1";
  settings.locationUri = "/v2.0/user/u/services/BroadWorksAnywhere/Location/1";
  bool called = false;
  orv::handle2 handle =
      anywhere.putOrPostLocationSettings(orv::array_const_ref<char>("put", 3), settings, [&called](bool) { called = true; });
  ASSERT_TRUE(orv::message_loop::run_until([&] { return called; }, kPatienceMs));
  EXPECT_EQ(method, "put");
  EXPECT_EQ(path, pathOf("/services/BroadWorksAnywhere/Location"));
  EXPECT_EQ(body.find("xmlns:xsi"), std::string::npos);
}

// Releasing the handle before the answer, or after the result was posted,
// means no callback.
TEST_F(XsiAnywhere, ReleasedHandlesNeverCallBack) {
  const std::string service = pathOf("/services/BroadWorksAnywhere");
  XsiFake fake(m_folder, {"--hold", service});
  ASSERT_NE(fake.port(), 0);
  fake.serve(service, kServiceDocument);
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "");
  Anywhere anywhere(shared);

  bool early = false;
  orv::handle2 withdrawn =
      anywhere.getServiceSettings([&early](orv::auto_ptr<Anywhere::ServiceSettings>) { early = true; });
  ASSERT_TRUE(orv::message_loop::run_until([&] { return fake.authenticated(service) == 1; }, kPatienceMs));
  withdrawn.release();
  fake.releaseOne();

  // The exchange's end posts the framework's completion, which posts the
  // result. A message posted from the exchange's end that posts another
  // runs that other one after the result was posted and before it runs.
  bool late = false;
  bool released = false;
  orv::handle2 posted =
      anywhere.getServiceSettings([&late](orv::auto_ptr<Anywhere::ServiceSettings>) { late = true; });
  orv::notifier poster;
  shared->setExchangeObserver([&](const Hidden::Action&) {
    poster.post(orv::make_fun_message(ORV_HERE, [&] {
      poster.post(orv::make_fun_message(ORV_HERE, [&] {
        posted.release();
        released = true;
      }));
    }));
  });
  fake.releaseOne();
  ASSERT_TRUE(orv::message_loop::run_until([&] { return released; }, kPatienceMs));
  orv::message_loop::pump_for(200);
  EXPECT_FALSE(early);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace Broadsoft::Xsi
