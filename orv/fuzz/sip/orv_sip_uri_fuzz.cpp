// Fuzz target of the SIP/SIPS/tel URI reader (parse_uri).
// Properties: a rejected text leaves the node untouched; an accepted one
// prints back (every byte a reader would unescape written as an escape) to a
// text that reads as the same node; the grammar readers' trees are
// consistent and reading twice gives the same tree; the scanner of common
// shapes and the grammar readers alone give the same node (or both refuse),
// into an empty node as into a filled one.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_sip_grammar.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_sip_uri.h"

namespace {

using namespace orv;
using namespace orv::network::sip;

bool is_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_one_of(char c, const char* set) {
  for (; *set != '\0'; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// Appends `text`, writing as "%XX" every byte outside the alphabet of the
// part ("%" always, so that the reader's unescaping gives `text` back).
void append_escaped(string& out, string_const_ref text, const char* punctuation) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (is_alphanumeric(c) || is_one_of(c, "!'()*-._~") || (c != '%' && is_one_of(c, punctuation))) {
      out.append(c, 1);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.append('%', 1);
      out.append(kHex[byte >> 4], 1);
      out.append(kHex[byte & 15], 1);
    }
  }
}

// ";name" or ";name=value" per entry; values written by `escape`.
template <class Escape>
void append_params(string& out, const small_string_map& params, char first, char separator, Escape escape,
                   bool keep_empty_value) {
  for (i32 i = 0; i < params.size(); ++i) {
    out.append(i == 0 ? first : separator, 1);
    escape(out, params.pair(i).key);
    if (!params.pair(i).value.empty() || keep_empty_value) {
      out.append('=', 1);
      escape(out, params.pair(i).value);
    }
  }
}

// The text of a URI node, in the form the reader reads back to the node.
string print(const xml::tree& uri) {
  const small_string_map& a = uri.attributes;
  string out(a.get(names::scheme));
  out.append(':', 1);
  auto raw = [](string& o, string_const_ref t) { o.append(t); };
  if (a.get(names::scheme) == string_const_ref("tel")) {
    out.append(a.get(names::user));
    append_params(out, uri.child(names::params).attributes, ';', ';', raw, false);
    return out;
  }
  if (a.find_index(names::user) < a.size()) {
    // The user part as the reader saw it after unescaping: the number and
    // its parameters, when they were split.
    string user(a.get(names::user));
    append_params(user, uri.child(names::user_params).attributes, ';', ';', raw, false);
    append_escaped(out, user, "#$&+,/;=?");
    if (a.find_index(names::password) < a.size()) {
      out.append(':', 1);
      append_escaped(out, a.get(names::password), "$&+,=");
    }
    out.append('@', 1);
  }
  out.append(a.get(names::host));
  if (a.find_index(names::port) < a.size()) {
    out.append(':', 1);
    out.append(a.get(names::port));
  }
  auto param = [](string& o, string_const_ref t) { append_escaped(o, t, "$&+/:[]"); };
  append_params(out, uri.child(names::params).attributes, ';', ';', param, false);
  auto header = [](string& o, string_const_ref t) { append_escaped(o, t, "$+/:?[]"); };
  append_params(out, uri.child(names::uri_headers).attributes, '?', '&', header, true);
  return out;
}

template <class Reader>
void check_reader(string_const_ref text) {
  Reader reader;
  array<grammar::node> first;
  array<grammar::node> second;
  const bool accepted = grammar::read(reader, text, first);
  ORV_FUZZ_CHECK(grammar::read(reader, text, second) == accepted);
  ORV_FUZZ_CHECK(first.size() == second.size());
  for (i32 i = 0; i < first.size(); ++i) {
    ORV_FUZZ_CHECK(first[i].begin == second[i].begin && first[i].end == second[i].end && first[i].rule == second[i].rule);
  }
  if (accepted) ORV_FUZZ_CHECK(grammar::is_consistent_tree(first, static_cast<u32>(text.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  check_reader<grammar::sip_uri_reader>(text);
  check_reader<grammar::tel_uri_reader>(text);

  xml::tree uri("Before");
  uri.attributes["kept"].value = "1";
  const xml::tree before(uri);
  xml::tree by_grammar;
  const bool grammar_read = parse_uri(by_grammar, text, grammar::read_path::grammar_only);
  // An empty node (a name-addr's new "Uri") is filled in one pass while the
  // text is read, and emptied again when the pass is not sure.
  xml::tree fresh;
  ORV_FUZZ_CHECK(parse_uri(fresh, text) == grammar_read);
  ORV_FUZZ_CHECK(grammar_read ? fresh == by_grammar : fresh == xml::tree());
  if (!parse_uri(uri, text)) {
    ORV_FUZZ_CHECK(uri == before);
    ORV_FUZZ_CHECK(!grammar_read);
    return 0;
  }
  ORV_FUZZ_CHECK(grammar_read && by_grammar == uri);
  const string printed = print(uri);
  xml::tree again;
  ORV_FUZZ_CHECK(parse_uri(again, printed));
  ORV_FUZZ_CHECK(again == uri);
  return 0;
}
