/*
 * Turns a session description into SDP text by appending lines to one string. write() puts out the
 * session lines, then the session attributes, then each media description through put_media(), an
 * order the parser depends on. The helpers here pass model texts through append_field(), so a
 * value with a line break in it cannot begin a line of its own, and optional lines are decided by
 * has_text() or by an empty list. Attributes come out grouped by kind, not in the order they were
 * received.
 */
#include "orv_sdp_writer.h"

#include "orv_sdp_crypto.h"
#include "orv_sdp_file.h"
#include "orv_sdp_ice.h"
#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::append_field;
using detail::append_fields;
using detail::has_text;

constexpr string_const_ref line_end = "\r\n";

// "<prefix><value>\r\n".
void put_line(string& out, string_const_ref prefix, string_const_ref value) {
  // Only the value is cut; the prefix is written as it is and must come from the code, not from a
  // peer. Callers also use this to finish a line they began, with a prefix such as " cname:".
  out.append(prefix);
  append_field(out, value);
  out.append(line_end);
}

// "<prefix><value>\r\n" when the value is not empty.
void put_line_if(string& out, string_const_ref prefix, string_const_ref value) {
  // has_text() rather than empty(): a value that starts with a line break is not empty but would
  // be cut to nothing and leave a bare prefix.
  if (has_text(value)) put_line(out, prefix, value);
}

// "<prefix><first> <second>...\r\n" when the list is not empty.
void put_list(string& out, string_const_ref prefix, const text_list& values) {
  if (values.empty()) return;
  out.append(prefix);
  append_fields(out, values);
  out.append(line_end);
}

void put_connection(string& out, const connection& c) {
  out.append("c=");
  // All three fields are written even when empty, because the parser counts fields at single
  // spaces and needs exactly three.
  append_fields(out, {c.network_type, c.address_type, c.address});
  out.append(line_end);
}

void put_raw_attributes(string& out, const text_list& other) {
  // The stored texts lack the "a=", which is added here.
  for (const string& text : other) put_line(out, "a=", text);
}

void put_direction_and_setup(string& out, direction d, setup s) {
  if (d != direction::none) put_line(out, "a=", direction_name(d));
  if (s != setup::none) put_line(out, "a=", setup_name(s));
}

void put_fingerprint(string& out, const fingerprint& f) {
  // One filled half is enough for a line; it is left out only when both would be written as
  // nothing.
  if (!has_text(f.hash_function) && !has_text(f.value)) return;
  out.append("a=fingerprint:");
  fingerprint_text(out, f);
  out.append(line_end);
}

// "a=<prefix><key> <value>\r\n" per entry; only the key with an empty value
// when `bare_when_empty`.
void put_map(string& out, string_const_ref prefix, const text_map& map, bool bare_when_empty) {
  // The flag matters for entries without a value: a=msid is written with it and ends after the
  // key, while a=rtpmap and a=fmtp keep the space after the payload type.
  for (const text_map::entry& e : map) {
    out.append(prefix);
    append_field(out, e.key);
    if (!bare_when_empty || has_text(e.value)) {
      out.append(" ");
      append_field(out, e.value);
    }
    out.append(line_end);
  }
}

// RFC 5576: the sources of each group first, in group order, then the rest
// in key order; a source is written once.
void put_ssrcs(string& out, const media_attributes& a) {
  if (a.ssrcs.empty()) return;
  // Holds views into the group ids and map entries, which is fine because the attributes are not
  // changed while it lives. With a group naming 2 and 1 and entries 1, 2 and 3, the order becomes
  // 2, 1, 3.
  array<string_const_ref> order;
  const auto add = [&order](string_const_ref ssrc) {
    for (const string_const_ref seen : order) {
      if (seen == ssrc) return;
    }
    order.push_back(ssrc);
  };
  for (const group& g : a.ssrc_groups.groups) {
    for (const string& id : g.ids) add(id);
  }
  for (const ssrc_map::entry& e : a.ssrcs.entries) add(e.ssrc);
  for (const string_const_ref ssrc : order) {
    const ssrc_description* d = a.ssrcs.find(ssrc);
    // A group may name a source that has no description; there is nothing to write for it.
    if (d == nullptr) continue;
    if (has_text(d->cname)) {
      out.append("a=ssrc:");
      append_field(out, ssrc);
      put_line(out, " cname:", d->cname);
    }
    for (const text_map::entry& m : d->msid) {
      out.append("a=ssrc:");
      append_field(out, ssrc);
      out.append(" msid:");
      append_field(out, m.key);
      if (has_text(m.value)) {
        out.append(" ");
        append_field(out, m.value);
      }
      out.append(line_end);
    }
    for (const string& other : d->other) {
      out.append("a=ssrc:");
      append_field(out, ssrc);
      put_line(out, " ", other);
    }
  }
}

// "<prefix><value>\r\n" when the value text is not empty.
template <class Value>
void put_value_line(string& out, string_const_ref prefix, const Value& value,
                    void (*value_text)(string&, const Value&)) {
  // Whether there is a value is known only after `value_text` ran, so the prefix goes out first
  // and is taken back if the size did not grow. The function passed in must therefore only append
  // to `out`.
  const i32 start = out.size();
  out.append(prefix);
  const i32 value_start = out.size();
  value_text(out, value);
  if (out.size() == value_start) {
    out.resize(start);
  } else {
    out.append(line_end);
  }
}

void put_file_attributes(string& out, const file_attributes& f) {
  put_value_line(out, "a=file-selector:", f.selector, file_selector_text);
  if (has_text(f.disposition.value)) {
    out.append("a=file-disposition:");
    file_disposition_text(out, f.disposition);
    out.append(line_end);
  }
  put_line_if(out, "a=file-transfer-id:", f.transfer_id);
  put_value_line(out, "a=file-date:", f.date, file_date_text);
  put_line_if(out, "a=file-icon:", f.icon);
  // One bound is enough, and the dash is written in either case: a start of "1" without a stop
  // gives "a=file-range:1-".
  if (has_text(f.range.start) || has_text(f.range.stop)) {
    out.append("a=file-range:");
    append_field(out, f.range.start);
    put_line(out, "-", f.range.stop);
  }
}

void put_media(string& out, const media_description& m) {
  // The parser accepts i= and c= only between the m= line and the first a= line, so the title and
  // connections must stay ahead of the attributes.
  out.append("m=");
  append_field(out, m.media);
  out.append(" ");
  append_field(out, m.port);
  if (has_text(m.port_count)) {
    out.append("/");
    append_field(out, m.port_count);
  }
  out.append(" ");
  append_field(out, m.protocol);
  for (const string& format : m.formats) {
    out.append(" ");
    append_field(out, format);
  }
  out.append(line_end);
  put_line_if(out, "i=", m.title);
  // The list holds pointers that are dereferenced untested, so its entries must not be null; the
  // same goes for the crypto, timing and media lists.
  for (const connection* c : m.connections) put_connection(out, *c);

  const media_attributes& a = m.attributes;
  // The connection only extends the port, so without a port it is not written either.
  if (has_text(a.rtcp_port)) {
    out.append("a=rtcp:");
    append_field(out, a.rtcp_port);
    if (a.rtcp_connection) {
      const connection& c = *a.rtcp_connection;
      out.append(" ");
      append_fields(out, {c.network_type, c.address_type, c.address});
    }
    out.append(line_end);
  }
  if (a.rtcp_mux) out.append("a=rtcp-mux\r\n");
  put_map(out, "a=rtpmap:", a.rtpmap, false);
  put_map(out, "a=fmtp:", a.fmtp, false);
  put_list(out, "a=path:", a.path);
  put_list(out, "a=accept-types:", a.accept_types);
  put_list(out, "a=accept-wrapped-types:", a.accept_wrapped_types);
  put_file_attributes(out, a.file);
  for (const crypto* c : a.crypto) append_crypto(out, *c);
  if (a.ice.mismatch) out.append("a=ice-mismatch\r\n");
  append_ice_parameters(out, a.ice.options, a.ice.credentials);
  for (const candidate& c : a.ice.candidates) append_candidate(out, c);
  append_remote_candidates(out, a.ice.remote_candidates);
  for (const legacy_candidate& c : a.legacy_candidates) append_legacy_candidate(out, c);
  put_line_if(out, "a=ptime:", a.ptime);
  put_line_if(out, "a=maxptime:", a.maxptime);
  put_line_if(out, "a=mid:", a.mid);
  put_map(out, "a=msid:", a.msid, true);
  // Lines kept verbatim follow the typed ones, so their place among the received attributes is not
  // restored.
  put_raw_attributes(out, a.other);
  put_direction_and_setup(out, a.direction, a.setup);
  put_fingerprint(out, a.fingerprint);
  write_groups(out, a.ssrc_groups, "ssrc-group");
  put_ssrcs(out, a);
}

}  // namespace

void write_groups(string& out, const group_map& groups, string_const_ref name) {
  for (const group& g : groups.groups) {
    out.append("a=");
    out.append(name);
    out.append(":");
    append_field(out, g.semantics);
    // The space belongs to the id list: "BUNDLE" with "audio" and "video" gives "a=group:BUNDLE
    // audio video", and a group without ids ends right after its semantics.
    if (!g.ids.empty()) out.append(" ");
    append_fields(out, g.ids);
    out.append(line_end);
  }
}

string write(const session_description& description) {
  string out;
  out.reserve(1024);
  // The v=, o= and s= lines are written even when their values are empty, because the parser wants
  // v= first and o= and s= before any a= or m= line.
  put_line(out, "v=", description.version);
  const origin& o = description.origin;
  out.append("o=");
  append_fields(out, {o.username, o.session_id, o.session_version, o.network_type, o.address_type, o.address});
  out.append(line_end);
  put_line(out, "s=", description.session_name);
  if (description.connection) put_connection(out, *description.connection);
  // No timings means no t= line, which the parser accepts.
  for (const timing* t : description.timings) {
    out.append("t=");
    append_field(out, t->start_time);
    put_line(out, " ", t->stop_time);
  }

  const session_attributes& a = description.attributes;
  // Session attributes must precede the first m= line; after it they would be read as attributes
  // of that media description.
  write_groups(out, a.groups, "group");
  write_groups(out, a.msid_semantics, "msid-semantic");
  if (a.ice_lite) out.append("a=ice-lite\r\n");
  append_ice_parameters(out, a.ice_options, a.ice_credentials);
  put_raw_attributes(out, a.other);
  put_direction_and_setup(out, a.direction, a.setup);
  put_fingerprint(out, a.fingerprint);

  for (const media_description* m : description.media) put_media(out, *m);
  return out;
}

}  // namespace orv::sdp
