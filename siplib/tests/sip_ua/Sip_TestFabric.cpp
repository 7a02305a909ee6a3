// Sip_TestFabric.cpp: the SIP test fabric (see the header).
#include "Sip_TestFabric.h"

#include <cctype>
#include <utility>

#include "orv_sip_derived_messages.h"
#include "orv_sip_tree.h"

namespace Sip::Testing {

namespace {

namespace sip = orv::network::sip;
using orv::xml::tree;

void setAttribute(tree& node, const char* key, const std::string& value) {
  node.attributes[key].value = orv::stable_string(orv::testing_support::view_of(value));
}

orv::u32 nextCallNumber = 1;

}  // namespace

orv::auto_ptr<tree> requestToPeer(const std::string& method, const std::string& extra) {
  const std::string target = std::string("sip:peer@") + kPeerHost;
  orv::auto_ptr<tree> request =
      messageTree(method + " " + target + " SIP/2.0\n" + "Via: SIP/2.0/UDP " + kAgentHost + ":5060\n" +
                  "From: <sip:alice@example.org>\n" + "To: <" + target + ">\n" + "Call-ID: fabric-" +
                  std::to_string(nextCallNumber++) + "@example.org\n" + "Max-Forwards: 70\n" + extra +
                  "Content-Length: 0\n\n");
  setAttribute(*request, "host", kPeerHost);
  setAttribute(*request, "port", "5060");
  setAttribute(*request, "transport", "udp");
  return request;
}

orv::auto_ptr<tree> requestToAgent(const std::string& method, const std::string& extra) {
  const std::string target = std::string("sip:alice@") + kAgentHost;
  orv::auto_ptr<tree> request =
      messageTree(method + " " + target + " SIP/2.0\n" + "Via: SIP/2.0/UDP " + kPeerHost + ":5060\n" +
                  "From: <sip:peer@example.net>;tag=peer-" + std::to_string(nextCallNumber) + "\n" + "To: <" +
                  target + ">\n" + "Call-ID: peer-" + std::to_string(nextCallNumber) + "@example.net\n" + "CSeq: 1 " +
                  method + "\n" + "Max-Forwards: 70\n" + extra + "Content-Length: 0\n\n");
  ++nextCallNumber;
  setAttribute(*request, "host", kAgentHost);
  setAttribute(*request, "port", "5060");
  setAttribute(*request, "transport", "udp");
  return request;
}

// ResponseLog

Shared::ResponseHandler ResponseLog::responses() {
  return [this](orv::auto_ptr<tree> request, orv::auto_ptr<tree> response) {
    seen.push_back(text(response->attributes.get("code").ref()) +
                   (request ? " " + text(request->attributes.get("method").ref()) : std::string(" (no request)")));
  };
}

Shared::ErrorHandler ResponseLog::errors() {
  return [this](const Shared::ErrorStack& error) { seen.push_back("error " + std::to_string((*error)[0].code)); };
}

std::string ResponseLog::joined() const {
  std::string out;
  for (const std::string& s : seen) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Shared::CSeqSource fixedCSeq(orv::u32 number) {
  return [number] { return number; };
}

// ScriptedPeer

ScriptedPeer::ScriptedPeer(orv::network::dns::client& resolver,
                           orv::shared_ptr<sip::layer::abstract_transport> transport)
    : m_layer(resolver, std::move(transport), "peer:") {
  using sip::layer::transaction;
  m_layer.on_request = transaction::message_callback(
      [this](unsigned long id, orv::auto_ptr<tree> request) { onRequest(static_cast<orv::u32>(id), std::move(request)); });
  m_layer.on_response = transaction::message_callback(
      [this](unsigned long, orv::auto_ptr<tree> response) { responses.push_back(std::move(response)); });
  m_layer.on_request_error = transaction::error_callback([](unsigned long, orv::shared_ptr<const orv::error_stack>) {});
  m_layer.on_response_error = transaction::error_callback([](unsigned long, orv::shared_ptr<const orv::error_stack>) {});
  m_layer.on_message_authenticate = transaction::message_hook([](tree&) {});
}

void ScriptedPeer::answer(const std::string& method, const std::string& code, const std::string& phrase) {
  m_rules.push_back(Rule{method, code, phrase});
}

void ScriptedPeer::answerHeld(std::size_t index, const std::string& code, const std::string& phrase) {
  respond(received.at(index), code, phrase);
}

void ScriptedPeer::send(orv::auto_ptr<tree> request) { m_layer.start_client_transaction(std::move(request)); }

std::string ScriptedPeer::methods() const {
  std::string out;
  for (const Received& r : received) {
    if (!out.empty()) out += " ";
    out += text(r.request->attributes.get("method").ref());
  }
  return out;
}

void ScriptedPeer::onRequest(orv::u32 id, orv::auto_ptr<tree> request) {
  received.push_back(Received{id, std::move(request), false});
  const std::string method = text(received.back().request->attributes.get("method").ref());
  for (const Rule& rule : m_rules) {
    if (rule.method == method) {
      respond(received.back(), rule.code, rule.phrase);
      return;
    }
  }
}

void ScriptedPeer::respond(Received& to, const std::string& code, const std::string& phrase) {
  if (to.serverId == 0) return;  // an ACK outside any transaction
  orv::auto_ptr<tree> response;
  sip::make_response(response, orv::testing_support::view_of(code), orv::testing_support::view_of(phrase),
                     *to.request);
  if (code[0] != '1') {
    (*response)["Headers"]["To"]["Params"].attributes["tag"].value = orv::stable_string("peer-tag");
    to.answered = true;
  }
  m_layer.send_server_response(to.serverId, std::move(response));
}

// Fabric

Fabric::Fabric() {
  resolver = orv::make_auto<orv::network::dns::client>(
      orv::auto_ptr<orv::network::dns::transport>(orv::make_auto<sip::memory::null_dns_transport>()));
  agentTransport = orv::make_shared<sip::memory::memory_transport>(kAgentHost, "5060");
  peerTransport = orv::make_shared<sip::memory::memory_transport>(kPeerHost, "5060");
  agentTransport->peer = peerTransport.get();
  peerTransport->peer = agentTransport.get();
  peer = orv::make_auto<ScriptedPeer>(*resolver, orv::shared_ptr<sip::layer::abstract_transport>(peerTransport));
  services.resolver = resolver.get();
}

Fabric::~Fabric() {
  peer.reset();
  // What the layers posted to each other dies with the transports.
  agentTransport->peer = nullptr;
  peerTransport->peer = nullptr;
}

SharedReference Fabric::makeAgent(const Settings& settings, const char* prefix) {
  return SharedReference(new Shared(services, globals,
                                    orv::shared_ptr<sip::layer::abstract_transport>(agentTransport),
                                    orv::make_auto<Settings>(settings), prefix));
}

}  // namespace Sip::Testing

namespace Sip {

// SharedTestAccess

Shared::DialogState& SharedTestAccess::addDialog(Shared& shared, const std::string& callId,
                                                 const std::string& localTag, const std::string& remoteTag) {
  auto state = orv::make_auto<Shared::DialogState>();
  state->callId = orv::testing_support::view_of(callId);
  state->localTag = orv::testing_support::view_of(localTag);
  state->remoteTag = orv::testing_support::view_of(remoteTag);
  std::string id = callId + localTag + remoteTag;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *shared.m_dialogs.set(orv::testing_support::view_of(id), std::move(state));
}

Shared::DialogState* SharedTestAccess::findDialog(Shared& shared, const std::string& id) {
  auto* found = shared.m_dialogs.find(orv::testing_support::view_of(id));
  return found == nullptr ? nullptr : found->get();
}

orv::i32 SharedTestAccess::dialogCount(Shared& shared) { return shared.m_dialogs.size(); }

void SharedTestAccess::addDialogCreatingRequest(Shared& shared, CreateDialogRequestId& id, orv::u32 transaction) {
  auto record = orv::make_auto<Shared::DialogCreatingRequest>();
  record->id = &id;
  shared.m_dialogCreatingRequests.set(transaction, std::move(record));
}

std::string SharedTestAccess::headerSlots(Shared& shared, const std::string& name) {
  const auto* list = shared.m_headerCallbacks.find(orv::testing_support::view_of(name));
  if (list == nullptr) return "none";
  std::string out;
  for (const auto& entry : (*list)->slots) out += entry ? "x" : "-";
  return out;
}

orv::i32 SharedTestAccess::serverHandlerCount(Shared& shared) { return shared.m_serverRequestHandlers.size(); }

const RouteSet& SharedTestAccess::currentRouteSet(Shared& shared) { return shared.m_currentRouteSet; }

void SharedTestAccess::setChannelAddresses(Shared& shared, const Shared::ChannelAddresses& addresses) {
  shared.m_channelAddresses = addresses;
}

void SharedTestAccess::setCurrentContact(Shared& shared, const orv::xml::tree& contact) {
  shared.m_currentContact = contact;
}

}  // namespace Sip
