// Sip::Settings: the printed form (golden defaults, value forms, masking,
// order lists, route sets), the identity-header list's capacity, copies,
// comparison and swap.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Sip_Settings.h"
#include "Sip_TestText.h"
#include "orv_check.h"
#include "orv_exception.h"
#include "orv_net_tls_options.h"

namespace Sip::Testing {
namespace {

std::string printedSettings(const Settings& settings) {
  orv::xml::tree element(orv::stable_string("Sip"));
  return xmlText(toLoggingXml(settings, element));
}

// The attribute of the element at a "/"-separated path below the root.
std::string printedAt(const orv::xml::tree& root, const std::string& path, const char* attribute) {
  const orv::xml::tree* node = &root;
  std::size_t from = 0;
  while (from < path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::string step = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    node = &node->child(orv::testing_support::view_of(step));
    from = slash == std::string::npos ? path.size() : slash + 1;
  }
  return text(node->attributes.get(attribute).ref());
}

constexpr const char* kDefaultSettings = R"xml(<Sip
  AccountId=""
  UserName=""
  Domain=""
  ProxyUserName=""
  ProxyPassword="Empty">
    <RouteSet/>
    <Optional
      InteropVariant="Standard"
      DomainPort=""
      UserDisplayName=""
      InviteUserName=""
      RemotePartyId=""
      AssertedIdentity=""
      PreferredIdentity=""
      RequiredRemoteUserAgent=""
      RequiredRemoteServer=""
      PreferredRegistrationExpires="300"
      PreferredSubscriptionExpires="300"
      RegistrationRefreshFactorInPercents="100"
      UseRegisterResponseContact="No"
      UseGlobalContact="No"
      SendAuthenticationPreemptively="No"
      UseStaleViaWhenUnregisteringStaleContact="No"
      UseContactHostPortInVia="No"
      EnableSdesOverUnencryptedChannel="No"
      EnableToHeaderMismatch="Yes"
      EnableEarlySessionForIncomingCalls="No"
      EnableEarlySessionUpdates="No"
      EnableIncorrectLegacy2xxAckBehavior="No"
      EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall="Yes"
      EnableDnsNaptrForInterdomainCalls="No"
      EnableBroadsoftRemoteControl="No"
      EnableChangingRemoteContactViaUpdateRequest="Yes"
      WaitForRegistrationBeforeOtherRequests="No"
      WaitForTransferConfirmation="Yes"
      HonorAllowHeader="No">
        <Capabilities/>
        <AdditionalResponseCodes CalledPartyBusy="" Unauthorized=""/>
        <Cisco
          EnableFeatureHold="No"
          EnableSessionPersistency="No"
          PauseBetweenActiveServerSelectionCyclesInMilliseconds="15000"
          PauseBetweenStandbyServerSelectionCyclesInMilliseconds="30000"
          PauseBetweenStandbyServerVerificationCyclesInMilliseconds="60000"
          PauseBetweenFallbackServerSelectionCyclesInMilliseconds="30000">
            <RedundantRouteSets/>
        </Cisco>
        <IpMultimediaSubsystem>
          <ShortMessageService
            ServiceCentreUri=""
            ServiceCentreNumber=""
            NationalLanguageIdentifier="Unspecified"
            RequestStatusReport="Yes"/>
        </IpMultimediaSubsystem>
        <TransportLayer
          UserAgent=""
          LocalAddress="(unspecified)"
          EnableUdpMessagesFromUnknownAddresses="No"
          EnableDnsAaaa="Yes">
            <MessageFormat>
              <IsUserUnreservedOverride Hash="Yes"/>
            </MessageFormat>
            <Stun
              ServerAddress="(unspecified)"
              IgnoreSymmetricNat="No"/>
        </TransportLayer>
        <PreferredContact Host="" Port=""/>
        <RegistrationState Rinstance="" CallId="" SeqNo="1">
          <RegisteredContacts/>
        </RegistrationState>
        <RemoteContactForIncomingCall
          Order="P-Asserted-Identity, From, Remote-Party-ID, P-Preferred-Identity"/>
        <RemoteContactForOutgoingCall
          Order="P-Asserted-Identity, To, Remote-Party-ID, P-Preferred-Identity"/>
        <Presence Mode="None"/>
        <DigestAuthentication
          Variant="Standard"
          MaxNonceChangeCountWithoutStaleFlag="0"/>
        <Allow Message="No"/>
    </Optional>
</Sip>
)xml";

TEST(SipSettings, DefaultsPrintUnderTheirNamesInTheirOrder) {
  EXPECT_EQ(printedSettings(Settings()), kDefaultSettings);
}

TEST(SipSettings, ValuesPrintInTheirForms) {
  Settings settings;
  settings.ProxyPassword = "x";
  settings.Optional.InteropVariant = static_cast<InteropVariant>(7);
  settings.Optional.Presence.Mode = static_cast<PresenceMode>(2);
  settings.Optional.DigestAuthentication.Variant = DigestVariant::MagicJack;
  settings.Optional.DigestAuthentication.MaxNonceChangeCountWithoutStaleFlag = -3;
  settings.Optional.AdditionalResponseCodes.CalledPartyBusy.push_back(orv::stable_string("486"));
  settings.Optional.AdditionalResponseCodes.CalledPartyBusy.push_back(orv::stable_string("600"));
  settings.Optional.RemoteContactForOutgoingCall.Order = IdentityHeaderList();
  settings.Optional.RemoteContactForOutgoingCall.Order.add(IdentityHeader::To);
  settings.Optional.RemoteContactForOutgoingCall.Order.add(static_cast<IdentityHeader>(9));
  settings.Optional.IpMultimediaSubsystem.ShortMessageService.NationalLanguageIdentifier = 1;
  settings.Optional.Cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds = 45000;
  settings.Optional.RegistrationRefreshFactorInPercents = 90;
  settings.Optional.TransportLayer.local_address = orv::network::address::parse("192.0.2.9:5070", 0);
  ASSERT_TRUE(settings.Optional.Capabilities.add("sip.instance", "<urn:uuid:1>"));
  ASSERT_TRUE(settings.Optional.Capabilities.add("g.3gpp.smsip", "TRUE"));

  orv::xml::tree printed(orv::stable_string("ua"));
  toLoggingXml(settings, printed);
  struct Case {
    const char* path;
    const char* attribute;
    const char* expected;
  };
  const Case cases[] = {
      {"", "ProxyPassword", "Not Empty"},
      {"Optional", "InteropVariant", "!!!"},
      {"Optional", "RegistrationRefreshFactorInPercents", "90"},
      {"Optional/Presence", "Mode", "P2P"},
      {"Optional/DigestAuthentication", "Variant", "MagicJack"},
      {"Optional/DigestAuthentication", "MaxNonceChangeCountWithoutStaleFlag", "-3"},
      {"Optional/AdditionalResponseCodes", "CalledPartyBusy", "486,600"},
      {"Optional/AdditionalResponseCodes", "Unauthorized", ""},
      {"Optional/RemoteContactForOutgoingCall", "Order", "To, !!!"},
      {"Optional/IpMultimediaSubsystem/ShortMessageService", "NationalLanguageIdentifier", "Turkish"},
      {"Optional/Cisco", "PauseBetweenFallbackServerSelectionCyclesInMilliseconds", "45000"},
      {"Optional/TransportLayer", "LocalAddress", "192.0.2.9:5070"},
      // Feature tags as the Contact writer names them, values unquoted; a
      // tag of the single value TRUE has no value.
      {"Optional/Capabilities", "+sip.instance", "<urn:uuid:1>"},
      {"Optional/Capabilities", "+g.3gpp.smsip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.attribute);
    EXPECT_EQ(printedAt(printed, c.path, c.attribute), c.expected);
  }
  EXPECT_EQ(printed.child("Optional").child("Capabilities").attributes.size(), 2);
  // The password itself is nowhere in the text.
  settings.ProxyPassword = "s3cret-password";
  EXPECT_EQ(printedSettings(settings).find("s3cret"), std::string::npos);
}

TEST(SipSettings, RouteSetsContactsAndTlsPrintAsCopies) {
  Settings settings;
  settings.RouteSet = routeSet(R"(<Route role="outbound-proxy"><Uri host="192.0.2.7" port="5061"/></Route>)");
  settings.Optional.Cisco.RedundantRouteSets.push_back(routeSet(R"(<Route><Uri host="a.example"/></Route>)"));
  settings.Optional.Cisco.RedundantRouteSets.push_back(
      routeSet(R"(<Route><Uri host="b.example"/></Route><Route><Uri host="c.example"/></Route>)"));
  settings.Optional.RegistrationState.RegisteredContacts.children.push_back(
      xmlTree(R"(<Contact><Uri host="192.0.2.1"/></Contact>)"));
  auto tls = orv::make_shared<orv::network::tls_options>();
  tls->min_version = orv::network::tls_version{3, 3};
  settings.Optional.TransportLayer.tls_context = orv::shared_ptr<const orv::network::tls_options>(tls);

  orv::xml::tree printed(orv::stable_string("Sip"));
  toLoggingXml(settings, printed);
  EXPECT_EQ(xmlText(printed.child("RouteSet")),
            "<RouteSet>\n  <Route role=\"outbound-proxy\">\n    <Uri host=\"192.0.2.7\" port=\"5061\"/>\n  "
            "</Route>\n</RouteSet>\n");
  const orv::xml::tree& redundant = printed.child("Optional").child("Cisco").child("RedundantRouteSets");
  ASSERT_EQ(redundant.children.size(), 2);
  EXPECT_EQ(redundant.children[0]->children.size(), 1);
  EXPECT_EQ(redundant.children[1]->children.size(), 2);
  EXPECT_EQ(printed.child("Optional").child("RegistrationState").child("RegisteredContacts").children.size(), 1);
  const orv::xml::tree& tlsElement = printed.child("Optional").child("TransportLayer").child("Tls");
  EXPECT_FALSE(tlsElement.attributes.empty());
  EXPECT_EQ(text(tlsElement.attributes.get("MinVersion").ref()), "1.2");

  // Printing again into the same element rewrites the values in place.
  settings.UserName = "bob";
  toLoggingXml(settings, printed);
  EXPECT_EQ(printed.child("RouteSet").children.size(), 1);
  EXPECT_EQ(text(printed.attributes.get("UserName").ref()), "bob");
  EXPECT_EQ(printed.attributes.find_index("UserName"), 1);
}

TEST(SipSettings, IdentityHeaderListsHoldFourEntries) {
  Settings settings;
  IdentityHeaderList& order = settings.Optional.RemoteContactForIncomingCall.Order;
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[1], IdentityHeader::From);
  EXPECT_THROW(order.add(IdentityHeader::None), orv::general_exception);
  EXPECT_EQ(order.size(), 4u);
}

TEST(SipSettings, CopiesCompareAndSwapEveryField) {
  Settings original;
  original.UserName = "alice";
  original.RouteSet = routeSet(R"(<Route><Uri host="192.0.2.7"/></Route>)");
  original.Optional.Cisco.RedundantRouteSets.push_back(routeSet(R"(<Route><Uri host="a.example"/></Route>)"));
  original.Optional.TransportLayer.tls_context =
      orv::shared_ptr<const orv::network::tls_options>(orv::make_shared<orv::network::tls_options>());
  const Settings copy(original);
  EXPECT_TRUE(copy == original);
  // The TLS options are shared, never copied.
  EXPECT_EQ(copy.Optional.TransportLayer.tls_context.get(), original.Optional.TransportLayer.tls_context.get());

  const std::function<void(Settings&)> changes[] = {
      [](Settings& s) { s.ProxyPassword = "p"; },
      [](Settings& s) { (*s.RouteSet[0]->children[0]).attributes["port"].value = orv::stable_string("5062"); },
      [](Settings& s) { s.Optional.EnableToHeaderMismatch = false; },
      [](Settings& s) { s.Optional.RemoteContactForIncomingCall.Order = IdentityHeaderList(); },
      [](Settings& s) { s.Optional.Cisco.RedundantRouteSets.clear(); },
      [](Settings& s) { s.Optional.TransportLayer.ipv6_enabled = false; },
      [](Settings& s) { s.Optional.TransportLayer.tls_context = {}; },
      [](Settings& s) { ASSERT_TRUE(s.Optional.Capabilities.add("sip.instance", "<urn:uuid:2>")); },
      [](Settings& s) { s.Optional.RegistrationState.RegisteredContacts.children.emplace_back(); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    Settings changed(original);
    changes[i](changed);
    EXPECT_FALSE(changed == original);
  }

  Settings left(original);
  Settings right;
  left.swap(right);
  EXPECT_TRUE(right == original);
  EXPECT_TRUE(left == Settings());
}

}  // namespace
}  // namespace Sip::Testing
