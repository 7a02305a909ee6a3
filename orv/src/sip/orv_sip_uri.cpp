#include "orv_sip_uri.h"

#include <cstring>
#include <utility>

#include "orv_sip_address.h"
#include "orv_sip_chars.h"
#include "orv_sip_grammar.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_stable_string.h"
#include "orv_string.h"

namespace orv::network::sip {

namespace {

using grammar::node;

// The unescaped text of a span, made by `make` (sip_word for names, sip_text
// for values); `scratch` is reused between calls.
stable_string unescaped(string_const_ref text, string& scratch, stable_string (*make)(string_const_ref)) {
  for (const char c : text) {
    if (c == '%') {
      scratch.resize(0);
      append_unescaped(scratch, text);
      return make(scratch.ref());
    }
  }
  return make(text);
}

// `prefix` is lower-case ASCII; a letter of `text` matches it in either
// case. Compared inline: every URI read starts with a few of these tests.
bool starts_with_nocase(string_const_ref text, string_const_ref prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (i32 i = 0; i < prefix.size(); ++i) {
    const char p = prefix[i];
    const char c = text[i];
    if (c != p && !(p >= 'a' && p <= 'z' && static_cast<char>(c | 0x20) == p)) return false;
  }
  return true;
}

bool contains(string_const_ref text, char c) noexcept {
  for (const char t : text) {
    if (t == c) return true;
  }
  return false;
}

// The text holds "@": memchr, as most URIs hold it late or not at all.
bool has_user_part(string_const_ref text) noexcept {
  return !text.empty() && std::memchr(text.data(), '@', static_cast<std::size_t>(text.size())) != nullptr;
}

// The text holds ";" or an escape, which may unescape to one.
bool may_hold_semicolon(string_const_ref text) noexcept {
  for (const char t : text) {
    if (t == ';' || t == '%') return true;
  }
  return false;
}

// Where the parts of an accepted SIP URI stand in its text.
struct sip_uri_spans {
  sip_uri_parts parts;  // first_param, param_count and escaped unused
  bool has_headers = false;
  array<param_span> params;   // names and values escaped as written
  array<param_span> headers;  // every header has a value (maybe empty)

  void clear() noexcept {
    parts = sip_uri_parts();
    has_headers = false;
    params.clear();
    headers.clear();
  }
};

// The readers of one thread, kept between calls so that short URIs (nearly
// all) parse without allocating parser memory. Texts longer than
// `kCachedTextLimit` get readers of their own, so the cache stays small.
constexpr i32 kCachedTextLimit = 512;

struct readers {
  grammar::sip_uri_with_user_reader with_user;
  grammar::sip_uri_without_user_reader without_user;
  grammar::tel_uri_reader tel;
  array<node> nodes;
  string scratch;
  sip_uri_spans spans;
};

readers& thread_readers() {
  thread_local readers instance;
  return instance;
}

// The spans out of an accepted SIP URI tree.
void collect_sip_uri(sip_uri_spans& out, string_const_ref text, const array<node>& nodes) {
  using rule = grammar::sip_uri::rule;
  // scheme userinfo? hostport uri-parameters headers?
  const node* part = nodes.back().first_child;
  out.parts.sips = part->end - part->begin != 4;
  part = part->next_sibling;

  if (part->is(rule::userinfo)) {
    const node* user = part->first_child;
    out.parts.has_user = true;
    out.parts.user = user->span(text);
    if (const node* password = user->next_sibling) {
      out.parts.has_password = true;
      out.parts.password = password->span(text);
    }
    part = part->next_sibling;
  }

  const node* host = part->first_child;
  out.parts.host = host->span(text);
  if (const node* port = host->next_sibling) {
    // A second port is accepted by the grammar but not kept.
    out.parts.has_port = true;
    out.parts.port = port->span(text);
  }
  part = part->next_sibling;

  // uri-parameters = "" / ";" uri-parameter uri-parameters
  for (const node* list = part; list->first_child != nullptr; list = list->first_child->next_sibling) {
    const node* name = list->first_child->first_child;
    param_span param{name->span(text), {}, false};
    if (const node* value = name->next_sibling) {
      param.value = value->span(text);
      param.has_value = true;
    }
    out.params.push_back(param);
  }

  // headers = header / header "&" headers; header = hname "=" hvalue
  if (const node* list = part->next_sibling) {
    out.has_headers = true;
    for (; list != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      out.headers.push_back(param_span{name->span(text), name->next_sibling->span(text), true});
    }
  }
}

// The scanner of the common shapes: for the texts it accepts, the parts the
// grammar readers would find, handed to `sink` as they are read (the parts
// before the parameters to sink.parts(), then each parameter to
// sink.param() and each URI header to sink.header()); false ("not sure")
// for every other text, which then goes to the grammar readers. The sink
// may have received a part of a refused text. `parts.escaped` is found only
// for a sink that asks for it (Sink::kWantsEscaped).
template <class Sink>
bool scan_sip_uri(string_const_ref text, sip_uri_parts& parts, Sink& sink) {
  // Pointers rather than an index: each step of a run is one compare, one
  // table load and one increment.
  const char* at = text.data();
  const char* const end = at + text.size();
  auto run = [&](u16 classes) {
    const char* const start = at;
    while (at != end && chars::is_any(*at, classes)) ++at;
    return string_const_ref(start, static_cast<i32>(at - start));
  };
  auto next_is = [&](char c) { return at != end && *at == c; };
  // "sip:" or "sips:", any case.
  if (text.size() < 4 || !starts_with_nocase(text, "sip")) return false;
  at += 3;
  parts.sips = *at == 's' || *at == 'S';
  if (parts.sips) ++at;
  if (!next_is(':')) return false;
  ++at;
  if constexpr (Sink::kWantsEscaped) {
    parts.escaped = std::memchr(at, '%', static_cast<std::size_t>(end - at)) != nullptr;
  }

  // Every character class of the grammar without a user part lacks "@",
  // and a user part must end with one. So a text that has "@" either reads
  // as user "@" here or is refused below, as the grammar with a user part
  // decides; any other text is read again from the host on.
  const char* const after_scheme = at;
  parts.user = run(chars::user);
  if (next_is(':')) {
    ++at;
    parts.password = run(chars::password);
    parts.has_password = true;
  }
  if (next_is('@')) {
    if (parts.user.empty()) return false;
    parts.has_user = true;
    ++at;
  } else {
    parts.has_password = false;
    at = after_scheme;
  }

  parts.host = run(chars::token);  // an IPv6 reference goes to the grammar
  if (parts.host.empty()) return false;
  for (i32 ports = 0; ports < 2 && next_is(':'); ++ports) {
    ++at;
    const string_const_ref digits = run(chars::digit);
    if (digits.empty()) return false;
    if (ports == 0) {
      parts.has_port = true;
      parts.port = digits;
    }
  }
  sink.parts(parts);

  while (next_is(';')) {
    ++at;
    param_span param{run(chars::param), {}, false};
    if (param.name.empty()) return false;
    if (next_is('=')) {
      ++at;
      param.value = run(chars::param);
      param.has_value = true;
      if (param.value.empty()) return false;
    }
    sink.param(param);
  }

  if (next_is('?')) {
    do {
      ++at;
      param_span header{run(chars::header), {}, true};
      if (header.name.empty() || !next_is('=')) return false;
      ++at;
      header.value = run(chars::header);
      sink.header(header);
    } while (next_is('&'));
  }
  return at == end;
}

// Keeps what the scanner finds as spans.
struct spans_sink {
  static constexpr bool kWantsEscaped = false;
  sip_uri_spans& out;

  void parts(const sip_uri_parts& parts) { out.parts = parts; }
  void param(const param_span& param) { out.params.push_back(param); }
  void header(const param_span& header) {
    out.has_headers = true;
    out.headers.push_back(header);
  }
};

// Keeps only whether the URI has headers.
struct shape_sink {
  static constexpr bool kWantsEscaped = false;
  bool has_headers = false;

  void parts(const sip_uri_parts&) noexcept {}
  void param(const param_span&) noexcept {}
  void header(const param_span&) noexcept { has_headers = true; }
};

// Fills `uri` from the spans of an accepted SIP URI.
void fill_sip_uri(xml::tree& uri, const sip_uri_spans& spans, string& scratch) {
  const interned_names& n = interned_names::get();
  small_string_map& attributes = uri.attributes;
  const bool building = attributes.empty();
  const sip_uri_parts& parts = spans.parts;
  attributes.reserve_more(2 + (parts.has_user ? 1 + (parts.has_password ? 1 : 0) : 0) + (parts.has_port ? 1 : 0));
  set_attribute(attributes, building, n.scheme, parts.sips ? n.sips : n.sip);
  if (parts.has_user) {
    set_attribute(attributes, building, n.user, unescaped(parts.user, scratch, sip_text));
    if (parts.has_password) set_attribute(attributes, building, n.password, unescaped(parts.password, scratch, sip_text));
  }
  set_attribute(attributes, building, n.host, sip_text(parts.host));
  if (parts.has_port) set_attribute(attributes, building, n.port, sip_text(parts.port));

  if (!spans.params.empty()) {
    small_string_map& params = child(uri, n.params).attributes;
    params.reserve_more(spans.params.size());
    for (const param_span& param : spans.params) {
      small_string_map::entry& entry = attribute(params, unescaped(param.name, scratch, sip_word));
      if (param.has_value) entry.value = unescaped(param.value, scratch, sip_text);
    }
  }
  if (spans.has_headers) {
    small_string_map& headers = child(uri, n.uri_headers).attributes;
    for (const param_span& header : spans.headers) {
      attribute(headers, unescaped(header.name, scratch, sip_word)).value = unescaped(header.value, scratch, sip_text);
    }
  }
}

// Fills `uri` from an accepted tel URI tree.
void fill_tel_uri(xml::tree& uri, string_const_ref text, const array<node>& nodes) {
  const interned_names& n = interned_names::get();
  // tel-scheme telephone-subscriber tel-params
  const node* subscriber = nodes.back().first_child->next_sibling;
  attribute(uri.attributes, n.scheme).value = n.tel;
  attribute(uri.attributes, n.user).value = sip_text(subscriber->span(text));
  const node* list = subscriber->next_sibling;
  if (list->first_child == nullptr) return;
  small_string_map& params = child(uri, n.params).attributes;
  // tel-params = "" / ";" tel-param tel-params; tel-param = tel-pname ("=" tel-pvalue)?
  for (; list->first_child != nullptr; list = list->first_child->next_sibling) {
    const node* name = list->first_child->first_child;
    small_string_map::entry& entry = attribute(params, sip_word(name->span(text)));
    if (const node* value = name->next_sibling) entry.value = sip_text(value->span(text));
  }
}

// Reads `text` with the thread's readers or, for a long text, with readers
// of its own; `fill` receives (text, nodes, scratch) of an accepted text.
template <class Fill>
auto with_readers(string_const_ref text, Fill fill) {
  if (text.size() <= kCachedTextLimit) return fill(thread_readers());
  auto own = make_auto<readers>();
  return fill(*own);
}

// A user part that reads as a telephone subscriber keeps the number alone;
// its parameters become "UserParams" (RFC 3261 section 19.1.6).
void split_telephone_user(xml::tree& uri) {
  const interned_names& n = interned_names::get();
  const i32 user_index = uri.attributes.find_index(n.user);
  // A user part without ";" that reads as a number reads as itself and has
  // no parameters: nothing would change, so only users with ";" are read.
  if (user_index == uri.attributes.size() || !contains(uri.attributes.pair(user_index).value, ';')) return;
  string tel("tel:");
  tel.append(uri.attributes.pair(user_index).value);
  xml::tree number(n.uri);
  if (!parse_tel_uri(number, tel)) return;
  uri.attributes.pair(user_index).value = number.attributes.get(n.user);
  const i32 params = number.children.find_next(n.params);
  if (params >= 0) {
    auto_ptr<xml::tree> user_params = number.children.release_at(params);
    user_params->name = n.user_params;
    uri.children.push_back(std::move(user_params));
  }
}

// The spans of a text the scanner accepts into `out`; false as the scanner.
bool scan_spans(sip_uri_spans& out, string_const_ref text) {
  sip_uri_parts parts;
  spans_sink sink{out};
  return scan_sip_uri(text, parts, sink);
}

// The spans of a text the grammar accepts into `r.spans` (left empty);
// false when it refuses the text.
bool read_by_grammar(readers& r, string_const_ref text) {
  // Every character class of the grammar without a user part lacks "@",
  // and a user part must end with one: at most one of the two readers can
  // accept, and "@" tells which, so only that one runs.
  const bool accepted = has_user_part(text) ? grammar::read(r.with_user, text, r.nodes)
                                            : grammar::read(r.without_user, text, r.nodes);
  if (accepted) collect_sip_uri(r.spans, text, r.nodes);
  return accepted;
}

// parse_sip_uri, also telling whether the user part may hold ";" once
// unescaped: only then can it be a telephone subscriber with parameters.
bool read_sip_uri(xml::tree& uri, string_const_ref text, grammar::read_path path, bool& user_may_have_params) {
  return with_readers(text, [&](readers& r) {
    r.spans.clear();
    if (path != grammar::read_path::fast_first || !scan_spans(r.spans, text)) {
      r.spans.clear();
      if (!read_by_grammar(r, text)) return false;
    }
    user_may_have_params = r.spans.parts.has_user && may_hold_semicolon(r.spans.parts.user);
    fill_sip_uri(uri, r.spans, r.scratch);
    return true;
  });
}

// The text of a part: unescaped only when the URI holds an escape at all,
// which nearly none does.
[[gnu::always_inline]] inline stable_string part_text(string_const_ref text, bool escaped,
                                                      stable_string (*make)(string_const_ref)) {
  if (!escaped) return make(text);
  string scratch;
  return unescaped(text, scratch, make);
}

// A user, password or host of one message: never looked up among the words
// (a name or a host is seldom one, and an equal text in a block of its own
// reads the same).
stable_string own_text(string_const_ref text) { return stable_string::unpooled(text); }

// The appended entry `key` of a parameter map, or the one already there.
[[gnu::always_inline]] inline small_string_map::entry& param_slot(small_string_map& map, stable_string key) {
  if (map.empty()) return map.append(std::move(key), stable_string());
  return attribute(map, key);
}

// The attributes of a SIP URI's parts before its parameters, appended to
// the attributes of a node that has none, as fill_sip_uri sets them.
[[gnu::always_inline]] inline void append_sip_parts(small_string_map& attributes, const sip_uri_parts& parts) {
  const interned_names& n = interned_names::get();
  attributes.reserve_more(2 + (parts.has_user ? 1 + (parts.has_password ? 1 : 0) : 0) + (parts.has_port ? 1 : 0));
  attributes.append(n.scheme, parts.sips ? n.sips : n.sip);
  if (parts.has_user) {
    attributes.append(n.user, part_text(parts.user, parts.escaped, own_text));
    if (parts.has_password) attributes.append(n.password, part_text(parts.password, parts.escaped, own_text));
  }
  attributes.append(n.host, own_text(parts.host));
  if (parts.has_port) attributes.append(n.port, sip_text(parts.port));
}

// One URI parameter into the node's "Params" (made at the first one), as
// fill_sip_uri adds it: a later one of the same name replaces the value,
// one without "=" leaves it.
[[gnu::always_inline]] inline void add_sip_param(xml::tree& uri, small_string_map*& params, const param_span& param,
                                                 bool escaped) {
  if (params == nullptr) params = &uri.children.emplace_back(interned_names::get().params).attributes;
  small_string_map::entry& entry = param_slot(*params, part_text(param.name, escaped, sip_word));
  if (param.has_value) entry.value = part_text(param.value, escaped, sip_text);
}

// Fills a node without attributes or children with the parts as the
// scanner finds them, as fill_sip_uri would fill it from the spans.
struct fill_sink {
  static constexpr bool kWantsEscaped = true;
  xml::tree& uri;
  bool escaped = false;
  small_string_map* params = nullptr;
  small_string_map* headers = nullptr;

  void parts(const sip_uri_parts& parts) {
    escaped = parts.escaped;
    append_sip_parts(uri.attributes, parts);
  }
  void param(const param_span& param) { add_sip_param(uri, params, param, escaped); }
  void header(const param_span& header) {
    if (headers == nullptr) headers = &uri.children.emplace_back(interned_names::get().uri_headers).attributes;
    param_slot(*headers, part_text(header.name, escaped, sip_word)).value = part_text(header.value, escaped, sip_text);
  }
};

// scan_sip_uri and fill_sip_uri in one pass, for a node without attributes
// or children: the parts go into the node as they are read, without spans,
// so the thread's readers are not touched. False ("not sure") for every text
// the scanner would not accept; the node may then hold a part of the URI,
// and the caller empties it. `user_may_have_params` as for read_sip_uri.
bool scan_fill_sip_uri(xml::tree& uri, string_const_ref text, bool& user_may_have_params) {
  sip_uri_parts parts;
  fill_sink sink{uri};
  if (!scan_sip_uri(text, parts, sink)) return false;
  user_may_have_params = parts.has_user && may_hold_semicolon(parts.user);
  return true;
}

// Reads a SIP or tel URI into `target`, the user part of a SIP URI split as
// above.
bool read_uri(xml::tree& target, string_const_ref text, grammar::read_path path, bool is_sip) {
  if (!is_sip) return parse_tel_uri(target, text);
  bool user_may_have_params = false;
  if (!read_sip_uri(target, text, path, user_may_have_params)) return false;
  if (user_may_have_params) split_telephone_user(target);
  return true;
}

// read_uri for a node without attributes or children: the common shapes in
// one pass, anything else (the node emptied again) as read_uri reads it.
bool read_uri_into_empty(xml::tree& target, string_const_ref text, grammar::read_path path, bool is_sip) {
  if (is_sip && path == grammar::read_path::fast_first) {
    bool user_may_have_params = false;
    if (scan_fill_sip_uri(target, text, user_may_have_params)) {
      if (user_may_have_params) split_telephone_user(target);
      return true;
    }
    target.attributes.clear();
    target.children.clear();
  }
  return read_uri(target, text, path, is_sip);
}

}  // namespace

bool parse_sip_uri(xml::tree& uri, string_const_ref text, grammar::read_path path) {
  bool user_may_have_params = false;
  return read_sip_uri(uri, text, path, user_may_have_params);
}

sip_uri_shape classify_sip_uri(string_const_ref text) {
  // The common shapes are told by the scanner alone, without spans.
  sip_uri_parts parts;
  shape_sink shape;
  if (scan_sip_uri(text, parts, shape)) return shape.has_headers ? sip_uri_shape::with_headers : sip_uri_shape::plain;
  return with_readers(text, [&](readers& r) {
    r.spans.clear();
    if (!read_by_grammar(r, text)) return sip_uri_shape::invalid;
    return r.spans.has_headers ? sip_uri_shape::with_headers : sip_uri_shape::plain;
  });
}

bool parse_tel_uri(xml::tree& uri, string_const_ref text) {
  return with_readers(text, [&](readers& r) {
    const bool accepted = grammar::read(r.tel, text, r.nodes);
    if (accepted) fill_tel_uri(uri, text, r.nodes);
    return accepted;
  });
}

bool parse_uri(xml::tree& uri, string_const_ref text, grammar::read_path path) {
  // "sip:" or "sips:" told from "tel:" (any case) by one look at the
  // first bytes.
  bool is_sip = false;
  if (starts_with_nocase(text, "sip")) {
    const i32 colon = text.size() > 4 && (text[3] | 0x20) == 's' ? 4 : 3;
    if (text.size() <= colon || text[colon] != ':') return false;
    is_sip = true;
  } else if (!starts_with_nocase(text, "tel:")) {
    return false;
  }

  const interned_names& n = interned_names::get();
  // A node that holds nothing yet (a name-addr's new "Uri") is filled where
  // it stands: the readers write only once they have accepted the text, so
  // a refused text leaves it as it was. Any other node is replaced only
  // once the new one is complete.
  if (uri.attributes.empty() && uri.children.empty() && uri.data.empty()) {
    try {
      if (!read_uri_into_empty(uri, text, path, is_sip)) return false;
    } catch (...) {
      uri.attributes.clear();
      uri.children.clear();
      throw;
    }
    uri.name = n.uri;
    return true;
  }
  xml::tree scratch;
  if (!read_uri(scratch, text, path, is_sip)) return false;
  scratch.name = n.uri;
  uri = std::move(scratch);
  return true;
}

bool parse_address_uri(xml::tree& uri, string_const_ref text, const address_span& entry,
                       const address_list_spans& spans) {
  if (!entry.has_uri_parts || !uri.attributes.empty() || !uri.children.empty() || !uri.data.empty()) {
    return parse_uri(uri, text);
  }
  // The address scanner has split the URI already, the way the URI reader
  // would: the node is filled from the parts without reading the text again.
  const sip_uri_parts& parts = entry.uri_parts;
  try {
    append_sip_parts(uri.attributes, parts);
    small_string_map* params = nullptr;
    for (const param_span& param : spans.uri_params_of(parts)) add_sip_param(uri, params, param, parts.escaped);
    if (parts.has_user && may_hold_semicolon(parts.user)) split_telephone_user(uri);
  } catch (...) {
    uri.attributes.clear();
    uri.children.clear();
    throw;
  }
  uri.name = interned_names::get().uri;
  return true;
}

}  // namespace orv::network::sip
