/*
 * Turns socket flag words and numeric result codes into readable text, and gives the socket
 * facades two ways to report use while empty: an entry in an error stack or an exception.
 */
#include "orv_net_low_latency_socket.h"

#include "orv_format.h"

namespace orv::network::low_latency {

string socket_flags_text(u32 flags) {
  struct named_bit {
    u32 mask;
    const char* name;
  };
  static constexpr named_bit kNames[] = {
      {socket_flag::read_would_block, "read_would_block"},
      {socket_flag::write_would_block, "write_would_block"},
      {socket_flag::posted_flags_changed, "posted_flags_changed"},
      {socket_flag::error, "error"},
      {socket_flag::custom_flags, "custom_flags"},
  };
  string text;
  text.append_format("0x%{08X}", flags);
  bool first = true;
  // A mask matches when any of its bits is set: 0x02000001 lists read_would_block and
  // custom_flags. Bits 0x04 and 0x08 have no entry, so 0x0000000C gives the number alone, without
  // a colon.
  for (const named_bit& bit : kNames) {
    if ((flags & bit.mask) == 0) continue;
    text.append(first ? ":" : ",");
    text.append(bit.name);
    first = false;
  }
  return text;
}

string_const_ref endpoints_error_name(u32 code) noexcept {
  // The code is the index into the table, so the entries must keep the order of the enum values.
  static constexpr const char* kNames[] = {"no_error", "general"};
  return name_in(kNames, code);
}

string_const_ref datagram_read_error_name(u32 code) noexcept {
  static constexpr const char* kNames[] = {"no_error", "general", "would_block", "message_too_long"};
  return name_in(kNames, code);
}

string_const_ref datagram_write_error_name(u32 code) noexcept {
  static constexpr const char* kNames[] = {"no_error",         "general",         "would_block",
                                           "message_too_long", "network_unreachable", "host_unreachable"};
  return name_in(kNames, code);
}

namespace detail {

void append_null_usage(error_stack& out, string_const_ref note) {
  out.add(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, note);
}

// Must not return: the facade's model() dereferences its pointer right after this call.
void throw_null_usage(string_const_ref note) {
  throw_general_exception(note, ORV_HERE);
}

}  // namespace detail

}  // namespace orv::network::low_latency
