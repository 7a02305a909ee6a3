#include "Xmpp_Iq.h"

#include <utility>

#include "Xmpp_Namespaces.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_location.h"

namespace Xmpp {

namespace {

struct Condition {
  orv::string_const_ref name;
  orv::string_const_ref type;
};

// Indexed by StanzaError.
constexpr Condition kConditions[kStanzaErrorCount] = {
    {"bad-request", "modify"},
    {"conflict", "cancel"},
    {"feature-not-implemented", "cancel"},
    {"forbidden", "auth"},
    {"gone", "modify"},
    {"internal-server-error", "wait"},
    {"item-not-found", "cancel"},
    {"jid-malformed", "modify"},
    {"not-acceptable", "modify"},
    {"not-allowed", "cancel"},
    {"not-authorized", "auth"},
    {"payment-required", "auth"},
    {"recipient-unavailable", "wait"},
    {"redirect", "modify"},
    {"registration-required", "auth"},
    {"remote-server-not-found", "cancel"},
    {"remote-server-timeout", "wait"},
    {"resource-constraint", "wait"},
    {"service-unavailable", "cancel"},
    {"subscription-required", "auth"},
    {"undefined-condition", "cancel"},
    {"unexpected-request", "wait"},
};

// The process-wide request counter (the logic thread only).
orv::u32 g_nextIqId = 1;

// An attribute's value, or null when the attribute is absent.
const orv::stable_string* attributeOf(const orv::xml::tree& element, orv::string_const_ref key) noexcept {
  const orv::i32 at = element.attributes.find_index(key);
  return at == element.attributes.size() ? nullptr : &element.attributes.pair(at).value;
}

orv::string_const_ref textOf(const orv::stable_string* value) noexcept {
  return value == nullptr ? orv::string_const_ref() : value->ref();
}

void setAttribute(orv::xml::tree& element, orv::string_const_ref key, orv::string_const_ref value) {
  element.attributes[key].value = orv::stable_string(value);
}

void makeReply(orv::xml::tree& reply, const orv::xml::tree& request, orv::string_const_ref type, const Jid& bound) {
  reply.name = orv::stable_string("iq");
  if (const orv::stable_string* to = attributeOf(request, "to")) {
    reply.attributes["from"].value = *to;
  } else if (!bound.isEmpty()) {
    setAttribute(reply, "from", bound.toString());
  }
  if (const orv::stable_string* from = attributeOf(request, "from")) reply.attributes["to"].value = *from;
  setAttribute(reply, "id", textOf(attributeOf(request, "id")));
  setAttribute(reply, "type", type);
}

}  // namespace

orv::string_const_ref conditionName(StanzaError condition) noexcept {
  return kConditions[static_cast<orv::u32>(condition)].name;
}

orv::string_const_ref errorType(StanzaError condition) noexcept {
  return kConditions[static_cast<orv::u32>(condition)].type;
}

void makeResult(orv::xml::tree& reply, const orv::xml::tree& request, const Jid& bound) {
  makeReply(reply, request, "result", bound);
}

void makeError(orv::xml::tree& reply, const orv::xml::tree& request, StanzaError condition, const Jid& bound) {
  makeReply(reply, request, "error", bound);
  orv::xml::tree& error = reply.children.emplace_back(orv::stable_string("error"));
  setAttribute(error, "type", errorType(condition));
  orv::xml::tree& named = error.children.emplace_back(orv::stable_string(conditionName(condition)));
  setAttribute(named, "xmlns", kStanzaErrorsNamespace);
}

// ---------------------------------------------------------------------------

Iq::Iq(Kind kind) : m_kind(kind) {
  // Printed as a signed 32-bit number, as the counter has always been.
  m_id.append_format("%{}", static_cast<orv::i32>(g_nextIqId));
  ++g_nextIqId;
}

Iq::~Iq() = default;

Service::~Service() = default;

// ---------------------------------------------------------------------------

IqExchange::IqExchange(Sender send, orv::string_const_ref logChannel)
    : m_send(std::move(send)), m_logChannel(logChannel) {}

IqExchange::~IqExchange() = default;

void IqExchange::addService(Service& service) {
  m_services.push_back(&service);
}

void IqExchange::removeService(Service& service) {
  for (orv::i32 i = 0; i < m_services.size(); ++i) {
    if (m_services[i] == &service) {
      m_services.erase(i, 1);
      return;
    }
  }
}

void IqExchange::sendIq(orv::auto_ptr<Iq>&& request) {
  orv::xml::tree iq(orv::stable_string("iq"));
  setAttribute(iq, "id", request->id());
  setAttribute(iq, "type", request->kind() == Iq::Get ? orv::string_const_ref("get") : orv::string_const_ref("set"));
  request->build(iq);
  const orv::string id = request->id();
  Pending& kept = m_pending.set(id, Pending{});
  kept.to.assign(textOf(attributeOf(iq, "to")));
  kept.request = std::move(request);
  m_send(iq);
}

bool IqExchange::isFromAddressee(const Pending& pending, const orv::xml::tree& reply) const {
  const orv::string_const_ref from = textOf(attributeOf(reply, "from"));
  if (!pending.to.empty()) return Jid::parse(from).isSame(Jid::parse(pending.to));
  if (from.empty()) return true;
  const Jid sender = Jid::parse(from);
  for (const Jid* own : {&m_bound, &m_account}) {
    if (own->domain.empty()) continue;
    if (sender.isSameBare(*own) && (sender.resource.empty() || sender.resource == own->resource)) return true;
    // Our domain alone: a text without "@" reads as a node.
    if (orv::string::equals_nocase(from, own->domain)) return true;
  }
  return false;
}

void IqExchange::handleIq(const orv::xml::tree& iq) {
  const orv::string_const_ref type = textOf(attributeOf(iq, "type"));
  if (type == orv::string_const_ref("result") || type == orv::string_const_ref("error")) {
    const orv::string_const_ref id = textOf(attributeOf(iq, "id"));
    const orv::i32 at = m_pending.index_of(id);
    if (at == m_pending.size()) return;
    if (!isFromAddressee(m_pending.at_index(at).value, iq)) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
        log.append_message("Xmpp::IqExchange::handleIq\nReply from another sender ignored.")
            .set_attribute("Id", id)
            .set_attribute("From", textOf(attributeOf(iq, "from")))
            .set_attribute("Expected", m_pending.at_index(at).value.to.ref());
      }
      return;
    }
    orv::auto_ptr<Iq> request = std::move(m_pending.at_index(at).value.request);
    m_pending.erase(at);
    request->doFinish(iq);
    return;
  }
  if (!iq.children.empty()) {
    // A copy of the list: a service may add or remove services.
    const orv::array<Service*> services = m_services;
    for (Service* service : services) {
      if (service->handleIq(iq)) return;
    }
  }
  orv::xml::tree reply;
  makeError(reply, iq, StanzaError::ServiceUnavailable, m_bound);
  m_send(reply);
}

void IqExchange::dropAll() {
  m_pending.clear();
}

void IqExchange::resetServices() {
  const orv::array<Service*> services = m_services;
  for (Service* service : services) service->doReset();
}

// ---------------------------------------------------------------------------

IqBind::IqBind(orv::string_const_ref resource, Done done) : Iq(Set), m_resource(resource), m_done(std::move(done)) {}

void IqBind::build(orv::xml::tree& iq) {
  orv::xml::tree& bind = iq.children.emplace_back(orv::stable_string("xmpp-bind:bind"));
  declarePrefix(bind, Namespace::Bind);
  bind.children.emplace_back(orv::stable_string("xmpp-bind:resource"),
                             orv::stable_string(m_resource.empty() ? orv::string_const_ref("Norvatel")
                                                                   : m_resource.ref()));
}

void IqBind::doFinish(const orv::xml::tree& reply) {
  if (textOf(attributeOf(reply, "type")) != orv::string_const_ref("result")) {
    m_done(false, Jid());
    return;
  }
  m_done(true, Jid::parse(reply.child("xmpp-bind:bind").child("xmpp-bind:jid").data.ref()));
}

IqSession::IqSession(orv::string_const_ref domain, Done done) : Iq(Set), m_domain(domain), m_done(std::move(done)) {}

void IqSession::build(orv::xml::tree& iq) {
  setAttribute(iq, "to", m_domain);
  declarePrefix(iq.children.emplace_back(orv::stable_string("xmpp-session:session")), Namespace::Session);
}

void IqSession::doFinish(const orv::xml::tree& reply) {
  m_done(textOf(attributeOf(reply, "type")) == orv::string_const_ref("result"));
}

}  // namespace Xmpp
