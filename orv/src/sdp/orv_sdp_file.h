// orv_sdp_file.h: two families of attribute values with readers and writers
// of their own:
// - the RFC 5547 file-transfer attributes of an MSRP media description:
//   file-selector, file-date, file-range (file-disposition, file-transfer-id
//   and file-icon are stored as their text);
// - the RFC 4572 / RFC 8122 certificate fingerprint, with the table between
//   hash function names and `orv::hash::algorithm` ids that DTLS uses.
//
// Values stay texts (sizes, ranges and dates are not converted). The file
// name, MIME parameter values and dates are quoted strings: read with one
// leading and one trailing double quote removed and "%" followed by two
// hexadecimal digits decoded; written in double quotes with every byte
// outside printable ASCII, and the double quote and "%" themselves, as "%XX"
// (NUL, CR and LF are left out). The decoded name may hold any byte ("/",
// "..", NUL): it is kept as the peer sent it, and whatever saves the file
// uses file_selector::sanitized_file_name().
//
// Readers take the value: the text after the attribute's name and colon,
// leading white space removed. The target changes only on true.
// Thread: functions on caller-owned records.
// Errors: only growth can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_hash_computer.h"
#include "orv_sdp_model.h"
#include "orv_string.h"

namespace orv::sdp {

// "name:<quoted> size:<n> type:<type/subtype;p=v> hash:sha-1:<20 pairs>"
// in any order; names are four bytes compared ignoring case, unknown ones
// skipped. A hash other than exactly "sha-1:" and 59 bytes is ignored (the
// rest of the selector still counts). The result replaces the whole
// selector when it has a name, size, type, subtype or hash.
[[nodiscard]] bool parse_file_selector(file_selector& target, string_const_ref value);
// "creation:\"...\" modification:\"...\" read:\"...\"" (any subset, any
// order; other names ignored). A parameter without ":" or without a quoted
// value fails the whole text; the three dates are replaced when at least one
// is not empty.
[[nodiscard]] bool parse_file_date(file_date& target, string_const_ref value);
// "<start>-<stop>", both non-empty after trimming; a stop of "*" stays "*".
[[nodiscard]] bool parse_file_range(file_range& target, string_const_ref value);
// "<hash function> <XX:XX:...:XX>": n pairs with n - 1 separators (the
// digits and separators themselves are not examined); the pairs are kept
// without separators, as written. A failing line leaves the target alone.
[[nodiscard]] bool parse_fingerprint(fingerprint& target, string_const_ref value);

// The value texts (no "a=" and attribute name), appended to `out`.
void file_selector_text(string& out, const file_selector& selector);
void file_date_text(string& out, const file_date& date);
// "<hash function> <XX:XX:...>", digits in upper case.
void fingerprint_text(string& out, const fingerprint& value);
// The disposition value, then ";name=value" per parameter (quoted when the
// value is not a token).
void file_disposition_text(string& out, const mime::content_disposition& disposition);

// The algorithm of a hash function name ("md5", "sha-1", "sha-224",
// "sha-256", "sha-384", "sha-512", ignoring ASCII case); unspecified for any
// other name ("sha256" included).
hash::algorithm hash_id(string_const_ref name) noexcept;
// The name of md5 and sha1 to sha512; an empty text for any other id.
string_const_ref hash_name(hash::algorithm id) noexcept;
// The fingerprint of a certificate digest: the id's name and the digest as
// upper-case hexadecimal digits.
fingerprint make_fingerprint(hash::algorithm id, array_const_ref<u8> digest);

}  // namespace orv::sdp
