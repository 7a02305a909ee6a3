#include "orv_sip_uri.h"

#include "orv_sip_grammar.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_stable_string.h"
#include "orv_string.h"

namespace orv::network::sip {

namespace {

using grammar::node;

// The names and fixed values of URI nodes, interned once.
struct interned_names {
  stable_string uri{names::uri};
  stable_string params{names::params};
  stable_string headers{names::uri_headers};
  stable_string user_params{names::user_params};
  stable_string scheme{names::scheme};
  stable_string user{names::user};
  stable_string password{names::password};
  stable_string host{names::host};
  stable_string port{names::port};
  stable_string sip{"sip"};
  stable_string sips{"sips"};
  stable_string tel{"tel"};
};

const interned_names& interned() {
  static const interned_names instance;
  return instance;
}

// The attribute `key`, appended with the empty value when missing.
small_string_map::entry& attribute(small_string_map& map, const stable_string& key) {
  const i32 at = map.find_index(key);
  if (at < map.size()) return map.pair(at);
  map.insert(map.size(), make_auto<small_string_map::entry>(small_string_map::entry{key, stable_string()}));
  return map.pair(map.size() - 1);
}

// The child `name`, appended when missing.
xml::tree& child(xml::tree& parent, const stable_string& name) {
  const i32 at = parent.children.find_next(name);
  return at >= 0 ? *parent.children[at] : parent.children.emplace_back(name);
}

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
};

readers& thread_readers() {
  thread_local readers instance;
  return instance;
}

// The unescaped text of a span, interned; `scratch` is reused between calls.
stable_string unescaped(string_const_ref text, string& scratch) {
  for (const char c : text) {
    if (c == '%') {
      scratch.resize(0);
      append_unescaped(scratch, text);
      return stable_string(scratch.ref());
    }
  }
  return stable_string(text);
}

bool starts_with_nocase(string_const_ref text, string_const_ref prefix) noexcept {
  return text.size() >= prefix.size() && string::equals_nocase(text.sub(0, prefix.size()), prefix);
}

bool contains(string_const_ref text, char c) noexcept {
  for (const char t : text) {
    if (t == c) return true;
  }
  return false;
}

// Fills `uri` from an accepted SIP URI tree.
void fill_sip_uri(xml::tree& uri, string_const_ref text, const array<node>& nodes, string& scratch) {
  using rule = grammar::sip_uri::rule;
  const interned_names& n = interned();
  // scheme userinfo? hostport uri-parameters headers?
  const node* part = nodes.back().first_child;
  attribute(uri.attributes, n.scheme).value = part->end - part->begin == 4 ? n.sip : n.sips;
  part = part->next_sibling;

  if (part->is(rule::userinfo)) {
    const node* user = part->first_child;
    attribute(uri.attributes, n.user).value = unescaped(user->span(text), scratch);
    if (const node* password = user->next_sibling) {
      attribute(uri.attributes, n.password).value = unescaped(password->span(text), scratch);
    }
    part = part->next_sibling;
  }

  const node* host = part->first_child;
  attribute(uri.attributes, n.host).value = host->span(text);
  if (const node* port = host->next_sibling) {
    // A second port is accepted by the grammar but not kept.
    attribute(uri.attributes, n.port).value = port->span(text);
  }
  part = part->next_sibling;

  // uri-parameters = "" / ";" uri-parameter uri-parameters
  if (part->first_child != nullptr) {
    small_string_map& params = child(uri, n.params).attributes;
    for (const node* list = part; list->first_child != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      small_string_map::entry& entry = attribute(params, unescaped(name->span(text), scratch));
      if (const node* value = name->next_sibling) entry.value = unescaped(value->span(text), scratch);
    }
  }

  // headers = header / header "&" headers; header = hname "=" hvalue
  if (const node* list = part->next_sibling) {
    small_string_map& headers = child(uri, n.headers).attributes;
    for (; list != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      attribute(headers, unescaped(name->span(text), scratch)).value =
          unescaped(name->next_sibling->span(text), scratch);
    }
  }
}

// Fills `uri` from an accepted tel URI tree.
void fill_tel_uri(xml::tree& uri, string_const_ref text, const array<node>& nodes) {
  const interned_names& n = interned();
  // tel-scheme telephone-subscriber tel-params
  const node* subscriber = nodes.back().first_child->next_sibling;
  attribute(uri.attributes, n.scheme).value = n.tel;
  attribute(uri.attributes, n.user).value = subscriber->span(text);
  const node* list = subscriber->next_sibling;
  if (list->first_child == nullptr) return;
  small_string_map& params = child(uri, n.params).attributes;
  // tel-params = "" / ";" tel-param tel-params; tel-param = tel-pname ("=" tel-pvalue)?
  for (; list->first_child != nullptr; list = list->first_child->next_sibling) {
    const node* name = list->first_child->first_child;
    small_string_map::entry& entry = attribute(params, name->span(text));
    if (const node* value = name->next_sibling) entry.value = value->span(text);
  }
}

// Reads `text` with the thread's readers or, for a long text, with readers
// of its own; `fill` receives (text, nodes, scratch) of an accepted text.
template <class Fill>
bool with_readers(string_const_ref text, Fill fill) {
  if (text.size() <= kCachedTextLimit) return fill(thread_readers());
  auto own = make_auto<readers>();
  return fill(*own);
}

}  // namespace

bool parse_sip_uri(xml::tree& uri, string_const_ref text) {
  return with_readers(text, [&](readers& r) {
    // Every character class of the grammar without a user part lacks "@",
    // and a user part must end with one: at most one of the two readers can
    // accept, and "@" tells which, so only that one runs.
    const bool with_user = contains(text, '@');
    const bool accepted =
        with_user ? grammar::read(r.with_user, text, r.nodes) : grammar::read(r.without_user, text, r.nodes);
    if (accepted) fill_sip_uri(uri, text, r.nodes, r.scratch);
    return accepted;
  });
}

bool parse_tel_uri(xml::tree& uri, string_const_ref text) {
  return with_readers(text, [&](readers& r) {
    const bool accepted = grammar::read(r.tel, text, r.nodes);
    if (accepted) fill_tel_uri(uri, text, r.nodes);
    return accepted;
  });
}

bool parse_uri(xml::tree& uri, string_const_ref text) {
  const bool is_sip = starts_with_nocase(text, "sip:") || starts_with_nocase(text, "sips:");
  if (!is_sip && !starts_with_nocase(text, "tel:")) return false;

  const interned_names& n = interned();
  xml::tree scratch(n.uri);
  if (!(is_sip ? parse_sip_uri(scratch, text) : parse_tel_uri(scratch, text))) return false;

  // A user part that reads as a telephone subscriber keeps the number alone;
  // its parameters become "UserParams" (RFC 3261 section 19.1.6).
  const i32 user_index = scratch.attributes.find_index(n.user);
  if (is_sip && user_index < scratch.attributes.size()) {
    string tel("tel:");
    tel.append(scratch.attributes.pair(user_index).value);
    xml::tree number(n.uri);
    if (parse_tel_uri(number, tel)) {
      scratch.attributes.pair(user_index).value = number.attributes.get(n.user);
      const i32 params = number.children.find_next(n.params);
      if (params >= 0) {
        auto_ptr<xml::tree> user_params = number.children.release_at(params);
        user_params->name = n.user_params;
        scratch.children.push_back(static_cast<auto_ptr<xml::tree>&&>(user_params));
      }
    }
  }
  uri = static_cast<xml::tree&&>(scratch);
  return true;
}

}  // namespace orv::network::sip
