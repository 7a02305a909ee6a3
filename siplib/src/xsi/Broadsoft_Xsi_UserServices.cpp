#include "Broadsoft_Xsi_UserServices.h"

#include <utility>

#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {

namespace {

// Indexed by the enumeration's value; the capitals are the server's own
// ("BroadworksMobility" beside "BroadWorksAnywhere").
constexpr const char* kPaths[kKnownUserServiceCount] = {
    "/services/Unspecified",
    "/services/AccountCodes",
    "/services/AgentCallCenterAssignedStatus",
    "/services/AlternateNumbers",
    "/services/AnonymousCallRejection",
    "/services/AttendantConsole",
    "/services/AutomaticCallback",
    "/services/AutomaticHoldRetrieve",
    "/services/BargeInExempt",
    "/services/BroadWorksAnywhere",
    "/services/BroadworksMobility",
    "/services/BusyLampField",
    "/services/BwReceptionist",
    "/services/CallCenter",
    "/services/CallCenterMonitoring",
    "/services/CallForwardingAlways",
    "/services/CallForwardingBusy",
    "/services/CallForwardingNoAnswer",
    "/services/CallForwardingNotReachable",
    "/services/CallForwardingSelective",
    "/services/CallingLineIDBlockingOverride",
    "/services/CallingLineIDDeliveryBlocking",
    "/services/CallingNameDelivery",
    "/services/CallingNameRetrieval",
    "/services/CallingNumberDelivery",
    "/services/CallingPartyCategory",
    "/services/CallMeNow",
    "/services/CallNotify",
    "/services/CallPark",
    "/services/CallRecording",
    "/services/CallTransfer",
    "/services/CallWaiting",
    "/services/ChargeNumber",
    "/services/CommPilotCallManager",
    "/services/CommPilotExpress",
    "/services/ConnectedLineIdentificationPresentation",
    "/services/ConnectedLineIdentificationRestriction",
    "/services/CustomRingbackUser",
    "/services/DirectedCallPickupWithBargeIn",
    "/services/DoNotDisturb",
    "/services/Executive",
    "/services/ExecutiveAssistant",
    "/services/ExternalCallingLineIDDelivery",
    "/services/FaxMessaging",
    "/services/FlexibleSeatingGuest",
    "/services/GroupNightForwarding",
    "/services/HotelingHost",
    "/services/HotelingGuest",
    "/services/InCallServiceActivation",
    "/services/IntegratedIMP",
    "/services/InterceptUser",
    "/services/InternalCallingLineIDDelivery",
    "/services/LegacyAutomaticCallback",
    "/services/MeetMeConference",
    "/services/MusicOnHold",
    "/services/MwiDeliveryToMobileEndpoint",
    "/services/OutgoingMwi",
    "/services/OutlookIntegration",
    "/services/PriorityAlert",
    "/services/Privacy",
    "/services/PushTotalk",
    "/services/RemoteOffice",
    "/services/SecurityClassification",
    "/services/SelectiveCallAcceptance",
    "/services/SelectiveCallRejection",
    "/services/SequentialRing",
    "/services/SimultaneousRingPersonal",
    "/services/SpeedDial100",
    "/services/SpeedDial8",
    "/services/ThirdPartyVoicemailSupport",
    "/services/VoiceMessaging",
    "/services/VoicePortal",
};

bool endsWithNocase(orv::string_const_ref text, orv::string_const_ref suffix) noexcept {
  if (text.size() < suffix.size()) return false;
  return orv::string::equals_nocase(text.sub(text.size() - suffix.size()), suffix);
}

}  // namespace

orv::string_const_ref knownUserServicePath(KnownUserService service) noexcept {
  const auto value = static_cast<orv::u32>(service);
  return kPaths[value < kKnownUserServiceCount ? value : 0];
}

bool parseKnownUserService(orv::string_const_ref uri, KnownUserService& out) noexcept {
  for (orv::u32 value = 1; value < kKnownUserServiceCount; ++value) {
    if (endsWithNocase(uri, kPaths[value])) {
      out = static_cast<KnownUserService>(value);
      return true;
    }
  }
  return false;
}

UserServices::UserServices(orv::shared_ptr<Hidden::Shared> shared)
    : m_shared(std::move(shared)), m_notifier(m_shared->dispatcher()) {}

void UserServices::setState(State next) {
  if (next == m_state) return;
  m_state = next;
  m_notifier.post();
}

void UserServices::refresh() {
  if (m_state != Initial && m_state != Ready) return;
  auto action = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
  action->request.method = "GET";
  action->request.path = userPath(m_shared->settings().userName.ref(), "/services");
  m_request = m_shared->addAction(std::move(action), [this](orv::auto_ptr<Hidden::Action> done) {
    onServices(std::move(done));
  });
  setState(m_request.empty() ? Failed : Refreshing);
}

bool UserServices::parseServices(orv::string_const_ref text, orv::array<Service>& out) {
  orv::xml::tree document;
  if (!orv::xml::parse(document, text) || document.name.ref() != "Services") return false;
  orv::array<Service> listed;
  for (const auto& child : document.children) {
    if (child->name.ref() != "service") continue;
    const orv::stable_string& uri = child->child("uri").data;
    if (uri.empty()) continue;
    // The lower bound by binary search; a uri equal but for ASCII case is
    // skipped, so the first one stays.
    orv::i32 first = 0;
    orv::i32 count = listed.size();
    while (count > 0) {
      const orv::i32 half = count / 2;
      if (orv::nocase_compare_functor::compare(listed[first + half].uri.ref(), uri.ref()) < 0) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    if (first < listed.size() && orv::string::equals_nocase(listed[first].uri.ref(), uri.ref())) continue;
    listed.insert(first, Service{child->child("name").data, uri});
  }
  out = std::move(listed);
  return true;
}

void UserServices::onServices(orv::auto_ptr<Hidden::Action> action) {
  const orv::array<orv::u8>& body = action->response.body;
  const orv::string_const_ref text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!action->succeeded() || !parseServices(text, m_services)) {
    setState(Failed);
    return;
  }
  setState(Ready);
}

orv::array_set<KnownUserService> UserServices::knownServices() const {
  orv::array_set<KnownUserService> known;
  for (const Service& service : m_services) {
    KnownUserService value = KnownUserService::Unspecified;
    if (parseKnownUserService(service.uri.ref(), value)) known.insert(value);
  }
  return known;
}

}  // namespace Broadsoft::Xsi
