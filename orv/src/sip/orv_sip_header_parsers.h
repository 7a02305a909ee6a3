// orv_sip_header_parsers.h: the header table of the SIP message reader and
// the parsers that turn one header line into nodes of the message tree
// (layout in orv_sip_tree.h).
//
// The table maps a header name, compared ignoring ASCII case at the same
// length, to a parser and the canonical name it stores under, so that every
// compact form ("f", "v", "l" ...) lands in the node of its long form. A name
// the table lacks goes to the default parser under its name as received.
// The rules per header (plain, number, token list, credentials, media type,
// event, CSeq, RAck, Replaces, Retry-After, Reason, Call-Info, name-addr,
// Via) are written beside the parsers in the .cpp.
//
// `layer::message::parser` builds the tree of a whole header section with
// the table and is handed to every parser: it collects the flaws the parsers
// see (orv_sip_flaws.h) and keeps their scratch storage.
//
// Thread: a parser object is used by one thread at a time; the table is
//   constant.
// Errors: a parser refuses a value by returning false (the message reader
//   logs "Failed to parse header." and goes on); allocation failures throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_sip_address.h"
#include "orv_sip_flaws.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

namespace layer::message {

class parser {
 public:
  parser() = default;
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Builds the tree of one header section into `out`: `lines` holds the
  // start line and the header lines, each without its CR LF, folded lines
  // already joined (the empty line that ends the section may follow). A
  // first line beginning "SIP" makes a "Response" read by the status-line
  // reader, any other a "Request"; when the start line does not split,
  // `out` is null. A header line without ":" is skipped; one whose parser
  // refuses it is left out (partly stored when the parser had begun) and
  // logged. Returns `out`.
  auto_ptr<xml::tree>& parse_header(auto_ptr<xml::tree>& out, array_const_ref<string_const_ref> lines);

  // Found by the last parse_header (or the parser calls since clear()): the
  // message's flaws, and whether two Content-Length lines gave different
  // numbers (which makes a message ill-formed: its framing is unknown).
  const flaw_set& flaws() const noexcept { return flaws_; }
  bool has_conflicting_content_lengths() const noexcept { return content_length_conflict_; }
  // The first Content-Length line's number as stored in the tree (leading
  // zeros dropped), when there was one.
  bool has_content_length() const noexcept { return content_length_seen_; }
  string_const_ref content_length() const noexcept { return content_length_; }
  void clear() noexcept {
    flaws_.clear();
    content_length_seen_ = false;
    content_length_conflict_ = false;
  }

  // For the header parsers.
  void add_flaw(flaw which) noexcept { flaws_.add(which); }
  void note_content_length(string_const_ref digits);
  address_list_spans& address_spans() noexcept { return address_; }
  via_list_spans& via_spans() noexcept { return via_; }
  string& scratch() noexcept { return scratch_; }
  // True while parse_header reads header lines and every node of its
  // "Headers" carries a name of the table's or one no table name equals:
  // a table name is then found by its pointer.
  bool table_names_only() const noexcept { return table_names_only_; }
  // The node of the table's name numbered `slot` (header_names) that this
  // header section made, or null; remembered as the parsers make them.
  static constexpr i32 table_slots = 128;
  xml::tree* table_node(i32 slot) const noexcept { return table_nodes_[slot]; }
  void remember_table_node(i32 slot, xml::tree& node) noexcept {
    if (table_nodes_[slot] != nullptr) return;
    table_nodes_[slot] = &node;
    used_table_slots_[used_table_slot_count_++] = static_cast<u8>(slot);
  }

 private:
  flaw_set flaws_;
  bool content_length_seen_ = false;
  bool content_length_conflict_ = false;
  bool table_names_only_ = false;
  xml::tree* table_nodes_[table_slots] = {};
  u8 used_table_slots_[table_slots] = {};
  i32 used_table_slot_count_ = 0;
  string content_length_;
  address_list_spans address_;
  via_list_spans via_;
  string scratch_;
};

}  // namespace layer::message

// The node names a parser stores under: `node` is the canonical header name
// (for an element list, the element's name) and `list` the list's name
// ("Contact-List"), empty for rules without a list.
struct header_names {
  stable_string node;
  stable_string list;
  // Their numbers among the table's distinct names (-1: no list), under
  // which the parser remembers the nodes it made.
  i32 node_slot = -1;
  i32 list_slot = -1;
};

using header_parser = bool (*)(layer::message::parser& parser, xml::tree& headers, const header_names& names,
                               string_const_ref value);

struct header_row {
  const char* name;       // as matched: the long or the compact form
  const char* canonical;  // the node (or element) it stores
  header_parser parse;
};

// The table, searched from the top.
inline constexpr i32 header_row_count = 74;
extern const header_row header_parsers[header_row_count];

// The first row whose name has the length of `name` and equals it ignoring
// ASCII case; null when there is none (the default parser then stores the
// header under `name` as received).
[[nodiscard]] const header_row* find_header_row(string_const_ref name) noexcept;
// The interned names of a row of `header_parsers`.
[[nodiscard]] const header_names& names_of(const header_row& row) noexcept;

// The default rule: the node named `name` (found or created) takes the whole
// value as its data; a later line replaces it. Refuses only a name that is
// not a token (RFC 3261 section 25.1 field-name), which no printer could
// write back as one header.
bool parse_default_header(layer::message::parser& parser, xml::tree& headers, string_const_ref name,
                          string_const_ref value);

// A name-addr value under the single node `name` (From, To, Refer-To ...):
// the first address of the value (a second attempt reads from the first "<"
// when the display name is not readable, and flags that); refused when no
// address reads, for "*", or when the URI reader refuses the URI. The new
// node replaces the old one in its place. Used by the header table and by
// the user agent to read address texts.
[[nodiscard]] bool parse_name_addr_header(layer::message::parser& parser, xml::tree& headers, string_const_ref name,
                                          string_const_ref value);
// A name-addr list: every address of the value appended as an element
// `element_name` of the node `list_name` (found or created); refused when
// the value does not read or is "*", or at the first URI the URI reader
// refuses (the elements before it stay).
[[nodiscard]] bool parse_name_addr_list_header(layer::message::parser& parser, xml::tree& headers,
                                               string_const_ref list_name, string_const_ref element_name,
                                               string_const_ref value);

// Stores one address of `spans` into `element`: "display-name" (unquoted,
// backslash escapes undone), "uri" (as written; without brackets trimmed of
// the white space the grammar lets into it), the "Uri" child read by the
// URI reader, and "Params" when the address has parameters. False when the
// URI reader refuses the URI (`element` may then hold the attributes).
[[nodiscard]] bool fill_name_addr(layer::message::parser& parser, xml::tree& element, const address_span& entry,
                                  const address_list_spans& spans);

}  // namespace orv::network::sip
