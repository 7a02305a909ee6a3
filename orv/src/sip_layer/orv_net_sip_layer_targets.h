// orv_net_sip_layer_targets.h: the transports a SIP client tries for a
// domain, in order (RFC 3263 section 4.1): taken from the domain's NAPTR
// records, or the best-effort defaults when they give nothing usable.
//
// A target list belongs to the transaction layer and is shared by every
// client transaction to its domain, so fail-over along it moves the start of
// later transactions too. Lists for sips: Request-URIs are kept apart from
// sip: ones: a sips: request may only use SIPS+D2T targets (RFC 3263
// section 4.1), never SIP+D2U or SIP+D2T.
// A list is asked for again after its records' TTL and after a network
// change (mark_stale()).
// Transport names: "udp", "tcp", "tls" and "tls+sip:" (TLS for a sip: URI).
// Thread: thread-compatible (owned by one layer on its loop thread).
// Errors: allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_net_dns_records.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::network::sip::layer {

struct transport_target {
  string transport;
  string srv_name;  // empty: the transport resolves the host by itself
};

// The transports of one host (its choices, tried from `current` on).
struct host_transports_entry {
  string host;          // the domain asked for, lower case
  bool secure = false;  // made for sips: Request-URIs
  array<transport_target> choices;
  u32 current = 0;
  auto_ptr<handle> naptr_request;  // the NAPTR look-up while it runs
  bool answered = false;           // an answer (or none) arrived at least once
  i64 expires_ns = 0;              // on the message loop's clock
  bool is_querying() const noexcept { return static_cast<bool>(naptr_request); }
};

// Whether the URI text starts with "sips:" in any letter case.
[[nodiscard]] bool is_sips_uri(string_const_ref uri) noexcept;

// Appends the best-effort targets of a Request-URI: "tls" for a sips: URI,
// else "udp", "tcp" and "tls+sip:"; all without SRV names.
void append_best_effort_targets(host_transports_entry& list, string_const_ref uri);

// Appends the usable targets of NAPTR records in their order: records with a
// regular expression are skipped; protocol "SIP" with "D2U" gives "udp",
// "SIP" with "D2T" (and not "D2U") "tcp", "SIPS" with "D2T" "tls" (letter
// case ignored), each with the replacement as SRV name. A secure list takes
// only the "tls" ones. Returns the smallest TTL (ms) of the records used,
// negative when none has one.
i64 append_naptr_targets(host_transports_entry& list, array_const_ref<dns::naptr::record> records);

// The log lines of NAPTR records: per record "\n" protocol, "+" and each
// service, ": " and the replacement.
string naptr_log_lines(array_const_ref<dns::naptr::record> records);

// Sets the request's "transport" to the list's current target and its
// "dns-srv-name" to the target's SRV name, removing it when that is empty.
// Precondition: the list holds a target.
void apply_transport_choice(const host_transports_entry& list, xml::tree& request);

}  // namespace orv::network::sip::layer
