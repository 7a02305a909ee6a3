// orv_sip_feature_set.h: a set of media feature tags (RFC 3840), the
// capabilities a user agent announces as parameters of its Contact header
// value and learns from a peer's: tag names with their typed values
// (orv_sip_feature_value.h), read from and written to the "Params" child of
// a header value node (orv_sip_tree.h), and queried by name. Matching
// Contacts against Accept-Contact or Reject-Contact is not done here.
//
// Parameter names (RFC 3840 section 10): a base tag, "sip." followed by one
// of "audio", "automata", "class", "duplex", "data", "control", "mobility",
// "description", "events", "priority", "methods", "schemes", "application",
// "video", "language", "type", "isfocus", "actor", "text", "extensions", is
// the parameter named by the word alone; every other tag ("sip.instance",
// "g.3gpp.smsip") is "+" and the tag name.
//
// Owns: its entries, sorted by name ignoring ASCII case (lower-cased bytes
//   first, then the shorter name); a name occurs once ignoring case.
// Thread: thread-compatible.
// Errors: a value that does not read leaves its tag out without a report;
//   allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_sip_feature_value.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// The parameter name of a tag: a base tag (the "sip." prefix matched
// ignoring case) loses its prefix, the rest of its case kept
// ("SIP.Video" -> "Video"); any other tag gets "+" in front.
[[nodiscard]] string to_param_name(string_const_ref tag);
// The tag a parameter name stands for: "+" and a non-empty rest gives the
// rest; a base word (any case) gives "sip." and the word as written;
// anything else is not a feature tag (false, `tag` unchanged).
[[nodiscard]] bool from_param_name(string_const_ref param, string& tag);

// Appends the text of one value: "!" for a negated one, then the token;
// "TRUE" or "FALSE"; the string between "<" and ">", with a backslash before
// each "<", ">", '"', "\" and control byte, so that read_feature_value()
// gives it back; or "#" and "<=", ">=" or "=" and the number, or the two
// bounds of a range around ":" (numbers as "%f" prints them in the "C"
// locale, any magnitude). False, with nothing appended, for a value of no
// kind, a numeric without relation, or a string holding CR or LF (which no
// parameter value can carry).
[[nodiscard]] bool print_value(const media_feature_value& value, string& out);

enum class quoting : u8 { unquoted, quoted };

class media_feature_set {
 public:
  struct entry {
    stable_string name;  // as first added
    array<media_feature_value> values;  // never empty
  };

  media_feature_set() = default;

  i32 size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const entry& operator[](i32 index) const noexcept { return entries_[index]; }

  // Reads `value` (orv_sip_feature_value.h): when it reads, its values
  // become the tag's (a new entry, or the existing entry's values replaced;
  // the entry keeps the name it was first added with); otherwise nothing
  // changes. Returns whether it read.
  bool add(string_const_ref tag, string_const_ref value);
  // The tag's values (looked up ignoring case), or null.
  const array<media_feature_value>* find(string_const_ref tag) const noexcept;
  // Whether some token or string value of the tag matches `text` exactly
  // (case included) as its sign asks: a positive value equal to it, or a
  // negated value different from it. False for an absent tag.
  [[nodiscard]] bool has_token(string_const_ref tag, string_const_ref text) const noexcept;
  // The same for boolean values.
  [[nodiscard]] bool has_boolean(string_const_ref tag, bool wanted) const noexcept;

  // Replaces the set by the feature tags among the parameters of a header
  // value node (its "Params" child; none reads as an empty set), in
  // parameter order: a value loses one pair of enclosing double or single
  // quotes, an empty value reads as "true", a value that does not read is
  // left out, a later parameter of the same tag replaces an earlier one.
  void read_params(const xml::tree& header_value);
  // The same over the "Params" node itself.
  void read_params_node(const xml::tree& params);
  // Writes every tag, in set order, into the "Params" child of a header
  // value node (appended when missing), values in double quotes.
  void write_params(xml::tree& header_value) const;
  // The same into the "Params" node itself. A tag with a single true
  // boolean (TRUE, or a negated FALSE) is written with the empty value;
  // other values are joined by "," (one that prints nothing is dropped, a
  // tag with nothing left is not written). A parameter already present
  // under exactly that name keeps its place and takes the new value.
  void write_params_node(xml::tree& params, quoting quote) const;

 private:
  // The index of the entry named `tag` ignoring case, or where it would go
  // (`found` tells which).
  i32 locate(string_const_ref tag, bool& found) const noexcept;

  array<entry> entries_;
};

}  // namespace orv::network::sip
