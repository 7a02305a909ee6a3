/*
 * Defines the two process-wide domain objects from constant tables of code texts, and recognises
 * incidents of the SIP domain by the address of its object.
 */
#include "orv_sip_error.h"

namespace orv::network::sip {

namespace {

constexpr code_text_row kErrorTexts[] = {
    {error::general, "General"},
    {error::protocol_violation, "Protocol Violation"},
    {error::transport_dead_channel, "Transport Dead Channel"},
    {error::transport_disconnected, "Transport Disconnected"},
    {error::transaction_timed_out, "Transaction Timed Out"},
    {error::redirection_failure, "Redirection Failure"},
};
// Constant initialization makes the domain usable from other static initializers, whatever order
// they run in.
constinit orv::hidden::immortal<error::_domain> g_error_domain{"SIP", kErrorTexts};

// Incident code texts carry the domain's name.
constexpr code_text_row kIncidentTexts[] = {
    {incident::unspecified_code, "SIP: Unspecified"},
    {incident::message_code, "SIP: Message"},
};
constinit orv::hidden::immortal<incident::_domain> g_incident_domain{"SIP", kIncidentTexts, "SIP: !!!"};

}  // namespace

const error_domain& error::domain() noexcept {
  return g_error_domain.value;
}

const orv::incident::domain& incident::domain() noexcept {
  return g_incident_domain.value;
}

bool incident::is_sip_incident(u32& code, const orv::incident::code_and_domain& id) noexcept {
  // Identity is the object's address, not its name: another domain also called "SIP" would not
  // match, and `code` is then left alone.
  if (id.owner != &domain()) return false;
  code = static_cast<u32>(id.code);
  return true;
}

}  // namespace orv::network::sip
