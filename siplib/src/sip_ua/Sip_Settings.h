// Sip_Settings.h: `Sip::Settings`, the configuration of one SIP user agent
// (one account): who it is, the credentials it answers digest challenges
// with, the preloaded route set and the group `Optional` with the
// interoperability, transport, registration, contact, presence and digest
// switches; and its printed form, one XML element per group
// (`Sip::toLoggingXml`).
//
// The field names are the printed names: a field's path
// (`Optional.TransportLayer.Stun.ServerAddress`) is what settings dumps,
// the registrator's comparison of old and new settings and the relay
// registrar (which sends the printed Cisco group to the relay service, so
// its element and attribute names, order and value forms are a wire format)
// read. Printing writes one attribute per scalar (an existing attribute
// takes the new value in its place) and finds or appends one child per
// group; booleans "Yes"/"No", numbers in decimal, enumerations by name with
// "!!!" for a value outside the table. The password is never printed, only
// "Empty" or "Not Empty".
//
// Owns: every text, list and tree of the value; the TLS options behind
//   `Optional.TransportLayer.tls_context` are shared with every copy and
//   with the transports built from it, never changed through them.
// Thread: plain values, thread-compatible.
// Errors: adding a fifth entry to an identity-header list throws
//   `orv::general_exception`; printing throws only as trees grow.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_net_address.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_sip_feature_set.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Sip {

using orv::i32;
using orv::u32;
using orv::u8;

// A route set: "Route" trees in hop order (the form is in Sip_Route.h).
using RouteSet = orv::auto_ptr_array<orv::xml::tree>;

// Deep copies of the routes of `from` replace those of `to`.
void copyRouteSet(RouteSet& to, const RouteSet& from);
// Same length and every route deeply equal, in order.
[[nodiscard]] bool sameRouteSet(const RouteSet& a, const RouteSet& b) noexcept;

enum class InteropVariant : u32 { Standard = 0, Cisco = 1, IpMultimediaSubsystem = 2 };
enum class IdentityHeader : u32 {
  None = 0,
  From = 1,
  To = 2,
  PAssertedIdentity = 3,
  PPreferredIdentity = 4,
  RemotePartyId = 5
};
enum class PresenceMode : u32 { None = 0, Publish = 1, P2P = 2 };
enum class DigestVariant : u32 { Standard = 0, MagicJack = 1 };

// "Standard", "Cisco", "IpMultimediaSubsystem"; "!!!" otherwise.
[[nodiscard]] orv::string_const_ref interopVariantName(InteropVariant value) noexcept;
// "None", "From", "To", "P-Asserted-Identity", "P-Preferred-Identity",
// "Remote-Party-ID"; "!!!" otherwise.
[[nodiscard]] orv::string_const_ref identityHeaderName(IdentityHeader value) noexcept;
// "None", "Publish", "P2P"; "!!!" otherwise.
[[nodiscard]] orv::string_const_ref presenceModeName(PresenceMode value) noexcept;
// "Standard", "MagicJack"; "!!!" otherwise.
[[nodiscard]] orv::string_const_ref digestVariantName(DigestVariant value) noexcept;

// The order in which the identity headers of a call's request or response
// are tried when the remote party's contact is chosen: at most four
// entries, held inside the record.
class IdentityHeaderList {
 public:
  static constexpr u32 capacity = 4;

  IdentityHeaderList() noexcept = default;
  IdentityHeaderList(IdentityHeader a, IdentityHeader b, IdentityHeader c, IdentityHeader d);

  // Throws `orv::general_exception` "count < capacity" when four are held.
  void add(IdentityHeader header);
  u32 size() const noexcept { return m_count; }
  IdentityHeader operator[](u32 index) const noexcept { return m_items[index]; }
  bool operator==(const IdentityHeaderList& other) const noexcept;

 private:
  u32 m_count = 0;
  IdentityHeader m_items[capacity] = {};
};

struct Settings {
  // The registration state the registration saves and resumes from.
  struct RegistrationStateRecord {
    orv::string Rinstance;
    orv::string CallId;
    orv::string SeqNo = "1";  // decimal CSeq number
    // "Contact-List" whose children are the registered Contact entries.
    orv::xml::tree RegisteredContacts{orv::stable_string("Contact-List")};

    bool operator==(const RegistrationStateRecord& other) const noexcept;
  };

  // The active/standby/fallback registration's settings.
  struct CiscoSettings {
    CiscoSettings() = default;
    CiscoSettings(const CiscoSettings& other);
    CiscoSettings(CiscoSettings&& other) noexcept = default;
    CiscoSettings& operator=(const CiscoSettings& other);
    CiscoSettings& operator=(CiscoSettings&& other) noexcept = default;
    bool operator==(const CiscoSettings& other) const noexcept;

    orv::array<Sip::RouteSet> RedundantRouteSets;
    u32 PauseBetweenActiveServerSelectionCyclesInMilliseconds = 15000;
    u32 PauseBetweenStandbyServerSelectionCyclesInMilliseconds = 30000;
    u32 PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 60000;
    u32 PauseBetweenFallbackServerSelectionCyclesInMilliseconds = 30000;
    bool EnableFeatureHold = false;
    bool EnableSessionPersistency = false;
  };

  // SMS over SIP.
  struct ShortMessageServiceSettings {
    orv::string ServiceCentreUri;
    orv::string ServiceCentreNumber;
    u32 NationalLanguageIdentifier = 0;  // printed by its name (orv_sms_text.h)
    bool RequestStatusReport = true;

    bool operator==(const ShortMessageServiceSettings& other) const noexcept = default;
  };
  struct IpMultimediaSubsystemSettings {
    ShortMessageServiceSettings ShortMessageService;

    bool operator==(const IpMultimediaSubsystemSettings& other) const noexcept = default;
  };

  struct DigestAuthenticationSettings {
    Sip::DigestVariant Variant = Sip::DigestVariant::Standard;
    i32 MaxNonceChangeCountWithoutStaleFlag = 0;

    bool operator==(const DigestAuthenticationSettings& other) const noexcept = default;
  };

  struct AdditionalResponseCodesSettings {
    orv::array<orv::stable_string> CalledPartyBusy;
    orv::array<orv::stable_string> Unauthorized;

    bool operator==(const AdditionalResponseCodesSettings& other) const noexcept;
  };

  struct PreferredContactSettings {
    orv::string Host;
    orv::string Port;

    bool operator==(const PreferredContactSettings& other) const noexcept = default;
  };
  struct RemoteContactSettings {
    IdentityHeaderList Order;

    bool operator==(const RemoteContactSettings& other) const noexcept = default;
  };
  struct PresenceSettings {
    Sip::PresenceMode Mode = Sip::PresenceMode::None;

    bool operator==(const PresenceSettings& other) const noexcept = default;
  };
  struct AllowSettings {
    bool Message = false;

    bool operator==(const AllowSettings& other) const noexcept = default;
  };

  struct OptionalSettings {
    // The transport record of the transaction layer: "Hash" is
    // `print_flag`, "UserAgent" `user_agent`, "Stun.ServerAddress"
    // `stun_server`, "Stun.IgnoreSymmetricNat" `stun_no_change_test`,
    // "LocalAddress" `local_address`, "Tls" `tls_context`,
    // "EnableUdpMessagesFromUnknownAddresses" `accept_any_source`,
    // "EnableDnsAaaa" `ipv6_enabled`; `connect_without_domain` and
    // `keep_alive_all_destinations` are carried and never printed.
    using TransportLayerSettings = orv::network::sip::layer::transport_settings;

    // A user agent's defaults: '#' unescaped in user parts and AAAA
    // look-ups on, unlike the transport record's own defaults.
    OptionalSettings();
    bool operator==(const OptionalSettings& other) const noexcept;

    Sip::InteropVariant InteropVariant = Sip::InteropVariant::Standard;
    TransportLayerSettings TransportLayer;
    orv::string DomainPort;
    orv::string UserDisplayName;
    orv::string InviteUserName;
    orv::string RemotePartyId;
    orv::string AssertedIdentity;
    orv::string PreferredIdentity;
    orv::string RequiredRemoteUserAgent;
    orv::string RequiredRemoteServer;
    orv::string PreferredRegistrationExpires = "300";
    orv::string PreferredSubscriptionExpires = "300";
    PreferredContactSettings PreferredContact;
    RegistrationStateRecord RegistrationState;
    u32 RegistrationRefreshFactorInPercents = 100;
    bool UseRegisterResponseContact = false;
    bool UseGlobalContact = false;
    bool SendAuthenticationPreemptively = false;
    bool UseStaleViaWhenUnregisteringStaleContact = false;
    bool UseContactHostPortInVia = false;
    bool EnableSdesOverUnencryptedChannel = false;
    bool EnableToHeaderMismatch = true;
    bool EnableEarlySessionForIncomingCalls = false;
    bool EnableEarlySessionUpdates = false;
    bool EnableIncorrectLegacy2xxAckBehavior = false;
    bool EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = true;
    bool EnableDnsNaptrForInterdomainCalls = false;
    bool EnableBroadsoftRemoteControl = false;
    bool EnableChangingRemoteContactViaUpdateRequest = true;
    bool WaitForRegistrationBeforeOtherRequests = false;
    bool WaitForTransferConfirmation = true;
    bool HonorAllowHeader = false;
    RemoteContactSettings RemoteContactForIncomingCall;
    RemoteContactSettings RemoteContactForOutgoingCall;
    PresenceSettings Presence;
    orv::network::sip::media_feature_set Capabilities;
    AdditionalResponseCodesSettings AdditionalResponseCodes;
    CiscoSettings Cisco;
    IpMultimediaSubsystemSettings IpMultimediaSubsystem;
    DigestAuthenticationSettings DigestAuthentication;
    AllowSettings Allow;
  };

  Settings() = default;
  Settings(const Settings& other);
  Settings(Settings&& other) noexcept = default;
  Settings& operator=(const Settings& other);
  Settings& operator=(Settings&& other) noexcept = default;
  // Every field equal: texts byte for byte, trees and addresses deeply.
  bool operator==(const Settings& other) const noexcept;

  // Exchanges every field, group by group.
  void swap(Settings& other) noexcept;

  orv::string AccountId;
  orv::string UserName;
  orv::string Domain;
  orv::string ProxyUserName;
  orv::string ProxyPassword;  // never printed
  Sip::RouteSet RouteSet;
  OptionalSettings Optional;
};

// The printers: each fills `element` (whose name the caller chose) and
// returns it.
orv::xml::tree& toLoggingXml(const Settings& settings, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::OptionalSettings& optional, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::OptionalSettings::TransportLayerSettings& transport,
                             orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::RegistrationStateRecord& state, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::CiscoSettings& cisco, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::IpMultimediaSubsystemSettings& ims, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::ShortMessageServiceSettings& sms, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::DigestAuthenticationSettings& digest, orv::xml::tree& element);
orv::xml::tree& toLoggingXml(const Settings::AdditionalResponseCodesSettings& codes, orv::xml::tree& element);

}  // namespace Sip
