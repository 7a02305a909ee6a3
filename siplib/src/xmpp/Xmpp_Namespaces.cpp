#include "Xmpp_Namespaces.h"

#include "orv_xml_writer.h"

namespace Xmpp {

namespace {

struct Entry {
  orv::string_const_ref prefix;
  orv::string_const_ref uri;
};

// In the order of `Namespace`.
constexpr Entry kEntries[kNamespaceCount] = {
    {"stream", "http://etherx.jabber.org/streams"},
    {"jabber-client", "jabber:client"},
    {"roster", "jabber:iq:roster"},
    {"xmpp-tls", "urn:ietf:params:xml:ns:xmpp-tls"},
    {"xmpp-sasl", "urn:ietf:params:xml:ns:xmpp-sasl"},
    {"xmpp-bind", "urn:ietf:params:xml:ns:xmpp-bind"},
    {"xmpp-session", "urn:ietf:params:xml:ns:xmpp-session"},
    {"jabber-caps", "http://jabber.org/protocol/caps"},
    {"disco", "http://jabber.org/protocol/disco#info"},
    {"receipts", "urn:xmpp:receipts"},
    {"jin", "urn:xmpp:jingle:1"},
    {"rtp", "urn:xmpp:jingle:apps:rtp:1"},
    {"iudp", "urn:xmpp:jingle:transports:ice-udp:1"},
    {"rudp", "urn:xmpp:jingle:transports:raw-udp:1"},
    {"p2p", "http://www.google.com/transport/p2p"},
    // Our own transport: a URN of this project's informal namespace (RFC
    // 3406 "x-" form), so it can never collide with a registered one. The
    // Jingle transport readers and writers reach it only through this entry.
    {"norvatel", "urn:x-norvatel:jingle:transports:ice:1"},
};

}  // namespace

orv::string_const_ref prefixOf(Namespace entry) noexcept {
  return kEntries[static_cast<orv::u32>(entry)].prefix;
}

orv::string_const_ref uriOf(Namespace entry) noexcept {
  return kEntries[static_cast<orv::u32>(entry)].uri;
}

const orv::xml::namespace_table& prefixTable() {
  static const orv::xml::namespace_table table = [] {
    orv::xml::namespace_table made;
    for (const Entry& entry : kEntries) made.insert_or_assign(orv::string(entry.uri), orv::string(entry.prefix));
    return made;
  }();
  return table;
}

void resolveNames(orv::xml::tree& stanza) {
  orv::xml::tree::resolve_namespaces(stanza, prefixTable());
}

void declarePrefix(orv::xml::tree& element, Namespace entry) {
  orv::string key("xmlns:");
  key.append(prefixOf(entry));
  element.attributes[key.ref()].value = orv::stable_string(uriOf(entry));
}

orv::string stanzaText(const orv::xml::tree& stanza) {
  orv::xml::tree wire(stanza);
  orv::xml::tree::to_default_namespaces(wire);
  return orv::xml::to_pretty_string(wire, 2, 0);
}

}  // namespace Xmpp
