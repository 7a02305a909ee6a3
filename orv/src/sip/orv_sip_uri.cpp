#include "orv_sip_uri.h"

#include "orv_sip_grammar.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_stable_string.h"
#include "orv_string.h"

namespace orv::network::sip {

namespace {

using grammar::node;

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

}  // namespace

bool parse_sip_uri(xml::tree& uri, string_const_ref text) {
  using rule = grammar::sip_uri::rule;
  grammar::sip_uri_reader reader;
  array<node> nodes;
  if (!grammar::read(reader, text, nodes)) return false;

  string scratch;
  // scheme userinfo? hostport uri-parameters headers?
  const node* part = nodes.back().first_child;
  uri.attributes[names::scheme].value = part->end - part->begin == 4 ? "sip" : "sips";
  part = part->next_sibling;

  if (part->is(rule::userinfo)) {
    const node* user = part->first_child;
    uri.attributes[names::user].value = unescaped(user->span(text), scratch);
    if (const node* password = user->next_sibling) {
      uri.attributes[names::password].value = unescaped(password->span(text), scratch);
    }
    part = part->next_sibling;
  }

  const node* host = part->first_child;
  uri.attributes[names::host].value = host->span(text);
  if (const node* port = host->next_sibling) {
    // A second port is accepted by the grammar but not kept.
    uri.attributes[names::port].value = port->span(text);
  }
  part = part->next_sibling;

  // uri-parameters = "" / ";" uri-parameter uri-parameters
  if (part->first_child != nullptr) {
    small_string_map& params = uri[names::params].attributes;
    for (const node* list = part; list->first_child != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      small_string_map::entry& entry = params[unescaped(name->span(text), scratch)];
      if (const node* value = name->next_sibling) entry.value = unescaped(value->span(text), scratch);
    }
  }

  // headers = header / header "&" headers; header = hname "=" hvalue
  if (const node* list = part->next_sibling) {
    small_string_map& headers = uri[names::uri_headers].attributes;
    for (; list != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      headers[unescaped(name->span(text), scratch)].value = unescaped(name->next_sibling->span(text), scratch);
    }
  }
  return true;
}

bool parse_tel_uri(xml::tree& uri, string_const_ref text) {
  grammar::tel_uri_reader reader;
  array<node> nodes;
  if (!grammar::read(reader, text, nodes)) return false;

  // tel-scheme telephone-subscriber tel-params
  const node* subscriber = nodes.back().first_child->next_sibling;
  uri.attributes[names::scheme].value = "tel";
  uri.attributes[names::user].value = subscriber->span(text);
  const node* list = subscriber->next_sibling;
  if (list->first_child != nullptr) {
    small_string_map& params = uri[names::params].attributes;
    // tel-params = "" / ";" tel-param tel-params; tel-param = tel-pname ("=" tel-pvalue)?
    for (; list->first_child != nullptr; list = list->first_child->next_sibling) {
      const node* name = list->first_child->first_child;
      small_string_map::entry& entry = params[name->span(text)];
      if (const node* value = name->next_sibling) entry.value = value->span(text);
    }
  }
  return true;
}

bool parse_uri(xml::tree& uri, string_const_ref text) {
  const bool is_sip = starts_with_nocase(text, "sip:") || starts_with_nocase(text, "sips:");
  if (!is_sip && !starts_with_nocase(text, "tel:")) return false;

  xml::tree scratch(names::uri);
  if (!(is_sip ? parse_sip_uri(scratch, text) : parse_tel_uri(scratch, text))) return false;

  // A user part that reads as a telephone subscriber keeps the number alone;
  // its parameters become "UserParams" (RFC 3261 section 19.1.6).
  const i32 user_index = scratch.attributes.find_index(names::user);
  if (is_sip && user_index < scratch.attributes.size()) {
    string tel("tel:");
    tel.append(scratch.attributes.pair(user_index).value);
    xml::tree number(names::uri);
    if (parse_tel_uri(number, tel)) {
      scratch.attributes.pair(user_index).value = number.attributes.get(names::user);
      const i32 params = number.children.find_next(names::params);
      if (params >= 0) {
        auto_ptr<xml::tree> user_params = number.children.release_at(params);
        user_params->name = names::user_params;
        scratch.children.push_back(static_cast<auto_ptr<xml::tree>&&>(user_params));
      }
    }
  }
  uri = static_cast<xml::tree&&>(scratch);
  return true;
}

}  // namespace orv::network::sip
