// Sip_HeaderValues.cpp: the header-value rule (see the header).
#include "Sip_HeaderValues.h"

#include "orv_check.h"

namespace Sip {

bool isHeaderText(orv::string_const_ref text) noexcept {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void requireHeaderText(orv::string_const_ref text, const char* what) {
  if (isHeaderText(text)) return;
  orv::string message(what);
  message.append(": CR, LF or NUL in a header value");
  orv::throw_general_exception(message, ORV_HERE);
}

bool isQuotedString(orv::string_const_ref text) noexcept {
  if (text.size() < 2 || text[0] != '"' || text[text.size() - 1] != '"') return false;
  for (orv::i32 i = 1; i < text.size() - 1; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      // quoted-pair = "\" (%x00-09 / %x0B-0C / %x0E-7F); the closing quote
      // cannot be the escaped byte.
      if (i + 1 >= text.size() - 1) return false;
      const auto escaped = static_cast<unsigned char>(text[++i]);
      if (escaped > 0x7F || escaped == '\r' || escaped == '\n') return false;
      continue;
    }
    // qdtext = LWS / %x21 / %x23-5B / %x5D-7E / UTF8-NONASCII
    const bool qdtext = byte == ' ' || byte == '\t' || (byte >= 0x21 && byte <= 0x7E && byte != '"') || byte >= 0x80;
    if (!qdtext) return false;
  }
  return true;
}

orv::string_const_ref warningCodeName(u32 code) noexcept {
  switch (static_cast<WarningCode>(code)) {
    case WarningCode::Unspecified: return "Unspecified";
    case WarningCode::IncompatibleNetworkProtocol: return "Incompatible Network Protocol";
    case WarningCode::IncompatibleNetworkAddressFormat: return "Incompatible Network Address Format";
    case WarningCode::IncompatibleTransportProtocol: return "Incompatible Transport Protocol";
    case WarningCode::IncompatibleBandwidthUnits: return "Incompatible Bandwidth Units";
    case WarningCode::MediaTypeNotAvailable: return "Media Type Not Available";
    case WarningCode::IncompatibleMediaFormat: return "Incompatible Media Format";
    case WarningCode::AttributeNotUnderstood: return "Attribute Not Understood";
    case WarningCode::SessionDescriptionParameterNotUnderstood: return "Session Description Parameter Not Understood";
    case WarningCode::MulticastNotAvailable: return "Multicast Not Available";
    case WarningCode::UnicastNotAvailable: return "Unicast Not Available";
    case WarningCode::InsufficientBandwidth: return "Insufficient Bandwidth";
    case WarningCode::SipsNotAllowed: return "SIPS Not Allowed";
    case WarningCode::SipsRequired: return "SIPS Required";
    case WarningCode::MiscellaneousWarning: return "Miscellaneous Warning";
    default: return "Unknown Warning Code";
  }
}

Warning Warning::fromCode(u32 code) {
  Warning made;
  made.code = code;
  if (code != 0) made.text = warningCodeName(code);
  return made;
}

Warning Warning::fromText(orv::string_const_ref text) {
  requireHeaderText(text, "Warning text");
  Warning made;
  made.text = text;
  made.code = text.empty() ? 0 : static_cast<u32>(WarningCode::MiscellaneousWarning);
  return made;
}

orv::string& appendQuotedString(orv::string& out, orv::string_const_ref text) {
  requireHeaderText(text, "Quoted header value");
  if (isQuotedString(text)) return out.append(text);
  out.append('"', 1);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // '"', '\' and control bytes but HTAB only as quoted-pairs; bytes above
    // 0x7F stand as they are (UTF-8 text), since a quoted-pair cannot carry
    // them.
    if (byte == '"' || byte == '\\' || (byte < 0x20 && byte != '\t') || byte == 0x7F) out.append('\\', 1);
    out.append(c, 1);
  }
  return out.append('"', 1);
}

}  // namespace Sip
