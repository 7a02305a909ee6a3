// orv_sip_tree.h: the SIP message tree. Every SIP message inside the SIP
// layer, the transport and the user agent is an `orv::xml::tree` with
// interned names; lookups of children and attributes compare exactly (same
// bytes, case significant) and create what is missing when looked up for
// writing (`tree::operator[]`, `small_string_map::operator[]`).
//
// Layout (what every reader and builder of SIP messages relies on):
// - Root "Request" with the attributes "method", "uri" (the Request-URI as
//   text) and "version"; or root "Response" with "version", "code" (three
//   digits) and "phrase" (escapes decoded). A root may also carry the
//   transport attributes "host", "port", "transport", "host-name" and
//   "dns-srv-name" (where a message came from or goes to).
// - Child "Headers": one child per header kind in the order the kinds first
//   appeared or were added, under the canonical name of the header table
//   (a header the table does not know keeps its name as received). Forms:
//   plain (data = the value); token list "<Name>-List" with one child per
//   token; element list "<Name>-List" with one child "<Name>" per element;
//   structured (attributes and a "Params" child); name-addr (a name-addr
//   element).
// - Child "Body": data = the body bytes; a tree to be printed may lack it.
// - A name-addr element has "display-name" (present when the value has one,
//   unquoted and unescaped) and "uri" (as written), a "Uri" child and a
//   "Params" child when there are header parameters.
// - "Params": an attribute map of parameters in order of first appearance,
//   name to value; a parameter without "=" has the empty value.
// - "Uri" (orv_sip_uri.h): attributes "scheme", "user", "password", "host",
//   "port", each present only when the URI has it; children "UserParams",
//   "Params" and "Headers", attribute maps of name to value.
// Every value is text; numbers stay text until a reader needs them.
//
// Thread: thread-compatible, as `orv::xml::tree`.
// Errors: allocation failure throws `orv::out_of_memory_exception`.
#pragma once

#include <utility>

#include "orv_auto_ptr.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// Names of the tree's nodes and attributes used across the SIP layer.
namespace names {
inline constexpr const char* request = "Request";
inline constexpr const char* response = "Response";
inline constexpr const char* headers = "Headers";  // of a message
inline constexpr const char* body = "Body";
inline constexpr const char* uri = "Uri";
inline constexpr const char* params = "Params";
inline constexpr const char* user_params = "UserParams";
inline constexpr const char* uri_headers = "Headers";  // of a URI ("?" headers)
inline constexpr const char* scheme = "scheme";
inline constexpr const char* user = "user";
inline constexpr const char* password = "password";
inline constexpr const char* host = "host";
inline constexpr const char* port = "port";
// Start line and transport attributes of the root.
inline constexpr const char* method = "method";
inline constexpr const char* request_uri = "uri";
inline constexpr const char* version = "version";
inline constexpr const char* code = "code";
inline constexpr const char* phrase = "phrase";
inline constexpr const char* transport = "transport";
inline constexpr const char* host_name = "host-name";
inline constexpr const char* dns_srv_name = "dns-srv-name";
// Name-addr elements and Via elements.
inline constexpr const char* display_name = "display-name";
inline constexpr const char* protocol = "protocol";
}  // namespace names

// The names above and those of the headers that the SIP layer reads or
// builds, interned once per process: building and searching trees with them
// copies a pointer instead of hashing the text again.
struct interned_names {
  stable_string request = stable_string::immortal(names::request);
  stable_string response = stable_string::immortal(names::response);
  stable_string headers = stable_string::immortal(names::headers);
  stable_string body = stable_string::immortal(names::body);
  stable_string uri = stable_string::immortal(names::uri);
  stable_string params = stable_string::immortal(names::params);
  stable_string user_params = stable_string::immortal(names::user_params);
  stable_string uri_headers = stable_string::immortal(names::uri_headers);
  stable_string scheme = stable_string::immortal(names::scheme);
  stable_string user = stable_string::immortal(names::user);
  stable_string password = stable_string::immortal(names::password);
  stable_string method = stable_string::immortal(names::method);
  stable_string request_uri = stable_string::immortal(names::request_uri);
  stable_string version = stable_string::immortal(names::version);
  stable_string code = stable_string::immortal(names::code);
  stable_string phrase = stable_string::immortal(names::phrase);
  stable_string host = stable_string::immortal(names::host);
  stable_string port = stable_string::immortal(names::port);
  stable_string transport = stable_string::immortal(names::transport);
  stable_string host_name = stable_string::immortal(names::host_name);
  stable_string dns_srv_name = stable_string::immortal(names::dns_srv_name);
  stable_string display_name = stable_string::immortal(names::display_name);
  stable_string protocol = stable_string::immortal(names::protocol);
  // Headers, by their canonical names.
  stable_string via_list = stable_string::immortal("Via-List");
  stable_string via = stable_string::immortal("Via");
  stable_string from = stable_string::immortal("From");
  stable_string to = stable_string::immortal("To");
  stable_string call_id = stable_string::immortal("Call-ID");
  stable_string cseq = stable_string::immortal("CSeq");
  stable_string date = stable_string::immortal("Date");
  stable_string max_forwards = stable_string::immortal("Max-Forwards");
  stable_string route_list = stable_string::immortal("Route-List");
  stable_string timestamp = stable_string::immortal("Timestamp");
  stable_string content_length = stable_string::immortal("Content-Length");
  // Via parameters and fixed values.
  stable_string received = stable_string::immortal("received");
  stable_string rport = stable_string::immortal("rport");
  stable_string maddr = stable_string::immortal("maddr");
  stable_string ack = stable_string::immortal("ACK");
  stable_string sip_version = stable_string::immortal("SIP/2.0");
  stable_string udp = stable_string::immortal("udp");
  stable_string sip = stable_string::immortal("sip");
  stable_string sips = stable_string::immortal("sips");
  stable_string tel = stable_string::immortal("tel");

  // The process-wide instance (made on first use, kept until exit). Inline:
  // nearly every header parser asks for it, and after the first use the
  // question is one load and one test.
  static const interned_names& get() {
    static const interned_names* instance = make();
    return *instance;
  }

 private:
  static const interned_names* make();
};

// The text as a stable string: one of the words nearly every SIP message
// holds (methods, Via protocol and transports, common parameter names and
// option tags) is the copy of a string interned once, found by length and
// bytes without hashing; any other text is interned as usual.
[[nodiscard]] stable_string sip_word(string_const_ref text);
// A text of one message (a host, a tag, a branch, a Call-ID, a body): one of
// those words as above, else a value with a block of its own. Such texts
// seldom recur across messages, so looking them up in the process-wide pool
// would cost a hash and a lock, and evict names others still use, for
// nothing.
[[nodiscard]] stable_string sip_text(string_const_ref text);

// Find-or-create with names interned already (no text is hashed again): the
// first child `name` of `parent`, appended when missing; the attribute `key`
// of `map`, appended with the empty value when missing.
xml::tree& child_found_or_appended(xml::tree& parent, const stable_string& name);
// Inline for the empty parent: most nodes the reader fills are new.
[[gnu::always_inline]] inline xml::tree& child(xml::tree& parent, const stable_string& name) {
  if (parent.children.empty()) return parent.children.emplace_back(name);
  return child_found_or_appended(parent, name);
}
small_string_map::entry& attribute(small_string_map& map, const stable_string& key);
// The entry `name` of a parameter map, appended with the empty value (its
// key through sip_word) when missing.
small_string_map::entry& param_entry(small_string_map& map, string_const_ref name);
// Appends the attribute without looking for it: for nodes being built,
// whose keys are known to be new.
// Inline, as set_attribute: a message makes some forty attributes.
[[gnu::always_inline]] inline void append_attribute(small_string_map& map, const stable_string& key,
                                                    stable_string value) {
  map.append(key, std::move(value));
}
// Sets the attribute `key` to `value`: appended without a search when
// `building` (the caller found the map empty before it began adding its
// own distinct keys), else found or appended as by attribute().
[[gnu::always_inline]] inline void set_attribute(small_string_map& map, bool building, const stable_string& key,
                                                 stable_string value) {
  if (building) {
    map.append(key, std::move(value));
  } else {
    attribute(map, key).value = std::move(value);
  }
}

// A new root named `name` ("Request" or "Response") without attributes or
// children; the name is taken over (the argument is left empty).
[[nodiscard]] auto_ptr<xml::tree> make_message_tree(string&& name);

// Appends the tree in the pretty XML form, for people to read (tools, test
// failures). XML has no form for NUL, which a SIP tree may hold (a "%00" in
// a URI user part is unescaped): in every name, attribute and data a NUL is
// shown as "\0" and a backslash as "\\", so two trees dump alike exactly
// when they are equal.
string& append_readable_tree(string& out, const xml::tree& tree);

}  // namespace orv::network::sip
