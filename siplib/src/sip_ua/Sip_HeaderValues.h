// Sip_HeaderValues.h: the texts the user agent writes into header values
// on its users' behalf (Reason and Warning texts, display names), the two
// records that carry Reason and Warning values, and the rule every writer
// of such a text follows:
// - CR, LF and NUL are refused where a text enters (a line break would end
//   the header and start another one the peer reads as ours; RFC 3261
//   section 25.1 has no form for them in a header value), by a clear
//   `orv::general_exception` before anything is changed;
// - a text written as a quoted-string is one: '"' and '\' (and control
//   bytes) become quoted-pairs (RFC 3261 section 25.1), and a text counts as
//   already quoted only when it is a valid quoted-string itself.
// Thread: pure functions and plain values.
// Errors: requireHeaderText() throws as above; the writers throw for what
//   it refuses.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace Sip {

using orv::u32;

// A Reason header value (RFC 3326).
struct Reason {
  orv::string protocol;
  orv::string cause;
  orv::string text;
};

// The Warning codes of RFC 3261 section 20.43 and RFC 5630.
enum class WarningCode : u32 {
  Unspecified = 0,
  IncompatibleNetworkProtocol = 300,
  IncompatibleNetworkAddressFormat = 301,
  IncompatibleTransportProtocol = 302,
  IncompatibleBandwidthUnits = 303,
  MediaTypeNotAvailable = 304,
  IncompatibleMediaFormat = 305,
  AttributeNotUnderstood = 306,
  SessionDescriptionParameterNotUnderstood = 307,
  MulticastNotAvailable = 330,
  UnicastNotAvailable = 331,
  InsufficientBandwidth = 370,
  SipsNotAllowed = 380,
  SipsRequired = 381,
  MiscellaneousWarning = 399,
};

// "Unspecified" (0), "Incompatible Network Protocol" (300) ... "Miscellaneous
// Warning" (399); "Unknown Warning Code" for a code without a name.
[[nodiscard]] orv::string_const_ref warningCodeName(u32 code) noexcept;

// A Warning header value (RFC 3261 section 20.43): code 0 with an empty
// text means no Warning.
struct Warning {
  u32 code = 0;
  orv::string text;

  // The code with its name as the text (none for 0).
  static Warning fromCode(u32 code);
  // A free text (a hang-up or rejection reason): code 399 "Miscellaneous
  // Warning", or no Warning for the empty text. Throws as
  // requireHeaderText() for a text holding CR, LF or NUL.
  static Warning fromText(orv::string_const_ref text);

  bool isEmpty() const noexcept { return code == 0 && text.empty(); }
};

// Whether the text holds no CR, LF or NUL.
[[nodiscard]] bool isHeaderText(orv::string_const_ref text) noexcept;
// Throws `orv::general_exception` "<what>: CR, LF or NUL in a header value"
// unless isHeaderText().
void requireHeaderText(orv::string_const_ref text, const char* what);

// Whether the text is one RFC 3261 quoted-string: '"', then qdtext (white
// space, printable ASCII but '"' and '\', UTF-8 bytes) or quoted-pairs
// ('\' and any byte up to 0x7F but CR and LF), then '"'.
[[nodiscard]] bool isQuotedString(orv::string_const_ref text) noexcept;
// Appends the text as a quoted-string: unchanged when it is one already,
// else quoted with its '"', '\' and control bytes escaped and other bytes
// as they are. Throws as requireHeaderText() does. Returns `out`.
orv::string& appendQuotedString(orv::string& out, orv::string_const_ref text);

}  // namespace Sip
