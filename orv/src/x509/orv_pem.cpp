#include "orv_pem.h"

#include <string_view>
#include <utility>

#include "orv_ascii.h"
#include "orv_base64.h"
#include "orv_incident.h"
#include "orv_x509_description.h"

namespace orv::public_key_cryptography::pem {

namespace {

constexpr string_const_ref begin_marker = "-----BEGIN ";
constexpr string_const_ref end_marker = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr i32 line_length = 70;

// The position of `dashes` in `text` from `from`; text.size() when absent.
i32 find_dashes(string_const_ref text, i32 from) {
  const std::string_view view(text.data(), static_cast<std::size_t>(text.size()));
  const std::size_t at = view.find(dashes, static_cast<std::size_t>(from));
  return at == std::string_view::npos ? text.size() : static_cast<i32>(at);
}

// From `from`, case-insensitively; text.size() when absent.
i32 find_marker(string_const_ref text, string_const_ref marker, i32 from) {
  const string_const_ref rest = text.sub(from);
  const i32 at = rest.find_ignore_case(marker);
  return at == rest.size() ? text.size() : from + at;
}

string_const_ref trimmed(string_const_ref text) {
  i32 first = 0;
  i32 last = text.size();
  while (first < last && ascii::is_space(text[first])) ++first;
  while (last > first && ascii::is_space(text[last - 1])) --last;
  return text.sub(first, last - first);
}

bool same_label(string_const_ref a, string_const_ref b) {
  return a.size() == b.size() && a.find_ignore_case(b) == 0;
}

void note_refused_body(string_const_ref label) {
  if (auto log = incident::debug(ORV_HERE)) {
    string safe_label;
    x509::append_log_safe_text(safe_label, label);
    log.append_message("orv::public_key_cryptography::pem::decode\nPEM block skipped: its body is not plain base64")
        .set_attribute("Label", safe_label.ref());
  }
}

}  // namespace

binary_data decode(string_const_ref text) {
  binary_data result;
  i32 at = 0;
  while (at < text.size()) {
    const i32 begin = find_marker(text, begin_marker, at);
    if (begin == text.size()) break;
    const i32 label_start = begin + begin_marker.size();
    const i32 label_end = find_dashes(text, label_start);
    if (label_end == text.size()) break;
    const i32 body_start = label_end + static_cast<i32>(dashes.size());
    const i32 end = find_marker(text, end_marker, body_start);
    if (end == text.size()) break;
    const i32 end_label_start = end + end_marker.size();
    const i32 end_label_end = find_dashes(text, end_label_start);
    if (end_label_end == text.size()) break;
    at = end_label_end + static_cast<i32>(dashes.size());

    const string_const_ref label = trimmed(text.sub(label_start, label_end - label_start));
    const string_const_ref end_label = trimmed(text.sub(end_label_start, end_label_end - end_label_start));
    if (!same_label(label, end_label)) continue;
    const string_const_ref body = text.sub(body_start, end - body_start);
    item found;
    if (base64::decode_append(found.data, body) != body.size()) {
      note_refused_body(label);
      continue;
    }
    if (found.data.empty()) continue;
    found.label = string(label);
    result.items.push_back(std::move(found));
  }
  return result;
}

string& encode_certificate(string& out, array_const_ref<u8> certificate, string_const_ref line_break) {
  if (certificate.empty()) return out;
  out.append("-----BEGIN CERTIFICATE-----");
  out.append(line_break);
  base64::encode_append_wrapped(out, certificate, line_length, line_break);
  out.append(line_break);
  return out.append("-----END CERTIFICATE-----");
}

string& encode_certificates(string& out, array_const_ref<buffer<u8>> certificates, string_const_ref line_break) {
  bool first = true;
  for (const buffer<u8>& certificate : certificates) {
    if (certificate.empty()) continue;
    if (!first) out.append(line_break);
    encode_certificate(out, certificate.ref(), line_break);
    first = false;
  }
  return out;
}

}  // namespace orv::public_key_cryptography::pem
