// Sip_Settings.cpp: defaults, copies, comparison and the printed form of
// a user agent's SIP settings.
#include "Sip_Settings.h"

#include <utility>

#include "orv_check.h"
#include "orv_net_tls_options.h"
#include "orv_sms_text.h"

namespace Sip {

namespace {

using orv::string_const_ref;
using orv::xml::tree;

template <class Enum>
string_const_ref nameIn(Enum value, std::initializer_list<const char*> names) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < names.size() ? string_const_ref(names.begin()[index]) : string_const_ref("!!!");
}

void setText(tree& element, string_const_ref name, string_const_ref value) {
  element.attributes[name].value = orv::stable_string(value);
}
void setBool(tree& element, string_const_ref name, bool value) {
  setText(element, name, value ? "Yes" : "No");
}
void setNumber(tree& element, string_const_ref name, u32 value) { element.attributes[name].set_value(value); }
void setSignedNumber(tree& element, string_const_ref name, i32 value) {
  element.attributes[name].set_value(value);
}
void setAddress(tree& element, string_const_ref name, const orv::network::address& value) {
  setText(element, name, value.format());
}

void setIdentityOrder(tree& element, const IdentityHeaderList& order) {
  orv::string text;
  for (u32 i = 0; i < order.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(identityHeaderName(order[i]));
  }
  setText(element, "Order", text);
}

void setCodes(tree& element, string_const_ref name, const orv::array<orv::stable_string>& codes) {
  orv::string text;
  for (i32 i = 0; i < codes.size(); ++i) {
    if (i > 0) text.append(',', 1);
    text.append(codes[i].ref());
  }
  setText(element, name, text);
}

// The group's element holds deep copies of the routes, replacing its
// children.
void copyRoutesInto(tree& group, const RouteSet& routes) {
  group.children.clear();
  for (const tree* route : routes) group.children.push_back(*route);
}

bool sameCodes(const orv::array<orv::stable_string>& a, const orv::array<orv::stable_string>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool sameFeatures(const orv::network::sip::media_feature_set& a,
                  const orv::network::sip::media_feature_set& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!(a[i].name == b[i].name) || a[i].values.size() != b[i].values.size()) return false;
    for (i32 v = 0; v < a[i].values.size(); ++v) {
      if (!(a[i].values[v] == b[i].values[v])) return false;
    }
  }
  return true;
}

bool sameTransport(const Settings::OptionalSettings::TransportLayerSettings& a,
                   const Settings::OptionalSettings::TransportLayerSettings& b) noexcept {
  const bool sameTls = a.tls_context.get() == b.tls_context.get() ||
                       (a.tls_context && b.tls_context &&
                        orv::protocol::tls::settings_equal(*a.tls_context, *b.tls_context));
  return a.print_flag == b.print_flag && a.user_agent.ref() == b.user_agent.ref() &&
         a.stun_server == b.stun_server && a.stun_no_change_test == b.stun_no_change_test && sameTls &&
         a.channel_part_equal(b);
}

}  // namespace

void copyRouteSet(RouteSet& to, const RouteSet& from) {
  to.clear();
  for (const tree* route : from) to.push_back(*route);
}

bool sameRouteSet(const RouteSet& a, const RouteSet& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return false;
  }
  return true;
}

string_const_ref interopVariantName(InteropVariant value) noexcept {
  return nameIn(value, {"Standard", "Cisco", "IpMultimediaSubsystem"});
}
string_const_ref identityHeaderName(IdentityHeader value) noexcept {
  return nameIn(value, {"None", "From", "To", "P-Asserted-Identity", "P-Preferred-Identity", "Remote-Party-ID"});
}
string_const_ref presenceModeName(PresenceMode value) noexcept { return nameIn(value, {"None", "Publish", "P2P"}); }
string_const_ref digestVariantName(DigestVariant value) noexcept { return nameIn(value, {"Standard", "MagicJack"}); }

IdentityHeaderList::IdentityHeaderList(IdentityHeader a, IdentityHeader b, IdentityHeader c, IdentityHeader d) {
  add(a);
  add(b);
  add(c);
  add(d);
}

void IdentityHeaderList::add(IdentityHeader header) {
  ORV_THROW_IF(m_count >= capacity);
  m_items[m_count++] = header;
}

bool IdentityHeaderList::operator==(const IdentityHeaderList& other) const noexcept {
  if (m_count != other.m_count) return false;
  for (u32 i = 0; i < m_count; ++i) {
    if (m_items[i] != other.m_items[i]) return false;
  }
  return true;
}

bool Settings::RegistrationStateRecord::operator==(const RegistrationStateRecord& other) const noexcept {
  return Rinstance.ref() == other.Rinstance.ref() && CallId.ref() == other.CallId.ref() &&
         SeqNo.ref() == other.SeqNo.ref() && RegisteredContacts == other.RegisteredContacts;
}

Settings::CiscoSettings::CiscoSettings(const CiscoSettings& other) { *this = other; }

Settings::CiscoSettings& Settings::CiscoSettings::operator=(const CiscoSettings& other) {
  if (this == &other) return *this;
  orv::array<Sip::RouteSet> sets;
  for (const Sip::RouteSet& set : other.RedundantRouteSets) copyRouteSet(sets.emplace_back(), set);
  RedundantRouteSets = std::move(sets);
  PauseBetweenActiveServerSelectionCyclesInMilliseconds = other.PauseBetweenActiveServerSelectionCyclesInMilliseconds;
  PauseBetweenStandbyServerSelectionCyclesInMilliseconds = other.PauseBetweenStandbyServerSelectionCyclesInMilliseconds;
  PauseBetweenStandbyServerVerificationCyclesInMilliseconds =
      other.PauseBetweenStandbyServerVerificationCyclesInMilliseconds;
  PauseBetweenFallbackServerSelectionCyclesInMilliseconds =
      other.PauseBetweenFallbackServerSelectionCyclesInMilliseconds;
  EnableFeatureHold = other.EnableFeatureHold;
  EnableSessionPersistency = other.EnableSessionPersistency;
  return *this;
}

bool Settings::CiscoSettings::operator==(const CiscoSettings& other) const noexcept {
  if (RedundantRouteSets.size() != other.RedundantRouteSets.size()) return false;
  for (i32 i = 0; i < RedundantRouteSets.size(); ++i) {
    if (!sameRouteSet(RedundantRouteSets[i], other.RedundantRouteSets[i])) return false;
  }
  return PauseBetweenActiveServerSelectionCyclesInMilliseconds ==
             other.PauseBetweenActiveServerSelectionCyclesInMilliseconds &&
         PauseBetweenStandbyServerSelectionCyclesInMilliseconds ==
             other.PauseBetweenStandbyServerSelectionCyclesInMilliseconds &&
         PauseBetweenStandbyServerVerificationCyclesInMilliseconds ==
             other.PauseBetweenStandbyServerVerificationCyclesInMilliseconds &&
         PauseBetweenFallbackServerSelectionCyclesInMilliseconds ==
             other.PauseBetweenFallbackServerSelectionCyclesInMilliseconds &&
         EnableFeatureHold == other.EnableFeatureHold && EnableSessionPersistency == other.EnableSessionPersistency;
}

bool Settings::AdditionalResponseCodesSettings::operator==(const AdditionalResponseCodesSettings& other) const noexcept {
  return sameCodes(CalledPartyBusy, other.CalledPartyBusy) && sameCodes(Unauthorized, other.Unauthorized);
}

Settings::OptionalSettings::OptionalSettings() {
  TransportLayer.print_flag = true;
  TransportLayer.ipv6_enabled = true;
  RemoteContactForIncomingCall.Order =
      IdentityHeaderList(IdentityHeader::PAssertedIdentity, IdentityHeader::From, IdentityHeader::RemotePartyId,
                         IdentityHeader::PPreferredIdentity);
  RemoteContactForOutgoingCall.Order =
      IdentityHeaderList(IdentityHeader::PAssertedIdentity, IdentityHeader::To, IdentityHeader::RemotePartyId,
                         IdentityHeader::PPreferredIdentity);
}

bool Settings::OptionalSettings::operator==(const OptionalSettings& o) const noexcept {
  return InteropVariant == o.InteropVariant && sameTransport(TransportLayer, o.TransportLayer) &&
         DomainPort.ref() == o.DomainPort.ref() && UserDisplayName.ref() == o.UserDisplayName.ref() &&
         InviteUserName.ref() == o.InviteUserName.ref() && RemotePartyId.ref() == o.RemotePartyId.ref() &&
         AssertedIdentity.ref() == o.AssertedIdentity.ref() && PreferredIdentity.ref() == o.PreferredIdentity.ref() &&
         RequiredRemoteUserAgent.ref() == o.RequiredRemoteUserAgent.ref() &&
         RequiredRemoteServer.ref() == o.RequiredRemoteServer.ref() &&
         PreferredRegistrationExpires.ref() == o.PreferredRegistrationExpires.ref() &&
         PreferredSubscriptionExpires.ref() == o.PreferredSubscriptionExpires.ref() &&
         PreferredContact == o.PreferredContact && RegistrationState == o.RegistrationState &&
         RegistrationRefreshFactorInPercents == o.RegistrationRefreshFactorInPercents &&
         UseRegisterResponseContact == o.UseRegisterResponseContact && UseGlobalContact == o.UseGlobalContact &&
         SendAuthenticationPreemptively == o.SendAuthenticationPreemptively &&
         UseStaleViaWhenUnregisteringStaleContact == o.UseStaleViaWhenUnregisteringStaleContact &&
         UseContactHostPortInVia == o.UseContactHostPortInVia &&
         EnableSdesOverUnencryptedChannel == o.EnableSdesOverUnencryptedChannel &&
         EnableToHeaderMismatch == o.EnableToHeaderMismatch &&
         EnableEarlySessionForIncomingCalls == o.EnableEarlySessionForIncomingCalls &&
         EnableEarlySessionUpdates == o.EnableEarlySessionUpdates &&
         EnableIncorrectLegacy2xxAckBehavior == o.EnableIncorrectLegacy2xxAckBehavior &&
         EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall ==
             o.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall &&
         EnableDnsNaptrForInterdomainCalls == o.EnableDnsNaptrForInterdomainCalls &&
         EnableBroadsoftRemoteControl == o.EnableBroadsoftRemoteControl &&
         EnableChangingRemoteContactViaUpdateRequest == o.EnableChangingRemoteContactViaUpdateRequest &&
         WaitForRegistrationBeforeOtherRequests == o.WaitForRegistrationBeforeOtherRequests &&
         WaitForTransferConfirmation == o.WaitForTransferConfirmation && HonorAllowHeader == o.HonorAllowHeader &&
         RemoteContactForIncomingCall == o.RemoteContactForIncomingCall &&
         RemoteContactForOutgoingCall == o.RemoteContactForOutgoingCall && Presence == o.Presence &&
         sameFeatures(Capabilities, o.Capabilities) && AdditionalResponseCodes == o.AdditionalResponseCodes &&
         Cisco == o.Cisco && IpMultimediaSubsystem == o.IpMultimediaSubsystem &&
         DigestAuthentication == o.DigestAuthentication && Allow == o.Allow;
}

Settings::Settings(const Settings& other)
    : AccountId(other.AccountId),
      UserName(other.UserName),
      Domain(other.Domain),
      ProxyUserName(other.ProxyUserName),
      ProxyPassword(other.ProxyPassword),
      Optional(other.Optional) {
  copyRouteSet(RouteSet, other.RouteSet);
}

Settings& Settings::operator=(const Settings& other) {
  if (this != &other) {
    Settings copy(other);
    swap(copy);
  }
  return *this;
}

bool Settings::operator==(const Settings& other) const noexcept {
  return AccountId.ref() == other.AccountId.ref() && UserName.ref() == other.UserName.ref() &&
         Domain.ref() == other.Domain.ref() && ProxyUserName.ref() == other.ProxyUserName.ref() &&
         ProxyPassword.ref() == other.ProxyPassword.ref() && sameRouteSet(RouteSet, other.RouteSet) &&
         Optional == other.Optional;
}

void Settings::swap(Settings& other) noexcept {
  AccountId.swap(other.AccountId);
  UserName.swap(other.UserName);
  Domain.swap(other.Domain);
  ProxyUserName.swap(other.ProxyUserName);
  ProxyPassword.swap(other.ProxyPassword);
  std::swap(RouteSet, other.RouteSet);
  std::swap(Optional, other.Optional);
}

tree& toLoggingXml(const Settings& settings, tree& element) {
  setText(element, "AccountId", settings.AccountId);
  setText(element, "UserName", settings.UserName);
  setText(element, "Domain", settings.Domain);
  setText(element, "ProxyUserName", settings.ProxyUserName);
  setText(element, "ProxyPassword", settings.ProxyPassword.empty() ? "Empty" : "Not Empty");
  copyRoutesInto(element["RouteSet"], settings.RouteSet);
  toLoggingXml(settings.Optional, element["Optional"]);
  return element;
}

tree& toLoggingXml(const Settings::OptionalSettings& o, tree& element) {
  setText(element, "InteropVariant", interopVariantName(o.InteropVariant));
  setText(element, "DomainPort", o.DomainPort);
  setText(element, "UserDisplayName", o.UserDisplayName);
  setText(element, "InviteUserName", o.InviteUserName);
  setText(element, "RemotePartyId", o.RemotePartyId);
  setText(element, "AssertedIdentity", o.AssertedIdentity);
  setText(element, "PreferredIdentity", o.PreferredIdentity);
  setText(element, "RequiredRemoteUserAgent", o.RequiredRemoteUserAgent);
  setText(element, "RequiredRemoteServer", o.RequiredRemoteServer);
  setText(element, "PreferredRegistrationExpires", o.PreferredRegistrationExpires);
  setText(element, "PreferredSubscriptionExpires", o.PreferredSubscriptionExpires);
  setNumber(element, "RegistrationRefreshFactorInPercents", o.RegistrationRefreshFactorInPercents);
  setBool(element, "UseRegisterResponseContact", o.UseRegisterResponseContact);
  setBool(element, "UseGlobalContact", o.UseGlobalContact);
  setBool(element, "SendAuthenticationPreemptively", o.SendAuthenticationPreemptively);
  setBool(element, "UseStaleViaWhenUnregisteringStaleContact", o.UseStaleViaWhenUnregisteringStaleContact);
  setBool(element, "UseContactHostPortInVia", o.UseContactHostPortInVia);
  setBool(element, "EnableSdesOverUnencryptedChannel", o.EnableSdesOverUnencryptedChannel);
  setBool(element, "EnableToHeaderMismatch", o.EnableToHeaderMismatch);
  setBool(element, "EnableEarlySessionForIncomingCalls", o.EnableEarlySessionForIncomingCalls);
  setBool(element, "EnableEarlySessionUpdates", o.EnableEarlySessionUpdates);
  setBool(element, "EnableIncorrectLegacy2xxAckBehavior", o.EnableIncorrectLegacy2xxAckBehavior);
  setBool(element, "EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall",
          o.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall);
  setBool(element, "EnableDnsNaptrForInterdomainCalls", o.EnableDnsNaptrForInterdomainCalls);
  setBool(element, "EnableBroadsoftRemoteControl", o.EnableBroadsoftRemoteControl);
  setBool(element, "EnableChangingRemoteContactViaUpdateRequest", o.EnableChangingRemoteContactViaUpdateRequest);
  setBool(element, "WaitForRegistrationBeforeOtherRequests", o.WaitForRegistrationBeforeOtherRequests);
  setBool(element, "WaitForTransferConfirmation", o.WaitForTransferConfirmation);
  setBool(element, "HonorAllowHeader", o.HonorAllowHeader);

  o.Capabilities.write_params_node(element["Capabilities"], orv::network::sip::quoting::unquoted);
  toLoggingXml(o.AdditionalResponseCodes, element["AdditionalResponseCodes"]);
  toLoggingXml(o.Cisco, element["Cisco"]);
  toLoggingXml(o.IpMultimediaSubsystem, element["IpMultimediaSubsystem"]);
  toLoggingXml(o.TransportLayer, element["TransportLayer"]);
  tree& contact = element["PreferredContact"];
  setText(contact, "Host", o.PreferredContact.Host);
  setText(contact, "Port", o.PreferredContact.Port);
  toLoggingXml(o.RegistrationState, element["RegistrationState"]);
  setIdentityOrder(element["RemoteContactForIncomingCall"], o.RemoteContactForIncomingCall.Order);
  setIdentityOrder(element["RemoteContactForOutgoingCall"], o.RemoteContactForOutgoingCall.Order);
  setText(element["Presence"], "Mode", presenceModeName(o.Presence.Mode));
  toLoggingXml(o.DigestAuthentication, element["DigestAuthentication"]);
  setBool(element["Allow"], "Message", o.Allow.Message);
  return element;
}

tree& toLoggingXml(const Settings::OptionalSettings::TransportLayerSettings& transport, tree& element) {
  setText(element, "UserAgent", transport.user_agent);
  setAddress(element, "LocalAddress", transport.local_address);
  setBool(element, "EnableUdpMessagesFromUnknownAddresses", transport.accept_any_source);
  setBool(element, "EnableDnsAaaa", transport.ipv6_enabled);
  setBool(element["MessageFormat"]["IsUserUnreservedOverride"], "Hash", transport.print_flag);
  tree& stun = element["Stun"];
  setAddress(stun, "ServerAddress", transport.stun_server);
  setBool(stun, "IgnoreSymmetricNat", transport.stun_no_change_test);
  if (transport.tls_context) transport.tls_context->to_xml(element["Tls"]);
  return element;
}

tree& toLoggingXml(const Settings::RegistrationStateRecord& state, tree& element) {
  setText(element, "Rinstance", state.Rinstance);
  setText(element, "CallId", state.CallId);
  setText(element, "SeqNo", state.SeqNo);
  copyRoutesInto(element["RegisteredContacts"], state.RegisteredContacts.children);
  return element;
}

tree& toLoggingXml(const Settings::CiscoSettings& cisco, tree& element) {
  setBool(element, "EnableFeatureHold", cisco.EnableFeatureHold);
  setBool(element, "EnableSessionPersistency", cisco.EnableSessionPersistency);
  setNumber(element, "PauseBetweenActiveServerSelectionCyclesInMilliseconds",
            cisco.PauseBetweenActiveServerSelectionCyclesInMilliseconds);
  setNumber(element, "PauseBetweenStandbyServerSelectionCyclesInMilliseconds",
            cisco.PauseBetweenStandbyServerSelectionCyclesInMilliseconds);
  setNumber(element, "PauseBetweenStandbyServerVerificationCyclesInMilliseconds",
            cisco.PauseBetweenStandbyServerVerificationCyclesInMilliseconds);
  setNumber(element, "PauseBetweenFallbackServerSelectionCyclesInMilliseconds",
            cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
  tree& sets = element["RedundantRouteSets"];
  for (const Sip::RouteSet& set : cisco.RedundantRouteSets) {
    copyRoutesInto(sets.children.emplace_back(orv::stable_string("RouteSet")), set);
  }
  return element;
}

tree& toLoggingXml(const Settings::IpMultimediaSubsystemSettings& ims, tree& element) {
  toLoggingXml(ims.ShortMessageService, element["ShortMessageService"]);
  return element;
}

tree& toLoggingXml(const Settings::ShortMessageServiceSettings& sms, tree& element) {
  setText(element, "ServiceCentreUri", sms.ServiceCentreUri);
  setText(element, "ServiceCentreNumber", sms.ServiceCentreNumber);
  setText(element, "NationalLanguageIdentifier",
          orv::protocol::umts_sms::language_name(sms.NationalLanguageIdentifier));
  setBool(element, "RequestStatusReport", sms.RequestStatusReport);
  return element;
}

tree& toLoggingXml(const Settings::DigestAuthenticationSettings& digest, tree& element) {
  setText(element, "Variant", digestVariantName(digest.Variant));
  setSignedNumber(element, "MaxNonceChangeCountWithoutStaleFlag", digest.MaxNonceChangeCountWithoutStaleFlag);
  return element;
}

tree& toLoggingXml(const Settings::AdditionalResponseCodesSettings& codes, tree& element) {
  setCodes(element, "CalledPartyBusy", codes.CalledPartyBusy);
  setCodes(element, "Unauthorized", codes.Unauthorized);
  return element;
}

}  // namespace Sip
