/*
 * Reads SDP crypto attributes (RFC 4568) into model records and writes the records back as
 * complete lines. parse_crypto() cuts the text into tokens, gives the third to parse_key_params()
 * and those after it to parse_crypto_session_params(), which uses the key reader again for
 * FEC_KEY. These three parsers fill a local record and hand it over only on success, so a rejected
 * text leaves the caller's target as it was. The append functions follow the same nesting in the
 * other direction.
 */
#include "orv_sdp_crypto.h"

#include <utility>

#include "orv_base64.h"
#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::append_field;
using detail::append_fields;
using detail::has_text;
using detail::find_byte;
using detail::starts_with;

// RFC 4568 section 9.2: mki = mki-value ":" mki-length.
bool parse_mki(key_param& target, string_const_ref mki) {
  const i32 colon = find_byte(mki, ':');
  // A colon at either end would leave one half empty. "1:4" gives the MKI "1" and the length "4",
  // both kept as text.
  if (colon == not_found || colon == 0 || colon == mki.size() - 1) return false;
  target.mki = mki.sub(0, colon);
  target.mki_length = mki.sub(colon + 1);
  return true;
}

// On failure `target` may be partly filled, for example with a key but no MKI, so the caller must
// discard it.
bool parse_key_param(key_param& target, string_const_ref part) {
  if (!starts_with(part, "inline:")) return false;
  const string_const_ref rest = part.sub(7);
  const i32 first_bar = find_byte(rest, '|');
  // Without a bar `first_bar` is not_found, and the code relies on sub() then taking the whole
  // rest as the key.
  const string_const_ref key = rest.sub(0, first_bar);
  // The whole key must decode; base64::decode_append keeps what it decoded
  // up to a bad character, which is then dropped with the record.
  if (base64::decode_append(target.key_salt, key) != key.size() || target.key_salt.empty()) return false;
  if (first_bar == not_found) return true;
  const string_const_ref after = rest.sub(first_bar + 1);
  // The shape tells the optional fields apart: "2^20|1:4" is a lifetime and an MKI, "1:4" alone is
  // an MKI because of its colon, and "2^20" alone is a lifetime. After a second bar a valid MKI
  // must follow, or the parameter is rejected.
  const i32 second_bar = find_byte(after, '|');
  if (second_bar != not_found) {
    target.lifetime = after.sub(0, second_bar);
    return parse_mki(target, after.sub(second_bar + 1));
  }
  if (find_byte(after, ':') != not_found) return parse_mki(target, after);
  target.lifetime = after;
  return true;
}

void append_key_param(string& out, const key_param& param) {
  out.append("inline:");
  base64::encode_append(out, bytes_of(param.key_salt));
  if (has_text(param.lifetime)) {
    out.append("|");
    append_field(out, param.lifetime);
  }
  // Written only as a pair, since parse_mki() rejects one half without the other.
  if (has_text(param.mki) && has_text(param.mki_length)) {
    out.append("|");
    append_field(out, param.mki);
    out.append(":");
    append_field(out, param.mki_length);
  }
}

}  // namespace

bool parse_key_params(array<key_param>& target, string_const_ref text) {
  // An empty text, or a ";" with nothing after it, gives an empty part,
  // which fails like any part without "inline:".
  array<string_const_ref> parts;
  split(parts, text, ";", not_found, split_mode::trim_white_space);
  // Collected apart so that one bad part also discards the good ones before it. On success the
  // keys go behind those `target` already holds.
  array<key_param> parsed;
  for (const string_const_ref part : parts) {
    parsed.emplace_back();
    if (!parse_key_param(parsed.back(), part)) return false;
  }
  for (key_param& param : parsed) target.push_back(std::move(param));
  return true;
}

bool parse_crypto_session_params(crypto_session_params& target, array_const_ref<string_const_ref> tokens) {
  crypto_session_params parsed;
  // Tokens 0 to 2 are the tag, the suite and the key parameters, which parse_crypto() handles. A
  // repeated KDR, FEC_ORDER or WSH keeps the last value, while the keys of repeated FEC_KEY tokens
  // accumulate.
  for (i32 i = 3; i < tokens.size(); ++i) {
    const string_const_ref token = tokens[i];
    if (starts_with(token, "KDR=")) {
      parsed.kdr = token.sub(4);
    } else if (starts_with(token, "FEC_ORDER=")) {
      parsed.fec_order = token.sub(10);
    } else if (starts_with(token, "FEC_KEY=")) {
      if (!parse_key_params(parsed.fec_key, token.sub(8))) return false;
    } else if (starts_with(token, "WSH=")) {
      parsed.wsh = token.sub(4);
    } else {
      parsed.other.push_back(string(token));
    }
  }
  target = std::move(parsed);
  return true;
}

bool parse_crypto(crypto& target, string_const_ref text) {
  string_const_ref rest;
  if (starts_with(text, "crypto:")) {
    rest = text.sub(7);
  } else if (starts_with(text, "a=crypto:")) {
    rest = text.sub(9);
  } else {
    return false;
  }
  array<string_const_ref> tokens;
  split(tokens, rest, " \t", not_found, split_mode::trim_white_space);
  i32 kept = 0;
  for (i32 i = 0; i < tokens.size(); ++i) {
    // Closes the gaps in place: "1", "", "S" becomes "1", "S" and a tail that is cut off below.
    // `kept` never passes `i`, so no unread token is overwritten.
    if (!tokens[i].empty()) tokens[kept++] = tokens[i];
  }
  tokens.pop_back_n(tokens.size() - kept);
  if (tokens.size() < 3) return false;
  crypto parsed;
  if (!parse_key_params(parsed.key_params, tokens[2])) return false;
  if (!parse_crypto_session_params(parsed.session_params, tokens)) return false;
  parsed.tag = tokens[0];
  parsed.suite = tokens[1];
  target = std::move(parsed);
  return true;
}

void append_key_params(string& out, const array<key_param>& params) {
  for (i32 i = 0; i < params.size(); ++i) {
    if (i > 0) out.append(";");
    append_key_param(out, params[i]);
  }
}

// Writes a fixed order, whatever order the tokens were read in, with unrecognised ones last. Each
// parameter brings its own leading space, so a record without any adds nothing to the line.
void append_session_params(string& out, const crypto& value) {
  const crypto_session_params& params = value.session_params;
  if (has_text(params.kdr)) {
    out.append(" KDR=");
    append_field(out, params.kdr);
  }
  if (has_text(params.wsh)) {
    out.append(" WSH=");
    append_field(out, params.wsh);
  }
  if (has_text(params.fec_order)) {
    out.append(" FEC_ORDER=");
    append_field(out, params.fec_order);
  }
  if (!params.fec_key.empty()) {
    out.append(" FEC_KEY=");
    append_key_params(out, params.fec_key);
  }
  for (const string& other : params.other) {
    out.append(" ");
    append_field(out, other);
  }
}

void append_crypto(string& out, const crypto& value) {
  out.append("a=crypto:");
  append_fields(out, {value.tag, value.suite});
  out.append(" ");
  append_key_params(out, value.key_params);
  append_session_params(out, value);
  out.append("\r\n");
}

}  // namespace orv::sdp
