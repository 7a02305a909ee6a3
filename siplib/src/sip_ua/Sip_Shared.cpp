// Sip_Shared.cpp: the core's construction and destruction, its reference
// count, method history and accessors, the records, dialog ids and the
// `Sip::Dialog` handle.
#include "Sip_Shared.h"

#include <utility>

#include "Sip_Route.h"
#include "Sip_SharedDelivery.h"
#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_format.h"
#include "orv_sip_tree.h"
#include "orv_thread.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::xml::tree;

// "SipUserAgent[n]": a number per core of the process, never an address,
// so logs name cores without telling where the heap is.
std::atomic<u32> nextUserAgentNumber{1};

orv::shared_ptr<orv::network::sip::layer::abstract_transport> makeOwnTransport(const NetworkServices& services,
                                                                               const Settings& settings,
                                                                               orv::string_const_ref prefix) {
  ORV_THROW_IF(services.network == nullptr || services.hosts == nullptr);
  return orv::shared_ptr<orv::network::sip::layer::abstract_transport>(
      orv::make_shared<orv::network::sip::layer::transport2>(*services.network, *services.hosts,
                                                             settings.Optional.TransportLayer, prefix));
}

orv::network::dns::client& resolverOf(const NetworkServices& services) {
  ORV_THROW_IF(services.resolver == nullptr);
  return *services.resolver;
}

// The "tag" parameter of a name-addr header of the message.
const orv::stable_string& tagOf(const tree& headers, orv::string_const_ref header) {
  return headers.child(header).child(names::params).attributes.get("tag");
}

orv::string dialogIdOf(const tree& message, orv::string_const_ref localHeader, orv::string_const_ref remoteHeader) {
  const tree& headers = message.child(names::headers);
  const tree& callId = headers.child("Call-ID");
  const orv::stable_string& local = tagOf(headers, localHeader);
  if (callId.data.empty() || local.empty()) return {};
  orv::string id(callId.data.ref());
  id.append(local.ref());
  id.append(tagOf(headers, remoteHeader).ref());
  for (orv::i32 i = 0; i < id.size(); ++i) id[i] = orv::ascii::to_lower(id[i]);
  return id;
}

}  // namespace

// SharedReference

SharedReference::SharedReference(Shared* shared) noexcept : m_shared(shared) {
  if (m_shared != nullptr) m_shared->addReference();
}
SharedReference::SharedReference(const SharedReference& other) noexcept : SharedReference(other.m_shared) {}
SharedReference::SharedReference(SharedReference&& other) noexcept : m_shared(other.m_shared) {
  other.m_shared = nullptr;
}
SharedReference& SharedReference::operator=(SharedReference other) noexcept {
  std::swap(m_shared, other.m_shared);
  return *this;
}
SharedReference::~SharedReference() { reset(); }
void SharedReference::reset() noexcept {
  Shared* held = m_shared;
  m_shared = nullptr;
  if (held != nullptr) held->releaseReference();
}

// NameAddr

NameAddr NameAddr::fromSettings(const Settings& settings) {
  requireHeaderText(settings.Optional.UserDisplayName, "UserDisplayName");
  NameAddr made;
  made.displayName = orv::stable_string(settings.Optional.UserDisplayName.ref());
  made.user = orv::stable_string(settings.UserName.ref());
  made.host = orv::stable_string(settings.Domain.ref());
  made.port = orv::stable_string(settings.Optional.DomainPort.ref());
  return made;
}

bool NameAddr::isEmpty() const noexcept {
  return scheme.empty() && displayName.empty() && user.empty() && userParameters.empty() && host.empty() &&
         port.empty() && parameters.empty();
}

// Request handles and records

CreateDialogRequestId::CreateDialogRequestId(Shared& owner) : shared(&owner), notifier(owner.dispatcher()) {}

CreateDialogRequestId::~CreateDialogRequestId() {
  if (shared != nullptr) shared->cancelCreateDialog(*this, cancelReason, cancelWarning);
  notifier.cancel();
}

Shared::ClientRequestId::ClientRequestId(Shared& owner, Dialog* inDialog)
    : shared(&owner), dialog(inDialog), notifier(owner.dispatcher()), number(takeNumber()) {}

Shared::ClientRequestId::~ClientRequestId() {
  if (shared != nullptr) {
    if (dialog != nullptr) {
      shared->cancelClientRequest(*dialog, *this);
    } else {
      shared->cancelClientRequest(*this);
    }
  }
  notifier.cancel();
}

Shared::ClientRequest::~ClientRequest() {
  if (id != nullptr) id->shared = nullptr;
}

Shared::DialogCreatingRequest::~DialogCreatingRequest() {
  if (id != nullptr) id->shared = nullptr;
}

Shared::DialogState::DialogState()
    : localUri(orv::stable_string("From")),
      remoteUri(orv::stable_string("To")),
      remoteTarget(orv::stable_string("Contact")),
      routeSet(orv::stable_string("Route-List")) {}

Shared::DialogState::~DialogState() {
  // The dialog's request handles stay with their users: detached here, so
  // releasing one later touches nothing.
  for (ClientRequestId* id : clientRequestIds) id->shared = nullptr;
}

// Construction and destruction

Shared::Shared(const NetworkServices& services, Globals& globals,
               orv::shared_ptr<orv::network::sip::layer::abstract_transport> transport,
               orv::auto_ptr<Settings> settings, orv::string_const_ref prefix)
    : Shared(services, globals, std::move(transport), settings, prefix, 0) {}

Shared::Shared(const NetworkServices& services, Globals& globals, orv::auto_ptr<Settings> settings,
               orv::string_const_ref prefix)
    : Shared(services, globals, makeOwnTransport(services, *settings, prefix), settings, prefix, 0) {}

Shared::Shared(const NetworkServices& services, Globals& globals,
               orv::shared_ptr<orv::network::sip::layer::abstract_transport> transport,
               orv::auto_ptr<Settings>& settings, orv::string_const_ref prefix, int)
    : m_threadId(orv::thread::current_id()),
      m_logTag(orv::format("%{}SipUserAgent[%{}]", prefix, nextUserAgentNumber.fetch_add(1))),
      m_dispatcher(&globals),
      m_transportDispatcher(transport->dispatcher()),
      m_transactionLayer(resolverOf(services), std::move(transport), m_logTag),
      m_reposter(m_transportDispatcher) {
  orv::random::uniform::generator::acquire_shared(m_randomGenerator);
  ORV_THROW_IF(!settings);
  m_settings.swap(*settings);
  constructorBody();
}

void Shared::constructorBody() {
  enter("Sip::Shared::constructorBody");
  // A display name goes into every From we write: refused here, where it
  // enters, rather than by the printer at the first send.
  requireHeaderText(m_settings.Optional.UserDisplayName, "UserDisplayName");
  normalizeRouteSchemes(m_settings.RouteSet);
  copyRouteSet(m_currentRouteSet, m_settings.RouteSet);
  for (RouteSet& set : m_settings.Optional.Cisco.RedundantRouteSets) normalizeRouteSchemes(set);
  if (m_settings.Optional.InteropVariant == InteropVariant::IpMultimediaSubsystem && m_settings.Optional.Allow.Message) {
    // RFC 3840 feature tag of 3GPP TS 24.341: SMS over IP.
    m_settings.Optional.Capabilities.add("g.3gpp.smsip", "TRUE");
  }
  bindTransactionLayer();
}

void Shared::bindTransactionLayer() {
  using orv::network::sip::layer::abstract_transport;
  using orv::network::sip::layer::transaction;
  m_transactionLayer.on_request = transaction::message_callback(
      [this](unsigned long id, orv::auto_ptr<tree> request) { requestHandler(static_cast<u32>(id), std::move(request)); });
  m_transactionLayer.on_request_error = transaction::error_callback(
      [this](unsigned long id, ErrorStack error) { requestError(static_cast<u32>(id), error); });
  m_transactionLayer.on_response = transaction::message_callback([this](unsigned long id, orv::auto_ptr<tree> response) {
    responseHandler(static_cast<u32>(id), std::move(response));
  });
  m_transactionLayer.on_response_error = transaction::error_callback(
      [this](unsigned long id, ErrorStack error) { responseError(static_cast<u32>(id), error); });
  m_transactionLayer.on_message_authenticate = transaction::message_hook(this, &Shared::messageAuthenticate);
  m_transactionLayer.on_message_pre_send = transaction::message_hook(this, &Shared::messagePreSend);
  m_transactionLayer.on_transport_error = abstract_transport::error_callback(this, &Shared::transportError);
  m_transactionLayer.on_channel_addresses =
      abstract_transport::addresses_callback(this, &Shared::transportChannelAddressesChanged);
}

Shared::~Shared() {
  enter("Sip::Shared::~Shared");
  // Every listener node holds a reference, so none is left.
  ORV_ASSERT(m_registrations == nullptr);
  m_reposter.cancel();
  // The members go in the reverse order of their declaration: the
  // transaction layer first (silently ending every transaction), then the
  // registries (cancelling queued deliveries), the requests and dialogs
  // (detaching their handles), the route set and settings, the generator.
}

void Shared::addReference() noexcept {
  ORV_ASSERT(orv::thread::current_id() == m_threadId);
  ++m_referenceCount;
}

void Shared::releaseReference() noexcept {
  ORV_ASSERT(orv::thread::current_id() == m_threadId);
  ORV_ASSERT(m_referenceCount > 0);
  if (--m_referenceCount == 0) delete this;
}

void Shared::enter(const char* name) noexcept {
  ORV_ASSERT(orv::thread::current_id() == m_threadId);
  if (m_methodHistoryEnd - m_methodHistoryFirst == kMethodHistorySize) {
    if (++m_methodHistoryFirst >= kMethodHistorySize) {
      m_methodHistoryFirst -= kMethodHistorySize;
      m_methodHistoryEnd -= kMethodHistorySize;
    }
  }
  m_methodHistory[m_methodHistoryEnd % kMethodHistorySize] = name;
  ++m_methodHistoryEnd;
}

orv::array<const char*> Shared::methodHistory() const {
  orv::array<const char*> names;
  for (u32 i = m_methodHistoryFirst; i != m_methodHistoryEnd; ++i) names.push_back(m_methodHistory[i % kMethodHistorySize]);
  return names;
}

Globals& Shared::global() {
  enter("Sip::Shared::global");
  return *m_dispatcher;
}

const orv::shared_ptr<orv::message::dispatcher>& Shared::dispatcher() {
  enter("Sip::Shared::dispatcher");
  return m_transportDispatcher;
}

const Settings& Shared::settings() {
  enter("Sip::Shared::settings");
  return m_settings;
}

const orv::string& Shared::correlationId() {
  enter("Sip::Shared::correlationId");
  return m_logTag;
}

orv::string Shared::dialogCallId(const Dialog& dialog) {
  enter("Sip::Shared::dialogCallId");
  return m_dialogs.at(dialog.id())->callId;
}

orv::string Shared::dialogLocalTag(const Dialog& dialog) {
  enter("Sip::Shared::dialogLocalTag");
  return m_dialogs.at(dialog.id())->localTag;
}

orv::string Shared::dialogRemoteTag(const Dialog& dialog) {
  enter("Sip::Shared::dialogRemoteTag");
  return m_dialogs.at(dialog.id())->remoteTag;
}

orv::string Shared::requestDialogId(const tree& request) {
  enter("Sip::Shared::requestDialogId");
  return dialogIdOf(request, "To", "From");
}

orv::string Shared::responseDialogId(const tree& response) {
  enter("Sip::Shared::responseDialogId");
  return dialogIdOf(response, "From", "To");
}

u32 Shared::effectiveExpires(u32 expires) {
  enter("Sip::Shared::effectiveExpires");
  const orv::u64 factor = m_settings.Optional.RegistrationRefreshFactorInPercents;
  // 64 bits: an Expires near 2^32 times a factor cannot overflow. A factor
  // above 100 would refresh after the binding expired: the result stays
  // within [0, e].
  const orv::u64 scaled = (expires / 100) * factor + ((expires % 100) * factor) / 100;
  return scaled < expires ? static_cast<u32>(scaled) : expires;
}

// Dialogs

void Shared::closeDialog(Dialog& dialog, orv::auto_ptr<tree> closingRequest) {
  enter("Sip::Shared::closeDialog");
  const i32 at = m_dialogs.index_of(dialog.id());
  if (at == m_dialogs.size()) return;
  DialogState& state = *m_dialogs.at_index(at).value;
  state.owner = nullptr;
  // Sending the closing request comes with in-dialog requests; until then
  // it goes with the handle.
  closingRequest.reset();
  if (state.establishingRequest == nullptr && state.requests.empty() && state.delayedRequests.empty()) {
    m_dialogs.erase(at);
  }
}

Dialog::Dialog(Shared& shared, orv::string_const_ref id)
    : m_shared(&shared), m_id(id), m_notifier(shared.m_transportDispatcher) {}

Dialog::~Dialog() {
  m_shared->closeDialog(*this, std::move(m_closingRequest));
  m_notifier.cancel();
}

}  // namespace Sip
