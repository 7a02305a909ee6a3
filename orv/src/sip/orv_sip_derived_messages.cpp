/*
 * Builds new SIP message trees from received ones, which are only read. Each builder fills a fresh
 * root, address attributes first and then a headers node holding deep copies in a fixed order, and
 * moves it into `out` once it is complete. The 100 Trying builder goes through the general
 * response builder and then adds to the tree already in `out`.
 */
#include "orv_sip_derived_messages.h"

#include <utility>

#include "orv_sip_tree.h"

namespace orv::network::sip {

namespace {

void copy_attribute(xml::tree& to, const xml::tree& from, const stable_string& key) {
  attribute(to.attributes, key).value = from.attributes.get(key);
}

// Appends a deep copy of the first child `name` of `from`, when there is one.
void copy_header(xml::tree& headers, const xml::tree& from, const stable_string& name) {
  // A missing child comes back as the one shared empty node, so absence is tested by address; a
  // header that is present but empty is still copied.
  const xml::tree& found = from.child(name);
  if (&found != &xml::tree::empty()) headers.children.push_back(found);
}

const xml::tree* top_via(const xml::tree& message) {
  const interned_names& n = interned_names::get();
  return message.children.find_path3(n.headers, n.via_list, n.via);
}

auto_ptr<xml::tree> new_root(const stable_string& name) {
  return make_auto<xml::tree>(name);
}

}  // namespace

void make_response(auto_ptr<xml::tree>& out, string_const_ref code, string_const_ref phrase, const xml::tree& request) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> response = new_root(n.response);
  attribute(response->attributes, n.code).value = code;
  attribute(response->attributes, n.phrase).value = phrase;

  const xml::tree* via = top_via(request);
  // A UDP response has no connection to go back on, so its address comes from the Via. Host "a",
  // port 5062, received "b" and rport 40000 give host "b" and port 40000; with maddr "c" as well,
  // the host becomes "c" and the port stays 40000.
  if (via != nullptr && request.attributes.get(n.transport) == string_const_ref("udp")) {
    const small_string_map& params = via->child(n.params).attributes;
    // `find_index` answers the map's size for a missing key, so an index below `size()` means the
    // parameter is present.
    const i32 maddr = params.find_index(n.maddr);
    const i32 received = params.find_index(n.received);
    attribute(response->attributes, n.host).value = maddr < params.size()      ? params.pair(maddr).value
                                                    : received < params.size() ? params.pair(received).value
                                                                               : via->attributes.get(n.host);
    const i32 port = via->attributes.find_index(n.port);
    stable_string value = port < via->attributes.size() ? via->attributes.pair(port).value : stable_string("5060");
    const i32 rport = params.find_index(n.rport);
    if (rport < params.size()) value = params.pair(rport).value;
    attribute(response->attributes, n.port).value = value;
  } else {
    copy_attribute(*response, request, n.host_name);
    copy_attribute(*response, request, n.host);
    copy_attribute(*response, request, n.port);
  }
  copy_attribute(*response, request, n.transport);

  xml::tree& headers = response->children.emplace_back(n.headers);
  const xml::tree& source = request.child(n.headers);
  for (const stable_string* name : {&n.from, &n.call_id, &n.cseq, &n.via_list, &n.to}) {
    copy_header(headers, source, *name);
  }
  out = std::move(response);
}

void make_trying_response(auto_ptr<xml::tree>& out, const xml::tree& request) {
  make_response(out, "100", "Trying", request);
  const interned_names& n = interned_names::get();
  // This reads `request` after `*out` was replaced, so `request` must not be the tree that `out`
  // held on entry.
  copy_header(child(*out, n.headers), request.child(n.headers), n.timestamp);
}

void make_ack_for_error_response(auto_ptr<xml::tree>& out, const xml::tree& invite, const xml::tree& response) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> ack = new_root(n.request);
  attribute(ack->attributes, n.method).value = n.ack;
  attribute(ack->attributes, n.version).value = n.sip_version;
  copy_attribute(*ack, invite, n.host);
  copy_attribute(*ack, invite, n.port);
  const stable_string& transport = invite.attributes.get(n.transport);
  attribute(ack->attributes, n.transport).value = transport.empty() ? response.attributes.get(n.transport) : transport;
  copy_attribute(*ack, invite, n.request_uri);

  xml::tree& headers = ack->children.emplace_back(n.headers);
  const xml::tree& invite_headers = invite.child(n.headers);
  headers.children.emplace_back(n.max_forwards, stable_string("70"));
  copy_header(headers, invite_headers, n.call_id);
  copy_header(headers, invite_headers, n.from);
  copy_header(headers, response.child(n.headers), n.to);
  // The server matches the ACK to its INVITE transaction by the branch of this Via, so it is
  // copied unchanged.
  if (const xml::tree* via = top_via(invite)) headers.children.emplace_back(n.via_list).children.push_back(*via);
  const xml::tree& cseq = invite_headers.child(n.cseq);
  // The method is changed on the copy just appended, so the INVITE stays as it was: `314 INVITE`
  // yields `314 ACK`.
  if (&cseq != &xml::tree::empty()) attribute(headers.children.push_back(cseq).attributes, n.method).value = n.ack;
  copy_header(headers, invite_headers, n.route_list);
  out = std::move(ack);
}

stable_string param_value_at(const small_string_map& params, i32 index, const stable_string& fallback) {
  // Accepts what `find_index` gives for a missing key (the map's size) as well as a negative
  // index; both yield the fallback.
  return index >= 0 && index < params.size() ? params.pair(index).value : fallback;
}

string_const_ref via_transport_token(string_const_ref transport) noexcept {
  if (transport == string_const_ref("tcp")) return "TCP";
  if (transport == string_const_ref("tls") || transport == string_const_ref("tls+sip:")) return "TLS";
  return "UDP";
}

}  // namespace orv::network::sip
