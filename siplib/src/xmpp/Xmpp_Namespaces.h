// Xmpp_Namespaces.h: the vocabulary of the XMPP client. Every received
// stanza has its namespace declarations resolved through one fixed table of
// sixteen prefixes, so components compare element names as exact texts
// ("xmpp-sasl:mechanisms", "disco:query", "jin:jingle") whatever prefixes the
// server chose; stanzas we build use the same prefixed names with "xmlns:"
// declarations of the prefixes, and leave in default-namespace form.
//
// Rules of the resolution (orv::xml::tree::resolve_namespaces with the
// table; orv_xml_namespace.h):
// - only declarations made inside the stanza count: the stream root's
//   default "jabber:client" and its "stream" prefix are not in scope, so
//   "iq", "presence" and "message" keep their names, and so does a
//   stream-level element written with the server's prefix ("stream:features");
// - an element in a declared namespace of the table is named prefix ":"
//   local name, and its unprefixed children in the same namespace likewise;
// - an element in a declared namespace the table lacks is named by the URI,
//   ":" and its local name, so it matches no name a component looks for;
// - unprefixed attributes keep their names; prefixed ones follow the
//   element rules; declarations come off, and those of table namespaces come
//   back as declarations of the table's prefixes.
// Thread: the table is built once, on first use, and only read afterwards.
// Errors: string growth only.
#pragma once

#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Xmpp {

// The table's entries, in its order.
enum class Namespace : orv::u32 {
  Stream,        // "stream"         RFC 6120 streams
  JabberClient,  // "jabber-client"  "jabber:client"
  Roster,        // "roster"         "jabber:iq:roster"
  Tls,           // "xmpp-tls"       STARTTLS
  Sasl,          // "xmpp-sasl"      SASL
  Bind,          // "xmpp-bind"      resource binding
  Session,       // "xmpp-session"   RFC 3921 session establishment
  Caps,          // "jabber-caps"    XEP-0115 entity capabilities
  Disco,         // "disco"          XEP-0030 disco#info
  Receipts,      // "receipts"       XEP-0184
  Jingle,        // "jin"            XEP-0166
  Rtp,           // "rtp"            XEP-0167 RTP sessions
  IceUdp,        // "iudp"           XEP-0176
  RawUdp,        // "rudp"           XEP-0177
  P2p,           // "p2p"            the legacy Google Talk p2p transport
  Own,           // "norvatel"       this client's own ICE transport
};
inline constexpr orv::u32 kNamespaceCount = 16;

// The prefix and the namespace URI of an entry.
orv::string_const_ref prefixOf(Namespace entry) noexcept;
orv::string_const_ref uriOf(Namespace entry) noexcept;

// The namespace of stanza error conditions (RFC 6120 section 8.3.3); not a
// table entry, as no received name is ever compared in it.
inline constexpr orv::string_const_ref kStanzaErrorsNamespace = "urn:ietf:params:xml:ns:xmpp-stanzas";

// The table, URI to prefix.
const orv::xml::namespace_table& prefixTable();

// Resolves a received stanza's names in place (rules above).
void resolveNames(orv::xml::tree& stanza);

// Declares the entry's prefix on an element we build ("xmlns:" prefix =
// URI), so that the prefixed names below it leave in its namespace.
void declarePrefix(orv::xml::tree& element, Namespace entry);

// The text of a stanza we send: a copy of the tree in default-namespace form
// (prefixed names whose prefix is declared in the tree lose the prefix and
// an element whose namespace differs from its parent's declares it as
// "xmlns"), written in the indented form, step 2 from column 0.
orv::string stanzaText(const orv::xml::tree& stanza);

}  // namespace Xmpp
