#include "orv_sip_flaws.h"

#include "orv_convert.h"
#include "orv_sip_chars.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_sip_uri.h"

namespace orv::network::sip {

namespace {

struct flaw_entry {
  flaw which;
  const char* text;
};

constexpr flaw_entry kFlaws[] = {
    {flaw::header_rejected, "A header line was refused by its parser."},
    {flaw::display_name_dropped, "An address was read only without its display name."},
    {flaw::unbracketed_uri_headers, "An address with \"?\" is not in angle brackets."},
    {flaw::bad_method, "The method is not a token."},
    {flaw::bad_request_uri, "The Request-URI is not a valid absolute URI."},
    {flaw::bad_version, "The protocol version is not SIP/2.0."},
    {flaw::bad_cseq_number, "The CSeq number is not a number below 2^31."},
    {flaw::cseq_method_mismatch, "The CSeq method differs from the request method."},
    {flaw::bad_date, "The Date is not in GMT."},
    {flaw::unprintable_field, "A field holds CR, LF or NUL, which the printer refuses."},
};

// RFC 3261 absoluteURI, loosely: a scheme, ":" and at least one more byte,
// none of them white space, a control byte or one of "<>\"" (RFC 3986
// section 2 keeps them out of every URI).
bool is_absolute_uri(string_const_ref text) noexcept {
  i32 at = 0;
  if (at == text.size() || !chars::is(text[at], chars::alpha)) return false;
  while (at < text.size() && chars::is(text[at], chars::scheme)) ++at;
  if (at == text.size() || text[at] != ':' || at + 1 == text.size()) return false;
  for (const char c : text) {
    const auto byte = static_cast<u8>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '<' || c == '>' || c == '"') return false;
  }
  return true;
}

bool has_sip_scheme(string_const_ref uri) noexcept {
  return (uri.size() > 4 && string::equals_nocase(uri.sub(0, 4), "sip:")) ||
         (uri.size() > 5 && string::equals_nocase(uri.sub(0, 5), "sips:"));
}

bool ends_with(string_const_ref text, string_const_ref tail) noexcept {
  return text.size() >= tail.size() && text.sub(text.size() - tail.size()) == tail;
}

}  // namespace

string_const_ref flaw_text(flaw which) noexcept {
  for (const flaw_entry& entry : kFlaws) {
    if (entry.which == which) return entry.text;
  }
  return {};
}

string& flaw_set::append_texts(string& out) const {
  for (const flaw_entry& entry : kFlaws) {
    if (has(entry.which)) out.append(entry.text).append('\n', 1);
  }
  return out;
}

void find_message_flaws(flaw_set& flaws, const xml::tree& message) {
  const interned_names& n = interned_names::get();
  const small_string_map& root = message.attributes;
  const bool is_request = message.name == n.request;
  if (is_request) {
    if (!is_token(root.get(n.method))) flaws.add(flaw::bad_method);
    const string_const_ref uri = root.get(n.request_uri);
    // RFC 3261 section 19.1.1: a Request-URI carries no URI headers.
    if (!is_absolute_uri(uri) || (has_sip_scheme(uri) && classify_sip_uri(uri) != sip_uri_shape::plain)) {
      flaws.add(flaw::bad_request_uri);
    }
  }
  // The reader's version is the interned word when it is "SIP/2.0".
  const string_const_ref version = root.get(n.version);
  if (version.data() != n.sip_version.data() && !string::equals_nocase(version, "SIP/2.0")) {
    flaws.add(flaw::bad_version);
  }

  // The first "CSeq" and "Date" in one pass; a reader's nodes carry the
  // interned names, which the pointer comparison of == settles at once.
  const xml::tree* headers = &xml::tree::empty();
  for (const xml::tree* node : message.children) {
    if (node->name == n.headers) {
      headers = node;
      break;
    }
  }
  const xml::tree* cseq_node = nullptr;
  const xml::tree* date = nullptr;
  for (const xml::tree* node : headers->children) {
    if (cseq_node == nullptr && node->name == n.cseq) {
      cseq_node = node;
      if (date != nullptr) break;
    } else if (date == nullptr && node->name == n.date) {
      date = node;
      if (cseq_node != nullptr) break;
    }
  }
  if (cseq_node != nullptr) {
    const xml::tree& cseq = *cseq_node;
    // Section 8.1.1.5: below 2^31, and the method of the request.
    i64 number = 0;
    string_const_ref rest;
    if (short_decimal(cseq.data) < 0 && (!parse_int(number, 0, 0x7fffffff, cseq.data, &rest) || !rest.empty() ||
                                         cseq.data.empty() || !chars::is(*cseq.data.begin(), chars::digit))) {
      flaws.add(flaw::bad_cseq_number);
    }
    if (is_request && !(cseq.attributes.get(n.method) == root.get(n.method))) flaws.add(flaw::cseq_method_mismatch);
  }
  // Section 20.17: SIP dates are always GMT.
  if (date != nullptr && !ends_with(date->data, " GMT")) flaws.add(flaw::bad_date);
}

}  // namespace orv::network::sip
