// orv_net_sip_layer_transport_channel_failover.cpp: the dead-channel check
// of the channel base; see orv_net_sip_layer_transport_channel.h.
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_sip_error.h"

namespace orv::network::sip::layer {

// A peer that took two requests and sent nothing back for 41 s (one second
// more than the 40 s the log states) is taken for gone: over UDP nothing
// else would tell (Linux reports no ICMP on unconnected sockets), and a
// stream may hang without a reset (RFC 5626 section 4.4.1 keeps flows
// alive the same way).
void channel::dead_channel_check() {
  if (outstanding_requests_ < 2) return;
  const i64 clock_ms = now_ms() - created_ms_;
  if (clock_ms < first_outstanding_ms_ + dead_after_ms) return;
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::dead_channel_check");
    log.append_message(string().append_format(
        "\nWe have got %{} outstanding requests but we\ndid not receive any packets in 40 seconds;\n"
        "reporting error (dead channel).",
        outstanding_requests_));
  }
  error_stack dead;
  dead.add(error::domain(), error::transport_dead_channel, ORV_HERE);
  post_error(dead);
}

}  // namespace orv::network::sip::layer
