// Sip_SharedResponses.cpp: the Allow and Supported lists of every message
// the core writes, the responses it builds to received requests, and how
// dialogs show in its log.
#include <utility>

#include "Sip_Shared.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_tree.h"
#include "orv_xml_writer.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::xml::tree;

bool isRequestFor(const tree& message, const char* method) noexcept {
  return message.name == orv::string_const_ref(names::request) &&
         message.attributes.get(names::method) == orv::string_const_ref(method);
}

orv::string prettyXml(const tree& node) { return orv::xml::to_pretty_string(node, 2, 0); }

}  // namespace

void Shared::addAllowList(tree& message) {
  enter("Sip::Shared::addAllowList");
  // PRACK, UPDATE, SUBSCRIBE and PUBLISH are never listed.
  tree& allow = message[names::headers].children.emplace_back(orv::stable_string("Allow-List"));
  for (const char* method : {"ACK", "BYE", "CANCEL", "INFO", "INVITE"}) allow.children.emplace_back(orv::stable_string(method));
  if (m_settings.Optional.Allow.Message) allow.children.emplace_back(orv::stable_string("MESSAGE"));
  for (const char* method : {"NOTIFY", "OPTIONS", "REFER"}) allow.children.emplace_back(orv::stable_string(method));
}

void Shared::addSupportedList(tree& message) {
  enter("Sip::Shared::addSupportedList");
  tree& supported = message[names::headers].children.emplace_back(orv::stable_string("Supported-List"));
  supported.children.emplace_back(orv::stable_string("replaces"));
  supported.children.emplace_back(orv::stable_string("path"));
  const Settings::CiscoSettings& cisco = m_settings.Optional.Cisco;
  if ((cisco.EnableFeatureHold || cisco.EnableSessionPersistency) && isRequestFor(message, "REGISTER")) {
    supported.children.emplace_back(orv::stable_string("X-cisco-callinfo"));
  }
  // RFC 4662: resource lists are asked for in SUBSCRIBE.
  if (isRequestFor(message, "SUBSCRIBE")) supported.children.emplace_back(orv::stable_string("eventlist"));
  // RFC 5627 and RFC 5626 go with an instance id.
  if (m_settings.Optional.Capabilities.find("sip.instance") != nullptr) {
    supported.children.emplace_back(orv::stable_string("gruu"));
    supported.children.emplace_back(orv::stable_string("outbound"));
  }
}

orv::auto_ptr<tree> Shared::createServerResponse(orv::string_const_ref phrase, orv::string_const_ref code,
                                                 const tree& request) {
  enter("Sip::Shared::createServerResponse");
  orv::auto_ptr<tree> response;
  orv::network::sip::make_response(response, code, phrase, request);
  tree& contact = (*response)[names::headers]["Contact-List"]["Contact"];
  if (m_currentContact.name == orv::string_const_ref("Contact")) {
    contact = m_currentContact;
  } else {
    tree& uri = contact[names::uri];
    uri.attributes[names::user].value = orv::stable_string(m_settings.UserName.ref());
    const Settings::PreferredContactSettings& preferred = m_settings.Optional.PreferredContact;
    if (!preferred.Host.empty()) uri.attributes[names::host].value = orv::stable_string(preferred.Host.ref());
    if (!preferred.Port.empty()) uri.attributes[names::port].value = orv::stable_string(preferred.Port.ref());
    if (!m_settings.Optional.Capabilities.empty()) m_settings.Optional.Capabilities.write_params(contact);
  }
  addAllowList(*response);
  addSupportedList(*response);
  return response;
}

orv::auto_ptr<tree> Shared::createServerResponse500WithRetryAfter(u32 seconds, const tree& request) {
  enter("Sip::Shared::createServerResponse500WithRetryAfter");
  orv::auto_ptr<tree> response = createServerResponse("Server Internal Error", "500", request);
  (*response)[names::headers]["Retry-After"].attributes["seconds"].set_value(seconds);
  return response;
}

void Shared::addDialogAttributes(const DialogState& dialog, orv::incident::hidden::log& entry) {
  enter("Sip::Shared::addDialogAttributes");
  entry.set_attribute("Status", dialog.owner != nullptr ? "Alive" : "Zombie");
  entry.set_string_attribute("Call Id", dialog.callId);
  entry.set_string_attribute("Local Tag", dialog.localTag);
  entry.set_string_attribute("Remote Tag", dialog.remoteTag);
  entry.set_uint_attribute("Local SeqNo", dialog.localSeqNo);
  if (dialog.remoteSeqNo.has_value()) {
    entry.set_uint_attribute("Remote SeqNo", *dialog.remoteSeqNo);
  } else {
    entry.set_attribute("Remote SeqNo", "null");
  }
  entry.set_string_attribute("Local URI", prettyXml(dialog.localUri));
  entry.set_string_attribute("Remote URI", prettyXml(dialog.remoteUri));
  entry.set_string_attribute("Remote Target", prettyXml(dialog.remoteTarget));
  entry.set_string_attribute("Route Set", prettyXml(dialog.routeSet));
}

orv::string Shared::existingDialogIdsText() {
  enter("Sip::Shared::existingDialogIdsText");
  if (m_dialogs.empty()) return orv::string("(None)");
  orv::string text;
  for (i32 i = 0; i < m_dialogs.size(); ++i) {
    if (i > 0) text.append("\n");
    text.append(m_dialogs.at_index(i).key.ref());
  }
  return text;
}

}  // namespace Sip
