// orv_sip_error.h: the domains under which the SIP layer reports errors
// ("SIP" error domain) and log incidents ("SIP" incident domain).
// Incident code 1 marks the entries by which the SIP channels report each
// message sent or received; the SIP message capture collects exactly those
// (`incident::is_sip_incident`).
// Thread: thread-safe (the domains are stateless and live until exit).
// Errors: none.
#pragma once

#include "orv_error.h"
#include "orv_incident.h"
#include "orv_types.h"

namespace orv::network::sip {

struct error {
  enum code : i32 {
    general = 0,                 // "General"
    protocol_violation = 1,      // "Protocol Violation"
    transport_dead_channel = 2,  // "Transport Dead Channel"
    transport_disconnected = 3,  // "Transport Disconnected"
    transaction_timed_out = 4,   // "Transaction Timed Out"
    redirection_failure = 5,     // "Redirection Failure"
  };

  // Name "SIP"; code texts as above, "!!!" for any other code.
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
};

struct incident {
  static constexpr i32 unspecified_code = 0;
  static constexpr i32 message_code = 1;

  // Name "SIP"; a code reads as "SIP: " and its text: "Unspecified",
  // "Message", "!!!" for any other code.
  using _domain = orv::incident::data_domain;

  static const orv::incident::domain& domain() noexcept;

  // True, with `code` set to the entry's code, when `id` belongs to the SIP
  // incident domain; false with `code` untouched otherwise.
  [[nodiscard]] static bool is_sip_incident(u32& code, const orv::incident::code_and_domain& id) noexcept;
};

}  // namespace orv::network::sip
