/*
 * Copies an SDP text piece by piece, writing a fixed mask in place of what follows each "inline:".
 */
#include "orv_sdp_redact.h"

namespace orv::sdp {

string redacted(string_const_ref sdp_text) {
  static constexpr char kMethod[] = "inline:";
  constexpr i32 method_length = sizeof kMethod - 1;
  string out;
  out.reserve(sdp_text.size());
  i32 at = 0;
  while (at < sdp_text.size()) {
    const string_const_ref rest = sdp_text.sub(at);
    const i32 found = rest.find_ignore_case(string_const_ref(kMethod, method_length));
    if (found >= rest.size()) {  // not found: the search answers the length
      out.append(sdp_text.sub(at));
      break;
    }
    const i32 key_start = at + found + method_length;
    // The method name is copied as the text spells it: "inline:abc|2^20" becomes
    // "inline:********|2^20". The scan resumes at the delimiter, which the next round copies.
    out.append(sdp_text.sub(at, key_start - at)).append("********");
    i32 key_end = key_start;
    while (key_end < sdp_text.size()) {
      const char c = sdp_text[key_end];
      if (c == ' ' || c == '|' || c == ';' || c == '\r' || c == '\n') break;
      ++key_end;
    }
    at = key_end;
  }
  return out;
}

}  // namespace orv::sdp
