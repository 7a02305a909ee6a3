#include "Broadsoft_Xsi_OnOffServices.h"

#include <utility>

#include "Broadsoft_Xsi_Document.h"
#include "orv_format.h"

namespace Broadsoft::Xsi {

namespace {

using Settings = OnOffServicesManager::ServiceSettings;

// One field of a service's settings: a text (a value element), a flag
// ("true"/"false") or a number (signed decimal).
struct Field {
  const char* element = nullptr;
  orv::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
  orv::i32 Settings::*number = nullptr;
};

constexpr Field textField(const char* element, orv::string Settings::*member) { return {element, member, nullptr, nullptr}; }
constexpr Field flagField(const char* element, bool Settings::*member) { return {element, nullptr, member, nullptr}; }
constexpr Field numberField(const char* element, orv::i32 Settings::*member) {
  return {element, nullptr, nullptr, member};
}

// The settings of one service: one or two fields, written in this order.
class FieldCodec final : public OnOffServicesManager::SettingsCodec {
 public:
  constexpr explicit FieldCodec(Field first, Field second = {}) : m_fields{first, second} {}

  bool equals(const Settings& a, const Settings& b) const override {
    for (const Field& field : m_fields) {
      if (field.text != nullptr && a.*field.text != b.*field.text) return false;
      if (field.flag != nullptr && a.*field.flag != b.*field.flag) return false;
      if (field.number != nullptr && a.*field.number != b.*field.number) return false;
    }
    return true;
  }
  void assign(Settings& to, const Settings& from) const override {
    for (const Field& field : m_fields) {
      if (field.text != nullptr) to.*field.text = from.*field.text;
      if (field.flag != nullptr) to.*field.flag = from.*field.flag;
      if (field.number != nullptr) to.*field.number = from.*field.number;
    }
  }
  void write(const Settings& from, orv::xml::tree& document) const override {
    for (const Field& field : m_fields) {
      if (field.text != nullptr) {
        document.children.push_back(makeValueElement(field.element, (from.*field.text).ref()));
      } else if (field.flag != nullptr) {
        document.children.emplace_back(field.element, from.*field.flag ? "true" : "false");
      } else if (field.number != nullptr) {
        orv::string text;
        text.append_format("%{}", from.*field.number);
        document.children.emplace_back(field.element, orv::stable_string(text.ref()));
      }
    }
  }
  bool read(const orv::xml::tree& document, Settings& to) const override {
    for (const Field& field : m_fields) {
      if (field.element == nullptr) continue;
      const orv::string_const_ref text = childText(document, field.element);
      if (field.text != nullptr) to.*field.text = text;
      if (field.flag != nullptr) (void)parseBool(text, to.*field.flag);
      if (field.number != nullptr) (void)parseNumber(text, to.*field.number);
    }
    return true;
  }

 private:
  Field m_fields[2];
};

const FieldCodec kRecallTimer(numberField("recallTimerSeconds", &Settings::automaticHoldRetrieveTimerSeconds));
const FieldCodec kForwardAlways(textField("forwardToPhoneNumber", &Settings::callForwardingAlwaysNumber),
                                flagField("ringSplash", &Settings::callForwardingAlwaysRingSplash));
const FieldCodec kForwardBusy(textField("forwardToPhoneNumber", &Settings::callForwardingBusyNumber));
const FieldCodec kForwardNoAnswer(textField("forwardToPhoneNumber", &Settings::callForwardingNoAnswerNumber),
                                  numberField("numberOfRings", &Settings::callForwardingNoAnswerNumberOfRings));
const FieldCodec kForwardNotReachable(textField("forwardToPhoneNumber", &Settings::callForwardingNotReachableNumber));
const FieldCodec kDoNotDisturb(flagField("ringSplash", &Settings::doNotDisturbRingSplash));
const FieldCodec kFaxMessaging(textField("phoneNumber", &Settings::faxMessagingNumber),
                               textField("extension", &Settings::faxMessagingExtension));
const FieldCodec kMobileMwi(textField("mobilePhoneNumber", &Settings::mwiDeliveryToMobileEndpointNumber));
const FieldCodec kRemoteOffice(textField("remoteOfficeNumber", &Settings::remoteOfficeNumber));

using K = KnownUserService;
const OnOffServicesManager::ServiceEntry kServices[OnOffServicesManager::kServiceCount] = {
    {"/AnonymousCallRejection", 0, K::AnonymousCallRejection, nullptr, "AnonymousCallRejection"},
    {"/AutomaticCallback", 1, K::AutomaticCallback, nullptr, "AutomaticCallback"},
    {"/AutomaticHoldRetrieve", 2, K::AutomaticHoldRetrieve, &kRecallTimer, "AutomaticHoldRetrieve"},
    {"/BargeInExempt", 3, K::BargeInExempt, nullptr, "BargeInExempt"},
    {"/CallForwardingAlways", 4, K::CallForwardingAlways, &kForwardAlways, "CallForwardingAlways"},
    {"/CallForwardingBusy", 5, K::CallForwardingBusy, &kForwardBusy, "CallForwardingBusy"},
    {"/CallForwardingNoAnswer", 6, K::CallForwardingNoAnswer, &kForwardNoAnswer, "CallForwardingNoAnswer"},
    {"/CallForwardingNotReachable", 7, K::CallForwardingNotReachable, &kForwardNotReachable,
     "CallForwardingNotReachable"},
    {"/CallingLineIDBlockingOverride", 8, K::CallingLineIDBlockingOverride, nullptr, "CallingLineIDBlockingOverride"},
    {"/CallingLineIDDeliveryBlocking", 9, K::CallingLineIDDeliveryBlocking, nullptr, "CallingLineIDDeliveryBlocking"},
    {"/CallingNameRetrieval", 10, K::CallingNameRetrieval, nullptr, "CallingNameRetrieval"},
    {"/CallWaiting", 11, K::CallWaiting, nullptr, "CallWaiting"},
    {"/ConnectedLineIdentificationRestriction", 12, K::ConnectedLineIdentificationRestriction, nullptr,
     "ConnectedLineIdentificationRestriction"},
    {"/DoNotDisturb", 13, K::DoNotDisturb, &kDoNotDisturb, "DoNotDisturb"},
    {"/ExternalCallingLineIDDelivery", 14, K::ExternalCallingLineIDDelivery, nullptr, "ExternalCallingLineIDDelivery"},
    {"/FaxMessaging", 15, K::FaxMessaging, &kFaxMessaging, "FaxMessaging"},
    // The one service whose document is not named after its path.
    {"/IntegratedIMP", 16, K::IntegratedIMP, nullptr, "IntegratedIMPService"},
    {"/InternalCallingLineIDDelivery", 17, K::InternalCallingLineIDDelivery, nullptr, "InternalCallingLineIDDelivery"},
    {"/LegacyAutomaticCallback", 18, K::LegacyAutomaticCallback, nullptr, "LegacyAutomaticCallback"},
    {"/MusicOnHold", 19, K::MusicOnHold, nullptr, "MusicOnHold"},
    {"/MwiDeliveryToMobileEndpoint", 20, K::MwiDeliveryToMobileEndpoint, &kMobileMwi, "MwiDeliveryToMobileEndpoint"},
    {"/RemoteOffice", 21, K::RemoteOffice, &kRemoteOffice, "RemoteOffice"},
};

// An XSI error document refusing the request with error code 4410.
bool refused(const orv::array<orv::u8>& body) {
  orv::xml::tree document;
  return readDocument(body, "ErrorInfo", document) && childText(document, "errorCode") == "4410";
}

}  // namespace

const OnOffServicesManager::ServiceEntry& OnOffServicesManager::entry(orv::i32 row) noexcept { return kServices[row]; }

OnOffServicesManager::OnOffServicesManager(orv::shared_ptr<Hidden::Shared> shared)
    : m_shared(std::move(shared)), m_notifier(m_shared->dispatcher()) {}

bool OnOffServicesManager::allowed(const ServiceEntry& row) const {
  return !m_filtered || m_filter.contains(row.service);
}

void OnOffServicesManager::setState(State next) {
  if (next == m_state) return;
  m_previousState = m_state;
  m_state = next;
  m_notifier.post();
}

void OnOffServicesManager::setServiceFilter(orv::array_set<KnownUserService> services) {
  if (m_state != Initial && m_state != Ready) return;
  m_filter = std::move(services);
  m_filtered = true;
}

void OnOffServicesManager::send(const char* method, orv::i32 row, orv::array<orv::u8>&& body) {
  auto action = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
  action->request.method = method;
  orv::string rest("/services");
  rest.append(kServices[row].path);
  action->request.path = userPath(m_shared->settings().userName.ref(), rest.ref());
  action->request.body = std::move(body);
  const orv::u32 id = m_nextId++;
  const bool stored = orv::string_const_ref(method) == "PUT";
  orv::handle2 handle =
      m_shared->addAction(std::move(action), [this, id, row, stored](orv::auto_ptr<Hidden::Action> done) {
        answered(id, row, stored, std::move(done));
      });
  m_requests.push_back(InFlight{id, std::move(handle)});
}

void OnOffServicesManager::refresh() {
  if (m_state != Initial && m_state != Ready) return;
  setState(Refreshing);
  for (orv::i32 row = 0; row < kServiceCount; ++row) {
    if (allowed(kServices[row])) send("GET", row, {});
  }
  if (m_requests.empty()) setState(Ready);
}

void OnOffServicesManager::setServiceSettings(const ServiceSettings& wanted) {
  if (m_state == Ready) {
    setState(Storing);
  } else if (m_state != Storing) {
    return;
  }
  for (orv::i32 row = 0; row < kServiceCount; ++row) {
    const ServiceEntry& service = kServices[row];
    if (!allowed(service)) continue;
    const orv::u8 status = wanted.status[row];
    if (status != Active && status != Inactive) continue;
    if (m_settings.status[row] == status &&
        (service.codec == nullptr || service.codec->equals(m_settings, wanted))) {
      continue;
    }
    m_settings.status[row] = status;
    if (service.codec != nullptr) service.codec->assign(m_settings, wanted);
    send("PUT", row, documentBody(serviceDocument(row, m_settings)));
  }
  if (m_requests.empty()) setState(Ready);
}

OnOffServicesManager::ServiceStatus OnOffServicesManager::readServiceDocument(orv::i32 row,
                                                                             const orv::array<orv::u8>& body,
                                                                             ServiceSettings& settings) {
  const ServiceEntry& service = kServices[row];
  orv::xml::tree document;
  bool active = false;
  if (readDocument(body, service.element, document) && parseBool(childText(document, "active"), active)) {
    if (service.codec != nullptr) service.codec->read(document, settings);
    return active ? Active : Inactive;
  }
  return refused(body) ? Refused : Failed;
}

orv::xml::tree OnOffServicesManager::serviceDocument(orv::i32 row, const ServiceSettings& settings) {
  const ServiceEntry& service = kServices[row];
  orv::xml::tree document = xsiDocument(service.element);
  document.children.emplace_back("active", settings.status[row] == Active ? "true" : "false");
  if (service.codec != nullptr) service.codec->write(settings, document);
  return document;
}

void OnOffServicesManager::answered(orv::u32 id, orv::i32 row, bool stored, orv::auto_ptr<Hidden::Action> action) {
  orv::i32 kept = 0;
  for (orv::i32 i = 0; i < m_requests.size(); ++i) {
    if (m_requests[i].id != id) m_requests[kept++] = std::move(m_requests[i]);
  }
  m_requests.resize(kept);

  if (!stored) {
    m_settings.status[row] = readServiceDocument(row, action->response.body, m_settings);
  } else if (!action->succeeded()) {
    // The wanted fields stay in the record until the next refresh.
    m_settings.status[row] = refused(action->response.body) ? Refused : Failed;
  }
  if (m_requests.empty() && m_state != Ready) setState(Ready);
}

}  // namespace Broadsoft::Xsi
