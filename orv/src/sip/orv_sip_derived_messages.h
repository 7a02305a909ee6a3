// orv_sip_derived_messages.h: the messages the SIP layer builds from a
// received one: a response to a request with the address it goes to
// (RFC 3261 section 18.2.2 with the rport of RFC 3581), the automatic
// 100 Trying (section 8.2.6.1), and the ACK a client INVITE transaction sends
// for a non-2xx final response (section 17.1.1.3); and the Via transport
// token of a transport name.
//
// Header nodes are deep copies of the source's (names, data, attributes and
// children). An attribute missing from a source root is copied as the empty
// text; a header node missing from a source is left out (callers pass
// requests that hold From, To, Call-ID, CSeq and Via).
// Thread: pure functions over the caller's trees.
// Errors: allocation failures throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_small_string_map.h"
#include "orv_stable_string.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// A "Response" with `code` and `phrase` to `request`. Address: over "udp"
// (the request root's "transport", compared exactly) with a Via, "host" is
// the top Via's maddr, else its received, else its host, and "port" its rport
// value when it has one, else its port, else "5060"; otherwise "host-name",
// "host" and "port" are those of the request. "transport" is the request's.
// Headers: copies of From, Call-ID, CSeq, Via-List and To, in this order.
void make_response(auto_ptr<xml::tree>& out, string_const_ref code, string_const_ref phrase, const xml::tree& request);

// The response "100 Trying", with a copy of the request's Timestamp (RFC 3261
// section 8.2.6.1) after To when the request has one.
void make_trying_response(auto_ptr<xml::tree>& out, const xml::tree& request);

// The ACK of `invite` for the non-2xx final `response`: to the INVITE's host,
// port, transport (the response's when the INVITE's is empty) and
// Request-URI; headers Max-Forwards 70, the INVITE's Call-ID and From, the
// response's To (with its tag), the INVITE's topmost Via alone, the INVITE's
// CSeq with the method ACK, and the INVITE's Route-List when it has one.
void make_ack_for_error_response(auto_ptr<xml::tree>& out, const xml::tree& invite, const xml::tree& response);

// The value of the pair at `index` when the map has one, else `fallback`.
[[nodiscard]] stable_string param_value_at(const small_string_map& params, i32 index, const stable_string& fallback);

// The Via transport token (RFC 3261 section 18) of a transport name: "TCP"
// for "tcp", "TLS" for "tls" and "tls+sip:", "UDP" for anything else.
[[nodiscard]] string_const_ref via_transport_token(string_const_ref transport) noexcept;

}  // namespace orv::network::sip
