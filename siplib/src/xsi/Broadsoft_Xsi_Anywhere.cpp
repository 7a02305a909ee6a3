#include "Broadsoft_Xsi_Anywhere.h"

#include <utility>

#include "Broadsoft_Xsi_Document.h"

namespace Broadsoft::Xsi {

namespace {

constexpr const char kActionsRoot[] = "/com.broadsoft.xsi-actions";

// One operation in flight. The caller's handle is its only strong
// reference; the framework's completion holds a weak one, so releasing the
// handle withdraws the action and takes back a result already posted.
template <class Result>
struct RequestInfo {
  RequestInfo(orv::callback<void(Result)>&& done, const orv::shared_ptr<orv::message::dispatcher>& target)
      : callback(std::move(done)), notifier(target) {}

  orv::handle2 action;
  orv::callback<void(Result)> callback;
  orv::notifier notifier;
};

template <class Result>
class ResultMessage final : public orv::message {
 public:
  ResultMessage(const orv::callback<void(Result)>& callback, Result result)
      : orv::message(ORV_HERE), m_callback(callback), m_result(std::move(result)) {}
  void handle() override {
    if (m_callback) m_callback(std::move(m_result));
  }

 private:
  orv::callback<void(Result)> m_callback;
  Result m_result;
};

template <class Result>
void deliver(RequestInfo<Result>& request, Result result) {
  request.action.release();
  request.notifier.post(orv::auto_ptr<orv::message>(new ResultMessage<Result>(request.callback, std::move(result))));
}

template <class Result>
using Reader = Result (*)(const Hidden::Action&);

template <class Result>
orv::handle2 start(Hidden::Shared& shared, orv::auto_ptr<Hidden::Action> action, orv::callback<void(Result)> done,
                   Reader<Result> read) {
  auto request = orv::make_shared<RequestInfo<Result>>(std::move(done), shared.dispatcher());
  orv::weak_ptr<RequestInfo<Result>> weak(request);
  request->action = shared.addAction(std::move(action), [weak, read](orv::auto_ptr<Hidden::Action> finished) {
    if (auto held = weak.lock()) deliver(*held, read(*finished));
  });
  return orv::handle2(std::move(request));
}

// An operation refused before anything was sent: its result is still
// posted, never delivered inside the call.
template <class Result>
orv::handle2 refuse(Hidden::Shared& shared, orv::callback<void(Result)> done, Result result) {
  auto request = orv::make_shared<RequestInfo<Result>>(std::move(done), shared.dispatcher());
  deliver(*request, std::move(result));
  return orv::handle2(std::move(request));
}

orv::auto_ptr<Hidden::Action> newAction(const char* method, orv::string path) {
  auto action = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
  action->request.method = method;
  action->request.path = std::move(path);
  return action;
}

orv::string locationPath(orv::string_const_ref uri) {
  orv::string path(kActionsRoot);
  path.append(uri);
  return path;
}

orv::string_const_ref view(orv::array_const_ref<char> text) { return orv::string_const_ref(text.data(), text.size()); }

bool succeeded(const Hidden::Action& action) { return action.succeeded(); }

orv::auto_ptr<Anywhere::ServiceSettings> readService(const Hidden::Action& action) {
  auto settings = orv::auto_ptr<Anywhere::ServiceSettings>(new Anywhere::ServiceSettings);
  if (!action.succeeded() || !Anywhere::readServiceSettings(action.response.body, *settings)) return {};
  return settings;
}

orv::auto_ptr<Anywhere::LocationSettings> readLocation(const Hidden::Action& action) {
  auto settings = orv::auto_ptr<Anywhere::LocationSettings>(new Anywhere::LocationSettings);
  if (!action.succeeded() || !Anywhere::readLocationSettings(action.response.body, *settings)) return {};
  return settings;
}

void addFlag(orv::xml::tree& document, const char* name, bool value) {
  document.children.emplace_back(name, value ? "true" : "false");
}

}  // namespace

Anywhere::Anywhere(orv::shared_ptr<Hidden::Shared> shared) : m_shared(std::move(shared)) {}

bool Anywhere::usableLocationUri(orv::string_const_ref uri) noexcept {
  if (uri.empty() || uri[0] != '/') return false;
  for (const char c : uri) {
    if (c <= ' ' || c >= 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

bool Anywhere::readServiceSettings(const orv::array<orv::u8>& body, ServiceSettings& out) {
  orv::xml::tree document;
  if (!readDocument(body, "BroadWorksAnywhere", document)) return false;
  (void)parseBool(childText(document, "alertAllLocationsForClickToDialCalls"), out.alertAllLocationsForClickToDialCalls);
  (void)parseBool(childText(document, "alertAllLocationsForGroupPagingCalls"), out.alertAllLocationsForGroupPagingCalls);
  const orv::xml::tree& locations = document.child("locations");
  out.locations.reserve(locations.children.size());
  for (const orv::xml::tree* entry : locations.children) {
    if (entry->name.ref() != "location") continue;
    Location location;
    location.locationUri = childText(*entry, "locationUri");
    location.phoneNumber = childText(*entry, "phoneNumber");
    location.description = childText(*entry, "description");
    (void)parseBool(childText(*entry, "active"), location.active);
    if (location.locationUri.empty() || location.phoneNumber.empty()) continue;
    out.locations.push_back(std::move(location));
  }
  return true;
}

bool Anywhere::readLocationSettings(const orv::array<orv::u8>& body, LocationSettings& out) {
  orv::xml::tree document;
  if (!readDocument(body, "BroadWorksAnywhereLocation", document)) return false;
  out.phoneNumber = childText(document, "phoneNumber");
  out.description = childText(document, "description");
  out.outboundAlternateNumber = childText(document, "outboundAlternateNumber");
  (void)parseBool(childText(document, "active"), out.active);
  (void)parseBool(childText(document, "broadworksCallControl"), out.broadworksCallControl);
  (void)parseBool(childText(document, "useDiversionInhibitor"), out.useDiversionInhibitor);
  (void)parseBool(childText(document, "answerConfirmationRequired"), out.answerConfirmationRequired);
  const orv::xml::tree& criteria = document.child("criteriaActivation");
  out.criteriaName = childText(criteria, "criteriaName");
  (void)parseBool(childText(criteria, "active"), out.criteriaActive);
  return true;
}

orv::xml::tree Anywhere::serviceDocument(const BasicServiceSettings& settings) {
  orv::xml::tree document = xsiDocument("BroadWorksAnywhere");
  addFlag(document, "alertAllLocationsForClickToDialCalls", settings.alertAllLocationsForClickToDialCalls);
  addFlag(document, "alertAllLocationsForGroupPagingCalls", settings.alertAllLocationsForGroupPagingCalls);
  return document;
}

orv::xml::tree Anywhere::locationDocument(const LocationSettings& settings, bool updateForm) {
  orv::xml::tree document = xsiDocument("BroadWorksAnywhereLocation");
  if (updateForm) document.attributes.append("xmlns:xsi", kSchemaInstanceNamespace);
  // Optional texts: always in the update form (an empty one as a nil
  // element), only when set in the create form.
  const auto addOptional = [&document, updateForm](const char* name, const orv::string& value) {
    if (!value.empty()) {
      document.children.emplace_back(name, orv::stable_string(value.ref()));
    } else if (updateForm) {
      orv::xml::tree& nil = document.children.emplace_back(name);
      nil.attributes.append("xsi:nil", "true");
    }
  };
  document.children.emplace_back("phoneNumber", orv::stable_string(settings.phoneNumber.ref()));
  addOptional("description", settings.description);
  addFlag(document, "active", settings.active);
  addOptional("outboundAlternateNumber", settings.outboundAlternateNumber);
  addFlag(document, "broadworksCallControl", settings.broadworksCallControl);
  addFlag(document, "useDiversionInhibitor", settings.useDiversionInhibitor);
  addFlag(document, "answerConfirmationRequired", settings.answerConfirmationRequired);
  return document;
}

orv::handle2 Anywhere::getServiceSettings(ServiceSettingsCallback done) {
  auto action = newAction("GET", userPath(m_shared->settings().userName.ref(), "/services/BroadWorksAnywhere"));
  return start<orv::auto_ptr<ServiceSettings>>(*m_shared, std::move(action), std::move(done), &readService);
}

orv::handle2 Anywhere::setServiceSettings(const BasicServiceSettings& settings, ResultCallback done) {
  auto action = newAction("PUT", userPath(m_shared->settings().userName.ref(), "/services/BroadWorksAnywhere"));
  action->request.body = documentBody(serviceDocument(settings));
  return start<bool>(*m_shared, std::move(action), std::move(done), &succeeded);
}

orv::handle2 Anywhere::getLocationSettings(orv::array_const_ref<char> locationUri, LocationSettingsCallback done) {
  if (!usableLocationUri(view(locationUri))) {
    return refuse<orv::auto_ptr<LocationSettings>>(*m_shared, std::move(done), {});
  }
  auto action = newAction("GET", locationPath(view(locationUri)));
  return start<orv::auto_ptr<LocationSettings>>(*m_shared, std::move(action), std::move(done), &readLocation);
}

orv::handle2 Anywhere::createLocationSettings(const LocationSettings& settings, ResultCallback done) {
  return putOrPostLocationSettings(orv::array_const_ref<char>("POST", 4), settings, std::move(done));
}

orv::handle2 Anywhere::updateLocationSettings(const LocationSettings& settings, ResultCallback done) {
  return putOrPostLocationSettings(orv::array_const_ref<char>("PUT", 3), settings, std::move(done));
}

orv::handle2 Anywhere::putOrPostLocationSettings(orv::array_const_ref<char> method, const LocationSettings& settings,
                                                 ResultCallback done) {
  const bool updateForm = view(method) == "PUT";
  orv::string path;
  if (updateForm) {
    if (!usableLocationUri(settings.locationUri.ref())) return refuse<bool>(*m_shared, std::move(done), false);
    path = locationPath(settings.locationUri.ref());
  } else {
    path = userPath(m_shared->settings().userName.ref(), "/services/BroadWorksAnywhere/Location");
  }
  auto action = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
  action->request.method = view(method);
  action->request.path = std::move(path);
  action->request.body = documentBody(locationDocument(settings, updateForm));
  return start<bool>(*m_shared, std::move(action), std::move(done), &succeeded);
}

orv::handle2 Anywhere::removeLocationSettings(orv::array_const_ref<char> locationUri, ResultCallback done) {
  if (!usableLocationUri(view(locationUri))) return refuse<bool>(*m_shared, std::move(done), false);
  auto action = newAction("DELETE", locationPath(view(locationUri)));
  return start<bool>(*m_shared, std::move(action), std::move(done), &succeeded);
}

}  // namespace Broadsoft::Xsi
