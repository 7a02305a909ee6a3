#include "orv_sip_error.h"

namespace orv::network::sip {

namespace {

constinit orv::hidden::immortal<error::_domain> g_error_domain;
constinit orv::hidden::immortal<incident::_domain> g_incident_domain;

}  // namespace

string_const_ref error::_domain::name() const noexcept {
  return "SIP";
}

string& error::_domain::code_text(string& out, i32 code) const {
  static constexpr const char* kTexts[] = {
      "General",
      "Protocol Violation",
      "Transport Dead Channel",
      "Transport Disconnected",
      "Transaction Timed Out",
      "Redirection Failure",
  };
  return out.append(code >= 0 && code < 6 ? kTexts[code] : "!!!");
}

const error_domain& error::domain() noexcept {
  return g_error_domain.value;
}

string_const_ref incident::_domain::name() const noexcept {
  return "SIP";
}

string& incident::_domain::code_text(string& out, i32 code) const {
  out.append(name());
  out.append(": ");
  return out.append(code == unspecified_code ? "Unspecified" : (code == message_code ? "Message" : "!!!"));
}

const orv::incident::domain& incident::domain() noexcept {
  return g_incident_domain.value;
}

bool incident::is_sip_incident(u32& code, const orv::incident::code_and_domain& id) noexcept {
  if (id.owner != &domain()) return false;
  code = static_cast<u32>(id.code);
  return true;
}

}  // namespace orv::network::sip
