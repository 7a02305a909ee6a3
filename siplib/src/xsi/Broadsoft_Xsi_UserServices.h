// Broadsoft_Xsi_UserServices.h: which services the XSI server has assigned
// to the user. `UserServices` reads "/com.broadsoft.xsi-actions/v2.0/user/
// <id>/services" and keeps the listed services sorted by uri (ASCII case
// ignored, no two equal); `knownServices` maps them to the services the
// system knows by name (`KnownUserService`, each with its path under
// "/services"), from which the account's agent decides which other XSI
// objects to start.
//
// States (`State`): Initial -> Refreshing on refresh() -> Ready or Failed
// when the answer is read. refresh() is taken in Initial and Ready only: a
// failed object stays failed (its owner replaces the account's whole XSI
// set). Every change of state posts the owner's message in `notifier()`
// (posting takes it out; the owner puts it back when it runs).
// An answer counts only with a status beginning with "2", a body that parses
// as XML and a root element named exactly "Services"; otherwise the state is
// Failed and the previous list stays. A "service" without a uri is skipped;
// one whose uri names no known service stays listed but maps to nothing.
//
// Owns: its list and the handle of its request (released on the next
//   refresh() and at destruction, which withdraws a pending answer).
// Thread: loop-bound: the shared object's dispatcher thread.
// Errors: none thrown but allocation; failures show as state Failed.
#pragma once

#include "Broadsoft_Xsi_Shared.h"
#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Broadsoft::Xsi {

// The services known by name; each is named after the last component of its
// path (knownUserServicePath()). 0 and values from 72 on have the path
// "/services/Unspecified".
enum class KnownUserService : orv::u32 {
  Unspecified = 0,
  AccountCodes,
  AgentCallCenterAssignedStatus,
  AlternateNumbers,
  AnonymousCallRejection,
  AttendantConsole,
  AutomaticCallback,
  AutomaticHoldRetrieve,
  BargeInExempt,
  BroadWorksAnywhere,
  BroadworksMobility,
  BusyLampField,
  BwReceptionist,
  CallCenter,
  CallCenterMonitoring,
  CallForwardingAlways,
  CallForwardingBusy,
  CallForwardingNoAnswer,
  CallForwardingNotReachable,
  CallForwardingSelective,
  CallingLineIDBlockingOverride,
  CallingLineIDDeliveryBlocking,
  CallingNameDelivery,
  CallingNameRetrieval,
  CallingNumberDelivery,
  CallingPartyCategory,
  CallMeNow,
  CallNotify,
  CallPark,
  CallRecording,
  CallTransfer,
  CallWaiting,
  ChargeNumber,
  CommPilotCallManager,
  CommPilotExpress,
  ConnectedLineIdentificationPresentation,
  ConnectedLineIdentificationRestriction,
  CustomRingbackUser,
  DirectedCallPickupWithBargeIn,
  DoNotDisturb,
  Executive,
  ExecutiveAssistant,
  ExternalCallingLineIDDelivery,
  FaxMessaging,
  FlexibleSeatingGuest,
  GroupNightForwarding,
  HotelingHost,
  HotelingGuest,
  InCallServiceActivation,
  IntegratedIMP,
  InterceptUser,
  InternalCallingLineIDDelivery,
  LegacyAutomaticCallback,
  MeetMeConference,
  MusicOnHold,
  MwiDeliveryToMobileEndpoint,
  OutgoingMwi,
  OutlookIntegration,
  PriorityAlert,
  Privacy,
  PushTotalk,
  RemoteOffice,
  SecurityClassification,
  SelectiveCallAcceptance,
  SelectiveCallRejection,
  SequentialRing,
  SimultaneousRingPersonal,
  SpeedDial100,
  SpeedDial8,
  ThirdPartyVoicemailSupport,
  VoiceMessaging,
  VoicePortal,
};
inline constexpr orv::u32 kKnownUserServiceCount = 72;

// "/services/<name>"; "/services/Unspecified" for 0 and values from 72 on.
orv::string_const_ref knownUserServicePath(KnownUserService service) noexcept;
// The first service, 1 to 71 in order, whose path ends `uri` (ASCII case
// ignored). False, `out` untouched, when none does.
bool parseKnownUserService(orv::string_const_ref uri, KnownUserService& out) noexcept;

class UserServices : orv::noncopyable {
 public:
  enum State : orv::u32 { Initial = 0, Refreshing = 1, Ready = 2, Failed = 3 };

  struct Service {
    orv::stable_string name;
    orv::stable_string uri;
  };

  explicit UserServices(orv::shared_ptr<Hidden::Shared> shared);

  // Asks the server for the list (Initial and Ready only).
  void refresh();

  State state() const noexcept { return m_state; }
  // Sorted by uri, compared by bytes after ASCII lower-casing, bytes from
  // 0x80 before ASCII, a prefix before the longer text.
  const orv::array<Service>& services() const noexcept { return m_services; }
  orv::notifier& notifier() noexcept { return m_notifier; }
  // The known services among the listed ones.
  orv::array_set<KnownUserService> knownServices() const;

  // Reads a Services document into `out` (sorted, no uris equal but for
  // case, none empty). False, `out` untouched, when the text is not XML or
  // its root is not "Services".
  static bool parseServices(orv::string_const_ref document, orv::array<Service>& out);

 private:
  void onServices(orv::auto_ptr<Hidden::Action> action);
  void setState(State next);

  orv::shared_ptr<Hidden::Shared> m_shared;
  State m_state = Initial;
  orv::notifier m_notifier;
  orv::array<Service> m_services;
  orv::handle2 m_request;
};

}  // namespace Broadsoft::Xsi
