// Xmpp_Jid.h: XMPP addresses and the small identifiers every XMPP component
// shares: `Xmpp::Jid` (node, domain, resource) with its reader and printer,
// the names of message types, and the identifiers of presence and message
// stanzas.
//
// Addresses are taken byte for byte: nothing is validated or normalised
// (no stringprep); comparisons fold ASCII case in node and domain only, as
// the RFC 7622 profiles fold them, and compare the resource exactly.
// Thread: pure functions and values; nextStanzaId() may run on any thread.
// Errors: none of their own; string growth may throw as orv::string does.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace Xmpp {

struct Jid {
  orv::string node;
  orv::string domain;
  orv::string resource;

  // Reads "[scheme:]node[@domain][/resource]"; never fails. The resource
  // is what follows the first "/" (empty when nothing does); the node ends
  // at the first "@" before that "/", and a ":" in front of the "@" starts
  // it after the first ":" (a scheme such as "xmpp:" is skipped). Without
  // "@" the whole text before "/" is the node, so a bare domain name reads
  // as a node with an empty domain (callers that hold a domain know it).
  static Jid parse(orv::string_const_ref text);

  // node "@" domain, and "/" resource when `withResource` is not empty; the
  // "@" is always written, also for an empty node.
  orv::string toString(orv::string_const_ref withResource) const;
  orv::string toString() const { return toString(resource); }
  // The bare form: node "@" domain.
  orv::string bare() const { return toString(orv::string_const_ref()); }

  bool isEmpty() const noexcept { return node.empty() && domain.empty() && resource.empty(); }
  // Node and domain equal ignoring ASCII case.
  bool isSameBare(const Jid& other) const noexcept;
  // The same bare address and exactly the same resource.
  bool isSame(const Jid& other) const noexcept { return isSameBare(other) && resource == other.resource; }
};

// The message types of RFC 6121 section 5.2.2, by value.
enum MessageType : orv::u32 {
  MessageNormal = 0,
  MessageChat = 1,
  MessageError = 2,
  MessageGroupchat = 3,
  MessageHeadline = 4,
};

// "normal", "chat", "error", "groupchat", "headline"; "bug" for any other
// value.
orv::string_const_ref messageTypeName(orv::u32 type) noexcept;
// True when the text is one of the five names exactly (case matters); the
// type is set only then.
[[nodiscard]] bool parseMessageType(orv::string_const_ref text, orv::u32& type) noexcept;

// Identifiers of presence and message stanzas (IQ requests count instead,
// Xmpp_Iq.h): the first 8 upper-case hexadecimal digits of SHA-1 over the
// seconds since 1970 and a 32-bit random value, each as 4 little-endian
// bytes. nextStanzaId() takes the current time and draws the random value
// from the secure generator, so that no other party can foretell the ids a
// client will use.
orv::string makeStanzaId(orv::u32 unixSeconds, orv::u32 random);
orv::string nextStanzaId();

}  // namespace Xmpp
