// Sip_SharedRouting.cpp: the Request-URI, Route header and next hop of the
// core's requests: out of dialogs through the outbound proxies, inside
// dialogs along the dialog's route set (RFC 3261 sections 8.1.2, 12.2.1.1,
// 16.12), and the repair of a sips dialog's remote target.
#include <utility>

#include "Sip_Route.h"
#include "Sip_Shared.h"
#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_sip_header_parsers.h"
#include "orv_sip_printer.h"
#include "orv_sip_tree.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::xml::tree;

bool isLooseRouter(const tree& route) noexcept {
  const orv::small_string_map& params = route.child(names::uri).child(names::params).attributes;
  return params.find_index("lr") < params.size();
}

// The request's "Route-List" with `routes` as its children.
void setRouteList(tree& headers, orv::auto_ptr_array<tree>&& routes) {
  tree& list = headers["Route-List"];
  list.children = std::move(routes);
}

}  // namespace

void Shared::fillClientRequestHeaders(const RouteSet& routeSet, tree& request, CSeqSource cseqSource) {
  enter("Sip::Shared::fillClientRequestHeaders");
  tree& headers = request[names::headers];
  // Every client request gets a new From tag, even one its caller tagged.
  headers["From"][names::params].attributes["tag"].value = orv::stable_string(newTag().ref());
  tree& cseq = headers["CSeq"];
  cseq.attributes[names::method].value = request.attributes.get(names::method);
  orv::string number;
  number.append_format("%{}", cseqSource());
  cseq.data = orv::stable_string(number.ref());
  cseqSource = nullptr;

  orv::auto_ptr_array<tree> proxies;
  for (i32 i = 0; i < routeSet.size(); ++i) {
    if (isOutboundProxyRoute(routeSet, i)) proxies.push_back(*routeSet[i]);
  }
  if (proxies.empty()) return;
  if (isLooseRouter(*proxies[0])) {
    // RFC 3261 section 8.1.2: the Request-URI stays, the proxies go into
    // Route as they stand.
    setRouteList(headers, std::move(proxies));
    return;
  }
  // A strict router takes the request by its Request-URI (RFC 3261
  // section 16.12): the first proxy becomes the Request-URI, the old
  // Request-URI the last Route.
  orv::string wrapped("<");
  wrapped.append(request.attributes.get(names::request_uri).ref()).append(">");
  tree scratch;
  orv::network::sip::layer::message::parser parser;
  const bool parsed =
      orv::network::sip::parse_name_addr_list_header(parser, scratch, "Route-List", "Route", wrapped.ref());
  request.attributes[names::request_uri].value = orv::stable_string(formatUri(proxies[0]->child(names::uri)).ref());
  proxies.release_at(0).reset();
  if (parsed && !scratch.child("Route-List").children.empty()) {
    proxies.push_back(scratch["Route-List"].children.release_at(0));
  }
  setRouteList(headers, std::move(proxies));
}

void Shared::fillDialogRequestTarget(DialogState& dialog, tree& request) {
  enter("Sip::Shared::fillDialogRequestTarget");
  tree& headers = request[names::headers];
  const tree& remoteTarget = dialog.remoteTarget.child(names::uri);
  const orv::auto_ptr_array<tree>& routes = dialog.routeSet.children;
  if (routes.empty()) {
    request.attributes[names::request_uri].value = orv::stable_string(formatUri(remoteTarget).ref());
    updateHostPortTransport(request, remoteTarget);
    return;
  }
  const tree& firstHop = routes[0]->child(names::uri);
  orv::auto_ptr_array<tree> copy;
  for (const tree* route : routes) copy.push_back(*route);
  if (isLooseRouter(*routes[0])) {
    // RFC 3261 section 12.2.1.1: the remote target is the Request-URI, the
    // route set the Route.
    request.attributes[names::request_uri].value = orv::stable_string(formatUri(remoteTarget).ref());
  } else {
    // A strict router first: it is the Request-URI, the remote target the
    // last Route.
    request.attributes[names::request_uri].value = orv::stable_string(formatUri(firstHop).ref());
    copy.release_at(0).reset();
    copy.emplace_back(orv::stable_string("Route")).children.push_back(remoteTarget);
  }
  setRouteList(headers, std::move(copy));
  updateHostPortTransport(request, firstHop);
}

void Shared::hackDialogRemoteTargetScheme(DialogState& dialog) {
  enter("Sip::Shared::hackDialogRemoteTargetScheme");
  const orv::string_const_ref scheme = sipScheme();
  if (!orv::string::equals_nocase(scheme, "sips")) return;
  tree& uri = dialog.remoteTarget[names::uri];
  if (orv::string::equals_nocase(uri.attributes.get(names::scheme).ref(), scheme)) return;
  uri.attributes[names::scheme].value = orv::stable_string(scheme);
  uri[names::params].attributes[names::transport].value = orv::stable_string("tcp");
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Sip::Shared::hackDialogRemoteTargetScheme\nWarning, non-standard hack used.");
    log.set_attribute("Reason",
                      "A dialog establishing request or response includes Contact header with unexpected URI scheme.");
    log.set_string_attribute("Using Contact", formatUri(uri));
  }
}

orv::string_const_ref Shared::sipScheme() {
  enter("Sip::Shared::sipScheme");
  return orv::string::equals_nocase(routeTransport(m_currentRouteSet, 0), "tls") ? "sips" : "sip";
}

orv::string Shared::formatUri(const tree& uri) {
  enter("Sip::Shared::formatUri");
  orv::network::sip::print_options options;
  options.keep_hash_in_user = m_settings.Optional.TransportLayer.print_flag;
  orv::string text;
  orv::network::sip::print_uri(text, uri, options);
  return text;
}

void Shared::updateHostPortTransport(tree& request, const tree& uri) {
  enter("Sip::Shared::updateHostPortTransport");
  const orv::stable_string& host = uri.attributes.get(names::host);
  const orv::stable_string& port = uri.attributes.get(names::port);
  if (!host.empty() && !(host == request.attributes.get(names::host))) {
    const i32 name = uri.attributes.find_index(names::host_name);
    if (name < uri.attributes.size()) {
      request.attributes[names::host_name].value = uri.attributes.pair(name).value;
    } else if (const i32 old = request.attributes.find_index(names::host_name); old < request.attributes.size()) {
      request.attributes.erase(old);
    }
    request.attributes[names::host].value = host;
    request.attributes[names::port].value = port;
  } else if (!port.empty()) {
    request.attributes[names::port].value = port;
  }
  const i32 at = uri.child(names::params).attributes.find_index(names::transport);
  if (at == uri.child(names::params).attributes.size()) return;
  orv::string transport(uri.child(names::params).attributes.pair(at).value.ref());
  for (i32 i = 0; i < transport.size(); ++i) transport[i] = orv::ascii::to_lower(transport[i]);
  if (orv::string::equals_nocase(uri.attributes.get(names::scheme).ref(), "sips")) {
    transport = "tls";
  } else if (transport.ref() == orv::string_const_ref("tls")) {
    transport = "tls+sip:";
  }
  request.attributes[names::transport].value = orv::stable_string(transport.ref());
}

}  // namespace Sip
