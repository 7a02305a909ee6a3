// orv_sip_flaws.h: what is wrong with a SIP message that the reader still
// delivers as a tree. The reader keeps every message whose start line
// splits and whose framing is sound, but records the faults it sees on the
// way: a header line its parser refused, an address read only after its
// display name was dropped, a Request-URI with white space, an unknown
// protocol version, a CSeq that does not match the request (RFC 3261 section
// 8.1.1.5), a Date that is not GMT (section 20.17), a field that holds CR,
// LF or NUL where the printer would write it as it stands (a lone CR or LF
// inside a line, a raw NUL, an escape such as "%0A" in a quoted URI
// parameter). A server transaction answers a flawed request with 400 (Bad
// Request) instead of handing it to the user agent. A message with an
// unprintable field never reaches the transaction layer: nothing built from
// it could be sent, so the SIP channels answer such a request 400 when the
// answer prints and drop it otherwise (orv_net_sip_layer_transport.h).
// Thread: pure functions and values.
// Errors: none; allocation failures throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// Each flaw is one bit; `flaw_text` gives its text.
enum class flaw : u32 {
  header_rejected = 1u << 0,          // "A header line was refused by its parser."
  display_name_dropped = 1u << 1,     // "An address was read only without its display name."
  unbracketed_uri_headers = 1u << 2,  // "An address with \"?\" is not in angle brackets."
  bad_method = 1u << 3,               // "The method is not a token."
  bad_request_uri = 1u << 4,          // "The Request-URI is not a valid absolute URI."
  bad_version = 1u << 5,              // "The protocol version is not SIP/2.0."
  bad_cseq_number = 1u << 6,          // "The CSeq number is not a number below 2^31."
  cseq_method_mismatch = 1u << 7,     // "The CSeq method differs from the request method."
  bad_date = 1u << 8,                 // "The Date is not in GMT."
  unprintable_field = 1u << 9,        // "A field holds CR, LF or NUL, which the printer refuses."
};

// The last flaw of the enum (for loops over all of them).
inline constexpr flaw last_flaw = flaw::unprintable_field;

// The text of one flaw ("" for a value that is not one flaw).
string_const_ref flaw_text(flaw which) noexcept;

class flaw_set {
 public:
  bool empty() const noexcept { return bits_ == 0; }
  bool has(flaw which) const noexcept { return (bits_ & static_cast<u32>(which)) != 0; }
  void add(flaw which) noexcept { bits_ |= static_cast<u32>(which); }
  void clear() noexcept { bits_ = 0; }
  u32 bits() const noexcept { return bits_; }
  bool operator==(const flaw_set& other) const noexcept { return bits_ == other.bits_; }

  // Appends the texts of the flaws, one per line, in the order of the enum.
  string& append_texts(string& out) const;

 private:
  u32 bits_ = 0;
};

// The checks over a whole parsed message (start line, CSeq, Date); the
// header parsers add their own flaws while they read.
void find_message_flaws(flaw_set& flaws, const xml::tree& message);

}  // namespace orv::network::sip
